// Semicanonicalisation of restricted open-shell records: block rotations that
// keep every density and the basis-function Fock matrices, diagonalise the
// open, virtual and beta-virtual blocks, and report what they did.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

#include "nivra/scf/semicanonical.hpp"

namespace {

// Restores the default float format after a call that leaves it scientific/3.
struct CoutFormatGuard {
    std::ios_base::fmtflags flags = std::cout.flags();
    std::streamsize precision = std::cout.precision();
    ~CoutFormatGuard() {
        std::cout.flags(flags);
        std::cout.precision(precision);
    }
};

nivra::SCFResult run_quiet(nivra::SCFResult const& r, std::string* text = nullptr) {
    CoutFormatGuard guard;
    testing::internal::CaptureStdout();
    nivra::SCFResult out;
    try {
        out = nivra::semicanonicalize(r);
    } catch (...) {
        std::string const printed = testing::internal::GetCapturedStdout();
        if (text) *text = printed;
        throw;
    }
    std::string const printed = testing::internal::GetCapturedStdout();
    if (text) *text = printed;
    return out;
}

// A non-orthogonal basis (S != 1) with S-orthonormal orbitals and generic
// symmetric spin Fock matrices: 7 functions, 2 closed, 2 open, 3 virtual.
struct RandomOpenShell {
    int n = 7, n_a = 4, n_b = 2;
    Eigen::MatrixXd S;
    nivra::SCFResult r;
    RandomOpenShell() {
        std::srand(7);
        Eigen::MatrixXd A = Eigen::MatrixXd::Random(n, n);
        S = A * A.transpose() + n * Eigen::MatrixXd::Identity(n, n);
        S = S / S.diagonal().maxCoeff();
        // C = S^{-1/2} Q with Q orthogonal gives C^T S C = 1.
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(S);
        Eigen::MatrixXd const Q = Eigen::HouseholderQR<Eigen::MatrixXd>(Eigen::MatrixXd::Random(n, n))
                                      .householderQ();
        Eigen::MatrixXd const C = es.operatorInverseSqrt() * Q;
        Eigen::MatrixXd Fa = Eigen::MatrixXd::Random(n, n), Fb = Eigen::MatrixXd::Random(n, n);
        r.C_alpha = C;
        r.C_beta = C;
        r.F_alpha = Fa + Fa.transpose();
        r.F_beta = Fb + Fb.transpose();
        r.P_alpha = C.leftCols(n_a) * C.leftCols(n_a).transpose();
        r.P_beta = C.leftCols(n_b) * C.leftCols(n_b).transpose();
        r.orbital_energies_alpha = Eigen::VectorXd::LinSpaced(n, -1.0, 2.0);
        r.orbital_energies_beta = r.orbital_energies_alpha;
        r.n_occ_alpha = n_a;
        r.n_occ_beta = n_b;
        r.energy_total = -1.25;
        r.mo_irreps_alpha.assign(n, 0);
        r.mo_irreps_beta.assign(n, 0);
        r.L_mat = Eigen::MatrixXd::Ones(n * n, 2);
    }
};

Eigen::MatrixXd projector(Eigen::MatrixXd const& C, int first, int len) {
    return C.middleCols(first, len) * C.middleCols(first, len).transpose();
}

double off_diagonal_max(Eigen::MatrixXd const& M) {
    Eigen::MatrixXd D = M;
    D.diagonal().setZero();
    return D.cwiseAbs().maxCoeff();
}

}  // namespace

