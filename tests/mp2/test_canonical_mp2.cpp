/*
 * Checks the canonical RMP2 and UMP2 energies of water and NH2 along several independent routes.
 * The tests that need orbitals build a Reference, which supplies molecule, basis, engine and SCF
 * result, and pass those four to an MP2 object together with a config that names the integral
 * path. The energies are held against stored numbers, against sums over MO integrals formed here
 * from the full AO tensor, and between the restricted and unrestricted classes. Further tests
 * cover the Cholesky and density-fitted paths, the printed report, the record defaults and the
 * refusal of references whose sizes do not fit.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/mp2/canonical_mp2.hpp"
#include "nivra/scf/rhf.hpp"
#include "nivra/scf/uhf.hpp"
#include "common/test_support.hpp"
#include "mp2/mp2_fixtures.hpp"

using namespace nivra;
using test_support::CaptureStream;

namespace {

using mp2_fixtures::nh2;
using mp2_fixtures::quiet;
using mp2_fixtures::Reference;
using mp2_fixtures::tight;
using mp2_fixtures::water;

// Energies are in hartree, and e_total must equal e_scf + e_ss + e_os. The molecule is stored as a
// function, so it is built only when a test asks for it.
struct Mp2Row {
    const char* name;
    std::function<Molecule()> mol;
    const char* basis;
    bool unrestricted;
    double e_scf, e_total, e_ss, e_os;
};

// In the first row -0.030158034847 - 0.098712111037 gives a correlation energy of -0.128870145884,
// which added to the SCF energy yields the listed total. A new row has to keep this sum, because
// the test checks the parts and the total separately.
const Mp2Row kRows[] = {
    {"H2O_631G", water, "6-31G", false, -75.983978839996, -76.112848985881, -0.030158034847, -0.098712111037},
    {"H2O_ccpVDZ", water, "cc-pVDZ", false, -76.026760733746, -76.230777734827, -0.051529406658,
     -0.152487594423},
    {"NH2_631G", nh2, "6-31G", true, -55.531480553288, -55.619324282591, -0.017692118334, -0.070151610968},
    {"NH2_ccpVDZ", nh2, "cc-pVDZ", true, -55.566780547359, -55.712968777202, -0.032618652031,
     -0.113569577812},
};

class CanonicalMP2 : public ::testing::TestWithParam<Mp2Row> {};

TEST_P(CanonicalMP2, MatchesReferenceEnergies) {
    auto const& row = GetParam();
    Reference ref(row.mol(), row.basis, row.unrestricted);
    // Stops the test here, since energies from unconverged orbitals would make every comparison
    // below meaningless.
    ASSERT_TRUE(ref.scf.converged);
    EXPECT_NEAR(ref.scf.energy_total, row.e_scf, 1e-8);

    // UMP2 runs on the closed-shell rows as well, so for water both classes are held to the same
    // stored spin components.
    UMP2 ump2(ref.mol, ref.basis, ref.engine, ref.scf, quiet());
    MP2Result u = ump2.compute();
    EXPECT_NEAR(u.energy_total, row.e_total, 1e-8);
    EXPECT_NEAR(u.energy_mp2_ss, row.e_ss, 1e-8);
    EXPECT_NEAR(u.energy_mp2_os, row.e_os, 1e-8);
    // This is an identity within one result, free of SCF convergence error, hence a tolerance
    // close to rounding.
    EXPECT_NEAR(u.energy_mp2_corr, u.energy_mp2_ss + u.energy_mp2_os, 1e-14);
    // Occupied and virtual orbitals together must fill the whole basis, and the occupied ones must
    // hold all electrons (5 + 5 = 10 for water, 5 + 4 = 9 for NH2). A frozen core would break the
    // second check.
    EXPECT_EQ(u.n_occ_alpha + u.n_virt_alpha, static_cast<int>(ref.basis.n_basis_functions()));
    EXPECT_EQ(u.n_occ_alpha + u.n_occ_beta, ref.mol.n_electrons());

    if (!row.unrestricted) {
        foundation::RMP2 rmp2(ref.mol, ref.basis, ref.engine, ref.scf, quiet());
        MP2Result r = rmp2.compute();
        EXPECT_NEAR(r.energy_total, row.e_total, 1e-8);
        EXPECT_NEAR(r.energy_mp2_ss, row.e_ss, 1e-8);
        EXPECT_NEAR(r.energy_mp2_os, row.e_os, 1e-8);
        EXPECT_NEAR(r.energy_scf, row.e_scf, 1e-8);
        // The literal 5 is water's count of doubly occupied orbitals. It holds because the
        // restricted rows are both water; a row with another closed-shell molecule needs a count
        // derived from its electrons.
        EXPECT_EQ(r.n_occ_alpha, 5);
        EXPECT_EQ(r.n_virt_beta, static_cast<int>(ref.basis.n_basis_functions()) - 5);
    }
}

// The row name becomes part of the test name, so GoogleTest requires it to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Psi4, CanonicalMP2, ::testing::ValuesIn(kRows),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(CanonicalMP2Closed, UMP2OnRestrictedReferenceEqualsRMP2) {
    Reference ref(water(), "6-31G", false);
    foundation::RMP2 rmp2(ref.mol, ref.basis, ref.engine, ref.scf, quiet());
    const double e_r = rmp2.compute().energy_mp2_corr;
    UMP2 ump2(ref.mol, ref.basis, ref.engine, ref.scf, quiet());
    // Calls the stages singly instead of through compute(), to see each spin component. The
    // transformation goes first so that the three energies have MO integrals to work from.
    ump2.transform_integrals();
    const double e_aa = ump2.compute_ss_alpha();
    const double e_bb = ump2.compute_ss_beta();
    const double e_ab = ump2.compute_os();
    // A restricted reference gives both spins the same orbitals, so the two same-spin parts must
    // coincide and the RMP2 correlation energy equals 2 * e_aa + e_ab.
    EXPECT_NEAR(e_aa, e_bb, 1e-12);
    EXPECT_NEAR(e_aa + e_bb + e_ab, e_r, 1e-10);
    auto t2 = ump2.get_t2_amplitudes();
    // The amplitudes carry an occupied index in dimension 0 and a virtual one in dimension 2,
    // unlike the integrals (ia|jb), where occupied and virtual alternate. With 13 functions in
    // 6-31G the virtual extent is 8.
    EXPECT_EQ(t2.t2_ab.dimension(0), 5);
    EXPECT_EQ(t2.t2_aa.dimension(2), static_cast<long>(ref.basis.n_basis_functions()) - 5);
}

// MO integrals (pq|rs) = sum C1(mu,p) C2(nu,q) C3(la,r) C4(si,s) (mu nu|la si), one index at
// a time straight from the engine's full AO tensor: an independent route to the same numbers.
Eigen::Tensor<double, 4> mo_from_full_tensor(Eigen::Tensor<double, 4> const& ao, Eigen::MatrixXd const& C1,
                                             Eigen::MatrixXd const& C2, Eigen::MatrixXd const& C3,
                                             Eigen::MatrixXd const& C4) {
    const long n = ao.dimension(0);
    // Contracts a single axis with C and leaves the other three alone. Four such passes cost on
    // the order of n^5 each, where one combined sum would need n^8.
    auto step = [n](Eigen::Tensor<double, 4> const& in, Eigen::MatrixXd const& C, int axis) {
        std::array<long, 4> d{in.dimension(0), in.dimension(1), in.dimension(2), in.dimension(3)};
        std::array<long, 4> e = d;
        // Only the transformed axis changes length: with 13 functions and 5 occupied orbitals, the
        // pass over axis 0 turns 13x13x13x13 into 5x13x13x13.
        e[axis] = C.cols();
        Eigen::Tensor<double, 4> out(e[0], e[1], e[2], e[3]);
        out.setZero();
        for (long a = 0; a < e[0]; ++a)
            for (long b = 0; b < e[1]; ++b)
                for (long c = 0; c < e[2]; ++c)
                    for (long f = 0; f < e[3]; ++f) {
                        std::array<long, 4> k{a, b, c, f};
                        // The MO index must be saved before the loop, which reuses the same slot
                        // of k for the AO index m.
                        const long x = k[axis];
                        double sum = 0.0;
                        for (long m = 0; m < n; ++m) {
                            k[axis] = m;
                            sum += C(m, x) * in(k[0], k[1], k[2], k[3]);
                        }
                        out(a, b, c, f) = sum;
                    }
        return out;
    };
    // The innermost call runs first, so axis 0 is transformed by C1 and axis 3 last by C4. An axis
    // still waiting keeps its AO length n, which is what the summation loop relies on.
    return step(step(step(step(ao, C1, 0), C2, 1), C3, 2), C4, 3);
}

// Carries no stored energies, unlike Mp2Row: the expected values are computed in the test from the
// same SCF result.
struct ShellBlockCase {
    const char* name;
    std::function<Molecule()> mol;
    const char* basis;
    bool unrestricted;
};

class ExactTransform : public ::testing::TestWithParam<ShellBlockCase> {};

// The exact path builds (ia|jb) batch by batch from shell blocks; its energies must equal
// those of the four-index MO integrals of the whole AO tensor (Cartesian and spherical d).
TEST_P(ExactTransform, EnergiesEqualThoseOfTheFullTensor) {
    const auto& row = GetParam();
    Reference ref(row.mol(), row.basis, row.unrestricted);
    // Bound by reference to the engine's own tensor, so ref has to stay alive as long as the
    // lambdas below read it.
    const auto& ao = ref.engine->compute_eri();
    // Returns the same-spin sum and the opposite-spin sum as a pair. The orbital count is taken
    // from Ca alone, so Cb must have as many columns.
    auto energies = [&](Eigen::MatrixXd const& Ca, Eigen::VectorXd const& ea, int na, Eigen::MatrixXd const& Cb,
                        Eigen::VectorXd const& eb, int nb) {
        const int nmo = static_cast<int>(Ca.cols());
        const int va = nmo - na, vb = nmo - nb;
        auto ss = [&](Eigen::MatrixXd const& C, Eigen::VectorXd const& e, int no, int nv) {
            const auto g = mo_from_full_tensor(ao, C.leftCols(no), C.rightCols(nv), C.leftCols(no), C.rightCols(nv));
            double E = 0.0;
            for (int i = 0; i < no; ++i)
                for (int j = 0; j < no; ++j)
                    for (int a = 0; a < nv; ++a)
                        for (int b = 0; b < nv; ++b) {
                            // Antisymmetrised integral of two electrons of equal spin. It vanishes
                            // for i == j or a == b, so the loops may run over these terms without
                            // excluding them.
                            const double V = g(i, a, j, b) - g(i, b, j, a);
                            // The unrestricted loops meet each distinct pair of occupied and of
                            // virtual orbitals in both orders, four equal terms in all, hence the
                            // factor 0.25. Virtual index a counts from zero in g but from no in
                            // the orbital energies.
                            E += 0.25 * V * V / (e(i) + e(j) - e(no + a) - e(no + b));
                        }
            return E;
        };
        const auto g = mo_from_full_tensor(ao, Ca.leftCols(na), Ca.rightCols(va), Cb.leftCols(nb), Cb.rightCols(vb));
        double os = 0.0;
        for (int i = 0; i < na; ++i)
            for (int J = 0; J < nb; ++J)
                for (int a = 0; a < va; ++a)
                    for (int B = 0; B < vb; ++B)
                        os += g(i, a, J, B) * g(i, a, J, B) / (ea(i) + eb(J) - ea(na + a) - eb(nb + B));
        return std::make_pair(ss(Ca, ea, na, va) + ss(Cb, eb, nb, vb), os);
    };
    auto const& s = ref.scf;
    // For a restricted reference the alpha orbitals serve both spins, so the expected value does
    // not depend on what the record holds for beta.
    const auto [e_ss, e_os] = row.unrestricted
                                  ? energies(s.C_alpha, s.orbital_energies_alpha, s.n_occ_alpha, s.C_beta,
                                             s.orbital_energies_beta, s.n_occ_beta)
                                  : energies(s.C_alpha, s.orbital_energies_alpha, s.n_occ_alpha, s.C_alpha,
                                             s.orbital_energies_alpha, s.n_occ_alpha);
    const MP2Result u = UMP2(ref.mol, ref.basis, ref.engine, ref.scf, quiet()).compute();
    // Both sides use the same orbitals and the same engine, so SCF convergence error cancels and
    // the bound can be far tighter than the 1e-8 used against stored energies.
    EXPECT_NEAR(u.energy_mp2_ss, e_ss, 1e-11);
    EXPECT_NEAR(u.energy_mp2_os, e_os, 1e-11);
    if (!row.unrestricted) {
        const MP2Result r = foundation::RMP2(ref.mol, ref.basis, ref.engine, ref.scf, quiet()).compute();
        EXPECT_NEAR(r.energy_mp2_corr, e_ss + e_os, 1e-11);
    }
}

INSTANTIATE_TEST_SUITE_P(FullTensor, ExactTransform,
                         ::testing::Values(ShellBlockCase{"H2O_631Gstar_cartesian", water, "6-31G*", false},
                                           ShellBlockCase{"NH2_631Gstar_cartesian", nh2, "6-31G*", true},
                                           ShellBlockCase{"NH2_ccpVDZ_spherical", nh2, "cc-pVDZ", true}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(CanonicalMP2Factorised, CholeskyAndExactAgree) {
    // Cholesky threshold 1e-9 on the SCF's own factor: both MP2 paths see the
    // same orbitals, so they differ only by the factorisation error.
    SCFConfig cfg = tight();
    cfg.eri_method = "cholesky";
    cfg.cholesky_threshold = 1e-9;
    Reference ref(water(), "cc-pVDZ", false, cfg);
    ASSERT_GT(ref.scf.L_mat.cols(), 0);
    // The MP2 config chooses the path, not the SCF's method, so the exact transformation can run
    // on orbitals from a Cholesky SCF.
    const double exact = foundation::RMP2(ref.mol, ref.basis, ref.engine, ref.scf, quiet()).compute().energy_total;
    const double chol =
        foundation::RMP2(ref.mol, ref.basis, ref.engine, ref.scf, quiet("cholesky")).compute().energy_total;
    EXPECT_NEAR(chol, exact, 1e-7);
    // Compared with the RMP2 Cholesky energy, not the exact one: both use the same factor, its
    // error cancels, and 1e-10 replaces 1e-7.
    const double uchol = UMP2(ref.mol, ref.basis, ref.engine, ref.scf, quiet("cholesky")).compute().energy_total;
    EXPECT_NEAR(uchol, chol, 1e-10);
}

TEST(CanonicalMP2Factorised, DensityFittedAgreesToFittingError) {
    SCFConfig cfg = tight();
    cfg.use_df = true;
    Reference ref(water(), "cc-pVDZ", false, cfg);
    ASSERT_GT(ref.scf.L_mat.cols(), 0);
    const double exact = foundation::RMP2(ref.mol, ref.basis, ref.engine, ref.scf, quiet()).compute().energy_mp2_corr;
    const double df = foundation::RMP2(ref.mol, ref.basis, ref.engine, ref.scf, quiet("df")).compute().energy_mp2_corr;
    // cc-pVDZ-JKFIT is fitted for Coulomb and exchange, not for MP2 pair
    // densities; its MP2 error on water is a few 1e-5 Eh.
    EXPECT_NEAR(df, exact, 1e-4);
    // Guards against a "df" setting that silently runs the exact path, which would satisfy the
    // tolerance above with no error at all.
    EXPECT_NE(df, exact);
}

TEST(CanonicalMP2Factorised, MissingFactorsFailWithFatalText) {
    Reference ref(water(), "6-31G", false);
    for (std::string method : {"cholesky", "df"}) {
        try {
            foundation::RMP2(ref.mol, ref.basis, ref.engine, ref.scf, quiet(method)).compute();
            // FAIL records the failure and returns from the test; it raises no runtime_error, so
            // the handler below cannot swallow it.
            FAIL() << method;
        } catch (std::runtime_error const& e) {
            // The text is compared character for character for RMP2, while UMP2 is held only to
            // the exception type.
            EXPECT_STREQ(e.what(), "FATAL: L_mat kosong! Mode DF/Cholesky butuh tensor dari SCF.");
        }
        EXPECT_THROW(UMP2(ref.mol, ref.basis, ref.engine, ref.scf, quiet(method)).compute(), std::runtime_error);
    }
}

TEST(CanonicalMP2Report, QuietAndLayout) {
    Reference ref(water(), "6-31G", false);
    {
        CaptureStream cap(std::cout);
        foundation::RMP2(ref.mol, ref.basis, ref.engine, ref.scf, quiet()).compute();
        UMP2(ref.mol, ref.basis, ref.engine, ref.scf, quiet()).compute();
        EXPECT_EQ(cap.str(), "");
    }
    MP2Config loud;
    std::string out;
    {
        CaptureStream cap(std::cout);
        foundation::RMP2(ref.mol, ref.basis, ref.engine, ref.scf, loud).compute();
        out = cap.str();
    }
    // Fixes the layout up to the timing, whose value varies from run to run. Energies appear with
    // eight decimals: -0.128870145884 becomes -0.12887015.
    const std::string head =
        "  [RMP2] Transformasi Exact OOVV (O(N^5))...\n"
        "\n=== RMP2 Results (exact) ===\n"
        "RHF Energy:        -75.98397884 Ha\n"
        "MP2 Correlation:    -0.12887015 Ha\n"
        "Total RMP2:        -76.11284899 Ha\n"
        "Time:            ";
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_EQ(out.substr(out.size() - 3), " s\n");
    {
        CaptureStream cap(std::cout);
        UMP2(ref.mol, ref.basis, ref.engine, ref.scf, loud).compute();
        out = cap.str();
    }
    // A position of 0 means the report opens with this block, so UMP2 prints no progress line
    // before it as RMP2 does.
    EXPECT_EQ(out.find("\n=== UMP2 Results (exact) ===\nSS Energy (AA):  "), 0u);
    EXPECT_NE(out.find("\nOS Energy (AB):  "), std::string::npos);
    EXPECT_NE(out.find("\nTotal Energy:    "), std::string::npos);
    // Puts cout back to its default number format, so that printing a report cannot affect the
    // output of later tests.
    std::cout.unsetf(std::ios::floatfield);
    std::cout.precision(6);
}

TEST(MP2Records, Defaults) {
    MP2Config c;
    EXPECT_EQ(c.scf_type, "incore");
    EXPECT_EQ(c.eri_method, "exact");
    EXPECT_FALSE(c.use_df);
    EXPECT_EQ(c.aux_basis_name, "");
    EXPECT_EQ(c.df_threshold, 1e-9);
    EXPECT_EQ(c.cholesky_threshold, 1e-9);
    EXPECT_EQ(c.max_iterations, 50);
    EXPECT_EQ(c.energy_threshold, 1e-9);
    // A value of zero or below stands for sqrt(energy_threshold), so with the default 1e-9 the
    // gradient limit is about 3.2e-5.
    EXPECT_EQ(c.gradient_threshold, -1.0);
    EXPECT_EQ(c.print_level, 1);
    EXPECT_TRUE(c.reserved_flag);
    EXPECT_EQ(c.reserved_value, 4.0);
    MP2Result r;
    EXPECT_EQ(r.energy_total, 0.0);
    EXPECT_EQ(r.C_alpha.size(), 0);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.n_virt_beta, 0);
}

// The name is matched exactly, with no case folding or trimming. The reference has no factor, yet
// construction with "df" or "cholesky" must succeed: a missing L_mat is reported by compute().
TEST(MP2Records, UseDfOnlyForExactlyDf) {
    Reference ref(water(), "sto-3g", false);
    for (auto [method, expect] : std::vector<std::pair<std::string, bool>>{
             {"df", true}, {"DF", false}, {"df ", false}, {"cholesky", false}, {"exact", false}}) {
        foundation::RMP2 m(ref.mol, ref.basis, ref.engine, ref.scf, quiet(method));
        EXPECT_EQ(m.get_config().use_df, expect) << method;
    }
}

TEST(MP2Records, InconsistentReferenceIsRefused) {
    Reference ref(water(), "sto-3g", false);
    const int n = static_cast<int>(ref.basis.n_basis_functions());
    struct Case {
        const char* what;
        std::function<void(SCFResult&)> spoil;
        // False for faults confined to the beta orbitals or energies, where only UMP2 is expected
        // to object.
        bool rmp2_too;
    };
    const Case cases[] = {
        {"non-square C_alpha", [&](SCFResult& s) { s.C_alpha.conservativeResize(n, n - 1); }, true},
        {"C_alpha of another basis", [&](SCFResult& s) { s.C_alpha = Eigen::MatrixXd::Identity(n + 1, n + 1); }, true},
        {"negative occupied count", [](SCFResult& s) { s.n_occ_alpha = -1; }, true},
        {"occupied count above nbf", [&](SCFResult& s) { s.n_occ_beta = n + 1; }, true},
        {"short orbital energies", [&](SCFResult& s) { s.orbital_energies_alpha.conservativeResize(n - 2); }, true},
        {"L_mat without nbf^2 rows", [&](SCFResult& s) { s.L_mat = Eigen::MatrixXd::Ones(n, 3); }, true},
        {"C_beta of wrong size", [&](SCFResult& s) { s.C_beta.resize(0, 0); }, false},
        {"short beta energies", [&](SCFResult& s) { s.orbital_energies_beta.resize(1); }, false},
    };
    for (auto const& c : cases) {
        // A fresh copy for each case keeps one fault from hiding the next.
        SCFResult bad = ref.scf;
        c.spoil(bad);
        try {
            UMP2 u(ref.mol, ref.basis, ref.engine, bad, quiet());
            // Records the failure without leaving the test, so the remaining cases still run. No
            // compute() is called: the constructor itself must throw.
            ADD_FAILURE() << "UMP2 accepted " << c.what;
        } catch (std::invalid_argument const& e) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // test for the prefix.
            EXPECT_EQ(std::string(e.what()).rfind("UMP2: ", 0), 0u) << e.what();
        }
        if (c.rmp2_too) {
            try {
                foundation::RMP2 r(ref.mol, ref.basis, ref.engine, bad, quiet());
                ADD_FAILURE() << "RMP2 accepted " << c.what;
            } catch (std::invalid_argument const& e) {
                EXPECT_EQ(std::string(e.what()).rfind("RMP2: ", 0), 0u) << e.what();
            }
        }
    }
}

}  // namespace
