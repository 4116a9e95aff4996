#include "ci/detail/string_ci.hpp"

#include <lapacke.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "nivra/ci/hamiltonian.hpp"
#include "foundation/detail/error_trap.hpp"

namespace nivra::ci {

namespace {

// (-1)^(number of occupied orbitals of s strictly between i and a).
inline int string_phase(uint64_t s, int i, int a) {
    int const lo = std::min(i, a), hi = std::max(i, a);
    if (hi - lo < 2) return 1;
    uint64_t const below_hi = (hi >= 64) ? ~uint64_t{0} : ((uint64_t{1} << hi) - 1);
    uint64_t const upto_lo = (lo + 1 >= 64) ? ~uint64_t{0} : ((uint64_t{1} << (lo + 1)) - 1);
    return (__builtin_popcountll(s & below_hi & ~upto_lo) & 1) ? -1 : 1;
}

inline uint64_t bit(int p) { return uint64_t{1} << p; }

// Beta strings are handled in chunks so that the product block of one chunk
// (n^2 x chunk doubles) stays in the core's cache.
constexpr int kBetaChunk = 256;


}  // namespace

// ---------------------------------------------------------------------------
// SpinStrings

SpinStrings::SpinStrings(int n_orb, int n_elec) : n_orb_(n_orb), n_elec_(n_elec) {
    if (n_orb < 0 || n_elec < 0 || n_elec > n_orb || n_orb > 64)
        throw std::invalid_argument("SpinStrings: need 0 <= electrons <= orbitals <= 64, got " +
                                    std::to_string(n_elec) + " electrons in " +
                                    std::to_string(n_orb) + " orbitals");
    // Ascending occupation lists in lexicographic order (the determinant order of
    // full CI): advance the last position that can still move.
    for_each_combination(n_orb, n_elec, [&](std::vector<int> const& c) {
        uint64_t w = 0;
        for (int p : c) w |= bit(p);
        bits_.push_back(w);
    });
    sorted_.reserve(bits_.size());
    for (int s = 0; s < size(); ++s) sorted_.push_back({bits_[s], s});
    std::sort(sorted_.begin(), sorted_.end());

    offset_.assign(bits_.size() + 1, 0);
    for (int s = 0; s < size(); ++s) {
        uint64_t const w = bits_[s];
        std::size_t const start = singles_.size();
        for (int i = 0; i < n_orb; ++i)
            if (w & bit(i)) singles_.push_back({s, i, i, 1});
        for (int i = 0; i < n_orb; ++i) {
            if (!(w & bit(i))) continue;
            for (int a = 0; a < n_orb; ++a) {
                if (w & bit(a)) continue;
                int const t = index((w & ~bit(i)) | bit(a));
                singles_.push_back({t, i, a, string_phase(w, i, a)});
            }
        }
        offset_[s + 1] = singles_.size();
        max_singles_ = std::max(max_singles_, static_cast<int>(singles_.size() - start));
    }
}

std::vector<int> SpinStrings::occupations(int s) const {
    std::vector<int> occ;
    for (uint64_t m = bits_[s]; m; m &= m - 1) occ.push_back(__builtin_ctzll(m));
    return occ;
}

int SpinStrings::index(uint64_t bits) const {
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::make_pair(bits, -1));
    if (it == sorted_.end() || it->first != bits) return -1;
    return it->second;
}

// ---------------------------------------------------------------------------
// StringCISpace

StringCISpace::StringCISpace(int n_orb, int n_alpha, int n_beta)
    : alpha_(n_orb, n_alpha), beta_(n_orb, n_beta) {}

Determinant StringCISpace::determinant(int64_t k) const {
    int64_t const nb = beta_.size();
    int const a = static_cast<int>(k / nb);
    int const b = static_cast<int>(k % nb);
    return Determinant(alpha_.occupations(a), beta_.occupations(b));
}

std::vector<Determinant> StringCISpace::determinants() const {
    std::vector<Determinant> dets;
    dets.reserve(static_cast<std::size_t>(dimension()));
    std::vector<std::vector<int>> beta_occ(beta_.size());
    for (int b = 0; b < beta_.size(); ++b) beta_occ[b] = beta_.occupations(b);
    for (int a = 0; a < alpha_.size(); ++a) {
        std::vector<int> const occ = alpha_.occupations(a);
        for (int b = 0; b < beta_.size(); ++b) dets.emplace_back(occ, beta_occ[b]);
    }
    return dets;
}

