// SA-CASSCF, CASPT2 and UNO inputs that used to crash, run to the iteration limit or
// "converge" to energies of no state of the molecule: each must now be refused by name,
// and a run on an unconverged reference must say so on stderr.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcscf/mcscf_fixtures.hpp"
#include "nivra/mcscf/canonical_sacasscf.hpp"
#include "nivra/mcscf/caspt2.hpp"
#include "nivra/mcscf/cholesky_sacasscf.hpp"
#include "nivra/mcscf/uno.hpp"

using namespace mcscf_fixtures;
using nivra::mcscf::ActiveSpace;
using nivra::mcscf::CanonicalSACASPT2;
using nivra::mcscf::CanonicalSACASSCF;
using nivra::mcscf::CASPT2Config;
using nivra::mcscf::CholeskySACASPT2;
using nivra::mcscf::CholeskySACASSCF;
using nivra::mcscf::SACASConfig;
using nivra::mcscf::SACASResult;
using test_support::CaptureStream;
using test_support::thrown_text;

namespace {

// Comparisons with NaN are false, so a test such as x <= 0 lets it pass; checks have to ask for a
// finite value explicitly.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Built on first use and shared by the whole program, so the SCF is done once. Cases that damage
// an input work on copies of its results.
System& water() {
    static System s(water_yz(), "6-31G");
    return s;
}

// The same water with one hydrogen moved by 0.3 bohr: same basis size, other integrals.
System& moved_water() {
    // The lambda runs once, when the static is initialised, and shifts a local copy of the
    // molecule before the SCF. Orbitals, densities and vectors from here have the right shape for
    // water() but belong to other integrals.
    static System s = [] {
        nivra::Molecule m = water_yz();
        m.atom(1).y += 0.3;
        return System(m, "6-31G");
    }();
    return s;
}

// One inactive, six active and six virtual orbitals make up the 13 functions of 6-31G, and 2 * 1 +
// 8 electrons make up the 10 of water.
ActiveSpace cas86() { return ActiveSpace(1, 6, 6, 8); }

// Ordinary thresholds suffice, since most tests here look at messages and not at accurate
// energies.
SACASConfig quiet(int n_states = 1) { return quiet_config(n_states, 1e-8, 1e-5); }

// Which driver a case runs; both share the checks, each names itself.
enum class Driver { Canonical, Cholesky };

// The basis is taken from water() whatever molecule or engine is passed, so a case can disagree
// with it in one input at a time. The orbitals go in as a plain matrix, which lets a case supply
// damaged ones.
void run(Driver d, nivra::Molecule const& mol, std::shared_ptr<nivra::IntegralEngine> engine,
         ActiveSpace const& as, SACASConfig const& c, Eigen::MatrixXd const& C0) {
    System& s = water();
    if (d == Driver::Canonical)
        CanonicalSACASSCF(mol, *s.basis, std::move(engine), as, c).compute(C0);
    else
        CholeskySACASSCF(mol, *s.basis, std::move(engine), as, c).compute(C0);
}

}  // namespace

// One bad input for one driver, with the text it must be refused with.
struct SacasCase {
    std::string label;
    Driver driver;
    // Stored as a function and called in the test body, so the exception is raised where the test
    // can catch it and not while the list of cases is built.
    std::function<void(Driver)> call;
    std::string error;  // after "<driver name>: "; a text ending in "..." is a prefix
};

// what == who + ": " + error (or "::compute: "), or begins so when error ends in "...".
bool names(std::string const& what, std::string const& who, std::string error) {
    // The marker counts only when other text precedes it; a bare "..." would be compared
    // literally.
    bool const prefix = error.size() > 3 && error.compare(error.size() - 3, 3, "...") == 0;
    if (prefix) error.resize(error.size() - 3);
    // Both heads are accepted because a setting is refused by the constructor and the other inputs
    // by compute, and the two name themselves differently.
    for (std::string const& head : {who + ": ", who + "::compute: "}) {
        std::string const want = head + error;
        // A backward search from position 0 matches only at the start, which makes it a prefix
        // test. Without the marker the whole text has to agree.
        if (prefix ? what.rfind(want, 0) == 0 : what == want) return true;
    }
    return false;
}

class SacasRefusal : public ::testing::TestWithParam<SacasCase> {};

