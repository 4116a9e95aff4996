// OMP2 object: construction, one-time integral lists, block maps and the
// unrestricted Fock build of both integral paths.

#include "nivra/mp2/omp2.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "foundation/detail/error_trap.hpp"
#include "nivra/integrals/utils.hpp"

namespace nivra {

// The new block's elements are uninitialised, because Eigen tensors do not clear their storage.
// Callers must fill or zero it before reading, as store_pair_amplitudes does with setZero().
void allocate_irrep_block(IrrepBlockMap& map, int h1, int h2, int h3, int h4, long e1, long e2, long e3,
                          long e4) {
    // Assigning a fresh tensor releases the storage the entry held before.
    map[irrep_block_key(h1, h2, h3, h4)] = Eigen::Tensor<double, 4>(e1, e2, e3, e4);
}

// Splits labels[start .. start+count) into runs of equal consecutive irreps, with offsets counted
// from start rather than from the beginning of labels. For labels {0,0,1,1,0}, start 1 and count 4
// the runs {irrep, offset, length} are {0,0,1}, {1,1,2}, {0,3,1}. A label that comes back later
// opens a new run, but blocks are keyed by irrep and not by run, so two runs of one irrep would
// share a key.
std::vector<IrrepSpace> build_irrep_spaces(std::vector<int> const& labels, int start, int count) {
    std::vector<IrrepSpace> runs;
    // An empty range must leave before labels[start] is read, since start may then lie one past
    // the last label, as for a spin with no virtuals.
    if (count <= 0) return runs;
    int current = labels[start];
    int length = 1;
    int offset = 0;
    for (int k = start + 1; k < start + count; ++k) {
        if (labels[k] != current) {
            runs.push_back({current, offset, length});
            offset += length;
            current = labels[k];
            length = 1;
        } else {
            ++length;
        }
    }
    // The loop stores a run only when the label changes, so the last one is still open here.
    runs.push_back({current, offset, length});
    return runs;
}

OMP2::OMP2(Molecule const& mol, BasisSet const& basis_set, std::shared_ptr<IntegralEngine> engine,
           SCFResult const& scf_guess, MP2Config const& cfg, std::shared_ptr<PointGroup> pg,
           std::shared_ptr<PetiteList> pl)
    : BaseMP2(mol, basis_set, std::move(engine), scf_guess, cfg, std::move(pg), std::move(pl)) {
    set_up();
}

// The base constructor checks the source against the basis size and eri_method. An empty source is
// accepted, and two_electron_source() then picks one from the SCF record or the engine on first
// use.
OMP2::OMP2(Molecule const& mol, BasisSet const& basis_set, std::shared_ptr<IntegralEngine> engine,
           SCFResult const& scf_guess, integrals::TwoElectronSource const& source, MP2Config const& cfg,
           std::shared_ptr<PointGroup> pg, std::shared_ptr<PetiteList> pl)
    : BaseMP2(mol, basis_set, std::move(engine), scf_guess, source, cfg, std::move(pg), std::move(pl)) {
    set_up();
}

// Shared tail of both constructors. Validation comes first because the rest relies on it: it
// guarantees an engine, n_mo equal to nbf, and alpha and beta orbitals of the same shape, so nbf
// can serve as the orbital count below.
void OMP2::set_up() {
    validate_reference("OMP2", true);
    n_frozen = 0;
    nocc_alpha = nocc_a;
    nocc_beta = nocc_b;
    nvir_alpha = nvir_a;
    nvir_beta = nvir_b;
    // A NaN or negative threshold never passes: the run would go to max_iterations.
    if (!(std::isfinite(config.energy_threshold) && config.energy_threshold > 0.0))
        throw std::invalid_argument("OMP2: energy_threshold must be finite and positive, got " +
                                    utils::number_text(config.energy_threshold));
    // NaN would fail the "> 0" test below and silently select the fallback, while an infinite
    // threshold would let every finite gradient pass as converged.
    if (std::isnan(config.gradient_threshold) || std::isinf(config.gradient_threshold))
        throw std::invalid_argument("OMP2: gradient_threshold must be finite (zero or below selects "
                                    "sqrt(energy_threshold)), got " +
                                    utils::number_text(config.gradient_threshold));
    max_iter = config.max_iterations;
    e_thresh = config.energy_threshold;
    // The energy error is second order in the orbital error, hence the square root: an energy
    // threshold of 1e-8 gives a gradient threshold of 1e-4.
    grad_thresh = config.gradient_threshold > 0.0 ? config.gradient_threshold : std::sqrt(config.energy_threshold);

    // Orbital labels: without a usable label for every orbital of both spins
    // the calculation runs as if in C1.
    auto usable = [&](std::vector<int> const& v) {
        // Labels beyond nbf are tolerated here and cut off by the resize below.
        if (static_cast<int>(v.size()) < nbf || (!v.empty() && v[0] == -1)) return false;
        for (int k = 0; k < nbf; ++k)
            if (v[k] < 0 || v[k] > 7) return false;
        return true;
    };
    // One unusable spin resets both. With every label 0, gradient_of() finds no pair of different
    // irreps and so zeroes no rotation.
    if (!usable(scf_result.mo_irreps_alpha) || !usable(scf_result.mo_irreps_beta)) {
        scf_result.mo_irreps_alpha.assign(nbf, 0);
        scf_result.mo_irreps_beta.assign(nbf, 0);
    } else {
        scf_result.mo_irreps_alpha.resize(nbf);
        scf_result.mo_irreps_beta.resize(nbf);
    }
    // Validation has ensured at least nbf energies, so this can only trim surplus entries and
    // never exposes uninitialised ones.
    scf_result.orbital_energies_alpha.conservativeResize(nbf);
    scf_result.orbital_energies_beta.conservativeResize(nbf);

    // A restricted reference (equal counts, equal orbitals) keeps one set of
    // orbitals; anything else, a broken-symmetry singlet included, is unrestricted.
    restricted = nocc_alpha == nocc_beta && nvir_alpha == nvir_beta &&
                 (scf_result.C_beta - scf_result.C_alpha).cwiseAbs().maxCoeff() <= 1e-8;

    // The steps work on their own state from here on; the densities always describe
    // the orbitals held.
    state_.C_alpha = scf_result.C_alpha;
    state_.C_beta = scf_result.C_beta;
    state_.orbital_energies_alpha = scf_result.orbital_energies_alpha;
    state_.orbital_energies_beta = scf_result.orbital_energies_beta;
    state_.mo_irreps_alpha = scf_result.mo_irreps_alpha;
    state_.mo_irreps_beta = scf_result.mo_irreps_beta;
    state_.P_alpha = state_.C_alpha.leftCols(nocc_alpha) * state_.C_alpha.leftCols(nocc_alpha).transpose();
    state_.P_beta = state_.C_beta.leftCols(nocc_beta) * state_.C_beta.leftCols(nocc_beta).transpose();
    // Copies the state back into scf_result and into the work orbitals, so all three agree before
    // the first step.
    publish();

    if (point_group && petite_list)
        symmetrizer = std::make_unique<BasisSymmetrizer>(*basis, *point_group, *petite_list);
    init_fast_integrals();
}

OMP2::~OMP2() = default;

void OMP2::init_fast_integrals() {
    S = integrals->compute_overlap();
    Hcore = integrals->compute_core_hamiltonian();
    // Only the exact path walks the sparse lists; the factorised one gets J and K from the source
    // in build_fock_fast().
    if (!exact_path()) return;

    J_values.clear();
    J_columns.clear();
    J_row_offsets.clear();
    K_values.clear();
    K_columns.clear();
    K_row_offsets.clear();
    fock_pairs.clear();
    const double n4 = static_cast<double>(nbf) * nbf * nbf * nbf;
    // Only a starting capacity, 15 % of nbf^4; the vectors still grow if more integrals survive.
    // The product is formed in double because nbf^4 soon overflows an int.
    const auto n_est = static_cast<std::size_t>(n4 * 0.15);
    J_values.reserve(n_est);
    J_columns.reserve(n_est);
    K_values.reserve(n_est);
    K_columns.reserve(n_est);
    fock_pairs.reserve(static_cast<std::size_t>(nbf * nbf / 2));
    pair_bound = Eigen::MatrixXd::Zero(nbf, nbf);
    // With the leading 0, the entries of pair k occupy [offsets[k], offsets[k + 1]), and a pair
    // without entries gets an empty range.
    J_row_offsets.push_back(0);
    K_row_offsets.push_back(0);

    // Read in place: nothing below recomputes the tensor.
    Eigen::Tensor<double, 4> const& eri = two_electron_source().ao_tensor();

    std::vector<int> first, count;
    int running = 0;
    for (auto const& sh : basis->shells()) {
        first.push_back(running);
        count.push_back(sh.n_functions());
        running += sh.n_functions();
    }
    const int nsh = static_cast<int>(first.size());
    for (int I = 0; I < nsh; ++I) {
        for (int J = 0; J <= I; ++J) {
            for (int p = first[I]; p < first[I] + count[I]; ++p) {
                for (int q = first[J]; q < first[J] + count[J]; ++q) {
                    // Keeps p >= q within a shell paired with itself. For I > J this holds
                    // already, because shells are numbered in order, so each unordered pair is
                    // listed once.
                    if (I == J && q > p) continue;
                    fock_pairs.emplace_back(p, q);
                    // The bound covers the exchange entries as well: a pair of
                    // tight functions on distant centres has tiny Coulomb but
                    // sizeable exchange integrals.
                    double vmax = 0.0;
                    for (int s = 0; s < nbf; ++s) {
                        for (int r = 0; r < nbf; ++r) {
                            // Column-major position of (r, s) in an nbf x nbf density, so the Fock
                            // build can index data() directly: nbf = 10, r = 3, s = 2 gives 23.
                            const int c = r + s * nbf;
                            const double v = eri(p, q, r, s);
                            if (std::abs(v) > 1e-12) {
                                J_values.push_back(v);
                                J_columns.push_back(c);
                                vmax = std::max(vmax, std::abs(v));
                            }
                            // Exchange partner (pr|qs) of the Coulomb integral (pq|rs). Both are
                            // contracted with the same density element (r, s), hence the shared c.
                            const double w = eri(p, r, q, s);
                            if (std::abs(w) > 1e-12) {
                                K_values.push_back(w);
                                K_columns.push_back(c);
                                vmax = std::max(vmax, std::abs(w));
                            }
                        }
                    }
                    // Both offsets are pushed for every pair, even one with no surviving integral,
                    // to keep the rows aligned with fock_pairs.
                    J_row_offsets.push_back(J_values.size());
                    K_row_offsets.push_back(K_values.size());
                    pair_bound(p, q) = pair_bound(q, p) = std::sqrt(vmax);
                }
            }
        }
    }
}

// Adds the two-electron part of both spin Fock matrices for the first n_pairs entries of
// fock_pairs, filling only elements with p >= q. Pt, Pa and Pb are the total, alpha and beta
// densities in column-major order. Each thread writes only to its own acc_a[t] and acc_b[t], so no
// locking is needed, but both vectors must have a zeroed matrix for every thread of the team.
void OMP2::build_fock_fast_exact_parallel(double maxP, double threshold, double const* Pt, double const* Pa,
                                          double const* Pb, std::vector<Eigen::MatrixXd>& acc_a,
                                          std::vector<Eigen::MatrixXd>& acc_b, std::size_t n_pairs) const {
    // An exception must not leave an OpenMP region, so the loop body runs inside the trap and
    // rethrow() waits until the team has joined.
    ErrorTrap trap;
    const long np = static_cast<long>(n_pairs);
#pragma omp parallel
    {
        const int t = omp_get_thread_num();
#pragma omp for schedule(dynamic, 16)
        for (long j = 0; j < np; ++j) {
            trap.run([&] {
                const int p = fock_pairs[j].first;
                const int q = fock_pairs[j].second;
                // Leaves the lambda, not the loop. Stored integrals exceed 1e-12, so a pair that
                // has any carries a bound above 1e-6 and is skipped only if maxP is below about
                // 1e-3.
                if (threshold > maxP * pair_bound(p, q)) return;
                double J = 0.0;
                for (std::uint64_t e = J_row_offsets[j]; e < J_row_offsets[j + 1]; ++e)
                    J += J_values[e] * Pt[J_columns[e]];
                double Ka = 0.0, Kb = 0.0;
                for (std::uint64_t e = K_row_offsets[j]; e < K_row_offsets[j + 1]; ++e) {
                    const double v = K_values[e];
                    const int c = K_columns[e];
                    Ka += v * Pa[c];
                    Kb += v * Pb[c];
                }
                // Coulomb repulsion comes from the total density, exchange only from electrons of
                // the same spin.
                acc_a[t](p, q) += J - Ka;
                acc_b[t](p, q) += J - Kb;
            });
        }
    }
    trap.rethrow();
}

void OMP2::build_fock_fast(Eigen::MatrixXd const& P_alpha, Eigen::MatrixXd const& P_beta, Eigen::MatrixXd& F_alpha,
                           Eigen::MatrixXd& F_beta) {
    if (P_alpha.rows() != nbf || P_alpha.cols() != nbf || P_beta.rows() != nbf || P_beta.cols() != nbf)
        throw std::invalid_argument("OMP2::build_fock_fast: densities must be nbf x nbf");
    const Eigen::MatrixXd P_total = P_alpha + P_beta;

    if (exact_path()) {
        const double maxP = P_total.size() ? P_total.cwiseAbs().maxCoeff() : 0.0;
        // An upper limit on the team size, so every thread number has its accumulator.
        const int n_thr = omp_get_max_threads();
        std::vector<Eigen::MatrixXd> acc_a(n_thr, Eigen::MatrixXd::Zero(nbf, nbf));
        std::vector<Eigen::MatrixXd> acc_b(n_thr, Eigen::MatrixXd::Zero(nbf, nbf));
        build_fock_fast_exact_parallel(maxP, 1e-9, P_total.data(), P_alpha.data(), P_beta.data(), acc_a, acc_b,
                                       fock_pairs.size());
        Eigen::MatrixXd G_a = Eigen::MatrixXd::Zero(nbf, nbf);
        Eigen::MatrixXd G_b = Eigen::MatrixXd::Zero(nbf, nbf);
        for (int t = 0; t < n_thr; ++t) {
            G_a += acc_a[t];
            G_b += acc_b[t];
        }
        // The pair list covers only the lower triangle; the upper one is mirrored from it, which
        // relies on symmetric densities.
        for (int c = 1; c < nbf; ++c)
            for (int r = 0; r < c; ++r) {
                G_a(r, c) = G_a(c, r);
                G_b(r, c) = G_b(c, r);
            }
        F_alpha = Hcore + G_a;
        F_beta = Hcore + G_b;
        return;
    }

    integrals::TwoElectronSource const& source = two_electron_source();
    // With no factor vectors there is no two-electron part to contract.
    if (source.n_vectors() == 0) {
        F_alpha = Hcore;
        F_beta = Hcore;
        return;
    }
    // The order fixes the result: K[0] belongs to alpha, and K[1] exists only when there are beta
    // electrons.
    std::vector<Eigen::MatrixXd> exch{P_alpha};
    if (nocc_beta > 0) exch.push_back(P_beta);
    JKMatrices jk = source.jk(P_total, exch, false);
    F_alpha = Hcore + jk.J - jk.K[0];
    if (nocc_beta > 0)
        F_beta = Hcore + jk.J - jk.K[1];
    else
        F_beta = F_alpha;
}

}  // namespace nivra