// ---------------------------------------------------------------------------
// StringSigma

StringSigma::SpinLists StringSigma::build_same_spin(SpinStrings const& s,
                                                    Eigen::MatrixXd const& h,
                                                    Eigen::Tensor<double, 4> const& g) {
    // Elements are read from the row string's side, as the Slater-Condon rules
    // read them with the row determinant as bra: the single i -> a carries
    // h(i, a) + sum_{k occupied, k != i} <ik||ak>, the double (i < j) -> (a < b)
    // carries s1 s2 <ij||ab> with s2 taken on the once-replaced string.
    int const ns = s.size();
    int const n = s.n_orb();
    SpinLists L;
    L.offset.assign(static_cast<std::size_t>(ns) + 1, 0);
    L.diagonal.assign(ns, 0.0);
    std::vector<std::vector<SameSpin>> per(ns);
    ErrorTrap trap;
#pragma omp parallel for schedule(dynamic, 4)
    for (int x = 0; x < ns; ++x) {
        trap.run([&] {
            uint64_t const w = s.bits(x);
            std::vector<int> const occ = s.occupations(x);
            std::vector<int> virt;
            for (int p = 0; p < n; ++p)
                if (!(w & bit(p))) virt.push_back(p);
            double e = 0.0;
            for (int p : occ) e += h(p, p);
            for (std::size_t u = 0; u < occ.size(); ++u)
                for (std::size_t v = u + 1; v < occ.size(); ++v)
                    e += g(occ[u], occ[v], occ[u], occ[v]);
            L.diagonal[x] = e;
            auto& out = per[x];
            for (int i : occ)
                for (int a : virt) {
                    double v = h(i, a);
                    for (int k : occ)
                        if (k != i) v += g(i, k, a, k);
                    int const t = s.index((w & ~bit(i)) | bit(a));
                    out.push_back({t, string_phase(w, i, a) * v});
                }
            for (std::size_t p = 0; p < occ.size(); ++p)
                for (std::size_t q = p + 1; q < occ.size(); ++q)
                    for (std::size_t u = 0; u < virt.size(); ++u)
                        for (std::size_t v = u + 1; v < virt.size(); ++v) {
                            int const i = occ[p], j = occ[q], a = virt[u], b = virt[v];
                            uint64_t const once = (w & ~bit(i)) | bit(a);
                            uint64_t const twice = (once & ~bit(j)) | bit(b);
                            int const sign = string_phase(w, i, a) * string_phase(once, j, b);
                            out.push_back({s.index(twice), sign * g(i, j, a, b)});
                        }
        });
    }
    trap.rethrow();
    for (int x = 0; x < ns; ++x) L.offset[x + 1] = L.offset[x] + per[x].size();
    L.target.reserve(L.offset[ns]);
    L.element.reserve(L.offset[ns]);
    for (int x = 0; x < ns; ++x) {
        for (SameSpin const& e : per[x]) {
            L.target.push_back(e.target);
            L.element.push_back(e.element);
        }
        std::vector<SameSpin>().swap(per[x]);
    }
    return L;
}

