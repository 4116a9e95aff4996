#include "nivra/ci/davidson.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>

#include "foundation/detail/error_trap.hpp"

namespace nivra::ci {

namespace {

// ---------------------------------------------------------------------------
// On-the-fly sigma.
//
// The product visits, for every row determinant, its connected excitations in the
// generator's order (alpha singles, beta singles, alpha-alpha, beta-beta,
// alpha-beta doubles) and adds H(row, E) c(E) for every excited determinant E that
// the caller's map holds. Rather than copying and hashing each excited determinant
// (about a thousand per row for a small FCI), the work is split by spin string:
// a determinant is a pair (alpha string, beta string), each excitation changes one
// or both strings, and the excitations of a string, their signs and their
// string-only parts of the matrix element are the same for every row that holds
// that string. So the strings are numbered once, their excitation lists computed
// once, and the map is turned into a table from (alpha id, beta id) to position.
// A row then costs one table read and one multiply-add per excitation. The sums
// are formed in the generator's order with the same partial sums as the
// Slater-Condon rules, so the result equals the map-and-hamiltonian_element
// product value for value.
// ---------------------------------------------------------------------------

using Words = std::vector<uint64_t>;

struct WordsHash {
    std::size_t operator()(Words const& w) const {
        uint64_t h = 0xcbf29ce484222325ULL;
        for (uint64_t x : w) {
            h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
            h *= 0x100000001b3ULL;
        }
        return static_cast<std::size_t>(h);
    }
};

struct StringTable {
    std::unordered_map<Words, int, WordsHash> ids;
    std::vector<Words> words;

    int find(Words const& w) const {
        auto it = ids.find(w);
        return it == ids.end() ? -1 : it->second;
    }
    int insert(Words const& w) {
        auto res = ids.emplace(w, static_cast<int>(words.size()));
        if (res.second) words.push_back(w);
        return res.first->second;
    }
};

bool is_canonical(Words const& w) { return w.size() == 1 || (w.size() > 1 && w.back() != 0); }

struct SingleEntry {
    int target;      // string id of the excited string
    int i, a;        // hole, particle
    int sign;        // phase of i -> a in the source string
    double partial;  // h(i, a) + same-spin sum over the other occupied orbitals
};

struct DoubleEntry {
    int target;
    double element;  // s1 * s2 * <ij||ab>
};

struct HoleGroup {
    int begin, end;  // range of SingleEntry with one hole, particles ascending
};

// Excitation lists of every string of one spin.
struct SpinExcitations {
    std::vector<std::vector<SingleEntry>> singles;
    std::vector<std::vector<HoleGroup>> groups;
    std::vector<std::vector<DoubleEntry>> doubles;
    std::vector<std::vector<int>> occ_in_range;  // occupied orbitals below n, ascending
};

SpinExcitations build_spin_excitations(StringTable const& table, int n_orb, bool alpha,
                                       CIIntegrals const& ints) {
    int const n = static_cast<int>(ints.h_alpha.rows());
    Eigen::MatrixXd const& h = alpha ? ints.h_alpha : ints.h_beta;
    Eigen::Tensor<double, 4> const& g = alpha ? ints.eri_aa : ints.eri_bb;
    int const ns = static_cast<int>(table.words.size());
    SpinExcitations ex;
    ex.singles.resize(ns);
    ex.groups.resize(ns);
    ex.doubles.resize(ns);
    ex.occ_in_range.resize(ns);
    ErrorTrap trap;

#pragma omp parallel for schedule(dynamic, 1)
    for (int s = 0; s < ns; ++s) {
        trap.run([&] {
            // Phases are taken from a determinant holding the string in the alpha slot,
            // so that they are exactly those of Determinant::phase.
            Determinant const src(table.words[s], Words{});
            std::vector<int> const occ = src.alpha_occupations();
            std::vector<int> virt;
            // Replacements into orbitals at or beyond the integrals have element 0 and
            // are skipped below, so the list stops there: an n_orb far above the
            // integrals then costs nothing.
            int const top = std::min(n_orb, n);
            for (int p = 0; p < top; ++p)
                if (!std::binary_search(occ.begin(), occ.end(), p)) virt.push_back(p);
            for (int k : occ)
                if (k < n) ex.occ_in_range[s].push_back(k);

            auto& singles = ex.singles[s];
            auto& groups = ex.groups[s];
            for (int i : occ) {
                HoleGroup grp{static_cast<int>(singles.size()), 0};
                for (int a : virt) {
                    if (i >= n || a >= n) continue;  // element 0 outside the integrals
                    Determinant const e = src.single_excite(i, a, true);
                    int const t = table.find(canonical_words(e.alpha_bits()));
                    if (t < 0) continue;
                    double v = h(i, a);
                    for (int k : occ)
                        if (k != i && k < n) v += g(i, k, a, k);
                    singles.push_back({t, i, a, src.phase(i, a, true), v});
                }
                grp.end = static_cast<int>(singles.size());
                if (grp.end > grp.begin) groups.push_back(grp);
            }

            auto& doubles = ex.doubles[s];
            for (std::size_t p = 0; p < occ.size(); ++p)
                for (std::size_t q = p + 1; q < occ.size(); ++q)
                    for (std::size_t u = 0; u < virt.size(); ++u)
                        for (std::size_t w = u + 1; w < virt.size(); ++w) {
                            int const i = occ[p], j = occ[q], a = virt[u], b = virt[w];
                            if (i >= n || j >= n || a >= n || b >= n) continue;
                            Determinant const once = src.single_excite(i, a, true);
                            Determinant const twice = once.single_excite(j, b, true);
                            int const t = table.find(canonical_words(twice.alpha_bits()));
                            if (t < 0) continue;
                            int const s1 = src.phase(i, a, true);
                            int const s2 = once.phase(j, b, true);
                            doubles.push_back({t, (s1 * s2) * g(i, j, a, b)});
                        }
        });
    }
    trap.rethrow();
    return ex;
}

class OnTheFlySigma {
public:
    OnTheFlySigma(std::vector<Determinant> const& dets, CIIntegrals const& ints, int n_orb,
                  DavidsonSolver::IndexMap const& map)
        : ints_(ints), n_rows_(static_cast<int>(dets.size())) {
        // Keys whose words are not in canonical form can never equal a canonicalised
        // excited determinant, so they are left out.
        std::vector<std::pair<std::pair<int, int>, int>> keys;
        keys.reserve(map.size());
        for (auto const& kv : map) {
            Words const& a = kv.first.alpha_bits();
            Words const& b = kv.first.beta_bits();
            if (!is_canonical(a) || !is_canonical(b)) continue;
            keys.push_back({{alpha_.insert(a), beta_.insert(b)}, kv.second});
        }
        row_alpha_.resize(n_rows_);
        row_beta_.resize(n_rows_);
        for (int r = 0; r < n_rows_; ++r) {
            row_alpha_[r] = alpha_.insert(canonical_words(dets[r].alpha_bits()));
            row_beta_[r] = beta_.insert(canonical_words(dets[r].beta_bits()));
        }
        n_beta_strings_ = static_cast<int64_t>(beta_.words.size());
        int64_t const cells = static_cast<int64_t>(alpha_.words.size()) * n_beta_strings_;
        dense_ = cells <= std::max<int64_t>(int64_t(1) << 22, 8 * int64_t(keys.size()));
        if (dense_) {
            table_.assign(static_cast<std::size_t>(cells), -1);
            for (auto const& k : keys)
                table_[k.first.first * n_beta_strings_ + k.first.second] = k.second;
        } else {
            sparse_.reserve(keys.size());
            for (auto const& k : keys) sparse_[key(k.first.first, k.first.second)] = k.second;
        }
        alpha_ex_ = build_spin_excitations(alpha_, n_orb, true, ints);
        beta_ex_ = build_spin_excitations(beta_, n_orb, false, ints);
        diagonal_ = hamiltonian_diagonal(dets, ints);
    }

