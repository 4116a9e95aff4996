// Malformed CI inputs: integral records smaller than the orbital space, Davidson
// guesses of the wrong length, negative and huge orbital indices, determinant
// counts past 64 bits. Each case read out of bounds, allocated wildly or printed
// wrong numbers before; now it gives the clear error or the right number.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "ci/fcidump.hpp"
#include "common/test_support.hpp"
#include "nivra/ci/davidson.hpp"
#include "nivra/ci/fci.hpp"
#include "nivra/ci/hamiltonian.hpp"
#include "ci/detail/string_ci.hpp"

using namespace nivra::ci;
using test_support::CaptureStream;
using test_support::StreamFormat;
using test_support::thrown_text;

namespace {

// Zero integrals with each block's size given separately.
CIIntegrals record(int h_alpha, int h_beta, int aa, int bb, int ab) {
    // The tests that use this record look at block sizes and not at values. A size of 0 gives an
    // empty block, which lets a case leave one block out.
    CIIntegrals ints;
    ints.h_alpha = Eigen::MatrixXd::Zero(h_alpha, h_alpha);
    ints.h_beta = Eigen::MatrixXd::Zero(h_beta, h_beta);
    ints.eri_aa.resize(aa, aa, aa, aa);
    ints.eri_bb.resize(bb, bb, bb, bb);
    ints.eri_ab.resize(ab, ab, ab, ab);
    // Resizing an Eigen tensor leaves its elements uninitialised, so the zeros have to be written
    // explicitly, unlike the matrices above.
    ints.eri_aa.setZero();
    ints.eri_bb.setZero();
    ints.eri_ab.setZero();
    return ints;
}

// The five block sizes are independent of n_orb, so a case can make a single block too short and
// leave the others large enough.
struct CoverCase {
    const char* name;
    int h_alpha, h_beta, aa, bb, ab;  // block sizes
    int n_orb, n_alpha, n_beta;
    const char* message;  // empty: accepted
};
// GoogleTest prints a parameter through this operator; a failure then shows the case name instead
// of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, CoverCase const& c) { return os << c.name; }

class FCIIntegralCover : public ::testing::TestWithParam<CoverCase> {};

}  // namespace

TEST_P(FCIIntegralCover, ConstructionChecksEveryBlock) {
    CoverCase const c = GetParam();
    CIIntegrals const ints = record(c.h_alpha, c.h_beta, c.aa, c.bb, c.ab);
    // Construction alone has to raise the error, as compute is not called. thrown_text turns the
    // outcome into a string, with "<no exception>" standing for a normal return, so accepted and
    // refused cases share one comparison.
    std::string const text =
        thrown_text<std::invalid_argument>([&] { FCI(ints, c.n_orb, c.n_alpha, c.n_beta); });
    EXPECT_EQ(text, *c.message ? c.message : "<no exception>");
}

