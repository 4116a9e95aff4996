#pragma once
// Several CI roots of an active space at once, with their spin-summed one- and
// two-particle density matrices. Everything here is indexed by active-space position
// 0 .. n_active_orb-1; the caller cuts its MO integrals down with the offset of the
// first active orbital. The determinants and their order are those of ci::FCI, so a
// CI vector from here can be fed to the CI analyses unchanged.

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include <cstdint>
#include <vector>

#include "nivra/ci/determinant.hpp"

#include "nivra/export.hpp"

namespace nivra::mcscf {

struct NIVRA_API CIStateResult {
    double energy = 0.0;  // eigenvalue of the active Hamiltonian (no core, no nuclear term)
    Eigen::VectorXd ci_vector;
    std::vector<ci::Determinant> determinants;
    Eigen::MatrixXd rdm1;  // n × n, spin-summed
    Eigen::MatrixXd rdm2;  // n² × n², Γ(p·n+q, r·n+s) = <E_pq E_rs> − δ_qr <E_ps>
    bool converged = false;
    int iterations = 0;
    double s_squared = 0.0;  // <S^2>; S(S+1) of the multiplicity
};

class NIVRA_API MultiRootCI {
public:
    MultiRootCI(int n_states, int n_active_orb, int n_active_elec);

    void set_multiplicity(int multiplicity);
    // n_alpha = (N + M − 1)/2, n_beta = (N − M + 1)/2; an odd N + M − 1 cannot be
    // shared out between the spins and is refused rather than losing an electron
    // (by set_multiplicity, determine_spin_config and solve; the constructor leaves it
    // to them because the multiplicity is normally set after construction).
    void determine_spin_config();
    uint64_t estimate_n_determinants() const;

    static Eigen::MatrixXd extract_active_h(Eigen::MatrixXd const& h, int offset, int n);
    static Eigen::Tensor<double, 4> extract_active_eri(Eigen::Tensor<double, 4> const& eri,
                                                       int offset, int n);

    // The n_states lowest states of total spin (multiplicity - 1) / 2; states of any
    // other spin in the same M_s space are passed over.
    // h over all MOs and eri over all MOs in chemists' order, (pq|rs) at (p, q, r, s);
    // n_inactive is the MO index of the first active orbital. C is not read. The same-
    // and opposite-spin blocks the CI reads are derived here from the one tensor.
    std::vector<CIStateResult> solve(Eigen::MatrixXd const& h, Eigen::Tensor<double, 4> const& eri,
                                     Eigen::MatrixXd const& C, int n_inactive) const;

    Eigen::MatrixXd compute_rdm1(Eigen::VectorXd const& ci,
                                 std::vector<ci::Determinant> const& dets, int n) const;
    // Spin-summed 2-RDM over the determinant list (which must be closed under the
    // single replacements inside the n orbitals, as a CAS space is).
    Eigen::MatrixXd compute_rdm2(Eigen::VectorXd const& ci,
                                 std::vector<ci::Determinant> const& dets, int n) const;

    int excitation_level(ci::Determinant const& d1, ci::Determinant const& d2) const;
    int get_single_excitation_indices(ci::Determinant const& d1, ci::Determinant const& d2,
                                      int& i_alpha, int& a_alpha, int& i_beta,
                                      int& a_beta) const;

    int n_states;
    int n_active_orb;
    int n_active_elec;
    int multiplicity = 1;
    int n_alpha = 0;
    int n_beta = 0;

private:
    void spin_config(bool check_parity);
};

}  // namespace nivra::mcscf