    Eigen::VectorXd apply(Eigen::VectorXd const& c) const {
        Eigen::VectorXd sigma = Eigen::VectorXd::Zero(n_rows_);
        ErrorTrap trap;
#pragma omp parallel for schedule(dynamic, 16)
        for (int r = 0; r < n_rows_; ++r) trap.run([&] { sigma[r] = row(r, c); });
        trap.rethrow();
        return sigma;
    }

private:
    static uint64_t key(int a, int b) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
    }

    int position(int a, int b) const {
        if (dense_) return table_[a * n_beta_strings_ + b];
        auto it = sparse_.find(key(a, b));
        return it == sparse_.end() ? -1 : it->second;
    }

    bool usable(int j, int r) const { return j >= 0 && j < n_rows_ && j != r; }

    double row(int r, Eigen::VectorXd const& c) const {
        int const sa = row_alpha_[r];
        int const sb = row_beta_[r];
        auto const& occ_a = alpha_ex_.occ_in_range[sa];
        auto const& occ_b = beta_ex_.occ_in_range[sb];
        auto const& eri_ab = ints_.eri_ab;
        double s = 0.0;
        s += diagonal_[r] * c[r];

        // Alpha singles: the beta string stays.
        for (SingleEntry const& e : alpha_ex_.singles[sa]) {
            int const j = position(e.target, sb);
            if (!usable(j, r)) continue;
            double v = e.partial;
            for (int k : occ_b) v += eri_ab(e.i, k, e.a, k);
            s += (e.sign * v) * c[j];
        }
        // Beta singles.
        for (SingleEntry const& e : beta_ex_.singles[sb]) {
            int const j = position(sa, e.target);
            if (!usable(j, r)) continue;
            double v = e.partial;
            for (int k : occ_a) v += eri_ab(k, e.i, k, e.a);
            s += (e.sign * v) * c[j];
        }
        // Same-spin doubles.
        for (DoubleEntry const& e : alpha_ex_.doubles[sa]) {
            int const j = position(e.target, sb);
            if (usable(j, r)) s += e.element * c[j];
        }
        for (DoubleEntry const& e : beta_ex_.doubles[sb]) {
            int const j = position(sa, e.target);
            if (usable(j, r)) s += e.element * c[j];
        }
        // Alpha-beta doubles, nested hole alpha, hole beta, particle alpha, particle beta.
        auto const& sing_a = alpha_ex_.singles[sa];
        auto const& sing_b = beta_ex_.singles[sb];
        for (HoleGroup const& ga : alpha_ex_.groups[sa])
            for (HoleGroup const& gb : beta_ex_.groups[sb])
                for (int x = ga.begin; x < ga.end; ++x) {
                    SingleEntry const& ea = sing_a[x];
                    for (int y = gb.begin; y < gb.end; ++y) {
                        SingleEntry const& eb = sing_b[y];
                        int const j = position(ea.target, eb.target);
                        if (!usable(j, r)) continue;
                        s += ((ea.sign * eb.sign) * eri_ab(ea.i, eb.i, ea.a, eb.a)) * c[j];
                    }
                }
        return s;
    }