TEST(Semicanonicalize, RotatesWithinBlocksOnly) {
    RandomOpenShell f;
    nivra::SCFResult const& in = f.r;
    nivra::SCFResult const out = run_quiet(in);
    int const n = f.n, na = f.n_a, nb = f.n_b, no = na - nb, nv = n - na;

    // Orbitals stay S-orthonormal; closed shells are untouched column by column.
    EXPECT_LT((out.C_alpha.transpose() * f.S * out.C_alpha - Eigen::MatrixXd::Identity(n, n))
                  .cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((out.C_beta.transpose() * f.S * out.C_beta - Eigen::MatrixXd::Identity(n, n))
                  .cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_EQ(out.C_alpha.leftCols(nb), in.C_alpha.leftCols(nb));
    EXPECT_EQ(out.C_beta.leftCols(nb), in.C_beta.leftCols(nb));

    // Each rotated block spans the same space as before, so the densities built
    // from the new orbitals equal the old ones.
    EXPECT_LT((projector(out.C_alpha, nb, no) - projector(in.C_alpha, nb, no)).norm(), 1e-12);
    EXPECT_LT((projector(out.C_alpha, na, nv) - projector(in.C_alpha, na, nv)).norm(), 1e-12);
    EXPECT_LT((projector(out.C_beta, nb, n - nb) - projector(in.C_beta, nb, n - nb)).norm(), 1e-12);

    // The blocks are now diagonal, with the block eigenvalues as orbital energies.
    Eigen::MatrixXd const Fa = out.C_alpha.transpose() * in.F_alpha * out.C_alpha;
    Eigen::MatrixXd const Fb = out.C_beta.transpose() * in.F_beta * out.C_beta;
    Eigen::MatrixXd const Fa_in = in.C_alpha.transpose() * in.F_alpha * in.C_alpha;
    EXPECT_LT(off_diagonal_max(Fa.block(nb, nb, no, no)), 1e-12);
    EXPECT_LT(off_diagonal_max(Fa.block(na, na, nv, nv)), 1e-12);
    EXPECT_LT(off_diagonal_max(Fb.block(nb, nb, n - nb, n - nb)), 1e-12);
    for (int i = nb; i < n; ++i) EXPECT_NEAR(out.orbital_energies_alpha(i), Fa(i, i), 1e-12);
    for (int i = nb; i < n; ++i) EXPECT_NEAR(out.orbital_energies_beta(i), Fb(i, i), 1e-12);
    for (int i = nb + 1; i < na; ++i)
        EXPECT_LE(out.orbital_energies_alpha(i - 1), out.orbital_energies_alpha(i));
    for (int i = na + 1; i < n; ++i)
        EXPECT_LE(out.orbital_energies_alpha(i - 1), out.orbital_energies_alpha(i));
    for (int i = nb + 1; i < n; ++i)
        EXPECT_LE(out.orbital_energies_beta(i - 1), out.orbital_energies_beta(i));
    // Closed-shell entries keep the input values.
    EXPECT_EQ(out.orbital_energies_alpha.head(nb), in.orbital_energies_alpha.head(nb));
    EXPECT_EQ(out.orbital_energies_beta.head(nb), in.orbital_energies_beta.head(nb));

    // Open-virtual coupling is rotated, not removed: its Frobenius norm stays.
    EXPECT_NEAR(Fa.block(nb, na, no, nv).norm(), Fa_in.block(nb, na, no, nv).norm(), 1e-12);
    EXPECT_GT(Fa.block(nb, na, no, nv).norm(), 0.1);

    // Everything else is copied.
    EXPECT_EQ(out.P_alpha, in.P_alpha);
    EXPECT_EQ(out.P_beta, in.P_beta);
    EXPECT_EQ(out.F_alpha, in.F_alpha);
    EXPECT_EQ(out.F_beta, in.F_beta);
    EXPECT_EQ(out.L_mat, in.L_mat);
    EXPECT_EQ(out.energy_total, in.energy_total);
    EXPECT_EQ(out.n_occ_alpha, na);
    EXPECT_EQ(out.n_occ_beta, nb);
}

// Orthonormal basis, C = 1: the blocks of F are the orbital-basis blocks, so
// the whole report is known in closed form.
TEST(Semicanonicalize, ReportText) {
    int const n = 6;
    nivra::SCFResult r;
    r.C_alpha = r.C_beta = Eigen::MatrixXd::Identity(n, n);
    r.n_occ_alpha = 3;
    r.n_occ_beta = 1;
    r.F_alpha = Eigen::MatrixXd::Zero(n, n);
    r.F_alpha.diagonal() << -2.0, 1.0, 1.0, 3.0, 2.0, 2.5;
    r.F_alpha(1, 2) = r.F_alpha(2, 1) = 0.5;  // open block: eigenvalues 0.5, 1.5
    r.F_alpha(1, 3) = r.F_alpha(3, 1) = 0.1;  // open-virtual coupling
    r.F_beta = Eigen::MatrixXd::Zero(n, n);
    r.F_beta.diagonal() << -3.0, 4.0, 3.25, 2.0, 1.0, 0.125;
    r.orbital_energies_alpha = r.F_alpha.diagonal();
    r.orbital_energies_beta = r.F_beta.diagonal();

    std::string text;
    CoutFormatGuard guard;
    testing::internal::CaptureStdout();
    nivra::SCFResult const out = nivra::semicanonicalize(r);
    text = testing::internal::GetCapturedStdout();
    // The stream is left in scientific notation with precision 3.
    EXPECT_EQ(std::cout.flags() & std::ios_base::floatfield, std::ios_base::scientific);
    EXPECT_EQ(std::cout.precision(), 3);

    // Open block [[1, .5], [.5, 1]] has eigenvectors (1, -1)/sqrt2 and (1, 1)/sqrt2,
    // so the rotated coupling 0.1 becomes 0.1/sqrt2 = 7.071e-02 in both rows.
    std::string const expected =
        "\n=== Semi-Canonical Transformation ===\n"
        "REFERENCE: Chem. Phys. Lett. 186, 130 (1991)\n"
        "\n"
        "Orbital subspaces:\n"
        "  Closed-shell: 1 (doubly occ)\n"
        "  Open-shell:   2 (singly occ)\n"
        "  Virtual:      3\n\n"
        "Diagonalizing α open-shell Fock block...\n"
        "  ✓ Open-shell α energies: 0.500000 1.500000\n"
        "Diagonalizing α virtual Fock block...\n"
        "  ✓ First 3 virtual α energies: 2.000000 2.500000 3.000000\n"
        "Diagonalizing β virtual Fock block...\n"
        "  ✓ First 3 virtual β energies: 0.125000 1.000000 2.000000\n"
        "\nVerification:\n"
        "  Max off-diagonal F(open,virt): 7.071e-02\n"
        "  (should be ~0 if transformation correct)\n"
        "\n✓ Semi-canonical transformation complete.\n"
        "=====================================\n\n";
    EXPECT_EQ(text, expected);

    // The beta virtual block covers orbitals 1..5 (open shells included).
    Eigen::VectorXd beta_expected(n);
    beta_expected << -3.0, 0.125, 1.0, 2.0, 3.25, 4.0;
    EXPECT_LT((out.orbital_energies_beta - beta_expected).cwiseAbs().maxCoeff(), 1e-14);
    Eigen::VectorXd alpha_expected(n);
    alpha_expected << -2.0, 0.5, 1.5, 2.0, 2.5, 3.0;
    EXPECT_LT((out.orbital_energies_alpha - alpha_expected).cwiseAbs().maxCoeff(), 1e-14);
}

TEST(Semicanonicalize, FewerThanThreeVirtuals) {
    int const n = 4;
    nivra::SCFResult r;
    r.C_alpha = r.C_beta = Eigen::MatrixXd::Identity(n, n);
    r.F_alpha = r.F_beta = Eigen::Vector4d(1.0, 2.0, 4.0, 3.0).asDiagonal();
    r.orbital_energies_alpha = r.orbital_energies_beta = Eigen::VectorXd::Zero(n);
    r.n_occ_alpha = 3;
    r.n_occ_beta = 3;  // closed shell: no open block, one alpha and one beta virtual
    std::string text;
    nivra::SCFResult const out = run_quiet(r, &text);
    EXPECT_EQ(text.find("Open-shell α"), std::string::npos);
    EXPECT_NE(text.find("  ✓ First 3 virtual α energies: 3.000000\n"), std::string::npos);
    EXPECT_NE(text.find("  ✓ First 3 virtual β energies: 3.000000\n"), std::string::npos);
    EXPECT_NE(text.find("F(open,virt): 0.000e+00\n"), std::string::npos);
    EXPECT_EQ(out.orbital_energies_alpha(3), 3.0);
}

TEST(Semicanonicalize, NothingToRotate) {
    int const n = 3;
    nivra::SCFResult r;
    r.C_alpha = r.C_beta = Eigen::MatrixXd::Identity(n, n);
    r.F_alpha = r.F_beta = Eigen::MatrixXd::Ones(n, n);
    r.orbital_energies_alpha = r.orbital_energies_beta = Eigen::Vector3d(1, 2, 3);
    r.n_occ_alpha = r.n_occ_beta = n;
    std::string text;
    nivra::SCFResult const out = run_quiet(r, &text);
    EXPECT_EQ(text,
              "\n=== Semi-Canonical Transformation ===\n"
              "REFERENCE: Chem. Phys. Lett. 186, 130 (1991)\n\n"
              "Orbital subspaces:\n"
              "  Closed-shell: 3 (doubly occ)\n"
              "  Open-shell:   0 (singly occ)\n"
              "  Virtual:      0\n\n"
              "\nVerification:\n"
              "  Max off-diagonal F(open,virt): 0.000e+00\n"
              "  (should be ~0 if transformation correct)\n"
              "\n✓ Semi-canonical transformation complete.\n"
              "=====================================\n\n");
    EXPECT_EQ(out.C_alpha, r.C_alpha);
    EXPECT_EQ(out.orbital_energies_alpha, r.orbital_energies_alpha);
    EXPECT_EQ(out.orbital_energies_beta, r.orbital_energies_beta);
}

TEST(Semicanonicalize, RefusesInconsistentRecord) {
    RandomOpenShell f;
    nivra::SCFResult bad = f.r;
    bad.n_occ_alpha = f.n + 1;
    EXPECT_THROW(run_quiet(bad), std::invalid_argument);
    bad = f.r;
    bad.n_occ_beta = bad.n_occ_alpha + 1;
    EXPECT_THROW(run_quiet(bad), std::invalid_argument);
    bad = f.r;
    bad.F_beta.resize(0, 0);
    std::string text = "untouched";
    EXPECT_THROW(run_quiet(bad, &text), std::invalid_argument);
    EXPECT_EQ(text, "");  // refused before any report line
}
