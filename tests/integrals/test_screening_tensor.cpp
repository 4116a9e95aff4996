// Schwarz bounds taken from a tensor already in memory, and the shell centres of screening.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "common/test_support.hpp"
#include "nivra/integrals/screening.hpp"

using namespace nivra;
using nivra::integrals::Screening;
using test_support::water_c2v_y;

TEST(ScreeningFromTensor, EqualsTheEngineBuiltBounds) {
    for (char const* name : {"sto-3g", "cc-pvdz"}) {
        SCOPED_TRACE(name);
        Molecule mol = water_c2v_y();
        BasisSet basis(name, mol, "data/basis");
        auto eng = std::make_shared<IntegralEngine>(mol, basis);
        Screening from_engine(basis), from_tensor(basis);
        from_engine.compute(eng);
        from_tensor.build_from_eri_tensor(eng->compute_eri());
        Eigen::MatrixXd const& a = from_engine.schwarz_matrix();
        Eigen::MatrixXd const& b = from_tensor.schwarz_matrix();
        ASSERT_EQ(a.rows(), b.rows());
        EXPECT_LT((a - b).cwiseAbs().maxCoeff(), 1e-14);
        EXPECT_NEAR(from_tensor.max_schwarz(), from_engine.max_schwarz(), 1e-14);
        EXPECT_EQ(from_tensor.get_significant_pairs(1e-8).size(),
                  from_engine.get_significant_pairs(1e-8).size());
    }
}

TEST(ScreeningFromTensor, RefusesATensorOfAnotherBasisAndHandlesZeros) {
    Molecule mol = water_c2v_y();
    BasisSet basis("sto-3g", mol, "data/basis");  // 7 functions, 5 shells
    Screening s(basis);
    Eigen::Tensor<double, 4> wrong(7, 7, 7, 6);
    wrong.setConstant(1.0);
    EXPECT_THROW(s.build_from_eri_tensor(wrong), std::invalid_argument);
    EXPECT_EQ(s.max_schwarz(), 0.0);  // unchanged
    // An all-zero tensor: every bound 0, and the maximum falls back to 1 as in compute().
    Eigen::Tensor<double, 4> zero(7, 7, 7, 7);
    zero.setZero();
    s.build_from_eri_tensor(zero);
    EXPECT_EQ(s.schwarz_matrix().cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(s.max_schwarz(), 1.0);
    // One diagonal element (p q|p q) = 9 with p = 0 (O 1s, shell 0), q = 6 (second H, shell 4).
    zero(0, 6, 0, 6) = 9.0;
    zero(6, 0, 6, 0) = 9.0;
    s.build_from_eri_tensor(zero);
    EXPECT_DOUBLE_EQ(s.get_schwarz_val(4, 0), 3.0);
    EXPECT_DOUBLE_EQ(s.get_schwarz_val(0, 4), 3.0);
    EXPECT_DOUBLE_EQ(s.max_schwarz(), 3.0);
}

TEST(ScreeningCentres, ShellsSitOnTheirAtoms) {
    Molecule mol = water_c2v_y();
    BasisSet basis("cc-pvdz", mol, "data/basis");
    Screening s(basis);
    auto const& c = s.shell_centers();
    ASSERT_EQ(static_cast<int>(c.size()), s.n_shells());
    auto const& atoms = mol.atoms();
    for (int i = 0; i < s.n_shells(); ++i) {
        auto const& at = atoms[basis.shell(i).center];
        EXPECT_DOUBLE_EQ(c[i][0], at.x);
        EXPECT_DOUBLE_EQ(c[i][1], at.y);
        EXPECT_DOUBLE_EQ(c[i][2], at.z);
    }
    // First shell on O, last on the second H: their distance is the O-H bond.
    int const last = s.n_shells() - 1;
    double const dx = atoms[2].x - atoms[0].x, dy = atoms[2].y - atoms[0].y, dz = atoms[2].z - atoms[0].z;
    EXPECT_NEAR(s.shell_distance(0, last), std::sqrt(dx * dx + dy * dy + dz * dz), 1e-14);
    EXPECT_EQ(s.shell_distance(1, 0), 0.0);
    EXPECT_THROW(s.shell_distance(0, s.n_shells()), std::out_of_range);
    s.init_shell_centers();  // idempotent
    EXPECT_EQ(s.shell_centers().size(), c.size());
}
