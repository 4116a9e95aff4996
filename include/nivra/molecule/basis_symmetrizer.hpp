#pragma once
// Point-group operations carried over to the basis functions: group averages of one-particle
// matrices and 3-bit irreducible-representation labels of orbitals.
//
// Irrep label of an orbital: bit 0 set when its character under operation 1 of the group's
// list is -1, bit 1 under operation 2, bit 2 under operation 4 (D2h: C2(z), C2(y), i;
// C2v: its C2 and its first mirror plane). The label of a product is the XOR of the labels.

#include <vector>

#include <Eigen/Dense>

#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"

#include "nivra/export.hpp"

namespace nivra {

// Sign taken by component k of a shell of angular momentum l when the axes whose factor
// (sx, sy, sz) is negative are reversed. Components follow the integral engine's order:
// Cartesian xx, xy, xz, yy, yz, zz (lx descending, then ly descending); spherical p x, y, z;
// spherical l != 1 m = -l .. l. Out-of-range k (or l < 0) gives +1.
NIVRA_API double get_universal_phase(bool pure, int l, int k, double sx, double sy, double sz);

class NIVRA_API BasisSymmetrizer {
public:
    // Keeps the three addresses and builds the per-operation tables. Throws
    // std::invalid_argument when an operation finds no image for some shell, i.e. when the
    // basis was not built on the group's aligned molecule.
    BasisSymmetrizer(BasisSet const& basis, PointGroup const& group, PetiteList const& petite_list);

    void build_map_and_matrices();

    // A <- (1/N) sum_g M_g^T A M_g. Each M_g is a signed permutation, applied as a gather:
    // the result equals the dense products exactly. A must be nbf x nbf
    // (std::invalid_argument otherwise); without operations A is left unchanged.
    void symmetrize(Eigen::MatrixXd& A) const;

    // One label per column of C (nbf rows). A column whose character under an operation is
    // not below -0.5 counts as symmetric there. The threshold argument is ignored.
    std::vector<int> assign_mo_irreps(Eigen::MatrixXd const& C, double threshold = 1e-5) const;

    std::size_t n_basis_functions() const { return nbf_; }
    int n_operations() const { return static_cast<int>(shell_maps_.size()); }
    // shell_maps()[g][i]: image shell of shell i under operation g.
    std::vector<std::vector<int>> const& shell_maps() const { return shell_maps_; }
    // Operation g maps basis function f onto function_maps()[g][f] with sign phases()[g][f].
    std::vector<std::vector<int>> const& function_maps() const { return function_maps_; }
    std::vector<std::vector<double>> const& phases() const { return phases_; }
    // Dense nbf x nbf matrix of operation g, M(image, source) = phase (built on request).
    Eigen::MatrixXd op_matrix(int g) const;

private:
    BasisSet const* basis_;
    PointGroup const* group_;
    PetiteList const* petite_list_;  // kept for the owners' lifetime contract; not read
    std::size_t nbf_ = 0;
    std::vector<std::vector<int>> shell_maps_;
    std::vector<std::vector<int>> function_maps_;
    std::vector<std::vector<double>> phases_;
};

}  // namespace nivra
