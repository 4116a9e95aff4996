// Unrestricted natural orbitals (CanonicalUNO, CholeskyUNO and their shared
// core). The numbers are checked against identities that hold for the natural
// orbitals of any single determinant: the occupations sum to N, the orbitals are
// S-orthonormal and rebuild P_alpha + P_beta, UHF occupations pair as n and 2 - n
// with exactly N_alpha - N_beta of them equal to 1 (pairing theorem), and the
// occupations equal the eigenvalues of P S (computed here with a different
// solver). Reports and files are checked byte for byte against hand-written
// layouts, with densities built to have chosen occupations.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "common/test_support.hpp"
#include "rotation_fixtures.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/mcscf/uno.hpp"
#include "mcscf/detail/uno_core.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/scf/rhf.hpp"
#include "nivra/scf/uhf.hpp"

using namespace nivra;
using test_support::CaptureStream;
using test_support::StreamFormat;
using test_support::thrown_text;

namespace {

// run_scf expects convergence, hence the generous iteration limit next to the tight thresholds.
// Several tests then compare occupations and entropies to 1e-10.
SCFConfig tight() {
    SCFConfig c;
    c.print_level = 0;
    c.energy_threshold = 1e-12;
    c.density_threshold = 1e-10;
    c.max_iterations = 200;
    c.scf_type = "incore";
    return c;
}

// BrokenSymmetry: the spin-unrestricted determinant of stretched H2 with
// alpha = cos(t) g + sin(t) u and beta = cos(t) g - sin(t) u over the RHF
// orbitals g, u (t = kTheta). Our UHF keeps equal spin counts restricted, so
// the determinant is built directly; its natural orbitals are g and u with
// occupations 2 cos^2 t and 2 sin^2 t.
enum class Method { RHF, UHF, BrokenSymmetry };
// This angle gives occupations 2 cos^2(0.4) = 1.6967 and 2 sin^2(0.4) = 0.3033, both well inside
// the 0.02 to 1.98 window, so both orbitals count as active.
constexpr double kTheta = 0.4;

// The molecule is a function pointer, so the constant table builds no molecule itself; each test
// calls it when it runs. The electron counts reach the solver only for Method::UHF. For the other
// methods they serve as the expected occupation sum.
struct Fixture {
    char const* name;
    Molecule (*molecule)();
    char const* basis;
    int n_alpha;
    int n_beta;
    Method method;
    int n_singly;  // natural orbitals with occupation 1 (N_alpha - N_beta)
};

Molecule oxygen() {  // triplet O2
    Molecule m(0, 3);
    m.add_atom(8, 0.0, 0.0, 1.141);
    m.add_atom(8, 0.0, 0.0, -1.141);
    return m;
}
Molecule hydrogen_atom() {
    Molecule m(0, 2);
    m.add_atom(1, 0.3, -0.2, 0.1);
    return m;
}
Molecule hydroxyl() {  // OH radical, r = 1.834 bohr
    Molecule m(0, 2);
    m.add_atom(8, 0.0, 0.0, 0.0);
    m.add_atom(1, 0.0, 0.0, 1.834);
    return m;
}
Molecule stretched_h2() { return test_support::h2_z(4.0); }
Molecule water() { return test_support::water_c2v_y(); }
// Removing one of water's ten electrons leaves nine, which the rotation test splits as five alpha
// and four beta, matching the doublet set here.
Molecule water_cation() {
    Molecule m = test_support::water_c2v_y();
    m.set_charge(1);
    m.set_multiplicity(2);
    return m;
}

// The basis and engine are built from the members of the same object. Since run_scf returns it
// through a unique_ptr, those members keep their addresses when ownership moves to the test.
struct ScfRun {
    Molecule mol;
    BasisSet basis;
    std::shared_ptr<IntegralEngine> engine;
    SCFResult scf;
};

// Members are filled in dependency order: molecule, basis, engine, then the SCF result. na and nb
// are used by the UHF branch alone.
std::unique_ptr<ScfRun> run_scf(Molecule const& mol, char const* basis_name, int na, int nb,
                             Method method) {
    auto r = std::make_unique<ScfRun>();
    r->mol = mol;
    r->basis = BasisSet(basis_name, r->mol, "data/basis");
    r->engine = std::make_shared<IntegralEngine>(r->mol, r->basis);
    if (method == Method::RHF) {
        RHF scf(r->mol, r->basis, r->engine, nullptr, nullptr, tight());
        r->scf = scf.compute();
    } else if (method == Method::UHF) {
        UHF scf(r->mol, r->basis, r->engine, nullptr, nullptr, na, nb, tight());
        r->scf = scf.compute();
    } else {
        // The restricted run supplies g and u as the first two columns of C_alpha. This branch
        // fits a two-electron system with at least two basis functions, because each spin density
        // is built from a single orbital.
        RHF scf(r->mol, r->basis, r->engine, nullptr, nullptr, tight());
        r->scf = scf.compute();
        Eigen::VectorXd const g = r->scf.C_alpha.col(0), u = r->scf.C_alpha.col(1);
        Eigen::VectorXd const a = std::cos(kTheta) * g + std::sin(kTheta) * u;
        Eigen::VectorXd const b = std::cos(kTheta) * g - std::sin(kTheta) * u;
        // Only the densities are replaced; C_alpha and the energy stay those of the RHF run, and
        // the analytic H2 test relies on C_alpha as its reference. In P_alpha + P_beta the mixed
        // terms g u^T and u g^T cancel, leaving 2 cos^2 t g g^T + 2 sin^2 t u u^T.
        r->scf.P_alpha = a * a.transpose();
        r->scf.P_beta = b * b.transpose();
    }
    // For BrokenSymmetry this flag describes the RHF run that gave g and u, not the determinant
    // built from them.
    EXPECT_TRUE(r->scf.converged);
    return r;
}

// The last number in each row is N_alpha - N_beta, for example 9 - 7 = 2 for O2. Stretched H2 has
// none although it is open-shell in character, because 1.6967 and 0.3033 pair up to 2. Water
// appears with both methods to check that a closed shell gives the same kind of result from either
// SCF class.
Fixture const kFixtures[] = {
    {"O2_triplet_631G", oxygen, "6-31G", 9, 7, Method::UHF, 2},
    {"H2_broken_symmetry_STO3G", stretched_h2, "STO-3G", 1, 1, Method::BrokenSymmetry, 0},
    {"H_atom_631G", hydrogen_atom, "6-31G", 1, 0, Method::UHF, 1},
    {"OH_doublet_631G", hydroxyl, "6-31G", 5, 4, Method::UHF, 1},
    {"H2O_UHF_631G", water, "6-31G", 5, 5, Method::UHF, 0},
    {"H2O_RHF_631G", water, "6-31G", 5, 5, Method::RHF, 0},
};

// Both classes behind one call, so every identity runs on both.
template <class UNO>
mcscf::UNOResult run_uno(ScfRun const& r, std::string* report = nullptr) {
    // The basis size comes from the basis itself, since both constructors refuse a count that does
    // not match.
    UNO uno(r.scf, r.engine, static_cast<int>(r.basis.n_basis_functions()));
    mcscf::UNOResult res = uno.compute();
    // The report is printed after compute(), because before it print_report writes nothing but an
    // error line.
    if (report) {
        CaptureStream cap(std::cout, StreamFormat::Restore);
        uno.print_report(0.02);
        *report = cap.str();
    }
    return res;
}

// Each occupation n is read as a probability p = n/2 and adds -p ln p - (1-p) ln(1-p). A singly
// occupied orbital adds ln 2 = 0.693, an empty or full one nothing. The cutoff avoids 0 * log(0),
// which would give NaN and spoil the whole sum.
double binary_entropy_sum(Eigen::VectorXd const& occ) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < occ.size(); ++i) {
        double const p = occ(i) / 2.0;
        if (p > 1e-12 && p < 1.0 - 1e-12) s += -p * std::log(p) - (1 - p) * std::log(1 - p);
    }
    return s;
}

