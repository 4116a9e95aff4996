// An MP2 calculation handed the engine of another molecule must refuse it instead of
// transforming integrals that do not belong to its orbitals.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/mp2/canonical_mp2.hpp"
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

    Molecule other = water;
    other.atom(2).x -= 0.3;  // same basis size
    BasisSet const other_basis("STO-3G", other, "data/basis");
    auto other_engine = std::make_shared<IntegralEngine>(other, other_basis);
    for (char const* method : {"exact", "cholesky"}) {
        EXPECT_EQ(test_support::thrown_text<std::invalid_argument>([&] {
                      foundation::RMP2(water, basis, other_engine, scf, mp2_fixtures::quiet(method));
                  }),
                  "RMP2: the integral engine was built for another molecule or basis set (atoms, positions or "
                  "shells differ)")
            << method;
    }
    EXPECT_NO_THROW(foundation::RMP2(water, basis, engine, scf, mp2_fixtures::quiet("exact")));
}
