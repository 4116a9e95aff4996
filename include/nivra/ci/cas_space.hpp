#pragma once
// The determinant space of an active space: every determinant of n_alpha alpha and
// n_beta beta electrons in n_orb orbitals, and what the methods built on it need of
// it, in one place: the determinant order, the Hamiltonian product and its lowest
// roots, the 1- and 2-RDMs, transition densities, and the conversion of CI vectors
// to and from a determinant list of the caller's.
//
// Determinant order: alpha strings outer, beta strings inner, each spin's strings
// ascending as lists of occupied orbitals in lexicographic order (the order of full
// CI), so determinant I = i_alpha * n_beta_strings + i_beta. Every CI vector taken or
// returned by a CASSpace is indexed this way.
//
// The densities of a determinant list that is not a whole space (any order, any
// subset) come from spin_rdm1 below, which looks every single replacement up in a
// hash index of the list; a list that is a whole space in this order is handed to
// the space's own kernels.
//
// A CASSpace is immutable; copies share their strings and replacement lists.

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nivra/ci/davidson.hpp"
#include "nivra/ci/determinant.hpp"
#include "nivra/ci/slater_condon.hpp"
#include "nivra/export.hpp"

namespace nivra::ci {

class StringCISpace;
class StringSpin;

// Spin-resolved one-particle (transition) densities between a bra and a ket vector:
//   alpha(p, q) = sum_IJ bra_I ket_J <D_I| a+_p,alpha a_q,alpha |D_J>, beta alike,
// row index of the bra, column of the ket; alpha + beta is the spin-summed density.
struct NIVRA_API SpinDensities {
    Eigen::MatrixXd alpha;
    Eigen::MatrixXd beta;
};

// The lowest roots of a CAS Hamiltonian among the states of total spin S = Ms.
struct NIVRA_API CASRoots {
    std::vector<double> energies;          // eigenvalues, ascending (include e_nuc)
    std::vector<Eigen::VectorXd> vectors;  // unit vectors in the space's determinant order
    std::vector<double> s_squared;         // <S^2> of each root
    bool converged = true;                 // every root converged (always on the dense path)
    int iterations = 0;                    // Davidson iterations of the first root (0 dense)
};

struct NIVRA_API CASRootOptions {
    // Spaces up to this many determinants are diagonalised as a stored matrix.
    int64_t dense_limit = 10000;
    // The string-driven Davidson iteration above the dense limit.
    DavidsonOptions davidson{300, 12, 1e-12, 1e-7, false};
};

// Spin-summed densities of one or several weighted vectors:
//   gamma(t, u) = sum_k w_k <c_k|E_tu|c_k>,
//   Gamma(t n + u, v n + w) = sum_k w_k (<c_k|E_tu E_vw|c_k> - delta_uv <c_k|E_tw|c_k>),
// so that the energy is sum gamma h + 1/2 sum Gamma (tu|vw).
struct NIVRA_API CASDensities {
    Eigen::MatrixXd gamma;
    Eigen::MatrixXd Gamma;
};

class NIVRA_API CASSpace {
public:
    // 0 <= n_alpha, n_beta <= n_orb <= 64, otherwise std::invalid_argument.
    CASSpace(int n_orb, int n_alpha, int n_beta);

    // The space whose determinants are exactly dets, in the space's order, if there is
    // one (n_orb one past the highest occupied orbital, the first determinant's
    // electron counts); none for a list without electrons.
    static std::optional<CASSpace> of_list(std::vector<Determinant> const& dets);

    int n_orb() const;
    int n_alpha() const;
    int n_beta() const;
    int64_t n_alpha_strings() const;
    int64_t n_beta_strings() const;
    // Number of determinants.
    int64_t dimension() const;

    // --- determinant order
    // The list is made on the first call and kept with the space (about 120 bytes per
    // determinant); the roots' dense path uses it too.
    std::vector<Determinant> const& determinants() const;
    Determinant determinant(int64_t index) const;
    // Position of d in the space, -1 when d is not one of its determinants.
    int64_t position(Determinant const& d) const;
    // c over the caller's list dets, put into the space's order; none unless dets holds
    // every determinant of the space exactly once (in any order).
    std::optional<Eigen::VectorXd> from_list(std::vector<Determinant> const& dets,
                                             Eigen::VectorXd const& c) const;
    // c in the space's order, put onto the caller's list: entry k is the coefficient of
    // dets[k] (0 for a determinant outside the space).
    Eigen::VectorXd to_list(std::vector<Determinant> const& dets, Eigen::VectorXd const& c) const;