// The vector is taken by value, so sorting leaves the caller's result alone. Tests sort before
// comparing because near-equal occupations may come out in a different order.
Eigen::VectorXd descending(Eigen::VectorXd v) {
    std::sort(v.data(), v.data() + v.size(), std::greater<double>());
    return v;
}

// The check is shared by both UNO classes and leans on the fixture for the expected electron and
// open-shell counts. It returns void because the ASSERT macros need that, and a failed one leaves
// check but not the calling test.
class uno_Identities : public ::testing::TestWithParam<Fixture> {
protected:
    static void check(ScfRun const& r, mcscf::UNOResult const& u, Fixture const& f) {
        int const n = static_cast<int>(r.basis.n_basis_functions());
        Eigen::MatrixXd const S = r.engine->compute_overlap();
        Eigen::MatrixXd const P = r.scf.P_alpha + r.scf.P_beta;
        // The shapes are asserted first, since the matrix products below need matching dimensions.
        ASSERT_EQ(u.C_uno.rows(), n);
        ASSERT_EQ(u.C_uno.cols(), n);
        ASSERT_EQ(u.occupations.size(), n);

        EXPECT_NEAR(u.occupations.sum(), f.n_alpha + f.n_beta, 1e-10);
        // C^T S C = 1 tests orthonormality in the overlap metric; the plain product C^T C is not
        // the identity in a non-orthogonal basis.
        EXPECT_LT((u.C_uno.transpose() * S * u.C_uno - Eigen::MatrixXd::Identity(n, n))
                      .cwiseAbs()
                      .maxCoeff(),
                  1e-10);
        // Rebuilding the density ties each occupation to its own orbital. Correct values attached
        // to the wrong columns would pass the sum and the orthonormality check but fail here.
        EXPECT_LT((u.C_uno * u.occupations.asDiagonal() * u.C_uno.transpose() - P)
                      .cwiseAbs()
                      .maxCoeff(),
                  1e-10);
        // Occupations lie between 0 and 2 in exact arithmetic; the margin allows for rounding in
        // the eigenvalue solver.
        EXPECT_GE(u.occupations.minCoeff(), -1e-10);
        EXPECT_LE(u.occupations.maxCoeff(), 2.0 + 1e-10);
        // The order is descending only up to 1e-4, because closer occupations are ranked by a
        // second key, which may put the smaller one first.
        for (int i = 1; i < n; ++i) EXPECT_GE(u.occupations(i - 1), u.occupations(i) - 1e-4);

        // Independent route: P S x = n x, solved as the symmetric-definite
        // problem (S P S) x = n S x by a Cholesky-based solver.
        Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> ges(S * P * S, S);
        // Eigen returns the eigenvalues in ascending order, so they are reversed. The occupations
        // under test are fully sorted as well, since their own order can deviate within near-ties.
        Eigen::VectorXd ref = ges.eigenvalues().reverse();
        Eigen::VectorXd mine = u.occupations;
        std::sort(mine.data(), mine.data() + n, std::greater<double>());
        EXPECT_LT((ref - mine).cwiseAbs().maxCoeff(), 1e-10);

        // Pairing theorem: n and 2 - n come in pairs; the unpaired ones are 1.
        int singly = 0;
        // The inner loop includes j = i, so an occupation of 1 is its own partner (1 + 1 - 2 = 0)
        // and is counted separately. Values at 0 or 2 need no partner: the hydrogen atom has
        // occupations 1 and 0, with no 2 to match the 0.
        for (int i = 0; i < n; ++i) {
            if (std::abs(u.occupations(i) - 1.0) < 1e-8) ++singly;
            double best = 1e9;
            for (int j = 0; j < n; ++j)
                best = std::min(best, std::abs(u.occupations(i) + u.occupations(j) - 2.0));
            if (u.occupations(i) > 1e-8 && u.occupations(i) < 2.0 - 1e-8)
                EXPECT_LT(best, 1e-8) << "occupation " << u.occupations(i) << " has no partner";
        }
        // This count catches what the partner search cannot, such as a wrong number of unpaired
        // electrons, since each value of 1 matches itself.
        EXPECT_EQ(singly, f.n_singly);
        EXPECT_NEAR(u.entropy, binary_entropy_sum(u.occupations), 1e-12);
    }
};