// Where one block is short, the number in the message is the size of that block, for example 3 for
// h_beta_short although the other four cover 6. In electrons_before_cover both checks would fail,
// 4 electrons in 3 orbitals and integrals for 2, so the text shows which one runs first.
INSTANTIATE_TEST_SUITE_P(
    Blocks, FCIIntegralCover,
    ::testing::Values(
        CoverCase{"all_blocks_too_small", 2, 2, 2, 2, 2, 6, 1, 1,
                  "FCI: integrals cover 2 orbitals, 6 requested"},
        CoverCase{"h_beta_short", 6, 3, 6, 6, 6, 6, 2, 2,
                  "FCI: integrals cover 3 orbitals, 6 requested"},
        CoverCase{"eri_ab_short", 6, 6, 6, 6, 4, 6, 2, 2,
                  "FCI: integrals cover 4 orbitals, 6 requested"},
        CoverCase{"eri_bb_empty", 6, 6, 6, 0, 6, 6, 2, 2,
                  "FCI: integrals cover 0 orbitals, 6 requested"},
        // Electron checks come first, as before.
        CoverCase{"electrons_before_cover", 2, 2, 2, 2, 2, 3, 4, 1,
                  "Number of electrons exceeds number of orbitals"},
        CoverCase{"larger_integrals_are_fine", 8, 8, 8, 8, 8, 6, 2, 2, ""},
        CoverCase{"exact_cover", 6, 6, 6, 6, 6, 6, 3, 3, ""}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(CIInputs, EmptyRecordEnumeratesButDoesNotCompute) {
    // Enumerating determinants needs no integrals; computing does.
    CIIntegrals const empty;
    // A record with all blocks empty passes construction, whereas the eri_bb_empty case above,
    // with one empty block among full ones, is refused there. The check for the empty record is
    // left to compute.
    FCI f(empty, 3, 1, 1);
    // One electron per spin in three orbitals gives 3 · 3 = 9 determinants.
    EXPECT_EQ(f.generate_all_determinants().size(), 9u);
    CaptureStream cap(std::cout, StreamFormat::Restore);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { f.compute(); }),
              "FCI: integrals cover 0 orbitals, 3 requested");
    // The refusal has to come before the enumeration starts, so its progress line must be absent
    // from the captured output.
    EXPECT_EQ(cap.str().find("Generating all determinants"), std::string::npos);
}

TEST(CIInputs, RecordShrunkAfterConstructionIsCaughtByCompute) {
    CIIntegrals ints = record(4, 4, 4, 4, 4);
    FCI f(ints, 4, 2, 2);
    // The record is replaced after f has accepted it. The expected message names 2 orbitals, so
    // compute must look at the caller's current record and check it again; the check at
    // construction is not enough.
    ints = record(2, 2, 2, 2, 2);
    CaptureStream cap(std::cout, StreamFormat::Restore);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { f.compute(); }),
              "FCI: integrals cover 2 orbitals, 4 requested");
}

TEST(CIInputs, DavidsonGuessLength) {
    auto data = nivra_test::read_fcidump("tests/data/ci/h2o_sto3g.fcidump");
    std::vector<Determinant> const dets = FCI(data.ints, 7, 5, 5).generate_all_determinants();
    DavidsonSolver solver(DavidsonOptions{50, 20, 1e-10, 1e-8, false});
    SparseCSR H;
    build_hamiltonian_csr(dets, data.ints, H, 1e-14);
    Eigen::VectorXd const D = hamiltonian_diagonal(dets, data.ints);
    // The product wraps the same sparse H that solve_sparse receives, so the entry points work on
    // one Hamiltonian. It captures H by reference, and H must outlive it.
    DavidsonSolver::Product const product = [&](Eigen::VectorXd const& in, Eigen::VectorXd& out) {
        out = sigma_vector_sparse(H, in);
    };
    // Wrapping each entry point in a std::function hides its different arguments, so one loop can
    // feed the same bad guesses to all three.
    struct Case {
        const char* name;
        std::function<void(Eigen::VectorXd const&)> run;
        const char* who;
    };
    Case const cases[] = {
        {"solve", [&](Eigen::VectorXd const& g) { solver.solve(dets, data.ints, g); },
         "DavidsonSolver::solve"},
        {"solve_sparse", [&](Eigen::VectorXd const& g) { solver.solve_sparse(H, D, g); },
         "DavidsonSolver::solve_sparse"},
        {"solve_operator", [&](Eigen::VectorXd const& g) { solver.solve_operator(D, product, g); },
         "DavidsonSolver::solve_operator"},
    };
    for (Case const& c : cases) {
        // One element short, one too many and far too short for the 441 determinants. The entries
        // are ones, so the length is the only thing wrong with the guess.
        for (int n : {440, 442, 1}) {
            Eigen::VectorXd const g = Eigen::VectorXd::Ones(n);
            EXPECT_EQ(thrown_text<std::invalid_argument>([&] { c.run(g); }),
                      std::string(c.who) + ": guess vector has " + std::to_string(n) +
                          " elements for 441 determinants")
                << c.name << " " << n;
        }
        // The length is right here, but a zero vector cannot be normalised into a first basis
        // vector, so it needs its own error.
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] { c.run(Eigen::VectorXd::Zero(441)); }),
                  std::string(c.who) + ": guess vector has zero norm")
            << c.name;
    }
    // The right length still runs: the lowest root of water STO-3G (psi4 1.3.2 FCI,
    // tests/reference/h2o_sto3g.in).
    DavidsonResult const r = solver.solve_operator(D, product, generate_davidson_guess(dets, data.ints));
    // The same solver object has just thrown for every bad guess, so this also shows that a
    // refusal does not spoil a later solve.
    EXPECT_NEAR(r.energy, -75.012980198443, 1e-8);
}

