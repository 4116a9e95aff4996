#pragma once
// String-driven CI: the sigma product H c over the full product space of alpha and
// beta occupation strings (every determinant of n_alpha and n_beta electrons in
// n_orb orbitals), with the coefficients viewed as a matrix C(I_alpha, I_beta).
//
// Layout. Strings are numbered in the order of FCI::generate_combinations (ascending
// occupation lists in lexicographic order); C is stored row-major, so element
// I_alpha * n_beta_strings + I_beta is the coefficient of the determinant at that
// position of FCI::generate_all_determinants. No permutation is needed between
// this solver and FCI's determinant list.
//
// The product (one row I_alpha of sigma per task, so each element is formed by one
// thread in a fixed order and the result does not depend on the thread count):
//   - diagonal and same-spin parts from per-string replacement lists: the single
//     replacements carry h(i, a) plus the same-spin sum over the other occupied
//     orbitals, the double replacements s1 s2 <ij||ab>, both read from the row
//     string's side exactly as the Slater-Condon rules read them;
//   - the opposite-spin part sum_{pr,qs} <pq|rs> E^a_pr E^b_qs as BLAS products:
//     for a row string I_alpha the coefficients C(J_alpha, J_beta) reached by E^a_pr
//     (including p = r) are gathered for the beta strings J_beta that hold orbital s,
//     multiplied by the integrals <pq|rs> of those pairs and all q (one dgemm per s
//     and chunk of beta strings), and the result is scattered through the beta
//     replacements s -> q.
// Every element of sigma equals the determinant-based product (sigma_vector, the
// on-the-fly Davidson product) up to rounding of the summation order.
//
// Memory of the product: the replacement lists (per string about k (n - k) + k
// singles and C(k,2) C(n-k,2) doubles, 16 bytes each, per spin) plus, per thread,
// n^2 m + m (N_beta + 256) + 256 n + 16 N_beta doubles of workspace (m = number of
// alpha singles of a string, N_beta = number of beta strings). The lean Davidson
// run by solve_string_ci holds at most 2 (max_subspace + 1) + 1 vectors of N
// doubles (subspace, its products and the diagonal), plus one vector per root
// already found; full CI runs it with max_subspace = 6, i.e. about 15 N doubles in
// all (1,656,369 determinants: about 200 MB).
//
// Active spaces reach this product through ci::CASSpace (cas_space.hpp), which owns
// the strings and offers the roots, densities and determinant order built on them;
// full CI uses solve_string_ci directly.

#include <Eigen/Dense>

#include <cstdint>
#include <utility>
#include <vector>

#include "nivra/ci/davidson.hpp"
#include "nivra/ci/determinant.hpp"
#include "nivra/ci/slater_condon.hpp"

namespace nivra::ci {

// Calls f(c) for every ascending list c of k of the orbitals 0 .. n-1, in
// lexicographic order (the determinant order of full CI); k = 0 gives one empty
// list, n < k none.
template <class F>
void for_each_combination(int n, int k, F&& f) {
    if (k < 0 || n < k) return;
    std::vector<int> c(static_cast<std::size_t>(k));
    for (int i = 0; i < k; ++i) c[i] = i;
    while (true) {
        f(static_cast<std::vector<int> const&>(c));
        int d = k - 1;
        while (d >= 0 && c[d] >= n - k + d) --d;
        if (d < 0) return;
        ++c[d];
        for (int e = d + 1; e < k; ++e) c[e] = c[e - 1] + 1;
    }
}

// One single replacement of a string S: target T = S with orbital i replaced by a
// (i occupied in S, a empty, or i == a for the diagonal entries), sign = <T|E_ai|S>.
struct StringReplacement {
    int target;
    int i;
    int a;
    int sign;
};

// The occupation strings of one spin with their single-replacement lists.
class SpinStrings {
public:
    // All strings of n_elec electrons in n_orb orbitals; 0 <= n_elec <= n_orb <= 64.
    SpinStrings(int n_orb, int n_elec);