StringSigma::StringSigma(StringCISpace const& space, CIIntegrals const& ints)
    : n_(space.n_orb()),
      n_alpha_strings_(space.alpha().size()),
      n_beta_strings_(space.beta().size()),
      e_nuc_(ints.e_nuc) {
    int const n = n_;
    auto covers = [n](Eigen::Index rows, Eigen::Index cols) { return rows >= n && cols >= n; };
    auto covers4 = [n](Eigen::Tensor<double, 4> const& t) {
        for (int d = 0; d < 4; ++d)
            if (t.dimension(d) < n) return false;
        return true;
    };
    if (!covers(ints.h_alpha.rows(), ints.h_alpha.cols()) ||
        !covers(ints.h_beta.rows(), ints.h_beta.cols()) || !covers4(ints.eri_aa) ||
        !covers4(ints.eri_bb) || !covers4(ints.eri_ab))
        throw std::invalid_argument("StringSigma: integrals do not cover " + std::to_string(n) +
                                    " orbitals");

    auto copy_singles = [](SpinStrings const& s, std::vector<StringReplacement>& list,
                           std::vector<std::size_t>& offset) {
        offset.assign(static_cast<std::size_t>(s.size()) + 1, 0);
        for (int x = 0; x < s.size(); ++x) {
            list.insert(list.end(), s.singles_begin(x), s.singles_end(x));
            offset[x + 1] = list.size();
        }
    };
    copy_singles(space.alpha(), alpha_singles_, alpha_offset_);
    copy_singles(space.beta(), beta_singles_, beta_offset_);
    max_alpha_singles_ = space.alpha().max_singles();

    SpinStrings const& beta = space.beta();
    beta_with_.assign(n, {});
    beta_hole_begin_.assign(static_cast<std::size_t>(beta.size()) * n + 1, 0);
    for (int J = 0; J < beta.size(); ++J) {
        uint64_t const w = beta.bits(J);
        for (int s = 0; s < n; ++s) {
            beta_hole_begin_[static_cast<std::size_t>(J) * n + s] = beta_by_hole_.size();
            if (!(w & bit(s))) continue;
            beta_with_[s].push_back(J);
            beta_by_hole_.push_back({J, s, 1.0});
            for (StringReplacement const* r = beta.singles_begin(J); r != beta.singles_end(J); ++r)
                if (r->i == s && r->a != s)
                    beta_by_hole_.push_back({r->target, r->a, static_cast<double>(r->sign)});
        }
    }
    beta_hole_begin_.back() = beta_by_hole_.size();

    alpha_same_ = build_same_spin(space.alpha(), ints.h_alpha, ints.eri_aa);
    beta_same_ = build_same_spin(space.beta(), ints.h_beta, ints.eri_bb);

    gab_.resize(n * n, n * n);
    coulomb_ab_.resize(n, n);
    for (int p = 0; p < n; ++p)
        for (int r = 0; r < n; ++r)
            for (int q = 0; q < n; ++q)
                for (int s = 0; s < n; ++s) gab_(s * n + q, p * n + r) = ints.eri_ab(p, q, r, s);
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q) coulomb_ab_(p, q) = ints.eri_ab(p, q, p, q);
}

Eigen::VectorXd StringSigma::diagonal() const {
    int64_t const na = n_alpha_strings_, nb = n_beta_strings_;
    Eigen::VectorXd D(na * nb);
    int const n = n_;
#pragma omp parallel for schedule(static)
    for (int64_t a = 0; a < na; ++a) {
        // Occupied alpha orbitals from the diagonal entries at the head of the list.
        int occ_a[64];
        int ka = 0;
        for (std::size_t e = alpha_offset_[a]; e < alpha_offset_[a + 1]; ++e)
            if (alpha_singles_[e].i == alpha_singles_[e].a) occ_a[ka++] = alpha_singles_[e].i;
        for (int64_t b = 0; b < nb; ++b) {
            double ab = 0.0;
            for (std::size_t e = beta_offset_[b]; e < beta_offset_[b + 1]; ++e) {
                StringReplacement const& r = beta_singles_[e];
                if (r.i != r.a) break;
                for (int u = 0; u < ka; ++u) ab += coulomb_ab_(occ_a[u], r.i);
            }
            D[a * nb + b] = alpha_same_.diagonal[a] + beta_same_.diagonal[b] + ab + e_nuc_;
        }
    }
    (void)n;
    return D;
}

Eigen::VectorXd StringSigma::apply(Eigen::VectorXd const& c) const {
    Eigen::VectorXd s(c.size());
    apply(c.data(), s.data());
    return s;
}

