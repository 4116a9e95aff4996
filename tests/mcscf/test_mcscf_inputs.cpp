// Malformed inputs of the multiconfigurational tools: orbital steps of the wrong length,
// weights and settings of the generic driver (also edited after construction), results
// of another calculation, determinant lists with repeats or electrons outside the
// orbitals, and orbital files on links, pipes, long names and two threads at once.
// Each case read or wrote out of bounds, printed a wrong number or damaged a file
// before; now it gives the right answer or a clear error.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcscf/mcscf_fixtures.hpp"
#include "nivra/mcscf/active_space.hpp"
#include "nivra/mcscf/canonical_sacasscf.hpp"
#include "nivra/mcscf/cholesky_sacasscf.hpp"
#include "nivra/mcscf/external_space.hpp"
#include "nivra/mcscf/generic_sacasscf.hpp"
#include "nivra/mcscf/multi_root_ci.hpp"
#include "mcscf/detail/sacasscf_core.hpp"
#include "nivra/mcscf/uno.hpp"

using namespace mcscf_fixtures;
using nivra::ci::Determinant;
using nivra::mcscf::ActiveSpace;
using nivra::mcscf::SACASConfig1;
using nivra::mcscf::SACASResult1;
using nivra::mcscf::SACASSCF;
using test_support::CaptureStream;
using test_support::StreamFormat;
using test_support::thrown_text;

namespace {

// A NaN compares false with everything, so a plain "less than zero" test lets it through; the
// weight cases use it to show that finiteness is checked too.
double const kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------ orbital steps

struct StepCase {
    // Becomes part of the test name through the lambda at the instantiation, so it must be unique
    // within the table and hold only letters, digits and underscores.
    const char* label;
    // kappa_size is the length of the step vector; c_cols is the side of the square identity
    // matrix passed as orbital coefficients.
    int kappa_size, c_cols;
    const char* error;  // empty: accepted
};

// Empty on purpose, since the case arrives through GetParam(). The plain TESTs named RotationStep
// do not use this class, and the parameterised ones are registered as Steps/RotationStep, so the
// two kinds do not clash.
class RotationStep : public ::testing::TestWithParam<StepCase> {};

}  // namespace

TEST_P(RotationStep, LengthIsChecked) {
    auto const c = GetParam();
    // The arguments are inactive, active and virtual orbitals, then active electrons. The pairs
    // are inactive-active 1*2, inactive-virtual 1*2 and active-virtual 2*2.
    ActiveSpace const space(1, 2, 2, 2);  // 2 + 2 + 4 = 8 rotation pairs over 5 orbitals
    Eigen::MatrixXd const C = Eigen::MatrixXd::Identity(c.c_cols, c.c_cols);
    Eigen::VectorXd const kappa = Eigen::VectorXd::Constant(c.kappa_size, 0.01);
    // thrown_text gives the message of the expected exception type, or "<no exception>" when the
    // call returns, so one comparison covers both refused and accepted cases.
    std::string const what =
        thrown_text<std::invalid_argument>([&] { nivra::mcscf::rotate_orbitals(C, kappa, space); });
    EXPECT_EQ(what, *c.error ? c.error : "<no exception>");
}

// The step lengths 3, 0 and 9 lie on both sides of the required 8. The case with too few orbitals
// has the right step length, so there the column count alone can be at fault.
INSTANTIATE_TEST_SUITE_P(
    Steps, RotationStep,
    ::testing::Values(
        StepCase{"short_step", 3, 5, "rotate_orbitals: step vector has 3 entries, 8 rotation pairs expected"},
        StepCase{"empty_step", 0, 5, "rotate_orbitals: step vector has 0 entries, 8 rotation pairs expected"},
        StepCase{"long_step", 9, 5, "rotate_orbitals: step vector has 9 entries, 8 rotation pairs expected"},
        StepCase{"orbitals_fewer_than_space", 8, 4,
                 "rotate_orbitals: active space spans 5 orbitals, the coefficient matrix has 4"},
        StepCase{"exact", 8, 5, ""}),
    [](auto const& info) { return std::string(info.param.label); });

