#pragma once
// Molecules of the SCF tests. Reference energies come from psi4 1.3.2
// (converged to 1e-12); the water/STO-3G value is also the published one.

#include <cmath>

#include "nivra/molecule/molecule.hpp"

namespace scf_fixtures {

inline nivra::Molecule water() {
    nivra::Molecule w;
    w.add_atom(8, 0.0, -0.143225816552, 0.0);
    w.add_atom(1, 1.638036840407, 1.136548822547, 0.0);
    w.add_atom(1, -1.638036840407, 1.136548822547, 0.0);
    return w;
}

inline nivra::Molecule h2() {
    nivra::Molecule m;
    m.add_atom(1, 0.0, 0.0, 0.0);
    m.add_atom(1, 0.0, 0.0, 1.4);
    return m;
}

inline nivra::Molecule co2() {
    nivra::Molecule m;
    m.add_atom(6, 0.0, 0.0, 0.0);
    m.add_atom(8, 0.0, 0.0, 2.192);
    m.add_atom(8, 0.0, 0.0, -2.192);
    return m;
}

inline nivra::Molecule ethylene() {
    double const a = nivra::units::angstrom_to_bohr;
    nivra::Molecule m;
    m.add_atom(6, 0.0, 0.0, 0.667480 * a);
    m.add_atom(6, 0.0, 0.0, -0.667480 * a);
    m.add_atom(1, 0.0, 0.922832 * a, 1.237695 * a);
    m.add_atom(1, 0.0, -0.922832 * a, 1.237695 * a);
    m.add_atom(1, 0.0, 0.922832 * a, -1.237695 * a);
    m.add_atom(1, 0.0, -0.922832 * a, -1.237695 * a);
    return m;
}

// Rotation about an arbitrary axis followed by a translation.
inline nivra::Molecule moved(nivra::Molecule const& in) {
    double const ax[3] = {0.3, -0.5, 0.8};
    double const n = std::sqrt(ax[0] * ax[0] + ax[1] * ax[1] + ax[2] * ax[2]);
    double const x = ax[0] / n, y = ax[1] / n, z = ax[2] / n, t = 0.7;
    double const c = std::cos(t), s = std::sin(t), C = 1 - c;
    double const R[3][3] = {{c + x * x * C, x * y * C - z * s, x * z * C + y * s},
                            {y * x * C + z * s, c + y * y * C, y * z * C - x * s},
                            {z * x * C - y * s, z * y * C + x * s, c + z * z * C}};
    nivra::Molecule out(in.charge(), in.multiplicity());
    for (auto const& a : in.atoms()) {
        double const p[3] = {a.x, a.y, a.z};
        double q[3];
        for (int i = 0; i < 3; ++i) q[i] = R[i][0] * p[0] + R[i][1] * p[1] + R[i][2] * p[2];
        out.add_atom(a.atomic_number, q[0] + 1.3, q[1] - 0.4, q[2] + 2.1);
    }
    return out;
}

constexpr double kWaterSto3g = -74.942079928192;
constexpr double kWaterCcpvdz = -75.989795819918;
constexpr double kWaterAugCcpvdz = -76.003354058202;
constexpr double kWater631gs = -75.974748255445;
constexpr double kWaterCcpvdzDF = -75.989777579782;  // cc-pVDZ-JKFIT
constexpr double kCO2Sto3g = -185.064683788465;
constexpr double kEthyleneCcpvdz = -78.039902644964;
constexpr double kH2Sto3g = -1.116714325063;

}  // namespace scf_fixtures
