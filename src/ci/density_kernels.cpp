#include "nivra/ci/density_kernels.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "nivra/ci/fci.hpp"
#include "nivra/integrals/error_trap.hpp"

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

DeterminantIndex::DeterminantIndex(std::vector<Determinant> const& dets)
    : n_(static_cast<int64_t>(dets.size())) {
    // The highest occupied orbital fixes the packed word count.
    top_ = orbitals_spanned(dets);
    int const top = top_;
    n_words_ = std::max(1, (top + 63) / 64);
    int const W = n_words_;
    words_.assign(static_cast<std::size_t>(n_) * 2 * W, 0);
    for (int64_t I = 0; I < n_; ++I) {
        uint64_t* a = words_.data() + I * 2 * W;
        auto const& da = dets[I].alpha_bits();
        auto const& db = dets[I].beta_bits();
        std::copy_n(da.begin(), std::min<std::size_t>(da.size(), W), a);
        std::copy_n(db.begin(), std::min<std::size_t>(db.size(), W), a + W);
    }

    std::size_t cap = 16;
    while (cap < 2 * static_cast<std::size_t>(n_)) cap *= 2;
    table_.assign(cap, -1);
    mask_ = cap - 1;
    head_.assign(n_, -1);
    next_.assign(n_, -1);
    std::vector<int64_t> tail(n_, -1);  // last member of the group headed at a position
    for (int64_t I = 0; I < n_; ++I) {
        std::size_t const s = slot_of(alpha(I));
        if (table_[s] < 0) {
            table_[s] = I;
            head_[I] = I;
            tail[I] = I;
        } else {
            int64_t const h = table_[s];
            head_[I] = h;
            next_[tail[h]] = I;
            tail[h] = I;
        }
    }
}

std::size_t DeterminantIndex::slot_of(uint64_t const* words) const {
    // Mix every word (alpha then beta) into one 64-bit key, then probe linearly.
    int const W2 = 2 * n_words_;
    uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (int k = 0; k < W2; ++k) {
        uint64_t z = words[k] + 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(k + 1) + h;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        h = z ^ (z >> 31);
    }
    std::size_t s = static_cast<std::size_t>(h) & mask_;
    while (true) {
        int64_t const e = table_[s];
        if (e < 0 || std::equal(words, words + W2, alpha(e))) return s;
        s = (s + 1) & mask_;
    }
}

int64_t DeterminantIndex::find(uint64_t const* alpha_words, uint64_t const* beta_words) const {
    int const W = n_words_;
    uint64_t key[2 * 64];
    if (W > 64) {
        std::vector<uint64_t> k(alpha_words, alpha_words + W);
        k.insert(k.end(), beta_words, beta_words + W);
        return table_[slot_of(k.data())];
    }
    std::copy_n(alpha_words, W, key);
    std::copy_n(beta_words, W, key + W);
    return table_[slot_of(key)];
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

SpinDensities string_spin_rdm1(StringCISpace const& space, double const* bra, double const* ket,
                               double pair_cut) {
    int const n = space.n_orb();
    SpinStrings const& A = space.alpha();
    SpinStrings const& B = space.beta();
    int64_t const na = A.size(), nb = B.size();
    std::size_t const nn = static_cast<std::size_t>(n) * n;
    int64_t const blocks = block_count(na);
    std::vector<double> part_a(blocks * nn, 0.0), part_b(blocks * nn, 0.0);
    double const work =
        static_cast<double>(space.dimension()) * (A.max_singles() + B.max_singles() + 2);
    ErrorTrap trap;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_for(work))
    for (int64_t blk = 0; blk < blocks; ++blk) {
        trap.run([&] {
            double* pa = part_a.data() + blk * nn;
            double* pb = part_b.data() + blk * nn;
            for (int64_t ja = block_begin(blk, blocks, na); ja < block_begin(blk + 1, blocks, na);
                 ++ja) {
                double const* kr = ket + ja * nb;
                // Alpha: every replacement i -> a of the ket string ja reaches bra string
                // T with <T|a+_a a_i|ja> = sign; the beta strings pair up one to one.
                for (auto r = A.singles_begin(static_cast<int>(ja));
                     r != A.singles_end(static_cast<int>(ja)); ++r) {
                    double const* br = bra + int64_t(r->target) * nb;
                    double s = 0.0;
                    for (int64_t b = 0; b < nb; ++b) s += kept(br[b] * kr[b], pair_cut);
                    pa[r->a * n + r->i] += r->sign * s;
                }
                // Beta: inside the row of alpha string ja, the same with beta strings.
                double const* brow = bra + ja * nb;
                for (int64_t jb = 0; jb < nb; ++jb) {
                    double const k = kr[jb];
                    for (auto r = B.singles_begin(static_cast<int>(jb));
                         r != B.singles_end(static_cast<int>(jb)); ++r)
                        pb[r->a * n + r->i] += r->sign * kept(brow[r->target] * k, pair_cut);
                }
            }
        });
    }
    trap.rethrow();
    // The partials hold (a, i) at a * n + i: row-major, i.e. the transpose of Eigen's
    // column-major view.
    return {sum_blocks(part_a, blocks, n).transpose(), sum_blocks(part_b, blocks, n).transpose()};
}

