// The thread teams follow the machine's load; the numbers must not.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <memory>
#include <string>

#include "../common/busy_process.hpp"
#include "../common/test_support.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/scf/rhf.hpp"
#include "scf_fixtures.hpp"

using namespace nivra;

namespace {

double water_energy(std::string const& mode) {
    Molecule const mol = test_support::water_c2v_y();
    BasisSet const basis("cc-pVDZ", mol, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(mol, basis);
    return RHF(mol, basis, engine, nullptr, nullptr, scf_fixtures::quiet(mode)).compute().energy_total;
}

class SteadyTeams : public ::testing::TestWithParam<std::string> {};

// One thread, then four beside a spinning process (the teams shrink to the free cores
// during the run): the same energy, and the reference program's.
TEST_P(SteadyTeams, EnergyIndependentOfLoadAndTeam) {
    int const before = omp_get_max_threads();
    omp_set_num_threads(1);
    double const one = water_energy(GetParam());
    omp_set_num_threads(4);
    double loaded = 0.0;
    {
        test_support::BusyProcess busy;
        ASSERT_TRUE(busy.running());
        loaded = water_energy(GetParam());
    }
    omp_set_num_threads(before);
    EXPECT_NEAR(one, scf_fixtures::kWaterCcpvdz, 1e-8);
    EXPECT_NEAR(loaded, one, 1e-10);
}

INSTANTIATE_TEST_SUITE_P(Modes, SteadyTeams, ::testing::Values("incore", "direct"),
                         [](auto const& info) { return info.param; });

}  // namespace
