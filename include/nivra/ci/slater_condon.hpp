#pragma once
// The CI integral record and the Slater-Condon rules over it.
//
// Integral contract (n = h_alpha.rows() spatial orbitals; every index below n):
//   h_alpha(p, q), h_beta(p, q)  one-electron integrals
//   eri_aa(p, q, r, s)           <pq||rs> = <pq|rs> - <pq|sr> (alpha-alpha)
//   eri_bb(p, q, r, s)           the same for beta-beta
//   eri_ab(p, q, r, s)           plain <pq|rs>, p and r alpha, q and s beta
//   e_nuc                        constant added to every diagonal element
// with <pq|rs> = (pr|qs) in chemists' notation. The rules read the elements as
// stored: no exchange terms are added and nothing is symmetrised.

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include <vector>

#include "nivra/ci/determinant.hpp"

#include "nivra/export.hpp"

namespace nivra::ci {

struct NIVRA_API CIIntegrals {
    Eigen::MatrixXd h_alpha;
    Eigen::MatrixXd h_beta;
    Eigen::Tensor<double, 4> eri_aa;
    Eigen::Tensor<double, 4> eri_bb;
    Eigen::Tensor<double, 4> eri_ab;
    double e_nuc = 0.0;
    bool spare_flag = false;  // carried along with the record, read by nothing
};

// Holes: occupied in bra and not in ket. Particles: occupied in ket and not in bra.
// All lists ascending; level = number of holes of both spins.
struct NIVRA_API ExcitationInfo {
    std::vector<int> alpha_holes;
    std::vector<int> beta_holes;
    std::vector<int> alpha_particles;
    std::vector<int> beta_particles;
    int level = 0;
};

NIVRA_API ExcitationInfo find_excitation(Determinant const& bra, Determinant const& ket);

// <d|H|d>.
NIVRA_API double diagonal_element(Determinant const& d, CIIntegrals const& ints);

// <d|H|d'> with d' = d excited i -> a in one spin (i occupied, a empty in d).
NIVRA_API double single_excitation_element(Determinant const& d, int i, int a, bool alpha,
                                           CIIntegrals const& ints);

// <d|H|d'> with d' = d excited i -> a (spin alpha1), then j -> b (spin alpha2).
// The second sign is taken on the once-excited determinant.
NIVRA_API double double_excitation_element(Determinant const& d, int i, int j, int a, int b, bool alpha1,
                                           bool alpha2, CIIntegrals const& ints);

// <bra|H|ket>; pairs with more than two holes give 0.0 without reading any integral.
NIVRA_API double hamiltonian_element(Determinant const& bra, Determinant const& ket,
                                     CIIntegrals const& ints);
NIVRA_API double evaluate_matrix_element(Determinant const& bra, Determinant const& ket,
                                         CIIntegrals const& ints);

}  // namespace nivra::ci