TEST_P(uno_Identities, CanonicalAndCholeskyAgreeWithTheIdentities) {
    Fixture const& f = GetParam();
    // Both classes analyse the same SCF result, so a difference between them cannot come from the
    // SCF.
    auto r = run_scf(f.molecule(), f.basis, f.n_alpha, f.n_beta, f.method);
    mcscf::UNOResult const a = run_uno<mcscf::CanonicalUNO>(*r);
    mcscf::UNOResult const b = run_uno<mcscf::CholeskyUNO>(*r);
    {
        SCOPED_TRACE("CanonicalUNO");
        check(*r, a, f);
    }
    {
        SCOPED_TRACE("CholeskyUNO");
        check(*r, b, f);
    }
    // No linear dependence here, so the cut makes no difference.
    EXPECT_LT((descending(a.occupations) - descending(b.occupations)).cwiseAbs().maxCoeff(), 1e-10);
    // Indices are positions in each class's own ordering, so this also requires both to place the
    // active orbitals at the same positions.
    EXPECT_EQ(a.active_indices, b.active_indices);
}

INSTANTIATE_TEST_SUITE_P(Systems, uno_Identities, ::testing::ValuesIn(kFixtures),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(uno_Systems, TripletOxygenHasTwoSinglyOccupiedOrbitals) {
    auto r = run_scf(oxygen(), "6-31G", 9, 7, Method::UHF);
    mcscf::UNOResult const u = run_uno<mcscf::CholeskyUNO>(*r);
    int near_one = 0;
    for (int i = 0; i < u.occupations.size(); ++i)
        if (u.occupations(i) > 0.9 && u.occupations(i) < 1.1) {
            // The wide 0.9 to 1.1 window counts the open shells, and each hit must also be listed
            // as active.
            ++near_one;
            EXPECT_NE(std::find(u.active_indices.begin(), u.active_indices.end(), i),
                      u.active_indices.end());
        }
    EXPECT_EQ(near_one, 2);
    // Two orbitals with occupation 1 contribute ln 2 each, 1.386 together, and the remaining terms
    // cannot be negative, so this is a lower bound.
    EXPECT_GE(u.entropy, 2.0 * std::log(2.0) - 1e-10);
    EXPECT_EQ(u.suggested_n_active, static_cast<int>(u.active_indices.size()));
}

TEST(uno_Systems, BrokenSymmetryH2HasAnalyticOccupations) {
    auto r = run_scf(stretched_h2(), "STO-3G", 1, 1, Method::BrokenSymmetry);
    // With t = 0.4 this is 1.6967, leaving 0.3033 for the second orbital.
    double const n0 = 2.0 * std::cos(kTheta) * std::cos(kTheta);
    for (mcscf::UNOResult const& u :
         {run_uno<mcscf::CanonicalUNO>(*r), run_uno<mcscf::CholeskyUNO>(*r)}) {
        ASSERT_EQ(u.occupations.size(), 2);
        EXPECT_NEAR(u.occupations(0), n0, 1e-12);
        EXPECT_NEAR(u.occupations(1), 2.0 - n0, 1e-12);
        double const p = n0 / 2.0;
        // The factor 2 appears because the partner orbital has p and 1 - p exchanged and so adds
        // the same entropy.
        EXPECT_NEAR(u.entropy, -2.0 * (p * std::log(p) + (1 - p) * std::log(1 - p)), 1e-12);
        EXPECT_EQ(u.active_indices, (std::vector<int>{0, 1}));
        // The active occupations add up to n0 + (2 - n0) = 2 electrons, whatever the angle.
        EXPECT_EQ(u.suggested_n_electrons, 2);
        // The natural orbitals are the RHF orbitals g and u (up to sign).
        for (int k = 0; k < 2; ++k)
            EXPECT_NEAR(std::abs(u.C_uno.col(k).dot(r->engine->compute_overlap() *
                                                    r->scf.C_alpha.col(k))),
                        1.0, 1e-12);
    }
}

TEST(uno_Systems, HydroxylSuggestsOneElectronInOneOrbital) {
    auto r = run_scf(hydroxyl(), "6-31G", 5, 4, Method::UHF);
    mcscf::UNOResult const u = run_uno<mcscf::CholeskyUNO>(*r);
    int near_one = 0;
    for (int i = 0; i < u.occupations.size(); ++i)
        if (u.occupations(i) > 0.9 && u.occupations(i) < 1.1) ++near_one;
    // Spin polarization moves the paired occupations slightly off 2 and 0, but they stay outside
    // the 0.02 to 1.98 window. That leaves the unpaired electron alone in the suggestion.
    EXPECT_EQ(near_one, 1);
    EXPECT_EQ(u.suggested_n_electrons, 1);
    EXPECT_EQ(u.suggested_n_active, 1);
}

TEST(uno_Systems, HydrogenAtomIsOneSinglyOccupiedOrbital) {
    auto r = run_scf(hydrogen_atom(), "6-31G", 1, 0, Method::UHF);
    std::string report;
    mcscf::UNOResult const u = run_uno<mcscf::CanonicalUNO>(*r, &report);
    ASSERT_EQ(u.occupations.size(), 2);
    EXPECT_NEAR(u.occupations(0), 1.0, 1e-10);
    EXPECT_NEAR(u.occupations(1), 0.0, 1e-10);
    // One orbital at p = 1/2 adds ln 2 and the empty one adds nothing, which the report prints as
    // 0.693147.
    EXPECT_NEAR(u.entropy, std::log(2.0), 1e-10);
    EXPECT_EQ(u.active_indices, std::vector<int>{0});
    std::string const rule(65, '=');
    // The canonical report is compared in full. Unlike the Cholesky one, it has no table of
    // orbitals and lists the indices before the suggested space.
    EXPECT_EQ(report, "\n" + rule + "\n  CANONICAL UNO ANALYSIS (Robust Orthogonalization)\n" + rule +
                          "\n  * Threshold for Active Space: 0.0200 - 1.9800\n"
                          "  * von Neumann Entropy (S):    0.693147\n"
                          "  Indices: { 0 }\n"
                          "  Suggested CAS(1, 1)\n" +
                          rule + "\n\n");
}

TEST(uno_Systems, ClosedShellGivesNoActiveSpace) {
    // UHF with equal spin counts has to end at the closed-shell solution here, so both methods
    // must give occupations of 2 and 0 with no window hits.
    for (Method m : {Method::RHF, Method::UHF}) {
        auto r = run_scf(water(), "6-31G", 5, 5, m);
        for (mcscf::UNOResult const& u :
             {run_uno<mcscf::CanonicalUNO>(*r), run_uno<mcscf::CholeskyUNO>(*r)}) {
            EXPECT_LT(u.entropy, 1e-10);
            EXPECT_TRUE(u.active_indices.empty());
            EXPECT_EQ(u.suggested_n_active, 0);
            EXPECT_EQ(u.suggested_n_electrons, 0);
            for (int i = 0; i < u.occupations.size(); ++i)
                EXPECT_LT(std::min(std::abs(u.occupations(i)), std::abs(u.occupations(i) - 2.0)),
                          1e-8);
        }
    }
}

TEST(uno_Systems, RotatingTheMoleculeKeepsOccupationsAndEntropy) {
    // The charge and multiplicity come with the molecule, while the spin counts are given beside
    // it and have to agree with them.
    struct Case {
        Molecule (*mol)();
        int na, nb;
    };
    for (Case c : {Case{hydroxyl, 5, 4}, Case{water_cation, 5, 4}, Case{oxygen, 9, 7}}) {
        auto a = run_scf(c.mol(), "6-31G", c.na, c.nb, Method::UHF);
        // The moved system gets no SCF of its own. Its densities are the first system's, carried
        // over by T, so any difference comes from the UNO step and not from a second convergence.
        auto b = std::make_unique<ScfRun>();
        Eigen::Matrix3d const R = rotation_fixtures::tilted_rotation();
        b->mol = rotation_fixtures::moved(a->mol, R, Eigen::Vector3d(0.3, -0.2, 0.5));
        b->basis = BasisSet("6-31G", b->mol, "data/basis");
        b->engine = std::make_shared<IntegralEngine>(b->mol, b->basis);
        // The transform covers s and p functions, which is enough for H and O in 6-31G. It depends
        // on the rotation alone, because shifting the atoms moves the basis functions along with
        // them.
        Eigen::MatrixXd const T = rotation_fixtures::sp_coefficient_transform(b->basis, R);
        b->scf.P_alpha = T * a->scf.P_alpha * T.transpose();
        b->scf.P_beta = T * a->scf.P_beta * T.transpose();
        mcscf::UNOResult const ua = run_uno<mcscf::CanonicalUNO>(*a);
        mcscf::UNOResult const ub = run_uno<mcscf::CanonicalUNO>(*b);
        mcscf::UNOResult const va = run_uno<mcscf::CholeskyUNO>(*a);
        mcscf::UNOResult const vb = run_uno<mcscf::CholeskyUNO>(*b);
        // Within near-ties the order follows the core energies, which are equal
        // for symmetry partners; compare the sorted values.
        EXPECT_LT((descending(ua.occupations) - descending(ub.occupations)).cwiseAbs().maxCoeff(),
                  1e-10);
        EXPECT_LT((descending(va.occupations) - descending(vb.occupations)).cwiseAbs().maxCoeff(),
                  1e-10);
        EXPECT_NEAR(ua.entropy, ub.entropy, 1e-10);
        EXPECT_NEAR(va.entropy, vb.entropy, 1e-10);
        // Sorted values could agree while the window positions differ, so the indices are compared
        // too.
        EXPECT_EQ(ua.active_indices, ub.active_indices);
    }
}

// ------------------------------------------------------------ linear dependence

TEST(uno_Canonical, NearDependentBasisPrintsTheWarningWithTheCount) {
    // STO-3G has one function per hydrogen and 6-31G has two, so nearly coincident atoms lose one
    // and two vectors. At 1.4 bohr nothing is removed and nothing may be printed.
    struct Case {
        char const* basis;
        double separation;
        std::string warning;
    };
    // Two H atoms 1e-5 bohr apart: each pair of equal functions leaves one
    // overlap eigenvalue of order alpha*d^2 (far below 1e-6); the sums stay O(1).
    for (Case const& c : {Case{"STO-3G", 1e-5, "Removed 1 vectors."},
                          Case{"6-31G", 1e-5, "Removed 2 vectors."}, Case{"6-31G", 1.4, ""}}) {
        Molecule m = test_support::h2_z(c.separation);
        BasisSet basis(c.basis, m, "data/basis");
        auto engine = std::make_shared<IntegralEngine>(m, basis);
        int const n = static_cast<int>(basis.n_basis_functions());
        // Zero densities are enough, because the removal depends on the overlap matrix alone. They
        // still need the n by n shape that the constructor checks.
        SCFResult scf;
        scf.P_alpha = Eigen::MatrixXd::Zero(n, n);
        scf.P_beta = Eigen::MatrixXd::Zero(n, n);
        mcscf::CanonicalUNO uno(scf, engine, n);
        CaptureStream cap(std::cout);
        uno.compute();
        if (c.warning.empty())
            EXPECT_EQ(cap.str(), "");
        else
            EXPECT_EQ(cap.str(), "  [UNO WARNING] Linear dependence in basis! " + c.warning + "\n")
                << c.basis;
    }
}

// ------------------------------------------------------------ order, entropy, window

TEST(uno_Core, OccupationOrderResolvesNearTieChains) {
    // The occupations decide the order first; the key ranks members of a near-tie from low to
    // high. The expected list holds the original indices in their new order.
    struct Case {
        char const* name;
        std::vector<double> occ, key;
        std::vector<int> expected;
    };
    // A power of two lets 1 + k * e be stored exactly, so rounding cannot push a difference across
    // the 1e-4 limit.
    double const e = 1.0 / 16384;  // 6.1e-5: neighbours tie, ends of a 3-chain do not
    // In two_runs, 2.0 and 2.0 - e form one group with keys 5 and 1, giving 2, 0. Then comes 1.0
    // at index 4, and the pair near 0.5 with keys 3 and 4 gives 1, 3. In the first case the ends
    // are 3e apart, yet the links between them make one group, so the key orders all four.
    Case const cases[] = {
        {"chain_sorted_by_key", {1.0, 1.0 + e, 1.0 + 2 * e, 1.0 + 3 * e}, {0.4, 0.1, 0.3, 0.2},
         {1, 3, 2, 0}},
        {"two_runs", {2.0, 0.5, 2.0 - e, 0.5 + e, 1.0}, {5.0, 3.0, 1.0, 4.0, 0.0}, {2, 0, 4, 1, 3}},
        {"lower_key_first_even_with_smaller_occupation",
         {1.0, 1.00005},
         {-1.0, 2.0},
         {0, 1}},
        {"exactly_1e-4_is_a_tie", {0.0, 1e-4}, {-1.0, 1.0}, {0, 1}},
        {"just_above_1e-4_is_decided_by_occupation", {0.0, 1.0001e-4}, {-1.0, 1.0}, {1, 0}},
        {"empty", {}, {}, {}},
    };
    for (Case const& c : cases) {
        Eigen::VectorXd occ = Eigen::Map<Eigen::VectorXd const>(c.occ.data(), c.occ.size());
        Eigen::VectorXd key = Eigen::Map<Eigen::VectorXd const>(c.key.data(), c.key.size());
        EXPECT_EQ(mcscf::uno_core::occupation_order(occ, key), c.expected) << c.name;
    }
}

TEST(uno_Core, SortStressChainOfTwoHundred) {
    // One unbroken chain of near-ties whose ends differ by 1e-2: the order is
    // by key alone, and every position appears once.
    int const n = 200;
    // A fixed seed keeps the keys the same from run to run, so a failure can be repeated.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::VectorXd occ(n), key(n);
    for (int i = 0; i < n; ++i) {
        // 37 and 200 have no common factor, so i * 37 mod 200 takes each value from 0 to 199 once.
        // The occupations are scattered in memory but form steps of 5e-5 from 1 to 1.00995 when
        // sorted, with each step below the tie limit.
        occ(i) = 1.0 + 5e-5 * ((i * 37) % n);
        key(i) = u(gen);
    }
    std::vector<int> order = mcscf::uno_core::occupation_order(occ, key);
    // Sorting a copy and comparing it with 0 to 199 detects an index that was lost or repeated,
    // which the key check below would miss for a repeat.
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> all(n);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(sorted, all);
    for (int i = 1; i < n; ++i) EXPECT_LE(key(order[i - 1]), key(order[i]));
}

TEST(uno_Core, EntropyWindowAndRounding) {
    using mcscf::uno_core::occupation_entropy;
    using mcscf::uno_core::suggest_active_space;
    Eigen::VectorXd v(3);
    // The two singly occupied orbitals give ln 2 each and the full one gives zero, without
    // evaluating log(0).
    v << 1.0, 1.0, 2.0;
    EXPECT_NEAR(occupation_entropy(v), 2.0 * std::log(2.0), 1e-15);
    v << 2.0, 0.0, 2e-12;  // p = 1e-12 exactly: outside the open window
    EXPECT_EQ(occupation_entropy(v), 0.0);
    EXPECT_EQ(occupation_entropy(Eigen::VectorXd()), 0.0);

    Eigen::VectorXd w(5);
    w << 1.98, 1.5, 1.0, 0.02, 0.0;  // bounds strict: 1.98 and 0.02 stay out
    // The active occupations are 1.5 + 1.0 = 2.5. Rounding half to even would give 2 instead of
    // the expected 3.
    auto a = suggest_active_space(w, 5, 0.02);
    EXPECT_EQ(a.indices, (std::vector<int>{1, 2}));
    EXPECT_EQ(a.n_electrons, 3);  // 2.5 rounds away from zero
    // The sum of 1.9 + 0.5999 lies just below the half, so it has to round down. Together with the
    // case above this fixes the rounding rule from both sides.
    w << 1.9, 0.5999, 0.0, 0.0, 0.0;
    EXPECT_EQ(suggest_active_space(w, 5, 0.02).n_electrons, 2);  // 2.4999
    // The second argument limits how many orbitals are examined: with 0 the result is empty even
    // though w still holds two occupations inside the window.
    EXPECT_TRUE(suggest_active_space(w, 0, 0.02).indices.empty());
}

// ------------------------------------------------------------ reports

// A chain of n hydrogen atoms in STO-3G (n functions) with a total density
// whose natural occupations are the given ones: P = X diag(occ) X^T with
// X = S^-1/2, so the natural orbitals are the columns of X.
struct Designed {
    Molecule mol;
    BasisSet basis;
    std::shared_ptr<IntegralEngine> engine;
    SCFResult scf;
    // The molecule must be complete before the basis is built, and the basis before the engine, so
    // the members are assigned in the body. One atom per occupation gives exactly n functions.
    explicit Designed(std::vector<double> const& occ) {
        int const n = static_cast<int>(occ.size());
        for (int i = 0; i < n; ++i) mol.add_atom(1, 0.0, 0.0, 1.8 * i);
        basis = BasisSet("STO-3G", mol, "data/basis");
        engine = std::make_shared<IntegralEngine>(mol, basis);
        // With S = U^T U, the solve below gives X = U^-1, and X^T S X = U^-T U^T U U^-1 = 1. The
        // columns are therefore S-orthonormal, and P S has the chosen occupations as its
        // eigenvalues.
        Eigen::LLT<Eigen::MatrixXd> llt(engine->compute_overlap());
        // Any S-orthonormal set works; the inverse Cholesky factor is one that
        // does not come from the code under test.
        Eigen::MatrixXd X = llt.matrixU().solve(Eigen::MatrixXd::Identity(n, n));
        Eigen::VectorXd o = Eigen::Map<Eigen::VectorXd const>(occ.data(), n);
        // Only the sum of the two densities has to carry the occupations, so each spin gets half.
        // These densities need not belong to a single determinant, so the pairing of n with 2 - n
        // does not hold for them.
        scf.P_alpha = 0.5 * X * o.asDiagonal() * X.transpose();
        scf.P_beta = scf.P_alpha;
    }
};

// The designed occupations have at most four decimals, so small solver errors disappear when the
// value is printed with six.
std::string row(int i, double occ, char const* cls, char const* character) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "  %5d   %.6f    %14s    %s\n", i, occ, cls, character);
    return buf;
}

