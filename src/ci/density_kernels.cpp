#include "ci/detail/density_kernels.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "nivra/ci/fci.hpp"
#include "foundation/detail/error_trap.hpp"

namespace nivra::ci {

namespace {

// Threads for about `work` multiply-adds: one per 200,000, at least 1. A density of
// a small CI vector takes microseconds; waking a whole team for it costs more.
int team_for(double work) {
    double const t = std::floor(work / 2e5);
    int const max = omp_get_max_threads();
    return t < 1.0 ? 1 : (t >= max ? max : static_cast<int>(t));
}

// Work is cut into at most this many blocks whatever the thread count: each block
// sums into its own matrices, and the blocks are added in order afterwards.
constexpr int64_t kMaxBlocks = 64;

int64_t block_count(int64_t items) { return std::max<int64_t>(1, std::min(items, kMaxBlocks)); }
int64_t block_begin(int64_t b, int64_t blocks, int64_t items) { return b * items / blocks; }

// The weight of a pair, or 0 when it is below the cut (a NaN weight is kept).
inline double kept(double w, double cut) { return std::abs(w) < cut ? 0.0 : w; }

// (-1)^(number of set bits of the n_words words x strictly between p and q).
int phase_between(uint64_t const* x, int n_words, int p, int q) {
    int const lo = std::min(p, q), hi = std::max(p, q);
    int c = 0;
    for (int r = lo + 1; r < hi;) {
        int const w = r / 64, b = r % 64;
        int const last = std::min(hi - 1, 64 * w + 63);
        int const len = last - r + 1;
        uint64_t const mask = (len == 64 ? ~uint64_t{0} : ((uint64_t{1} << len) - 1)) << b;
        if (w < n_words) c += __builtin_popcountll(x[w] & mask);
        r = last + 1;
    }
    return (c & 1) ? -1 : 1;
}

inline bool test_bit(uint64_t const* x, int p) { return (x[p / 64] >> (p % 64)) & 1u; }
inline void flip_bit(uint64_t* x, int p) { x[p / 64] ^= uint64_t{1} << (p % 64); }

// Block partials summed in block order into n x n matrices.
Eigen::MatrixXd sum_blocks(std::vector<double> const& parts, int64_t blocks, int n) {
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(n, n);
    std::size_t const nn = static_cast<std::size_t>(n) * n;
    for (int64_t b = 0; b < blocks; ++b)
        out += Eigen::Map<Eigen::MatrixXd const>(parts.data() + b * nn, n, n);
    return out;
}

// The top-left n x n corner of m, padded with zeros where m is smaller.
Eigen::MatrixXd corner(Eigen::MatrixXd const& m, int n) {
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(n, n);
    Eigen::Index const k = std::min<Eigen::Index>(n, m.rows());
    out.topLeftCorner(k, k) = m.topLeftCorner(k, k);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// DeterminantIndex

int orbitals_spanned(std::vector<Determinant> const& dets) {
    int top = 0;
    auto scan = [&top](std::vector<uint64_t> const& w) {
        for (std::size_t k = w.size(); k-- > 0;)
            if (w[k]) {
                top = std::max(top, static_cast<int>(64 * k) + 64 - __builtin_clzll(w[k]));
                return;
            }
    };
    for (auto const& d : dets) {
        scan(d.alpha_bits());
        scan(d.beta_bits());
    }
    return top;
}

namespace {

uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::size_t table_size(std::size_t entries) {
    std::size_t cap = 16;
    while (cap < 2 * entries) cap *= 2;
    return cap;
}

}  // namespace

std::size_t DeterminantIndex::Strings::slot(uint64_t const* w) const {
    uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (int k = 0; k < n_words; ++k) h = mix(h + w[k]);
    std::size_t s = static_cast<std::size_t>(h) & mask;
    while (table[s] >= 0 &&
           !std::equal(w, w + n_words, words.data() + std::size_t(table[s]) * n_words))
        s = (s + 1) & mask;
    return s;
}

int DeterminantIndex::Strings::find(uint64_t const* w) const {
    return table.empty() ? -1 : table[slot(w)];
}

int DeterminantIndex::Strings::insert(uint64_t const* w) {
    if (2 * static_cast<std::size_t>(count + 1) > table.size()) {
        // Grow and put every string back.
        table.assign(table_size(static_cast<std::size_t>(count) + 1), -1);
        mask = table.size() - 1;
        for (int id = 0; id < count; ++id) table[slot(words.data() + std::size_t(id) * n_words)] = id;
    }
    std::size_t const s = slot(w);
    if (table[s] >= 0) return table[s];
    words.insert(words.end(), w, w + n_words);
    table[s] = count;
    return count++;
}

DeterminantIndex::DeterminantIndex(std::vector<Determinant> const& dets) {
    // The highest occupied orbital fixes the packed word count.
    top_ = orbitals_spanned(dets);
    n_words_ = std::max(1, (top_ + 63) / 64);
    int const W = n_words_;
    alpha_.n_words = beta_.n_words = W;
    int64_t const N = static_cast<int64_t>(dets.size());
    alpha_of_.resize(N);
    beta_of_.resize(N);
    std::vector<uint64_t> w(W);
    auto pack = [&w, W](std::vector<uint64_t> const& bits) {
        std::fill(w.begin(), w.end(), 0);
        std::copy_n(bits.begin(), std::min<std::size_t>(bits.size(), W), w.begin());
        return w.data();
    };
    for (int64_t I = 0; I < N; ++I) {
        alpha_of_[I] = alpha_.insert(pack(dets[I].alpha_bits()));
        beta_of_[I] = beta_.insert(pack(dets[I].beta_bits()));
    }

    // Chains of equal occupations in list order, their heads in the pair table.
    next_.assign(N, -1);
    std::vector<int64_t> tail(N, -1);
    auto chain = [&](int64_t& head, int64_t I) {
        if (head < 0) {
            head = I;
            tail[I] = I;
        } else {
            next_[tail[head]] = I;
            tail[head] = I;
        }
    };
    double const product = double(alpha_.count) * double(beta_.count);
    if (product <= 4.0 * double(N) + 1024.0) {
        dense_.assign(static_cast<std::size_t>(product), -1);
        for (int64_t I = 0; I < N; ++I)
            chain(dense_[std::size_t(alpha_of_[I]) * beta_.count + beta_of_[I]], I);
    } else {
        pairs_.assign(table_size(static_cast<std::size_t>(N)), Pair{0, -1});
        pair_mask_ = pairs_.size() - 1;
        for (int64_t I = 0; I < N; ++I) {
            uint64_t const key = (uint64_t(alpha_of_[I]) << 32) | uint32_t(beta_of_[I]);
            std::size_t s = static_cast<std::size_t>(mix(key)) & pair_mask_;
            while (pairs_[s].head >= 0 && pairs_[s].key != key) s = (s + 1) & pair_mask_;
            pairs_[s].key = key;
            chain(pairs_[s].head, I);
        }
    }
}

int64_t DeterminantIndex::find(int alpha_id, int beta_id) const {
    if (alpha_id < 0 || beta_id < 0) return -1;
    if (!dense_.empty() || pairs_.empty())
        return dense_.empty() ? -1 : dense_[std::size_t(alpha_id) * beta_.count + beta_id];
    uint64_t const key = (uint64_t(alpha_id) << 32) | uint32_t(beta_id);
    std::size_t s = static_cast<std::size_t>(mix(key)) & pair_mask_;
    while (pairs_[s].head >= 0) {
        if (pairs_[s].key == key) return pairs_[s].head;
        s = (s + 1) & pair_mask_;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Recognising a whole string space

std::optional<StringCISpace> as_string_space(std::vector<Determinant> const& dets) {
    if (dets.empty()) return std::nullopt;
    // A single word per spin, everything past it empty.
    auto word = [](std::vector<uint64_t> const& w, uint64_t& out) {
        out = w.empty() ? 0 : w[0];
        for (std::size_t k = 1; k < w.size(); ++k)
            if (w[k]) return false;
        return true;
    };
    uint64_t a0, b0, al, bl;
    if (!word(dets.front().alpha_bits(), a0) || !word(dets.front().beta_bits(), b0) ||
        !word(dets.back().alpha_bits(), al) || !word(dets.back().beta_bits(), bl))
        return std::nullopt;
    int const na = __builtin_popcountll(a0), nb = __builtin_popcountll(b0);
    // In string order the last determinant holds the highest strings of both spins.
    uint64_t const top_word = al | bl;
    if (top_word == 0) return std::nullopt;  // no electrons: nothing to gain
    int const n_orb = 64 - __builtin_clzll(top_word);
    if (fci_determinant_count(n_orb, na, nb) != dets.size()) return std::nullopt;
    StringCISpace space(n_orb, na, nb);
    int64_t const n_beta_strings = space.beta().size();
    int64_t const N = static_cast<int64_t>(dets.size());
    // Every position must hold the space's determinant there.
    bool ok = true;
#pragma omp parallel for schedule(static) num_threads(team_for(4.0 * N)) reduction(&& : ok)
    for (int64_t K = 0; K < N; ++K) {
        uint64_t a, b;
        ok = ok && word(dets[K].alpha_bits(), a) && word(dets[K].beta_bits(), b) &&
             a == space.alpha().bits(static_cast<int>(K / n_beta_strings)) &&
             b == space.beta().bits(static_cast<int>(K % n_beta_strings));
    }
    if (!ok) return std::nullopt;
    return space;
}

// ---------------------------------------------------------------------------
// One-particle densities

namespace {

// x (rows x cols, row-major) into xt (cols x rows, row-major), in tiles; a work-sharing
// loop of the enclosing parallel region.
void transpose_into(double const* x, int64_t rows, int64_t cols, double* xt) {
    constexpr int64_t kTile = 64;
    int64_t const tr = (rows + kTile - 1) / kTile, tc = (cols + kTile - 1) / kTile;
#pragma omp for schedule(static)
    for (int64_t t = 0; t < tr * tc; ++t) {
        int64_t const r0 = (t / tc) * kTile, c0 = (t % tc) * kTile;
        int64_t const r1 = std::min(rows, r0 + kTile), c1 = std::min(cols, c0 + kTile);
        for (int64_t c = c0; c < c1; ++c)
            for (int64_t r = r0; r < r1; ++r) xt[c * rows + r] = x[r * cols + c];
    }
}

// The clones are picked by an ifunc resolver while the library is being relocated, before
// ThreadSanitizer's runtime is up; its instrumented resolver would crash there.
#if defined(__SANITIZE_THREAD__)
#define NIVRA_DENSITY_CLONES
#else
#define NIVRA_DENSITY_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// sum_k kept(x[k] y[k]) in eight interleaved partial sums (a fixed order, so the same
// numbers on every machine and thread count, and a loop the compiler can vectorise).
NIVRA_DENSITY_CLONES double kept_dot(double const* x, double const* y, int64_t len, double cut) {
    double acc[8] = {};
    int64_t const full = len - len % 8;
    for (int64_t k = 0; k < full; k += 8)
        for (int l = 0; l < 8; ++l) acc[l] += kept(x[k + l] * y[k + l], cut);
    for (int64_t k = full; k < len; ++k) acc[k - full] += kept(x[k] * y[k], cut);
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// Adds sign * sum_k kept(x_T[k] y[k]) over the replacements of one string to part(a, i):
// x rows are the bra's (the replacement targets), y the ket's row of the string.
void add_replacements(StringReplacement const* begin, StringReplacement const* end,
                      double const* x, double const* y, int64_t len, double cut, int n,
                      double* part) {
    for (auto r = begin; r != end; ++r) {
        part[r->a * n + r->i] += r->sign * kept_dot(x + int64_t(r->target) * len, y, len, cut);
    }
}

}  // namespace

SpinDensities string_spin_rdm1(StringCISpace const& space, double const* bra, double const* ket,
                               double pair_cut) {
    int const n = space.n_orb();
    SpinStrings const& A = space.alpha();
    SpinStrings const& B = space.beta();
    int64_t const na = A.size(), nb = B.size();
    std::size_t const nn = static_cast<std::size_t>(n) * n;
    double const work =
        static_cast<double>(space.dimension()) * (A.max_singles() + B.max_singles() + 2);
    int const team = team_for(work);
    // Alpha replacements pair rows of C(alpha, beta) (the beta string is a spectator);
    // beta replacements pair its columns, read as rows of the transposes.
    std::vector<double> bra_t(static_cast<std::size_t>(space.dimension()));
    std::vector<double> ket_t_own(ket != bra ? bra_t.size() : 0);
    double const* ket_t = ket != bra ? ket_t_own.data() : bra_t.data();
    int64_t const blocks_a = block_count(na), blocks_b = block_count(nb);
    std::vector<double> part_a(blocks_a * nn, 0.0), part_b(blocks_b * nn, 0.0);
    ErrorTrap trap;
    // One region: the transposes, then every block of both spins.
#pragma omp parallel num_threads(team)
    {
        transpose_into(bra, na, nb, bra_t.data());
        if (ket != bra) transpose_into(ket, na, nb, ket_t_own.data());
#pragma omp for schedule(dynamic, 1)
        for (int64_t task = 0; task < blocks_a + blocks_b; ++task) {
            trap.run([&] {
                // Every replacement i -> a of a ket string reaches a bra string T with
                // <T|a+_a a_i|ket string> = sign.
                if (task < blocks_a) {
                    for (int64_t ja = block_begin(task, blocks_a, na);
                         ja < block_begin(task + 1, blocks_a, na); ++ja)
                        add_replacements(A.singles_begin(int(ja)), A.singles_end(int(ja)), bra,
                                         ket + ja * nb, nb, pair_cut, n,
                                         part_a.data() + task * nn);
                } else {
                    int64_t const t = task - blocks_a;
                    for (int64_t jb = block_begin(t, blocks_b, nb);
                         jb < block_begin(t + 1, blocks_b, nb); ++jb)
                        add_replacements(B.singles_begin(int(jb)), B.singles_end(int(jb)),
                                         bra_t.data(), ket_t + jb * na, na, pair_cut, n,
                                         part_b.data() + t * nn);
                }
            });
        }
    }
    trap.rethrow();
    // The partials hold (a, i) at a * n + i: row-major, i.e. the transpose of Eigen's
    // column-major view.
    return {sum_blocks(part_a, blocks_a, n).transpose(), sum_blocks(part_b, blocks_b, n).transpose()};
}

SpinDensities listed_spin_rdm1(std::vector<Determinant> const& dets, double const* bra,
                               double const* ket, int n, PairRules rules) {
    if (n < 0) throw std::invalid_argument("listed_spin_rdm1: negative orbital count");
    DeterminantIndex const index(dets);
    int64_t const N = index.size();
    int const W = index.n_words();
    // Orbitals an electron can move between: below n (the rest is left out) and inside
    // the orbitals the list occupies at all.
    int const reach = std::min(n, index.n_orbitals_spanned());

    // Per distinct string of each spin, its single replacements q -> p (q occupied, p
    // empty) that lead to a string the list holds: target id, i = q, a = p, sign.
    struct Lists {
        std::vector<std::size_t> offset;
        std::vector<StringReplacement> entries;
    };
    auto replacements = [&](bool alpha) {
        int const ns = index.n_strings(alpha);
        std::vector<std::vector<StringReplacement>> per(ns);
        ErrorTrap trap;
#pragma omp parallel num_threads(team_for(double(ns) * (reach + 1) * (reach + 1) * 8.0))
        {
            std::vector<uint64_t> x(W);
#pragma omp for schedule(dynamic, 16)
            for (int id = 0; id < ns; ++id) {
                trap.run([&] {
                    std::copy_n(index.string_words(alpha, id), W, x.data());
                    for (int q = 0; q < reach; ++q) {
                        if (!test_bit(x.data(), q)) continue;
                        for (int p = 0; p < reach; ++p) {
                            if (test_bit(x.data(), p)) continue;
                            flip_bit(x.data(), q);
                            flip_bit(x.data(), p);
                            int const t = index.string_id(alpha, x.data());
                            flip_bit(x.data(), p);
                            flip_bit(x.data(), q);
                            if (t >= 0) per[id].push_back({t, q, p, phase_between(x.data(), W, p, q)});
                        }
                    }
                });
            }
        }
        trap.rethrow();
        Lists L;
        L.offset.assign(static_cast<std::size_t>(ns) + 1, 0);
        for (int id = 0; id < ns; ++id) {
            L.offset[id + 1] = L.offset[id] + per[id].size();
            L.entries.insert(L.entries.end(), per[id].begin(), per[id].end());
        }
        return L;
    };
    Lists const la = replacements(true);
    Lists const lb = replacements(false);

    std::size_t const nn = static_cast<std::size_t>(n) * n;
    int64_t const blocks = block_count(N);
    std::vector<double> part_a(blocks * nn, 0.0), part_b(blocks * nn, 0.0);
    double const work =
        static_cast<double>(N) * (2.0 + double(la.entries.size()) / std::max(1, index.n_strings(true)) +
                                  double(lb.entries.size()) / std::max(1, index.n_strings(false))) *
        4.0;
    ErrorTrap trap;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_for(work))
    for (int64_t blk = 0; blk < blocks; ++blk) {
        trap.run([&] {
            double* pa = part_a.data() + blk * nn;
            double* pb = part_b.data() + blk * nn;
            for (int64_t J = block_begin(blk, blocks, N); J < block_begin(blk + 1, blocks, N); ++J) {
                double const k = ket[J];
                int const aJ = index.alpha_id(J), bJ = index.beta_id(J);
                // Diagonal: every listed determinant with J's occupations.
                int64_t const head = index.find(aJ, bJ);
                for (int64_t I = head; I >= 0; I = index.next_same(I)) {
                    if (rules.equal_words && I != J && !(dets[I] == dets[J])) continue;
                    double const w = kept(bra[I] * k, rules.cut);
                    uint64_t const* xa = index.string_words(true, aJ);
                    uint64_t const* xb = index.string_words(false, bJ);
                    for (int q = 0; q < reach; ++q) {
                        if (test_bit(xa, q)) pa[q * n + q] += w;
                        if (test_bit(xb, q)) pb[q * n + q] += w;
                    }
                }
                // Single replacements of one spin, the other spin unchanged.
                for (std::size_t e = la.offset[aJ]; e < la.offset[aJ + 1]; ++e) {
                    StringReplacement const& r = la.entries[e];
                    for (int64_t I = index.find(r.target, bJ); I >= 0; I = index.next_same(I))
                        pa[r.a * n + r.i] += r.sign * kept(bra[I] * k, rules.cut);
                }
                for (std::size_t e = lb.offset[bJ]; e < lb.offset[bJ + 1]; ++e) {
                    StringReplacement const& r = lb.entries[e];
                    for (int64_t I = index.find(aJ, r.target); I >= 0; I = index.next_same(I))
                        pb[r.a * n + r.i] += r.sign * kept(bra[I] * k, rules.cut);
                }
            }
        });
    }
    trap.rethrow();
    return {sum_blocks(part_a, blocks, n).transpose(), sum_blocks(part_b, blocks, n).transpose()};
}

SpinDensities spin_rdm1(std::vector<Determinant> const& dets, double const* bra,
                        double const* ket, int n, PairRules rules) {
    if (n < 0) throw std::invalid_argument("spin_rdm1: negative orbital count");
    if (std::optional<CASSpace> const space = CASSpace::of_list(dets)) {
        // A whole space lists each determinant once: its diagonal is I = J alone.
        SpinDensities d = string_spin_rdm1(space->strings(), bra, ket, rules.cut);
        if (d.alpha.rows() == n) return d;
        return {corner(d.alpha, n), corner(d.beta, n)};
    }
    return listed_spin_rdm1(dets, bra, ket, n, rules);
}

// ---------------------------------------------------------------------------
// Excitation vectors and the 2-RDM

Eigen::MatrixXd string_excitation_vectors(StringCISpace const& space, Eigen::VectorXd const& c,
                                          Eigen::MatrixXd* gamma) {
    int const n = space.n_orb();
    SpinStrings const& alpha = space.alpha();
    SpinStrings const& beta = space.beta();
    int const nb = beta.size();
    int const na_str = alpha.size();
    Eigen::Index const n_det = static_cast<Eigen::Index>(space.dimension());
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(n_det, static_cast<Eigen::Index>(n) * n);
    ErrorTrap trap;
    double const work =
        static_cast<double>(n_det) * (alpha.n_elec() + beta.n_elec() + 1) * (n + 1);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_for(work))
    for (int ja = 0; ja < na_str; ++ja) {
        trap.run([&] {
            // <K|E_ia|I> = <I|E_ai|K>: the replacement lists of the target strings
            // give every source string with its sign.
            for (int ib = 0; ib < nb; ++ib) {
                Eigen::Index const K = static_cast<Eigen::Index>(ja) * nb + ib;
                for (auto r = alpha.singles_begin(ja); r != alpha.singles_end(ja); ++r)
                    D(K, r->i * n + r->a) +=
                        r->sign * c(static_cast<Eigen::Index>(r->target) * nb + ib);
                for (auto r = beta.singles_begin(ib); r != beta.singles_end(ib); ++r)
                    D(K, r->i * n + r->a) +=
                        r->sign * c(static_cast<Eigen::Index>(ja) * nb + r->target);
            }
        });
    }
    trap.rethrow();
    // The 1-RDM from the lean kernel: the same numbers as c.(E_rs c), summed in an
    // order that does not depend on the thread count.
    if (gamma) {
        SpinDensities const d = string_spin_rdm1(space, c.data(), c.data());
        *gamma = d.alpha + d.beta;
    }
    return D;
}

void string_weighted_rdm12(StringCISpace const& space, std::vector<Eigen::VectorXd> const& vectors,
                           std::vector<double> const& weights, Eigen::MatrixXd& gamma,
                           Eigen::MatrixXd& Gamma) {
    int const n = space.n_orb();
    if (weights.size() < vectors.size())
        throw std::invalid_argument("string_weighted_rdm12: fewer weights than vectors");
    gamma = Eigen::MatrixXd::Zero(n, n);
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(n * n, n * n);  // G(pq, rs) = (E_pq c).(E_rs c)
    for (std::size_t k = 0; k < vectors.size(); ++k) {
        Eigen::MatrixXd gamma_k;
        Eigen::MatrixXd const D = string_excitation_vectors(space, vectors[k], &gamma_k);
        gamma += weights[k] * gamma_k;
        G.noalias() += weights[k] * (D.transpose() * D);
    }
    // (E_ut c).(E_vw c) = <E_tu E_vw>.
    Gamma.resize(n * n, n * n);
    for (int t = 0; t < n; ++t)
        for (int u = 0; u < n; ++u)
            for (int v = 0; v < n; ++v)
                for (int w = 0; w < n; ++w)
                    Gamma(t * n + u, v * n + w) =
                        G(u * n + t, v * n + w) - (u == v ? gamma(t, w) : 0.0);
}

}  // namespace nivra::ci