    int n_orb() const { return n_orb_; }
    int n_elec() const { return n_elec_; }
    int size() const { return static_cast<int>(bits_.size()); }
    uint64_t bits(int s) const { return bits_[s]; }
    std::vector<int> occupations(int s) const;
    // Position of a string, -1 when it is not one of these strings.
    int index(uint64_t bits) const;
    // Replacements of string s: first the diagonal entries (i == a, every occupied
    // orbital ascending), then i -> a for occupied i ascending, empty a ascending.
    StringReplacement const* singles_begin(int s) const { return singles_.data() + offset_[s]; }
    StringReplacement const* singles_end(int s) const { return singles_.data() + offset_[s + 1]; }
    int max_singles() const { return max_singles_; }

private:
    int n_orb_;
    int n_elec_;
    std::vector<uint64_t> bits_;
    std::vector<std::pair<uint64_t, int>> sorted_;  // (bit pattern, position), ascending
    std::vector<std::size_t> offset_;
    std::vector<StringReplacement> singles_;
    int max_singles_ = 0;
};

// The product space of alpha and beta strings of n_orb orbitals.
class StringCISpace {
public:
    // Throws std::invalid_argument for negative counts, more electrons than
    // orbitals, or more than 64 orbitals (strings are single words).
    StringCISpace(int n_orb, int n_alpha, int n_beta);

    int n_orb() const { return alpha_.n_orb(); }
    SpinStrings const& alpha() const { return alpha_; }
    SpinStrings const& beta() const { return beta_; }
    // Number of determinants, alpha strings times beta strings.
    int64_t dimension() const { return int64_t(alpha_.size()) * beta_.size(); }
    // The determinant at every position, in FCI::generate_all_determinants order.
    std::vector<Determinant> determinants() const;
    Determinant determinant(int64_t k) const;

private:
    SpinStrings alpha_;
    SpinStrings beta_;
};

// H c over a StringCISpace. The integrals must cover the space's orbitals
// (h_alpha.rows() >= n_orb); the object keeps a reference to the space only while
// it is constructed and copies what it needs of the integrals.
class StringSigma {
public:
    StringSigma(StringCISpace const& space, CIIntegrals const& ints);

    int64_t dimension() const { return n_alpha_strings_ * n_beta_strings_; }
    // sigma = H c; c and sigma have dimension() elements and must not overlap.
    void apply(double const* c, double* sigma) const;
    Eigen::VectorXd apply(Eigen::VectorXd const& c) const;
    // The diagonal of H (the Davidson preconditioner).
    Eigen::VectorXd diagonal() const;

private:
    struct SameSpin {
        int target;
        double element;
    };
    struct SpinLists {
        std::vector<std::size_t> offset;  // per string into target / element
        std::vector<int> target;          // singles then doubles, off-diagonal only
        std::vector<double> element;
        std::vector<double> diagonal;     // one-electron + same-spin diagonal energy
    };
    static SpinLists build_same_spin(SpinStrings const& s, Eigen::MatrixXd const& h,
                                     Eigen::Tensor<double, 4> const& g);
    // Rows are handled in blocks of this many alpha strings (the beta same-spin part
    // runs on the transposed block).
    static constexpr int kRowBlock = 8;
    // Row ia of sigma, given its beta same-spin part (stride kRowBlock).
    void row(int64_t ia, double const* c, double* sigma, double const* beta_part,
             Eigen::MatrixXd& A, Eigen::MatrixXd& Dfull, Eigen::MatrixXd& Ds,
             Eigen::MatrixXd& W) const;

    int n_;
    int64_t n_alpha_strings_;
    int64_t n_beta_strings_;
    double e_nuc_;
    std::vector<StringReplacement> alpha_singles_;  // with diagonal entries
    std::vector<std::size_t> alpha_offset_;
    // Beta replacements regrouped by the orbital they empty: for string J and
    // occupied s, entries [beta_hole_begin_[J n + s], beta_hole_begin_[J n + s + 1])
    // hold s -> s and then every s -> a (only entries of occupied s are non-empty).
    struct HoleEntry {
        int target;
        int particle;
        double sign;
    };
    std::vector<HoleEntry> beta_by_hole_;
    std::vector<std::size_t> beta_hole_begin_;
    // Beta strings holding orbital s, ascending: beta_with_[s].
    std::vector<std::vector<int>> beta_with_;
    // Diagonal beta entries (the occupied orbitals) of each beta string.
    std::vector<StringReplacement> beta_singles_;
    std::vector<std::size_t> beta_offset_;
    int max_alpha_singles_ = 0;
    SpinLists alpha_same_, beta_same_;
    Eigen::MatrixXd gab_;        // (s n + q, p n + r) = <pq|rs>, alpha p r, beta q s
    Eigen::MatrixXd coulomb_ab_;  // (p, q) = <pq|pq>
};

// Total spin over a StringCISpace with n_alpha >= n_beta, i.e. M = (n_alpha -
// n_beta) / 2 >= 0. With S+ = sum_p a+_{p alpha} a_{p beta} (which leads into the
// space of one more alpha and one less beta electron) S^2 = S- S+ + M (M + 1), and
// S- = S+^T. A determinant is its alpha string followed by its beta string, the
// order under which the Slater-Condon phases of the Hamiltonian are taken, so
// <S^2> of a CI vector is that of the wavefunction.
//
// Every state of the space has S >= M, and S = M is the spin a molecule of
// multiplicity 2M + 1 is meant to have: S- S+ vanishes exactly on those states and
// is positive on all others, which makes it the natural spin filter.
class StringSpin {
public:
    // Throws std::invalid_argument when n_beta > n_alpha.
    explicit StringSpin(StringCISpace const& space);

