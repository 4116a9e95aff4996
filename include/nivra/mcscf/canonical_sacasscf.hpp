#pragma once
// State-averaged CASSCF over the exact AO repulsion integrals of the engine's
// process-wide tensor: an equally (or explicitly) weighted average of the
// lowest roots of the determinant CAS-CI with Ms = (M - 1) / 2.

#include <memory>

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/integrals/two_electron_source.hpp"
#include "nivra/mcscf/active_space.hpp"
#include "nivra/mcscf/sacas_records.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"
#include "nivra/scf/scf_records.hpp"

#include "nivra/export.hpp"

namespace nivra {
namespace mcscf {

class NIVRA_API CanonicalSACASSCF {
public:
    // Keeps mol and basis by reference (they must outlive the object), shares
    // the engine, copies the active space and the settings.
    CanonicalSACASSCF(Molecule const& mol, BasisSet const& basis,
                      std::shared_ptr<IntegralEngine> integrals, ActiveSpace const& active_space,
                      SACASConfig const& config);
    // The same with the repulsion integrals taken from `source` (exact or factorised); the
    // engine still provides the one-electron integrals. An empty source throws
    // std::invalid_argument, as does one of another basis size.
    CanonicalSACASSCF(Molecule const& mol, BasisSet const& basis,
                      std::shared_ptr<IntegralEngine> integrals, integrals::TwoElectronSource const& source,
                      ActiveSpace const& active_space, SACASConfig const& config);

    // From starting orbitals C0 (n x n, inactive | active | virtual). When the
    // determinant space has fewer determinants than n_states, the stored
    // n_states is lowered to it with equal weights, for this and every later call.
    SACASResult compute(Eigen::MatrixXd const& C0);
    // From the SCF result's C_alpha.
    SACASResult compute(SCFResult const& initial_guess);

    // (t_a t_c | t_b t_d) at (a, b, c, d) over the active orbitals of C.
    Eigen::Tensor<double, 4> transform_integrals_stepwise(Eigen::MatrixXd const& C) const;
    // C^T (h + J[P] - K[P]/2) C with P = C D C^T for the MO density D.
    Eigen::MatrixXd compute_generalized_fock_optimized(Eigen::MatrixXd const& D,
                                                       Eigen::MatrixXd const& C) const;
    // 2 (F(p, q) - F(q, p)) over the rotation pairs; C is not read.
    Eigen::VectorXd compute_orbital_gradient(Eigen::MatrixXd const& F,
                                             Eigen::MatrixXd const& C) const;
    // C exp(K) for the step kappa over the rotation pairs.
    Eigen::MatrixXd apply_rotation(Eigen::MatrixXd const& C, Eigen::VectorXd const& kappa) const;

    // CI step, densities, Fock matrices and orbital gradient of the orbitals C
    // without moving them (the stored n_states and weights as compute would
    // use them, without lowering n_states).
    SACASPoint evaluate(Eigen::MatrixXd const& C);

    // The exact-integral source the macro-iterations use, for drivers that run
    // their own iterations on the shared core; it refers to this object.
    std::unique_ptr<SACASIntegralSource> integral_source();

    // Time split of the last compute (for benchmarks).
    SACASTimings const& last_timings() const { return timings_; }

    SACASConfig const& config() const { return config_; }
    ActiveSpace const& active_space() const { return active_space_; }
    // The repulsion integrals the iterations read (the engine's tensor unless one was given).
    integrals::TwoElectronSource const& two_electron_source() const;

    // (q t|u v) for every orbital q and active t, u, v of C: row q, column
    // (t * n_a + u) * n_a + v. The quarter transforms behind
    // transform_integrals_stepwise.
    Eigen::MatrixXd transform_active_columns(Eigen::MatrixXd const& C) const;

private:
    Molecule const& molecule_;
    BasisSet const& basis_;
    std::shared_ptr<IntegralEngine> integrals_;
    ActiveSpace active_space_;
    SACASConfig config_;
    SACASTimings timings_;
    integrals::TwoElectronSource source_;
};

}  // namespace mcscf
}  // namespace nivra