TEST_P(SacasRefusal, ThrowsInvalidArgumentNamingTheInput) {
    auto const& c = GetParam();
    std::string const who = c.driver == Driver::Canonical ? "CanonicalSACASSCF" : "CholeskySACASSCF";
    // The expected type is part of the check: these refusals must be std::invalid_argument.
    std::string const what = thrown_text<std::invalid_argument>([&] { c.call(c.driver); });
    // Settings are refused at construction (plain class name), the rest at compute.
    EXPECT_TRUE(names(what, who, c.error)) << what;
}

namespace {

// Builds a case in which a single setting is bad. Everything else is valid, so the refusal can
// only come from what edit changed.
SacasCase setting(std::string label, Driver d, std::function<void(SACASConfig&)> edit, const char* error) {
    return SacasCase{label, d,
                     [edit](Driver drv) {
                         // Two states, so that the cases with two weights have a matching count
                         // and reach the check on the values.
                         SACASConfig c = quiet(2);
                         edit(c);
                         run(drv, water().mol, water().engine, cas86(), c, water().rhf.C_alpha);
                     },
                     error};
}

// Builds a case with bad starting orbitals. They come from a function because they are derived
// from the SCF of water, which then runs with the test and not while the cases are listed.
SacasCase start(std::string label, Driver d, std::function<Eigen::MatrixXd()> orbitals, const char* error) {
    return SacasCase{label, d,
                     [orbitals](Driver drv) {
                         run(drv, water().mol, water().engine, cas86(), quiet(), orbitals());
                     },
                     error};
}

// The size of the deviation depends on the integrals, so the text ends in the prefix marker before
// the number.
constexpr const char* kNotOrthonormal =
    "the starting orbitals are not orthonormal in the overlap metric (largest |C^T S C - 1| = ...";

// Copies the orbitals and spoils one element; the expected message names the same row 3 and column
// 2.
Eigen::MatrixXd with_nan() {
    Eigen::MatrixXd C = water().rhf.C_alpha;
    C(3, 2) = kNaN;
    return C;
}

std::vector<SacasCase> sacas_cases() {
    std::vector<SacasCase> out;
    // Every input is tried with both drivers, so a check that exists in only one of them shows up
    // as a failure of the other.
    for (Driver d : {Driver::Canonical, Driver::Cholesky}) {
        // The labels become test names, which must be unique within the suite and may hold only
        // letters, digits and underscores; the tag keeps the two drivers apart.
        std::string const tag = d == Driver::Canonical ? "Canonical_" : "Cholesky_";
        auto name = [&](const char* s) { return tag + s; };
        // The message carries the zero-based index of the bad weight: 0 here, 1 in the next case.
        out.push_back(setting(name("InfiniteWeight"), d, [](SACASConfig& c) { c.weights = {kInf, 1.0}; },
                              "state weight 0 is not finite (inf)"));
        out.push_back(setting(name("NaNWeight"), d, [](SACASConfig& c) { c.weights = {0.5, kNaN}; },
                              "state weight 1 is not finite (nan)"));
        out.push_back(setting(name("NaNDamping"), d, [](SACASConfig& c) { c.rotation_damping = kNaN; },
                              "rotation_damping must be finite and positive, got nan"));
        // Zero is finite but not positive, so this covers the other half of the rule that NaN
        // tests above.
        out.push_back(setting(name("ZeroDamping"), d, [](SACASConfig& c) { c.rotation_damping = 0.0; },
                              "rotation_damping must be finite and positive, got 0"));
        out.push_back(setting(name("NegativeEnergyThreshold"), d, [](SACASConfig& c) { c.e_thresh = -1e-8; },
                              "e_thresh must be finite and positive, got -1e-08"));
        out.push_back(setting(name("NaNGradientThreshold"), d, [](SACASConfig& c) { c.grad_thresh = kNaN; },
                              "grad_thresh must be finite and positive, got nan"));
        out.push_back(start(name("NaNInStartingOrbitals"), d, with_nan,
                            "the starting orbitals hold a non-finite element (nan) at row 3, column 2"));
        // For a unit matrix C^T S C is the overlap matrix itself, which differs from the unit
        // matrix because basis functions on neighbouring atoms overlap. The call to eval turns the
        // lazy Eigen expression into a plain matrix.
        out.push_back(start(name("UnitMatrix"), d, [] { return Eigen::MatrixXd::Identity(13, 13).eval(); },
                            kNotOrthonormal));
        // Doubling the orbitals multiplies C^T S C by 4, so the diagonal is 4 and the deviation 4
        // - 1 = 3. That is known in advance, so the whole message can be compared.
        out.push_back(start(name("DoubledOrbitals"), d, [] { return (2.0 * water().rhf.C_alpha).eval(); },
                            "the starting orbitals are not orthonormal in the overlap metric (largest |C^T S C - "
                            "1| = 3.00e+00, tolerance 1e-6)"));
        // These orbitals are orthonormal in the overlap of their own geometry, so only a test with
        // the overlap of this molecule can expose them.
        out.push_back(start(name("OrbitalsOfAnotherGeometry"), d, [] { return moved_water().rhf.C_alpha; },
                            kNotOrthonormal));
        // One inactive orbital holds 2 electrons and the active space 4, which leaves 4 of the 10
        // unplaced.
        out.push_back(SacasCase{name("ActiveSpaceShortOfElectrons"), d,
                                [](Driver drv) {
                                    run(drv, water().mol, water().engine, ActiveSpace(1, 4, 2, 4), quiet(),
                                        water().rhf.C_alpha);
                                },
                                "1 inactive orbitals and 4 active electrons hold 6 electrons, the molecule has 10"});
        // A null engine must give a message, not a crash on its first use.
        out.push_back(SacasCase{name("NoEngine"), d,
                                [](Driver drv) {
                                    run(drv, water().mol, nullptr, cas86(), quiet(), water().rhf.C_alpha);
                                },
                                "no integral engine"});
        // The engine has the same number of functions as the right one, so the sizes agree and
        // only a comparison of atoms, positions and shells can tell them apart.
        out.push_back(SacasCase{name("EngineOfAnotherGeometry"), d,
                                [](Driver drv) {
                                    run(drv, water().mol, moved_water().engine, cas86(), quiet(),
                                        water().rhf.C_alpha);
                                },
                                "the integral engine was built for another molecule or basis set (atoms, "
                                "positions or shells differ)"});
    }
    return out;
}

}  // namespace