    CIIntegrals const& ints_;
    int n_rows_;
    StringTable alpha_, beta_;
    std::vector<int> row_alpha_, row_beta_;
    int64_t n_beta_strings_ = 0;
    bool dense_ = true;
    std::vector<int> table_;
    std::unordered_map<uint64_t, int> sparse_;
    SpinExcitations alpha_ex_, beta_ex_;
    Eigen::VectorXd diagonal_;
};

// ---------------------------------------------------------------------------
// Vector kernels of the iteration. Long vectors are cut into fixed blocks; a dot
// product sums its block partial sums in block order, so every number the
// iteration forms is the same for any thread count. Short vectors take Eigen's
// plain (single-threaded) operations.
// ---------------------------------------------------------------------------

constexpr Eigen::Index kBlock = Eigen::Index(1) << 14;
// Below this length a vector operation is faster on one thread than the cost of
// waking a team (the blocked sums are formed either way, in the same order).
constexpr Eigen::Index kParallelLength = Eigen::Index(1) << 22;

Eigen::Index n_blocks(Eigen::Index N) { return (N + kBlock - 1) / kBlock; }

double dot(Eigen::VectorXd const& a, Eigen::VectorXd const& b) {
    Eigen::Index const N = a.size();
    Eigen::Index const nb = n_blocks(N);
    if (nb <= 1) return a.dot(b);
    std::vector<double> part(static_cast<std::size_t>(nb));
#pragma omp parallel for schedule(static) if (N >= kParallelLength)
    for (Eigen::Index k = 0; k < nb; ++k) {
        Eigen::Index const b0 = k * kBlock, len = std::min(kBlock, N - b0);
        part[k] = a.segment(b0, len).dot(b.segment(b0, len));
    }
    double s = 0.0;
    for (double x : part) s += x;
    return s;
}

// h_k = X_k . w for every vector of X, in one pass over w.
template <class Get>
Eigen::VectorXd multi_dot(std::size_t m, Get get, Eigen::VectorXd const& w) {
    Eigen::VectorXd h = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(m));
    if (m == 0) return h;
    Eigen::Index const N = w.size();
    Eigen::Index const nb = n_blocks(N);
    if (nb <= 1) {
        for (std::size_t k = 0; k < m; ++k) h[k] = get(k).dot(w);
        return h;
    }
    Eigen::MatrixXd part(static_cast<Eigen::Index>(m), nb);
#pragma omp parallel for schedule(static) if (N >= kParallelLength)
    for (Eigen::Index b = 0; b < nb; ++b) {
        Eigen::Index const b0 = b * kBlock, len = std::min(kBlock, N - b0);
        for (std::size_t k = 0; k < m; ++k)
            part(k, b) = get(k).segment(b0, len).dot(w.segment(b0, len));
    }
    for (Eigen::Index b = 0; b < nb; ++b) h += part.col(b);
    return h;
}

// w -= sum_k h_k X_k, element by element in list order.
template <class Get>
void subtract_combination(std::size_t m, Get get, Eigen::VectorXd const& h, Eigen::VectorXd& w) {
    if (m == 0) return;
    Eigen::Index const N = w.size();
    Eigen::Index const nb = n_blocks(N);
#pragma omp parallel for schedule(static) if (N >= kParallelLength)
    for (Eigen::Index b = 0; b < nb; ++b) {
        Eigen::Index const b0 = b * kBlock, len = std::min(kBlock, N - b0);
        for (std::size_t k = 0; k < m; ++k) w.segment(b0, len).noalias() -= h[k] * get(k).segment(b0, len);
    }
}