// With the identity as input the returned matrix is the rotation itself. The evenly spaced step
// has entries of both signs and couples the eight pairs at once, which makes orthogonality a real
// test of the matrix exponential.
TEST(RotationStep, ExactStepIsAnOrthogonalRotation) {
    ActiveSpace const space(1, 2, 2, 2);
    Eigen::VectorXd kappa = Eigen::VectorXd::LinSpaced(8, -0.2, 0.3);
    Eigen::MatrixXd const U = nivra::mcscf::rotate_orbitals(Eigen::MatrixXd::Identity(5, 5), kappa, space);
    EXPECT_LT((U.transpose() * U - Eigen::MatrixXd::Identity(5, 5)).norm(), 1e-13);
    // A zero step leaves the orbitals as they were.
    Eigen::MatrixXd const C = Eigen::MatrixXd::Random(5, 5);
    // The comparison is exact, and the random C is not orthonormal: a zero step must hand back the
    // same numbers, without any re-orthonormalisation on the way.
    EXPECT_EQ(nivra::mcscf::rotate_orbitals(C, Eigen::VectorXd::Zero(8), space), C);
}

// The SA-CASSCF step: -damping g / h on the first call, capped at norm 0.2; the
// damping halves after a rise and grows by 10 % otherwise. A copy goes on alone.
TEST(RotationStep, StepperDampsCapsAndCopiesApart) {
    using nivra::mcscf::SACASOrbitalStepper;
    Eigen::VectorXd const g = (Eigen::VectorXd(2) << 0.1, -0.05).finished();
    Eigen::VectorXd const h = (Eigen::VectorXd(2) << 2.0, 1.0).finished();
    SACASOrbitalStepper stepper(0.5);
    // g/h is (0.05, -0.05), and times -0.5 it gives (-0.025, 0.025). Its norm, about 0.035, is
    // under the cap, so the step comes back unscaled.
    Eigen::VectorXd const first = stepper.step(g, h, -1.0);
    EXPECT_NEAR(first(0), -0.025, 1e-16);
    EXPECT_NEAR(first(1), 0.025, 1e-16);
    // The first call has no earlier energy to compare with and counts as no rise: 0.5 * 1.1 =
    // 0.55.
    EXPECT_DOUBLE_EQ(stepper.damping(), 0.55);
    // Taken between the two steps, so the copy holds damping 0.55 and must not see the energy rise
    // that follows.
    SACASOrbitalStepper copy = stepper;
    // The energy goes from -1.0 to 1.0, a rise, so 0.55 is halved to 0.275. The uncapped step
    // would have entries of 1.375 and a norm near 1.94, far above 0.2 before scaling.
    Eigen::VectorXd const big = stepper.step(100.0 * g, h, 1.0);
    EXPECT_NEAR(big.norm(), 0.2, 1e-15);
    EXPECT_DOUBLE_EQ(stepper.damping(), 0.275);
    EXPECT_DOUBLE_EQ(copy.damping(), 0.55);
}

// ------------------------------------------------------------ generic driver

namespace {

// Built on the first call and then shared by the tests below, which therefore must leave it
// unchanged.
System& water_sto3g() {
    static System s(water_yz(), "STO-3G");
    return s;
}

// Two electrons in two orbitals leave 8 of water's 10 electrons in 4 inactive orbitals, so 6 of
// the 7 STO-3G functions are used and one stays virtual. The weights are left unset, which a later
// test compares with {1, 1}.
SACASConfig1 small_config() {
    SACASConfig1 c;
    c.n_states = 2;
    c.n_active_elec = 2;
    c.n_active_orb = 2;
    c.e_conv = 1e-10;
    c.g_conv = 1e-7;
    c.max_iter = 60;
    c.print_level = 0;
    return c;
}

// Exceptions from compute() pass through to the caller, which the weight tests rely on. The
// captured text is dropped; a test that needs it must set up its own captures.
SACASResult1 run_quietly(SACASSCF& d) {
    CaptureStream out(std::cout, StreamFormat::Restore), err(std::cerr, StreamFormat::Restore);
    return d.compute();
}

struct WeightCase {
    const char* label;
    std::vector<double> weights;
    const char* error;              // empty: accepted
    // Stays empty for refused cases, which return before it is read.
    std::vector<double> normalised;  // the weights the driver uses
};

class GenericWeights : public ::testing::TestWithParam<WeightCase> {};

}  // namespace

