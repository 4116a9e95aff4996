#pragma once
// State-specific second-order perturbation theory on a state-averaged CASSCF
// result. This is a simple uncontracted model, not the internally contracted
// CASPT2 of other programs: no overlap metric, orbital-energy denominators, and
// four excitation classes of one state's 1-RDM D (active positions t, u):
//   core          inactive pair (i, j)         -> virtual pair (a, b)
//   active        active pair (t, u), |D_tu|   -> (a, b)
//   semi-internal inactive i + active t, D_tt  -> (a, b)
//   semi-internal inactive pair (i, j)         -> active t + virtual a, hole 2 - D_tt
// Each state is evaluated over its own natural active orbitals, where D is
// diagonal (D_tu = 0 for t != u, D_tt the natural occupation) and the active
// orbital energies are sum_t U_tk^2 e_t: only phase-even products of integrals
// enter, so no orbital's sign changes the energy. A D without off-diagonal
// elements of 1e-9 or more is used over the orbitals as given.
// With an empty active space it is exactly RMP2 (all electrons correlated).
// Denominators are ((e_p + e_q) - e_r) - e_s - shift: a positive level shift
// moves them away from zero. Two routes to the same energies: the full MO
// repulsion tensor (CanonicalSACASPT2) or MO Cholesky matrices (CholeskySACASPT2).

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <unsupported/Eigen/CXX11/Tensor>
#include <vector>

#include "nivra/integrals/two_electron_source.hpp"
#include "nivra/mcscf/active_space.hpp"
#include "nivra/mcscf/sacas_records.hpp"

#include "nivra/export.hpp"

namespace nivra {
class BasisSet;
class IntegralEngine;
}  // namespace nivra

namespace nivra::mcscf {

struct NIVRA_API CASPT2Config {
    double shift = 0.0;             // level shift, Hartree (printed in the banner)
    double zero_thresh = 1e-8;      // not read
    int print_level = 1;            // report lines when > 0
    bool use_tblis = true;          // not read
    bool export_amplitudes = true;  // one PT2Amplitudes record per state
};

// First-order amplitudes of one state; b runs fastest, positions within the
// inactive / active / virtual lists, active positions over the state's natural
// orbitals (natural orbital k the one closest to active orbital k, with a
// positive component along it). Pairs skipped by a density threshold stay 0.
struct NIVRA_API PT2Amplitudes {
    std::vector<double> t2_core;    // ((i*n_inact + j)*n_virt + a)*n_virt + b
    std::vector<double> t2_active;  // ((t*n_act + u)*n_virt + a)*n_virt + b
    std::vector<double> t2_semi1;   // ((i*n_act + t)*n_virt + a)*n_virt + b
    std::vector<double> t2_semi2;   // n_inact^2 * n_act * n_virt zeros (not stored)
    int n_inact = 0;
    int n_act = 0;
    int n_virt = 0;
};

// Placeholder for precomputed MO integrals; carries nothing.
struct NIVRA_API MOIntegrals {};

struct NIVRA_API CASPT2Result {
    std::vector<double> e_cas;                // per state, from SACASResult::state_energies
    std::vector<double> e_pt2;                // per state, second-order correction
    std::vector<double> e_total;              // e_cas + e_pt2
    std::vector<PT2Amplitudes> amplitudes;    // per state when exported, else empty
    std::shared_ptr<MOIntegrals> attachment;  // never set
};

class NIVRA_API CanonicalSACASPT2 {
public:
    // Copies the result, the active space and the settings, shares the engine,
    // keeps the basis set by reference (only its size is read, here).
    CanonicalSACASPT2(SACASResult const& sacas_result, std::shared_ptr<IntegralEngine> integrals,
                      BasisSet const& basis, ActiveSpace const& active_space,
                      CASPT2Config const& config);
    // The same with the repulsion integrals taken from `source` (exact or factorised); an
    // empty source, or one of another basis size, throws std::invalid_argument.
    CanonicalSACASPT2(SACASResult const& sacas_result, std::shared_ptr<IntegralEngine> integrals,
                      integrals::TwoElectronSource const& source, BasisSet const& basis,
                      ActiveSpace const& active_space, CASPT2Config const& config);