TEST(CIInputs, NegativeOrbitalIndices) {
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* message;
    };
    // Orbital 0 is occupied in both spins, so the excitations below start from valid holes and the
    // negative particle index is the only bad argument.
    Determinant const d({0, 1}, {0});
    Case const cases[] = {
        {"alpha list", [] { Determinant({0, -1}, {0}); }, "Determinant: negative orbital index -1"},
        {"beta list", [] { Determinant({0}, {-7}); }, "Determinant: negative orbital index -7"},
        {"single_excite particle", [&] { d.single_excite(0, -3, true); },
         "Determinant: negative orbital index -3"},
        {"double_excite particle", [&] { d.double_excite(0, 0, 2, -2, true, false); },
         "Determinant: negative orbital index -2"},
        {"lowest int", [] { Determinant({std::numeric_limits<int>::min()}, {}); },
         "Determinant: negative orbital index -2147483648"},
    };
    // The lowest int in the last case has no positive counterpart, since negating it overflows.
    // The message must still print it in full.
    for (Case const& c : cases)
        EXPECT_EQ(thrown_text<std::invalid_argument>(c.run), c.message) << c.name;
}

TEST(CIInputs, HugeOrbitalCountsWhereTheIntegralsKnowBetter) {
    auto data = nivra_test::read_fcidump("tests/data/ci/h2o_sto3g.fcidump");
    // Full CI asked for a billion orbitals over 7-orbital integrals.
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { FCI(data.ints, 1000000000, 5, 5); }),
              "FCI: integrals cover 7 orbitals, 1000000000 requested");
    // The on-the-fly product with n_orb far above the integrals: replacements into
    // orbitals without integrals contribute nothing, so the product is that of
    // n_orb = 7 (and no billion-entry orbital lists are built).
    std::vector<Determinant> const dets = FCI(data.ints, 7, 5, 5).generate_all_determinants();
    std::unordered_map<Determinant, int> map;
    // The map gives each determinant its position in dets, which is also its index in the
    // coefficient vector. It is handed over by pointer below, so it has to stay alive while huge
    // is used.
    for (int i = 0; i < static_cast<int>(dets.size()); ++i) map.emplace(dets[i], i);
    DavidsonSolver huge(DavidsonOptions{1, 20, 1e-10, 1e-8, false});
    huge.set_onthefly_mode(true, 1000000000, &map);
    // Any vector would do, because both products are taken of the same one and compared element by
    // element.
    Eigen::VectorXd const c = Eigen::VectorXd::Random(441);
    // This reference product takes no orbital count, so the oversized n_orb cannot affect it.
    Eigen::VectorXd const ref = sigma_vector(dets, c, data.ints);
    EXPECT_LT((huge.compute_sigma(dets, c, data.ints) - ref).cwiseAbs().maxCoeff(), 1e-12);
    // Strings are single words.
    EXPECT_EQ(thrown_text<std::invalid_argument>([] { StringCISpace(1000000000, 1, 1); }),
              "SpinStrings: need 0 <= electrons <= orbitals <= 64, got 1 electrons in "
              "1000000000 orbitals");
}