// The last argument turns each label into the test name, so a failure shows which input was
// accepted.
INSTANTIATE_TEST_SUITE_P(Inputs, SacasRefusal, ::testing::ValuesIn(sacas_cases()),
                         [](auto const& info) { return info.param.label; });

TEST(SacasRefusal, CholeskyThresholdMustBeFiniteAndPositive) {
    // The three values fail in different ways: not a number, zero, and negative. The constructor
    // alone must throw, since compute is not called.
    for (double t : {kNaN, 0.0, -1e-6}) {
        SACASConfig c = quiet();
        c.cholesky_thresh = t;
        std::string const what = thrown_text<std::invalid_argument>(
            [&] { CholeskySACASSCF(water().mol, *water().basis, water().engine, cas86(), c); });
        // Only the text before the value is compared, because the value differs in each round.
        EXPECT_EQ(what.rfind("CholeskySACASSCF: cholesky_thresh must be finite and positive, got ", 0), 0u) << what;
    }
}

// Vectors of another geometry fit every shape check; they gave a plausible, wrong energy.
TEST(SacasRefusal, CholeskyVectorsOfAnotherGeometry) {
    // The vectors are made without running an optimisation; ensure_cholesky_vectors is enough to
    // fill them.
    CholeskySACASSCF other(moved_water().mol, *moved_water().basis, moved_water().engine, cas86(), quiet());
    other.ensure_cholesky_vectors();
    std::string const what = thrown_text<std::invalid_argument>([&] {
        CholeskySACASSCF(water().mol, *water().basis, water().engine, cas86(), quiet(), other.cholesky_vectors())
            .compute(water().rhf);
    });
    // The vectors must give back the diagonal integrals as sums of squares of their elements, and
    // those change with the geometry. The size of the error is not fixed here, so the text on
    // either side of it is checked separately.
    EXPECT_EQ(what.rfind("CholeskySACASSCF::compute: the Cholesky vectors do not reproduce this molecule's "
                         "integrals (diagonal off by up to ", 0),
              0u)
        << what;
    EXPECT_NE(what.find(" Eh); vectors of another geometry or basis set?"), std::string::npos) << what;

    // The molecule's own vectors, handed in, are accepted and give the psi4 CAS(8,6) energy.
    SACASConfig tight = quiet_config(1, 1e-10, 1e-6);
    // The accepted vectors have to be accurate, because the energy is compared to 1e-7 below.
    tight.cholesky_thresh = 1e-10;
    CholeskySACASSCF exact(water().mol, *water().basis, water().engine, cas86(), tight);
    exact.ensure_cholesky_vectors();
    // Receives vectors made by another driver for the same molecule, which shows that the geometry
    // check does not reject valid ones.
    SACASResult const r =
        CholeskySACASSCF(water().mol, *water().basis, water().engine, cas86(), tight, exact.cholesky_vectors())
            .compute(water().rhf);
    EXPECT_NEAR(r.e_avg, kWaterCas86, 1e-7);
}