    // Transforms the repulsion integrals, then one energy per state. Without
    // orbital energies: "Error: Orbital energies missing in SACASResult." on
    // standard error and an empty result. Inconsistent inputs (C_mo smaller
    // than n x n, engine of another size, fewer than n orbital energies, more
    // orbitals in the active space than n, a 1-RDM that is not n_act x n_act)
    // throw std::invalid_argument "CanonicalSACASPT2::compute: ...".
    CASPT2Result compute();

    // (pq|rs) over the first n columns of C_mo at (p, q, r, s), from the two-electron
    // source's transform.
    Eigen::Tensor<double, 4> transform_integrals_to_mo() const;

    // Second-order energy of one state from the MO tensor; fills amplitudes
    // when the pointer is not null.
    double compute_state_pt2(int state, Eigen::Tensor<double, 4> const& mo_eri,
                             Eigen::VectorXd const& orbital_energies,
                             PT2Amplitudes* amplitudes) const;

private:
    void check_inputs() const;

    SACASResult sacas_result_;
    std::shared_ptr<IntegralEngine> engine_;
    BasisSet const& basis_;
    ActiveSpace active_space_;
    CASPT2Config config_;
    int n_inact_;
    int n_act_;
    int n_virt_;
    int n_basis_;
    integrals::TwoElectronSource source_;
};

class NIVRA_API CholeskySACASPT2 {
public:
    // Copies everything; the AO Cholesky vectors are n_basis^2 long, L_K(mu, nu)
    // at mu + nu*n_basis, (mu nu|la si) ~ sum_K L_K(mu, nu) L_K(la, si).
    CholeskySACASPT2(SACASResult const& sacas_result,
                     std::vector<Eigen::VectorXd> const& cholesky_vectors, int n_basis,
                     ActiveSpace const& active_space, CASPT2Config const& config);
    // The same over the factor of a two-electron source (shared, not copied); n_basis is the
    // source's. A source without a factor throws std::invalid_argument.
    CholeskySACASPT2(SACASResult const& sacas_result, integrals::TwoElectronSource const& source,
                     ActiveSpace const& active_space, CASPT2Config const& config);

    // The argument is not read (may be empty). Without orbital energies throws
    // std::runtime_error "Error: Orbital energies not found in SACASResult.";
    // inconsistent inputs throw std::invalid_argument
    // "CholeskySACASPT2::compute: ...". The closing rule is printed at every
    // print level.
    CASPT2Result compute(std::shared_ptr<MOIntegrals> mo_integrals = nullptr);

    // Second-order energy of one state from the MO Cholesky matrices C^T L_K C.
    double compute_state_pt2_loops(int state, std::vector<Eigen::MatrixXd> const& mo_cholesky,
                                   Eigen::VectorXd const& orbital_energies,
                                   PT2Amplitudes* amplitudes) const;

    // Interface placeholders: an empty holder and an empty list.
    std::shared_ptr<MOIntegrals> compute_mo_integrals(Eigen::MatrixXd const& unused);
    std::vector<Eigen::MatrixXd> transform_cholesky_to_mo(Eigen::MatrixXd const& unused) const;

private:
    void check_inputs() const;

    SACASResult sacas_result_;
    integrals::TwoElectronSource source_;  // the vectors, gathered into one factor
    bool vectors_fit_ = true;              // false: a vector was not n_basis^2 long
    int n_basis_;
    ActiveSpace active_space_;
    CASPT2Config config_;
    int n_inact_;
    int n_act_;
    int n_virt_;
};

}  // namespace nivra::mcscf