// One pass of Gram-Schmidt of w against the (orthonormal) vectors of X: all
// overlaps first, then one update (two passes give a vector orthogonal to working
// precision, as two passes of the modified form do).
template <class Get>
void project_pass(std::size_t m, Get get, Eigen::VectorXd& w) {
    subtract_combination(m, get, multi_dot(m, get, w), w);
}
void project_out(Eigen::VectorXd& w, std::vector<Eigen::VectorXd> const& X) {
    project_pass(X.size(), [&](std::size_t k) -> Eigen::VectorXd const& { return X[k]; }, w);
}
void project_out(Eigen::VectorXd& w, std::vector<Eigen::VectorXd const*> const& X) {
    project_pass(X.size(), [&](std::size_t k) -> Eigen::VectorXd const& { return *X[k]; }, w);
}

// out = sum_k y_k V_k, and (with AV) r = sum_k y_k AV_k - theta sum_k y_k V_k, element
// by element in list order.
void combine(std::vector<Eigen::VectorXd> const& V, std::vector<Eigen::VectorXd> const* AV,
             Eigen::VectorXd const& y, double theta, Eigen::VectorXd& out) {
    Eigen::Index const N = V.front().size();
    Eigen::Index const nb = n_blocks(N);
    std::size_t const m = V.size();
    ErrorTrap trap;
#pragma omp parallel for schedule(static) if (N >= kParallelLength)
    for (Eigen::Index k = 0; k < nb; ++k) {
        trap.run([&] {
            Eigen::Index const b0 = k * kBlock, len = std::min(kBlock, N - b0);
            Eigen::VectorXd x = Eigen::VectorXd::Zero(len);
            for (std::size_t i = 0; i < m; ++i) x.noalias() += y(i) * V[i].segment(b0, len);
            if (AV == nullptr) {
                out.segment(b0, len) = x;
            } else {
                Eigen::VectorXd ax = Eigen::VectorXd::Zero(len);
                for (std::size_t i = 0; i < m; ++i)
                    ax.noalias() += y(i) * (*AV)[i].segment(b0, len);
                out.segment(b0, len) = ax - theta * x;
            }
        });
    }
    trap.rethrow();
}

// V <- V Y in place (Y: m x k, k <= m); the list keeps its first k vectors.
void rotate_in_place(std::vector<Eigen::VectorXd>& V, Eigen::MatrixXd const& Y) {
    Eigen::Index const N = V.front().size();
    Eigen::Index const nb = n_blocks(N);
    int const m = static_cast<int>(Y.rows()), k = static_cast<int>(Y.cols());
    ErrorTrap trap;
#pragma omp parallel for schedule(static) if (N >= kParallelLength)
    for (Eigen::Index b = 0; b < nb; ++b) {
        trap.run([&] {
            Eigen::Index const b0 = b * kBlock, len = std::min(kBlock, N - b0);
            Eigen::MatrixXd tmp = Eigen::MatrixXd::Zero(len, k);
            for (int j = 0; j < k; ++j)
                for (int i = 0; i < m; ++i)
                    tmp.col(j).noalias() += Y(i, j) * V[i].segment(b0, len);
            for (int j = 0; j < k; ++j) V[j].segment(b0, len) = tmp.col(j);
        });
    }
    // A failed block leaves V partly rotated: the caller's iteration is lost either way.
    trap.rethrow();
    V.resize(k);
}

}  // namespace

// ---------------------------------------------------------------------------

DavidsonSolver::DavidsonSolver(DavidsonOptions const& options) : options_(options) {}

DavidsonSolver::~DavidsonSolver() {
    if (owns_map_) delete det_index_map_;
}

void DavidsonSolver::set_onthefly_mode(bool enable, int n_orb, IndexMap const* map) {
    if (n_orb <= 0) throw std::invalid_argument("n_orb must be positive");
    if (enable && map == nullptr)
        throw std::invalid_argument(
            "DavidsonSolver::set_onthefly_mode: on-the-fly mode needs a determinant index map");
    on_the_fly_ = enable;
    n_orb_ = n_orb;
    det_index_map_ = map;
    owns_map_ = false;
}

