// Schwarz screening: the bound itself, the pair queries and the statistics report.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <omp.h>

#include "nivra/integrals/screening.hpp"
#include "common/test_support.hpp"

using namespace nivra;
using nivra::integrals::Screening;
using test_support::CaptureStream;
using test_support::water_c2v_y;

// The Cauchy-Schwarz inequality of the repulsion integrals holds on every quartet, and Q is
// the square root of the largest diagonal-block element.
TEST(Screening, BoundsEveryQuartetOfWaterCcPvdz) {
    Molecule mol = water_c2v_y();
    BasisSet basis("cc-pvdz", mol, "data/basis");
    auto eng = std::make_shared<IntegralEngine>(mol, basis);
    Screening scr(basis);
    scr.compute(eng);
    auto& eri = eng->compute_eri();
    // off[i] is the index of the first function of shell i, so off[i] + a addresses function a of
    // that shell in the full tensor.
    auto off = basis.shell_to_basis_function_map();
    const int ns = static_cast<int>(basis.n_shells());
    double qmax = 0;
    for (int i = 0; i < ns; ++i)
        for (int j = 0; j < ns; ++j) {
            // m becomes the largest magnitude in the block (ij|ij). The loops visit every element,
            // although the inequality puts the maximum, up to rounding, where a = c and b = d.
            double m = 0;
            for (int a = 0; a < basis.shell(i).n_functions(); ++a)
                for (int b = 0; b < basis.shell(j).n_functions(); ++b)
                    for (int c = 0; c < basis.shell(i).n_functions(); ++c)
                        for (int d = 0; d < basis.shell(j).n_functions(); ++d)
                            m = std::max(m, std::abs(eri(off[i] + a, off[j] + b, off[i] + c, off[j] + d)));
            EXPECT_NEAR(scr.get_schwarz_val(i, j), std::sqrt(m), 1e-12);
            EXPECT_EQ(scr.get_schwarz_val(i, j), scr.get_schwarz_val(j, i));
            qmax = std::max(qmax, scr.get_schwarz_val(i, j));
        }
    EXPECT_EQ(scr.max_schwarz(), qmax);
    long checked = 0;
    for (int i = 0; i < ns; ++i)
        for (int j = 0; j < ns; ++j)
            for (int k = 0; k < ns; ++k)
                for (int l = 0; l < ns; ++l) {
                    auto const& blk = eng->compute_shell_block(i, j, k, l);
                    const std::size_t size = static_cast<std::size_t>(basis.shell(i).n_functions()) *
                                             basis.shell(j).n_functions() * basis.shell(k).n_functions() *
                                             basis.shell(l).n_functions();
                    const double bound = scr.get_schwarz_val(i, j) * scr.get_schwarz_val(k, l);
                    for (std::size_t x = 0; x < size; ++x) {
                        // Quartets such as (ij|ij) reach the bound itself, so rounding can carry
                        // an element just past it; the relative slack allows for that. It vanishes
                        // when the bound is 0, and such a block must then be exactly zero.
                        ASSERT_LE(std::abs(blk[x]), bound * (1 + 1e-12)) << i << j << k << l;
                        ++checked;
                    }
                }
    // The basis has 24 functions, and the block sizes summed over all ordered shell quartets give
    // 24^4 = 331776. A quartet passed over or a shell of the wrong size would change the count.
    EXPECT_EQ(checked, 24L * 24 * 24 * 24);
}

TEST(Screening, SameBoundsWhateverTheThreadCount) {
    Molecule mol = water_c2v_y();
    BasisSet basis("def2-svp", mol, "data/basis");
    auto eng = std::make_shared<IntegralEngine>(mol, basis);
    Screening a(basis), b(basis);
    // The OpenMP thread count outlives this test, so it is saved here and put back once both
    // objects are filled.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    a.compute(eng);
    omp_set_num_threads(4);
    b.compute(eng);
    // The repeated call checks that compute replaces earlier bounds: anything accumulated from the
    // first pass would make b differ from a.
    b.compute(eng);
    omp_set_num_threads(saved);
    EXPECT_TRUE(a.schwarz_matrix() == b.schwarz_matrix());
    EXPECT_EQ(a.max_schwarz(), b.max_schwarz());
}

TEST(Screening, NullEngineLeavesObjectUnchanged) {
    Molecule mol = water_c2v_y();
    BasisSet basis("sto-3g", mol, "data/basis");
    auto eng = std::make_shared<IntegralEngine>(mol, basis);
    Screening scr(basis);
    // Bounds are filled first, because on a fresh object the maximum would be 0 before and after,
    // and the comparison below would prove nothing.
    scr.compute(eng);
    const double before = scr.max_schwarz();
    try {
        scr.compute(nullptr);
        FAIL();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "IntegralEngine null in Screening::compute");
    }
    EXPECT_EQ(scr.max_schwarz(), before);
    EXPECT_GT(scr.get_schwarz_val(0, 0), 0.0);
}