// The expected report is assembled from its parts, with the window printed as threshold and 2 -
// threshold, for example 0.1000 - 1.9000. The remark under the entropy changes at 0.1. The space
// and indices are passed in separately because they do not follow the report threshold.
std::string cholesky_report(double threshold, double entropy, std::string const& rows,
                            std::string const& cas, std::string const& indices) {
    std::string const rule(65, '=');
    char head[256];
    std::snprintf(head, sizeof head,
                  "  * Threshold for Active Space: %.4f - %.4f\n"
                  "  * von Neumann Entropy (S):    %.6f\n",
                  threshold, 2.0 - threshold, entropy);
    return "\n" + rule + "\n  UHF NATURAL ORBITALS (UNO) ANALYSIS\n" + rule + "\n" + head +
           (entropy < 0.1 ? "    (Low S: System is likely Single-Reference dominated)\n"
                          : "    (High S: System has Multi-Reference/Open-Shell character)\n") +
           "\n  Orbital   Occupation    Classification    Character\n"
           "  -------   ----------    --------------    ---------\n" +
           rows + "\n  SUGGESTED ACTIVE SPACE: " + cas + "\n  Indices: " + indices + "\n" + rule +
           "\n\n";
}

// The capture is made without StreamFormat::Restore, so format flags set by the report remain on
// std::cout afterwards. Callers check them or reset them.
std::string report_of(mcscf::CholeskyUNO const& uno, double threshold) {
    CaptureStream cap(std::cout);
    uno.print_report(threshold);
    return cap.str();
}

