/*
 * Describes the transition between two CI states expanded over the same determinant list.
 * compute_1tdm contracts the two coefficient vectors into a spin-summed orbital matrix T, and the
 * other methods work from that matrix or from quantities derived from it. T combined with dipole
 * integrals gives the transition dipole, which with the excitation energy yields the oscillator
 * strength and the spontaneous emission rate. T can also be split into orbital pairs or reduced to
 * per-orbital sums. Results pass between the steps only as arguments, so the caller must keep
 * units and orbital ordering consistent.
 */
#include "nivra/ci/transition_density.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "ci/detail/density_kernels.hpp"

namespace nivra::ci {

namespace {
// Speed of light in atomic units (CODATA 2018).
constexpr double kSpeedOfLight = 137.035999084;
constexpr double kPairCut = 1e-12;
}  // namespace

Eigen::MatrixXd TransitionDensity::compute_1tdm(std::vector<double> const& bra,
                                                std::vector<double> const& ket,
                                                std::vector<Determinant> const& dets, int n) {
    std::size_t const N = dets.size();
    // Both vectors go on as bare pointers without a length, so this is the last point where a
    // mismatch can be caught.
    if (bra.size() != N || ket.size() != N) {
        throw std::invalid_argument(
            "TransitionDensity::compute_1tdm: CI coefficient size mismatch with determinant "
            "list");
    }
    if (n < 0) {
        throw std::invalid_argument("TransitionDensity::compute_1tdm: negative orbital count");
    }
    // An orbital at or above n has no row or column in T to go to.
    if (orbitals_spanned(dets) > n) {
        throw std::invalid_argument(
            "TransitionDensity::compute_1tdm: determinant orbital index out of range");
    }
    SpinDensities const d = spin_rdm1(dets, bra.data(), ket.data(), n, PairRules{kPairCut, false});
    // Adding the two spin parts leaves one matrix over spatial orbitals, the form that spin-free
    // dipole integrals need.
    return d.alpha + d.beta;
}

Eigen::Vector3d TransitionDensity::transition_dipole_moment(
    Eigen::MatrixXd const& tdm, std::vector<Eigen::MatrixXd> const& dipole_integrals) {
    if (dipole_integrals.size() != 3) {
        throw std::invalid_argument(
            "TransitionDensity::transition_dipole_moment: Dipole integrals must have 3 components "
            "(x, y, z)");
    }
    Eigen::Vector3d mu;
    for (int c = 0; c < 3; ++c) {
        auto const& D = dipole_integrals[c];
        // Eigen checks shapes in cwiseProduct only by assertion, which release builds usually
        // drop, so a mismatch has to be rejected here.
        if (D.rows() != tdm.rows() || D.cols() != tdm.cols()) {
            throw std::invalid_argument(
                "TransitionDensity::transition_dipole_moment: Dipole integral matrix size "
                "mismatch with TDM");
        }
        // Sums T_pq * D_pq, which equals the trace of T D for a symmetric D. With T_01 = 1 as the
        // only nonzero element and D_01 = 0.5, the component is 0.5. No electron charge sign is
        // applied; the strength, rate and threshold methods use only the length of the vector.
        mu(c) = tdm.cwiseProduct(D).sum();
    }
    return mu;
}

double TransitionDensity::oscillator_strength(Eigen::Vector3d const& transition_dipole,
                                              double energy_difference) {
    if (energy_difference <= 0.0) {
        throw std::invalid_argument(
            "TransitionDensity::oscillator_strength: Energy difference must be positive "
            "(excitation energy)");
    }
    // Length-gauge formula in atomic units: an energy of 0.5 and a squared dipole of 0.9 give 0.3.
    return (2.0 / 3.0) * energy_difference * transition_dipole.squaredNorm();
}

// Compares the length of the dipole, not its square, and a length equal to the threshold does not
// count as allowed.
bool TransitionDensity::is_dipole_allowed(Eigen::Vector3d const& transition_dipole,
                                          double threshold) {
    return transition_dipole.norm() > threshold;
}

double TransitionDensity::einstein_a_coefficient(Eigen::Vector3d const& transition_dipole,
                                                 double energy_difference) {
    if (energy_difference <= 0.0) {
        throw std::invalid_argument(
            "TransitionDensity::einstein_a_coefficient: Energy difference must be positive");
    }
    double const c3 = kSpeedOfLight * kSpeedOfLight * kSpeedOfLight;
    double const de3 = energy_difference * energy_difference * energy_difference;
    // The rate is in inverse atomic time units and grows with the cube of the energy, so doubling
    // the energy multiplies it by eight.
    return 4.0 * de3 * transition_dipole.squaredNorm() / (3.0 * c3);
}

void TransitionDensity::natural_transition_orbitals(Eigen::MatrixXd const& tdm,
                                                    Eigen::MatrixXd& U, Eigen::MatrixXd& V,
                                                    Eigen::VectorXd& singular_values) {
    // Two-sided Jacobi is accurate for the small singular values too, which matter
    // when judging whether a transition has more than one dominant NTO pair.
    Eigen::JacobiSVD<Eigen::MatrixXd, Eigen::ColPivHouseholderQRPreconditioner> svd(
        tdm, Eigen::ComputeFullU | Eigen::ComputeFullV);
    // T = U diag(s) Vᵀ, so column k of U and column k of V form one orbital pair. The full-size U
    // and V also hold columns for zero singular values.
    U = svd.matrixU();
    V = svd.matrixV();
    // Eigen sorts these in descending order, so the dominant pair comes first. Their squares are
    // the pair weights: 0.9 and 0.3 give 0.81 and 0.09, or 90% and 10%.
    singular_values = svd.singularValues();
}

void TransitionDensity::attachment_detachment_density(Eigen::MatrixXd const& tdm,
                                                      Eigen::VectorXd& first,
                                                      Eigen::VectorXd& second) {
    // Only the diagonals of T Tᵀ and Tᵀ T are wanted: row and column sums of squares.
    first = tdm.array().square().rowwise().sum().matrix();
    // Column sums come out as a row vector, hence the transpose. Both outputs add up to the same
    // total, the sum of the squared singular values of T.
    second = tdm.array().square().colwise().sum().transpose().matrix();
}

}  // namespace nivra::ci