namespace {

// Every occupied orbital must lie inside every block of the integral record that the
// Slater-Condon rules read for it (they index the blocks without bounds checks): the
// one-electron block of its spin, the same-spin block when a determinant holds two
// electrons of that spin, the opposite-spin block when it holds both spins.
void check_record_covers(char const* who, std::vector<Determinant> const& dets,
                         CIIntegrals const& ints) {
    auto highest = [](std::vector<uint64_t> const& w) {
        for (std::size_t k = w.size(); k-- > 0;)
            if (w[k]) return static_cast<long>(k * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(w[k])));
        return -1L;
    };
    auto square = [](Eigen::MatrixXd const& m) { return static_cast<long>(std::min(m.rows(), m.cols())); };
    auto cube = [](Eigen::Tensor<double, 4> const& t) {
        long n = t.dimension(0);
        for (int d = 1; d < 4; ++d) n = std::min<long>(n, t.dimension(d));
        return n;
    };
    long const h_a = square(ints.h_alpha), h_b = square(ints.h_beta);
    long const aa = cube(ints.eri_aa), bb = cube(ints.eri_bb), ab = cube(ints.eri_ab);
    for (std::size_t k = 0; k < dets.size(); ++k) {
        Determinant const& d = dets[k];
        long const top_a = highest(d.alpha_bits()), top_b = highest(d.beta_bits());
        int const n_a = d.n_alpha(), n_b = d.n_beta();
        long cover_a = h_a, cover_b = h_b;
        if (n_a > 1) cover_a = std::min(cover_a, aa);
        if (n_b > 1) cover_b = std::min(cover_b, bb);
        if (n_a > 0 && n_b > 0) {
            cover_a = std::min(cover_a, ab);
            cover_b = std::min(cover_b, ab);
        }
        long const top = top_a >= cover_a ? top_a : top_b >= cover_b ? top_b : -1;
        if (top >= 0)
            throw std::invalid_argument(std::string(who) + ": determinant " + std::to_string(k) +
                                        " occupies orbital " + std::to_string(top) +
                                        ", the integrals cover " +
                                        std::to_string(top == top_a ? cover_a : cover_b) +
                                        " orbitals");
    }
}

}  // namespace

DavidsonSolver::SigmaFn DavidsonSolver::make_sigma(std::vector<Determinant> const& dets,
                                                   CIIntegrals const& ints) {
    if (on_the_fly_) {
        auto plan = std::make_shared<OnTheFlySigma>(dets, ints, n_orb_, *det_index_map_);
        return [plan](Eigen::VectorXd const& c) { return plan->apply(c); };
    }
    return [&dets, &ints](Eigen::VectorXd const& c) { return sigma_vector(dets, c, ints); };
}

Eigen::VectorXd DavidsonSolver::compute_sigma(std::vector<Determinant> const& dets,
                                              Eigen::VectorXd const& c, CIIntegrals const& ints) {
    check_record_covers("DavidsonSolver::compute_sigma", dets, ints);
    if (on_the_fly_) return OnTheFlySigma(dets, ints, n_orb_, *det_index_map_).apply(c);
    return sigma_vector(dets, c, ints);
}

Eigen::MatrixXd DavidsonSolver::build_subspace_hamiltonian(
    std::vector<Eigen::VectorXd> const& V, std::vector<Eigen::VectorXd> const& AV) {
    int const m = static_cast<int>(V.size());
    Eigen::MatrixXd G(m, m);
    for (int i = 0; i < m; ++i) {
        G(i, i) = V[i].dot(AV[i]);
        for (int j = i + 1; j < m; ++j) G(i, j) = G(j, i) = V[i].dot(AV[j]);
    }
    return G;
}

Eigen::VectorXd DavidsonSolver::orthogonalize(Eigen::VectorXd const& t,
                                              std::vector<Eigen::VectorXd> const& V) {
    // Two passes of modified Gram-Schmidt: a single pass loses orthogonality once
    // the correction is nearly inside the subspace, as it is close to convergence.
    Eigen::VectorXd w = t;
    for (int pass = 0; pass < 2; ++pass)
        for (auto const& v : V) w -= v.dot(w) * v;
    return w;
}

Eigen::VectorXd DavidsonSolver::compute_correction(Eigen::VectorXd const& r, double theta,
                                                   Eigen::VectorXd const& D) {
    Eigen::VectorXd t(r.size());
    for (Eigen::Index i = 0; i < r.size(); ++i) {
        double d = theta - D[i];
        if (std::abs(d) < 1e-12) d = d > 0 ? 1e-12 : -1e-12;
        t[i] = r[i] / d;
    }
    return t;
}

void DavidsonSolver::expand_subspace(std::vector<Eigen::VectorXd>& V, Eigen::VectorXd const& t) {
    V.push_back(t);
}

bool DavidsonSolver::is_converged(double dE, double residual) const {
    return options_.energy_tol > std::abs(dE) && options_.residual_tol > residual;
}

void DavidsonSolver::collapse_subspace(std::vector<Eigen::VectorXd>& V,
                                       std::vector<Eigen::VectorXd>& AV, int n) {
    int const m = static_cast<int>(V.size());
    n = std::max(0, std::min(n, m));
    if (m == 0) return;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(build_subspace_hamiltonian(V, AV));
    Eigen::MatrixXd const Y = es.eigenvectors().leftCols(n);
    Eigen::Index const N = V[0].size();
    std::vector<Eigen::VectorXd> newV(n, Eigen::VectorXd::Zero(N));
    std::vector<Eigen::VectorXd> newAV(n, Eigen::VectorXd::Zero(N));
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < m; ++i) {
            newV[k].noalias() += Y(i, k) * V[i];
            newAV[k].noalias() += Y(i, k) * AV[i];
        }
    V = std::move(newV);
    AV = std::move(newAV);
}

void DavidsonSolver::print_banner(const char* title, Eigen::Index N) const {
    if (!options_.verbose) return;
    std::cout << title << "Matrix size: " << N << " x " << N << "\n"
              << "Max iterations: " << options_.max_iter << "\n"
              << "Convergence: " << options_.energy_tol << "\n\n";
}

