#pragma once
// Common Hartree-Fock driver: integral set-up (one-electron matrices,
// orthogonaliser, Schwarz bounds, the chosen two-electron source) and the SCF
// cycle; the variants supply the guess, densities, Fock builds and energy.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"
#include "nivra/integrals/two_electron_source.hpp"
#include "nivra/scf/scf_records.hpp"

#include "nivra/export.hpp"

namespace nivra {

class IntegralEngine;
class PointGroup;
class PetiteList;
class BasisSymmetrizer;
class FockBuilder;
class IncoreERIStore;
namespace integrals {
class CholeskyERI;
}

class NIVRA_API BaseSCF {
public:
    // Copies the molecule, the basis set and the settings; shares the engine
    // and the optional symmetry objects (both or neither are used). With
    // density fitting the factor is built here. Throws std::invalid_argument
    // for an scf_type other than "incore"/"direct" without a factorised mode,
    // and for a point group or petite list that was never detected / built.
    BaseSCF(Molecule const& molecule, BasisSet const& basis,
            std::shared_ptr<IntegralEngine> engine, std::shared_ptr<PointGroup> point_group,
            std::shared_ptr<PetiteList> petite_list, int n_alpha, int n_beta,
            SCFConfig const& config);

    BaseSCF(BaseSCF const&) = delete;
    BaseSCF& operator=(BaseSCF const&) = delete;

    virtual void initial_guess() = 0;
    virtual void update_densities() = 0;
    virtual void build_fock_matrix() = 0;
    virtual double compute_energy() = 0;
    virtual ~BaseSCF();
    // A complete run: set-up, guess, iterations, orbital labels, final report.
    virtual SCFResult compute();

    // Total energy of the last iteration (electronic + nuclear repulsion).
    double energy() const;

    void init_integrals();
    Eigen::MatrixXd precompute_shell_schwarz();
    void init_integrals_incore();
    // X (nbf x n_mo) with X^T S X = 1 over the directions whose overlap eigenvalue is at
    // least 1e-6; sets n_mo and salc_irreps (symmetry-adapted when a symmetriser exists).
    void build_orthogonalizer();
    void init_integrals_cholesky();
    void fit_density();

    // Orthogonalised diagonalisation, orbitals by increasing energy; with
    // symmetry one eigenproblem per irrep block of the orthogonaliser.
    void solve_fock(Eigen::MatrixXd const& F, Eigen::MatrixXd& C, Eigen::VectorXd& eps);
    // Aufbau occupations (0..1 per spin orbital), shared equally within groups
    // of orbitals closer than 1e-4 Eh.
    Eigen::VectorXd smear_electrons(Eigen::VectorXd const& eps, int n);
    void print_final(SCFResult const& result);

    SCFConfig const& get_config() const { return config; }
    // The repulsion integrals of the last run (the fitted factor from construction on): a
    // copy that shares them, for the methods that follow. Empty until the first run, except
    // for density fitting, whose factor is built with the object.
    integrals::TwoElectronSource const& two_electron_source() const { return two_electron; }
    int n_basis() const { return nbf; }

protected:
    enum class TwoElectronMode { InCore, Factorised, Direct };
    TwoElectronMode two_electron_mode() const;
    bool closed_shell() const { return n_alpha == n_beta; }
    // Per-spin counts given by the caller must describe the molecule: their sum its
    // electron count, their difference its multiplicity - 1. Throws
    // std::invalid_argument "<who>: ..." naming both.
    void check_counts_match_molecule(char const* who) const;
    // Petite list handed to the Fock builds: only together with a symmetriser,
    // whose averaging turns the skeleton matrices into the full ones.
    PetiteList const* active_petite_list() const;
    // Shell quartets (PQ|RS) below this Schwarz product are not stored in-core.
    static constexpr double kIncoreSchwarzCut = 1e-12;
    // The quartet-driven builder of the in-core and direct modes; outside a
    // run (no builder yet) the in-core one is made on first use, while a
    // direct build there throws std::logic_error.
    FockBuilder& quartet_fock_builder();