TEST(Screening, PairQueriesBeforeAndAfterCompute) {
    Molecule mol = water_c2v_y();
    BasisSet basis("6-31g", mol, "data/basis");
    const int ns = static_cast<int>(basis.n_shells());
    Screening scr(basis);
    EXPECT_EQ(scr.max_schwarz(), 0.0);
    EXPECT_TRUE(scr.get_significant_pairs(1e-10).empty());
    // Without computed bounds a positive threshold keeps nothing, while a threshold of 0 keeps
    // every pair with i >= j: nine shells would give 9 * 10 / 2 = 45.
    EXPECT_EQ(scr.get_significant_pairs(0.0).size(), static_cast<std::size_t>(ns * (ns + 1) / 2));

    auto eng = std::make_shared<IntegralEngine>(mol, basis);
    scr.compute(eng);
    const double t = 1e-1;
    auto pairs = scr.get_significant_pairs(t);
    ASSERT_FALSE(pairs.empty());
    std::set<std::pair<int, int>> seen;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        // Each unordered pair is listed once, larger shell index first; the set catches a repeat
        // because insert then reports false.
        EXPECT_GE(pairs[k].sh_a, pairs[k].sh_b);
        EXPECT_TRUE(seen.insert({pairs[k].sh_a, pairs[k].sh_b}).second);
        EXPECT_EQ(pairs[k].max_val, scr.get_schwarz_val(pairs[k].sh_a, pairs[k].sh_b));
        // The factor absorbs rounding: a Q right at the quotient t / max_schwarz can multiply back
        // to slightly less than t.
        EXPECT_GE(pairs[k].max_val * scr.max_schwarz(), t * (1 - 1e-15));
        if (k > 0) EXPECT_GE(pairs[k - 1].max_val, pairs[k].max_val);
    }
    // every pair that is left out is below the cut
    for (int i = 0; i < ns; ++i)
        for (int j = 0; j <= i; ++j)
            if (!seen.count({i, j})) EXPECT_LT(scr.get_schwarz_val(i, j), t / scr.max_schwarz());

    // a pair whose Q equals the cut exactly is kept; a quartet at the threshold is significant
    const double q10 = scr.get_schwarz_val(1, 0);
    bool found = false;
    for (auto const& p : scr.get_significant_pairs(q10 * scr.max_schwarz()))
        if (p.sh_a == 1 && p.sh_b == 0) found = true;
    EXPECT_TRUE(found);
    const double prod = scr.get_schwarz_val(2, 1) * scr.get_schwarz_val(4, 3);
    EXPECT_TRUE(scr.is_significant(2, 1, 4, 3, prod));
    // nextafter moves one representable number towards 1.0, which raises the threshold only while
    // prod is below 1. Other shells or another basis must keep to that, or the expectation turns
    // round.
    EXPECT_FALSE(scr.is_significant(2, 1, 4, 3, std::nextafter(prod, 1.0)));
    EXPECT_EQ(scr.is_significant(2, 1, 4, 3, 1e-3), scr.is_significant(1, 2, 3, 4, 1e-3));
    EXPECT_EQ(scr.is_significant(2, 1, 4, 3, 1e-3), scr.is_significant(4, 3, 2, 1, 1e-3));
    EXPECT_THROW(scr.is_significant(ns, 0, 0, 0, 1e-3), std::out_of_range);
    EXPECT_THROW(scr.is_significant(0, 0, -1, 0, 1e-3), std::out_of_range);
    // The two queries treat a bad index differently: is_significant throws, whereas
    // get_schwarz_val answers 0.0.
    EXPECT_EQ(scr.get_schwarz_val(ns, 0), 0.0);
    EXPECT_EQ(scr.get_schwarz_val(0, -1), 0.0);

    scr.reset();
    EXPECT_EQ(scr.max_schwarz(), 0.0);
    EXPECT_EQ(scr.get_schwarz_val(0, 0), 0.0);
    EXPECT_EQ(scr.n_shells(), ns);
}

TEST(Screening, EmptyBasisHasUnitMaximum) {
    Molecule mol = water_c2v_y();
    BasisSet basis;
    auto eng = std::make_shared<IntegralEngine>(mol, basis);
    Screening scr(basis);
    scr.compute(eng);
    // With no shells the maximum is 1, not the 0 of an object that was never computed, so a cut of
    // the form t / max_schwarz stays finite.
    EXPECT_EQ(scr.max_schwarz(), 1.0);
    EXPECT_TRUE(scr.get_significant_pairs(1e-12).empty());
}

