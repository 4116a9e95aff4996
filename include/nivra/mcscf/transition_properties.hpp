#pragma once
// Spectroscopic quantities of transitions between the states of a state-averaged CASSCF
// run: excitation energy, wavenumber and wavelength, transition dipole, oscillator
// strength and Einstein coefficients, and a printed absorption spectrum. Atomic units
// unless a field name says otherwise.

#include <Eigen/Dense>

#include <vector>

#include "nivra/export.hpp"

namespace nivra::mcscf {

struct NIVRA_API TransitionProperties {
    int from_state = 0;
    int to_state = 0;
    double excitation_energy = 0.0;  // E(to) − E(from), Hartree; negative downwards
    double wavelength_nm = 0.0;
    double wavenumber_cm = 0.0;
    Eigen::Vector3d transition_dipole = Eigen::Vector3d::Zero();
    double dipole_strength = 0.0;      // |μ|²
    double oscillator_strength = 0.0;  // (2/3)|ΔE||μ|²
    double einstein_A = 0.0;           // s⁻¹, 0 for a downward or zero gap
    double einstein_B_abs = 0.0;       // einstein_A / (4|ΔE|³)
    double einstein_B_em = 0.0;        // same value

    // Fills everything but the two state indices from excitation_energy and
    // transition_dipole.
    void compute_derived_quantities();
};

struct NIVRA_API StateProperties {
    int state = 0;
    double energy = 0.0;
    Eigen::Vector3d dipole_moment = Eigen::Vector3d::Zero();  // electrons and nuclei, au
    // Cartesian second moment of the charge about the origin, nuclei and electrons, e·bohr²
    // (not traceless: subtract tr/3 from the diagonal for the traceless form).
    Eigen::Matrix3d quadrupole_moment = Eigen::Matrix3d::Zero();
    Eigen::MatrixXd natural_orbitals;    // AO coefficients, most occupied first
    Eigen::VectorXd natural_occupations;
};

// Has no determinant list to work with and so always returns (0, 0, 0); the generic
// driver computes real transition dipoles from its own determinants
// (SACASSCF::compute_transition_properties).
NIVRA_API Eigen::Vector3d compute_transition_dipole(Eigen::VectorXd const& ci_i, Eigen::VectorXd const& ci_j,
                                                    Eigen::MatrixXd const& C,
                                                    std::vector<Eigen::MatrixXd> const& dipole_integrals);
// |dE| · (2/3) · |μ|².
NIVRA_API double compute_oscillator_strength(double dE, Eigen::Vector3d const& mu);
// (4/3) α³ dE³ mu2 in s⁻¹ for dE > 0, else 0.
NIVRA_API double compute_einstein_A(double dE, double mu2);

// The transitions out of state 0 (row 0 of the table) whose oscillator strength is at
// least `threshold` times the strongest one.
NIVRA_API void print_spectrum(std::vector<std::vector<TransitionProperties>> const& table, double threshold);

}  // namespace nivra::mcscf
