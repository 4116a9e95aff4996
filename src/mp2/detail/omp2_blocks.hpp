#pragma once
// Loops over the alpha (ia|jb) blocks shared by the OMP2 amplitudes, pair
// energies and the spin-adapted amplitudes of the generalized Fock matrix.

#include <cmath>
#include <vector>

#include "nivra/mp2/omp2.hpp"

namespace nivra {
namespace omp2_detail {

using Tensor4 = Eigen::Tensor<double, 4>;

inline Tensor4 const* find_block(IrrepBlockMap const& map, int key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}
inline Tensor4* find_block(IrrepBlockMap& map, int key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// Calls f(I, A, J, B, K1, K2) for every symmetry-allowed combination of
// occupied runs I, J and virtual runs A, B (g_B = g_I ^ g_A ^ g_J) whose blocks
// K1 = (ia|jb) and K2 = (ib|ja) are both stored with the extents of their runs.
template <class F>
void for_each_pair_block(IrrepBlockMap const& ovov, std::vector<IrrepSpace> const& occ,
                         std::vector<IrrepSpace> const& vir, F&& f) {
    for (auto const& I : occ)
        for (auto const& A : vir)
            for (auto const& J : occ)
                for (auto const& B : vir) {
                    if (B.irrep != (I.irrep ^ A.irrep ^ J.irrep)) continue;
                    Tensor4 const* K1 = find_block(ovov, irrep_block_key(I.irrep, A.irrep, J.irrep, B.irrep));
                    Tensor4 const* K2 = find_block(ovov, irrep_block_key(I.irrep, B.irrep, J.irrep, A.irrep));
                    if (!K1 || !K2 || K1->dimension(1) != A.length || K1->dimension(3) != B.length ||
                        K2->dimension(1) != B.length || K2->dimension(3) != A.length)
                        continue;
                    f(I, A, J, B, *K1, *K2);
                }
}

// Stores under the key of (I, A, J, B) the zero-initialised block
// T(i, a, j, b) = (c K1(i, a, j, b) - K2(i, b, j, a)) / D, D = e_i + e_j - e_a - e_b
// (eps indexed by orbital, virtuals from nocc), 0 where |D| <= 1e-12; occupied
// indices below n_frozen keep 0. c = 1 gives antisymmetrised same-spin
// amplitudes, c = 2 the closed-shell spin-adapted combination.
inline void store_pair_amplitudes(IrrepBlockMap& map, IrrepSpace const& I, IrrepSpace const& A, IrrepSpace const& J,
                                  IrrepSpace const& B, Tensor4 const& K1, Tensor4 const& K2, Eigen::VectorXd const& eps,
                                  int nocc, int n_frozen, double c) {
    allocate_irrep_block(map, I.irrep, A.irrep, J.irrep, B.irrep, I.length, A.length, J.length, B.length);
    Tensor4& T = map[irrep_block_key(I.irrep, A.irrep, J.irrep, B.irrep)];
    T.setZero();
    for (int b = 0; b < B.length; ++b)
        for (int j = 0; j < J.length; ++j) {
            if (J.offset + j < n_frozen) continue;
            for (int a = 0; a < A.length; ++a)
                for (int i = 0; i < I.length; ++i) {
                    if (I.offset + i < n_frozen) continue;
                    const double D = eps(I.offset + i) + eps(J.offset + j) - eps(nocc + A.offset + a) -
                                     eps(nocc + B.offset + b);
                    T(i, a, j, b) = std::abs(D) > 1e-12 ? (c * K1(i, a, j, b) - K2(i, b, j, a)) / D : 0.0;
                }
        }
}

}  // namespace omp2_detail
}  // namespace nivra