TEST_P(GenericWeights, AreNormalisedOrRefused) {
    auto const c = GetParam();
    System& s = water_sto3g();
    SACASConfig1 cfg = small_config();
    cfg.weights = c.weights;
    if (*c.error) {
        // The temporary is built inside the lambda and compute() is not called, so the refusal
        // must come from the constructor.
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] { SACASSCF(s.mol, *s.basis, s.engine, cfg); }), c.error);
        // The same weights set after construction are refused by compute().
        SACASSCF d(s.mol, *s.basis, s.engine, small_config());
        // config is a public member, so a check in the constructor alone can be bypassed. The
        // driver starts with valid settings and is spoiled only here.
        d.config.weights = c.weights;
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] { run_quietly(d); }), c.error);
        return;
    }
    SACASSCF d(s.mol, *s.basis, s.engine, cfg);
    // The constructor writes the normalised weights back into config, so they can be read without
    // running a calculation. The size is asserted first because the loop indexes both vectors.
    ASSERT_EQ(d.config.weights.size(), c.normalised.size());
    for (std::size_t k = 0; k < c.normalised.size(); ++k)
        EXPECT_DOUBLE_EQ(d.config.weights[k], c.normalised[k]);
}

// Weights are divided by their sum: {3, 1} adds up to 4 and gives {0.75, 0.25}. The pair {1.5,
// -0.5} already sums to one, so a check of the sum alone would accept it; {0, 0} would divide by
// zero.
INSTANTIATE_TEST_SUITE_P(
    Weights, GenericWeights,
    ::testing::Values(
        WeightCase{"equal_unnormalised", {1.0, 1.0}, "", {0.5, 0.5}},
        WeightCase{"unequal_unnormalised", {3.0, 1.0}, "", {0.75, 0.25}},
        WeightCase{"one_state_only", {0.0, 2.0}, "", {0.0, 1.0}},
        WeightCase{"negative", {1.5, -0.5}, "SACASSCF: state weights must be finite and non-negative", {}},
        WeightCase{"not_a_number", {kNaN, 0.5}, "SACASSCF: state weights must be finite and non-negative", {}},
        WeightCase{"all_zero", {0.0, 0.0}, "SACASSCF: state weights add up to zero", {}}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(GenericWeights, UnnormalisedWeightsGiveTheEqualWeightEnergies) {
    // {1, 1} scaled the averaged densities by two and moved the optimised orbitals.
    System& s = water_sto3g();
    // No weights are set for the first driver, so this also checks that the default means equal
    // weights.
    SACASConfig1 cfg = small_config();
    SACASSCF equal(s.mol, *s.basis, s.engine, cfg);
    cfg.weights = {1.0, 1.0};
    SACASSCF doubled(s.mol, *s.basis, s.engine, cfg);
    SACASResult1 const a = run_quietly(equal), b = run_quietly(doubled);
    ASSERT_TRUE(a.converged);
    ASSERT_TRUE(b.converged);
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(b.energies[k], a.energies[k], 1e-8);
    EXPECT_NEAR(b.e_avg, a.e_avg, 1e-8);
    // The trace of the averaged density counts the active electrons, here 2; weights summing to
    // two would give 4.
    EXPECT_NEAR(b.rdm1_avg.trace(), 2.0, 1e-10);
}

TEST(GenericSettingsEdited, AfterConstructionAreCheckedAgain) {
    System& s = water_sto3g();
    // One driver serves all four edits below, so a refused compute() must leave it able to judge
    // the next setting.
    SACASSCF d(s.mol, *s.basis, s.engine, small_config());
    struct Edit {
        const char* label;
        int n_active_orb, n_active_elec;
        const char* error;
    };
    // With 2 active electrons there are (10 - 2) / 2 = 4 inactive orbitals, and 4 + 9 = 13 exceeds
    // 7. In the last case 3 + 1 orbitals do fit the basis, but one orbital holds at most 2 of the
    // 4 electrons, so a different check must answer.
    for (Edit const e : {Edit{"more_orbitals_than_basis", 9, 2,
                              "SACASSCF: inactive + active orbitals (13) exceed the basis functions (7)"},
                         Edit{"no_active_orbitals", 0, 2, "n_active_orb must be >= 1"},
                         Edit{"negative_active_orbitals", -3, 2, "n_active_orb must be >= 1"},
                         Edit{"electrons_past_the_orbitals", 1, 4, "Too many electrons for active space"}}) {
        d.config.n_active_orb = e.n_active_orb;
        d.config.n_active_elec = e.n_active_elec;
        CaptureStream out(std::cout, StreamFormat::Restore), err(std::cerr, StreamFormat::Restore);
        std::string what;
        // The settings may be refused with different exception types, so std::exception is caught
        // and the text alone is compared.
        try {
            d.compute();
            what = "<no exception>";
        } catch (std::exception const& x) {
            what = x.what();
        }
        EXPECT_EQ(what, e.error) << e.label;
    }
}

TEST(GenericSettingsEdited, StepsAfterAComputeFollowTheNewSpace) {
    System& s = water_sto3g();
    SACASSCF d(s.mol, *s.basis, s.engine, small_config());
    SACASResult1 const two = run_quietly(d);
    ASSERT_EQ(two.rdm1s[0].rows(), 2);
    // A larger space and three states after the first run: the densities of the old
    // space are never added into the new averages.
    d.config.n_active_orb = 4;
    // Four active electrons leave 3 inactive orbitals, and 3 + 4 = 7 fills the basis exactly, with
    // no virtual orbital left.
    d.config.n_active_elec = 4;
    d.config.n_states = 3;
    // A list of two weights would not fit three states; an empty list falls back to the default.
    d.config.weights.clear();
    // The stored state densities are still 2x2 from the first run. Averaging needs
    // solve_ci_all_states() for the new space first, and calling it out of order is a logic error.
    EXPECT_THROW(d.form_averaged_densities(), std::logic_error);
    {
        CaptureStream out(std::cout, StreamFormat::Restore);
        d.solve_ci_all_states();
    }
    d.form_averaged_densities();
    EXPECT_EQ(d.rdm1_avg.rows(), 4);
    // Each state density has trace 4 and the weights sum to one, so the average keeps the electron
    // count.
    EXPECT_NEAR(d.rdm1_avg.trace(), 4.0, 1e-10);
    EXPECT_EQ(d.energies.size(), 3u);
    // A full run after the single steps must also size everything for the new space, not for what
    // the first run left behind.
    SACASResult1 const four = run_quietly(d);
    EXPECT_EQ(four.energies.size(), 3u);
    EXPECT_EQ(four.rdm1s[2].rows(), 4);
}

TEST(GenericForeignResult, IsRefusedByTransitionsAndStateProperties) {
    System& s = water_sto3g();
    SACASSCF d(s.mol, *s.basis, s.engine, small_config());
    SACASResult1 const good = run_quietly(d);
    CaptureStream err(std::cerr, StreamFormat::Restore);
    // The unedited result is accepted first, so the refusals below can be traced to the edits.
    EXPECT_NO_THROW(d.compute_transition_properties(good, 0, 1));
    EXPECT_NO_THROW(d.compute_state_properties(good, 1));

    struct Foreign {
        const char* label;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*edit)(SACASResult1&);
    };
    for (Foreign const f : {
             // The first three edits each break one limit: 13 orbitals against 7 basis functions,
             // 4 inactive + 7 active = 11 orbitals against 7, and 12 active electrons against the
             // molecule's 10.
             Foreign{"orbitals_of_a_larger_basis", [](SACASResult1& r) { r.C = Eigen::MatrixXd::Identity(13, 13); }},
             Foreign{"active_space_beyond_the_orbitals", [](SACASResult1& r) { r.n_active_orb = 7; }},
             Foreign{"more_active_electrons_than_the_molecule", [](SACASResult1& r) { r.n_active_elec = 12; }},
             Foreign{"ci_vectors_of_another_space",
                     [](SACASResult1& r) {
                         // 36 is the determinant count of four electrons in four orbitals, C(4,2)
                         // squared, while this space has C(2,1) squared = 4. Vectors and densities
                         // agree with each other, so the mismatch shows only against the active
                         // space.
                         r.ci_vectors = {Eigen::VectorXd::Ones(36), Eigen::VectorXd::Ones(36)};
                         r.rdm1s = {Eigen::MatrixXd::Identity(4, 4), Eigen::MatrixXd::Identity(4, 4)};
                     }},
         }) {
        // Each edit starts from a fresh copy, so faults do not pile up from one case to the next.
        SACASResult1 r = good;
        f.edit(r);
        EXPECT_THROW(d.compute_transition_properties(r, 0, 1), std::invalid_argument) << f.label;
        EXPECT_THROW(d.compute_state_properties(r, 0), std::invalid_argument) << f.label;
        EXPECT_THROW(d.compute_all_transitions(r), std::invalid_argument) << f.label;
    }
}

// ------------------------------------------------------------ determinant lists

namespace {

struct RdmListCase {
    const char* label;
    std::vector<Determinant> dets;
    int n;
    // The text after the function name; the test puts the prefix of compute_rdm1 or compute_rdm2
    // in front, so both must word the problem alike.
    const char* error;
};

class MultiRootRdmList : public ::testing::TestWithParam<RdmListCase> {};

}  // namespace

TEST_P(MultiRootRdmList, IsRefused) {
    auto const& c = GetParam();
    nivra::mcscf::MultiRootCI ci(1, c.n, 2);
    // The vector is as long as the list, so a length mismatch cannot be the reason for the
    // refusal.
    Eigen::VectorXd const v = Eigen::VectorXd::Constant(static_cast<Eigen::Index>(c.dets.size()), 0.5);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { ci.compute_rdm1(v, c.dets, c.n); }),
              std::string("MultiRootCI::compute_rdm1: ") + c.error);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { ci.compute_rdm2(v, c.dets, c.n); }),
              std::string("MultiRootCI::compute_rdm2: ") + c.error);
}