namespace {

// The clones are picked by an ifunc resolver while the library is being relocated, before
// ThreadSanitizer's runtime is up; its instrumented resolver would crash there.
#if defined(__SANITIZE_THREAD__)
#define NIVRA_AVX2_CLONES
#else
#define NIVRA_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// out[r] = sum over the entries e in [begin, end) of element[e] * ct[target[e] * 8 + r],
// r < 8: one row block of the beta same-spin part.
NIVRA_AVX2_CLONES void gather_block(
    int const* target, double const* element, std::size_t begin, std::size_t end,
    double const* ct, double* out) {
    double acc[8] = {};
    for (std::size_t e = begin; e < end; ++e) {
        double const h = element[e];
        double const* ck = ct + std::size_t(target[e]) * 8;
        for (int r = 0; r < 8; ++r) acc[r] += h * ck[r];
    }
    for (int r = 0; r < 8; ++r) out[r] = acc[r];
}

// y += a x over n elements; plain loops so that the avx2 clone vectorises them.
NIVRA_AVX2_CLONES void add_scaled(double* y, double a,
                                                                  double const* x, int64_t n) {
    for (int64_t k = 0; k < n; ++k) y[k] += a * x[k];
}

}  // namespace

void StringSigma::apply(double const* c, double* sigma) const {
    static_assert(kRowBlock == 8, "gather_block works on blocks of eight rows");
    int64_t const na = n_alpha_strings_, nb = n_beta_strings_;
    int const n = n_;
    int const n2 = n * n;
    int const mmax = std::max(max_alpha_singles_, 1);
    ErrorTrap trap;
#pragma omp parallel
    {
        // Per-thread workspace: integral columns of the row string's alpha
        // replacements, the gathered coefficients of one chunk of beta strings, and
        // their product.
        Eigen::MatrixXd A, Dfull, Ds, W;
        std::vector<double> Ct, St;
        trap.run([&] {
            A.resize(n2, mmax);
            Dfull.resize(mmax, nb);
            Ds.resize(mmax, kBetaChunk);
            W.resize(n, kBetaChunk);
            Ct.resize(static_cast<std::size_t>(nb) * kRowBlock);
            St.resize(static_cast<std::size_t>(nb) * kRowBlock);
        });
#pragma omp for schedule(dynamic, 1)
        for (int64_t blk = 0; blk < (na + kRowBlock - 1) / kRowBlock; ++blk) {
            trap.run([&] {
                int64_t const i0 = blk * kRowBlock;
                int const rows = static_cast<int>(std::min<int64_t>(kRowBlock, na - i0));
                // Beta same-spin part for a block of rows at once: with the block
                // transposed, every replacement is one short contiguous multiply-add
                // across the rows.
                for (int64_t ib = 0; ib < nb; ++ib)
                    for (int r = 0; r < kRowBlock; ++r)
                        Ct[ib * kRowBlock + r] = r < rows ? c[(i0 + r) * nb + ib] : 0.0;
                for (int64_t ib = 0; ib < nb; ++ib)
                    gather_block(beta_same_.target.data(), beta_same_.element.data(),
                                 beta_same_.offset[ib], beta_same_.offset[ib + 1], Ct.data(),
                                 St.data() + ib * kRowBlock);
                for (int r = 0; r < rows; ++r)
                    row(i0 + r, c, sigma, St.data() + r, A, Dfull, Ds, W);
            });
        }
    }
    trap.rethrow();
}