// A CAS whose determinants cannot fit in memory used to end in std::bad_alloc.
TEST(SacasRefusal, ActiveSpaceTooLargeForMemory) {
    // cc-pVDZ gives water 24 functions, matching 0 + 20 + 4. The basis is larger so that a space
    // of 20 active orbitals fits at all.
    static System big(water_yz(), "cc-pVDZ");
    for (Driver d : {Driver::Canonical, Driver::Cholesky}) {
        // A runtime_error and not an invalid_argument: the input is consistent, and whether it
        // fits depends on the machine.
        std::string const what = thrown_text<std::runtime_error>([&] {
            if (d == Driver::Canonical)
                CanonicalSACASSCF(big.mol, *big.basis, big.engine, ActiveSpace(0, 20, 4, 10), quiet())
                    .compute(big.rhf);
            else
                CholeskySACASSCF(big.mol, *big.basis, big.engine, ActiveSpace(0, 20, 4, 10), quiet())
                    .compute(big.rhf);
        });
        std::string const who = d == Driver::Canonical ? "CanonicalSACASSCF" : "CholeskySACASSCF::compute";
        // Five alpha and five beta electrons in 20 orbitals give C(20,5) = 15504 strings each, and
        // 15504 * 15504 = 240374016 determinants. The memory figures vary between machines, so
        // only the text around them is compared.
        EXPECT_EQ(what.rfind(who + ": CAS(10,20) has 240374016 determinants and needs about ", 0), 0u) << what;
        EXPECT_NE(what.find(" GB available; choose a smaller active space"), std::string::npos) << what;
    }
}

// ---------------------------------------------------------------------------
// Unconverged runs and references: warned about on stderr at every print level, never
// refused.

TEST(SacasWarnings, UnconvergedRunWarns) {
    // The warning must not depend on the print level, so a silent run is tested along with the
    // talkative ones.
    for (int print_level : {-1, 0, 1}) {
        SACASConfig c = quiet();
        // Two iterations are too few for these thresholds, so the run ends unconverged but still
        // returns a result.
        c.max_iter = 2;
        c.print_level = print_level;
        CaptureStream out(std::cout, test_support::StreamFormat::Restore);
        // Standard error is captured apart from standard output, so the iteration log cannot mix
        // with the warning and the exact comparison holds.
        CaptureStream err(std::cerr);
        SACASResult const r =
            CanonicalSACASSCF(water().mol, *water().basis, water().engine, cas86(), c).compute(water().rhf);
        EXPECT_FALSE(r.converged);
        EXPECT_EQ(err.str(),
                  "WARNING: SA-CASSCF did not converge in 2 macro-iterations; its energies and orbitals are not "
                  "stationary\n")
            << print_level;
    }
}

// The counterpart of the warning tests: a warning printed without cause would fail here.
TEST(SacasWarnings, ConvergedRunFromAConvergedReferenceIsSilent) {
    CaptureStream err(std::cerr);
    SACASResult const r =
        CanonicalSACASSCF(water().mol, *water().basis, water().engine, cas86(), quiet()).compute(water().rhf);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(err.str(), "");
}