    int64_t dimension() const { return n_alpha_strings_ * n_beta_strings_; }
    int two_ms() const { return two_ms_; }
    // The largest 2S any state of the space has.
    int two_s_max() const { return two_s_max_; }
    // Number of linearly independent states of total spin two_s / 2 in the space
    // (0 for a spin the space cannot hold).
    int64_t n_states(int two_s) const;
    // s_plus_squared(c) = |S+ c|^2 = <c|S- S+|c>.
    double s_plus_squared(Eigen::VectorXd const& c) const;
    // <c|S^2|c> / <c|c> (0 for a zero vector).
    double expectation(Eigen::VectorXd const& c) const;
    // S^2 c.
    Eigen::VectorXd apply_s2(Eigen::VectorXd const& c) const;
    // The part of c of total spin two_s / 2: the product over the other spins S' of
    // the space of (S^2 - S'(S'+1)) / (S(S+1) - S'(S'+1)), highest S' first so that
    // what survives is only ever scaled down.
    Eigen::VectorXd project(Eigen::VectorXd const& c, int two_s) const;
    // H += lambda S- S+ for a dense H over the space's determinant order.
    void add_lowering_raising(Eigen::MatrixXd& H, double lambda) const;

private:
    // out (raised space) = S+ c; in (raised space) -> out = S- in.
    void raise(double const* c, double* out) const;
    void lower(double const* in, double* out) const;

    struct Link {
        int string;  // the string at the other end of the link
        int orbital;
        double sign;
    };
    int n_orb_;
    int two_ms_;
    int two_s_max_;
    int n_elec_;
    int64_t n_alpha_strings_, n_beta_strings_;
    int64_t n_up_alpha_, n_up_beta_;  // strings of the raised space
    // Alpha: per string of the space, the raised strings it reaches by adding an
    // orbital, and per raised string, the strings that reach it.
    std::vector<std::size_t> alpha_up_offset_, alpha_down_offset_;
    std::vector<Link> alpha_up_, alpha_down_;
    // Beta: per orbital p, the pairs (beta string holding p, that string without p).
    struct BetaPair {
        int full;
        int removed;
        double sign;
    };
    std::vector<std::vector<BetaPair>> beta_by_orbital_;
};

// The n_roots lowest eigenpairs of H among the states of total spin S = M (the
// lowest spin of the space, see StringSpin), by the same Davidson iteration as
// solve_string_ci with its start vectors and corrections projected onto S = M
// (DavidsonSolver::set_projector): the iteration works on H itself inside the
// states of that spin, so the energies are eigenvalues of H and no root of another
// spin can appear. At most StringSpin::n_states(two_ms) roots; the vectors are
// projected once more and normalised at the end.
std::vector<DavidsonResult> solve_string_ci_spin_pure(CIIntegrals const& ints,
                                                      StringCISpace const& space, int n_roots,
                                                      DavidsonOptions const& options);

// The n_roots lowest eigenpairs of a dense Hamiltonian H (over the space's
// determinant order, overwritten) among the states of total spin S = M: a
// penalty lambda S- S+, with lambda (2M + 2) above the Gershgorin width of H,
// lifts every other state above all states of spin M; the eigenvalues of spin-M
// states are unchanged by it. values and vectors receive min(n_roots,
// StringSpin::n_states(two_ms)) pairs, ascending.
void lowest_spin_pure_eigenpairs(StringSpin const& spin, Eigen::MatrixXd& H, int n_roots,
                                 Eigen::VectorXd& values, Eigen::MatrixXd& vectors);

// The n_roots lowest eigenpairs of H over the space with the lean Davidson
// iteration (DavidsonSolver::solve_operator / solve_operator_multiple: the same
// iteration, convergence rule and root-by-root deflation as DavidsonSolver).
// One root starts from the unit vector at the lowest diagonal element; several
// roots are found one after another, root i seeded with the unit vectors of the
// i + 1 lowest diagonal elements. Results ascending in energy.
std::vector<DavidsonResult> solve_string_ci(CIIntegrals const& ints, StringCISpace const& space,
                                            int n_roots, DavidsonOptions const& options);

}  // namespace nivra::ci