    // Incremental state of the spin-unrestricted Fock build (UHF, ROHF), all
    // nbf x nbf zero matrices at the start.
    struct SpinFockState {
        SpinFockState() = default;
        explicit SpinFockState(int n);
        Eigen::MatrixXd P_alpha_prev;  // densities of the previous Fock build
        Eigen::MatrixXd P_beta_prev;
        Eigen::MatrixXd G_alpha;       // accumulated two-electron parts (F_s = H_core + G_s)
        Eigen::MatrixXd G_beta;
        Eigen::MatrixXd J_alpha_acc;   // accumulated Coulomb matrix of the factorised builds;
        Eigen::MatrixXd J_beta_acc;    // both copies receive the same increments
    };
    // F_alpha = H_core + J[P_alpha + P_beta] - K[P_alpha] and F_beta likewise
    // with K[P_beta], in the configured integral mode. The in-core and direct
    // modes go through the quartet builder (incremental on its own); the
    // factorised mode contracts only the change since the previous call (a
    // full build at iteration 1), skips the build when neither spin density
    // moved by 1e-11, and from iteration 2 rebuilds the exchange from the
    // occupied factors X_alpha, X_beta (X_s X_s^T = P_s).
    void build_spin_fock(SpinFockState& state, Eigen::MatrixXd const& X_alpha,
                         Eigen::MatrixXd const& X_beta);
    // 0.5 * sum_s tr P_s (H_core + F_s); a spin without a Fock matrix yet adds 0.
    double spin_energy() const;

    // Generalised Wolfsberg-Helmholz guess matrix: H_core with off-diagonal
    // elements 0.875 S_ij (H_ii + H_jj).
    Eigen::MatrixXd gwh_fock() const;
    // Beta takes the alpha orbitals and energies; both spins are then given
    // their aufbau occupations.
    void share_alpha_orbitals();

    // Pieces of the iteration that every variant runs the same way.
    // Fresh integral-direct builder when scf_type is "direct", then the
    // header of the iteration table.
    void start_iterations();
    // Symmetrises the densities, builds the Fock matrices and symmetrises
    // them; beta only when both_spins.
    void symmetrized_fock_build(bool both_spins);
    // Orbitals, energies and occupations from diagonalising Fa (and Fb when
    // open-shell; closed: beta copies alpha), then the densities.
    void occupy_orbitals_of(Eigen::MatrixXd const& Fa, Eigen::MatrixXd const& Fb, bool closed);
    // After the cycle: one more Fock build from the final densities and its
    // energy, so that the result's energy, Fock matrices and orbitals belong
    // to the density it returns (not to an extrapolated matrix). The
    // integral-direct builder starts this build afresh, so screening errors
    // that its incremental builds accumulated do not reach the result.
    void final_fock_build(bool both_spins);
    // Prints the iteration line for density change dP and tells whether both
    // thresholds are met.
    bool iteration_converged(double dP, double e_nuc) const;
    // Orbital labels (beta copied from alpha when same_orbitals), the result
    // record of the current state and the final report.
    SCFResult finish(bool converged, double e_nuc, bool same_orbitals);

    Molecule molecule;
    BasisSet basis;
    std::shared_ptr<IntegralEngine> engine;
    std::shared_ptr<PointGroup> point_group;
    std::shared_ptr<PetiteList> petite_list;
    std::unique_ptr<BasisSymmetrizer> symmetrizer;
    SCFConfig config;

    int nbf = 0;
    int n_mo = 0;  // orbitals: nbf minus the linearly dependent directions dropped
    int n_alpha = 0;
    int n_beta = 0;

    double E_electronic = 0.0;
    double E_previous = 0.0;
    int iteration = 0;

    Eigen::MatrixXd S;
    Eigen::MatrixXd H_core;
    Eigen::MatrixXd X;
    Eigen::MatrixXd Q_schwarz;

    Eigen::MatrixXd C_alpha, C_beta;
    Eigen::MatrixXd P_alpha, P_beta;
    Eigen::MatrixXd F_alpha, F_beta;
    Eigen::VectorXd eps_alpha, eps_beta;
    Eigen::VectorXd occ_alpha, occ_beta;

    std::vector<int> salc_irreps;
    std::vector<int> shell_offsets;
    std::vector<int> shell_sizes;

    // In-core store: the unique shell quartets above kIncoreSchwarzCut,
    // computed once per run by init_integrals_incore.
    std::unique_ptr<IncoreERIStore> incore_store;

    std::unique_ptr<integrals::CholeskyERI> cholesky;
    // The run's repulsion integrals: the three-index factor (column K = vector K, row
    // p*nbf + q) in the factorised mode, the engine otherwise.
    integrals::TwoElectronSource two_electron;
    std::unique_ptr<FockBuilder> fock_builder;
};

}  // namespace nivra