// Positions in the messages count from zero. The repeat sits at position 3 with two other
// determinants in between, so comparing neighbours would not find it.
INSTANTIATE_TEST_SUITE_P(
    Lists, MultiRootRdmList,
    ::testing::Values(
        // 0.6 |D> + 0.8 |D> gave gamma_00 = 1.0 instead of 1.96.
        RdmListCase{"repeated_determinant",
                    {Determinant({0}, {0}), Determinant({1}, {0}), Determinant({0}, {1}), Determinant({0}, {0})},
                    2, "determinant 3 repeats determinant 0"},
        // An electron past the orbitals was dropped, or written past the matrix.
        RdmListCase{"electron_outside", {Determinant({0}, {0}), Determinant({5}, {0})}, 2,
                    "determinant 1 occupies orbital 5, outside the 2 orbitals"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(ExternalSpaceInputs, ReferencesAndEditedSpacesStayInsideTheOrbitals) {
    // 1 + 2 + 1 orbitals match the count of 4 given to the generator, so its first checks concern
    // the reference alone.
    ActiveSpace const space(1, 2, 1, 2);
    nivra::mcscf::ExternalSpaceGenerator gen(space, 4);
    std::vector<Determinant> out;
    Determinant const outside({0, 40}, {0});
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { gen.generate_semi_internal(outside, out); }),
              "ExternalSpaceGenerator: reference occupies orbital 40, outside the 4 orbitals");
    // The valid reference comes first: one bad entry refuses the whole list, wherever it stands.
    EXPECT_THROW(gen.generate({Determinant({0, 1}, {0, 1}), outside}), std::invalid_argument);
    // The refused call must not leave part of its output behind in the caller's vector.
    EXPECT_TRUE(out.empty());
    // A larger space set after construction no longer matches the orbital count.
    nivra::mcscf::ExternalSpaceGenerator edited(space, 4);
    // The edited space spans 10 + 20 + 10 = 40 orbitals against the stored 4. The reference used
    // next lies inside both, so only the space can be refused.
    edited.active_space = ActiveSpace(10, 20, 10, 2);
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { edited.generate_doubly_external(Determinant({0}, {0}), out); }),
              "Inconsistent orbital count in ExternalSpaceGenerator");
    // Inside the orbitals the result is unchanged: every determinant within 0..3.
    CaptureStream quiet(std::cout);
    for (Determinant const& d : gen.generate({Determinant({0, 1}, {0, 1})}))
        for (auto const& occ : {d.alpha_occupations(), d.beta_occupations()})
            for (int p : occ) EXPECT_LT(p, 4);
}

