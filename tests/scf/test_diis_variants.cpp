// Commutator-DIIS weights against the Pulay extrapolation, and energy-DIIS (EDIIS) elements
// and weights against small cases solved by hand and an exactly quadratic energy model.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "nivra/scf/diis.hpp"

using Eigen::MatrixXd;
using Eigen::VectorXd;
using nivra::DIIS;

namespace {

MatrixXd random_sym(int n, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    MatrixXd a(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) a(i, j) = a(j, i) = u(rng);
    return a;
}

// A point of the simplex: -log of uniforms, normalised.
VectorXd random_simplex(int n, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(1e-12, 1.0);
    VectorXd c(n);
    for (int i = 0; i < n; ++i) c(i) = -std::log(u(rng));
    return c / c.sum();
}

}  // namespace

// Fock "matrices" that are the unit rows e_i make extrapolate() return its weights.
TEST(CommutatorDIIS, WeightsEqualThoseOfTheExtrapolation) {
    std::mt19937 rng(3);
    int const n = 4;
    DIIS d(6);
    for (int i = 0; i < n; ++i) {
        MatrixXd F = MatrixXd::Zero(1, n);
        F(0, i) = 1.0;
        d.add_iteration(F, random_sym(3, rng), MatrixXd::Zero(3, 3));
    }
    VectorXd const c = d.solve_cdiis(d.b_matrix().topLeftCorner(n, n));
    ASSERT_EQ(c.size(), n);
    VectorXd const w = d.extrapolate().row(0).transpose();
    EXPECT_LT((c - w).cwiseAbs().maxCoeff(), 1e-13);
    EXPECT_NEAR(c.sum(), 1.0, 1e-13);
}

TEST(CommutatorDIIS, SolvedByHand) {
    DIIS d;
    // Errors of squared norms 1 and 4, orthogonal: weights 4/5 and 1/5.
    MatrixXd B(2, 2);
    B << 1, 0, 0, 4;
    VectorXd c = d.solve_cdiis(B);
    ASSERT_EQ(c.size(), 2);
    EXPECT_NEAR(c(0), 0.8, 1e-14);
    EXPECT_NEAR(c(1), 0.2, 1e-14);
    // One vector: weight 1, whatever its error.
    c = d.solve_cdiis(MatrixXd::Constant(1, 1, 3.0));
    ASSERT_EQ(c.size(), 1);
    EXPECT_NEAR(c(0), 1.0, 1e-14);
    // Identical errors: minimum-norm weights, equal.
    c = d.solve_cdiis(MatrixXd::Constant(3, 3, 2.0));
    EXPECT_NEAR(c(0), 1.0 / 3, 1e-12);
    EXPECT_NEAR(c(2), 1.0 / 3, 1e-12);
    EXPECT_THROW(d.solve_cdiis(MatrixXd()), std::invalid_argument);
    EXPECT_THROW(d.solve_cdiis(MatrixXd::Zero(2, 3)), std::invalid_argument);
}

TEST(EnergyDIIS, ElementSolvedByHand) {
    DIIS d(4);
    MatrixXd D0(2, 2), D1(2, 2), F0(2, 2), F1(2, 2);
    D0 << 1, 0, 0, 0;
    D1 << 0, 0, 0, 1;
    F0 << 2, 1, 1, 0;
    F1 << 0, 0, 0, 3;
    MatrixXd const e = MatrixXd::Zero(2, 2);
    d.add_iteration(F0, e, D0, -1.0);
    d.add_iteration(F1, e, D1, -1.2);
    // dD = diag(1, -1), dF = [[2, 1], [1, -3]]: tr(dD dF) = 2 + 3.
    EXPECT_DOUBLE_EQ(d.compute_ediis_element(0, 1), 5.0);
    EXPECT_DOUBLE_EQ(d.compute_ediis_element(1, 0), 5.0);
    EXPECT_DOUBLE_EQ(d.compute_ediis_element(1, 1), 0.0);
    EXPECT_THROW(d.compute_ediis_element(0, 2), std::out_of_range);
    EXPECT_THROW(d.compute_ediis_element(-1, 0), std::out_of_range);

    // f(c) = -c - 1.2 (1 - c) - 1/2 * 5 c (1 - c) = -1.2 - 2.3 c + 2.5 c^2: minimum at c = 0.46.
    VectorXd c = d.solve_ediis();
    ASSERT_EQ(c.size(), 2);
    EXPECT_NEAR(c(0), 0.46, 1e-12);
    EXPECT_NEAR(c(1), 0.54, 1e-12);
    EXPECT_NEAR(d.ediis_energy(c), -1.2 - 2.3 * 0.46 + 2.5 * 0.46 * 0.46, 1e-12);

    // With a weak coupling the slope never turns: the lower energy alone, weight on a vertex.
    DIIS v(4);
    v.add_iteration(F0, e, D0, -1.0);
    // tr(dD dF) = 0.02 * 5: f = -1.2 + 0.15 c + 0.05 c^2 rises from c = 0.
    v.add_iteration(F1, e, 0.02 * D1 + 0.98 * D0, -1.2);
    c = v.solve_ediis();
    EXPECT_DOUBLE_EQ(c(0), 0.0);
    EXPECT_DOUBLE_EQ(c(1), 1.0);
}

