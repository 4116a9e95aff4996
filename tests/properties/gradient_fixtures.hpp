#pragma once
// Molecules and helpers of the gradient and optimiser tests (coordinates in bohr).

#include <memory>
#include <string>

#include "common/test_support.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"
#include "nivra/scf/rhf.hpp"
#include "nivra/scf/scf_records.hpp"
#include "nivra/scf/uhf.hpp"

namespace gradient_fixtures {

// Water away from its equilibrium and without symmetry: every gradient component differs.
inline nivra::Molecule water_distorted() {
    nivra::Molecule m;
    m.add_atom(8, 0.05, -0.12, 0.03);
    m.add_atom(1, 1.52, 1.21, -0.11);
    m.add_atom(1, -1.71, 0.98, 0.19);
    return m;
}

// Hydrogen fluoride along a tilted axis, bond 1.80 bohr.
inline nivra::Molecule hydrogen_fluoride() {
    nivra::Molecule m;
    m.add_atom(9, 0.0, 0.0, 0.0);
    m.add_atom(1, 0.6, 0.8, 1.5);
    return m;
}

// OH radical (doublet), bond 1.90 bohr, off the axes.
inline nivra::Molecule hydroxyl() {
    nivra::Molecule m(0, 2);
    m.add_atom(8, 0.1, -0.2, 0.05);
    m.add_atom(1, 0.1 + 1.1, -0.2 + 1.2, 0.05 + 0.9);
    return m;
}

// Tight SCF settings: the analytical formula holds at the stationary point only.
inline nivra::SCFConfig tight_scf() {
    nivra::SCFConfig c;
    c.print_level = 0;
    c.energy_threshold = 1e-12;
    c.density_threshold = 1e-11;
    c.max_iterations = 200;
    c.scf_type = "incore";  // the stored integrals converge to 1e-12 without drift
    return c;
}

}  // namespace gradient_fixtures