DavidsonResult DavidsonSolver::iterate(Eigen::VectorXd const& D, Product const& sigma,
                                       std::vector<Eigen::VectorXd> V,
                                       std::vector<Eigen::VectorXd> AV,
                                       std::vector<Eigen::VectorXd const*> const& deflate,
                                       bool accept_settled_start) {
    // Lean storage: the subspace V, its products AV and the subspace matrix
    // G(i, j) = V_i . AV_j (i <= j, mirrored), extended by one row and column per new
    // vector. The residual is formed in the vector that becomes the next basis
    // vector, and the collapse rotates V and AV in place, so the iteration never
    // holds more than 2 (max_subspace + 1) vectors of N plus what the caller holds.
    Eigen::Index const N = D.size();
    bool const verbose = options_.verbose;
    auto build_G = [&] {
        int const m = static_cast<int>(V.size());
        Eigen::MatrixXd G(m, m);
        for (int i = 0; i < m; ++i) {
            G(i, i) = dot(V[i], AV[i]);
            for (int j = i + 1; j < m; ++j) G(i, j) = G(j, i) = dot(V[i], AV[j]);
        }
        return G;
    };
    Eigen::MatrixXd G = build_G();
    auto ritz = [&](double& theta, Eigen::VectorXd& y) {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(G);
        theta = es.eigenvalues()(0);
        y = es.eigenvectors().col(0);
    };
    double E_prev = 0.0;
    for (int iter = 0; iter < options_.max_iter; ++iter) {
        double theta;
        Eigen::VectorXd y;
        ritz(theta, y);
        Eigen::VectorXd r(N);
        combine(V, &AV, y, theta, r);
        // With roots deflated, only the part of the residual outside them counts.
        project_out(r, deflate);
        double const rnorm = std::sqrt(dot(r, r));
        double const dE = theta - E_prev;
        if (verbose)
            std::cout << "Iter " << std::setw(3) << iter << ": E = " << std::fixed
                      << std::setprecision(10) << theta << ", dE = " << std::scientific
                      << std::setprecision(2) << dE << ", |r| = " << rnorm
                      << ", subspace = " << V.size() << "\n";
        if (is_converged(std::abs(dE), rnorm)) {
            if (verbose)
                std::cout << "\n✓ Davidson converged!\n"
                          << "Final energy: " << std::setprecision(12) << theta << "\n";
            combine(V, nullptr, y, theta, r);
            return {theta, std::move(r), iter + 1, true, rnorm};
        }
        // The correction overwrites the residual in place.
        Eigen::VectorXd& t = r;
        for (Eigen::Index i = 0; i < N; ++i) {
            double d = theta - D[i];
            if (std::abs(d) < 1e-12) d = d > 0 ? 1e-12 : -1e-12;
            t[i] /= d;
        }
        if (projector_) projector_(t);
        project_out(t, deflate);
        project_out(t, deflate);
        // Two passes of Gram-Schmidt: a single pass loses orthogonality once the
        // correction is nearly inside the subspace, as it is close to convergence.
        project_out(t, V);
        project_out(t, V);
        double const tnorm = std::sqrt(dot(t, t));
        // Seeds from the guess block are exact eigenvectors when the block is the whole
        // space: nothing is left to add, and a residual inside the bound is a root.
        if (tnorm < 1e-10 && accept_settled_start && options_.residual_tol > rnorm) {
            if (verbose)
                std::cout << "\n✓ Davidson converged!\n"
                          << "Final energy: " << std::setprecision(12) << theta << "\n";
            combine(V, nullptr, y, theta, t);
            return {theta, std::move(t), iter + 1, true, rnorm};
        }
        if (tnorm < 1e-10) {
            if (verbose) std::cout << "\n⚠ Correction vector too small. Stopping.\n";
            combine(V, nullptr, y, theta, t);
            return {theta, std::move(t), iter + 1, false, rnorm};
        }
        t /= tnorm;
        V.push_back(std::move(t));
        AV.emplace_back(N);
        sigma(V.back(), AV.back());
        int const m = static_cast<int>(V.size());
        G.conservativeResize(m, m);
        Eigen::VectorXd const g = multi_dot(
            V.size(), [&](std::size_t k) -> Eigen::VectorXd const& { return V[k]; }, AV.back());
        for (int i = 0; i < m; ++i) G(i, m - 1) = G(m - 1, i) = g[i];
        if (m > options_.max_subspace) {
            int const keep = std::max(1, options_.max_subspace / 2);
            if (verbose) std::cout << "  Collapsing subspace: " << m << " → " << keep << "\n";
            Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(G);
            Eigen::MatrixXd const Y = es.eigenvectors().leftCols(keep);
            rotate_in_place(V, Y);
            rotate_in_place(AV, Y);
            G = build_G();
        }
        E_prev = theta;
    }
    if (verbose)
        std::cout << "\n✗ Davidson did not converge in " << options_.max_iter << " iterations\n";
    double theta;
    Eigen::VectorXd y;
    ritz(theta, y);
    Eigen::VectorXd x(N);
    combine(V, nullptr, y, theta, x);
    return {theta, std::move(x), options_.max_iter, false, -1.0};
}