namespace {

struct CoverDets {
    const char* label;
    std::vector<Determinant> dets;
    const char* error;  // after "DavidsonSolver::<entry>: "; empty: accepted
};

class DavidsonRecordCover : public ::testing::TestWithParam<CoverDets> {};

}  // namespace

TEST_P(DavidsonRecordCover, DeterminantsMustStayInsideTheIntegrals) {
    // A 3-orbital record; the Slater-Condon rules read its blocks without bounds checks.
    auto const& c = GetParam();
    CIIntegrals const ints = record(3, 3, 3, 3, 3);
    DavidsonSolver solver(DavidsonOptions{20, 10, 1e-10, 1e-8, false});
    // The guess has one non-zero entry per determinant, so neither the length check nor the
    // zero-norm check can fire in place of the one under test.
    Eigen::VectorXd const guess = Eigen::VectorXd::Ones(static_cast<Eigen::Index>(c.dets.size()));
    CaptureStream quiet(std::cout, StreamFormat::Restore);
    // The three entry points share the wording after their own name, so the case stores the common
    // part and this helper adds the prefix. An empty error expects a normal return.
    auto expect = [&](std::string const& entry, std::string const& what) {
        EXPECT_EQ(what, *c.error ? "DavidsonSolver::" + entry + ": " + c.error : "<no exception>") << entry;
    };
    expect("solve", thrown_text<std::invalid_argument>([&] { solver.solve(c.dets, ints, guess); }));
    // solve_multiple gets no guess, just the number of roots, so its check has to rest on the
    // determinants and the record alone.
    expect("solve_multiple", thrown_text<std::invalid_argument>([&] { solver.solve_multiple(c.dets, ints, 1); }));
    expect("compute_sigma", thrown_text<std::invalid_argument>([&] { solver.compute_sigma(c.dets, guess, ints); }));
}

// Three orbitals are numbered 0 to 2, so orbital 3 in beta_outside is the first one past the end.
// The determinant number in the message counts from 0: in far_outside the third entry is reported
// as determinant 2.
INSTANTIATE_TEST_SUITE_P(
    Records, DavidsonRecordCover,
    ::testing::Values(
        CoverDets{"alpha_outside", {Determinant({0}, {0}), Determinant({5}, {0})},
                  "determinant 1 occupies orbital 5, the integrals cover 3 orbitals"},
        CoverDets{"beta_outside", {Determinant({0}, {3})}, "determinant 0 occupies orbital 3, the integrals cover 3 orbitals"},
        CoverDets{"far_outside", {Determinant({0}, {0}), Determinant({1}, {0}), Determinant({200}, {0})},
                  "determinant 2 occupies orbital 200, the integrals cover 3 orbitals"},
        CoverDets{"inside", {Determinant({0}, {0}), Determinant({1}, {0}), Determinant({2}, {2})}, ""}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(CIInputs, DavidsonChecksOnlyTheBlocksItReads) {
    // One alpha electron needs h_alpha alone; the same determinants with a beta electron
    // also need the opposite-spin block, here too small.
    CIIntegrals ints = record(4, 4, 0, 0, 2);
    DavidsonSolver solver(DavidsonOptions{20, 10, 1e-10, 1e-8, false});
    CaptureStream quiet(std::cout, StreamFormat::Restore);
    std::vector<Determinant> const one = {Determinant({0}, {}), Determinant({3}, {})};
    // Orbital 3 lies inside the 4-orbital h_alpha. Without a second electron no two-electron block
    // is needed, so the empty same-spin blocks and the short eri_ab must not cause a refusal.
    EXPECT_NO_THROW(solver.compute_sigma(one, Eigen::VectorXd::Ones(2), ints));
    std::vector<Determinant> const two = {Determinant({0}, {0}), Determinant({3}, {0})};
    // Determinant 0 occupies orbital 0 in both spins and fits into the 2-orbital eri_ab;
    // determinant 1 has its alpha electron in orbital 3 and is the one reported.
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { solver.compute_sigma(two, Eigen::VectorXd::Ones(2), ints); }),
              "DavidsonSolver::compute_sigma: determinant 1 occupies orbital 3, the integrals cover 2 orbitals");
}

