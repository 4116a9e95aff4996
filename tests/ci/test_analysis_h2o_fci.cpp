// CI analyses on the water/STO-3G full-CI vectors (7 orbitals, 5 alpha, 5 beta: 441
// determinants). Integrals: tests/data/ci/h2o_sto3g.fcidump, made with psi4
// (tests/reference/h2o_sto3g.in).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <vector>

#include "analysis_fixtures.hpp"
#include "ci/fcidump.hpp"
#include "nivra/ci/fci.hpp"
#include "nivra/ci/natural_orbitals.hpp"
#include "nivra/ci/transition_density.hpp"
#include "nivra/ci/wavefunction_analysis.hpp"

using nivra::ci::Determinant;
using nivra::ci::FCIResult;
using nivra::ci::TransitionDensity;

namespace {

// Ground state plus two further roots, computed once for all tests of this file.
FCIResult const& water_fci() {
    // The static local is initialised by calling the lambda on first use, so the full CI runs once
    // and later calls return a reference to the same result. The tests share it and must treat it
    // as read-only.
    static FCIResult const result = [] {
        // The path is relative, so the tests have to run from the directory that holds tests/;
        // otherwise read_fcidump throws. With no core frozen, norb and nelec keep their header
        // values, 7 and 10.
        auto const data = nivra_test::read_fcidump("tests/data/ci/h2o_sto3g.fcidump");
        nivra::ci::FCI fci(data.ints, data.norb, data.nelec / 2, data.nelec / 2, 3);
        // The capture is a local of the lambda, so what compute prints to std::cout is held back
        // until the lambda returns.
        cia_test::CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        return fci.compute();
    }();
    return result;
}

// compute_1tdm takes its coefficients as std::vector, so the Eigen vector is copied out of its
// contiguous storage. An empty vector gives an empty list.
std::vector<double> as_list(Eigen::VectorXd const& v) {
    return std::vector<double>(v.data(), v.data() + v.size());
}

}  // namespace

