// Dipole and quadrupole integrals: translation behaviour, a one-centre value and SCF moments.
#include <gtest/gtest.h>

#include <array>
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

// psi4 1.3.2 prints moments in Debye and Debye·Å: 2.541746451895026 D per e a0 and
// 0.52917721067 Å per a0.
constexpr double kDebyeAngstromPerAu = 2.541746451895026 * 0.52917721067;

nivra::SCFResult quiet_rhf(nivra::Molecule const& mol, nivra::BasisSet const& basis,
                           std::shared_ptr<nivra::IntegralEngine> engine) {
    nivra::SCFConfig cfg;
    cfg.print_level = 0;
    cfg.energy_threshold = 1e-12;
    cfg.density_threshold = 1e-10;
    test_support::CaptureStream quiet(std::cout, test_support::StreamFormat::Restore);
    return nivra::RHF(mol, basis, engine, nullptr, nullptr, cfg).compute();
}

nivra::Molecule water_yz() {
    nivra::Molecule m;
    m.add_atom(8, 0.0, 0.0, -0.143225816552);
    m.add_atom(1, 0.0, 1.638036840407, 1.136548822547);
    m.add_atom(1, 0.0, -1.638036840407, 1.136548822547);
    return m;
}

// RHF quadrupole of water/6-31G about the origin, Cartesian (not traceless): psi4 1.3.2
// (tests/reference/h2o_631g_rhf_quadrupole.in) gives XX -7.512606273204963, YY
// -3.988579055796746, ZZ -5.842601189716455 D·Å, off-diagonal zero.
TEST(QuadrupoleIntegrals, WaterRhfQuadrupoleMatchesReference) {
    nivra::Molecule const mol = water_yz();
    nivra::BasisSet const basis("6-31G", mol);
    auto engine = std::make_shared<nivra::IntegralEngine>(mol, basis);
    nivra::SCFResult const r = quiet_rhf(mol, basis, engine);
    Eigen::Matrix3d const q =
        nivra::integrals::quadrupole_moment(r.P_alpha + r.P_beta, nivra::integrals::quadrupole_integrals(*engine), mol);
    Eigen::Matrix3d want = Eigen::Matrix3d::Zero();
    want.diagonal() << -7.512606273204963, -3.988579055796746, -5.842601189716455;
    want /= kDebyeAngstromPerAu;
    EXPECT_LT((q - want).cwiseAbs().maxCoeff(), 1e-6) << q;
    // psi4's traceless form, XX -1.7313, YY 1.7927, ZZ -0.0613 D·Å, is q - tr(q)/3.
    Eigen::Matrix3d const traceless = q - q.trace() / 3.0 * Eigen::Matrix3d::Identity();
    EXPECT_NEAR(traceless(0, 0) * kDebyeAngstromPerAu, -1.7313, 1e-4);
    EXPECT_NEAR(traceless(1, 1) * kDebyeAngstromPerAu, 1.7927, 1e-4);
}

// Moving the origin by o: Theta(o) = Theta(0) - o mu^T - mu o^T + Q o o^T (Q the total
// charge); the integrals shift accordingly for any density. Cation, cc-pVDZ (d functions).
TEST(QuadrupoleIntegrals, OriginShiftFollowsDipoleAndCharge) {
    nivra::Molecule const mol = test_support::water_c2v_y();
    nivra::BasisSet const basis("cc-pVDZ", mol);
    nivra::IntegralEngine engine(mol, basis);
    std::array<double, 3> const o{0.5, -0.25, 1.5};
    Eigen::Vector3d const ov(o[0], o[1], o[2]);
    auto const Q0 = nivra::integrals::quadrupole_integrals(engine);
    auto const Qo = nivra::integrals::quadrupole_integrals(engine, o);
    auto const D0 = dipole_integrals(engine);
    Eigen::MatrixXd const S = engine.compute_overlap();
    // A symmetric "density" of 9 electrons: the charge +1 makes the last term count.
    Eigen::MatrixXd X = Eigen::MatrixXd::Random(S.rows(), S.cols());
    Eigen::MatrixXd P = X * X.transpose();
    P *= 9.0 / P.cwiseProduct(S).sum();
    double const charge = 10.0 - P.cwiseProduct(S).sum();
    ASSERT_NEAR(charge, 1.0, 1e-12);
    Eigen::Vector3d mu = nivra::integrals::nuclear_dipole(mol);
    for (int c = 0; c < 3; ++c) mu(c) -= P.cwiseProduct(D0[c]).sum();
    Eigen::Matrix3d const t0 = nivra::integrals::quadrupole_moment(P, Q0, mol);
    Eigen::Matrix3d const to = nivra::integrals::quadrupole_moment(P, Qo, mol, o);
    Eigen::Matrix3d const want = t0 - ov * mu.transpose() - mu * ov.transpose() + charge * ov * ov.transpose();
    EXPECT_LT((to - want).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_LT((t0 - t0.transpose()).cwiseAbs().maxCoeff(), 1e-12);
    for (auto const& m : Q0) EXPECT_LT((m - m.transpose()).cwiseAbs().maxCoeff(), 1e-14);
}

}  // namespace