TEST(SacasWarnings, UnconvergedScfReferenceWarns) {
    // A copy with only its record changed. The orbitals are still the converged ones, which is why
    // the run can reach convergence below although it warns.
    nivra::SCFResult scf = water().rhf;
    scf.converged = false;
    scf.iterations = 4;
    for (Driver d : {Driver::Canonical, Driver::Cholesky}) {
        // Opened anew for each driver, so that each text holds the warning of one run.
        CaptureStream err(std::cerr);
        SACASResult r;
        if (d == Driver::Canonical)
            r = CanonicalSACASSCF(water().mol, *water().basis, water().engine, cas86(), quiet()).compute(scf);
        else
            r = CholeskySACASSCF(water().mol, *water().basis, water().engine, cas86(), quiet()).compute(scf);
        std::string const who = d == Driver::Canonical ? "CanonicalSACASSCF" : "CholeskySACASSCF::compute";
        EXPECT_EQ(err.str(), "WARNING: " + who + " starts from an unconverged SCF reference (stopped after 4 "
                                                  "iterations)\n");
        EXPECT_TRUE(r.converged);  // the run itself goes on
    }
}

// ---------------------------------------------------------------------------
// CASPT2: non-finite input gave NaN energies, an infinite shift 0, a shift equal to a
// denominator 2.0e8 Eh, and a missing state density was replaced by a unit matrix.

namespace {

// A two-state result computed once and shared by the CASPT2 tests. It is returned as const, so a
// test that wants to damage it has to take a copy.
SACASResult const& sa2() {
    static SACASResult const r =
        CanonicalSACASSCF(water().mol, *water().basis, water().engine, cas86(), quiet(2)).compute(water().rhf);
    return r;
}

// Prints little and applies no shift unless the caller gives one.
CASPT2Config pt2_quiet(double shift = 0.0) {
    CASPT2Config c;
    c.print_level = 0;
    c.shift = shift;
    return c;
}

// Runs CASPT2 with inputs that are valid apart from what the caller changed. The engine reaches
// only the canonical class; the Cholesky one gets the vectors of water instead, whatever engine is
// passed.
void run_pt2(Driver d, SACASResult const& r, CASPT2Config const& c,
             std::shared_ptr<nivra::IntegralEngine> engine = water().engine) {
    // Made on the first call, for either driver, and kept for the rest of the program, so the
    // cases do not repeat the decomposition.
    static std::vector<Eigen::VectorXd> const vectors = [] {
        CholeskySACASSCF chol(water().mol, *water().basis, water().engine, cas86(), quiet());
        chol.ensure_cholesky_vectors();
        return chol.cholesky_vectors();
    }();
    if (d == Driver::Canonical)
        CanonicalSACASPT2(r, std::move(engine), *water().basis, cas86(), c).compute();
    else
        CholeskySACASPT2(r, vectors, water().nbf, cas86(), c).compute();
}

}  // namespace

// One damaged input for CASPT2. The edit may change the reference result, the configuration or
// both.
struct Pt2Case {
    std::string label;
    Driver driver;
    std::function<void(SACASResult&, CASPT2Config&)> edit;
    std::string error;  // the whole text, or its beginning when it ends in "..."
};

class Caspt2Refusal : public ::testing::TestWithParam<Pt2Case> {};

TEST_P(Caspt2Refusal, ThrowsInvalidArgumentNamingTheInput) {
    auto const& c = GetParam();
    // A fresh copy for each case, so damage done by one edit cannot reach the next through the
    // shared result.
    SACASResult r = sa2();
    CASPT2Config config = pt2_quiet();
    // The edit runs outside thrown_text, so only an exception from CASPT2 itself can satisfy the
    // test.
    c.edit(r, config);
    CaptureStream out(std::cout, test_support::StreamFormat::Restore);
    std::string const what = thrown_text<std::invalid_argument>([&] { run_pt2(c.driver, r, config); });
    std::string want = c.error;
    // The same prefix convention as in names(), but the class name is already part of the expected
    // text.
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
        want.resize(want.size() - 3);
        EXPECT_EQ(what.rfind(want, 0), 0u) << what;
    } else {
        EXPECT_EQ(what, want);
    }
}