void StringSigma::row(int64_t ia, double const* c, double* sigma, double const* beta_part,
                      Eigen::MatrixXd& A, Eigen::MatrixXd& Dfull, Eigen::MatrixXd& Ds,
                      Eigen::MatrixXd& W) const {
    int64_t const nb = n_beta_strings_;
    int const n = n_;
    double* srow = sigma + ia * nb;
    double const* crow = c + ia * nb;
    double const da = alpha_same_.diagonal[ia] + e_nuc_;
    // Diagonal (its opposite-spin part comes with the products below) and the beta
    // same-spin part formed for the block.
    for (int64_t ib = 0; ib < nb; ++ib)
        srow[ib] = (da + beta_same_.diagonal[ib]) * crow[ib] + beta_part[ib * kRowBlock];
    // Alpha same-spin part: whole rows of C.
    for (std::size_t e = alpha_same_.offset[ia]; e < alpha_same_.offset[ia + 1]; ++e) {
        add_scaled(srow, alpha_same_.element[e], c + int64_t(alpha_same_.target[e]) * nb, nb);
    }
    // Opposite-spin part. For the alpha replacements t of the row string,
    // <I_a|E_pr|J_t> = sign_t (the row string is the target of r read backwards:
    // <I|E_ia|T> = sign): A(s n + q, t) = sign_t <pq|rs>, and Dfull(t, J) = C(J_t, J).
    std::size_t const a0 = alpha_offset_[ia], a1 = alpha_offset_[ia + 1];
    int const m = static_cast<int>(a1 - a0);
    for (int t = 0; t < m; ++t) {
        StringReplacement const& r = alpha_singles_[a0 + t];
        A.col(t) = r.sign * gab_.col(r.i * n + r.a);
        double const* ct = c + int64_t(r.target) * nb;
        for (int64_t j = 0; j < nb; ++j) Dfull(t, j) = ct[j];
    }
    // Per beta orbital s, only the beta strings holding s: W(q, j) =
    // sum_t A(s n + q, t) C(J_t, J_j), scattered through the replacements s -> q.
    for (int s = 0; s < n; ++s) {
        std::vector<int> const& with = beta_with_[s];
        int64_t const ns = static_cast<int64_t>(with.size());
        for (int64_t j0 = 0; j0 < ns; j0 += kBetaChunk) {
            int const len = static_cast<int>(std::min<int64_t>(kBetaChunk, ns - j0));
            int const* js = with.data() + j0;
            for (int j = 0; j < len; ++j) Ds.col(j).head(m) = Dfull.col(js[j]).head(m);
            W.leftCols(len).noalias() = A.block(s * n, 0, n, m) * Ds.topLeftCorner(m, len);
            for (int j = 0; j < len; ++j) {
                std::size_t const k = static_cast<std::size_t>(js[j]) * n + s;
                double const* wj = W.col(j).data();
                for (std::size_t e = beta_hole_begin_[k]; e < beta_hole_begin_[k + 1]; ++e) {
                    HoleEntry const& r = beta_by_hole_[e];
                    srow[r.target] += r.sign * wj[r.particle];
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------

namespace {

// The lowest roots of an operator with the lean Davidson iteration: one root from
// the unit vector at the lowest diagonal element, several root by root.
std::vector<DavidsonResult> lowest_roots(DavidsonSolver& solver, Eigen::VectorXd const& D,
                                         DavidsonSolver::Product const& product, int n_roots,
                                         CIIntegrals const& ints, StringCISpace const& space) {
    std::vector<DavidsonResult> out;
    if (n_roots < 1 || D.size() == 0) return out;
    if (n_roots < 2) {
        Eigen::Index k = 0;
        for (Eigen::Index i = 1; i < D.size(); ++i)
            if (D[i] < D[k]) k = i;
        Eigen::VectorXd guess = Eigen::VectorXd::Zero(D.size());
        guess[k] = 1.0;
        out.push_back(solver.solve_operator(D, product, guess));
        return out;
    }
    // The guess block's elements come from the determinant rules: the block is small.
    DavidsonSolver::Block const block = [&space, &ints](std::vector<int> const& positions) {
        std::vector<Determinant> dets;
        dets.reserve(positions.size());
        for (int p : positions) dets.push_back(space.determinant(p));
        return build_hamiltonian(dets, ints);
    };
    return solver.solve_operator_multiple(D, product, n_roots, block);
}

}  // namespace

std::vector<DavidsonResult> solve_string_ci(CIIntegrals const& ints, StringCISpace const& space,
                                            int n_roots, DavidsonOptions const& options) {
    StringSigma const op(space, ints);
    DavidsonSolver solver(options);
    Eigen::VectorXd const D = op.diagonal();
    DavidsonSolver::Product const product = [&op](Eigen::VectorXd const& in,
                                                  Eigen::VectorXd& out) {
        op.apply(in.data(), out.data());
    };
    return lowest_roots(solver, D, product, n_roots, ints, space);
}

// ---------------------------------------------------------------------------
// Total spin

namespace {

int64_t binomial(int n, int k) {
    if (k < 0 || n < k) return 0;
    int64_t b = 1;
    for (int i = 1; i <= k; ++i) b = b * (n - k + i) / i;
    return b;
}

// (-1)^(number of orbitals of s below p).
inline double sign_below(uint64_t s, int p) {
    return (__builtin_popcountll(s & (bit(p) - 1)) & 1) ? -1.0 : 1.0;
}

// A parallel region only for products worth a team: a spin product costs a few
// operations per element and orbital, far less than a sigma product, so a team
// pays only from a few million of them on.
constexpr int64_t kParallelWork = 4000000;

}  // namespace

StringSpin::StringSpin(StringCISpace const& space)
    : n_orb_(space.n_orb()),
      two_ms_(space.alpha().n_elec() - space.beta().n_elec()),
      n_elec_(space.alpha().n_elec() + space.beta().n_elec()),
      n_alpha_strings_(space.alpha().size()),
      n_beta_strings_(space.beta().size()),
      n_up_alpha_(0),
      n_up_beta_(0) {
    if (two_ms_ < 0)
        throw std::invalid_argument("StringSpin: more beta than alpha electrons (" +
                                    std::to_string(space.beta().n_elec()) + " > " +
                                    std::to_string(space.alpha().n_elec()) + ")");
    int const n = n_orb_;
    int const na = space.alpha().n_elec(), nb = space.beta().n_elec();
    two_s_max_ = std::min(n_elec_, 2 * n - n_elec_);
    SpinStrings const& alpha = space.alpha();
    SpinStrings const& beta = space.beta();
    alpha_up_offset_.assign(static_cast<std::size_t>(alpha.size()) + 1, 0);
    beta_by_orbital_.assign(static_cast<std::size_t>(n), {});
    // S+ leads nowhere when no beta electron can move into an alpha orbital.
    if (nb == 0 || na == n) {
        alpha_down_offset_.assign(1, 0);
        return;
    }
    SpinStrings const up_alpha(n, na + 1);
    SpinStrings const up_beta(n, nb - 1);
    n_up_alpha_ = up_alpha.size();
    n_up_beta_ = up_beta.size();
    for (int a = 0; a < alpha.size(); ++a) {
        uint64_t const w = alpha.bits(a);
        for (int p = 0; p < n; ++p)
            if (!(w & bit(p))) alpha_up_.push_back({up_alpha.index(w | bit(p)), p, sign_below(w, p)});
        alpha_up_offset_[a + 1] = alpha_up_.size();
    }
    alpha_down_offset_.assign(static_cast<std::size_t>(n_up_alpha_) + 1, 0);
    for (int a = 0; a < up_alpha.size(); ++a) {
        uint64_t const w = up_alpha.bits(a);
        for (int p = 0; p < n; ++p)
            if (w & bit(p)) alpha_down_.push_back({alpha.index(w & ~bit(p)), p, sign_below(w, p)});
        alpha_down_offset_[a + 1] = alpha_down_.size();
    }
    for (int b = 0; b < beta.size(); ++b) {
        uint64_t const w = beta.bits(b);
        for (int p = 0; p < n; ++p)
            if (w & bit(p))
                beta_by_orbital_[p].push_back({b, up_beta.index(w & ~bit(p)), sign_below(w, p)});
    }
}

int64_t StringSpin::n_states(int two_s) const {
    if (two_s < two_ms_ || two_s > two_s_max_ || (two_s - two_ms_) % 2 != 0) return 0;
    // States of spin S are the determinants of M = S less those of M = S + 1.
    auto determinants_at = [&](int two_m) {
        if ((n_elec_ + two_m) % 2 != 0) return int64_t{0};
        return binomial(n_orb_, (n_elec_ + two_m) / 2) * binomial(n_orb_, (n_elec_ - two_m) / 2);
    };
    return determinants_at(two_s) - determinants_at(two_s + 2);
}

void StringSpin::raise(double const* c, double* out) const {
    int64_t const nb = n_beta_strings_, nub = n_up_beta_;
    int64_t const rows = n_up_alpha_;
#pragma omp parallel for schedule(static) if (rows * nub * n_orb_ > kParallelWork)
    for (int64_t a = 0; a < rows; ++a) {
        double* o = out + a * nub;
        for (int64_t b = 0; b < nub; ++b) o[b] = 0.0;
        for (std::size_t e = alpha_down_offset_[a]; e < alpha_down_offset_[a + 1]; ++e) {
            Link const& l = alpha_down_[e];
            double const* ci = c + int64_t(l.string) * nb;
            for (BetaPair const& bp : beta_by_orbital_[l.orbital])
                o[bp.removed] += l.sign * bp.sign * ci[bp.full];
        }
    }
}

void StringSpin::lower(double const* in, double* out) const {
    int64_t const nb = n_beta_strings_, nub = n_up_beta_;
    int64_t const rows = n_alpha_strings_;
#pragma omp parallel for schedule(static) if (rows * nb * n_orb_ > kParallelWork)
    for (int64_t a = 0; a < rows; ++a) {
        double* o = out + a * nb;
        for (int64_t b = 0; b < nb; ++b) o[b] = 0.0;
        for (std::size_t e = alpha_up_offset_[a]; e < alpha_up_offset_[a + 1]; ++e) {
            Link const& l = alpha_up_[e];
            double const* up = in + int64_t(l.string) * nub;
            for (BetaPair const& bp : beta_by_orbital_[l.orbital])
                o[bp.full] += l.sign * bp.sign * up[bp.removed];
        }
    }
}

double StringSpin::s_plus_squared(Eigen::VectorXd const& c) const {
    if (n_up_alpha_ * n_up_beta_ == 0) return 0.0;
    Eigen::VectorXd up(n_up_alpha_ * n_up_beta_);
    raise(c.data(), up.data());
    return up.squaredNorm();
}

double StringSpin::expectation(Eigen::VectorXd const& c) const {
    double const norm2 = c.squaredNorm();
    if (!(norm2 > 0.0)) return 0.0;
    double const m = 0.5 * two_ms_;
    return m * (m + 1.0) + s_plus_squared(c) / norm2;
}

Eigen::VectorXd StringSpin::apply_s2(Eigen::VectorXd const& c) const {
    double const m = 0.5 * two_ms_;
    Eigen::VectorXd out = m * (m + 1.0) * c;
    if (n_up_alpha_ * n_up_beta_ == 0) return out;
    Eigen::VectorXd up(n_up_alpha_ * n_up_beta_), down(c.size());
    raise(c.data(), up.data());
    lower(up.data(), down.data());
    out += down;
    return out;
}

Eigen::VectorXd StringSpin::project(Eigen::VectorXd const& c, int two_s) const {
    if (n_states(two_s) == 0) return Eigen::VectorXd::Zero(c.size());
    double const s = 0.5 * two_s;
    Eigen::VectorXd v = c;
    for (int other = two_s_max_; other >= two_ms_; other -= 2) {
        if (other == two_s || n_states(other) == 0) continue;
        double const so = 0.5 * other;
        double const target = so * (so + 1.0);
        Eigen::VectorXd const w = apply_s2(v);
        v = (w - target * v) / (s * (s + 1.0) - target);
    }
    return v;
}

void StringSpin::add_lowering_raising(Eigen::MatrixXd& H, double lambda) const {
    if (n_up_alpha_ * n_up_beta_ == 0) return;
    int64_t const nb = n_beta_strings_;
    // Each raised determinant (a', b') collects the determinants S+ takes into it:
    // (a' without p, b' with p) for every p in a' and not in b'. The raised beta
    // string with p added is found through the pairs of orbital p.
    std::vector<std::vector<BetaPair const*>> full_of(
        static_cast<std::size_t>(n_orb_),
        std::vector<BetaPair const*>(static_cast<std::size_t>(n_up_beta_), nullptr));
    for (int p = 0; p < n_orb_; ++p)
        for (BetaPair const& bp : beta_by_orbital_[p]) full_of[p][bp.removed] = &bp;
    std::vector<std::pair<int64_t, double>> column;
    for (int64_t a = 0; a < n_up_alpha_; ++a)
        for (int64_t b = 0; b < n_up_beta_; ++b) {
            column.clear();
            for (std::size_t e = alpha_down_offset_[a]; e < alpha_down_offset_[a + 1]; ++e) {
                Link const& l = alpha_down_[e];
                BetaPair const* bp = full_of[l.orbital][b];
                if (bp) column.push_back({int64_t(l.string) * nb + bp->full, l.sign * bp->sign});
            }
            for (auto const& [i, si] : column)
                for (auto const& [j, sj] : column) H(i, j) += lambda * si * sj;
        }
}

std::vector<DavidsonResult> solve_string_ci_spin_pure(CIIntegrals const& ints,
                                                      StringCISpace const& space, int n_roots,
                                                      DavidsonOptions const& options) {
    StringSpin const spin(space);
    int const two_s = spin.two_ms();
    int const n = static_cast<int>(std::min<int64_t>(n_roots, spin.n_states(two_s)));
    StringSigma const op(space, ints);
    DavidsonSolver solver(options);
    Eigen::VectorXd const D = op.diagonal();
    if (n < 1 || D.size() == 0) return {};
    DavidsonSolver::Product const product = [&op](Eigen::VectorXd const& in,
                                                  Eigen::VectorXd& out) {
        op.apply(in.data(), out.data());
    };
    // H commutes with S^2: started from, and corrected within, the states of spin
    // S = M, the subspace never leaves them (every determinant of the space has a
    // part of that spin, so no start vector is lost).
    bool const mixed = spin.two_s_max() > two_s;
    if (mixed)
        solver.set_projector([&spin, two_s](Eigen::VectorXd& v) { v = spin.project(v, two_s); });
    std::vector<DavidsonResult> roots = lowest_roots(solver, D, product, n, ints, space);
    if (mixed)
        for (DavidsonResult& r : roots) {
            // What rounding left of other spins goes; the energy is untouched by it.
            Eigen::VectorXd const x = spin.project(r.eigenvector, two_s);
            double const norm = x.norm();
            if (norm > 0.0) r.eigenvector = x / norm;
        }
    return roots;
}

void lowest_spin_pure_eigenpairs(StringSpin const& spin, Eigen::MatrixXd& H, int n_roots,
                                 Eigen::VectorXd& values, Eigen::MatrixXd& vectors) {
    lapack_int const N = static_cast<lapack_int>(H.rows());
    int const k = static_cast<int>(
        std::min<int64_t>({int64_t(n_roots), spin.n_states(spin.two_ms()), int64_t(N)}));
    if (k < 1) {
        values.resize(0);
        vectors.resize(N, 0);
        return;
    }
    // A NaN would only surface as a failed eigensolver; name the input instead.
    if (!H.allFinite())
        throw std::invalid_argument(
            "CAS CI: the active-space Hamiltonian has non-finite elements (non-finite orbitals "
            "or integrals)");
    double lambda = 0.0;
    if (spin.two_s_max() > spin.two_ms()) {
        // Gershgorin: every eigenvalue of H lies in [lo, hi]. A state of spin
        // S > M is lifted by lambda (S(S+1) - M(M+1)) >= lambda (2M + 2).
        double lo = 0.0, hi = 0.0;
        for (lapack_int i = 0; i < N; ++i) {
            double const r = H.col(i).cwiseAbs().sum() - std::abs(H(i, i));
            lo = i == 0 ? H(i, i) - r : std::min(lo, H(i, i) - r);
            hi = i == 0 ? H(i, i) + r : std::max(hi, H(i, i) + r);
        }
        lambda = (hi - lo + 1.0) / (spin.two_ms() + 2.0);
        spin.add_lowering_raising(H, lambda);
    }
    Eigen::VectorXd w(N);
    vectors.resize(N, k);
    std::vector<lapack_int> support(2 * static_cast<std::size_t>(k));
    lapack_int found = 0;
    lapack_int const info =
        LAPACKE_dsyevr(LAPACK_COL_MAJOR, 'V', 'I', 'U', N, H.data(), N, 0.0, 0.0, 1, k, 0.0,
                       &found, w.data(), vectors.data(), N, support.data());
    if (info != 0 || found != k)
        throw std::runtime_error("lowest_spin_pure_eigenpairs: eigensolver failed");
    values = w.head(k);
    // What rounding leaves of the penalty in a spin-M vector is taken back out.
    if (lambda > 0.0)
        for (int r = 0; r < k; ++r) values[r] -= lambda * spin.s_plus_squared(vectors.col(r));
}

}  // namespace nivra::ci