// Distant s functions: the far pair's bound underflows to 0, so it is pruned at any positive
// threshold; the report counts 2 of 3 pairs.
TEST(Screening, StatisticsReport) {
    Molecule mol;
    mol.add_atom(1, 0, 0, 0);
    mol.add_atom(1, 0, 0, 400.0);
    BasisSet basis;
    Shell a(AngularMomentum::S, 0, {0, 0, 0}), b(AngularMomentum::S, 1, {0, 0, 400.0});
    // With exponent 1 on both centres the product of the two Gaussians carries exp(-R^2 / 2) =
    // exp(-80000) at R = 400, while the smallest double is near exp(-745).
    a.add_primitive(1.0, 1.0);
    b.add_primitive(1.0, 1.0);
    basis.add_shell(a);
    basis.add_shell(b);
    auto eng = std::make_shared<IntegralEngine>(mol, basis);
    Screening scr(basis);
    scr.compute(eng);
    // (ss|ss) = 2 sqrt(a/pi) for a normalised s Gaussian of exponent a = 1
    EXPECT_NEAR(scr.max_schwarz(), std::sqrt(2.0 / std::sqrt(3.14159265358979323846)), 1e-12);
    EXPECT_EQ(scr.get_schwarz_val(1, 0), 0.0);
    std::string out;
    {
        CaptureStream cap(std::cout);
        std::cout.precision(3);
        scr.print_stats(1e-10);
        out = cap.str();
        EXPECT_TRUE(std::cout.flags() & std::ios::fixed);
        EXPECT_EQ(std::cout.precision(), 2);
    }
    // print_stats leaves cout in fixed notation with two decimals, as checked above, so the
    // defaults are put back for later output.
    std::cout.unsetf(std::ios::floatfield);
    std::cout.precision(6);
    EXPECT_EQ(out,
              "\n  [Screening Stats]\n"
              "  Threshold       : 1.000e-10\n"
              "  Max Schwarz (Q) : 1.062e+00\n"
              "  Shell Pairs     : 2 / 3 (66.67% kept)\n"
              "  Sparsity Gain   : 33.33% computations skipped.\n\n");
}

// Hexane/STO-3G: the 1s shells of the fourth carbon (shell 9, function 15) and of the
// third hydrogen (shell 20, function 32) are 6.5 A apart. Their diagonal block is
// 1.43e-13, far below what libint2's primitive screening keeps, while (15 15|32 15)
// is 5.9e-7: the pair's Schwarz factor, and with it every quartet on the pair, must
// survive. psi4 1.3.2 values (tests/reference/alkanes_sto3g_rhf.in).
TEST(Screening, FarApartPairKeepsItsBoundAndItsQuartets) {
    Molecule mol;
    ASSERT_TRUE(mol.read_xyz("tests/data/xyz/alkane_c6.xyz"));
    BasisSet basis("sto-3g", mol, "data/basis");
    auto off = basis.shell_to_basis_function_map();
    // The literals further down hold only for this shell and function numbering, so a different
    // ordering stops the test here.
    ASSERT_EQ(off[9], 15);
    ASSERT_EQ(off[20], 32);
    auto eng = std::make_shared<IntegralEngine>(mol, basis);
    double const diag = 1.427238654660581e-13;  // (32 15|32 15)
    double const coupling = 5.907637245005277e-07;  // (15 15|32 15)

    // The tolerance scales with diag and is about 1.4e-19. An absolute one such as 1e-12 would
    // also accept a block that screening had set to zero.
    EXPECT_NEAR(eng->compute_shell_block(20, 9, 20, 9)[0], diag, 1e-6 * diag);
    EXPECT_NEAR(eng->compute_shell_block(9, 9, 20, 9)[0], coupling, 1e-14);

    Screening scr(basis);
    scr.compute(eng);
    EXPECT_NEAR(scr.get_schwarz_val(20, 9), std::sqrt(diag), 1e-6 * std::sqrt(diag));
    // Q(20,9) is about 3.78e-7, and the inequality requires Q(9,9) to be at least 5.91e-7 /
    // 3.78e-7 = 1.56. The product is therefore no less than 5.9e-7 and clears the threshold; a
    // pair factor of 0 would lose the quartet.
    EXPECT_TRUE(scr.is_significant(9, 9, 20, 9, 1e-7));

    auto const& eri = eng->compute_eri();
    EXPECT_NEAR(eri(15, 15, 32, 15), coupling, 1e-14);
    EXPECT_NEAR(eri(32, 15, 15, 15), coupling, 1e-14);
}
