// Two calculations on two std::threads at once, each with its own engine: every in-core
// RHF and exact RMP2 energy must equal the one the same calculation gives alone. The
// repulsion tensors of the two engines must never be shared, freed or overwritten under
// a reader (before, equal basis sizes gave wrong energies and different sizes aborted).
// Run this program under a NIVRA_SANITIZE=thread build to check for data races.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/mp2/canonical_mp2.hpp"
#include "nivra/scf/rhf.hpp"
#include "common/test_support.hpp"
#include "mp2/mp2_fixtures.hpp"

using namespace nivra;
using nivra::foundation::RMP2;

namespace {

struct Energies {
    double rhf = 0.0;
    double rmp2 = 0.0;
};

Molecule ammonia() {
    Molecule m;
    m.add_atom(7, 0.0, 0.0, 0.2217);
    m.add_atom(1, 0.0, 1.7720, -0.5174);
    m.add_atom(1, 1.5346, -0.8860, -0.5174);
    m.add_atom(1, -1.5346, -0.8860, -0.5174);
    return m;
}

// Water with one bond stretched: the same basis size as water, other integrals.
Molecule stretched_water() {
    Molecule m = test_support::water_c2v_y();
    m.atom(1).x *= 1.1;
    m.atom(1).y *= 1.1;
    return m;
}

// One whole calculation with objects of its own; failures come back as text.
Energies run(Molecule const& mol, std::string& error) {
    Energies e;
    try {
        BasisSet const basis("6-31G", mol, "data/basis");
        auto engine = std::make_shared<IntegralEngine>(mol, basis);
        SCFConfig config = mp2_fixtures::tight("incore");
        config.print_level = 0;
        RHF rhf(mol, basis, engine, nullptr, nullptr, config);
        SCFResult const scf = rhf.compute();
        RMP2 rmp2(mol, basis, engine, scf, mp2_fixtures::quiet("exact"));
        MP2Result const mp2 = rmp2.compute();
        e.rhf = scf.energy_total;
        e.rmp2 = mp2.energy_total;
    } catch (std::exception const& ex) {
        error = ex.what();
    }
    return e;
}

struct Pair {
    const char* label;
    Molecule (*first)();
    Molecule (*second)();
};

class ConcurrentRuns : public ::testing::TestWithParam<Pair> {};

}  // namespace

TEST_P(ConcurrentRuns, EachThreadGetsItsOwnEnergies) {
    auto const c = GetParam();
    Molecule const mols[2] = {c.first(), c.second()};
    Energies alone[2];
    for (int k = 0; k < 2; ++k) {
        std::string error;
        alone[k] = run(mols[k], error);
        ASSERT_EQ(error, "");
    }
    ASSERT_GT(std::abs(alone[0].rhf - alone[1].rhf), 1e-3);  // the two runs are distinguishable

    for (int round = 0; round < 20; ++round) {
        Energies got[2];
        std::string errors[2];
        std::thread t0([&] { got[0] = run(mols[0], errors[0]); });
        std::thread t1([&] { got[1] = run(mols[1], errors[1]); });
        t0.join();
        t1.join();
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(errors[k], "") << "round " << round << " thread " << k;
            EXPECT_NEAR(got[k].rhf, alone[k].rhf, 1e-10) << "round " << round << " thread " << k;
            EXPECT_NEAR(got[k].rmp2, alone[k].rmp2, 1e-10) << "round " << round << " thread " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, ConcurrentRuns,
                         ::testing::Values(Pair{"water_and_ammonia", test_support::water_c2v_y, ammonia},
                                           Pair{"equal_basis_sizes", test_support::water_c2v_y, stretched_water}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST(SharedTensor, OutlivesItsEngineAndIsNeverRefilled) {
    Molecule const w = test_support::water_c2v_y();
    BasisSet const basis("STO-3G", w, "data/basis");
    std::shared_ptr<Eigen::Tensor<double, 4>> held;
    double first = 0.0;
    {
        IntegralEngine engine(w, basis);
        Eigen::Tensor<double, 4>& ref = engine.compute_eri();
        held = engine.eri_tensor();
        EXPECT_EQ(&ref, held.get());
        first = ref(0, 0, 0, 0);
        // Another engine of another size fills its own tensor; this one is untouched.
        Molecule const h2 = test_support::h2_z();
        BasisSet const h2_basis("STO-3G", h2, "data/basis");
        IntegralEngine other(h2, h2_basis);
        EXPECT_NE(&other.compute_eri(), &ref);
        EXPECT_EQ(ref.dimension(0), 7);
        EXPECT_EQ(&engine.compute_eri(), &ref);
    }
    EXPECT_EQ(held->dimension(0), 7);
    EXPECT_EQ((*held)(0, 0, 0, 0), first);
}
