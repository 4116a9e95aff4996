#pragma once
// The helpers the CASPT2 tests take from the SA-CASSCF fixtures, under the names
// those tests use.

#include "mcscf/mcscf_fixtures.hpp"

namespace mcscf_test {

using mcscf_fixtures::mo_eri;
using mcscf_fixtures::quiet_rhf;

}  // namespace mcscf_test
