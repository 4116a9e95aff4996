/*
 * Solves for several CI states of one spin in a full active space and returns energy, CI vector,
 * <S^2> and density matrices for each. The electron count and multiplicity fix the alpha and beta
 * counts, which must be settled before solve() runs. solve() cuts the active block out of the
 * integrals and hands it to the CAS core shared with SA-CASSCF, so eigenvectors and densities come
 * from the same kernels. The remaining methods compare two determinants or rebuild densities from
 * a CI vector and a determinant list supplied by the caller.
 */
#include "nivra/mcscf/multi_root_ci.hpp"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>

#include "nivra/ci/cas_space.hpp"
#include "nivra/ci/fci.hpp"
#include "nivra/ci/slater_condon.hpp"
#include "mcscf/detail/sacasscf_core.hpp"

namespace nivra::mcscf {

MultiRootCI::MultiRootCI(int n_states_, int n_active_orb_, int n_active_elec_)
    : n_states(n_states_), n_active_orb(n_active_orb_), n_active_elec(n_active_elec_) {
    if (n_states < 1) throw std::runtime_error("n_states must be >= 1");
    if (n_active_orb < 1) throw std::runtime_error("n_active_orb must be >= 1");
    // Zero electrons are accepted; the upper limit is two electrons per orbital.
    if (n_active_elec < 0 || n_active_elec > 2 * n_active_orb) {
        throw std::runtime_error("Invalid n_active_elec");
    }
    // The multiplicity usually follows in set_multiplicity, so an odd electron count is
    // not judged against the provisional singlet here; solve() checks the final pair.
    spin_config(false);
}

void MultiRootCI::set_multiplicity(int m) {
    multiplicity = m;
    determine_spin_config();
}

void MultiRootCI::determine_spin_config() { spin_config(true); }

// s is twice the alpha count and d twice the beta count. Four electrons as a triplet give s = 6
// and d = 2, so 3 alpha and 1 beta. Three electrons as a singlet give s = d = 3, which integer
// division turns into 1 and 1; check_parity rejects that case.
void MultiRootCI::spin_config(bool check_parity) {
    int const s = n_active_elec + (multiplicity - 1);
    int const d = n_active_elec - (multiplicity - 1);
    n_alpha = s / 2;
    n_beta = d / 2;
    // An odd s would silently drop an electron from the CI.
    if (d < -1 || s < -1 || (check_parity && (s % 2) != 0)) {
        throw std::runtime_error("Invalid multiplicity for given n_electrons");
    }
    // The total can fit while one spin does not: 6 electrons in 3 orbitals pass as a singlet, but
    // a triplet needs 4 alpha orbitals.
    if (n_active_orb < std::max(n_alpha, n_beta)) {
        throw std::runtime_error("Too many electrons for active space");
    }
}

uint64_t MultiRootCI::estimate_n_determinants() const {
    return ci::fci_determinant_count(n_active_orb, n_alpha, n_beta);
}

Eigen::MatrixXd MultiRootCI::extract_active_h(Eigen::MatrixXd const& h, int offset, int n) {
    return h.block(offset, offset, n, n);
}

Eigen::Tensor<double, 4> MultiRootCI::extract_active_eri(Eigen::Tensor<double, 4> const& eri,
                                                         int offset, int n) {
    Eigen::Tensor<double, 4> out(n, n, n, n);
    // p runs innermost because Eigen tensors are column-major by default, so the first index is
    // contiguous in memory.
    for (int s = 0; s < n; ++s)
        for (int r = 0; r < n; ++r)
            for (int q = 0; q < n; ++q)
                for (int p = 0; p < n; ++p)
                    out(p, q, r, s) = eri(offset + p, offset + q, offset + r, offset + s);
    return out;
}

namespace {

char const* const kNotClosed =
    "MultiRootCI::compute_rdm2: determinant list not closed under single replacements";

}  // namespace

// The coefficient matrix is ignored, so h and eri must already be in the molecular orbital basis,
// inactive orbitals first and active ones next. No mean field of the inactive electrons is added
// here; h is used as given.
std::vector<CIStateResult> MultiRootCI::solve(Eigen::MatrixXd const& h,
                                              Eigen::Tensor<double, 4> const& eri,
                                              Eigen::MatrixXd const& /*C*/, int n_inactive) const {
    std::cout << "\n=== Multi-Root CI Solver ===\n"
              << "Active space: (" << n_active_elec << "," << n_active_orb << ")\n"
              << "Multiplicity: " << multiplicity << " (n_alpha=" << n_alpha
              << ", n_beta=" << n_beta << ")\n"
              << "Number of states: " << n_states << "\n";

    if ((n_active_elec + multiplicity - 1) % 2 != 0) {
        throw std::runtime_error("Invalid multiplicity for given n_electrons");
    }
    int const n = n_active_orb;
    // Eigen checks block bounds only through assertions, which release builds may drop. With 2
    // inactive and 4 active orbitals at least 6 rows and columns are needed; larger matrices are
    // fine, the rest is not read.
    if (n_inactive < 0 || h.rows() < n_inactive + n || h.cols() < n_inactive + n) {
        throw std::invalid_argument("MultiRootCI::solve: one-electron integrals too small");
    }
    for (int k = 0; k < 4; ++k) {
        if (eri.dimension(k) < n_inactive + n) {
            throw std::invalid_argument("MultiRootCI::solve: two-electron integrals too small");
        }
    }
    Eigen::MatrixXd const h_act = extract_active_h(h, n_inactive, n);
    Eigen::Tensor<double, 4> const v = extract_active_eri(eri, n_inactive, n);

    // The CI reads <ij||kl> for equal spins and <ij|kl> = (ik|jl) for opposite spins.
    Eigen::Tensor<double, 4> const T = v.shuffle(Eigen::array<int, 4>{0, 2, 1, 3});
    // The constant term is zero, so the state energies hold the active part alone, without nuclear
    // repulsion or core energy.
    ci::CIIntegrals const ints = ci::cas_integrals(h_act, T, 0.0);

    // Counted before the space is built, so an oversized request fails with the limit in its
    // message. Two alpha and two beta electrons in 4 orbitals give 6 * 6 = 36.
    uint64_t const estimate = estimate_n_determinants();
    std::cout << "Estimated determinants: " << estimate << "\n";
    if (estimate > ci::FCI::max_determinants)
        throw std::runtime_error("FCI too large: " + std::to_string(estimate) +
                                 " determinants. Maximum " +
                                 std::to_string(ci::FCI::max_determinants) + " allowed.");
    // The roots come from the shared CAS core, which returns only states of the
    // spin of the multiplicity: the M_s space also holds components of every higher
    // spin, and those must not take the place of a state of this one.
    CASDeterminantSpace const space(n, n_active_elec, multiplicity, "MultiRootCI::solve");
    CIRoots const roots = solve_ci_roots(space, ints, n_states);
    std::cout << "FCI converged: " << (roots.converged ? "Yes" : "No") << "\n"
              << "Actual determinants: " << space.size() << "\n\n";

    std::vector<CIStateResult> states;
    states.reserve(n_states);
    for (int i = 0; i < n_states; ++i) {
        // A small space can hold fewer states of this spin than requested: 2 electrons in 1
        // orbital have a single singlet.
        if (i >= static_cast<int>(roots.energies.size())) {
            throw std::runtime_error("FCI did not return enough excited states");
        }
        CIStateResult st;
        st.energy = roots.energies[i];
        st.ci_vector = roots.vectors[i];
        st.s_squared = roots.s_squared[i];
        st.determinants = space.determinants();
        // One set of excitation vectors gives both densities.
        StateAveragedDensities dens = state_averaged_densities(space, {st.ci_vector}, {1.0});
        st.rdm1 = std::move(dens.gamma);
        st.rdm2 = std::move(dens.Gamma);
        // All roots come from one joint solve, so every state carries the same flag and iteration
        // count.
        st.converged = roots.converged;
        st.iterations = roots.iterations;
        std::cout << "State " << i << ": E = " << std::fixed << std::setprecision(8) << st.energy
                  << " Ha\n";
        states.push_back(std::move(st));
    }
    std::cout << "===========================\n\n";
    return states;
}

// Each replaced electron shows up twice, as an emptied and as a filled orbital, hence the halving:
// alpha {0,1} against {0,2} differs at 1 and 2, which is one excitation. This presumes equal
// electron counts per spin in both determinants.
int MultiRootCI::excitation_level(ci::Determinant const& d1, ci::Determinant const& d2) const {
    int na = 0, nb = 0;
    for (int p = 0; p < n_active_orb; ++p) {
        if (d1.is_occupied(p, true) != d2.is_occupied(p, true)) ++na;
        if (d1.is_occupied(p, false) != d2.is_occupied(p, false)) ++nb;
    }
    return (na + nb) / 2;
}

// Returns the phase and reports the orbitals by reference: i is occupied only in d1, a only in d2,
// and -1 means no change in that spin. Meaningful for at most one replacement per spin, since a
// later difference overwrites an earlier one.
int MultiRootCI::get_single_excitation_indices(ci::Determinant const& d1,
                                               ci::Determinant const& d2, int& i_alpha,
                                               int& a_alpha, int& i_beta, int& a_beta) const {
    i_alpha = a_alpha = i_beta = a_beta = -1;
    for (int p = 0; p < n_active_orb; ++p) {
        bool const o1 = d1.is_occupied(p, true), o2 = d2.is_occupied(p, true);
        if (o1 && !o2) i_alpha = p;
        if (!o1 && o2) a_alpha = p;
    }
    for (int p = 0; p < n_active_orb; ++p) {
        bool const o1 = d1.is_occupied(p, false), o2 = d2.is_occupied(p, false);
        if (o1 && !o2) i_beta = p;
        if (!o1 && o2) a_beta = p;
    }
    int sign = 1;
    if (i_alpha >= 0 && a_alpha >= 0) sign *= d1.phase(i_alpha, a_alpha, true);
    if (i_beta >= 0 && a_beta >= 0) sign *= d1.phase(i_beta, a_beta, false);
    return sign;
}

Eigen::MatrixXd MultiRootCI::compute_rdm1(Eigen::VectorXd const& c,
                                          std::vector<ci::Determinant> const& dets,
                                          int n) const {
    int const N = static_cast<int>(dets.size());
    // The kernel gets a raw pointer, so the length must be checked first. Entries beyond the list
    // are ignored.
    if (c.size() < N) throw std::invalid_argument("MultiRootCI::compute_rdm1: CI vector too short");
    if (n < 0) throw std::invalid_argument("MultiRootCI::compute_rdm1: negative orbital count");
    ci::check_determinant_list(dets, n, "MultiRootCI::compute_rdm1");
    // D(a, i) collects c_I c_J for D_J = a+_a a_i D_I: the transpose of the kernel's
    // (bra, ket) order, the same matrix for one real vector.
    ci::SpinDensities const d = ci::spin_rdm1(dets, c.data(), c.data(), n);
    return (d.alpha + d.beta).transpose();
}

// The result is n^2 by n^2, with Gamma_tuvw at row t * n + u and column v * n + w. Unlike
// compute_rdm1, it needs the complete determinant space.
Eigen::MatrixXd MultiRootCI::compute_rdm2(Eigen::VectorXd const& c,
                                          std::vector<ci::Determinant> const& dets,
                                          int n) const {
    if (c.size() < static_cast<Eigen::Index>(dets.size())) {
        throw std::invalid_argument("MultiRootCI::compute_rdm2: CI vector too short");
    }
    // Must come before dets[0] is read below.
    if (dets.empty()) {
        return Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n) * n, static_cast<Eigen::Index>(n) * n);
    }
    ci::check_determinant_list(dets, n, "MultiRootCI::compute_rdm2");
    // A list closed under every replacement a+_r a_s inside n orbitals is a whole CAS
    // space, so the space's own kernel gives its densities; the list may come in any
    // order.
    int const na = dets[0].n_alpha(), nb = dets[0].n_beta();
    // The space is built from a multiplicity of at least 1, which cannot describe more beta than
    // alpha electrons.
    if (na < nb) throw std::invalid_argument(kNotClosed);
    // The multiplicity serves only to recover the counts: 3 alpha and 1 beta become 4 electrons
    // with multiplicity 3, which splits into 3 and 1 again. It says nothing about the spin of c.
    CASDeterminantSpace const space(n, na + nb, na - nb + 1, "MultiRootCI::compute_rdm2");
    std::optional<Eigen::VectorXd> const v = space.cas().from_list(dets, c);
    if (!v) throw std::invalid_argument(kNotClosed);
    return state_averaged_densities(space, {*v}, {1.0}).Gamma;
}

}  // namespace nivra::mcscf