// ------------------------------------------------------------ orbital files

namespace {

// The process id keeps test programs running at the same time apart. Only the name is made; no
// file is created, which mkfifo() needs.
std::string temp_path(std::string const& stem) {
    return (std::filesystem::temp_directory_path() / (stem + "_" + std::to_string(::getpid()))).string();
}

std::string dir_of(std::string const& p) { return std::filesystem::path(p).parent_path().string(); }

// Runs the analysis once, so that each test starts with orbitals ready to be saved.
struct Analysed {
    std::unique_ptr<nivra::mcscf::CholeskyUNO> uno;
    Analysed() {
        System& s = water_sto3g();
        // A local copy, so that the shared RHF result stays as it was for the other tests.
        nivra::SCFResult scf = s.rhf;
        uno = std::make_unique<nivra::mcscf::CholeskyUNO>(scf, s.engine, s.nbf);
        uno->compute();
    }
    // Bytes of an ordinary save to a fresh path, used as the reference for links, pipes and shared
    // paths. It relies on repeated saves of the same orbitals giving identical bytes.
    std::string saved_bytes() const {
        std::string const path = temp_path("uno_reference");
        {
            CaptureStream out(std::cout);
            uno->save_orbitals(path);
        }
        std::string b = test_support::file_bytes(path);
        std::remove(path.c_str());
        return b;
    }
};

}  // namespace