TEST(CIInputs, AnalysisCoefficientLength) {
    CIIntegrals const empty;
    FCI f(empty, 4, 1, 1);
    // One electron per spin in four orbitals gives 4 · 4 = 16 determinants, against the 3
    // coefficients passed below.
    std::vector<Determinant> const dets = f.generate_all_determinants();
    FCIResult r;
    CaptureStream cap(std::cout, StreamFormat::Restore);
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { f.analyze_wavefunction(Eigen::VectorXd::Ones(3), dets, r); }),
              "FCI::analyze_wavefunction: 3 coefficients for 16 determinants");
}

TEST(CIInputs, BinomialsPast63) {
    // Exact values (Python's math.comb); the old unsigned 64-bit recurrence wrapped
    // from n = 63 on. Past 64 bits the value saturates.
    struct Case {
        int n, k;
        uint64_t value;
    };
    // All 64 bits set, 18446744073709551615. C(67,33) still fits below it, while C(68,34) is twice
    // as large and does not.
    uint64_t const sat = ~uint64_t{0};
    for (Case c : {Case{62, 31, 465428353255261088ULL}, Case{63, 31, 916312070471295267ULL},
                   Case{64, 32, 1832624140942590534ULL}, Case{66, 33, 7219428434016265740ULL},
                   Case{67, 33, 14226520737620288370ULL}, Case{68, 34, sat},
                   Case{1000, 500, sat}, Case{100, 3, 161700}, Case{7, -1, 1}}) {
        EXPECT_EQ(fci_binomial(c.n, c.k), c.value) << c.n << " " << c.k;
    }
    // C(64,32) fits into 64 bits by itself but its square does not, so the product of the two
    // binomials has to saturate as well.
    EXPECT_EQ(fci_determinant_count(64, 32, 32), sat);
    // Saturation keeps an overflowing count above the limit; a wrapped product could land below it
    // and pass as feasible.
    EXPECT_FALSE(is_fci_feasible(64, 32, 32, FCI::max_determinants));
    EXPECT_FALSE(is_fci_feasible(100, 50, 50, FCI::max_determinants));
}

TEST(CIInputs, TooLargeMessageCountsRight) {
    // C(64,32)^2 = 3358511241965567934376258434786405156 (exact, past 64 bits); with
    // a binomial itself past 64 bits the message gives the bound.
    struct Case {
        int n, na, nb;
        const char* count;
    };
    // The record covers no orbitals, yet the expected error is about the size of the space, so
    // compute must check the determinant count before the integral cover.
    CIIntegrals const empty;
    // In the 40-orbital case both binomials fit into 64 bits and just their product does not, so
    // the exact count is still printed. C(70,35) alone is past 64 bits, which leaves the bound.
    for (Case c : {Case{64, 32, 32, "3358511241965567934376258434786405156"},
                   Case{40, 20, 19, "18096824293069610088000"},
                   Case{70, 35, 35, "more than 18446744073709551615"}}) {
        FCI f(empty, c.n, c.na, c.nb);
        CaptureStream cap(std::cout, StreamFormat::Restore);
        EXPECT_EQ(thrown_text<std::runtime_error>([&] { f.compute(); }),
                  std::string("FCI too large: ") + c.count +
                      " determinants. Maximum 5000000 allowed.");
        // The estimate is printed before the exception is thrown. The newline in the pattern makes
        // the whole number match, so extra trailing digits would fail.
        EXPECT_NE(cap.str().find(std::string("Estimated determinants: ") + c.count + "\n"),
                  std::string::npos);
    }
}
