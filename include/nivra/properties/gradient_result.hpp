#pragma once
// The record every nuclear-gradient route returns, the exact nuclear-repulsion gradient, the
// convergence test on a gradient and the printed gradient report. Atomic units: Hartree,
// bohr, Hartree/bohr; a component is dE/dR (the force is its negative).

#include <string>

#include <Eigen/Dense>

#include "nivra/molecule/molecule.hpp"

#include "nivra/export.hpp"

namespace nivra {
namespace gradient {

struct NIVRA_API GradientResult {
    Eigen::VectorXd gradient;          // 3N, atom-major x, y, z
    double energy = 0.0;               // total energy at the geometry
    double rms_gradient = 0.0;         // |gradient| / sqrt(3N)
    double max_gradient = 0.0;         // largest |component|
    std::string method;                // label of the route that made it
    bool is_analytical = false;
    Eigen::MatrixXd gradient_by_atom;  // N x 3; filled by populate_gradient_by_atom

    // Rows of gradient_by_atom from gradient. std::runtime_error
    // "Gradient size mismatch: expected 3N but got L" (record unchanged) when the length is
    // not 3 n_atoms.
    void populate_gradient_by_atom(int n_atoms);
};

class NIVRA_API AnalyticalGradient {
public:
    // dV/dR of the nuclear repulsion V = sum_{A<B} Z_A Z_B / R_AB, length 3N.
    static Eigen::VectorXd compute_nuclear_gradient(Molecule const& molecule);
};

// RMS < rms_threshold and max |g_i| < max_threshold, both strict; false for an empty vector.
NIVRA_API bool is_gradient_converged(Eigen::VectorXd const& gradient, double rms_threshold, double max_threshold);

// The gradient report on std::cout for the molecule the result belongs to. Rows of
// gradient_by_atom that are missing are filled from gradient first (size-mismatch error when
// the lengths disagree). The stream keeps the notation and precision set here.
NIVRA_API void print_gradient(GradientResult const& result, Molecule const& molecule);

// RMS (|v| / sqrt(n)) and largest |v_i| of v; both 0 for an empty vector.
NIVRA_API void gradient_statistics(Eigen::VectorXd const& v, double& rms, double& max);

}  // namespace gradient
}  // namespace nivra
