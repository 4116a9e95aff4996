#pragma once
// Quantities of an electronic transition between two CI states that share one
// determinant basis: transition density, transition dipole, oscillator strength,
// Einstein A coefficient, natural transition orbitals and attachment/detachment
// populations. All in atomic units; dipole integrals in the MO basis come from
// the caller. Static functions only; there is no state.

#include <Eigen/Dense>
#include <vector>

#include "nivra/ci/determinant.hpp"

#include "nivra/export.hpp"

namespace nivra::ci {

class NIVRA_API TransitionDensity {
public:
    // One-particle transition density over orbitals 0 .. n-1,
    //   T(p, q) = Σ_IJ bra(I) ket(J) <D_I| Σ_σ a†_pσ a_qσ |D_J>,
    // row index of the bra state, column of the ket state; with bra == ket it is the
    // spin-summed 1-RDM. Pairs with |bra(I) ket(J)| < 1e-12 are skipped. Both
    // coefficient lists must match the determinant list in length, and every occupied
    // orbital must lie below n (std::invalid_argument otherwise).
    static Eigen::MatrixXd compute_1tdm(std::vector<double> const& bra_coefficients,
                                        std::vector<double> const& ket_coefficients,
                                        std::vector<Determinant> const& determinants, int n);

    // Σ_pq T(p,q) D_c(p,q) for c = x, y, z. No electron-charge sign is applied.
    // dipole_integrals must hold exactly three matrices (x, y, z) of T's size.
    static Eigen::Vector3d transition_dipole_moment(
        Eigen::MatrixXd const& tdm, std::vector<Eigen::MatrixXd> const& dipole_integrals);

    // f = (2/3) ΔE |μ|²; ΔE <= 0 throws std::invalid_argument.
    static double oscillator_strength(Eigen::Vector3d const& transition_dipole,
                                      double energy_difference);

    // |μ| > threshold (strict).
    static bool is_dipole_allowed(Eigen::Vector3d const& transition_dipole, double threshold);

    // A = 4 ΔE³ |μ|² / (3 c³), spontaneous-emission rate in inverse atomic time units,
    // c = 137.035999084. ΔE <= 0 throws std::invalid_argument.
    static double einstein_a_coefficient(Eigen::Vector3d const& transition_dipole,
                                         double energy_difference);

    // T = U diag(s) Vᵀ with square U (rows × rows) and V (cols × cols), s decreasing.
    // Columns of U are the NTOs of the bra (row) index, columns of V of the ket index.
    static void natural_transition_orbitals(Eigen::MatrixXd const& tdm, Eigen::MatrixXd& U,
                                            Eigen::MatrixXd& V, Eigen::VectorXd& singular_values);

    // first(p) = Σ_q T(p,q)² (diag of T Tᵀ), second(q) = Σ_p T(p,q)² (diag of Tᵀ T).
    // With the excited state as bra these are the attachment and detachment populations.
    static void attachment_detachment_density(Eigen::MatrixXd const& tdm, Eigen::VectorXd& first,
                                              Eigen::VectorXd& second);
};

}  // namespace nivra::ci
