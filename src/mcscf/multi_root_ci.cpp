#include "nivra/mcscf/multi_root_ci.hpp"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>
#include <stdexcept>
#include <utility>

#include "nivra/ci/fci.hpp"
#include "nivra/ci/slater_condon.hpp"
#include "nivra/mcscf/sacasscf_core.hpp"

namespace nivra::mcscf {

MultiRootCI::MultiRootCI(int n_states_, int n_active_orb_, int n_active_elec_)
    : n_states(n_states_), n_active_orb(n_active_orb_), n_active_elec(n_active_elec_) {
    if (n_states < 1) throw std::runtime_error("n_states must be >= 1");
    if (n_active_orb < 1) throw std::runtime_error("n_active_orb must be >= 1");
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

void MultiRootCI::spin_config(bool check_parity) {
    int const s = n_active_elec + (multiplicity - 1);
    int const d = n_active_elec - (multiplicity - 1);
    n_alpha = s / 2;
    n_beta = d / 2;
    // An odd s would silently drop an electron from the CI.
    if (d < -1 || s < -1 || (check_parity && (s % 2) != 0)) {
        throw std::runtime_error("Invalid multiplicity for given n_electrons");
    }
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
    for (int s = 0; s < n; ++s)
        for (int r = 0; r < n; ++r)
            for (int q = 0; q < n; ++q)
                for (int p = 0; p < n; ++p)
                    out(p, q, r, s) = eri(offset + p, offset + q, offset + r, offset + s);
    return out;
}

namespace {

using DetKey = std::pair<std::vector<uint64_t>, std::vector<uint64_t>>;
DetKey key_of(ci::Determinant const& d) {
    return {ci::canonical_words(d.alpha_bits()), ci::canonical_words(d.beta_bits())};
}

char const* const kNotClosed =
    "MultiRootCI::compute_rdm2: determinant list not closed under single replacements";

// A list closed under every replacement a+_r a_s inside n orbitals is a whole CAS space,
// so the shared CAS core can evaluate its densities; the list may come in any order.
CASDeterminantSpace cas_space_of(std::vector<ci::Determinant> const& dets, int n) {
    int const na = dets[0].n_alpha(), nb = dets[0].n_beta();
    if (na < nb) throw std::invalid_argument(kNotClosed);
    CASDeterminantSpace space(n, na + nb, na - nb + 1, "MultiRootCI::compute_rdm2");
    if (space.size() != dets.size()) throw std::invalid_argument(kNotClosed);
    return space;
}

// The coefficients c over dets, put into the order of the space's determinants.
Eigen::VectorXd in_space_order(CASDeterminantSpace const& space, Eigen::VectorXd const& c,
                               std::vector<ci::Determinant> const& dets) {
    std::map<DetKey, int> position;
    for (std::size_t I = 0; I < space.size(); ++I)
        position.emplace(key_of(space.determinants()[I]), static_cast<int>(I));
    Eigen::VectorXd v = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(dets.size()));
    for (std::size_t I = 0; I < dets.size(); ++I) {
        auto it = position.find(key_of(dets[I]));
        if (it == position.end()) throw std::invalid_argument(kNotClosed);
        v[it->second] = c[static_cast<Eigen::Index>(I)];
    }
    return v;
}

}  // namespace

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