    // --- spin (n_alpha >= n_beta, otherwise std::invalid_argument)
    // Number of linearly independent states of total spin S = Ms = (n_alpha - n_beta) / 2:
    // the most roots the space can return.
    int64_t n_spin_states() const;
    // <c|S^2|c> / <c|c>.
    double s_squared(Eigen::VectorXd const& c) const;

    // --- Hamiltonian (ints must cover the n_orb orbitals)
    // H c (the product's replacement lists and integral copies are made for the call).
    Eigen::VectorXd sigma(CIIntegrals const& ints, Eigen::VectorXd const& c) const;
    // The n_roots lowest eigenpairs among the states of spin S = Ms (roots of any other
    // spin are never returned; at most n_spin_states() of them, so n_alpha >= n_beta
    // as for the spin members): dense up to options.dense_limit determinants while the
    // matrix takes less than half of the physical memory, the string-driven Davidson
    // iteration otherwise.
    CASRoots roots(CIIntegrals const& ints, int n_roots, CASRootOptions const& options = {}) const;

    // --- densities (vectors in the space's order)
    // Spin densities <bra|a+_p a_q|ket> per spin (n_orb x n_orb); pairs whose weight
    // bra_I ket_J is below pair_cut in magnitude are left out.
    SpinDensities spin_rdm1(Eigen::VectorXd const& bra, Eigen::VectorXd const& ket,
                            double pair_cut = 0.0) const;
    // Spin-summed 1-RDM <c|E_pq|c> (symmetric, trace n_alpha + n_beta for a unit c).
    Eigen::MatrixXd rdm1(Eigen::VectorXd const& c) const;
    // Spin-summed transition density <bra|E_pq|ket>; rdm1(c) for bra = ket = c.
    Eigen::MatrixXd transition_rdm1(Eigen::VectorXd const& bra, Eigen::VectorXd const& ket,
                                    double pair_cut = 0.0) const;
    // E c for every pair: column r * n_orb + s holds E_rs c, E_rs the spin-summed
    // a+_r a_s (dimension() x n_orb^2 doubles). When gamma is given it receives rdm1(c).
    Eigen::MatrixXd excitation_vectors(Eigen::VectorXd const& c, Eigen::MatrixXd* gamma) const;
    // Weighted 1- and 2-RDMs (see CASDensities); at least as many weights as vectors.
    CASDensities rdm12(std::vector<Eigen::VectorXd> const& vectors,
                       std::vector<double> const& weights) const;

    // The strings with their replacement lists and the spin operators, for the CI
    // layer's own kernels.
    StringCISpace const& strings() const;
    StringSpin const& spin() const;

private:
    struct Impl;
    explicit CASSpace(std::shared_ptr<Impl const> impl);
    std::shared_ptr<Impl const> impl_;
};

// The CI integral record of an active space from its one-electron operator h and
// T(t, u, v, w) = (tv|uw), the physicists' <tu|vw>: eri_ab = T and the same-spin
// blocks antisymmetrised, T(t,u,v,w) - T(t,u,w,v); both spins share h.
NIVRA_API CIIntegrals cas_integrals(Eigen::MatrixXd const& h, Eigen::Tensor<double, 4> const& T,
                          double e_nuc);

// Which determinant pairs of a list take part in its densities.
struct NIVRA_API PairRules {
    // Pairs whose weight bra_I ket_J is below this in magnitude are left out (0: none).
    double cut = 0.0;
    // On the diagonal, pair only determinants that are equal word for word
    // (Determinant::operator==), not merely in their occupations.
    bool equal_words = false;
};

// Spin densities of an arbitrary determinant list over the orbitals 0 .. n-1
// (replacements that touch an orbital at or above n are left out, the diagonal keeps
// only orbitals below n). Determinants with different electron counts never pair.
// bra and ket hold at least dets.size() coefficients; n >= 0. A list that is a whole
// CASSpace in its order is handed to the space's kernel, any other list to the
// replacement lookup in a hash index of the list; both give the same numbers up to
// the order of summation.
NIVRA_API SpinDensities spin_rdm1(std::vector<Determinant> const& dets, double const* bra,
                        double const* ket, int n, PairRules rules = {});

}  // namespace nivra::ci
