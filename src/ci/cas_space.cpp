/*
 * Treats a determinant space as the product of an alpha string list and a beta string list, and
 * computes sigma vectors, spin-pure roots and densities in it by calling the string kernels.
 * Coefficient vectors run with the alpha string as the slow index and the beta string as the fast
 * one; vectors in another determinant order are converted by from_list and to_list. The spin
 * operators and the determinant list are built at first use and kept in the shared Impl. The
 * integral record that sigma and roots take can be made from h and T by cas_integrals.
 */
#include "nivra/ci/cas_space.hpp"

#include <omp.h>

#include <climits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "ci/detail/density_kernels.hpp"
#include "nivra/ci/fci.hpp"
#include "nivra/ci/hamiltonian.hpp"
#include "ci/detail/string_ci.hpp"
#include "foundation/detail/memory.hpp"
#include "nivra/foundation/thread_policy.hpp"

namespace nivra::ci {

namespace {

// Sets the calling thread's OpenMP team size for the next parallel regions (and the
// BLAS under them) and puts the previous one back when it goes out of scope.
class TeamScope {
public:
    // The initialiser reads the current size before the body changes it, so the destructor can put
    // it back even when an exception leaves the scope.
    explicit TeamScope(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~TeamScope() { omp_set_num_threads(saved_); }
    // A copy would put the saved size back a second time, at the end of its own lifetime.
    TeamScope(TeamScope const&) = delete;
    TeamScope& operator=(TeamScope const&) = delete;
    // Leaves saved_ alone, so the destructor still returns to the size found at construction.
    void set(int threads) { omp_set_num_threads(threads); }

private:
    int saved_;
};

// The string limit applies to each spin separately, not to the product: 17 electrons in 34
// orbitals give 2333606220 strings, above INT_MAX (2147483647), and are refused, while 16 in 33
// give 1166803110 and pass.
void check_counts(int n_orb, int n_alpha, int n_beta) {
    // 64 orbitals is what one 64-bit word can hold, the form in which position() looks strings up.
    // An empty space, with zero orbitals and electrons, is accepted.
    if (n_orb < 0 || n_alpha < 0 || n_beta < 0 || n_alpha > n_orb || n_beta > n_orb || n_orb > 64)
        throw std::invalid_argument(
            "CASSpace: need 0 <= electrons of each spin <= orbitals <= 64, got " +
            std::to_string(n_alpha) + " alpha and " + std::to_string(n_beta) + " beta electrons in " +
            std::to_string(n_orb) + " orbitals");
    // Strings are numbered by int: a larger set could not even be listed.
    for (int k : {n_alpha, n_beta})
        if (fci_binomial(n_orb, k) > static_cast<uint64_t>(INT_MAX))
            throw std::invalid_argument("CASSpace: " + std::to_string(k) + " electrons in " +
                                        std::to_string(n_orb) +
                                        " orbitals give more strings than can be numbered");
}

// The string of one spin of d as a single word, false when d uses a further word.
bool one_word(std::vector<uint64_t> const& w, uint64_t& out) {
    // No words at all means no occupied orbital, hence 0. Further words are allowed as long as
    // they are zero: {5, 0} gives 5, {5, 1} gives false.
    out = w.empty() ? 0 : w[0];
    for (std::size_t k = 1; k < w.size(); ++k)
        if (w[k]) return false;
    return true;
}

}  // namespace

// Active spaces are diagonalised as a matrix exactly as far as full CI is.
static_assert(CASRootOptions{}.dense_limit == FCI::dense_limit);

// CASSpace holds this through a pointer to const, so the members filled on demand are mutable.
// Each is written only inside call_once with its own flag; reads must come after that call.
struct CASSpace::Impl {
    explicit Impl(StringCISpace s) : strings(std::move(s)) {}
    StringCISpace strings;
    // The spin operators cost about as much as the replacement lists; a space that
    // only serves densities never builds them.
    mutable std::once_flag spin_once;
    // Null until spin() runs. Declared after strings, so it is destroyed before the string space
    // it was built from.
    mutable std::unique_ptr<StringSpin> spin;
    mutable std::once_flag dets_once;
    mutable std::vector<Determinant> dets;
};

// Takes over a finished string space for of_list; check_counts is not run on this path.
CASSpace::CASSpace(std::shared_ptr<Impl const> impl) : impl_(std::move(impl)) {}

// The counts are checked before the StringCISpace is constructed, so an impossible or oversized
// request throws before that work starts.
CASSpace::CASSpace(int n_orb, int n_alpha, int n_beta) {
    check_counts(n_orb, n_alpha, n_beta);
    impl_ = std::make_shared<Impl const>(StringCISpace(n_orb, n_alpha, n_beta));
}

// A list that as_string_space does not recognise gives nullopt, not an exception. Positions in the
// result follow its strings, so coefficients in the order of dets still go through from_list.
std::optional<CASSpace> CASSpace::of_list(std::vector<Determinant> const& dets) {
    std::optional<StringCISpace> s = as_string_space(dets);
    if (!s) return std::nullopt;
    return CASSpace(std::make_shared<Impl const>(std::move(*s)));
}

int CASSpace::n_orb() const { return impl_->strings.n_orb(); }
int CASSpace::n_alpha() const { return impl_->strings.alpha().n_elec(); }
int CASSpace::n_beta() const { return impl_->strings.beta().n_elec(); }
int64_t CASSpace::n_alpha_strings() const { return impl_->strings.alpha().size(); }
int64_t CASSpace::n_beta_strings() const { return impl_->strings.beta().size(); }
int64_t CASSpace::dimension() const { return impl_->strings.dimension(); }

StringCISpace const& CASSpace::strings() const { return impl_->strings; }

// The electron counts are checked on every call, ahead of the build. Everything that uses spin,
// roots() included, inherits this exception.
StringSpin const& CASSpace::spin() const {
    if (n_beta() > n_alpha())
        throw std::invalid_argument("CASSpace: spin states need at least as many alpha as beta electrons");
    // Concurrent first callers wait for one build. If the build throws, the flag stays unset and
    // the next call tries again.
    std::call_once(impl_->spin_once,
                   [this] { impl_->spin = std::make_unique<StringSpin>(impl_->strings); });
    return *impl_->spin;
}

// ---------------------------------------------------------------------------
// Determinant order

std::vector<Determinant> const& CASSpace::determinants() const {
    // The reference returned points into the shared Impl and is valid only as long as that lives.
    std::call_once(impl_->dets_once, [this] { impl_->dets = impl_->strings.determinants(); });
    return impl_->dets;
}

// Asks the strings directly, so a single lookup does not build the whole cached list.
Determinant CASSpace::determinant(int64_t I) const {
    if (I < 0 || I >= dimension())
        throw std::out_of_range("CASSpace::determinant: position " + std::to_string(I) +
                                " outside a space of " + std::to_string(dimension()) +
                                " determinants");
    return impl_->strings.determinant(I);
}

// Returns -1 for a determinant outside the space, whether it occupies orbitals beyond the first
// word or one of its strings is not in the list.
int64_t CASSpace::position(Determinant const& d) const {
    uint64_t a, b;
    if (!one_word(d.alpha_bits(), a) || !one_word(d.beta_bits(), b)) return -1;
    int const ia = impl_->strings.alpha().index(a);
    int const ib = impl_->strings.beta().index(b);
    if (ia < 0 || ib < 0) return -1;
    // Example: with 3 beta strings, alpha string 2 and beta string 1 give 2 * 3 + 1 = 7.
    return static_cast<int64_t>(ia) * n_beta_strings() + ib;
}

// Moves coefficients from the order of dets to the order of the space, or gives nullopt when dets
// is not exactly this space.
std::optional<Eigen::VectorXd> CASSpace::from_list(std::vector<Determinant> const& dets,
                                                   Eigen::VectorXd const& c) const {
    // A c longer than dets is accepted and its extra entries are ignored; a shorter one would be
    // read past its end below.
    if (static_cast<int64_t>(dets.size()) != dimension() ||
        c.size() < static_cast<Eigen::Index>(dets.size()))
        return std::nullopt;
    Eigen::VectorXd v = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(dets.size()));
    std::vector<char> seen(dets.size(), 0);
    for (std::size_t I = 0; I < dets.size(); ++I) {
        int64_t const K = position(dets[I]);
        // As many determinants as the space, none outside it and none twice: each once.
        if (K < 0 || seen[static_cast<std::size_t>(K)]) return std::nullopt;
        seen[static_cast<std::size_t>(K)] = 1;
        // A pure reordering without sign changes: if dets[0] sits at position 2, c[0] goes to
        // v[2].
        v[static_cast<Eigen::Index>(K)] = c[static_cast<Eigen::Index>(I)];
    }
    return v;
}

// The opposite direction of from_list, but dets may be any list: a determinant outside the space
// gets 0, and a repeated one gets its coefficient each time.
Eigen::VectorXd CASSpace::to_list(std::vector<Determinant> const& dets,
                                  Eigen::VectorXd const& c) const {
    if (c.size() != dimension())
        throw std::invalid_argument("CASSpace::to_list: " + std::to_string(c.size()) +
                                    " coefficients for a space of " + std::to_string(dimension()) +
                                    " determinants");
    Eigen::VectorXd v(static_cast<Eigen::Index>(dets.size()));
    for (std::size_t k = 0; k < dets.size(); ++k) {
        int64_t const K = position(dets[k]);
        v[static_cast<Eigen::Index>(k)] = K < 0 ? 0.0 : c[static_cast<Eigen::Index>(K)];
    }
    return v;
}

// ---------------------------------------------------------------------------
// Spin

int64_t CASSpace::n_spin_states() const { return spin().n_states(spin().two_ms()); }

// Goes through spin(), so the first call may build the spin operators.
double CASSpace::s_squared(Eigen::VectorXd const& c) const { return spin().expectation(c); }

// ---------------------------------------------------------------------------
// Hamiltonian and roots

namespace {

// Only the length is compared; a vector of the right size in another determinant order passes
// unnoticed.
void check_vector(Eigen::VectorXd const& c, int64_t n, char const* who) {
    if (c.size() != n)
        throw std::invalid_argument(std::string(who) + ": " + std::to_string(c.size()) +
                                    " coefficients for a space of " + std::to_string(n) +
                                    " determinants");
}

}  // namespace

// The StringSigma is constructed anew in every call, so a caller that iterates repeats its set-up
// each time.
Eigen::VectorXd CASSpace::sigma(CIIntegrals const& ints, Eigen::VectorXd const& c) const {
    check_vector(c, dimension(), "CASSpace::sigma");
    return StringSigma(impl_->strings, ints).apply(c);
}

// Calling spin() first rejects a space with more beta than alpha electrons before any matrix or
// iteration is started.
CASRoots CASSpace::roots(CIIntegrals const& ints, int n_roots, CASRootOptions const& options) const {
    StringSpin const& s = spin();
    // Kept as double because the squares and cubes below serve as size and work estimates and
    // could overflow an integer.
    double const n_det = static_cast<double>(dimension());
    CASRoots out;
    // The dense path holds H and the eigensolver's copy of it.
    double const dense_bytes = 3.0 * n_det * n_det * sizeof(double);
    // Both conditions must hold. For 10000 determinants the estimate is 3 * 1e8 * 8 = 2.4e9 bytes,
    // so the machine needs more than 4.8e9 bytes of memory, besides the dimension being within
    // dense_limit.
    bool const dense = dimension() <= options.dense_limit && dense_bytes < 0.5 * memory::physical_bytes();
    if (dense) {
        std::vector<Determinant> const& dets = determinants();
        // The Hamiltonian build and the solver run with the team size of the
        // calling thread (the BLAS under the solver follows it too), sized to
        // their work: n_det^2 Slater-Condon pairs, and one thread for the
        // reduction of a few hundred rows, where threading only costs.
        TeamScope team(utils::team_size(50.0 * n_det * n_det));
        // Rows follow determinants(), and the eigenvector entries keep that order.
        Eigen::MatrixXd H = build_hamiltonian(dets, ints);
        // With 1000 determinants the solver gets one thread; with 2000 the work estimate is 0.1 *
        // 8e9 = 8e8.
        team.set(dets.size() < 1500 ? 1 : utils::team_size(0.1 * n_det * n_det * n_det));
        // Only the roots asked for (MRRR): a full eigendecomposition would cost
        // more than everything else in a macro-iteration.
        Eigen::VectorXd values;
        Eigen::MatrixXd vectors;
        lowest_spin_pure_eigenpairs(s, H, n_roots, values, vectors);
        // Runs over the values returned, not over n_roots, in case the solver gives fewer. This
        // path leaves out.converged and out.iterations at their defaults.
        for (Eigen::Index k = 0; k < values.size(); ++k) {
            out.energies.push_back(values(k));
            out.vectors.push_back(vectors.col(k));
        }
    } else {
        // The string-driven multi-root Davidson: no matrix is stored.
        auto const roots = solve_string_ci_spin_pure(ints, impl_->strings, n_roots, options.davidson);
        for (auto const& r : roots) {
            out.energies.push_back(r.energy);
            out.vectors.push_back(r.eigenvector);
            // One unconverged root marks the whole result as unconverged.
            out.converged = out.converged && r.converged;
        }
        // The count is taken from the first root; front() on an empty list would be undefined.
        if (!roots.empty()) out.iterations = roots.front().iterations;
    }
    // Done for both paths, so s_squared[k] belongs to energies[k] and vectors[k].
    for (auto const& v : out.vectors) out.s_squared.push_back(s.expectation(v));
    return out;
}

// ---------------------------------------------------------------------------
// Densities

SpinDensities CASSpace::spin_rdm1(Eigen::VectorXd const& bra, Eigen::VectorXd const& ket,
                                  double pair_cut) const {
    // The kernel receives bare pointers without lengths, so both sizes must be checked here.
    check_vector(bra, dimension(), "CASSpace::spin_rdm1");
    check_vector(ket, dimension(), "CASSpace::spin_rdm1");
    return string_spin_rdm1(impl_->strings, bra.data(), ket.data(), pair_cut);
}

Eigen::MatrixXd CASSpace::rdm1(Eigen::VectorXd const& c) const {
    SpinDensities const d = spin_rdm1(c, c);
    return d.alpha + d.beta;
}

// Summed over spin. With bra and ket different the matrix is in general not symmetric, so their
// order matters.
Eigen::MatrixXd CASSpace::transition_rdm1(Eigen::VectorXd const& bra, Eigen::VectorXd const& ket,
                                          double pair_cut) const {
    SpinDensities const d = spin_rdm1(bra, ket, pair_cut);
    return d.alpha + d.beta;
}

Eigen::MatrixXd CASSpace::excitation_vectors(Eigen::VectorXd const& c, Eigen::MatrixXd* gamma) const {
    check_vector(c, dimension(), "CASSpace::excitation_vectors");
    return string_excitation_vectors(impl_->strings, c, gamma);
}

CASDensities CASSpace::rdm12(std::vector<Eigen::VectorXd> const& vectors,
                             std::vector<double> const& weights) const {
    // All vectors are checked before the kernel starts, so a wrong length throws before any
    // density is accumulated.
    for (auto const& v : vectors) check_vector(v, dimension(), "CASSpace::rdm12");
    CASDensities out;
    string_weighted_rdm12(impl_->strings, vectors, weights, out.gamma, out.Gamma);
    return out;
}

// ---------------------------------------------------------------------------
// Integral record

CIIntegrals cas_integrals(Eigen::MatrixXd const& h, Eigen::Tensor<double, 4> const& T, double e_nuc) {
    int const n = static_cast<int>(h.rows());
    if (h.cols() != n || T.dimension(0) != n || T.dimension(1) != n || T.dimension(2) != n ||
        T.dimension(3) != n)
        throw std::invalid_argument("cas_integrals: h and T must cover the same orbitals");
    CIIntegrals ints;
    ints.h_alpha = h;
    // Both spins share one set of orbitals, so they get the same one-electron matrix.
    ints.h_beta = h;
    ints.eri_ab = Eigen::Tensor<double, 4>(n, n, n, n);
    ints.eri_aa = Eigen::Tensor<double, 4>(n, n, n, n);
    ints.eri_bb = Eigen::Tensor<double, 4>(n, n, n, n);
    ints.e_nuc = e_nuc;
    // Widened before multiplying: from n = 216 on, n^4 (2176782336) no longer fits an int.
    std::int64_t const n4 = std::int64_t(n) * n * n * n;
    // Contiguous blocks of the linear element counter, each element written once.
#pragma omp parallel for schedule(static) num_threads(utils::team_size(4.0 * n4))
    for (std::int64_t x = 0; x < n4; ++x) {
        // The counter is read as a four-digit number in base n with w as the last digit: for n =
        // 4, x = 27 gives t, u, v, w = 0, 1, 2, 3.
        int const w = static_cast<int>(x % n);
        int const v = static_cast<int>((x / n) % n);
        int const u = static_cast<int>((x / (std::int64_t(n) * n)) % n);
        int const t = static_cast<int>(x / (std::int64_t(n) * n * n));
        double const plain = T(t, u, v, w);
        // Same-spin pairs subtract the exchange term, with the last two indices swapped; the
        // result is zero for v == w. Opposite spins keep the plain value.
        double const anti = plain - T(t, u, w, v);
        ints.eri_ab(t, u, v, w) = plain;
        ints.eri_aa(t, u, v, w) = anti;
        ints.eri_bb(t, u, v, w) = anti;
    }
    return ints;
}

}  // namespace nivra::ci
