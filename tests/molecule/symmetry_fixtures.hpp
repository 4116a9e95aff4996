#pragma once
// Small molecules shared by the symmetry tests (coordinates in bohr unless stated).

#include <cmath>

#include "common/test_support.hpp"
#include "nivra/molecule/molecule.hpp"

namespace nivra {
namespace testing_fixtures {

using test_support::ethylene;

inline Molecule h2() {
    Molecule m;
    m.add_atom(1, 0.0, 0.0, -0.7);
    m.add_atom(1, 0.0, 0.0, 0.7);
    return m;
}

inline Molecule hydrogen_fluoride() {
    Molecule m;
    m.add_atom(9, 0.3, -0.2, 0.1);
    m.add_atom(1, 0.3, -0.2, 1.833);
    return m;
}

// Water (r = 1.809 bohr, angle 104.52 degrees) in a frame that is not its principal one.
inline Molecule water() {
    double const theta = 104.52 * 3.14159265358979323846 / 180.0;
    Molecule m;
    m.add_atom(8, 0.0, 0.0, 0.0);
    m.add_atom(1, 1.809, 0.0, 0.0);
    m.add_atom(1, 1.809 * std::cos(theta), 1.809 * std::sin(theta), 0.0);
    return m;
}

}  // namespace testing_fixtures
}  // namespace nivra

namespace nivra {
namespace testing_fixtures {

// Three different atoms in a plane: Cs, which the library reports as C1.
inline Molecule hocl_like() {
    Molecule m;
    m.add_atom(8, 0.0, 0.0, 0.0);
    m.add_atom(1, 1.83, 0.0, 0.0);
    m.add_atom(9, -0.8, 2.6, 0.0);
    return m;
}

}  // namespace testing_fixtures
}  // namespace nivra
