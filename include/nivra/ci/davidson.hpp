#pragma once
// Davidson eigensolver for the CI Hamiltonian: needs only the diagonal and the
// product H c (pair sigma, on-the-fly sigma over connected excitations, a stored
// compressed-row matrix, or any caller's product through solve_operator, such as
// the library's string-driven product behind full CI).
//
// Memory of one solve: the subspace vectors V, their products AV (each at most
// max_subspace + 1 vectors of N doubles) and the diagonal; the residual and the
// correction are formed in the vector that becomes the next basis vector, and the
// collapse rotates V and AV in place. Peak: (2 (max_subspace + 1) + 1) N doubles,
// plus one vector per root already found in the root-by-root solves, plus what
// the product itself holds.

#include <Eigen/Dense>

#include <functional>
#include <unordered_map>
#include <vector>

#include "nivra/ci/determinant.hpp"
#include "nivra/ci/hamiltonian.hpp"
#include "nivra/ci/slater_condon.hpp"

#include "nivra/export.hpp"

namespace nivra::ci {

// No defaults of its own; full CI uses {150, 20, 1e-10, 1e-8, true}.
struct NIVRA_API DavidsonOptions {
    int max_iter;          // largest number of iterations
    int max_subspace;      // a larger subspace is collapsed to max_subspace / 2 Ritz vectors
    double energy_tol;     // |change of the Ritz value| bound
    double residual_tol;   // residual norm bound
    bool verbose;          // banner, iteration lines and verdict on std::cout
};

struct NIVRA_API DavidsonResult {
    double energy = 0.0;
    Eigen::VectorXd eigenvector;  // unit norm, one entry per determinant
    int iterations = 0;
    bool converged = false;
    double residual_norm = 0.0;  // -1.0 when the iteration limit was reached
};

class NIVRA_API DavidsonSolver {
public:
    using IndexMap = std::unordered_map<Determinant, int>;
    // out = H in; out arrives with the size of in (contents undefined).
    using Product = std::function<void(Eigen::VectorXd const& in, Eigen::VectorXd& out)>;

    explicit DavidsonSolver(DavidsonOptions const& options);
    ~DavidsonSolver();

    // Lowest eigenpair starting from guess. A guess of zero norm throws
    // std::invalid_argument "DavidsonSolver::solve: guess vector has zero norm", a
    // guess whose length is not the number of determinants "DavidsonSolver::solve:
    // guess vector has <n> elements for <N> determinants". A determinant with an
    // electron in an orbital the integral record does not cover throws
    // std::invalid_argument "DavidsonSolver::solve: determinant k occupies orbital p,
    // the integrals cover n orbitals" (likewise solve_multiple and compute_sigma).
    DavidsonResult solve(std::vector<Determinant> const& dets, CIIntegrals const& ints,
                         Eigen::VectorXd const& guess);
    // The n_roots lowest distinct eigenpairs, ascending in energy. Root i is found
    // in a subspace kept orthogonal to the roots already found, seeded with the
    // lowest eigenvectors of H over the guess block (the determinants of the
    // kGuessBlock lowest diagonal elements) that the roots found so far do not
    // already hold.
    std::vector<DavidsonResult> solve_multiple(std::vector<Determinant> const& dets,
                                               CIIntegrals const& ints, int n_roots);
    // The same iteration on a stored matrix with a caller-supplied diagonal.
    DavidsonResult solve_sparse(SparseCSR const& H, Eigen::VectorXd const& diagonal,
                                Eigen::VectorXd const& guess);
    // The same iterations (banner and lines included) on any symmetric operator
    // given by its diagonal and its product; guess checks as in solve, with
    // "DavidsonSolver::solve_operator" in the texts.
    DavidsonResult solve_operator(Eigen::VectorXd const& diagonal, Product const& sigma,
                                  Eigen::VectorXd const& guess);
    // H among the given positions (a dense |positions| x |positions| matrix).
    using Block = std::function<Eigen::MatrixXd(std::vector<int> const& positions)>;
    // Determinants in the guess block of the multi-root solves (up to twice as many when
    // the last diagonal value is shared by further ones, so spin partners are not split).
    static constexpr int kGuessBlock = 400;
    // Start vectors per root (at most max_subspace / 2).
    static constexpr int kSeedsPerRoot = 3;
    // Several roots of an operator. With `block` the seeds are those of solve_multiple.
    // Without it only unit vectors at the lowest diagonal elements can seed the roots:
    // a diagonal preconditioner never leaves the symmetry (and alpha/beta-exchange
    // parity) of its start vectors, so a root of a symmetry that none of them has is
    // then out of reach.
    std::vector<DavidsonResult> solve_operator_multiple(Eigen::VectorXd const& diagonal,
                                                        Product const& sigma, int n_roots,
                                                        Block const& block = {});

