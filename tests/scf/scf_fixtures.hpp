/*
 * Supplies closed-shell test molecules, their reference energies and the means to run and check
 * RHF on them. SymmetricSystem prepares everything a symmetry run needs in its constructor, after
 * which run() can be called with one configuration after another, for example from quiet().
 * contract_J and contract_K build the Coulomb and exchange matrices by plain summation, as a
 * yardstick for faster builds.
 */
#pragma once
// Molecules of the SCF tests. Reference energies come from psi4 1.3.2
// (converged to 1e-12); the water/STO-3G value is also the published one.

#include <cmath>
#include <memory>
#include <string>

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include "common/test_support.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"
#include "nivra/scf/rhf.hpp"
#include "nivra/scf/scf_records.hpp"

namespace scf_fixtures {

using test_support::ethylene;
using test_support::h2_z;
using test_support::water_c2v_y;

// Linear, on the z axis, with carbon at the origin. Coordinates are in bohr: 2.192 is a C-O
// distance of about 1.16 angstrom.
inline nivra::Molecule co2() {
    nivra::Molecule m;
    m.add_atom(6, 0.0, 0.0, 0.0);
    m.add_atom(8, 0.0, 0.0, 2.192);
    m.add_atom(8, 0.0, 0.0, -2.192);
    return m;
}

// Rotation about an arbitrary axis followed by a translation.
inline nivra::Molecule moved(nivra::Molecule const& in) {
    double const ax[3] = {0.3, -0.5, 0.8};
    // The rotation formula below needs a unit axis; with the raw vector, of length sqrt(0.98), R
    // would not be orthogonal and would change the bond lengths.
    double const n = std::sqrt(ax[0] * ax[0] + ax[1] * ax[1] + ax[2] * ax[2]);
    double const x = ax[0] / n, y = ax[1] / n, z = ax[2] / n, t = 0.7;
    double const c = std::cos(t), s = std::sin(t), C = 1 - c;
    double const R[3][3] = {{c + x * x * C, x * y * C - z * s, x * z * C + y * s},
                            {y * x * C + z * s, c + y * y * C, y * z * C - x * s},
                            {z * x * C - y * s, z * y * C + x * s, c + z * z * C}};
    // Charge, multiplicity and atom order carry over and the motion is rigid, so the energy must
    // stay that of the input.
    nivra::Molecule out(in.charge(), in.multiplicity());
    for (auto const& a : in.atoms()) {
        double const p[3] = {a.x, a.y, a.z};
        double q[3];
        for (int i = 0; i < 3; ++i) q[i] = R[i][0] * p[0] + R[i][1] * p[1] + R[i][2] * p[2];
        out.add_atom(a.atomic_number, q[0] + 1.3, q[1] - 0.4, q[2] + 2.1);
    }
    return out;
}

constexpr double kWaterSto3g = -74.942079928192;
constexpr double kWaterCcpvdz = -75.989795819918;
constexpr double kWaterAugCcpvdz = -76.003354058202;
constexpr double kWater631gs = -75.974748255445;
// Lies 1.8e-5 above the exact-integral kWaterCcpvdz, so a tight comparison has to pick the
// constant that matches the integral mode.
constexpr double kWaterCcpvdzDF = -75.989777579782;  // cc-pVDZ-JKFIT
constexpr double kCO2Sto3g = -185.064683788465;
constexpr double kEthyleneCcpvdz = -78.039902644964;
constexpr double kH2Sto3g = -1.116714325063;

// Settings of a silent run with the given scf_type.
inline nivra::SCFConfig quiet(std::string const& scf_type) {
    nivra::SCFConfig c;
    c.scf_type = scf_type;
    c.print_level = 0;
    return c;
}

// Symmetry runs use the group's aligned molecule throughout.
struct SymmetricSystem {
    std::shared_ptr<nivra::PointGroup> group;
    nivra::Molecule mol;
    nivra::BasisSet basis;
    std::shared_ptr<nivra::PetiteList> petite;
    std::shared_ptr<nivra::IntegralEngine> engine;

    // The order matters: the aligned molecule exists only after detect(), the basis must sit on
    // the aligned atoms, and the petite list needs both that basis and the detected group.
    SymmetricSystem(nivra::Molecule const& m, char const* basis_name)
        : group(std::make_shared<nivra::PointGroup>(m)) {
        group->detect();
        mol = group->get_aligned_molecule();
        basis = nivra::BasisSet(basis_name, mol, "data/basis");
        petite = std::make_shared<nivra::PetiteList>(basis, *group);
        petite->build();
        engine = std::make_shared<nivra::IntegralEngine>(mol, basis);
    }
    nivra::SCFResult run(nivra::SCFConfig const& c) {
        // A new RHF object for each call, so runs with different settings share the molecule,
        // basis, engine and symmetry data but no solver object.
        nivra::RHF rhf(mol, basis, engine, group, petite, c);
        return rhf.compute();
    }
};

// Coulomb matrix J_mn = sum_ls (mn|ls) D_ls and exchange matrix
// K_mn = sum_ls (ml|ns) D_ls straight from the full repulsion tensor.
inline Eigen::MatrixXd contract_J(Eigen::Tensor<double, 4> const& T, Eigen::MatrixXd const& D) {
    // The size comes from D alone, so T must have at least this extent in all four indices. The
    // work grows as n^4, which suits small bases only.
    int const n = static_cast<int>(D.rows());
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(n, n);
    for (int m = 0; m < n; ++m)
        for (int v = 0; v < n; ++v)
            for (int l = 0; l < n; ++l)
                for (int s = 0; s < n; ++s) out(m, v) += T(m, v, l, s) * D(l, s);
    return out;
}

// Differs from contract_J only in that v and l trade places in T. If D(0,0) = 2 is the sole
// nonzero element, J(m,v) is 2 T(m,v,0,0) and K(m,v) is 2 T(m,0,v,0). Neither function applies a
// spin or exchange factor, so the caller must.
inline Eigen::MatrixXd contract_K(Eigen::Tensor<double, 4> const& T, Eigen::MatrixXd const& D) {
    int const n = static_cast<int>(D.rows());
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(n, n);
    for (int m = 0; m < n; ++m)
        for (int v = 0; v < n; ++v)
            for (int l = 0; l < n; ++l)
                for (int s = 0; s < n; ++s) out(m, v) += T(m, l, v, s) * D(l, s);
    return out;
}

}  // namespace scf_fixtures
