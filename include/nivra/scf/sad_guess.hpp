#pragma once
// Superposition of atomic densities: a diagonal starting density built from
// aufbau occupations of the neutral atoms, no integrals involved.

#include <array>

#include <Eigen/Dense>

#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"

#include "nivra/export.hpp"

namespace nivra {

enum class SadBasisType : int {
    Minimal = 0,       // name contains "sto", "min" or "3-21g"
    SplitValence = 1,  // else "dz", "6-31g" or "def2-sv": valence shared 0.8 / 0.2
    Other = 2,
};

// Subshell occupations of the neutral atom Z in aufbau (Madelung) order:
// 1s 2s 2p 3s 3p 4s 3d 4p 5s 4d 5p 6s 4f 5d 6p 7s 5f 6d 7p 8s.
NIVRA_API std::array<double, 20> get_config(int Z);

class NIVRA_API SADGuess {
public:
    // n x n diagonal occupation block of atom Z spread over n basis functions.
    static Eigen::MatrixXd get_atomic_density(int Z, SadBasisType type, int n);

    // Spin-summed nbf x nbf diagonal density of the neutral atoms; an empty
    // 0 x 0 matrix when it is (nearly) zero. Relies on the shells being listed
    // atom by atom in molecule order.
    static Eigen::MatrixXd build(Molecule const& molecule, BasisSet const& basis);

    // Basis-type classification from the basis-set name (case-insensitive).
    static SadBasisType classify(std::string const& basis_name);
};

}  // namespace nivra