    // H c: sigma_vector, or the on-the-fly product when that mode is on.
    Eigen::VectorXd compute_sigma(std::vector<Determinant> const& dets, Eigen::VectorXd const& c,
                                  CIIntegrals const& ints);

    // Subspace operations.
    Eigen::MatrixXd build_subspace_hamiltonian(std::vector<Eigen::VectorXd> const& V,
                                               std::vector<Eigen::VectorXd> const& AV);
    // Modified Gram-Schmidt against V, run twice; not normalised.
    Eigen::VectorXd orthogonalize(Eigen::VectorXd const& t, std::vector<Eigen::VectorXd> const& V);
    // t_i = r_i / (theta - D_i), denominators below 1e-12 in magnitude set to +-1e-12.
    Eigen::VectorXd compute_correction(Eigen::VectorXd const& r, double theta,
                                       Eigen::VectorXd const& D);
    void expand_subspace(std::vector<Eigen::VectorXd>& V, Eigen::VectorXd const& t);
    bool is_converged(double dE, double residual) const;
    // Replaces V and AV by the n lowest Ritz vectors of the subspace and their
    // sigma vectors (V <- V Y, AV <- AV Y).
    void collapse_subspace(std::vector<Eigen::VectorXd>& V, std::vector<Eigen::VectorXd>& AV,
                           int n);

    // Switches compute_sigma to the product over connected excitations within n_orb
    // orbitals, looked up in map (determinant -> position, owned by the caller).
    // n_orb <= 0 throws std::invalid_argument "n_orb must be positive"; enabling with
    // a null map throws std::invalid_argument.
    void set_onthefly_mode(bool enable, int n_orb, IndexMap const* map);

    // Keeps the search inside an invariant subspace of the operator (for the CI, the
    // states of one total spin): project(v) replaces v by its component in that
    // subspace. It is applied to every start vector and every correction, so the
    // subspace and the Ritz vectors never leave it. Empty (the default): no projection.
    using Projector = std::function<void(Eigen::VectorXd& v)>;
    void set_projector(Projector project) { projector_ = std::move(project); }

    DavidsonOptions const& options() const { return options_; }
    bool is_on_the_fly() const { return on_the_fly_; }
    int n_orb() const { return n_orb_; }
    IndexMap const* det_index_map() const { return det_index_map_; }

private:
    using SigmaFn = std::function<Eigen::VectorXd(Eigen::VectorXd const&)>;

    SigmaFn make_sigma(std::vector<Determinant> const& dets, CIIntegrals const& ints);
    Product make_product(std::vector<Determinant> const& dets, CIIntegrals const& ints);
    void check_guess(char const* who, Eigen::VectorXd const& guess, Eigen::Index N) const;
    DavidsonResult start(Eigen::VectorXd const& D, Product const& sigma,
                         Eigen::VectorXd const& guess);
    DavidsonResult iterate(Eigen::VectorXd const& D, Product const& sigma,
                           std::vector<Eigen::VectorXd> V, std::vector<Eigen::VectorXd> AV,
                           std::vector<Eigen::VectorXd const*> const& deflate,
                           bool accept_settled_start = false);
    void print_banner(const char* title, Eigen::Index N) const;

    DavidsonOptions options_;
    bool on_the_fly_ = false;
    int n_orb_ = 0;
    IndexMap const* det_index_map_ = nullptr;
    bool owns_map_ = false;
    Projector projector_;
};

// Unit vector at the lowest diagonal element (first index on ties).
NIVRA_API Eigen::VectorXd generate_davidson_guess(std::vector<Determinant> const& dets,
                                                  CIIntegrals const& ints);
// Unit vectors at the min(N, n) lowest diagonal elements, ties by ascending index.
NIVRA_API std::vector<Eigen::VectorXd> generate_multiple_guesses(std::vector<Determinant> const& dets,
                                                                 CIIntegrals const& ints, int n);

}  // namespace nivra::ci