SpinDensities listed_spin_rdm1(std::vector<Determinant> const& dets, double const* bra,
                               double const* ket, int n, PairRules rules) {
    if (n < 0) throw std::invalid_argument("listed_spin_rdm1: negative orbital count");
    DeterminantIndex const index(dets);
    int64_t const N = index.size();
    int const W = index.n_words();
    // Orbitals an electron can move to: below n (the rest is left out) and inside the
    // orbitals the list occupies at all (no determinant has an electron beyond them).
    int const reach = std::min(n, index.n_orbitals_spanned());
    std::size_t const nn = static_cast<std::size_t>(n) * n;
    int64_t const blocks = block_count(N);
    std::vector<double> part_a(blocks * nn, 0.0), part_b(blocks * nn, 0.0);
    double const work = static_cast<double>(N) * (reach + 1) * (reach + 1) * 4.0;
    ErrorTrap trap;
#pragma omp parallel num_threads(team_for(work))
    {
        std::vector<uint64_t> scratch(2 * static_cast<std::size_t>(W));
#pragma omp for schedule(dynamic, 1)
        for (int64_t blk = 0; blk < blocks; ++blk) {
            trap.run([&] {
                double* part[2] = {part_a.data() + blk * nn, part_b.data() + blk * nn};
                for (int64_t J = block_begin(blk, blocks, N); J < block_begin(blk + 1, blocks, N);
                     ++J) {
                    double const k = ket[J];
                    // Diagonal: every listed determinant with J's occupations.
                    for (int64_t I = index.first_same(J); I >= 0; I = index.next_same(I)) {
                        if (rules.equal_words && I != J && !(dets[I] == dets[J])) continue;
                        double const w = kept(bra[I] * k, rules.cut);
                        for (int s = 0; s < 2; ++s) {
                            uint64_t const* x = s == 0 ? index.alpha(J) : index.beta(J);
                            for (int q = 0; q < reach; ++q)
                                if (test_bit(x, q)) part[s][q * n + q] += w;
                        }
                    }
                    // Single replacements q -> p of one spin, the other spin unchanged.
                    std::copy_n(index.alpha(J), 2 * W, scratch.data());
                    for (int s = 0; s < 2; ++s) {
                        uint64_t* x = scratch.data() + s * W;
                        for (int q = 0; q < reach; ++q) {
                            if (!test_bit(x, q)) continue;
                            for (int p = 0; p < reach; ++p) {
                                if (test_bit(x, p)) continue;
                                flip_bit(x, q);
                                flip_bit(x, p);
                                int64_t const I0 = index.find(scratch.data(), scratch.data() + W);
                                flip_bit(x, p);
                                flip_bit(x, q);
                                if (I0 < 0) continue;
                                int const sign = phase_between(x, W, p, q);
                                for (int64_t I = I0; I >= 0; I = index.next_same(I))
                                    part[s][p * n + q] += sign * kept(bra[I] * k, rules.cut);
                            }
                        }
                    }
                }
            });
        }
    }
    trap.rethrow();
    return {sum_blocks(part_a, blocks, n).transpose(), sum_blocks(part_b, blocks, n).transpose()};
}

SpinDensities spin_rdm1(std::vector<Determinant> const& dets, double const* bra,
                        double const* ket, int n, PairRules rules) {
    if (n < 0) throw std::invalid_argument("spin_rdm1: negative orbital count");
    if (std::optional<StringCISpace> const space = as_string_space(dets)) {
        // A string space lists each determinant once: its diagonal is I = J alone.
        SpinDensities d = string_spin_rdm1(*space, bra, ket, rules.cut);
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