TEST(AnalysisWaterFCI, SpinDensitiesTraceAndSinglet) {
    FCIResult const& r = water_fci();
    // Five electrons of one spin fit into seven orbitals in C(7,5) = 21 ways, and 21 · 21 = 441.
    ASSERT_EQ(r.n_determinants, 441);
    nivra::ci::NaturalOrbitalAnalysis const noa(r.determinants, r.ci_vector);
    Eigen::MatrixXd A, B;
    noa.build_1rdm(7, A, B);
    // The trace is the electron count of that spin times the squared norm of the vector, so an
    // unnormalised ci_vector fails here too.
    EXPECT_NEAR(A.trace(), 5.0, 1e-10);
    EXPECT_NEAR(B.trace(), 5.0, 1e-10);
    // The ground state is a singlet: both spins carry the same density.
    EXPECT_LT((A - B).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_LT((A - A.transpose()).cwiseAbs().maxCoeff(), 1e-14);

    // Declared outside the block so that the result outlives the capture, which ends at the
    // closing brace.
    nivra::ci::NaturalOrbitalResult no;
    {
        cia_test::CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        no = noa.compute(7);
    }
    EXPECT_NEAR(no.total_alpha + no.total_beta, 10.0, 1e-10);
    // A spin orbital holds between 0 and 1 electron; the margins of 1e-12 admit rounding in the
    // eigenvalues.
    EXPECT_GT(no.occupations_alpha.minCoeff(), -1e-12);
    EXPECT_LT(no.occupations_alpha.maxCoeff(), 1.0 + 1e-12);
    // Correlated but dominated by the reference: small, non-zero deviation from integers.
    EXPECT_GT(no.correlation_measure, 1e-3);
    EXPECT_LT(no.correlation_measure, 0.5);
    // With equal spin densities the largest occupation per spin is 1.999998467778 / 2 =
    // 0.99999923, by the reference values further down, and even that must not count as strongly
    // occupied.
    EXPECT_EQ(no.n_strongly_occupied, 0);
    // The 7 alpha and 7 beta occupations are counted separately, and the three classes together
    // must account for all 14.
    EXPECT_EQ(no.n_strongly_occupied + no.n_weakly_occupied + no.n_fractional, 14);
}

TEST(AnalysisWaterFCI, TransitionDensityOfOneStateIsTheSpinSum) {
    FCIResult const& r = water_fci();
    nivra::ci::NaturalOrbitalAnalysis const noa(r.determinants, r.ci_vector);
    Eigen::MatrixXd A, B;
    noa.build_1rdm(7, A, B);
    std::vector<double> const c = as_list(r.ci_vector);
    Eigen::MatrixXd const T = TransitionDensity::compute_1tdm(c, c, r.determinants, 7);
    EXPECT_LT((T - (A + B)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_NEAR(T.trace(), 10.0, 1e-10);
}

TEST(AnalysisWaterFCI, TransitionDensityBetweenRoots) {
    FCIResult const& r = water_fci();
    ASSERT_EQ(r.excited_vectors.size(), 2u);
    std::vector<std::vector<double>> roots = {as_list(r.ci_vector)};
    for (auto const& v : r.excited_vectors) roots.push_back(as_list(v));
    for (std::size_t b = 0; b < roots.size(); ++b)
        for (std::size_t k = 0; k < roots.size(); ++k) {
            // A state paired with itself has trace 10, not 0, so the checks below would not hold
            // for it.
            if (b == k) continue;
            SCOPED_TRACE(std::to_string(b) + "," + std::to_string(k));
            Eigen::MatrixXd const Tbk =
                TransitionDensity::compute_1tdm(roots[b], roots[k], r.determinants, 7);
            Eigen::MatrixXd const Tkb =
                TransitionDensity::compute_1tdm(roots[k], roots[b], r.determinants, 7);
            // <b|N|k> = N <b|k> = 0 for orthogonal states.
            EXPECT_NEAR(Tbk.trace(), 0.0, 1e-10);
            // The vectors are real, so <b|a+_p a_q|k> = <k|a+_q a_p|b>: swapping the states
            // transposes the matrix.
            EXPECT_LT((Tbk - Tkb.transpose()).cwiseAbs().maxCoeff(), 1e-12);
            Eigen::VectorXd attach, detach;
            TransitionDensity::attachment_detachment_density(Tbk, attach, detach);
            // The squared Frobenius norm is the trace of both T T^T and T^T T, which is why
            // attachment and detachment must have the same sum.
            EXPECT_NEAR(attach.sum(), Tbk.squaredNorm(), 1e-12);
            EXPECT_NEAR(detach.sum(), Tbk.squaredNorm(), 1e-12);
        }
}

TEST(AnalysisWaterFCI, CompositionMatchesFCIWeights) {
    FCIResult const& r = water_fci();
    nivra::ci::WavefunctionAnalysis const wa(r.determinants, r.ci_vector);
    Determinant const ref({0, 1, 2, 3, 4}, {0, 1, 2, 3, 4});
    auto const comp = wa.analyze_excitation_composition(ref);
    double const total = comp.weight_hf + comp.weight_singles + comp.weight_doubles +
                         comp.weight_triples + comp.weight_higher;
    EXPECT_NEAR(total, 1.0, 1e-10);
    // With the counts checked below, 441 - 1 - 20 - 120 = 300 determinants remain for triples and
    // higher.
    EXPECT_EQ(comp.n_hf + comp.n_singles + comp.n_doubles + comp.n_triples + comp.n_higher, 441);
    // Counts of an FCI space of 5 electrons per spin in 7 orbitals (2 virtual):
    // singles 2·5·2 = 20, doubles 2·C(5,2)C(2,2) + (5·2)² = 120.
    EXPECT_EQ(comp.n_hf, 1);
    EXPECT_EQ(comp.n_singles, 20);
    EXPECT_EQ(comp.n_doubles, 120);

    auto const diag = wa.compute_diagnostics(ref);
    EXPECT_NEAR(diag.hf_weight, r.weight_hf, 1e-15);
    EXPECT_NEAR(comp.weight_hf, r.weight_hf, 1e-15);
    EXPECT_NEAR(comp.weight_singles, r.weight_singles, 1e-14);
    EXPECT_NEAR(comp.weight_doubles, r.weight_doubles, 1e-14);
    // FCIResult keeps one weight for everything above doubles, so the two classes are added before
    // comparing.
    EXPECT_NEAR(comp.weight_triples + comp.weight_higher, r.weight_higher, 1e-14);
    EXPECT_NEAR(diag.d1_diagnostic * diag.d1_diagnostic, r.weight_doubles, 1e-14);
    // Exact equality is intended: the reference is the leading determinant, so both fields hold
    // the same weight.
    EXPECT_EQ(diag.leading_weight, diag.hf_weight);
    EXPECT_TRUE(diag.single_reference);

    auto const top = wa.get_dominant_determinants(1);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_TRUE(top[0].determinant == ref);
}

TEST(AnalysisWaterFCI, NaturalOccupationsMatchReferenceProgram) {
    // Spin-summed natural occupations of the ground state, largest first (psi4 1.3.2
    // detci, tests/reference/h2o_sto3g_fci_natocc.in). A full CI over all orbitals does
    // not depend on the orbitals, so neither do these.
    std::vector<double> const ref = {1.999998467778,   1.998166560152,  1.997639964441,
                                     1.955210072523,   1.953584748514,  0.04872908050556,
                                     0.04667110608656};
    FCIResult const& r = water_fci();
    // The FCI list in string order (string replacement lists) and reversed (lookups).
    std::vector<Determinant> reversed(r.determinants.rbegin(), r.determinants.rend());
    // The coefficients are reversed along with the determinants, so each stays with its own
    // determinant and the state is unchanged.
    Eigen::VectorXd const c_rev = r.ci_vector.reverse();
    struct Route {
        char const* name;
        std::vector<Determinant> const* dets;
        Eigen::VectorXd const* c;
    };
    for (Route const& k : {Route{"string order", &r.determinants, &r.ci_vector},
                           Route{"reversed", &reversed, &c_rev}}) {
        nivra::ci::NaturalOrbitalAnalysis const noa(*k.dets, *k.c);
        Eigen::MatrixXd A, B;
        noa.build_1rdm(7, A, B);
        // The solver returns eigenvalues in ascending order, while ref runs from largest to
        // smallest, hence the descending sort.
        Eigen::VectorXd occ = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(A + B).eigenvalues();
        std::sort(occ.data(), occ.data() + occ.size(), std::greater<double>());
        // The second way to the same occupations: the transition density of the state with itself
        // is already spin summed, so no A + B is needed.
        Eigen::MatrixXd const T =
            TransitionDensity::compute_1tdm(as_list(*k.c), as_list(*k.c), *k.dets, 7);
        Eigen::VectorXd occ_t = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(T).eigenvalues();
        std::sort(occ_t.data(), occ_t.data() + occ_t.size(), std::greater<double>());
        for (int i = 0; i < 7; ++i) {
            EXPECT_NEAR(occ(i), ref[i], 1e-9) << k.name << ", occupation " << i;
            EXPECT_NEAR(occ_t(i), ref[i], 1e-9) << k.name << ", occupation " << i;
        }
    }
}