DavidsonSolver::Product DavidsonSolver::make_product(std::vector<Determinant> const& dets,
                                                     CIIntegrals const& ints) {
    SigmaFn fn = make_sigma(dets, ints);
    return [fn](Eigen::VectorXd const& in, Eigen::VectorXd& out) { out = fn(in); };
}

DavidsonResult DavidsonSolver::solve(std::vector<Determinant> const& dets, CIIntegrals const& ints,
                                     Eigen::VectorXd const& guess) {
    check_guess("DavidsonSolver::solve", guess, static_cast<Eigen::Index>(dets.size()));
    check_record_covers("DavidsonSolver::solve", dets, ints);
    Eigen::Index const N = static_cast<Eigen::Index>(dets.size());
    print_banner("\n=== Davidson Diagonalization ===\n", N);
    Eigen::VectorXd const D = hamiltonian_diagonal(dets, ints);
    return start(D, make_product(dets, ints), guess);
}

DavidsonResult DavidsonSolver::solve_operator(Eigen::VectorXd const& diagonal,
                                              Product const& sigma,
                                              Eigen::VectorXd const& guess) {
    check_guess("DavidsonSolver::solve_operator", guess, diagonal.size());
    print_banner("\n=== Davidson Diagonalization ===\n", diagonal.size());
    return start(diagonal, sigma, guess);
}

void DavidsonSolver::check_guess(char const* who, Eigen::VectorXd const& guess,
                                 Eigen::Index N) const {
    if (guess.size() != N)
        throw std::invalid_argument(std::string(who) + ": guess vector has " +
                                    std::to_string(guess.size()) + " elements for " +
                                    std::to_string(N) + " determinants");
    double const norm2 = guess.squaredNorm();
    if (!(norm2 > 0.0))
        throw std::invalid_argument(std::string(who) + ": guess vector has zero norm");
}

DavidsonResult DavidsonSolver::start(Eigen::VectorXd const& D, Product const& sigma,
                                     Eigen::VectorXd const& guess) {
    std::vector<Eigen::VectorXd> V, AV;
    Eigen::VectorXd u = guess;
    if (projector_) projector_(u);
    if (!(u.squaredNorm() > 0.0)) u = guess;
    V.push_back(u / std::sqrt(u.squaredNorm()));
    AV.emplace_back(D.size());
    sigma(V.back(), AV.back());
    return iterate(D, sigma, std::move(V), std::move(AV), {});
}

DavidsonResult DavidsonSolver::solve_sparse(SparseCSR const& H, Eigen::VectorXd const& diagonal,
                                            Eigen::VectorXd const& guess) {
    check_guess("DavidsonSolver::solve_sparse", guess, diagonal.size());
    print_banner("\n=== Davidson Diagonalization (Sparse) ===\n", H.rows);
    Product const sigma = [&H](Eigen::VectorXd const& v, Eigen::VectorXd& out) {
        out = sigma_vector_sparse(H, v);
    };
    return start(diagonal, sigma, guess);
}

std::vector<DavidsonResult> DavidsonSolver::solve_multiple(std::vector<Determinant> const& dets,
                                                           CIIntegrals const& ints, int n_roots) {
    if (n_roots <= 0) return {};
    check_record_covers("DavidsonSolver::solve_multiple", dets, ints);
    Eigen::VectorXd const D = hamiltonian_diagonal(dets, ints);
    Block const block = [&dets, &ints](std::vector<int> const& positions) {
        std::vector<Determinant> sub;
        sub.reserve(positions.size());
        for (int p : positions) sub.push_back(dets[static_cast<std::size_t>(p)]);
        return build_hamiltonian(sub, ints);
    };
    return solve_operator_multiple(D, make_product(dets, ints), n_roots, block);
}

