#pragma once
// Orbital-optimised MP2 (OMP2) on top of an SCF result.
//
// compute() alternates micro steps (pseudocanonical orbitals, (ia|jb) blocks,
// first-order amplitudes, pair energies, second-order density corrections)
// with orbital rotations exp(K) driven by the generalized Fock matrix, until
// the energy functional
//     E = E_nuc + 1/2 sum [(F_a + H) o P_a + (F_b + H) o P_b] + E_ss + E_os
// is stationary. Closed-shell references whose alpha and beta orbitals agree
// are optimised with one shared set of rotations; everything else is treated
// spin-unrestricted. All orbitals are correlated.
//
// Integrals: with eri_method "exact" the four-index AO tensor (sparse J/K
// lists for the Fock builds, irrep-blocked (ia|jb), (ia|bc), (ij|ka) blocks);
// any other eri_method uses the SCF's three-index factors L_mat.
//
// Point-group symmetry: the orbital irrep labels of the SCF result (3-bit
// labels, product = XOR) block the integrals and amplitudes. OMP2 keeps the
// orbitals of each irrep together: at the first micro step the orbitals are
// reordered stably by irrep inside the occupied and inside the virtual range,
// so the orbitals it returns are grouped by irrep within each range, not sorted
// by energy. Missing labels (empty, -1 or too short) count as all 0.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include "nivra/integrals/eri_transformer.hpp"
#include "nivra/molecule/basis_symmetrizer.hpp"
#include "nivra/mp2/mp2_base.hpp"
#include "nivra/scf/diis.hpp"

#include "nivra/export.hpp"

namespace nivra {

/// Four-index blocks keyed by the irreps of their four index ranges in storage
/// order, h1 << 9 | h2 << 6 | h3 << 3 | h4. Absent keys count as zero blocks.
using IrrepBlockMap = std::unordered_map<int, Eigen::Tensor<double, 4>>;

inline int irrep_block_key(int h1, int h2, int h3, int h4) { return h1 << 9 | h2 << 6 | h3 << 3 | h4; }

/// Stores a new e1 x e2 x e3 x e4 block (values uninitialised) under the key of
/// h1..h4, replacing any block held there.
NIVRA_API void allocate_irrep_block(IrrepBlockMap& map, int h1, int h2, int h3, int h4, long e1, long e2, long e3,
                                    long e4);

/// Runs of equal consecutive labels in labels[start, start + count); offsets
/// count from start.
NIVRA_API std::vector<IrrepSpace> build_irrep_spaces(std::vector<int> const& labels, int start, int count);

class NIVRA_API OMP2 : public BaseMP2 {
public:
    OMP2(Molecule const& mol, BasisSet const& basis, std::shared_ptr<IntegralEngine> integrals,
         SCFResult const& scf_guess, MP2Config const& config, std::shared_ptr<PointGroup> pg = nullptr,
         std::shared_ptr<PetiteList> pl = nullptr);
    // The same over the repulsion integrals of `source` (see BaseMP2).
    OMP2(Molecule const& mol, BasisSet const& basis, std::shared_ptr<IntegralEngine> integrals,
         SCFResult const& scf_guess, integrals::TwoElectronSource const& source, MP2Config const& config,
         std::shared_ptr<PointGroup> pg = nullptr, std::shared_ptr<PetiteList> pl = nullptr);
    ~OMP2() override;
    OMP2(OMP2&&) = default;
    OMP2& operator=(OMP2&&) = delete;
    OMP2(OMP2 const&) = delete;
    OMP2& operator=(OMP2 const&) = delete;

    // ---- driver ----------------------------------------------------------------
    MP2Result compute() override;
    /// One micro step starting from C_alpha_work / C_beta_work; returns the change of
    /// E_ss + E_os. Afterwards reference() and C_alpha_work / C_beta_work hold the
    /// pseudocanonical orbitals of the step.
    double execute_micro_iterations();
    /// One micro step followed by the energy functional of the resulting orbitals.
    double evaluate_energy();
    /// Empties the driver's two orbital-gradient DIIS windows (alpha, beta); compute() does
    /// this at its start and whenever it rejects a step.
    void reset_diis();
    /// opdm_oo_alpha + opdm_oo_beta; std::invalid_argument when the occupied counts differ.
    Eigen::MatrixXd build_opdm() const;
    /// Pulay extrapolation over caller-kept lists of Fock and error matrices (oldest first),
    /// with the driver's window: entries beyond the newest 6 are dropped from both lists
    /// first. Empty lists, lists of different lengths or matrices of different shapes throw
    /// std::invalid_argument.
    Eigen::MatrixXd extrapolate_diis(std::vector<Eigen::MatrixXd>& focks, std::vector<Eigen::MatrixXd>& errors);
    /// The driver's orbital-gradient DIIS windows (AO generalized Fock matrices and their
    /// commutator errors), fed once per macro-iteration by compute().
    DIIS const& diis_alpha() const { return diis_alpha_; }
    DIIS const& diis_beta() const { return diis_beta_; }
    static constexpr int kDiisVectors = 6;

    // ---- micro step ------------------------------------------------------------
    void pseudocanonicalize();
    void transform_integrals() override;
    void compute_t2_amplitudes();
    double compute_mp2_energy();
    void build_opdm_alpha();
    void build_opdm_beta();

    // ---- Fock matrices -----------------------------------------------------------
    /// F_s = Hcore + J[P_a + P_b] - K[P_s] in the AO basis.
    void build_fock_fast(Eigen::MatrixXd const& P_alpha, Eigen::MatrixXd const& P_beta, Eigen::MatrixXd& F_alpha,
                         Eigen::MatrixXd& F_beta);
    /// GF_alpha, GF_beta (MO basis) of the current micro step.
    void build_generalized_fock();