// One golden report: the designed occupations, the report threshold, the rows
// expected in order (-1 is the elision marker) with their class code (I
// inactive, S secondary, H hole-like, P particle-like, B biradical), and the
// suggestion lines made at 0.02.
struct ReportCase {
    char const* name;
    std::vector<double> occ;
    double threshold;
    std::vector<std::pair<int, char>> rows;
    char const* cas;
    char const* indices;
};

// Values descend from start, so ramp(9, 1.999, 0.001) runs from 1.999 to 1.991.
std::vector<double> ramp(int count, double start, double step) {
    std::vector<double> v;
    for (int i = 0; i < count; ++i) v.push_back(start - step * i);
    return v;
}
// Parts must be joined in descending order with gaps above 1e-4. The expected rows use positions
// in this list, while the report numbers the sorted orbitals, and the two agree only if sorting
// changes nothing.
std::vector<double> concat(std::initializer_list<std::vector<double>> parts) {
    std::vector<double> v;
    for (auto const& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// The rows shown are the first five, the last five and those up to two places from the active
// space. With thirty orbitals, 5 and 6 become the marker, while 13 to 24 are skipped without one.
// With twelve and twenty orbitals the gaps have no marker either. The electron count is the
// rounded sum of active occupations, such as 1.95 + 1.05 + 0.95 + 0.05 = 4.
ReportCase const kReportCases[] = {
    {"thirty_orbitals_active_9_10",
     concat({ramp(9, 1.999, 0.001), {1.7, 0.3}, ramp(19, 0.019, 0.0005)}),
     0.02,
     {{0, 'I'}, {1, 'I'}, {2, 'I'}, {3, 'I'}, {4, 'I'}, {-1, ' '}, {7, 'I'}, {8, 'I'}, {9, 'H'},
      {10, 'P'}, {11, 'S'}, {12, 'S'}, {25, 'S'}, {26, 'S'}, {27, 'S'}, {28, 'S'}, {29, 'S'}},
     "CAS(2, 2)",
     "{ 9 10 }"},
    {"twelve_orbitals_no_active_space",
     concat({ramp(6, 1.999, 0.001), ramp(6, 0.015, 0.001)}),
     0.02,
     {{0, 'I'}, {1, 'I'}, {2, 'I'}, {3, 'I'}, {4, 'I'}, {7, 'S'}, {8, 'S'}, {9, 'S'}, {10, 'S'},
      {11, 'S'}},
     "CAS(0, 0)",
     "{ }"},
    {"twenty_orbitals_no_marker",
     concat({ramp(12, 1.999, 0.001), {1.0}, ramp(7, 0.015, 0.001)}),
     0.02,
     {{0, 'I'}, {1, 'I'}, {2, 'I'}, {3, 'I'}, {4, 'I'}, {10, 'I'}, {11, 'I'}, {12, 'B'},
      {13, 'S'}, {14, 'S'}, {15, 'S'}, {16, 'S'}, {17, 'S'}, {18, 'S'}, {19, 'S'}},
     "CAS(1, 1)",
     "{ 12 }"},
    // At 0.1, 1.95 is inactive and 0.05 secondary; the suggestion stays the 0.02 one.
    {"threshold_0_1",
     {1.999, 1.998, 1.997, 1.996, 1.95, 1.05, 0.95, 0.05, 0.015, 0.014, 0.013, 0.012},
     0.1,
     {{0, 'I'}, {1, 'I'}, {2, 'I'}, {3, 'I'}, {4, 'I'}, {5, 'B'}, {6, 'B'}, {7, 'S'}, {8, 'S'},
      {9, 'S'}, {10, 'S'}, {11, 'S'}},
     "CAS(4, 4)",
     "{ 4 5 6 7 }"},
};

class uno_Report : public ::testing::TestWithParam<ReportCase> {};

TEST_P(uno_Report, GoldenText) {
    ReportCase const& c = GetParam();
    int const n = static_cast<int>(c.occ.size());
    Designed d(c.occ);
    mcscf::CholeskyUNO uno(d.scf, d.engine, n);
    // compute() makes its suggestion at 0.02; printing with another threshold changes the window
    // and the classes but not that suggestion.
    uno.compute();
    std::string rows;
    for (auto [i, code] : c.rows) {
        // The marker has index -1 and must be handled before the index is used to look up an
        // occupation.
        if (i < 0) {
            rows += "   ...       ...           ...\n";
            continue;
        }
        double const occ = c.occ[static_cast<std::size_t>(i)];
        // The codes state the expected class instead of deriving it from the occupation, so the
        // test does not repeat the rule it checks. For example, 1.7 is hole-like, 0.3
        // particle-like and 1.05 biradical.
        switch (code) {
            case 'I': rows += row(i, occ, "Inactive", "Core/Closed"); break;
            case 'S': rows += row(i, occ, "Secondary", "Virtual"); break;
            case 'H': rows += row(i, occ, "ACTIVE", "Hole-like"); break;
            case 'P': rows += row(i, occ, "ACTIVE", "Particle-like"); break;
            default: rows += row(i, occ, "ACTIVE", "Biradical/Open"); break;
        }
    }
    Eigen::VectorXd const o = Eigen::Map<Eigen::VectorXd const>(c.occ.data(), n);
    EXPECT_EQ(report_of(uno, c.threshold),
              cholesky_report(c.threshold, binary_entropy_sum(o), rows, c.cas, c.indices));
    // The report leaves the stream fixed with six decimals.
    EXPECT_TRUE(std::cout.flags() & std::ios::fixed);
    EXPECT_EQ(std::cout.precision(), 6);
    // Without this reset the fixed format would carry over into later tests in the same process.
    // The precision needs no reset, since six is the stream default.
    std::cout.flags(std::ios::fmtflags{});
}

INSTANTIATE_TEST_SUITE_P(Designed, uno_Report, ::testing::ValuesIn(kReportCases),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(uno_Report, LaterAnalysisReplacesTheSuggestion) {
    // This takes the threshold_0_1 case by its position, so reordering the table would change the
    // test. Its twelve occupations match the basis size passed below.
    Designed d(kReportCases[3].occ);
    mcscf::CholeskyUNO uno(d.scf, d.engine, 12);
    uno.compute();
    // At 0.1 the window is 0.1 to 1.9, so 1.95 and 0.05 drop out. What remains is 1.05 + 0.95 = 2
    // electrons in orbitals 5 and 6, in place of the CAS(4, 4) that compute() suggested.
    uno.analyze_active_space(0.1);
    EXPECT_NE(report_of(uno, 0.1).find("CAS(2, 2)\n  Indices: { 5 6 }"), std::string::npos);
    std::cout.flags(std::ios::fmtflags{});
}

TEST(uno_Report, CanonicalWindowFollowsThresholdButIndicesDoNot) {
    // 1.97 and 0.03 lie inside the 0.02 window but outside the 0.05 one. They show that the
    // indices still come from compute(): the sum 1.97 + 1.03 + 0.03 = 3.03 rounds to 3.
    std::vector<double> occ = {1.999, 1.97, 1.03, 0.03};
    Designed d(occ);
    mcscf::CanonicalUNO uno(d.scf, d.engine, 4);
    uno.compute();
    CaptureStream cap(std::cout);
    uno.print_report(0.05);
    std::string const s = cap.str();
    EXPECT_NE(s.find("  * Threshold for Active Space: 0.0500 - 1.9500\n"), std::string::npos);
    EXPECT_NE(s.find("  Indices: { 1 2 3 }\n  Suggested CAS(3, 3)\n"), std::string::npos);
    std::cout.flags(std::ios::fmtflags{});
}

TEST(uno_Report, BeforeComputeOnlyTheErrorLine) {
    Designed d({2.0, 0.0});
    mcscf::CanonicalUNO a(d.scf, d.engine, 2);
    mcscf::CholeskyUNO b(d.scf, d.engine, 2);
    test_support::TempFile f("uno_before_compute");
    CaptureStream cap(std::cout);
    a.print_report(0.02);
    b.print_report(0.02);
    // Saving without a result writes the same error line to std::cout and does not throw, unlike a
    // path that cannot be opened.
    a.save_orbitals(f.path());
    b.save_orbitals(f.path());
    std::string const line = "  [UNO] Error: Run compute() first.\n";
    EXPECT_EQ(cap.str(), line + line + line + line);
    // The file must not exist, so the missing result has to be noticed before the file is opened.
    EXPECT_FALSE(std::ifstream(f.path()).good());
}

// ------------------------------------------------------------ orbital files

struct Parsed {
    // A file line holds one orbital, so the values read from line i are stored as column i of C,
    // matching the layout of C_uno.
    std::vector<std::string> header;
    Eigen::VectorXd occ;
    Eigen::MatrixXd C;
    bool lines_end_in_blank = true;
};

// The caller supplies n, and the header is only stored for the tests to compare. Problems are
// recorded as non-fatal failures because a function that returns a value cannot use the ASSERT
// macros.
Parsed parse(std::string const& path, int n) {
    std::ifstream in(path, std::ios::binary);
    Parsed p;
    std::string line;
    for (int k = 0; k < 2 && std::getline(in, line); ++k) p.header.push_back(line);
    p.occ.resize(n);
    p.C.resize(n, n);
    for (int i = 0; i < n; ++i) {
        if (!std::getline(in, line)) ADD_FAILURE() << "missing orbital line " << i;
        if (line.empty() || line.back() != ' ') p.lines_end_in_blank = false;
        std::istringstream ls(line);
        int idx = -1;
        ls >> idx >> p.occ(i);
        EXPECT_EQ(idx, i);
        for (int j = 0; j < n; ++j) ls >> p.C(j, i);
    }
    // Content after the last orbital is an error; it would reveal remains of a longer file written
    // earlier to the same path.
    EXPECT_FALSE(std::getline(in, line)) << "trailing content";
    return p;
}

TEST(uno_File, RoundTripAndExactLayout) {
    auto r = run_scf(hydroxyl(), "6-31G", 5, 4, Method::UHF);
    int const n = static_cast<int>(r->basis.n_basis_functions());
    test_support::TempFile f1("uno_canonical"), f2("uno_cholesky");

    mcscf::CanonicalUNO can(r->scf, r->engine, n);
    mcscf::UNOResult const a = can.compute();
    {
        // The canonical class saves silently, while the Cholesky class confirms with a message, so
        // both outputs are compared exactly.
        CaptureStream cap(std::cout);
        can.save_orbitals(f1.path());
        EXPECT_EQ(cap.str(), "");
    }
    mcscf::CholeskyUNO cho(r->scf, r->engine, n);
    mcscf::UNOResult const b = cho.compute();
    {
        CaptureStream cap(std::cout);
        cho.save_orbitals(f2.path());
        EXPECT_EQ(cap.str(), "  [UNO] Orbitals saved to " + f2.path() + "\n");
    }
    for (auto [path, res, title] :
         {std::tuple{f1.path(), a, "# Canonical UNO Orbitals Generated by nivra"},
          std::tuple{f2.path(), b, "# UNO Orbitals Generated by nivra"}}) {
        Parsed p = parse(path, n);
        ASSERT_EQ(p.header.size(), 2u);
        EXPECT_EQ(p.header[0], title);
        EXPECT_EQ(p.header[1], "# NBasis: " + std::to_string(n));
        EXPECT_TRUE(p.lines_end_in_blank);
        // Six printed decimals can shift a value by up to 5e-7; the limit adds a small margin to
        // that.
        EXPECT_LT((p.occ - res.occupations).cwiseAbs().maxCoeff(), 5.1e-7);
        // Coefficients are printed with eight digits after the point in scientific form, an error
        // of at most 5e-9 relative to the value. The limit is therefore relative, so small
        // coefficients are tested as strictly as large ones.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                EXPECT_LE(std::abs(p.C(j, i) - res.C_uno(j, i)),
                          1e-8 * std::abs(res.C_uno(j, i)) + 1e-300);
    }
    // Exact bytes of the whole file, formatted here with printf.
    for (auto [path, res, title] :
         {std::tuple{f1.path(), a, "# Canonical UNO Orbitals Generated by nivra"},
          std::tuple{f2.path(), b, "# UNO Orbitals Generated by nivra"}}) {
        // Byte comparison also covers what the parser skips over, such as extra blanks between
        // numbers or a different exponent format.
        std::string expected = std::string(title) + "\n# NBasis: " + std::to_string(n) + "\n";
        char buf[64];
        for (int i = 0; i < n; ++i) {
            std::snprintf(buf, sizeof buf, "%d %.6f ", i, res.occupations(i));
            expected += buf;
            // The coefficients run down column i, one orbital per line, and each number is
            // followed by a blank, including the last.
            for (int j = 0; j < n; ++j) {
                std::snprintf(buf, sizeof buf, "%.8e ", res.C_uno(j, i));
                expected += buf;
            }
            expected += "\n";
        }
        std::ifstream in(path, std::ios::binary);
        std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, expected) << title;
    }
}

TEST(uno_File, SavingTwiceKeepsOnlyTheSecondContent) {
    // The larger system is saved first, so a second save that failed to replace the content would
    // leave extra lines for parse to report.
    Designed big({1.999, 1.5, 0.5, 0.001}), small({1.9, 0.1});
    mcscf::CholeskyUNO a(big.scf, big.engine, 4), b(small.scf, small.engine, 2);
    a.compute();
    b.compute();
    test_support::TempFile f("uno_twice");
    CaptureStream cap(std::cout);
    a.save_orbitals(f.path());
    b.save_orbitals(f.path());
    Parsed p = parse(f.path(), 2);
    EXPECT_EQ(p.header[1], "# NBasis: 2");
    EXPECT_NEAR(p.occ(0), 1.9, 1e-6);
}

TEST(uno_File, UnwritablePathIsReportedNotConfirmed) {
    Designed d({1.5, 0.5});
    mcscf::CholeskyUNO cho(d.scf, d.engine, 2);
    mcscf::CanonicalUNO can(d.scf, d.engine, 2);
    cho.compute();
    can.compute();
    std::string const path = "/nonexistent-directory/uno.txt";
    {
        // A failed save must throw and must not print the confirmation, so std::cout has to stay
        // empty.
        CaptureStream out(std::cout), err(std::cerr);
        EXPECT_EQ(thrown_text<std::runtime_error>([&] { cho.save_orbitals(path); }),
                  "CholeskyUNO::save_orbitals: cannot open " + path);
        EXPECT_EQ(out.str(), "");
    }
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { can.save_orbitals(path); }),
              "CanonicalUNO::save_orbitals: cannot open " + path);

    // A failed write keeps the file that was there.
    test_support::TempFile f("uno_keep");
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the next save is tried.
        std::ofstream(f.path()) << "previous\n";
    }
    std::string const into_file = f.path() + "/child";  // a regular file is no directory
    CaptureStream out(std::cout), err(std::cerr);
    EXPECT_THROW(cho.save_orbitals(into_file), std::runtime_error);
    EXPECT_EQ(out.str(), "");
    // The regular file that stood in the way of the path must still hold its old text.
    std::ifstream in(f.path());
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "previous");
}

