#pragma once
// Rigid motions of a molecule and the matching transform of orbital
// coefficients, for the invariance tests of the multiconfigurational code.

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"

namespace rotation_fixtures {

// A rotation about an axis through no atom.
inline Eigen::Matrix3d tilted_rotation() {
    return (Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()) *
            Eigen::AngleAxisd(-1.1, Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

// Every atom at R x + shift; charge and multiplicity kept.
inline nivra::Molecule moved(nivra::Molecule const& m, Eigen::Matrix3d const& R,
                             Eigen::Vector3d const& shift) {
    nivra::Molecule out(m.charge(), m.multiplicity());
    for (nivra::Atom const& a : m.atoms()) {
        Eigen::Vector3d const p = R * Eigen::Vector3d(a.x, a.y, a.z) + shift;
        out.add_atom(a.atomic_number, p.x(), p.y(), p.z());
    }
    return out;
}

// The transform T of orbital coefficients under the rotation R for a basis of
// s and p shells (p components in x, y, z order) on the moved molecule: s
// functions map onto themselves and each p shell turns like a vector, so an
// orbital c of the original molecule is T c on the moved one, exactly.
inline Eigen::MatrixXd sp_coefficient_transform(nivra::BasisSet const& basis,
                                                Eigen::Matrix3d const& R) {
    int const n = static_cast<int>(basis.n_basis_functions());
    Eigen::MatrixXd T = Eigen::MatrixXd::Zero(n, n);
    int off = 0;
    for (nivra::Shell const& sh : basis.shells()) {
        if (sh.l() == 0) {
            T(off, off) = 1.0;
        } else {
            EXPECT_EQ(sh.l(), 1) << "only s and p shells";
            T.block(off, off, 3, 3) = R;
        }
        off += sh.n_functions();
    }
    return T;
}

}  // namespace rotation_fixtures