    // ---- orbital step ------------------------------------------------------------
    void execute_macro_iterations(DIIS& diis_alpha, DIIS& diis_beta, int iteration);
    /// C_alpha_work / C_beta_work times exp(K) for a step laid out as orbital_gradient
    /// (alpha (a, i) at a * nocc_alpha + i, then beta); a step of norm below 1e-12 is
    /// not taken.
    void apply_orbital_rotation(Eigen::VectorXd const& step);
    Eigen::VectorXd compute_soscf_step();

    void init_fast_integrals();

    /// The working copy of the SCF record: orbitals, orbital energies, densities and labels
    /// of the last step.
    SCFResult const& reference() const { return scf_result; }
    /// True when alpha and beta share one set of orbitals (closed shell, equal orbitals).
    bool is_restricted() const { return restricted; }

    std::unique_ptr<BasisSymmetrizer> symmetrizer;
    int nocc_alpha = 0;
    int nocc_beta = 0;
    int nvir_alpha = 0;
    int nvir_beta = 0;
    int max_iter = 0;
    double e_thresh = 0.0;
    double grad_thresh = 0.0;
    Eigen::MatrixXd S;
    Eigen::MatrixXd Hcore;
    std::vector<double> J_values;
    std::vector<double> K_values;
    std::vector<int> J_columns;
    std::vector<int> K_columns;
    std::vector<std::uint64_t> J_row_offsets;
    std::vector<std::uint64_t> K_row_offsets;
    std::vector<std::pair<int, int>> fock_pairs;
    Eigen::MatrixXd pair_bound;
    IrrepBlockMap ovov_aa;  // (ia|jb) at [i][a][j][b]
    IrrepBlockMap ovov_bb;  // (ia|jb) at [i][a][j][b], key 0
    IrrepBlockMap ovov_ab;  // (ia|JB) at [i][a][J][B], key 0
    IrrepBlockMap t2_aa;    // [i][a][j][b]
    IrrepBlockMap t2_bb;    // [i][j][a][b], key 0
    IrrepBlockMap t2_ab;    // [i][J][a][B], key 0
    Eigen::MatrixXd opdm_oo_alpha;
    Eigen::MatrixXd opdm_vv_alpha;
    Eigen::MatrixXd opdm_oo_beta;
    Eigen::MatrixXd opdm_vv_beta;
    // The orbitals the next micro step starts from (see execute_micro_iterations()).
    Eigen::MatrixXd C_alpha_work;
    Eigen::MatrixXd C_beta_work;
    Eigen::MatrixXd GF_alpha;
    Eigen::MatrixXd GF_beta;
    Eigen::VectorXd orbital_gradient;  // from the DIIS-extrapolated GF: drives the step
    Eigen::VectorXd stationarity_gradient;  // from GF before extrapolation: decides convergence
    Eigen::VectorXd hessian_diag;
    double energy_ss = 0.0;
    double energy_os = 0.0;

private:
    // What the micro and macro steps work on: the current orbitals and what follows
    // from them alone. A micro step makes the orbitals pseudocanonical and sets the
    // orbital energies and densities; a step of the optimiser rotates the orbitals.
    struct State {
        Eigen::MatrixXd C_alpha;
        Eigen::MatrixXd C_beta;
        Eigen::VectorXd orbital_energies_alpha;
        Eigen::VectorXd orbital_energies_beta;
        Eigen::MatrixXd P_alpha;  // AO densities of the occupied orbitals
        Eigen::MatrixXd P_beta;
        std::vector<int> mo_irreps_alpha;
        std::vector<int> mo_irreps_beta;
    };
    // An iteration compute() accepted, with the energies reported for it.
    struct Point {
        State state;
        double energy = 1e99;
        double corr = 0.0;
        double ss = 0.0;
        double os = 0.0;
    };

    // Checks and working state shared by both constructors.
    void set_up();
    bool exact_path() const { return config.eri_method == "exact"; }
    double micro_step();
    double energy_functional();
    // The public views of the state (reference(), C_alpha_work / C_beta_work) are
    // written here and nowhere else; adopt_work_orbitals() is where a caller's
    // C_alpha_work / C_beta_work enter the state.
    void publish();
    void adopt_work_orbitals();
    void rotate(Eigen::MatrixXd& C_a, Eigen::MatrixXd& C_b, Eigen::VectorXd const& step) const;
    MP2Result result_of(Point const& best, bool converged, int iterations) const;
    void sort_orbitals_by_irrep();
    void build_fock_fast_exact_parallel(double maxP, double threshold, double const* Pt, double const* Pa,
                                        double const* Pb, std::vector<Eigen::MatrixXd>& acc_a,
                                        std::vector<Eigen::MatrixXd>& acc_b, std::size_t n_pairs) const;
    void generalized_fock_exact(Eigen::MatrixXd& W_a, Eigen::MatrixXd& W_b);
    void generalized_fock_factorised(Eigen::MatrixXd& W_a, Eigen::MatrixXd& W_b);
    void hessian_diagonal(double shift, Eigen::VectorXd& h) const;
    Eigen::VectorXd gradient_of(Eigen::MatrixXd const& GFa, Eigen::MatrixXd const& GFb) const;

    // Equal counts and C_beta == C_alpha (1e-8): one set of orbitals for both spins.
    bool restricted = false;
    State state_;
    DIIS diis_alpha_{kDiisVectors};
    DIIS diis_beta_{kDiisVectors};
};

}  // namespace nivra
