#pragma once
// An RHF run that prints nothing, for tests that build their own molecule and engine,
// and the plain MO transform of the fixtures.

#include <iostream>
#include <memory>

#include "mcscf/mcscf_fixtures.hpp"

namespace mcscf_test {

using mcscf_fixtures::mo_eri;

inline nivra::SCFResult quiet_rhf(nivra::Molecule const& mol, nivra::BasisSet const& basis,
                                  std::shared_ptr<nivra::IntegralEngine> const& engine) {
    nivra::SCFConfig cfg;
    cfg.print_level = 0;
    cfg.scf_type = "incore";
    cfg.energy_threshold = 1e-12;
    cfg.density_threshold = 1e-10;
    test_support::CaptureStream quiet(std::cout, test_support::StreamFormat::Restore);
    nivra::RHF rhf(mol, basis, engine, nullptr, nullptr, cfg);
    return rhf.compute();
}

}  // namespace mcscf_test
