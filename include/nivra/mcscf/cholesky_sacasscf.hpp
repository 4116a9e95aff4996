#pragma once
// State-averaged CASSCF whose two-electron terms all come from Cholesky
// vectors of the AO repulsion integrals, decomposed once per object (or
// handed in). No four-index MO transform: each macro-iteration transforms the
// vectors to the current orbitals and contracts them.

#include <memory>
#include <vector>

#include <Eigen/Dense>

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

class NIVRA_API CholeskySACASSCF {
public:
    // Keeps mol and basis by reference (they must outlive the object), shares
    // the engine, copies the active space and the settings. Prints nothing.
    CholeskySACASSCF(Molecule const& mol, BasisSet const& basis,
                     std::shared_ptr<IntegralEngine> engine, ActiveSpace const& active_space,
                     SACASConfig const& config);
    // Reuses precomputed AO Cholesky vectors (each of length n^2, read as a
    // symmetric n x n matrix); prints "  [SA-CASSCF] Vectors reused." at
    // print_level > 0. An empty list still decomposes on the first compute.
    CholeskySACASSCF(Molecule const& mol, BasisSet const& basis,
                     std::shared_ptr<IntegralEngine> engine, ActiveSpace const& active_space,
                     SACASConfig const& config, std::vector<Eigen::VectorXd> const& vectors);
    // Reuses the factor of a two-electron source (Cholesky or density-fitted, e.g. an SCF
    // record's), shared rather than copied; prints the same line. A source without a factor
    // throws std::invalid_argument.
    CholeskySACASSCF(Molecule const& mol, BasisSet const& basis,
                     std::shared_ptr<IntegralEngine> engine, ActiveSpace const& active_space,
                     SACASConfig const& config, integrals::TwoElectronSource const& source);

    // Decomposes the engine's repulsion integrals at cholesky_thresh from its
    // shell blocks (the n^4 tensor is never formed) unless vectors are already
    // held; prints the decomposer's statistics.
    void ensure_cholesky_vectors();
    // C^T L_P C for every AO vector L_P.
    std::vector<Eigen::MatrixXd> transform_cholesky_to_mo(Eigen::MatrixXd const& C) const;

    // From starting orbitals C0 (n_basis rows, at least n_inactive + n_active +
    // n_virtual columns). With fewer determinants than n_states the stored
    // n_states is lowered, the weights cut to it and renormalised, with a warning.
    SACASResult compute(Eigen::MatrixXd const& C0);
    SACASResult compute(SCFResult const& scf);

    // F^I + F^A in the orbital basis: h + sum_i [2(pq|ii) - (pi|qi)] +
    // sum_tu D_tu [(pq|tu) - (pt|qu)/2], D the first matrix of the list.
    Eigen::MatrixXd compute_generalized_fock(std::vector<Eigen::MatrixXd> const& densities,
                                             std::vector<Eigen::MatrixXd> const& L_mo,
                                             Eigen::MatrixXd const& C) const;
    // The same with the AO core Hamiltonian T + V supplied, so that the
    // macro-iterations evaluate the one-electron integrals once per run.
    Eigen::MatrixXd generalized_fock_with(std::vector<Eigen::MatrixXd> const& densities,
                                          std::vector<Eigen::MatrixXd> const& L_mo,
                                          Eigen::MatrixXd const& C, Eigen::MatrixXd const& h_ao) const;
    Eigen::VectorXd compute_orbital_gradient(Eigen::MatrixXd const& F,
                                             Eigen::MatrixXd const& C) const;
    Eigen::MatrixXd apply_rotation(Eigen::MatrixXd const& C, Eigen::VectorXd const& kappa) const;

    // CI step, densities, Fock matrices and orbital gradient of the orbitals C
    // without moving them (the stored n_states and weights as compute would
    // use them, without lowering n_states).
    SACASPoint evaluate(Eigen::MatrixXd const& C);

    // Time split of the last compute (for benchmarks).
    SACASTimings const& last_timings() const { return timings_; }

    SACASConfig const& config() const { return config_; }
    ActiveSpace const& active_space() const { return active_space_; }
    // The AO vectors as a list (formed from the factor on first call; the driver itself
    // keeps only the factor).
    std::vector<Eigen::VectorXd> const& cholesky_vectors() const;
    // The AO factor the iterations read; empty before the first decomposition.
    integrals::TwoElectronSource const& two_electron_source() const;
    IntegralEngine& engine() const { return *engine_; }

private:
    Molecule const& molecule_;
    BasisSet const& basis_;
    std::shared_ptr<IntegralEngine> engine_;
    ActiveSpace active_space_;
    SACASConfig config_;
    SACASTimings timings_;
    integrals::TwoElectronSource source_;
    std::vector<Eigen::VectorXd> pending_vectors_;  // a caller's list until its first check
    mutable std::vector<Eigen::VectorXd> vectors_view_;
    // Shape (every call) and, once, the diagonal against the engine's (pq|pq).
    void check_vectors(int n_basis);
    bool checked_vectors_ = true;
};

}  // namespace mcscf
}  // namespace nivra