TEST(OrbitalFile, LinkIsFollowedAndKept) {
    Analysed a;
    std::string const expected = a.saved_bytes();
    test_support::TempFile target("uno_link_target");
    { std::ofstream(target.path()) << "old\n"; }
    std::string const link = target.path() + ".link";
    ASSERT_EQ(::symlink(target.path().c_str(), link.c_str()), 0);
    {
        CaptureStream out(std::cout);
        a.uno->save_orbitals(link);
    }
    struct stat st;
    // lstat() looks at the link itself; stat() would follow it and report the regular target even
    // if the link were intact.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a regular file";
    EXPECT_EQ(test_support::file_bytes(target.path()), expected);
    // The save goes through a temporary file named after the target plus ".tmp-"; none may remain
    // next to the target afterwards.
    EXPECT_EQ(test_support::files_starting_with(dir_of(link),
                                                std::filesystem::path(target.path()).filename().string() + ".tmp-"),
              0);
    std::remove(link.c_str());
}

TEST(OrbitalFile, PipeIsWrittenInPlace) {
    // A device or pipe (like /dev/null) must stay what it is.
    Analysed a;
    std::string const expected = a.saved_bytes();
    std::string const fifo = temp_path("uno_fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    // Opening a pipe for writing blocks until someone opens it for reading, so the reader must be
    // started before the save, on its own thread.
    std::thread reader([&] {
        std::ifstream in(fifo, std::ios::binary);
        // Reads until end of file, which arrives when the save closes its end of the pipe.
        received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    {
        CaptureStream out(std::cout);
        a.uno->save_orbitals(fifo);
    }
    // Joined before received is read: this both waits for the last bytes and makes the other
    // thread's writes visible here.
    reader.join();
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(received, expected);
    std::remove(fifo.c_str());
}

TEST(OrbitalFile, NameAtTheLengthLimitIsWritten) {
    Analysed a;
    std::string const dir = dir_of(temp_path("x"));
    // Common file systems allow 255 bytes per name. 250 fit, but adding ".tmp-" and even one more
    // character makes 256, so a temporary name built from the full file name would be refused.
    std::string const path = dir + "/" + std::string(250, 'u');
    {
        CaptureStream out(std::cout);
        a.uno->save_orbitals(path);
    }
    EXPECT_EQ(test_support::file_bytes(path), a.saved_bytes());
    std::remove(path.c_str());
}

TEST(OrbitalFile, TwoThreadsSavingToOnePathNeverMix) {
    Analysed a;
    std::string const expected = a.saved_bytes();
    test_support::TempFile f("uno_two_threads");
    std::string failures;
    std::mutex m;
    // Both threads print their confirmation line: captured at the descriptor, since a
    // string buffer in place of std::cout's would itself be shared unguarded.
    testing::internal::CaptureStdout();
    // The two threads make 50 saves to one path. They write the same orbitals, so the final bytes
    // do not depend on which thread finishes last.
    auto save = [&] {
        for (int k = 0; k < 25; ++k) {
            // An exception leaving a thread function ends the program, so failures are collected
            // under the lock and judged after the joins.
            try {
                a.uno->save_orbitals(f.path());
            } catch (std::exception const& e) {
                std::lock_guard<std::mutex> lock(m);
                failures += std::string(e.what()) + "\n";
            }
        }
    };
    std::thread t1(save), t2(save);
    t1.join();
    t2.join();
    std::string const printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failures, "");
    // One complete confirmation line is enough; the number and order of the lines are left open.
    EXPECT_NE(printed.find("  [UNO] Orbitals saved to " + f.path() + "\n"), std::string::npos);
    EXPECT_EQ(test_support::file_bytes(f.path()), expected);
    EXPECT_EQ(test_support::files_starting_with(dir_of(f.path()),
                                                std::filesystem::path(f.path()).filename().string() + ".tmp-"),
              0);
}

// ------------------------------------------------------------ saddle points

namespace {

// Lowest eigenvalue of the energy Hessian over the rotation pairs at C, from central
// differences of the energy alone (orbitals and CI relaxed together).
double lowest_energy_curvature(nivra::mcscf::CanonicalSACASSCF& cas, ActiveSpace const& space,
                               Eigen::MatrixXd const& C) {
    // For 3 inactive, 4 active and no virtual orbitals this is 3 * 4 = 12 pairs.
    int const n = static_cast<int>(nivra::mcscf::rotation_pairs(space).size());
    double const h = 2e-3;
    // The additions matter when i equals j: the displacements add up to 2h or cancel, and the
    // formula below becomes (E(2h) - 2 E(0) + E(-2h)) / (4h^2), the usual second derivative with
    // step 2h.
    auto E = [&](int i, double x, int j, double y) {
        Eigen::VectorXd k = Eigen::VectorXd::Zero(n);
        k(i) += x;
        k(j) += y;
        return cas.evaluate(nivra::mcscf::rotate_orbitals(C, k, space)).e_avg;
    };
    Eigen::MatrixXd H(n, n);
    // The Hessian is symmetric, so the upper triangle is enough. With 12 pairs that is 78 elements
    // of four energies each, 312 evaluations, which makes this function expensive to call.
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j)
            H(i, j) = H(j, i) = (E(i, h, j, h) - E(i, h, j, -h) - E(i, -h, j, h) + E(i, -h, j, -h)) / (4 * h * h);
    // Eigen returns the eigenvalues in increasing order, so the first is the lowest; a negative
    // one means the energy falls along some rotation.
    return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(H).eigenvalues()(0);
}

}  // namespace

TEST(GenericSaddlePoint, WaterCas44EndsOnTheMinimumEveryRun) {
    // RHF orbitals of water keep C2v; CAS(4,4) over the lowest three as inactive set
    // stops, with zero gradient by symmetry, on a saddle point (-74.960883238406, psi4
    // 1.3.2, tests/reference/python_water.in). Whether a run left it depended on
    // rounding noise of the SCF; the minimum is -75.008663912660 (psi4 1.3.2,
    // tests/reference/h2o_sto3g_cas44_minimum.in).
    System& s = water_sto3g();
    SACASConfig1 cfg;
    cfg.n_states = 1;
    cfg.n_active_elec = 4;
    cfg.n_active_orb = 4;
    cfg.e_conv = 1e-10;
    cfg.g_conv = 1e-6;
    cfg.max_iter = 100;
    cfg.print_level = 0;
    // 3 + 4 = 7 orbitals use up the basis, so the only rotations are between inactive and active
    // orbitals. It must describe the same space as cfg, because the curvature is taken over its
    // pairs.
    ActiveSpace const space(3, 4, 0, 4);
    nivra::mcscf::SACASConfig plain;
    plain.print_level = 0;
    plain.n_states = 1;
    // Serves only to evaluate energies at the orbitals found by the generic driver, which makes
    // the curvature check independent of that driver.
    nivra::mcscf::CanonicalSACASSCF cas(s.mol, *s.basis, s.engine, space, plain);
    for (int run = 0; run < 3; ++run) {
        SACASSCF d(s.mol, *s.basis, s.engine, cfg);
        SACASResult1 const r = run_quietly(d);
        EXPECT_TRUE(r.converged) << "run " << run;
        EXPECT_NEAR(r.e_avg, -75.008663912660, 1e-8) << "run " << run;
        // The costly curvature is computed for the first run; the later ones are tied to the same
        // minimum by their energy.
        if (run == 0) EXPECT_GT(lowest_energy_curvature(cas, space, r.C), 0.0);
    }
}

TEST(SharedSaddlePoint, CanonicalAndCholeskyEndOnTheMinimumFromRhf) {
    System& s = water_sto3g();
    ActiveSpace const space(3, 4, 0, 4);
    nivra::mcscf::SACASConfig plain;
    plain.print_level = 0;
    plain.n_states = 1;
    // The Cholesky energy is held to 1e-8 below, so the decomposition threshold lies two orders of
    // magnitude beneath that.
    plain.cholesky_thresh = 1e-10;
    nivra::mcscf::CanonicalSACASSCF cas(s.mol, *s.basis, s.engine, space, plain);
    nivra::mcscf::CholeskySACASSCF chol(s.mol, *s.basis, s.engine, space, plain);
    // SCF and CASSCF on one and on several threads: other rounding noise in the start
    // orbitals, the same minimum.
    int const saved = omp_get_max_threads();
    // At least 4 threads are requested even where the default is lower, so the second pass really
    // differs from the first.
    for (int threads : {1, std::max(saved, 4)}) {
        omp_set_num_threads(threads);
        nivra::SCFConfig sc;
        sc.print_level = 0;
        nivra::mcscf::SACASResult a, b;
        {
            CaptureStream quiet(std::cout, StreamFormat::Restore);
            // The SCF is repeated inside the loop instead of taking s.rhf, because the start
            // orbitals must carry the rounding of this thread count.
            nivra::SCFResult const rhf =
                nivra::RHF(s.mol, *s.basis, s.engine, nullptr, nullptr, sc).compute();
            a = cas.compute(rhf);
            b = chol.compute(rhf);
        }
        // Restored before the checks, so the curvature is computed with the same thread count in
        // both passes.
        omp_set_num_threads(saved);
        for (auto const* r : {&a, &b}) {
            EXPECT_TRUE(r->converged) << threads << " threads";
            EXPECT_NEAR(r->e_avg, -75.008663912660, 1e-8) << threads << " threads";
            // The canonical driver judges both sets of orbitals, so the Cholesky result is tested
            // against an energy that does not come from its own code.
            EXPECT_GT(lowest_energy_curvature(cas, space, r->C_mo), 0.0) << threads << " threads";
        }
    }
}

TEST(SharedSaddlePoint, RunStoppedOnTheSaddleIsNotConverged) {
    // Every macro-iteration limit: a run that ends where the gradient vanishes on the
    // saddle (-74.960883238406, psi4 1.3.2, tests/reference/python_water.in) must say
    // it did not converge; a converged run is always on the minimum.
    System& s = water_sto3g();
    ActiveSpace const space(3, 4, 0, 4);
    nivra::mcscf::SACASConfig plain;
    plain.print_level = 0;
    plain.n_states = 1;
    // Evaluates the final orbitals of the runs below, independently of the limit under test.
    nivra::mcscf::CanonicalSACASSCF probe(s.mol, *s.basis, s.engine, space, plain);
    int on_saddle = 0;
    for (int max_iter = 2; max_iter <= 40; ++max_iter) {
        plain.max_iter = max_iter;
        // Built anew for each limit, since the settings are handed over at construction.
        nivra::mcscf::CanonicalSACASSCF cas(s.mol, *s.basis, s.engine, space, plain);
        nivra::mcscf::SACASResult r;
        std::string err;
        {
            CaptureStream quiet(std::cout, StreamFormat::Restore);
            CaptureStream errors(std::cerr, StreamFormat::Restore);
            r = cas.compute(s.rhf);
            // Copied while the capture is still alive; the text is needed after the block ends.
            err = errors.str();
        }
        // Converged runs must be at the minimum. Unconverged ones are examined only if both the
        // energy and a vanishing gradient place them on the saddle; a run stopped elsewhere on the
        // way down needs no saddle warning.
        if (r.converged) {
            EXPECT_NEAR(r.e_avg, -75.008663912660, 1e-8) << "max_iter " << max_iter;
        } else if (std::abs(r.e_avg - -74.960883238406) < 1e-7 &&
                   probe.evaluate(r.C_mo).gradient.norm() < 1e-5) {
            ++on_saddle;
            EXPECT_NE(err.find("WARNING: SA-CASSCF stopped on a saddle point"), std::string::npos)
                << err;
            // The bound is well below zero, so noise in the finite differences cannot pass for a
            // downhill direction.
            EXPECT_LT(lowest_energy_curvature(probe, space, r.C_mo), -0.05);
        }
    }
    EXPECT_GT(on_saddle, 0);  // the scan did pass through the saddle
}

// A run stopped by its iteration limit says so on stderr at every print level, as the
// canonical and Cholesky drivers do.
TEST(GenericWarnings, UnconvergedRunWarnsOnStderr) {
    System& s = water_sto3g();
    SACASConfig1 cfg = small_config();
    // Two iterations are too few for the tight thresholds of small_config(), and the same number
    // must appear in the warning.
    cfg.max_iter = 2;
    SACASSCF d(s.mol, *s.basis, s.engine, cfg);
    // Captured here instead of through run_quietly(), which would discard the warning text.
    CaptureStream out(std::cout, StreamFormat::Restore), err(std::cerr, StreamFormat::Restore);
    SACASResult1 const r = d.compute();
    EXPECT_FALSE(r.converged);
    EXPECT_NE(err.str().find("WARNING: SA-CASSCF did not converge in 2 macro-iterations; its energies and "
                             "orbitals are not stationary\n"),
              std::string::npos)
        << err.str();
}
