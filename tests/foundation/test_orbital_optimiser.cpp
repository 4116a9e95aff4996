// The orbital optimiser's parts: C exp(K) over rotation pairs and the L-BFGS
// step control, checked against analytic results (plane rotations, the minimum
// of a quadratic) rather than against the methods that use them.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

#include "foundation/detail/orbital_rotation.hpp"
#include "foundation/detail/orbital_step.hpp"

using nivra::orbital::StepControl;
using nivra::orbital::StepSettings;
using nivra::orbital::QuasiNewtonHistory;
using nivra::orbital::RotationPairs;

namespace {

double max_abs(Eigen::MatrixXd const& m) { return m.size() ? m.cwiseAbs().maxCoeff() : 0.0; }

// A fixed symmetric positive definite matrix with off-diagonal coupling.
Eigen::MatrixXd spd(int n, double coupling) {
    Eigen::MatrixXd A(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) A(i, j) = i == j ? 1.0 + i : coupling * std::cos(1.0 + i + 2.0 * j + i * j);
    A = 0.5 * (A + A.transpose()).eval();
    A += n * std::abs(coupling) * Eigen::MatrixXd::Identity(n, n);
    return A;
}

// Every pair (p, q) with p > q: all rotations of n orbitals.
RotationPairs all_pairs(int n) {
    RotationPairs pairs;
    for (int p = 1; p < n; ++p)
        for (int q = 0; q < p; ++q) pairs.emplace_back(p, q);
    return pairs;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rotations

// Orbitals orthonormal in the metric S (C^T S C = 1) stay so under any step,
// also a large one.
TEST(OrbitalRotation, KeepsOrbitalsOrthonormalInTheirMetric) {
    const int n = 6;
    const Eigen::MatrixXd S = spd(n, 0.3);
    const Eigen::MatrixXd L = S.llt().matrixL();
    const Eigen::MatrixXd C = L.transpose().triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(n, n));
    ASSERT_LT(max_abs(C.transpose() * S * C - Eigen::MatrixXd::Identity(n, n)), 1e-12);
    const RotationPairs pairs = all_pairs(n);
    Eigen::VectorXd kappa(static_cast<Eigen::Index>(pairs.size()));
    for (Eigen::Index k = 0; k < kappa.size(); ++k) kappa(k) = 0.9 * std::sin(3.0 * k + 0.5);
    const Eigen::MatrixXd R = nivra::orbital::rotate_orbitals(C, kappa, pairs);
    EXPECT_LT(max_abs(R.transpose() * S * R - Eigen::MatrixXd::Identity(n, n)), 1e-12);
    EXPECT_GT(max_abs(R - C), 0.1);  // the step did move them
}

// One pair (p, q) with angle t turns column q into cos t c_q + sin t c_p and
// column p into cos t c_p - sin t c_q; the other columns stay.
TEST(OrbitalRotation, SinglePairIsAPlaneRotation) {
    const Eigen::MatrixXd C = spd(4, 0.2);
    for (double t : {0.3, -1.1, 2.0}) {
        const RotationPairs pairs{{3, 1}};
        const Eigen::MatrixXd R = nivra::orbital::rotate_orbitals(C, Eigen::VectorXd::Constant(1, t), pairs);
        EXPECT_LT(max_abs(R.col(1) - (std::cos(t) * C.col(1) + std::sin(t) * C.col(3))), 1e-13) << t;
        EXPECT_LT(max_abs(R.col(3) - (std::cos(t) * C.col(3) - std::sin(t) * C.col(1))), 1e-13) << t;
        EXPECT_LT(max_abs(R.col(0) - C.col(0)), 1e-14);
        EXPECT_LT(max_abs(R.col(2) - C.col(2)), 1e-14);
    }
}

// The unitary of a step and of its negative are inverse to each other.
TEST(OrbitalRotation, OppositeStepsUndoEachOther) {
    const RotationPairs pairs{{2, 0}, {3, 0}, {2, 1}, {3, 1}};
    const Eigen::VectorXd kappa = (Eigen::VectorXd(4) << 0.2, -0.4, 0.1, 0.35).finished();
    const Eigen::MatrixXd U = nivra::orbital::rotation_matrix(4, kappa, pairs);
    const Eigen::MatrixXd V = nivra::orbital::rotation_matrix(4, -kappa, pairs);
    EXPECT_LT(max_abs(U * V - Eigen::MatrixXd::Identity(4, 4)), 1e-14);
    EXPECT_LT(max_abs(U.transpose() - V), 1e-14);
}

struct BadRotation {
    std::string name;
    Eigen::Index entries;
    RotationPairs pairs;
    std::string message;
};

class OrbitalRotationRefuses : public ::testing::TestWithParam<BadRotation> {};

TEST_P(OrbitalRotationRefuses, WithItsReason) {
    BadRotation const& c = GetParam();
    try {
        nivra::orbital::rotation_generator(3, Eigen::VectorXd::Zero(c.entries), c.pairs);
        FAIL() << "no exception";
    } catch (std::invalid_argument const& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrbitalRotationRefuses,
    ::testing::Values(
        BadRotation{"short_step", 1, {{1, 0}, {2, 0}}, "rotation_generator: 1 step entries for 2 rotation pairs"},
        BadRotation{"outside", 1, {{3, 0}}, "rotation_generator: pair (3, 0) does not rotate two of 3 orbitals"},
        BadRotation{"negative", 1, {{1, -1}}, "rotation_generator: pair (1, -1) does not rotate two of 3 orbitals"},
        BadRotation{"diagonal", 1, {{2, 2}}, "rotation_generator: pair (2, 2) does not rotate two of 3 orbitals"}),
    [](auto const& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// L-BFGS step control

namespace {

// f(x) = 1/2 x^T A x - b^T x: minimum at A^-1 b.
struct Quadratic {
    Eigen::MatrixXd A;
    Eigen::VectorXd b;
    Eigen::VectorXd gradient(Eigen::VectorXd const& x) const { return A * x - b; }
};

StepSettings plain(int memory) {
    StepSettings s;
    s.memory = memory;
    s.min_curvature = 0.0;
    s.grow = 1.0;
    return s;
}

}  // namespace

// With exact line searches BFGS from any positive diagonal start reaches the minimum
// of an n-dimensional quadratic after at most n steps (n + 1 gradients).
TEST(OrbitalStepControl, LbfgsFindsTheMinimumOfAQuadraticInNSteps) {
    const int n = 7;
    Quadratic f{spd(n, 0.6), Eigen::VectorXd::LinSpaced(n, -1.0, 2.0)};
    const Eigen::VectorXd x_min = f.A.llt().solve(f.b);
    const Eigen::VectorXd h0 = Eigen::VectorXd::Constant(n, 1.0);  // a poor start on purpose
    StepControl control(plain(n));
    Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
    int steps = 0;
    while (f.gradient(x).norm() > 1e-10 && steps <= n) {
        const Eigen::VectorXd g = f.gradient(x);
        // Exact line search along the direction the control would take at scale 1.
        StepControl probe = control;
        probe.set_scale(1.0);
        const Eigen::VectorXd d = probe.step(g, h0);
        control.set_scale(-g.dot(d) / d.dot(f.A * d));
        x += control.step(g, h0);
        ++steps;
    }
    EXPECT_LE(steps, n);
    EXPECT_LT((x - x_min).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_EQ(control.history().size(), steps - 1);
}

// With the exact diagonal of a diagonal quadratic the first full step lands on the minimum.
TEST(OrbitalStepControl, ExactDiagonalGivesTheNewtonStep) {
    const Eigen::VectorXd a = (Eigen::VectorXd(3) << 2.0, 5.0, 0.5).finished();
    const Eigen::VectorXd b = (Eigen::VectorXd(3) << 1.0, -1.0, 0.25).finished();
    StepControl control(plain(6));
    const Eigen::VectorXd x = control.step(-b, a);  // gradient at 0 is -b
    EXPECT_LT((x - b.cwiseQuotient(a)).cwiseAbs().maxCoeff(), 1e-15);
}

struct CapCase {
    std::string name;
    double direction_cap;
    double step_norm_cap;
    double scale;
};

class OrbitalStepCaps : public ::testing::TestWithParam<CapCase> {};

// A step never exceeds its caps, keeps the direction of -H^-1 g, and a cap that is not
// reached leaves the step alone.
TEST_P(OrbitalStepCaps, AreRespected) {
    CapCase const& c = GetParam();
    StepSettings s = plain(6);
    s.direction_cap = c.direction_cap;
    s.step_norm_cap = c.step_norm_cap;
    s.scale = c.scale;
    StepControl control(s);
    const Eigen::VectorXd g = (Eigen::VectorXd(4) << 3.0, -0.4, 0.05, 1.2).finished();
    const Eigen::VectorXd h = Eigen::VectorXd::Ones(4);
    const Eigen::VectorXd step = control.step(g, h);
    Eigen::VectorXd expect = -c.scale * g;
    if (c.direction_cap > 0.0 && 3.0 > c.direction_cap) expect *= c.direction_cap / 3.0;
    if (c.step_norm_cap > 0.0 && expect.norm() > c.step_norm_cap) expect *= c.step_norm_cap / expect.norm();
    EXPECT_LT((step - expect).cwiseAbs().maxCoeff(), 1e-15);
    if (c.direction_cap > 0.0) EXPECT_LE(step.cwiseAbs().maxCoeff(), c.scale * c.direction_cap + 1e-15);
    if (c.step_norm_cap > 0.0) EXPECT_LE(step.norm(), c.step_norm_cap + 1e-15);
    // Taken back: half the scale, the same direction.
    control.shrink();
    const Eigen::VectorXd again = control.retry();
    if (c.step_norm_cap == 0.0) EXPECT_LT((again - 0.5 * step).cwiseAbs().maxCoeff(), 1e-15);
    if (c.step_norm_cap > 0.0) EXPECT_LE(again.norm(), c.step_norm_cap + 1e-15);
}

INSTANTIATE_TEST_SUITE_P(Cases, OrbitalStepCaps,
                         ::testing::Values(CapCase{"uncapped", 0.0, 0.0, 1.0},
                                           CapCase{"largest_component", 0.35, 0.0, 1.0},
                                           CapCase{"largest_component_damped", 0.35, 0.0, 0.5},
                                           CapCase{"norm", 0.0, 0.2, 0.5},
                                           CapCase{"norm_not_reached", 0.0, 10.0, 0.5},
                                           CapCase{"both", 0.35, 0.2, 1.0}),
                         [](auto const& info) { return info.param.name; });

// The scale halves on shrink() and grows to at most its ceiling.
TEST(OrbitalStepControl, ScaleShrinksAndGrowsToItsCeiling) {
    StepSettings s;
    s.scale = 0.5;
    s.grow = 1.1;
    s.max_scale = 1.0;
    StepControl control(s);
    control.shrink();
    EXPECT_DOUBLE_EQ(control.scale(), 0.25);
    for (int k = 0; k < 30; ++k) control.grow();
    EXPECT_DOUBLE_EQ(control.scale(), 1.0);
}

// The level shift follows the gradient norm, and the first step is -g / (h + shift).
TEST(OrbitalStepControl, DynamicShiftFollowsTheGradient) {
    StepSettings s = plain(6);
    s.dynamic_shift = true;
    s.shift_switch = 0.1;
    s.large_shift = 0.05;
    s.small_shift = 0.005;
    StepControl control(s);
    EXPECT_EQ(control.shift_for(0.2), 0.05);
    EXPECT_EQ(control.shift_for(0.1), 0.005);
    const Eigen::VectorXd g = (Eigen::VectorXd(2) << 0.3, -0.1).finished();
    const Eigen::VectorXd h = (Eigen::VectorXd(2) << 1.0, 2.0).finished();
    const Eigen::VectorXd step = control.step(g, h);
    EXPECT_DOUBLE_EQ(step(0), -0.3 / 1.05);
    EXPECT_DOUBLE_EQ(step(1), 0.1 / 2.05);
    StepControl off(plain(6));
    EXPECT_EQ(off.shift_for(10.0), 0.0);
}

// A pair of negative curvature never enters. With restart_on_flat_pair it empties the
// history and the next step forms no pair; without, it is only skipped.
TEST(OrbitalStepControl, FlatPairsRestartOrAreSkipped) {
    const Eigen::VectorXd h = Eigen::VectorXd::Ones(2);
    const Eigen::VectorXd g0 = (Eigen::VectorXd(2) << 1.0, 0.0).finished();
    const Eigen::VectorXd g1 = (Eigen::VectorXd(2) << 0.5, 0.0).finished();   // s.y > 0 after the step -g0
    const Eigen::VectorXd g2 = (Eigen::VectorXd(2) << 1.0, 0.0).finished();   // s.y < 0 after the step from g1
    const Eigen::VectorXd g3 = (Eigen::VectorXd(2) << 0.2, 0.1).finished();
    for (bool restart : {false, true}) {
        StepSettings s = plain(6);
        s.restart_on_flat_pair = restart;
        StepControl control(s);
        control.step(g0, h);
        control.step(g1, h);
        EXPECT_EQ(control.history().size(), 1);
        control.step(g2, h);
        EXPECT_EQ(control.history().size(), restart ? 0 : 1) << restart;
        control.step(g3, h);
        EXPECT_EQ(control.history().size(), restart ? 0 : 2) << restart;
    }
    // restart(): the next step forms no pair; forget(): it does.
    StepControl a(plain(6)), b(plain(6));
    a.step(g0, h);
    b.step(g0, h);
    a.restart();
    b.forget();
    a.step(g1, h);
    b.step(g1, h);
    EXPECT_EQ(a.history().size(), 0);
    EXPECT_EQ(b.history().size(), 1);
}

// The history keeps its newest `depth` pairs, and curvature tests hold.
TEST(QuasiNewtonHistory, KeepsTheNewestPairsOfPositiveCurvature) {
    QuasiNewtonHistory history(2, 1e-8, 0.0);
    const Eigen::VectorXd e0 = Eigen::VectorXd::Unit(2, 0), e1 = Eigen::VectorXd::Unit(2, 1);
    EXPECT_FALSE(history.add(e0, -e0));
    EXPECT_FALSE(history.add(e0, 1e-9 * e0));
    EXPECT_FALSE(history.add(Eigen::VectorXd(), Eigen::VectorXd()));
    EXPECT_TRUE(history.add(e0, 2.0 * e0));
    EXPECT_TRUE(history.add(e1, 4.0 * e1));
    EXPECT_TRUE(history.add(e0, 8.0 * e0));
    EXPECT_EQ(history.size(), 2);
    // The newest pair along e0 says the curvature there is 8, the one along e1 says 4.
    const Eigen::VectorXd r = history.apply_inverse(Eigen::VectorXd::Ones(2), Eigen::VectorXd::Ones(2));
    EXPECT_NEAR(r(0), 1.0 / 8.0, 1e-15);
    EXPECT_NEAR(r(1), 1.0 / 4.0, 1e-15);
    QuasiNewtonHistory relative(4, 0.0, 0.5);  // the angle between s and y must stay below 60 degrees
    EXPECT_FALSE(relative.add(e0, e0 + 2.0 * e1));
    EXPECT_TRUE(relative.add(e0, e0 + 0.5 * e1));
}