std::vector<DavidsonResult> DavidsonSolver::solve_operator_multiple(Eigen::VectorXd const& D,
                                                                    Product const& sigma,
                                                                    int n_roots,
                                                                    Block const& block) {
    std::vector<DavidsonResult> results;
    if (n_roots <= 0) return results;
    int const N = static_cast<int>(D.size());
    // Positions in order of increasing diagonal, ties by index.
    std::vector<int> order(N);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return D[a] < D[b]; });

    // The guess block: H over the determinants of the lowest diagonal elements, with
    // its lowest eigenvectors as candidate seeds. A diagonal preconditioner keeps the
    // point-group symmetry and the alpha/beta-exchange parity of whatever it starts
    // from, so a root can only be found when some seed has a component of its kind.
    // Seeding root i with the unit vectors of the i + 1 lowest diagonal elements
    // misses every low state whose kind first appears further up the diagonal (the
    // iteration then converges, deflated, onto a higher root of a kind it holds).
    // The block holds a few hundred of the lowest determinants, of every kind that
    // comes low in the spectrum, and its eigenvectors are good approximations of the
    // low roots themselves.
    std::vector<int> guess_pos;
    Eigen::MatrixXd candidates;  // columns: block eigenvectors, ascending
    if (block && N > 0) {
        int m = std::min(N, kGuessBlock);
        // Determinants sharing the last diagonal value (spin partners) come in too, up to
        // twice the block, so a flat diagonal cannot blow the dense block up.
        while (m < N && m < 2 * kGuessBlock && std::abs(D[order[m]] - D[order[m - 1]]) <= 1e-10)
            ++m;
        guess_pos.assign(order.begin(), order.begin() + m);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(block(guess_pos));
        if (es.info() != Eigen::Success) throw std::runtime_error("Dense diagonalization failed");
        int const n_cand = std::min(m, n_roots + kSeedsPerRoot);
        candidates = es.eigenvectors().leftCols(n_cand);
    }
    int const seeds_per_root = std::max(1, std::min(kSeedsPerRoot, options_.max_subspace / 2));

    results.reserve(static_cast<std::size_t>(std::min(n_roots, N)));
    std::vector<Eigen::VectorXd const*> found;
    for (int i = 0; i < n_roots && i < N; ++i) {
        if (options_.verbose) std::cout << "\n=== Root " << i << " ===\n";
        // The subspace is kept orthogonal to the roots already found, which are deflated
        // from the whole iteration, so its lowest Ritz pair converges to the next
        // eigenpair and cannot fall back onto a root found before.
        std::vector<Eigen::VectorXd> V, AV;
        auto add_seed = [&](Eigen::VectorXd e, double keep_fraction) {
            if (projector_) projector_(e);
            project_out(e, found);
            project_out(e, found);
            // A candidate mostly inside the roots found already stands for one of them.
            if (std::sqrt(dot(e, e)) < keep_fraction) return;
            project_out(e, V);
            project_out(e, V);
            double const nrm = std::sqrt(dot(e, e));
            if (nrm < 1e-6) return;
            V.push_back(e / nrm);
        };
        // Block eigenvectors not yet found, lowest first.
        for (Eigen::Index c = 0; c < candidates.cols() && static_cast<int>(V.size()) < seeds_per_root;
             ++c) {
            Eigen::VectorXd e = Eigen::VectorXd::Zero(N);
            for (std::size_t k = 0; k < guess_pos.size(); ++k) e[guess_pos[k]] = candidates(k, c);
            add_seed(std::move(e), 0.5);
        }
        // Without a block (or once its candidates are used up): the unit vectors of the
        // i + 1 lowest diagonal elements.
        if (V.empty())
            for (int k = 0; k < N && static_cast<int>(V.size()) < i + 1; ++k) {
                Eigen::VectorXd e = Eigen::VectorXd::Zero(N);
                e[order[k]] = 1.0;
                add_seed(std::move(e), 1e-6);
            }
        if (V.empty()) break;  // the roots found already span the space
        print_banner("\n=== Davidson Diagonalization ===\n", N);
        for (auto const& v : V) {
            AV.emplace_back(N);
            sigma(v, AV.back());
        }
        results.push_back(iterate(D, sigma, std::move(V), std::move(AV), found, true));
        found.push_back(&results.back().eigenvector);
    }
    std::stable_sort(results.begin(), results.end(),
                     [](DavidsonResult const& a, DavidsonResult const& b) {
                         return a.energy < b.energy;
                     });
    return results;
}

Eigen::VectorXd generate_davidson_guess(std::vector<Determinant> const& dets,
                                        CIIntegrals const& ints) {
    Eigen::VectorXd const D = hamiltonian_diagonal(dets, ints);
    Eigen::VectorXd g = Eigen::VectorXd::Zero(D.size());
    if (D.size() == 0) return g;
    Eigen::Index k = 0;
    for (Eigen::Index i = 1; i < D.size(); ++i)
        if (D[i] < D[k]) k = i;
    g[k] = 1.0;
    return g;
}

std::vector<Eigen::VectorXd> generate_multiple_guesses(std::vector<Determinant> const& dets,
                                                       CIIntegrals const& ints, int n) {
    std::vector<Eigen::VectorXd> out;
    int const N = static_cast<int>(dets.size());
    if (N < 1 || n < 1) return out;
    Eigen::VectorXd const D = hamiltonian_diagonal(dets, ints);
    std::vector<std::pair<double, int>> pairs(N);
    for (int i = 0; i < N; ++i) pairs[i] = {D[i], i};
    std::sort(pairs.begin(), pairs.end());
    for (int k = 0; k < std::min(N, n); ++k) {
        Eigen::VectorXd e = Eigen::VectorXd::Zero(N);
        e[pairs[k].second] = 1.0;
        out.push_back(e);
    }
    return out;
}

}  // namespace nivra::ci
