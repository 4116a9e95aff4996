// An MP2 calculation handed the engine of another molecule must refuse it instead of
// transforming integrals that do not belong to its orbitals.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/mp2/canonical_mp2.hpp"
#include "nivra/mp2/omp2.hpp"
#include "nivra/scf/rhf.hpp"
#include "common/test_support.hpp"
#include "mp2/mp2_fixtures.hpp"

using namespace nivra;

TEST(MP2SetUp, EngineOfAnotherMoleculeIsRefused) {
    Molecule const water = test_support::water_c2v_y();
    BasisSet const basis("STO-3G", water, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(water, basis);
    SCFConfig config = mp2_fixtures::tight("incore");
    config.print_level = 0;
    SCFResult const scf = RHF(water, basis, engine, nullptr, nullptr, config).compute();

    // Moving one atom leaves all matrix dimensions as they were, so a check of sizes alone would
    // accept this engine; atom positions have to be compared.
    Molecule other = water;
    other.atom(2).x -= 0.3;  // same basis size
    BasisSet const other_basis("STO-3G", other, "data/basis");
    auto other_engine = std::make_shared<IntegralEngine>(other, other_basis);
    // The engine is checked for the factorised method too. This reference comes from an in-core
    // SCF, and the expected text shows that the engine mismatch is what gets reported.
    for (char const* method : {"exact", "cholesky"}) {
        EXPECT_EQ(test_support::thrown_text<std::invalid_argument>([&] {
                      foundation::RMP2(water, basis, other_engine, scf, mp2_fixtures::quiet(method));
                  }),
                  "RMP2: the integral engine was built for another molecule or basis set (atoms, positions or "
                  "shells differ)")
            << method;
    }
    // The counterpart with the matching engine, so that a constructor refusing everything would
    // not pass.
    EXPECT_NO_THROW(foundation::RMP2(water, basis, engine, scf, mp2_fixtures::quiet("exact")));
}

// ---------------------------------------------------------------------------
// References and settings that used to run to nonsense (or crash in OMP2's rotation).

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs the SCF once, on first use, and shares the result between tests. The reference returned is
// mutable, so a test must copy the record before changing it.
mp2_fixtures::Reference& water_sto3g() {
    static mp2_fixtures::Reference r(test_support::water_c2v_y(), "STO-3G", false);
    return r;
}

// The same water with a hydrogen moved by 0.2 bohr: orbitals of a neighbouring geometry.
SCFResult const& neighbour_scf() {
    // These orbitals are orthonormal in the overlap of their own geometry, not in that of the
    // unmoved water, though all sizes agree.
    static mp2_fixtures::Reference r = [] {
        Molecule m = test_support::water_c2v_y();
        m.atom(1).x += 0.2;
        return mp2_fixtures::Reference(m, "STO-3G", false);
    }();
    return r.scf;
}

}  // namespace

// The edit spoils one input before construction. The error is given without its "RMP2: " style
// prefix, which the test adds from the method.
struct Mp2Case {
    std::string label;
    std::string method;  // "RMP2", "UMP2" or "OMP2"
    std::function<void(SCFResult&, MP2Config&, std::shared_ptr<IntegralEngine>&)> edit;
    std::string error;   // a text ending in "..." is a prefix
};

class Mp2Refusal : public ::testing::TestWithParam<Mp2Case> {};

TEST_P(Mp2Refusal, ThrowsInvalidArgumentNamingTheInput) {
    auto const& c = GetParam();
    auto& ref = water_sto3g();
    // The edit works on copies, so the shared reference stays intact; resetting the engine drops
    // just this local pointer.
    SCFResult scf = ref.scf;
    MP2Config config = mp2_fixtures::quiet("exact");
    auto engine = ref.engine;
    c.edit(scf, config, engine);
    std::string const what = test_support::thrown_text<std::invalid_argument>([&] {
        // The objects are temporaries and compute() is never called, so the refusal has to come
        // from the constructor.
        if (c.method == "RMP2") foundation::RMP2(ref.mol, ref.basis, engine, scf, config);
        if (c.method == "UMP2") UMP2(ref.mol, ref.basis, engine, scf, config);
        if (c.method == "OMP2") OMP2(ref.mol, ref.basis, engine, scf, config);
    });
    std::string want = c.method + ": " + c.error;
    // Removes the three dots and compares only the beginning, for messages that go on with a
    // measured number. Other texts must match in full.
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
        want.resize(want.size() - 3);
        EXPECT_EQ(what.rfind(want, 0), 0u) << what;
    } else {
        EXPECT_EQ(what, want);
    }
}

