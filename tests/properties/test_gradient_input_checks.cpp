// Analytical gradients handed a missing engine, a foreign engine, a record of the wrong
// kind or of another geometry used to crash or return a gradient of nothing in
// particular; an unconverged record was used without a word.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "nivra/properties/gradient_analytical.hpp"
#include "properties/gradient_fixtures.hpp"

using namespace nivra;
using test_support::thrown_text;
using nivra::gradient::RHFAnalyticalGradient;
using nivra::gradient::UHFAnalyticalGradient;

namespace {

// Holds a molecule, its STO-3G basis, the engine built on both and a finished SCF record. The
// declaration order matters: basis is initialised from the mol member, which has to be constructed
// first, and the parameter m has been moved from by then.
struct GradRun {
    Molecule mol;
    BasisSet basis;
    std::shared_ptr<IntegralEngine> engine;
    SCFResult scf;
    GradRun(Molecule m, bool unrestricted) : mol(std::move(m)), basis("STO-3G", mol, "data/basis") {
        engine = std::make_shared<IntegralEngine>(mol, basis);
        // u is the number of unpaired electrons. Hydroxyl has n = 9 and multiplicity 2, so u = 1
        // and the UHF occupations are (9 + 1) / 2 = 5 alpha and (9 - 1) / 2 = 4 beta, the pair
        // quoted in one of the refusal texts below.
        int const n = mol.n_electrons(), u = mol.multiplicity() - 1;
        if (unrestricted)
            scf = UHF(mol, basis, engine, nullptr, nullptr, (n + u) / 2, (n - u) / 2, gradient_fixtures::tight_scf())
                      .compute();
        else
            scf = RHF(mol, basis, engine, nullptr, nullptr, gradient_fixtures::tight_scf()).compute();
    }
};

// The function-local static runs the SCF on the first call and hands the same object to later
// callers. The reference is not const, so a test copies what it wants to alter.
GradRun& water() {
    static GradRun r(gradient_fixtures::water_distorted(), false);
    return r;
}
// Same atoms and basis as water(), with the third atom shifted by 0.3 along x. Matrix sizes and
// electron counts therefore agree with water(), and a mix-up of the two shows in the positions
// alone.
GradRun& moved_water() {
    static GradRun r = [] {
        Molecule m = gradient_fixtures::water_distorted();
        m.atom(2).x += 0.3;
        return GradRun(m, false);
    }();
    return r;
}
GradRun& hydroxyl() {
    static GradRun r(gradient_fixtures::hydroxyl(), true);
    return r;
}

}  // namespace

struct GradientCase {
    std::string label;
    bool unrestricted;  // which gradient class
    // Spoils the inputs before construction. The run pointer is passed by reference so that a case
    // can switch to another molecule, but it points to const, so the shared run cannot be altered
    // through it.
    std::function<void(GradRun const*&, SCFResult&, std::shared_ptr<IntegralEngine>&)> edit;
    std::string error;  // a text ending in "..." is a prefix
};

class GradientRefusal : public ::testing::TestWithParam<GradientCase> {};

TEST_P(GradientRefusal, ThrowsInvalidArgumentNamingTheInput) {
    auto const& c = GetParam();
    // The flag picks the starting run here and the gradient class further down. An edit may
    // replace the run, but the class stays as the flag says.
    GradRun const* run = c.unrestricted ? &hydroxyl() : &water();
    // A copy, because the edits write into the record and the static run is shared with other
    // tests. The engine pointer is copied too, so e.reset() drops this handle and leaves the run's
    // own engine alive.
    SCFResult scf = run->scf;
    auto engine = run->engine;
    c.edit(run, scf, engine);
    std::string const what = thrown_text<std::invalid_argument>([&] {
        // Constructing the temporary is the whole action: the checks have to throw from the
        // constructor, before a gradient is asked for.
        if (c.unrestricted)
            UHFAnalyticalGradient(run->mol, run->basis, engine, scf);
        else
            RHFAnalyticalGradient(run->mol, run->basis, engine, scf);
    });
    std::string want = c.error;
    // Numbers that depend on the SCF cannot be spelled out, so such a text ends in three dots and
    // is matched as a prefix. The expected text must have at least three characters, or size() - 3
    // wraps around and compare throws.
    if (want.compare(want.size() - 3, 3, "...") == 0) {
        want.resize(want.size() - 3);
        // rfind with start position 0 can match at the beginning only, so a result of 0 means that
        // the message starts with want.
        EXPECT_EQ(what.rfind(want, 0), 0u) << what;
    } else {
        EXPECT_EQ(what, want);
    }
}