namespace {

std::vector<Pt2Case> pt2_cases() {
    std::vector<Pt2Case> out;
    for (Driver d : {Driver::Canonical, Driver::Cholesky}) {
        std::string const cls = d == Driver::Canonical ? "CanonicalSACASPT2" : "CholeskySACASPT2";
        std::string const tag = cls + "_";
        out.push_back({tag + "NaNShift", d, [](SACASResult&, CASPT2Config& c) { c.shift = kNaN; },
                       cls + ": shift must be finite, got nan"});
        out.push_back({tag + "InfiniteShift", d, [](SACASResult&, CASPT2Config& c) { c.shift = kInf; },
                       cls + ": shift must be finite, got inf"});
        // For the excitation from orbitals (0, 0) to (7, 7) the denominator is 2 e_0 - 2 e_7 -
        // shift, which this shift makes zero. Orbital 7 is the first virtual one because 1 + 6
        // orbitals precede it. The value left by rounding is not predictable, so the message is
        // matched up to it.
        out.push_back({tag + "ShiftOnADenominator", d,
                       [](SACASResult& r, CASPT2Config& c) {
                           // inactive 0 twice into the first virtual (orbital 7) twice
                           c.shift = 2.0 * r.orbital_energies[0] - 2.0 * r.orbital_energies[7];
                       },
                       "CASPT2: the denominator e_p + e_q - e_r - e_s - shift of orbitals (0, 0, 7, 7) is ..."});
        // Two states need two densities; removing the last leaves one, and the message reports
        // both counts.
        out.push_back({tag + "MissingStateDensity", d, [](SACASResult& r, CASPT2Config&) { r.rdm1_states.pop_back(); },
                       cls + "::compute: 2 states but 1 active densities (rdm1_states) in the SA-CASSCF result"});
        out.push_back({tag + "NaNOrbitalEnergy", d,
                       [](SACASResult& r, CASPT2Config&) { r.orbital_energies[3] = kNaN; },
                       cls + "::compute: orbital energy 3 is not finite (nan)"});
        // The message does not name the position, unlike the one for a bad starting orbital in the
        // SA-CASSCF drivers.
        out.push_back({tag + "NaNInOrbitals", d, [](SACASResult& r, CASPT2Config&) { r.C_mo(4, 4) = kNaN; },
                       cls + "::compute: C_mo holds a non-finite element"});
        // The damage is in the second state, so a check that looked at the first density only
        // would miss it.
        out.push_back({tag + "NaNInDensity", d, [](SACASResult& r, CASPT2Config&) { r.rdm1_states[1](0, 1) = kNaN; },
                       cls + "::compute: the active density of state 1 is not finite"});
    }
    // Listed for the canonical class alone, since testing orthonormality needs the overlap: that
    // class receives the basis and engine, while the Cholesky one receives only vectors and the
    // number of functions.
    out.push_back({"CanonicalSACASPT2_OrbitalsOfAnotherGeometry", Driver::Canonical,
                   [](SACASResult& r, CASPT2Config&) { r.C_mo = moved_water().rhf.C_alpha; },
                   "CanonicalSACASPT2::compute: C_mo is not orthonormal in the overlap metric (largest |C^T S C - 1| = ..."});
    return out;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Inputs, Caspt2Refusal, ::testing::ValuesIn(pt2_cases()),
                         [](auto const& info) { return info.param.label; });

// The result and the basis belong to water() and only the engine to the other geometry, so the
// refusal must come from comparing the engine with the basis.
TEST(Caspt2Refusal, EngineOfAnotherGeometry) {
    std::string const what = thrown_text<std::invalid_argument>(
        [&] { run_pt2(Driver::Canonical, sa2(), pt2_quiet(), moved_water().engine); });
    EXPECT_EQ(what, "CanonicalSACASPT2::compute: the integral engine was built for another basis set or geometry "
                    "(shells or their centres differ)");
}

TEST(Caspt2Warnings, UnconvergedReferenceWarnsAndRuns) {
    // Only the convergence record is altered. The orbitals and densities are still good, so the
    // calculation must warn and then finish.
    SACASResult r = sa2();
    r.converged = false;
    r.n_iterations = 7;
    for (Driver d : {Driver::Canonical, Driver::Cholesky}) {
        std::string const cls = d == Driver::Canonical ? "CanonicalSACASPT2" : "CholeskySACASPT2";
        CaptureStream out(std::cout, test_support::StreamFormat::Restore);
        CaptureStream err(std::cerr);
        EXPECT_NO_THROW(run_pt2(d, r, pt2_quiet()));
        EXPECT_EQ(err.str(), "WARNING: " + cls +
                                 " starts from an unconverged SA-CASSCF reference (stopped after 7 macro-iterations)\n");
    }
    // The same call with the unaltered reference must stay silent, which ties the warning to the
    // converged flag.
    CaptureStream err(std::cerr);
    run_pt2(Driver::Canonical, sa2(), pt2_quiet());
    EXPECT_EQ(err.str(), "");
}

// ---------------------------------------------------------------------------
// UNO: densities of another geometry, with NaN or not symmetric gave occupations summing
// to 9.1 or 23.9 electrons, or negative ones.

struct UnoCase {
    std::string label;
    // Changes the copied SCF record before either class sees it.
    std::function<void(nivra::SCFResult&)> edit;
    std::string error;  // after "<class>: "; a text ending in "..." is a prefix
};

class UnoRefusal : public ::testing::TestWithParam<UnoCase> {};

TEST_P(UnoRefusal, BothClassesThrowNamingTheDensity) {
    auto const& c = GetParam();
    // Both classes below receive the same edited copy, and the shared SCF result stays intact.
    nivra::SCFResult r = water().rhf;
    c.edit(r);
    // The two classes take the same arguments, so one loop can demand the same text from both with
    // only the class name changed.
    for (std::string cls : {"CanonicalUNO", "CholeskyUNO"}) {
        CaptureStream out(std::cout, test_support::StreamFormat::Restore);
        std::string const what = thrown_text<std::invalid_argument>([&] {
            if (cls == "CanonicalUNO")
                nivra::mcscf::CanonicalUNO(r, water().engine, water().nbf).compute();
            else
                nivra::mcscf::CholeskyUNO(r, water().engine, water().nbf).compute();
        });
        std::string want = cls + ": " + c.error;
        // No length test is needed before the subtraction, because the text already begins with
        // the class name.
        if (want.compare(want.size() - 3, 3, "...") == 0) {
            want.resize(want.size() - 3);
            EXPECT_EQ(what.rfind(want, 0), 0u) << what;
        } else {
            EXPECT_EQ(what, want);
        }
    }
}

// The cases separate the checks on a density: electron count, finite elements and symmetry.
// Scaling P_beta by 0.9 leaves it finite and symmetric, so only the trace with the overlap reveals
// it, 0.9 * 5 = 4.5 electrons instead of 5.
INSTANTIATE_TEST_SUITE_P(
    Inputs, UnoRefusal,
    ::testing::Values(
        UnoCase{"DensityOfAnotherGeometry", [](nivra::SCFResult& r) { r.P_alpha = moved_water().rhf.P_alpha; },
                "P_alpha holds ..."},
        UnoCase{"NaNInDensity", [](nivra::SCFResult& r) { r.P_beta(2, 3) = kNaN; },
                "P_beta holds a non-finite element"},
        UnoCase{"NotSymmetric",
                [](nivra::SCFResult& r) {
                    // Opposite changes of 0.4 make the two elements differ by 0.8. Their
                    // contributions to tr(P S) cancel because S is symmetric, so the electron
                    // count stays right and only the symmetry check can catch it.
                    r.P_alpha(0, 5) += 0.4;
                    r.P_alpha(5, 0) -= 0.4;
                },
                "P_alpha is not symmetric (largest |P - P^T| = 8.00e-01)"},
        UnoCase{"TooFewElectrons", [](nivra::SCFResult& r) { r.P_beta *= 0.9; },
                "P_beta holds 4.500000 electrons (tr(P S)), the record says 5; densities of another geometry or "
                "basis?"}),
    [](auto const& info) { return info.param.label; });

TEST(UnoWarnings, UnconvergedReferenceWarns) {
    nivra::SCFResult r = water().rhf;
    // The densities stay valid, so nothing is refused and the altered record alone triggers the
    // warning. The count of 101 must reappear in the text.
    r.converged = false;
    r.iterations = 101;
    CaptureStream out(std::cout, test_support::StreamFormat::Restore);
    CaptureStream err(std::cerr);
    nivra::mcscf::CholeskyUNO(r, water().engine, water().nbf).compute();
    EXPECT_EQ(err.str(), "WARNING: CholeskyUNO starts from an unconverged SCF reference (stopped after 101 iterations)\n");
}
