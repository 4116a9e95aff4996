// Dipole integrals: translation behaviour, a one-centre value and an SCF dipole moment.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <memory>

#include "common/test_support.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/integrals/multipole_integrals.hpp"
#include "nivra/scf/rhf.hpp"

namespace {

using nivra::integrals::dipole_integrals;

// Shifting the molecule by d shifts <μ|r|ν> by d S (about a fixed origin), and moving
// the origin by o shifts it by −o S; cc-pVDZ brings d functions, a bent molecule all
// three components.
TEST(DipoleIntegrals, TranslationAndOriginShiftBySOverlap) {
    nivra::Molecule const m0 = test_support::water_c2v_y();
    Eigen::Vector3d const d(0.3, -0.7, 1.1);
    nivra::Molecule m1;
    for (auto const& a : m0.atoms()) m1.add_atom(a.atomic_number, a.x + d.x(), a.y + d.y(), a.z + d.z());
    nivra::BasisSet const b0("cc-pVDZ", m0), b1("cc-pVDZ", m1);
    nivra::IntegralEngine e0(m0, b0), e1(m1, b1);
    auto const D0 = dipole_integrals(e0);
    auto const D1 = dipole_integrals(e1);
    auto const Do = dipole_integrals(e0, {0.5, 0.25, -2.0});
    Eigen::MatrixXd const S = e0.compute_overlap();
    Eigen::Vector3d const o(0.5, 0.25, -2.0);
    for (int c = 0; c < 3; ++c) {
        EXPECT_LT((D1[c] - D0[c] - d(c) * S).cwiseAbs().maxCoeff(), 1e-12) << "component " << c;
        EXPECT_LT((Do[c] - D0[c] + o(c) * S).cwiseAbs().maxCoeff(), 1e-12) << "component " << c;
        EXPECT_LT((D0[c] - D0[c].transpose()).cwiseAbs().maxCoeff(), 1e-15);
    }
}

// A normalised s function centred at A has <s|r|s> = A.
TEST(DipoleIntegrals, SFunctionCentre) {
    nivra::Molecule h;
    h.add_atom(1, 0.4, -1.2, 2.5);
    h.set_multiplicity(2);
    nivra::BasisSet const b("STO-3G", h);
    nivra::IntegralEngine e(h, b);
    auto const D = dipole_integrals(e);
    EXPECT_NEAR(D[0](0, 0), 0.4, 1e-12);
    EXPECT_NEAR(D[1](0, 0), -1.2, 1e-12);
    EXPECT_NEAR(D[2](0, 0), 2.5, 1e-12);
}

// RHF dipole of water/STO-3G about the origin: psi4 1.3.2, 1.533998114090825 D along y
// (tests/reference/h2o_sto3g_rhf_dipole.in), 2.541746451895026 D per e a0.
TEST(DipoleIntegrals, WaterRhfDipoleMatchesReference) {
    nivra::Molecule const mol = test_support::water_c2v_y();
    nivra::BasisSet const basis("STO-3G", mol);
    auto engine = std::make_shared<nivra::IntegralEngine>(mol, basis);
    nivra::SCFConfig cfg;
    cfg.print_level = 0;
    cfg.energy_threshold = 1e-12;
    cfg.density_threshold = 1e-10;
    nivra::SCFResult r;
    {
        test_support::CaptureStream quiet(std::cout, test_support::StreamFormat::Restore);
        r = nivra::RHF(mol, basis, engine, nullptr, nullptr, cfg).compute();
    }
    Eigen::MatrixXd const P = r.P_alpha + r.P_beta;
    auto const D = dipole_integrals(*engine);
    Eigen::Vector3d mu = nivra::integrals::nuclear_dipole(mol);
    for (int c = 0; c < 3; ++c) mu(c) -= P.cwiseProduct(D[c]).sum();
    EXPECT_NEAR(mu.x(), 0.0, 1e-8);
    EXPECT_NEAR(mu.y(), 1.533998114090825 / 2.541746451895026, 1e-6);
    EXPECT_NEAR(mu.z(), 0.0, 1e-8);
}

}  // namespace