using E = std::shared_ptr<IntegralEngine>;

INSTANTIATE_TEST_SUITE_P(
    Inputs, GradientRefusal,
    ::testing::Values(
        GradientCase{"RhfNoEngine", false, [](GradRun const*&, SCFResult&, E& e) { e.reset(); },
                     "RHF gradient: no integral engine"},
        GradientCase{"UhfNoEngine", true, [](GradRun const*&, SCFResult&, E& e) { e.reset(); },
                     "UHF gradient: no integral engine"},
        GradientCase{"RhfEngineOfAnotherGeometry", false,
                     [](GradRun const*&, SCFResult&, E& e) { e = moved_water().engine; },
                     "RHF gradient: the integral engine was built for another molecule or basis set (atoms, "
                     "positions or shells differ)"},
        GradientCase{"UhfRecordInTheRhfGradient", false,
                     [](GradRun const*& r, SCFResult& s, E& e) {
                         // the radical's own engine and molecule, its UHF record
                         r = &hydroxyl();
                         // Run, record and engine all come from the radical, so geometry and
                         // engine agree and the open-shell occupation is left as the reason to
                         // refuse. The case's flag is false, so the RHF class receives them.
                         s = hydroxyl().scf;
                         e = hydroxyl().engine;
                     },
                     "RHF gradient: the SCF record is not a closed-shell restricted one (alpha 5, beta 4 "
                     "electrons)"},
        GradientCase{"RhfRecordOfAnotherGeometry", false,
                     [](GradRun const*&, SCFResult& s, E&) { s = moved_water().scf; },
                     "RHF gradient: the SCF record's orbitals are not orthonormal in the overlap metric (largest "
                     "|C^T S C - 1| = ..."},
        GradientCase{"RhfCountsOfACation", false,
                     [](GradRun const*&, SCFResult& s, E&) { s.n_occ_alpha = s.n_occ_beta = 4; },
                     "RHF gradient: the SCF record's counts (alpha 4, beta 4) contradict the molecule (10 "
                     "electrons, multiplicity 1)"},
        GradientCase{"UhfNaNInBetaOrbitals", true,
                     [](GradRun const*&, SCFResult& s, E&) { s.C_beta(1, 1) = std::numeric_limits<double>::quiet_NaN(); },
                     "UHF gradient: the SCF record holds a non-finite orbital coefficient or energy"}),
    [](auto const& info) { return info.param.label; });

// An unconverged record is accepted with a warning and not refused. The whole stderr text is
// compared, so a second message would fail the test as well.
TEST(GradientWarnings, UnconvergedRecordWarns) {
    // The first use of water() comes before the captures start, so output from its SCF cannot end
    // up in the text compared below.
    SCFResult scf = water().scf;
    scf.converged = false;
    scf.iterations = 3;
    test_support::CaptureStream out(std::cout, test_support::StreamFormat::Restore);
    test_support::CaptureStream err(std::cerr);
    RHFAnalyticalGradient(water().mol, water().basis, water().engine, scf);
    EXPECT_EQ(err.str(), "WARNING: RHF gradient uses an unconverged SCF record (stopped after 3 iterations)\n");
}
