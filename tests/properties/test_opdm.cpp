/*
 * Checks the per-spin one-particle density that OPDM builds from a CI vector and its determinant
 * list. Two tests run the whole chain, from RHF orbitals through an FCIDUMP file to a full CI
 * vector, and compare the density with an independent transition density, reference energies or
 * closed formulas. The others pass in determinant lists short enough to work out by hand, with
 * coefficients such as 0.6 and 0.8 whose squares sum to 1. Several overwrite the public gamma
 * matrices after construction, because the constructor validates its result and would refuse such
 * values. Printed reports are read back by capturing std::cout and std::cerr.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "ci/fcidump.hpp"
#include "common/test_support.hpp"
#include "nivra/ci/fci.hpp"
#include "nivra/ci/hamiltonian.hpp"
#include "nivra/ci/transition_density.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/properties/opdm.hpp"
#include "nivra/scf/fcidump.hpp"
#include "nivra/scf/rhf.hpp"

using nivra::ci::Determinant;
using nivra::foundation::OPDM;
using test_support::CaptureStream;
using test_support::StreamFormat;
using test_support::thrown_text;

namespace {

// RHF orbitals of this library, written as an FCIDUMP and read back into a CI record.
nivra_test::FcidumpData mo_integrals(nivra::Molecule const& mol, const char* basis_name) {
    // The basis directory is a relative path, so the tests depend on the working directory they
    // are started from.
    nivra::BasisSet basis(basis_name, mol, "data/basis");
    // One engine serves both the SCF and the export, so the orbitals and the integrals transformed
    // with them refer to the same basis functions.
    auto engine = std::make_shared<nivra::IntegralEngine>(mol, basis);
    nivra::SCFConfig cfg;
    cfg.print_level = 0;
    CaptureStream quiet(std::cout, StreamFormat::Restore);
    nivra::RHF rhf(mol, basis, engine, nullptr, nullptr, cfg);
    nivra::SCFResult const scf = rhf.compute();
    // The file must outlive the read: the return value is built before the locals are destroyed,
    // so the data is complete by the time the temporary file object goes.
    test_support::TempFile file("nivra_opdm_fcidump");
    nivra::export_fcidump(file.path(), mol, scf, engine);
    return nivra_test::read_fcidump(file.path());
}

// LiH along z with coordinates in bohr. Four electrons make a closed shell of two alpha and two
// beta, which the halving of nelec in the FCI test relies on.
nivra::Molecule lih() {
    nivra::Molecule m;
    m.add_atom(3, 0.0, 0.0, 0.0);
    m.add_atom(1, 0.0, 0.0, 3.015);
    return m;
}

// Copies the contiguous Eigen storage into the std::vector form that OPDM and compute_1tdm are
// given; the result does not refer to v afterwards.
std::vector<double> as_std(Eigen::VectorXd const& v) { return {v.data(), v.data() + v.size()}; }

// One molecule and basis with its reference energy. The molecule is held as a factory, so it is
// built when the test runs and not when the parameters are registered.
struct FciCase {
    const char* name;
    std::function<nivra::Molecule()> molecule;
    const char* basis;
    double psi4_fci;  // Debian psi4 1.3.2, tests/reference/h2_lih_fci.in
};
// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, FciCase const& c) { return os << c.name; }

class opdm_from_fci : public ::testing::TestWithParam<FciCase> {};

}  // namespace

TEST_P(opdm_from_fci, MatchesTransitionDensityTracesAndEnergy) {
    FciCase const p = GetParam();
    nivra_test::FcidumpData const data = mo_integrals(p.molecule(), p.basis);
    // An even split is right only for closed shells: 2 electrons give 1 + 1 and 4 give 2 + 2,
    // while an odd count would lose one electron to integer division.
    int const n = data.norb, na = data.nelec / 2, nb = data.nelec / 2;
    nivra::ci::FCIResult r;
    {
        CaptureStream quiet(std::cout, StreamFormat::Restore);
        r = nivra::ci::FCI(data.ints, n, na, nb).compute();
    }
    // The vector is checked against the reference energy first, so a failure here points to the
    // SCF, export or CI steps and not to the density.
    EXPECT_NEAR(r.energy_fci, p.psi4_fci, 1e-8);
    std::vector<double> const c = as_std(r.ci_vector);
    OPDM const d(c, r.determinants, n);

    // The spin sum equals the CI core's transition density with bra = ket.
    Eigen::MatrixXd const T = nivra::ci::TransitionDensity::compute_1tdm(c, c, r.determinants, n);
    EXPECT_LT((d.total() - T).cwiseAbs().maxCoeff(), 1e-12);
    // The traces equal the electron counts because the CI vector is normalised; a vector of norm s
    // would scale both by s squared.
    EXPECT_NEAR(d.trace(true), na, 1e-10);
    EXPECT_NEAR(d.trace(false), nb, 1e-10);

    // Tr(gamma h) plus the two-electron energy from the Hamiltonian with the
    // one-electron part and the constant removed, contracted with the vector.
    nivra::ci::CIIntegrals two = data.ints;
    // With h and the constant set to zero, the matrix built from this copy holds electron
    // repulsion alone. The copy leaves data.ints intact for the one-electron energy further down.
    two.h_alpha.setZero();
    two.h_beta.setZero();
    two.e_nuc = 0.0;
    Eigen::MatrixXd const H2 = nivra::ci::build_hamiltonian(r.determinants, two);
    double const e2 = r.ci_vector.dot(H2 * r.ci_vector);
    // h_alpha stands for both spins here, which is valid because RHF gives alpha and beta the same
    // orbitals. The last check of this test confirms it by using h_beta for the beta part.
    EXPECT_NEAR(d.one_electron_energy(data.ints.h_alpha) + e2 + data.ints.e_nuc, r.energy_fci,
                1e-10);
    EXPECT_TRUE(d.is_n_representable(1e-8));
    // The one-electron operator's expectation split by spin adds up.
    EXPECT_NEAR(d.expectation_value(data.ints.h_alpha, true) +
                    d.expectation_value(data.ints.h_beta, false),
                d.one_electron_energy(data.ints.h_alpha), 1e-12);
}

// The last argument turns the case name into the test name suffix. GoogleTest accepts letters,
// digits and underscores there, hence "H2_631G" without the hyphen of the basis name.
INSTANTIATE_TEST_SUITE_P(
    Molecules, opdm_from_fci,
    ::testing::Values(FciCase{"H2_631G", [] { return test_support::h2_z(); }, "6-31g",
                              -1.151679031475},
                      FciCase{"LiH_STO3G", lih, "sto-3g", -7.882394957513}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(opdm, MinimalBasisH2OccupationsAndEntropy) {
    nivra_test::FcidumpData const data = mo_integrals(test_support::h2_z(), "sto-3g");
    // This has to be an ASSERT: the hard-coded orbital count and the indices up to 3 into the CI
    // vector below hold only for two orbitals.
    ASSERT_EQ(data.norb, 2);
    nivra::ci::FCIResult r;
    {
        CaptureStream quiet(std::cout, StreamFormat::Restore);
        r = nivra::ci::FCI(data.ints, 2, 1, 1).compute();
    }
    EXPECT_NEAR(r.energy_fci, -1.137275943617, 1e-8);  // psi4 1.3.2, tests/reference/h2_lih_fci.in
    // Determinants (0|0), (0|1), (1|0), (1|1): the ground state is c1 sigma_g^2 +
    // c2 sigma_u^2, the singles vanish by symmetry.
    double const c1 = r.ci_vector[0], c2 = r.ci_vector[3];
    // The singles would put c1 and c2 cross terms off the diagonal of gamma. With them at zero
    // each gamma is diagonal, so its eigenvalues are simply the two squares.
    EXPECT_LT(std::abs(r.ci_vector[1]) + std::abs(r.ci_vector[2]), 1e-12);
    OPDM const d(as_std(r.ci_vector), r.determinants, 2);
    double const n1 = c1 * c1, n2 = c2 * c2;
    for (bool alpha : {true, false}) {
        Eigen::VectorXd const occ = d.natural_occupations(alpha);
        // Occupations come in descending order, so index 0 is the square of the dominant
        // ground-state coefficient.
        EXPECT_NEAR(occ[0], n1, 1e-12);
        EXPECT_NEAR(occ[1], n2, 1e-12);
        // Each occupation k adds -[n ln n + (1-n) ln(1-n)]; with n2 = 1 - n1 both terms
        // are -[n1 ln n1 + n2 ln n2].
        EXPECT_NEAR(d.entropy(alpha), -2.0 * (n1 * std::log(n1) + n2 * std::log(n2)), 1e-12);
    }
    CaptureStream cap(std::cout);
    // Both occupations lie strictly between 0 and 1, so the entropy is above zero and the report
    // takes its multireference line.
    d.print_statistics();
    EXPECT_NE(cap.str().find("  → Multireference character present\n"), std::string::npos);
}

TEST(opdm, SingleDeterminant) {
    Determinant const det({0, 2}, {1});
    OPDM const d({1.0}, {det}, 4);
    Eigen::MatrixXd const ga = d.gamma_alpha, gb = d.gamma_beta;
    // Exact equality is possible because the only coefficient is 1.0 and its square has no
    // rounding error. Alpha orbitals 0 and 2 give the diagonal (1, 0, 1, 0).
    EXPECT_EQ(ga, Eigen::Vector4d(1, 0, 1, 0).asDiagonal().toDenseMatrix());
    EXPECT_EQ(gb, Eigen::Vector4d(0, 1, 0, 0).asDiagonal().toDenseMatrix());
    // The density of a single determinant is a projector, so squaring it changes nothing. A
    // fractional occupation would fail: 0.5 squared is 0.25.
    EXPECT_LT((ga * ga - ga).norm(), 1e-15);
    EXPECT_LT((gb * gb - gb).norm(), 1e-15);
    EXPECT_EQ(d.trace(true), 2.0);
    EXPECT_EQ(d.entropy(true), 0.0);
    EXPECT_EQ(d.entropy(false), 0.0);
    CaptureStream cap(std::cout);
    d.print_statistics();
    std::string const out = cap.str();
    EXPECT_EQ(out,
              "\n=== OPDM Statistics ===\n"
              "Dimensions: 4 × 4\n"
              "Determinants: 1\n\n"
              "Trace(γ^α): 2.000000\n"
              "Trace(γ^β): 1.000000\n"
              "Total electrons: 3.000000\n\n"
              "Natural occupation range:\n"
              "  α: [0.000000, 1.000000]\n"
              "  β: [0.000000, 1.000000]\n\n"
              "Hermiticity error:\n"
              "  α: 0.000000e+00\n"
              "  β: 0.000000e+00\n\n"
              "N-representable: YES ✓\n"
              "\nEntropy (correlation measure):\n"
              "  S^α: 0.000000 nats\n"
              "  S^β: 0.000000 nats\n"
              "  → Single determinant (Hartree-Fock)\n");
    // The report leaves std::cout in fixed notation with six digits even though it prints the
    // Hermiticity errors in scientific form. These two checks pin that side effect, which later
    // output on the stream would see.
    EXPECT_TRUE(std::cout.flags() & std::ios::fixed);
    EXPECT_EQ(std::cout.precision(), 6);
}

TEST(opdm, NaturalOrbitalsOfTwoDeterminants) {
    // sqrt(0.5) each, one alpha orbital apart: the alpha pair combines into one fully
    // occupied natural orbital, beta stays a single determinant.
    double const h = std::sqrt(0.5);
    OPDM const d({h, h}, {Determinant({0}, {0}), Determinant({1}, {0})}, 3);
    // The two determinants differ by one alpha electron, so the element is h * h = 0.5. The alpha
    // block is then 0.5 everywhere, with eigenvalues 1 and 0.
    EXPECT_NEAR(d(0, 1, true), 0.5, 1e-15);
    EXPECT_EQ(d(0, 1, false), 0.0);
    Eigen::VectorXd const occ = d.natural_occupations(true);
    EXPECT_NEAR(occ[0], 1.0, 1e-12);
    EXPECT_NEAR(occ[1], 0.0, 1e-12);
    EXPECT_NEAR(d.entropy(false), 0.0, 1e-15);
    auto const [n_a, U] = d.natural_orbitals(true);
    // An eigenvector is defined only up to its sign, so magnitudes are compared. The occupied
    // orbital is (h, h) or (-h, -h).
    EXPECT_NEAR(std::abs(U(0, 0)), h, 1e-12);
    EXPECT_NEAR(std::abs(U(1, 0)), h, 1e-12);
    CaptureStream cap(std::cout);
    d.print_statistics();
    // Two determinants went in, yet the report says single determinant: the verdict does not
    // follow the length of the list, since a rotation of the orbitals turns this state into one
    // determinant.
    EXPECT_NE(cap.str().find("  → Single determinant (Hartree-Fock)\n"), std::string::npos);
}

TEST(opdm, PairReplacementTableAndEntropy) {
    // c0 |0 0> + c1 |1 1>: an alpha-beta pair replacement couples nothing one-body,
    // so each spin holds c0^2 and c1^2 on the two orbitals.
    OPDM const d({0.6, 0.8}, {Determinant({0}, {0}), Determinant({1}, {1})}, 3);
    for (bool alpha : {true, false}) {
        Eigen::VectorXd const occ = d.natural_occupations(alpha);
        // The list is sorted by occupation and not by orbital index: 0.64 belongs to orbital 1 but
        // comes first.
        EXPECT_NEAR(occ[0], 0.64, 1e-15);
        EXPECT_NEAR(occ[1], 0.36, 1e-15);
        // The factor 2 arises because 0.36 and 0.64 are complements, so both occupations give the
        // same term, about 0.653 each. The empty third orbital adds nothing.
        double const s = -2.0 * (0.36 * std::log(0.36) + 0.64 * std::log(0.64));
        EXPECT_NEAR(d.entropy(alpha), s, 1e-14);
    }
    CaptureStream cap(std::cout);
    d.print_natural_orbitals();
    // Widths count bytes: "n_α" is four bytes in a field of twelve.
    EXPECT_EQ(cap.str(),
              "\n=== Natural Orbitals ===\n\n"
              "   Orbital        n_α        n_β       Total\n"
              "----------------------------------------------\n"
              "         0    0.640000    0.640000    1.280000\n"
              "         1    0.360000    0.360000    0.720000\n"
              "         2    0.000000    0.000000    0.000000\n\n");
    EXPECT_TRUE(std::cout.flags() & std::ios::fixed);
    EXPECT_EQ(std::cout.precision(), 6);
}

TEST(opdm, EntropyBounds) {
    // Occupations exactly at the bounds take part; just outside they do not.
    OPDM d({1.0}, {Determinant({0}, {0})}, 2);
    // The term is tiny but distinct from zero near the bounds: for x = 1e-12 it is about 2.9e-11,
    // which EXPECT_DOUBLE_EQ can tell from an occupation that was skipped.
    auto term = [](double x) { return -(x * std::log(x) + (1 - x) * std::log(1 - x)); };
    struct Case {
        double occ;
        bool counts;
    };
    for (Case c : {Case{1e-12, true}, Case{0.999999999999, true}, Case{0.9e-12, false},
                   Case{0.9999999999995, false}}) {
        // Replacing the matrix changes the next entropy call, so the value is computed from the
        // current gamma. The second occupation is 0 and is skipped, leaving one term to compare.
        d.gamma_alpha = Eigen::Vector2d(c.occ, 0.0).asDiagonal();
        EXPECT_DOUBLE_EQ(d.entropy(true), c.counts ? term(c.occ) : 0.0) << c.occ;
    }
}

TEST(opdm, PairRules) {
    struct Case {
        const char* name;
        Determinant d0, d1;
        int p, q;                  // element checked
        double alpha_pq, beta_pq;  // expected gamma(p, q) per spin, c = (0.6, 0.8)
    };
    // A pair of determinants that differ by one electron adds 0.6 * 0.8 = 0.48 times a phase; a
    // pair that differs by two adds nothing. In the last case the electron moves from orbital 0 to
    // 2 past the occupied orbital 1, one exchange, hence -0.48.
    for (Case const& c :
         {Case{"alpha single", Determinant({0}, {2}), Determinant({1}, {2}), 0, 1, 0.48, 0.0},
          Case{"beta single", Determinant({2}, {0}), Determinant({2}, {1}), 0, 1, 0.0, 0.48},
          Case{"alpha and beta single", Determinant({0}, {0}), Determinant({1}, {1}), 0, 1, 0.0,
               0.0},
          Case{"alpha double", Determinant({0, 1}, {}), Determinant({2, 3}, {}), 0, 2, 0.0, 0.0},
          Case{"phase across an occupied orbital", Determinant({0, 1}, {}),
               Determinant({1, 2}, {}), 0, 2, -0.48, 0.0}}) {
        OPDM const d({0.6, 0.8}, {c.d0, c.d1}, 4);
        EXPECT_NEAR(d(c.p, c.q, true), c.alpha_pq, 1e-15) << c.name;
        EXPECT_NEAR(d(c.q, c.p, true), c.alpha_pq, 1e-15) << c.name;
        EXPECT_NEAR(d(c.p, c.q, false), c.beta_pq, 1e-15) << c.name;
    }
    // An electron at or beyond n is refused: its density would be dropped silently.
    EXPECT_THROW(OPDM({0.6, 0.8}, {Determinant({0, 5}, {}), Determinant({1, 5}, {})}, 2),
                 std::invalid_argument);
    // Here the orbital beyond n is in the second determinant alone and is the one that differs,
    // while in the call before both determinants share it. Both have to be caught.
    EXPECT_THROW(OPDM({0.6, 0.8}, {Determinant({0}, {}), Determinant({3}, {})}, 2),
                 std::invalid_argument);
}

TEST(opdm, ConstructorErrorsAndTheirOrder) {
    Determinant const d({0}, {0});
    struct Case {
        const char* name;
        std::vector<double> c;
        std::vector<Determinant> dets;
        int n;
        const char* message;
    };
    // Some inputs break two rules at once, so the message shows which check runs first: sizes,
    // then the orbital count, then emptiness. The first case has three coefficients for two
    // determinants and also n = 0.
    for (Case const& c :
         {Case{"size first, even with n = 0", {1.0, 0.0, 0.0}, {d, d}, 0,
               "OPDM: CI coefficients and determinants size mismatch"},
          Case{"orbitals before emptiness", {}, {}, 0, "OPDM: Number of orbitals must be positive"},
          Case{"empty lists", {}, {}, 2, "OPDM: Determinant list cannot be empty"},
          Case{"non-empty with n = 0", {1.0}, {d}, 0, "OPDM: Number of orbitals must be positive"}}) {
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] { OPDM(c.c, c.dets, c.n); }), c.message)
            << c.name;
    }
}

TEST(opdm, ValidationBounds) {
    struct Case {
        const char* name;
        std::vector<double> c;
        std::vector<Determinant> dets;
        const char* message;  // empty: constructs
    };
    Determinant const a({0}, {0});
    // A single determinant has occupation c squared, so the inputs are square roots of the wanted
    // value: 1.0000009 lies inside the limit of 1 + 1e-6 and 1.0000011 outside. In the last case
    // beta orbital 0 collects 0.64 + 0.64 = 1.28.
    for (Case const& c :
         {Case{"unnormalised: alpha tested first", {1.2}, {a},
               "OPDM validation failed: α-spin eigenvalue out of [0,1]"},
          Case{"just inside the bound", {std::sqrt(1.0000009)}, {a}, ""},
          Case{"just outside the bound", {std::sqrt(1.0000011)}, {a},
               "OPDM validation failed: α-spin eigenvalue out of [0,1]"},
          // Alpha spread over four orbitals (0.64 each), beta piled on one (1.28).
          Case{"beta above, alpha fine", {0.8, 0.8},
               {Determinant({0, 1}, {0}), Determinant({2, 3}, {0})},
               "OPDM validation failed: β-spin eigenvalue out of [0,1]"}}) {
        // Construction may write a trace warning to std::cerr, so that stream is captured to keep
        // the test output clear.
        CaptureStream err(std::cerr);
        EXPECT_EQ(thrown_text<std::runtime_error>([&] { OPDM(c.c, c.dets, 4); }),
                  *c.message ? c.message : "<no exception>")
            << c.name;
    }
}

TEST(opdm, NonFiniteValuesFailLoudly) {
    // A NaN coefficient fails validation instead of passing every comparison.
    EXPECT_EQ(thrown_text<std::runtime_error>([] {
                  // The NaN spreads into the products that form gamma, and the Hermiticity check,
                  // which comes before the eigenvalue check, reports it.
                  OPDM({std::nan(""), 0.5}, {Determinant({0}, {0}), Determinant({1}, {0})}, 2);
              }),
              "OPDM validation failed: α-spin not Hermitian");
    // A matrix spoiled after construction: the analyses refuse it.
    OPDM d({1.0}, {Determinant({0}, {0})}, 2);
    d.gamma_alpha(1, 1) = std::nan("");
    EXPECT_FALSE(d.is_n_representable(1e-6));
    // The three analyses return different types; wrapping each in a void function lets one loop
    // expect the same error from all of them.
    for (auto const& run : std::vector<std::function<void()>>{
             [&] { d.natural_orbitals(true); }, [&] { d.natural_occupations(true); },
             [&] { d.entropy(true); }}) {
        EXPECT_EQ(thrown_text<std::runtime_error>(run), "OPDM: Failed to diagonalize density matrix");
    }
    CaptureStream cap(std::cout, StreamFormat::Restore);
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { d.print_statistics(); }),
              "OPDM: Failed to diagonalize density matrix");
    // The lines before the analysis were already written.
    EXPECT_NE(cap.str().find("Total electrons: "), std::string::npos);
}

TEST(opdm, TraceWarningDoesNotStopConstruction) {
    // Occupations just above 1 (inside the 1.000001 bound) on all 2n spin orbitals
    // give a total trace slightly above 2n.
    double const c = std::sqrt(1.0000005);
    CaptureStream err(std::cerr);
    // The trace is 2 * 1.0000005 = 2.000001, just above the limit of 2 for one orbital. The
    // message still reads "2" because the default format keeps six significant digits.
    OPDM const d({c}, {Determinant({0}, {0})}, 1);
    EXPECT_EQ(err.str(), "Warning: OPDM trace = 2 seems unusual\n");
}

TEST(opdm, RepresentabilityTolerance) {
    OPDM d({1.0}, {Determinant({0}, {1})}, 2);
    struct Case {
        double smallest;
        double tol;
        bool expected;
    };
    // The tolerance is inclusive at both ends, and a tolerance of 0 is taken literally, so even
    // -1e-15 fails. The field called smallest also carries values above 1.
    for (Case c : {Case{-1e-6, 1e-6, true}, Case{-1.1e-6, 1e-6, false}, Case{-1e-15, 0.0, false},
                   Case{1.0 + 1e-6, 1e-6, true}, Case{1.0 + 1.1e-6, 1e-6, false}}) {
        d.gamma_alpha = Eigen::Vector2d(c.smallest, 1.0).asDiagonal();
        EXPECT_EQ(d.is_n_representable(c.tol), c.expected) << c.smallest << " " << c.tol;
    }
    d.gamma_alpha = Eigen::Vector2d(1.0, 0.0).asDiagonal();
    // Writing one element and leaving its mirror at 0 makes the asymmetry 2e-6. Alpha was restored
    // on the line before, so beta alone can cause the failure.
    d.gamma_beta(0, 1) = 2e-6;  // not Hermitian within 1e-6
    EXPECT_FALSE(d.is_n_representable(1e-6));
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { d.validate(); }),
              "OPDM validation failed: β-spin not Hermitian");
}

TEST(opdm, ElementAccessAndOperatorShapes) {
    OPDM const d({1.0}, {Determinant({0}, {1})}, 3);
    // Indices are signed, so negative ones need their own check, and 3 is the first index past the
    // end for three orbitals.
    for (auto [p, q] : {std::pair{-1, 0}, std::pair{0, 3}, std::pair{3, 3}, std::pair{0, -2}})
        EXPECT_EQ(thrown_text<std::out_of_range>([&] { d(p, q, false); }),
                  "OPDM: Orbital index out of range")
            << p << " " << q;
    EXPECT_EQ(d(2, 2, false), 0.0);
    EXPECT_EQ(d(1, 1, false), 1.0);
    EXPECT_EQ(d.expectation_value(Eigen::MatrixXd::Identity(3, 3), true), d.trace(true));
    // Too large, not square with the right number of rows, and too small: testing the row count
    // alone would let the 3 by 4 matrix through.
    for (auto [r, c] : {std::pair{4, 4}, std::pair{3, 4}, std::pair{2, 2}}) {
        Eigen::MatrixXd const O = Eigen::MatrixXd::Zero(r, c);
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] { d.expectation_value(O, true); }),
                  "OPDM: Operator matrix size mismatch");
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] { d.one_electron_energy(O); }),
                  "OPDM: Core Hamiltonian size mismatch");
    }
}