// E(D) = tr(hD) + 1/2 tr(D G(D)) with G(D) = M D M and F = h + G(D): the EDIIS function is
// this energy of the combined density, and its minimum over the simplex lies below every
// sampled combination.
TEST(EnergyDIIS, MinimisesAnExactlyQuadraticEnergy) {
    std::mt19937 rng(11);
    int const nb = 3, n = 5;
    MatrixXd const h = random_sym(nb, rng), M = random_sym(nb, rng);
    auto G = [&](MatrixXd const& D) -> MatrixXd { return M * D * M; };
    auto energy = [&](MatrixXd const& D) { return (h * D).trace() + 0.5 * (D * G(D)).trace(); };
    std::vector<MatrixXd> Ds;
    DIIS d(8);
    for (int i = 0; i < n; ++i) {
        Ds.push_back(2.0 * random_sym(nb, rng));
        d.add_iteration(h + G(Ds.back()), MatrixXd::Zero(nb, nb), Ds.back(), energy(Ds.back()));
    }
    auto combined = [&](VectorXd const& c) {
        MatrixXd D = MatrixXd::Zero(nb, nb);
        for (int i = 0; i < n; ++i) D += c(i) * Ds[i];
        return energy(D);
    };
    for (int t = 0; t < 20; ++t) {
        VectorXd const c = random_simplex(n, rng);
        EXPECT_NEAR(d.ediis_energy(c), combined(c), 1e-12);
    }

    VectorXd const c = d.solve_ediis();
    ASSERT_EQ(c.size(), n);
    EXPECT_GE(c.minCoeff(), 0.0);
    EXPECT_NEAR(c.sum(), 1.0, 1e-12);
    double const fmin = combined(c);
    for (int i = 0; i < n; ++i) EXPECT_GE(combined(VectorXd::Unit(n, i)), fmin - 1e-12);
    for (int t = 0; t < 3000; ++t) EXPECT_GE(combined(random_simplex(n, rng)), fmin - 1e-12);
}

TEST(EnergyDIIS, NeedsEnergiesAndKeepsTheWindow) {
    DIIS d(2);
    EXPECT_THROW(d.solve_ediis(), std::runtime_error);
    MatrixXd const I = MatrixXd::Identity(2, 2);
    d.add_iteration(I, I, I);  // no energy
    EXPECT_THROW(d.solve_ediis(), std::runtime_error);
    d.add_iteration(2 * I, I, 0.5 * I, -2.0);
    d.add_iteration(3 * I, I, 0.25 * I, -3.0);  // the entry without energy leaves the window
    ASSERT_EQ(d.density_history().size(), 2u);
    ASSERT_EQ(d.energy_history().size(), 2u);
    EXPECT_DOUBLE_EQ(d.energy_history().front(), -2.0);
    // tr((0.25 I)(-I)) = -0.5
    EXPECT_DOUBLE_EQ(d.compute_ediis_element(0, 1), -0.5);
    EXPECT_NO_THROW(d.solve_ediis());
    d.clear();
    EXPECT_TRUE(d.density_history().empty());
    EXPECT_TRUE(d.energy_history().empty());
    // A density that does not fit the Fock matrices cannot enter an element.
    d.add_iteration(I, I, MatrixXd::Zero(3, 3), -1.0);
    d.add_iteration(I, I, MatrixXd::Zero(3, 3), -1.0);
    EXPECT_THROW(d.compute_ediis_element(0, 1), std::invalid_argument);
}