namespace {

// Runs when the tests are registered. The edits are only stored then, so the neighbouring
// geometry's SCF waits until a case needs it.
std::vector<Mp2Case> mp2_cases() {
    using E = std::shared_ptr<IntegralEngine>;
    std::vector<Mp2Case> out;
    for (std::string m : {"OMP2", "RMP2", "UMP2"}) {
        // Counts of 3 and 3 fit the matrix sizes, so only a comparison with the molecule's 10
        // electrons can expose them.
        out.push_back({m + "_OccupiedCountsOfACation", m,
                       [](SCFResult& s, MP2Config&, E&) { s.n_occ_alpha = s.n_occ_beta = 3; },
                       "the reference's occupied counts (alpha 3, beta 3) contradict the molecule (10 electrons, "
                       "multiplicity 1)"});
        out.push_back({m + "_NaNInOrbitals", m, [](SCFResult& s, MP2Config&, E&) { s.C_alpha(2, 1) = kNaN; },
                       "C_alpha holds a non-finite element (nan) at row 2, column 1"});
        out.push_back({m + "_InfiniteOrbitalEnergy", m,
                       [](SCFResult& s, MP2Config&, E&) {
                           s.orbital_energies_alpha(0) = -std::numeric_limits<double>::infinity();
                       },
                       "orbital_energies_alpha holds a non-finite element (-inf) at row 0, column 0"});
        // Unit coefficients would be orthonormal only if the basis functions did not overlap, so
        // here the product C^T S C is S itself.
        out.push_back({m + "_UnitMatrixOrbitals", m,
                       [](SCFResult& s, MP2Config&, E&) { s.C_alpha.setIdentity(); s.C_beta.setIdentity(); },
                       "C_alpha is not orthonormal in the overlap metric (largest |C^T S C - 1| = ..."});
        // Doubling C multiplies C^T S C by 4, so the diagonal is off by |4 - 1| = 3, the 3.00e+00
        // in the message.
        out.push_back({m + "_DoubledOrbitals", m,
                       [](SCFResult& s, MP2Config&, E&) { s.C_alpha *= 2.0; s.C_beta *= 2.0; },
                       "C_alpha is not orthonormal in the overlap metric (largest |C^T S C - 1| = 3.00e+00, "
                       "tolerance 1e-6)"});
        out.push_back({m + "_OrbitalsOfANeighbouringGeometry", m,
                       [](SCFResult& s, MP2Config&, E&) {
                           s.C_alpha = neighbour_scf().C_alpha;
                           s.C_beta = neighbour_scf().C_beta;
                       },
                       "C_alpha is not orthonormal in the overlap metric (largest |C^T S C - 1| = ..."});
        out.push_back({m + "_NoEngine", m, [](SCFResult&, MP2Config&, E& e) { e.reset(); }, "no integral engine"});
    }
    // Tried on UMP2 alone, with C_alpha left valid so that the message must name C_beta.
    out.push_back({"UMP2_NaNInBetaOrbitals", "UMP2", [](SCFResult& s, MP2Config&, E&) { s.C_beta(0, 4) = kNaN; },
                   "C_beta holds a non-finite element (nan) at row 0, column 4"});
    out.push_back({"OMP2_NaNEnergyThreshold", "OMP2", [](SCFResult&, MP2Config& c, E&) { c.energy_threshold = kNaN; },
                   "energy_threshold must be finite and positive, got nan"});
    out.push_back({"OMP2_NegativeEnergyThreshold", "OMP2",
                   [](SCFResult&, MP2Config& c, E&) { c.energy_threshold = -1e-9; },
                   "energy_threshold must be finite and positive, got -1e-09"});
    // A negative value is legal here, unlike for energy_threshold, but NaN compares false with
    // everything and needs a test of its own.
    out.push_back({"OMP2_NaNGradientThreshold", "OMP2",
                   [](SCFResult&, MP2Config& c, E&) { c.gradient_threshold = kNaN; },
                   "gradient_threshold must be finite (zero or below selects sqrt(energy_threshold)), got nan"});
    return out;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Inputs, Mp2Refusal, ::testing::ValuesIn(mp2_cases()),
                         [](auto const& info) { return info.param.label; });

// Unconverged references and runs are reported on stderr, not refused.
TEST(Mp2Warnings, UnconvergedReferenceWarns) {
    auto& ref = water_sto3g();
    SCFResult scf = ref.scf;
    // Only the flag and the count are altered; the orbitals remain the converged ones, so no other
    // check should object.
    scf.converged = false;
    scf.iterations = 5;
    for (std::string m : {"RMP2", "UMP2", "OMP2"}) {
        // A new capture for each method keeps the warnings apart. They must appear during
        // construction and despite the quiet config.
        test_support::CaptureStream err(std::cerr);
        if (m == "RMP2") foundation::RMP2(ref.mol, ref.basis, ref.engine, scf, mp2_fixtures::quiet());
        if (m == "UMP2") UMP2(ref.mol, ref.basis, ref.engine, scf, mp2_fixtures::quiet());
        if (m == "OMP2") OMP2(ref.mol, ref.basis, ref.engine, scf, mp2_fixtures::quiet());
        EXPECT_EQ(err.str(), "WARNING: " + m + " starts from an unconverged SCF reference (stopped after 5 iterations)\n");
    }
    // With the unaltered, converged record nothing may reach stderr.
    test_support::CaptureStream err(std::cerr);
    foundation::RMP2(ref.mol, ref.basis, ref.engine, ref.scf, mp2_fixtures::quiet());
    EXPECT_EQ(err.str(), "");
}

TEST(Mp2Warnings, UnconvergedOmp2Warns) {
    auto& ref = water_sto3g();
    MP2Config config = mp2_fixtures::quiet();
    // Two iterations are too few for convergence here, which the test confirms through
    // r.converged.
    config.max_iterations = 2;
    // The warning has to appear at print level 0 as well as 1, since it does not belong to the
    // report.
    for (int print_level : {0, 1}) {
        config.print_level = print_level;
        // Keeps the level 1 report out of the test output and asks for the stream's format to be
        // restored.
        test_support::CaptureStream out(std::cout, test_support::StreamFormat::Restore);
        test_support::CaptureStream err(std::cerr);
        MP2Result const r = OMP2(ref.mol, ref.basis, ref.engine, ref.scf, config).compute();
        EXPECT_FALSE(r.converged);
        // The count in the text is taken from the result, so message and record must agree on how
        // many iterations ran.
        EXPECT_EQ(err.str(), "WARNING: OMP2 did not converge in " + std::to_string(r.iterations) +
                                 " iterations; its energy and orbitals are not stationary\n");
    }
}
