/*
 * Runs the full-CI driver from its counting helpers up to complete energies and checks both the
 * numbers and the printed report. The space is sized by binomials first, refused if it exceeds the
 * limit, and only then generated, with alpha as the outer loop so that the reference comes first.
 * Small spaces are diagonalised densely and large ones by Davidson iteration, and the water tests
 * exercise one path each against external reference energies. Since the report goes to std::cout,
 * tests that run a calculation capture that stream and search it for fragments. The remaining
 * tests feed in hand-made integrals or vectors whose results can be worked out on paper.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ci/fcidump.hpp"
#include "nivra/ci/fci.hpp"
#include "common/test_support.hpp"

using namespace nivra::ci;
using test_support::CaptureStream;
using test_support::StreamFormat;

namespace {

bool contains(std::string const& s, std::string const& part) {
    return s.find(part) != std::string::npos;
}

}  // namespace

TEST(FCI, BinomialsAndCounts) {
    struct Case {
        int n, k;
        uint64_t value;
    };
    // Choosing more than there are gives zero. C(60, 30) fits in 64 bits, but a route through
    // factorials would not, as 21! already overflows.
    for (Case c : {Case{4, 2, 6}, Case{5, 0, 1}, Case{5, 5, 1}, Case{3, 5, 0}, Case{10, 7, 120},
                   Case{11, 4, 330}, Case{60, 30, 118264581564861424ULL}}) {
        EXPECT_EQ(fci_binomial(c.n, c.k), c.value) << c.n << " " << c.k;
    }
    // C(6,3) squared is 20 x 20 = 400, and C(11,4) squared is 330 x 330 = 108900, the size of the
    // Davidson test below.
    EXPECT_EQ(fci_determinant_count(6, 3, 3), 400u);
    EXPECT_EQ(fci_determinant_count(11, 4, 4), 108900u);
    // The limit is inclusive: a space of exactly the maximum size is still feasible.
    EXPECT_TRUE(is_fci_feasible(6, 3, 3, 400));
    EXPECT_FALSE(is_fci_feasible(6, 3, 3, 399));
}

TEST(FCI, CombinationsAndDeterminantOrder) {
    // Counting and generation work with default-constructed integrals, so none are filled in here.
    CIIntegrals ints;
    FCI f(ints, 2, 1, 1);
    EXPECT_EQ(f.generate_combinations(4, 2),
              (std::vector<std::vector<int>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
    // Choosing nothing yields one empty combination, not an empty list. A spin without electrons
    // thus contributes one string, and the 5-orbital case below with no alpha gets 1 x 10
    // determinants instead of none.
    EXPECT_EQ(f.generate_combinations(3, 0), (std::vector<std::vector<int>>{{}}));
    EXPECT_TRUE(f.generate_combinations(2, 3).empty());
    auto dets = f.generate_all_determinants();
    std::vector<Determinant> expected = {Determinant({0}, {0}), Determinant({0}, {1}),
                                         Determinant({1}, {0}), Determinant({1}, {1})};
    EXPECT_EQ(dets, expected);
    // The generated list is also stored in the object, in the same order as it is returned.
    EXPECT_EQ(f.get_determinants(), expected);
    EXPECT_EQ(FCI(ints, 5, 0, 2).generate_all_determinants().size(), 10u);
    EXPECT_EQ(FCI(ints, 6, 3, 2).estimate_n_determinants(), 300u);
}

TEST(FCI, ConstructorErrors) {
    CIIntegrals ints;
    struct Case {
        int n, na, nb;
        const char* message;
    };
    // The third case breaks both rules, since 0 beta electrons exceed -1 orbitals. It must report
    // the negative count, which fixes the order of the checks.
    for (Case c : {Case{4, -1, 0, "Number of electrons must be non-negative"},
                   Case{4, 0, -2, "Number of electrons must be non-negative"},
                   Case{-1, -1, 0, "Number of electrons must be non-negative"},
                   Case{3, 4, 1, "Number of electrons exceeds number of orbitals"},
                   Case{3, 1, 4, "Number of electrons exceeds number of orbitals"}}) {
        try {
            FCI(ints, c.n, c.na, c.nb, 1);
            ADD_FAILURE() << "no exception";
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Filling every orbital of one spin is allowed; only more electrons than orbitals is an error.
    EXPECT_NO_THROW(FCI(ints, 3, 3, 0, -5));  // n_roots is not checked
}

TEST(FCI, SizeLimitIsTestedBeforeGeneration) {
    CIIntegrals ints;
    // One electron in 5000001 orbitals gives one determinant more than the limit, the smallest
    // space that must be refused.
    FCI f(ints, 5000001, 1, 0);
    EXPECT_EQ(f.estimate_n_determinants(), 5000001u);
    CaptureStream cap(std::cout, StreamFormat::Restore);
    try {
        f.compute();
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "FCI too large: 5000001 determinants. Maximum 5000000 allowed.");
    }
    EXPECT_TRUE(contains(cap.str(), "Estimated determinants: 5000001\n"));
    // The estimate is printed but the generation message is not, so the exception comes before any
    // memory goes into the list.
    EXPECT_FALSE(contains(cap.str(), "Generating all determinants"));
    EXPECT_TRUE(is_fci_feasible(5000000, 1, 0, FCI::max_determinants));
}

TEST(FCI, WaterSto3gFourRootsDense) {
    // psi4 1.3.2 FCI, all Ms = 0 states (tests/reference/h2o_sto3g.in).
    auto data = nivra_test::read_fcidump("tests/data/ci/h2o_sto3g.fcidump");
    // Seven orbitals with five electrons of each spin give C(7,5) squared = 21 x 21 = 441
    // determinants. Four roots mean the ground state and three excited ones.
    FCI f(data.ints, data.norb, 5, 5, 4);
    CaptureStream cap(std::cout, StreamFormat::Restore);
    FCIResult r = f.compute();
    std::string out = cap.str();
    EXPECT_EQ(r.n_determinants, 441);
    EXPECT_NEAR(r.energy_fci, -75.012980198443, 1e-8);
    ASSERT_EQ(r.excited_energies.size(), 3u);
    EXPECT_NEAR(r.excited_energies[0], -74.736462542171, 1e-8);
    EXPECT_NEAR(r.excited_energies[1], -74.688674232298, 1e-8);
    EXPECT_NEAR(r.excited_energies[2], -74.653187715085, 1e-8);
    EXPECT_NEAR(r.energy_hf, -74.9420799281922712, 1e-10);  // psi4 RHF
    EXPECT_DOUBLE_EQ(r.energy_correlation, r.energy_fci - r.energy_hf);
    EXPECT_TRUE(r.converged);
    // The dense path does not iterate, so it reports zero iterations while still being converged.
    EXPECT_EQ(r.iterations, 0);
    ASSERT_EQ(r.excited_vectors.size(), 3u);
    EXPECT_NEAR(r.ci_vector.norm(), 1.0, 1e-12);
    // Eigenvectors of a symmetric matrix are orthogonal, so any overlap above rounding points to
    // mixed-up or damaged vectors.
    EXPECT_LT(std::abs(r.ci_vector.dot(r.excited_vectors[0])), 1e-10);
    // The weights add up to the norm.
    EXPECT_NEAR(r.weight_hf + r.weight_singles + r.weight_doubles + r.weight_higher, 1.0, 1e-12);
    EXPECT_GT(r.weight_hf, 0.9);
    // By Brillouin's theorem singles do not couple directly to a Hartree-Fock reference, so
    // doubles carry more weight.
    EXPECT_GT(r.weight_doubles, r.weight_singles);

    // One long fragment pins the order of the messages as well as their text. The first diagonal
    // element agrees with the energy computed from the integrals only if determinant 0 is the
    // reference and the phases and integral conventions are consistent.
    EXPECT_TRUE(contains(out, "\n=== FCI (Full Configuration Interaction) ===\n"
                              "Electrons: α=5, β=5 (total=10)\nOrbitals: 7\n"
                              "Estimated determinants: 441\n\nGenerating all determinants...\n"
                              "Actual determinants: 441\n\nUsing dense diagonalization\n"
                              "Building Hamiltonian matrix (441×441)...\n"
                              "\n=== DEBUG: CI Hamiltonian Diagonal ===\n"
                              "H(0,0) = -74.9420799282 Ha\n"
                              "E(HF determinant) from integrals = -74.9420799282 Ha\n"
                              "Difference = 0.0000000000 mHa\nDiagonalizing...\n"));
    EXPECT_TRUE(contains(out, "FCI energy:         -75.0129801984 Ha\n"));
    // 0.276517656272 Ha above the ground state, times 27.211.
    EXPECT_TRUE(contains(out, "\nExcited states:\n  State 1: 0.276518 Ha (7.524322 eV)\n"));
    EXPECT_TRUE(contains(out, "Index   Weight     Type\n──────────────────────────\n"
                              "    0    0.9521  HF\n"));
}

TEST(FCI, WaterSixThirtyOneGDavidsonTwoRoots) {
    // 108,900 determinants: the Davidson path with the on-the-fly product.
    // psi4 1.3.2 FCI, O 1s frozen, highest virtual dropped (tests/reference/h2o_631g_fc.in).
    auto data = nivra_test::read_fcidump("tests/data/ci/h2o_631g_fc.fcidump", 1);
    // The determinant count and the choice of solver rest on this number, so a wrong orbital count
    // stops the test before the long calculation.
    ASSERT_EQ(data.norb, 11);
    FCI f(data.ints, data.norb, 4, 4, 2);
    CaptureStream cap(std::cout, StreamFormat::Restore);
    FCIResult r = f.compute();
    std::string out = cap.str();
    EXPECT_EQ(r.n_determinants, 108900);
    EXPECT_TRUE(r.converged);
    // A positive iteration count tells this path from the dense one, which reports zero.
    EXPECT_GT(r.iterations, 0);
    EXPECT_NEAR(r.energy_fci, -76.084893853590, 1e-8);
    ASSERT_EQ(r.excited_energies.size(), 1u);
    EXPECT_NEAR(r.excited_energies[0], -75.855258367712, 1e-8);
    EXPECT_NEAR(r.energy_hf, -75.9525290754484388, 1e-10);
    EXPECT_TRUE(contains(out, "Actual determinants: 108900\n\nUsing Davidson iterative solver\n"));
    EXPECT_TRUE(contains(out, "\n=== Root 1 ===\n"));
    // The diagonal check is printed when the dense matrix is built, as in the test above, so it
    // must be absent here.
    EXPECT_FALSE(contains(out, "DEBUG"));
    EXPECT_FALSE(contains(out, "Warning: Davidson did not fully converge"));
}

TEST(FCI, TinySpaces) {
    // One determinant: no correlation, all weight on the reference.
    CIIntegrals ints;
    // With all two-electron integrals zero, energies follow from this matrix alone. The
    // off-diagonal 0.2 matters only where an electron has an empty orbital to move to.
    ints.h_alpha = (Eigen::MatrixXd(2, 2) << -1.0, 0.2, 0.2, -0.5).finished();
    ints.h_beta = ints.h_alpha;
    for (auto* t : {&ints.eri_aa, &ints.eri_bb, &ints.eri_ab}) {
        t->resize(2, 2, 2, 2);
        t->setZero();
    }
    ints.e_nuc = 0.3;
    {
        CaptureStream cap(std::cout, StreamFormat::Restore);
        // Two electrons of each spin fill both orbitals, leaving one determinant with energy 2 x
        // (-1.5) + 0.3 = -2.7.
        FCIResult r = FCI(ints, 2, 2, 2).compute();
        EXPECT_EQ(r.n_determinants, 1);
        EXPECT_DOUBLE_EQ(r.energy_fci, r.energy_hf);
        EXPECT_DOUBLE_EQ(r.energy_hf, 2 * (-1.0 - 0.5) + 0.3);
        EXPECT_EQ(r.energy_correlation, 0.0);
        EXPECT_NEAR(r.weight_hf, 1.0, 1e-15);
        EXPECT_TRUE(contains(cap.str(), "    0    1.0000  HF\n"));
    }
    {
        // Two determinants (one electron, two orbitals), three roots asked: one excited.
        CaptureStream cap(std::cout, StreamFormat::Restore);
        // The number of roots is cut to the size of the space: two states exist, so three
        // requested roots give one excited energy.
        FCIResult r = FCI(ints, 2, 1, 0, 3).compute();
        ASSERT_EQ(r.excited_energies.size(), 1u);
        // Eigenvalues of [[-1, 0.2], [0.2, -0.5]] plus 0.3.
        double const mid = -0.75, half = std::sqrt(0.25 * 0.25 + 0.04);
        // half is sqrt(0.1025), about 0.3202, so the two energies are about -0.7702 and -0.1298.
        EXPECT_NEAR(r.energy_fci, mid - half + 0.3, 1e-14);
        EXPECT_NEAR(r.excited_energies[0], mid + half + 0.3, 1e-14);
    }
}

TEST(FCI, WavefunctionReportLimitsAndFallback) {
    CIIntegrals ints;
    FCI f(ints, 6, 2, 2);
    auto dets = f.generate_all_determinants();  // 225 determinants, reference first
    // Twenty coefficients of equal weight 0.05: only fifteen lines are printed.
    Eigen::VectorXd c = Eigen::VectorXd::Zero(static_cast<int>(dets.size()));
    // The indices run from 0 to 190, inside the 225 determinants, and 20 x 0.05 = 1 keeps the
    // vector normalised. Index 0 is the reference, so its weight is 0.05 as well.
    for (int k = 0; k < 20; ++k) c[k * 10] = std::sqrt(0.05);
    FCIResult r;
    CaptureStream cap(std::cout, StreamFormat::Restore);
    // The analysis is called directly with chosen coefficients, so no diagonalisation takes part
    // in this test.
    f.analyze_wavefunction(c, dets, r);
    std::string out = cap.str();
    std::size_t lines = 0, pos = out.find("──────────────────────────\n");
    ASSERT_NE(pos, std::string::npos);
    for (std::size_t i = pos; i < out.size(); ++i) lines += out[i] == '\n';
    // Counting starts at the rule under the table heading, whose own newline is the 1, and runs to
    // the end of the output. A line printed after the table would therefore also break this check.
    EXPECT_EQ(lines, 1u + 15u);
    EXPECT_NEAR(r.weight_hf, 0.05, 1e-15);
    EXPECT_NEAR(r.weight_hf + r.weight_singles + r.weight_doubles + r.weight_higher, 1.0, 1e-12);
    EXPECT_TRUE(contains(out, "HF weight:      0.0500 (5.0000%)\n"));

    // Without the reference the first determinant stands in for it.
    std::vector<Determinant> shifted(dets.begin() + 1, dets.end());
    Eigen::VectorXd c2 = Eigen::VectorXd::Zero(static_cast<int>(shifted.size()));
    c2[0] = 0.6;
    c2[1] = 0.8;
    FCIResult r2;
    f.analyze_wavefunction(c2, shifted, r2);
    EXPECT_TRUE(contains(cap.str(), "Warning: HF determinant not found in list\n"));
    EXPECT_NEAR(r2.weight_hf, 0.36, 1e-15);
    EXPECT_NEAR(r2.weight_singles, 0.64, 1e-15);  // dets {0,1}{0,2} vs {0,1}{0,3}
}

TEST(FCI, ComparisonVerdicts) {
    auto data = nivra_test::read_fcidump("tests/data/ci/h2o_sto3g.fcidump");
    FCI f(data.ints, data.norb, 5, 5);
    double const e = -75.012980198443;  // psi4 1.3.2
    struct Case {
        double offset;
        const char* verdict;
    };
    // The offset shifts the reference energy, so it sets the size of the difference to be judged:
    // 0.5, 5, 50 and 200 μHa. Each lies well inside its band, where the 1e-8 tolerance on the
    // energy cannot change the verdict. The negative offset shows that the sign does not matter.
    for (Case c : {Case{5e-7, "✓ Excellent agreement (< 1 μHa)\n"},
                   Case{5e-6, "✓ Good agreement (< 10 μHa)\n"},
                   Case{5e-5, "○ Acceptable agreement (< 100 μHa)\n"},
                   Case{-2e-4, "✗ Poor agreement (> 100 μHa)\n"}}) {
        CaptureStream cap(std::cout, StreamFormat::Restore);
        // The label only names the method in the heading; the energy returned is still the full-CI
        // one.
        FCIResult r = f.compute_with_comparison(e + c.offset, "CISD");
        EXPECT_NEAR(r.energy_fci, e, 1e-8);
        EXPECT_TRUE(contains(cap.str(), "\n=== Comparison with CISD ===\n")) << c.verdict;
        EXPECT_TRUE(contains(cap.str(), c.verdict)) << c.verdict;
    }
}
