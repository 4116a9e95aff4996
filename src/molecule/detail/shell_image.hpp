#pragma once
// Shared by the petite list and the basis symmetriser: where a symmetry operation sends a shell.

#include <Eigen/Dense>

#include "nivra/molecule/basis_set.hpp"

namespace nivra {
namespace detail {

// Shells on one centre are matched by rank within their angular momentum: the k-th p shell
// of an atom maps onto the k-th p shell of the image atom. Equivalent atoms carry the same
// shells in the same order because basis sets are read per element. The 0.001 bohr match
// radius is deliberately looser than the detection tolerance of the point group.
constexpr double kShellMatchDistance = 0.001;

inline Eigen::Vector3d shell_position(Shell const& sh) {
    return Eigen::Vector3d(sh.center_pos[0], sh.center_pos[1], sh.center_pos[2]);
}

inline int find_image_shell(BasisSet const& basis, Eigen::Vector3d const& point, int source) {
    auto const& shells = basis.shells();
    int const l = shells[source].l();
    Eigen::Vector3d const c = shell_position(shells[source]);
    int rank = 0;
    for (int j = 0; j < source; ++j)
        if (shells[j].l() == l && (shell_position(shells[j]) - c).norm() < kShellMatchDistance) ++rank;
    int seen = 0;
    for (int j = 0; j < static_cast<int>(shells.size()); ++j) {
        if (shells[j].l() != l || (shell_position(shells[j]) - point).norm() >= kShellMatchDistance) continue;
        if (seen == rank) return j;
        ++seen;
    }
    return -1;
}

}  // namespace detail
}  // namespace nivra