    // The CI reads <ij||kl> for equal spins and <ij|kl> for opposite spins.
    ci::CIIntegrals ints;
    ints.h_alpha = h_act;
    ints.h_beta = h_act;
    ints.eri_ab.resize(n, n, n, n);
    ints.eri_aa.resize(n, n, n, n);
    for (int l = 0; l < n; ++l)
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) {
                    ints.eri_ab(i, j, k, l) = v(i, k, j, l);
                    ints.eri_aa(i, j, k, l) = v(i, k, j, l) - v(i, l, j, k);
                }
    ints.eri_bb = ints.eri_aa;
    ints.e_nuc = 0.0;

    std::cout << "Estimated determinants: " << estimate_n_determinants() << "\n";
    ci::FCI fci(ints, n, n_alpha, n_beta, n_states);
    ci::FCIResult const R = fci.compute();
    std::cout << "FCI converged: " << (R.converged ? "Yes" : "No") << "\n"
              << "Actual determinants: " << R.n_determinants << "\n\n";

    std::vector<CIStateResult> states;
    states.reserve(n_states);
    // One CAS space for the densities of every state (the 1-RDM equals compute_rdm1's,
    // the 2-RDM compute_rdm2's, from one set of excitation vectors per state).
    CASDeterminantSpace const space = cas_space_of(R.determinants, n);
    for (int i = 0; i < n_states; ++i) {
        double energy;
        Eigen::VectorXd c;
        if (i == 0) {
            energy = R.energy_fci;
            c = R.ci_vector;
        } else {
            if (static_cast<int>(R.excited_energies.size()) < i) {
                throw std::runtime_error("FCI did not return enough excited states");
            }
            energy = R.excited_energies[i - 1];
            c = R.excited_vectors[i - 1];
        }
        CIStateResult st;
        st.energy = energy;
        st.ci_vector = c;
        st.determinants = R.determinants;
        StateAveragedDensities dens =
            state_averaged_densities(space, {in_space_order(space, c, st.determinants)}, {1.0});
        st.rdm1 = std::move(dens.gamma);
        st.rdm2 = std::move(dens.Gamma);
        st.converged = R.converged;
        st.iterations = R.iterations;
        std::cout << "State " << i << ": E = " << std::fixed << std::setprecision(8) << energy
                  << " Ha\n";
        states.push_back(std::move(st));
    }
    std::cout << "===========================\n\n";
    return states;
}

int MultiRootCI::excitation_level(ci::Determinant const& d1, ci::Determinant const& d2) const {
    int na = 0, nb = 0;
    for (int p = 0; p < n_active_orb; ++p) {
        if (d1.is_occupied(p, true) != d2.is_occupied(p, true)) ++na;
        if (d1.is_occupied(p, false) != d2.is_occupied(p, false)) ++nb;
    }
    return (na + nb) / 2;
}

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
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(n, n);
    int const N = static_cast<int>(dets.size());
    if (c.size() < N) throw std::invalid_argument("MultiRootCI::compute_rdm1: CI vector too short");
    ci::check_determinant_list(dets, n, "MultiRootCI::compute_rdm1");
    for (int I = 0; I < N; ++I) {
        for (int J = 0; J < N; ++J) {
            int const L = excitation_level(dets[I], dets[J]);
            if (L == 0) {
                double const w = c[I] * c[I];
                for (int p = 0; p < n; ++p) {
                    if (dets[I].is_occupied(p, true)) D(p, p) += w;
                    if (dets[I].is_occupied(p, false)) D(p, p) += w;
                }
            } else if (L == 1) {
                int ia, aa, ib, ab;
                int const s = get_single_excitation_indices(dets[I], dets[J], ia, aa, ib, ab);
                double const v = c[I] * c[J] * s;
                if (ia >= 0 && aa >= 0) D(aa, ia) += v;
                if (ib >= 0 && ab >= 0) D(ab, ib) += v;
            }
        }
    }
    return D;
}

Eigen::MatrixXd MultiRootCI::compute_rdm2(Eigen::VectorXd const& c,
                                          std::vector<ci::Determinant> const& dets,
                                          int n) const {
    if (c.size() < static_cast<Eigen::Index>(dets.size())) {
        throw std::invalid_argument("MultiRootCI::compute_rdm2: CI vector too short");
    }
    if (dets.empty()) {
        return Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n) * n, static_cast<Eigen::Index>(n) * n);
    }
    ci::check_determinant_list(dets, n, "MultiRootCI::compute_rdm2");
    CASDeterminantSpace const space = cas_space_of(dets, n);
    return state_averaged_densities(space, {in_space_order(space, c, dets)}, {1.0}).Gamma;
}

}  // namespace nivra::mcscf