// ------------------------------------------------------------ argument checks

TEST(uno_Arguments, WrongBasisSizeIsRefused) {
    // Three occupations give three basis functions, so 2 and 4 test a count that is too small and
    // one that is too large.
    Designed d({1.5, 0.5, 0.0});
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { mcscf::CholeskyUNO(d.scf, d.engine, 2); }),
              "CholeskyUNO: n_basis does not match the basis set");
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { mcscf::CholeskyUNO(d.scf, d.engine, 4); }),
              "CholeskyUNO: n_basis does not match the basis set");
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { mcscf::CanonicalUNO(d.scf, d.engine, 4); }),
              "CanonicalUNO: n_basis does not match the SCF result");
    // Here the count of 3 is right for the basis but P_beta has the wrong shape. Both classes must
    // refuse it on construction, each with the same message it uses for a wrong count.
    SCFResult wrong = d.scf;
    wrong.P_beta = Eigen::MatrixXd::Zero(2, 2);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { mcscf::CholeskyUNO(wrong, d.engine, 3); }),
              "CholeskyUNO: n_basis does not match the basis set");
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { mcscf::CanonicalUNO(wrong, d.engine, 3); }),
              "CanonicalUNO: n_basis does not match the SCF result");
}

TEST(uno_Arguments, ComputeTwiceGivesTheSameResult) {
    Designed d({1.999, 1.2, 0.8, 0.001});
    mcscf::CholeskyUNO uno(d.scf, d.engine, 4);
    mcscf::UNOResult const a = uno.compute();
    // The second call must start afresh: indices appended to the old list, or any changed input,
    // would show up here.
    mcscf::UNOResult const b = uno.compute();
    EXPECT_EQ(a.active_indices, b.active_indices);
    // The difference must be exactly zero, since the same input goes through the same steps.
    EXPECT_EQ((a.occupations - b.occupations).cwiseAbs().maxCoeff(), 0.0);
    // 1.2 + 0.8 gives two electrons; 1.999 and 0.001 lie outside the window.
    EXPECT_EQ(a.suggested_n_electrons, 2);
}

}  // namespace
