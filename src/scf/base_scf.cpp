#include "nivra/scf/base_scf.hpp"
#include "nivra/integrals/cint_layer.hpp"
#include "nivra/integrals/utils.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>


#include "nivra/integrals/cholesky_eri.hpp"
#include "nivra/integrals/density_fitting_eri.hpp"
#include "foundation/detail/error_trap.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_symmetrizer.hpp"
#include "nivra/molecule/salc_builder.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"
#include "nivra/scf/diis.hpp"
#include "nivra/scf/fock_builder.hpp"
#include "foundation/detail/symmetric_eigen.hpp"
#include "scf/detail/incore_store.hpp"

namespace nivra {

namespace {

bool factorised_mode(SCFConfig const& c) { return c.use_df || c.eri_method == "cholesky"; }

// A factor that lost most of the integrals would still "converge", to a far too low energy.
// For any system with electrons, refuse one that keeps no vector or whose discarded
// diagonal exceeds 1e-2 Eh: for Cholesky vectors the residual (pq|pq) - sum_K L^2, for
// density fitting the part of the metric's diagonal (P|P) that the eigenvalue cut-off drops.
constexpr double kDiscardLimit = 1e-2;

[[noreturn]] void refuse_factor(char const* what, char const* setting, double discarded, bool none_kept) {
    std::ostringstream msg;
    msg << "SCF: the " << what << " factorisation ";
    if (none_kept)
        msg << "kept no vectors, so every two-electron integral would be lost";
    else
        msg << "discards up to " << std::scientific << std::setprecision(2) << discarded
            << " Eh of the diagonal (more than 1e-2)";
    msg << "; lower " << setting;
    throw std::runtime_error(msg.str());
}

void check_cholesky_factor(Eigen::MatrixXd const& L, IntegralEngine& engine, int n_electrons) {
    if (n_electrons <= 0 || L.rows() == 0) return;
    if (L.cols() == 0) refuse_factor("Cholesky", "cholesky_threshold", 0.0, true);
    Eigen::VectorXd const D = engine.compute_eri_diagonal();
    if (D.size() != L.rows()) return;
    double worst = 0.0;
    for (Eigen::Index k = 0; k < L.rows(); ++k) worst = std::max(worst, D(k) - L.row(k).squaredNorm());
    if (!(worst <= kDiscardLimit)) refuse_factor("Cholesky", "cholesky_threshold", worst, false);
}

// The fitting object has diagonalised the metric already; its figures decide.
void check_fitting_metric(integrals::DensityFittingERI const& df, int n_electrons) {
    if (n_electrons <= 0 || df.n_aux() == 0) return;
    if (df.metric_kept() == 0) refuse_factor("density-fitting", "df_threshold", 0.0, true);
    double const worst = df.metric_discarded();
    if (!(worst <= kDiscardLimit)) refuse_factor("density-fitting", "df_threshold", worst, false);
}

std::string double_text(double v) {
    std::ostringstream os;
    os << v;
    return os.str();
}


}  // namespace

BaseSCF::BaseSCF(Molecule const& molecule_in, BasisSet const& basis_in,
                 std::shared_ptr<IntegralEngine> engine_in,
                 std::shared_ptr<PointGroup> point_group_in,
                 std::shared_ptr<PetiteList> petite_list_in, int n_alpha_in, int n_beta_in,
                 SCFConfig const& config_in)
    : molecule(molecule_in),
      basis(basis_in),
      engine(std::move(engine_in)),
      point_group(std::move(point_group_in)),
      petite_list(std::move(petite_list_in)),
      config(config_in),
      nbf(static_cast<int>(basis_in.n_basis_functions())),
      n_alpha(n_alpha_in),
      n_beta(n_beta_in) {
    // Another molecule's engine of the same size would give plausible, wrong energies.
    if (!engine) throw std::invalid_argument("BaseSCF: no integral engine");
    engine->check_matches(molecule, basis, "BaseSCF");

    // Coincident nuclei would give an infinite repulsion and a "converged" run.
    molecule.check_distinct_nuclei();

    // A misspelt method would silently fall back to exact integrals.
    if (config.eri_method != "exact" && config.eri_method != "cholesky")
        throw std::invalid_argument("SCFConfig: unknown eri_method '" + config.eri_method +
                                    "' (expected \"exact\" or \"cholesky\"; density fitting is chosen with "
                                    "use_df = true)");
    if (config.use_df && !std::isfinite(config.df_threshold))
        throw std::invalid_argument("SCFConfig: df_threshold must be finite, got " +
                                    double_text(config.df_threshold));
    if (!config.use_df && config.eri_method == "cholesky" &&
        !(std::isfinite(config.cholesky_threshold) && config.cholesky_threshold > 0.0))
        throw std::invalid_argument("SCFConfig: cholesky_threshold must be finite and positive, got " +
                                    double_text(config.cholesky_threshold));

    // Without a factorised source the two-electron part has to come from one
    // of the two named modes; anything else would leave the Fock build empty.
    if (!factorised_mode(config) && config.scf_type != "incore" && config.scf_type != "direct")
        throw std::invalid_argument("SCFConfig: unknown scf_type '" + config.scf_type +
                                    "' (expected \"incore\" or \"direct\")");

    // An undetected group or an unbuilt petite list carries no operations or
    // zero weights, which would silently remove every two-electron term.
    if (point_group && point_group->get_order() == 0)
        throw std::invalid_argument(
            "BaseSCF: the point group has no operations; call detect() before constructing the SCF");
    if (petite_list && basis.n_shells() > 0) {
        auto const& pairs = petite_list->get_unique_pairs();
        if (pairs.empty())
            throw std::invalid_argument(
                "BaseSCF: the petite list is empty; call build() before constructing the SCF");
        for (auto const& p : pairs)
            if (!(p.weight > 0.0))
                throw std::invalid_argument(
                    "BaseSCF: the petite list has zero weights; detect() its point group and "
                    "build() it again");
    }

    if (point_group && petite_list)
        symmetrizer = std::make_unique<BasisSymmetrizer>(basis, *point_group, *petite_list);

    int const nshell = static_cast<int>(basis.n_shells());
    shell_offsets.resize(nshell);
    shell_sizes.resize(nshell);
    int off = 0;
    for (int s = 0; s < nshell; ++s) {
        shell_sizes[s] = basis.shell(s).n_functions();
        shell_offsets[s] = off;
        off += shell_sizes[s];
    }

    if (config.use_df) fit_density();
}

// The record takes the fitted factor over at the end of a run (it exists once), so a later
// run fits again; the fit does not depend on the thread count, so it repeats the first.
void BaseSCF::fit_density() {
    // The fitting set is looked for beside the primary set first, so that a calculation
    // with its own basis directory works from any working directory.
    std::string aux_dir = "data/basis";
    if (!basis.directory().empty() &&
        std::ifstream(BasisSet::file_path(config.aux_basis_name, basis.directory())))
        aux_dir = basis.directory();
    BasisSet aux(config.aux_basis_name, molecule, aux_dir);
    BasisSet combined = basis;
    combined.append(aux);
    auto df_engine = std::make_shared<IntegralEngine>(molecule, combined);
    integrals::DensityFittingERI df(basis, aux, df_engine, config.df_threshold);
    df.compute();
    check_fitting_metric(df, n_alpha + n_beta);
    two_electron = integrals::TwoElectronSource::factorised(
        integrals::TwoElectronSource::Kind::DensityFitted, std::move(df.B), config.df_threshold);
}

BaseSCF::~BaseSCF() = default;

void BaseSCF::check_counts_match_molecule(char const* who) const {
    int const n = molecule.n_electrons();
    int const m = molecule.multiplicity();
    if (n_alpha + n_beta == n && n_alpha - n_beta == m - 1) return;
    throw std::invalid_argument(std::string(who) + ": " + std::to_string(n_alpha) + " alpha and " +
                                std::to_string(n_beta) + " beta electrons (" +
                                std::to_string(n_alpha + n_beta) + " electrons, multiplicity " +
                                std::to_string(n_alpha - n_beta + 1) +
                                ") contradict the molecule (" + std::to_string(n) +
                                " electrons, multiplicity " + std::to_string(m) + ")");
}

BaseSCF::TwoElectronMode BaseSCF::two_electron_mode() const {
    if (factorised_mode(config)) return TwoElectronMode::Factorised;
    if (config.scf_type == "incore") return TwoElectronMode::InCore;
    return TwoElectronMode::Direct;
}

PetiteList const* BaseSCF::active_petite_list() const {
    return symmetrizer ? petite_list.get() : nullptr;
}

double BaseSCF::energy() const { return E_electronic + molecule.nuclear_repulsion_energy(); }

void BaseSCF::init_integrals() {
    auto const t0 = std::chrono::system_clock::now();

    S = engine->compute_overlap();
    if (S.rows() == 0) throw std::runtime_error("CRITICAL: Empty Overlap Matrix.");
    // Occupations are per spin and at most one per function.
    if (n_alpha < 0 || n_beta < 0 || n_alpha > nbf || n_beta > nbf)
        throw std::invalid_argument("SCF: electron counts (alpha " + std::to_string(n_alpha) +
                                    ", beta " + std::to_string(n_beta) +
                                    ") must lie between 0 and the number of basis functions (" +
                                    std::to_string(nbf) + ")");

    Eigen::MatrixXd V = engine->compute_nuclear();
    Eigen::MatrixXd T = engine->compute_kinetic();
    H_core = T + V;

    if (config.print_level > 0) std::cout << "  [SCF] Computing Orthogonalizer (SALC)... ";
    build_orthogonalizer();
    if (config.print_level > 0) std::cout << "Done.\n";
    if (config.print_level > 0 && n_mo < nbf)
        std::cout << "  [SCF] Linear dependence: " << nbf - n_mo << " of " << nbf
                  << " overlap eigenvalues below 1e-6 dropped, " << n_mo << " orbitals\n";
    // Every occupied orbital needs a direction of its own.
    if (std::max(n_alpha, n_beta) > n_mo)
        throw std::runtime_error("SCF: the basis set is linearly dependent: " + std::to_string(nbf - n_mo) + " of " +
                                 std::to_string(nbf) + " directions dropped leave " + std::to_string(n_mo) +
                                 " orbitals for " + std::to_string(std::max(n_alpha, n_beta)) +
                                 " occupied ones per spin");

    Q_schwarz = precompute_shell_schwarz();

    if (config.use_df && two_electron.empty()) fit_density();
    if (config.eri_method == "cholesky" && !config.use_df)
        init_integrals_cholesky();
    else if (config.scf_type == "incore")
        init_integrals_incore();
    if (two_electron_mode() == TwoElectronMode::InCore)
        two_electron = integrals::TwoElectronSource::exact(engine);
    else if (two_electron_mode() == TwoElectronMode::Direct)
        two_electron = integrals::TwoElectronSource::direct(engine);

    auto const t1 = std::chrono::system_clock::now();
    if (config.print_level > 0) {
        double const secs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 1e9;
        std::cout << "  [SCF] Initialization Done. Mode: "
                  << (config.scf_type == "incore" ? "In-Core" : "Direct") << " (" << std::fixed
                  << std::setprecision(3) << secs << "s)\n";
    }
}

void BaseSCF::build_orthogonalizer() {
    // Directions with overlap eigenvalue below 1e-6 are (nearly) linearly dependent: they
    // are left out, so the orbitals number n_mo <= nbf and none of them is a zero vector
    // that the aufbau could fill.
    constexpr double kDependent = 1e-6;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(S);
    Eigen::VectorXd const& lam = es.eigenvalues();
    Eigen::MatrixXd const& U = es.eigenvectors();
    int dropped = 0;
    for (Eigen::Index i = 0; i < lam.size(); ++i)
        if (!(lam(i) >= kDependent)) ++dropped;

    if (symmetrizer) {
        SalcBuilder salc(symmetrizer.get());
        if (dropped == 0) {
            auto built = salc.build_salc(S);
            X = std::move(built.first);
            salc_irreps = std::move(built.second);
        } else {
            // Symmetry-adapted, orthonormal directions (the builder over the unit metric),
            // then canonical orthogonalisation inside each irrep.
            auto adapted = salc.build_salc(Eigen::MatrixXd::Identity(nbf, nbf));
            Eigen::MatrixXd const& Q = adapted.first;
            std::vector<int> const& labels = adapted.second;
            std::vector<Eigen::VectorXd> cols;
            std::vector<int> irreps;
            Eigen::Index s = 0;
            while (s < nbf) {
                Eigen::Index len = 1;
                while (s + len < nbf && labels[s + len] == labels[s]) ++len;
                Eigen::MatrixXd const Qg = Q.middleCols(s, len);
                Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eg(Qg.transpose() * S * Qg);
                for (Eigen::Index k = 0; k < len; ++k) {
                    double const l = eg.eigenvalues()(k);
                    if (!(l >= kDependent)) continue;
                    cols.push_back(Qg * eg.eigenvectors().col(k) / std::sqrt(l));
                    irreps.push_back(labels[s]);
                }
                s += len;
            }
            X.resize(nbf, static_cast<Eigen::Index>(cols.size()));
            for (std::size_t c = 0; c < cols.size(); ++c) X.col(static_cast<Eigen::Index>(c)) = cols[c];
            salc_irreps = std::move(irreps);
        }
    } else if (dropped == 0) {
        // Symmetric orthogonalisation S^-1/2.
        X = Eigen::MatrixXd::Zero(nbf, nbf);
        for (int i = 0; i < nbf; ++i) X.noalias() += (1.0 / std::sqrt(lam(i))) * U.col(i) * U.col(i).transpose();
        salc_irreps.assign(nbf, 0);
    } else {
        // Canonical orthogonalisation over the kept eigenvectors.
        X.resize(nbf, nbf - dropped);
        Eigen::Index c = 0;
        for (Eigen::Index i = 0; i < lam.size(); ++i)
            if (lam(i) >= kDependent) X.col(c++) = U.col(i) / std::sqrt(lam(i));
        salc_irreps.assign(static_cast<std::size_t>(X.cols()), 0);
    }
    n_mo = static_cast<int>(X.cols());
}

Eigen::MatrixXd BaseSCF::precompute_shell_schwarz() {
    int const nshell = static_cast<int>(basis.n_shells());
    Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(nshell, nshell);
    for (int i = 0; i < nshell; ++i)
        for (int j = 0; j <= i; ++j) {
            std::vector<double> const& block = engine->compute_shell_block(i, j, i, j);
            std::size_t const len = static_cast<std::size_t>(shell_sizes[i]) * shell_sizes[j] *
                                    shell_sizes[i] * shell_sizes[j];
            double m = 0.0;
            for (std::size_t k = 0; k < len; ++k) m = std::max(m, std::abs(block[k]));
            Q(i, j) = Q(j, i) = std::sqrt(m);
        }
    return Q;
}

void BaseSCF::init_integrals_incore() {
    if (config.print_level > 0) std::cout << "  [SCF] Building Optimized CRS Integrals... " << std::flush;
    // Built straight from the unique shell quartets: no n^4 tensor, and every
    // phase runs in parallel. With symmetry only the petite list's quartets,
    // weighted, so the Fock builds give the skeleton that the iteration
    // symmetrises.
    incore_store.reset();
    incore_store = std::make_unique<IncoreERIStore>(*engine, basis, Q_schwarz, active_petite_list(),
                                                    kIncoreSchwarzCut);
    if (config.print_level > 0)
        std::cout << "Done. (Mapped Rows: " << incore_store->mapped_function_pairs() << ")\n";
}

FockBuilder& BaseSCF::quartet_fock_builder() {
    if (!fock_builder) {
        if (two_electron_mode() != TwoElectronMode::InCore || !incore_store)
            throw std::logic_error("BaseSCF: integral-direct Fock build outside compute()");
        fock_builder = std::make_unique<FockBuilder>(engine, basis, H_core, Q_schwarz);
        fock_builder->set_store(incore_store.get());
    }
    return *fock_builder;
}

BaseSCF::SpinFockState::SpinFockState(int n)
    : P_alpha_prev(Eigen::MatrixXd::Zero(n, n)),
      P_beta_prev(Eigen::MatrixXd::Zero(n, n)),
      G_alpha(Eigen::MatrixXd::Zero(n, n)),
      G_beta(Eigen::MatrixXd::Zero(n, n)),
      J_alpha_acc(Eigen::MatrixXd::Zero(n, n)),
      J_beta_acc(Eigen::MatrixXd::Zero(n, n)) {}

void BaseSCF::build_spin_fock(SpinFockState& st, Eigen::MatrixXd const& X_alpha,
                              Eigen::MatrixXd const& X_beta) {
    TwoElectronMode const mode = two_electron_mode();
    if (mode != TwoElectronMode::Factorised) {
        quartet_fock_builder().compute(P_alpha, P_beta, F_alpha, F_beta);
    } else {
        // A new run starts the accumulators from zero: the first build is full.
        if (iteration == 1) {
            st.G_alpha.setZero(nbf, nbf);
            st.G_beta.setZero(nbf, nbf);
            st.J_alpha_acc.setZero(nbf, nbf);
            st.J_beta_acc.setZero(nbf, nbf);
        }
        Eigen::MatrixXd const dPa =
            iteration == 1 ? P_alpha : Eigen::MatrixXd(P_alpha - st.P_alpha_prev);
        Eigen::MatrixXd const dPb =
            iteration == 1 ? P_beta : Eigen::MatrixXd(P_beta - st.P_beta_prev);
        // Each spin's own change decides: a pure spin flip (dPa = -dPb) leaves
        // the total density, and so J, unchanged but moves both exchange terms.
        auto max_abs = [](Eigen::MatrixXd const& M) { return M.size() ? M.cwiseAbs().maxCoeff() : 0.0; };
        double const m = std::max(max_abs(dPa), max_abs(dPb));
        if (m < 1e-11) {
            if (C_alpha.rows() != nbf) {
                F_alpha = H_core + st.G_alpha;
                F_beta = H_core + st.G_beta;
            }
        } else {
            Eigen::MatrixXd const dP = dPa + dPb;
            {
                bool const incremental = iteration > 1 && C_alpha.rows() == nbf &&
                                         C_alpha.cols() == n_mo && C_beta.rows() == nbf &&
                                         C_beta.cols() == n_mo;
                if (incremental) {
                    // Coulomb accumulated from the changes, exchange rebuilt in full.
                    JKMatrices const jk = two_electron.jk(dP, {X_alpha, X_beta}, true);
                    st.J_alpha_acc += jk.J;
                    st.J_beta_acc += jk.J;
                    F_alpha = (st.J_alpha_acc + H_core) - jk.K[0];
                    F_beta = (st.J_beta_acc + H_core) - jk.K[1];
                } else {
                    JKMatrices const jk = two_electron.jk(dP, {dPa, dPb}, false);
                    st.J_alpha_acc += jk.J;
                    st.J_beta_acc += jk.J;
                    st.G_alpha += jk.J - jk.K[0];
                    st.G_beta += jk.J - jk.K[1];
                    F_alpha = H_core + st.G_alpha;
                    F_beta = H_core + st.G_beta;
                }
            }
        }
    }
    st.P_alpha_prev = P_alpha;
    st.P_beta_prev = P_beta;
}

double BaseSCF::spin_energy() const {
    double const ea = F_alpha.size() ? P_alpha.cwiseProduct(H_core + F_alpha).sum() : 0.0;
    double const eb = F_beta.size() ? P_beta.cwiseProduct(H_core + F_beta).sum() : 0.0;
    return 0.5 * (ea + eb);
}

Eigen::MatrixXd BaseSCF::gwh_fock() const {
    Eigen::MatrixXd F = H_core;
    for (int i = 0; i < nbf; ++i)
        for (int j = 0; j < nbf; ++j)
            if (i != j) F(i, j) = 0.875 * S(i, j) * (H_core(i, i) + H_core(j, j));
    return F;
}

void BaseSCF::share_alpha_orbitals() {
    C_beta = C_alpha;
    eps_beta = eps_alpha;
    occ_alpha = smear_electrons(eps_alpha, n_alpha);
    occ_beta = smear_electrons(eps_beta, n_beta);
}

void BaseSCF::init_integrals_cholesky() {
    if (config.print_level > 0) std::cout << "  [SCF] Decomposing Integrals (Cholesky)... " << std::flush;
    // The previous run's factor is not held while the new one is decomposed (records that
    // share it keep it alive on their own).
    two_electron = integrals::TwoElectronSource();
    cholesky = std::make_unique<integrals::CholeskyERI>(basis, engine);
    cholesky->set_threshold(config.cholesky_threshold);
    cholesky->compute();
    // The run works on its own factor; the decomposer's copy would double the largest array.
    Eigen::MatrixXd L = cholesky->take_L_mat();
    check_cholesky_factor(L, *engine, n_alpha + n_beta);
    if (config.print_level > 0) std::cout << " Done. Rank: " << L.cols() << "\n";
    two_electron = integrals::TwoElectronSource::factorised(integrals::TwoElectronSource::Kind::Cholesky,
                                                            std::move(L), config.cholesky_threshold);
}

namespace {

// Eigenpairs of a (block of a) Fock matrix; one that is not finite goes to the general solver,
// which carries the NaN on to the convergence tests.
void fock_eigenpairs(Eigen::MatrixXd const& F, Eigen::MatrixXd& V, Eigen::VectorXd& w) {
    if (linalg::symmetric_eigen(F, V, w)) return;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(F);
    V = es.eigenvectors();
    w = es.eigenvalues();
}

}  // namespace

void BaseSCF::solve_fock(Eigen::MatrixXd const& F, Eigen::MatrixXd& C, Eigen::VectorXd& eps) {
    Eigen::MatrixXd const Fp = X.transpose() * F * X;
    Eigen::Index const m = Fp.rows();

    if (!symmetrizer || salc_irreps.empty()) {
        Eigen::MatrixXd V;
        fock_eigenpairs(Fp, V, eps);
        C = X * V;
        return;
    }

    // One eigenproblem per run of equal irrep labels: orbitals of different
    // irreps never mix.
    Eigen::MatrixXd Cp = Eigen::MatrixXd::Zero(m, m);
    eps.resize(m);
    Eigen::Index s = 0;
    while (s < m) {
        Eigen::Index len = 1;
        while (s + len < m && salc_irreps[s + len] == salc_irreps[s]) ++len;
        Eigen::MatrixXd V;
        Eigen::VectorXd w;
        fock_eigenpairs(Fp.block(s, s, len, len), V, w);
        Cp.block(s, s, len, len) = V;
        eps.segment(s, len) = w;
        s += len;
    }
    // Order by energy across irreps; equal energies keep their block order.
    std::vector<std::pair<double, Eigen::Index>> order(m);
    for (Eigen::Index i = 0; i < m; ++i) order[i] = {eps(i), i};
    std::sort(order.begin(), order.end());
    Eigen::MatrixXd Cs(m, m);
    Eigen::VectorXd es_sorted(m);
    for (Eigen::Index k = 0; k < m; ++k) {
        Cs.col(k) = Cp.col(order[k].second);
        es_sorted(k) = order[k].first;
    }
    eps = es_sorted;
    C = X * Cs;
}

Eigen::VectorXd BaseSCF::smear_electrons(Eigen::VectorXd const& eps, int n) {
    // One occupation per orbital: n_mo of them once the orthogonaliser is built.
    Eigen::Index const m = eps.size() > 0 ? eps.size() : std::max(nbf, 0);
    Eigen::VectorXd occ = Eigen::VectorXd::Zero(m);
    if (m <= 0 || n <= 0 || eps.size() == 0) return occ;
    Eigen::Index i = 0;
    double remaining = n;
    while (i < m) {
        Eigen::Index g = 1;
        while (i + g < m && std::abs(eps(i + g) - eps(i)) < 1e-4) ++g;
        double const b = std::min(static_cast<double>(g), remaining);
        occ.segment(i, g).setConstant(b / g);
        if (i + g >= m) break;
        remaining -= b;
        if (remaining <= 0) break;
        i += g;
    }
    return occ;
}

void BaseSCF::print_final(SCFResult const& result) {
    if (config.print_level <= 0) return;
    std::cout << "\n=== SCF Final Results ===\n";
    std::cout << "  Total Energy      : " << std::fixed << std::setprecision(10)
              << result.energy_total << " Ha\n";
    std::cout << "  Iterations        : " << result.iterations << "\n";
    std::cout << "  Converged         : " << (result.converged ? "Yes" : "No") << "\n";
    std::cout << "======================================\n";
}

SCFResult BaseSCF::compute() {
    // Teams follow the cores other processes leave free, re-judged every iteration.
    utils::SteadyTeam team;
    init_integrals();
    initial_guess();

    // Closed shell: the alpha Fock matrix alone. Open shell: both spins with
    // one set of coefficients, over the stacked Fock and error matrices; two
    // independent extrapolations disagree near convergence and leave UHF
    // creeping 1e-8 to 1e-6 Eh above its minimum.
    DIIS diis(config.diis_max_vectors);
    bool const closed = closed_shell();

    start_iterations();

    double const e_nuc = molecule.nuclear_repulsion_energy();
    iteration = 1;
    bool converged = false;
    while (iteration <= config.max_iterations) {
        team.refresh();
        E_previous = E_electronic;
        Eigen::MatrixXd const Pa_old = P_alpha;
        Eigen::MatrixXd Pb_old;
        if (!closed) Pb_old = P_beta;

        symmetrized_fock_build(!closed);
        // Closed shell: beta is alpha, also after the symmetrisation above.
        if (closed) F_beta = F_alpha;
        E_electronic = compute_energy();

        // Commutator error F P S - S P F drives the extrapolation.
        Eigen::MatrixXd Ma = F_alpha * P_alpha * S;
        Eigen::MatrixXd Fa_diag, Fb_diag;
        if (closed) {
            diis.add_iteration(F_alpha, Ma - Ma.transpose(), P_alpha);
            Fa_diag = iteration <= 1 ? Eigen::MatrixXd(0.7 * F_alpha + 0.3 * H_core)
                                     : diis.extrapolate();
        } else {
            Eigen::MatrixXd Mb = F_beta * P_beta * S;
            Eigen::MatrixXd F2(2 * nbf, nbf), E2(2 * nbf, nbf);
            F2 << F_alpha, F_beta;
            E2 << Ma - Ma.transpose(), Mb - Mb.transpose();
            diis.add_iteration(F2, E2, P_alpha);
            if (iteration <= 1) {
                Fa_diag = 0.7 * F_alpha + 0.3 * H_core;
                Fb_diag = 0.7 * F_beta + 0.3 * H_core;
            } else {
                Eigen::MatrixXd const F2x = diis.extrapolate();
                Fa_diag = F2x.topRows(nbf);
                Fb_diag = F2x.bottomRows(nbf);
            }
        }

        occupy_orbitals_of(Fa_diag, Fb_diag, closed);

        double sq = (P_alpha - Pa_old).squaredNorm();
        if (!closed) sq += (P_beta - Pb_old).squaredNorm();
        if (iteration_converged(std::sqrt(sq) / nbf, e_nuc)) {
            converged = true;
            break;
        }
        ++iteration;
    }
    if (config.max_iterations >= 1) {
        // Canonical orbitals of the final density: eigenvectors of its own
        // Fock matrix, not of the last extrapolated one (DIIS weights are
        // arbitrary when the error vectors vanish, and so are the eigenvalues
        // of their mix). The returned density is rebuilt from these orbitals;
        // at convergence it differs from the one the Fock matrix was built
        // from by less than the density threshold.
        final_fock_build(!closed);
        occupy_orbitals_of(F_alpha, F_beta, closed);
    }
    return finish(converged, e_nuc, closed);
}

void BaseSCF::occupy_orbitals_of(Eigen::MatrixXd const& Fa, Eigen::MatrixXd const& Fb,
                                 bool closed) {
    solve_fock(Fa, C_alpha, eps_alpha);
    occ_alpha = smear_electrons(eps_alpha, n_alpha);
    if (closed) {
        C_beta = C_alpha;
        eps_beta = eps_alpha;
        occ_beta = occ_alpha;
    } else {
        solve_fock(Fb, C_beta, eps_beta);
        occ_beta = smear_electrons(eps_beta, n_beta);
    }
    update_densities();
}

void BaseSCF::final_fock_build(bool both_spins) {
    if (fock_builder) fock_builder->reset();
    symmetrized_fock_build(both_spins);
    if (!both_spins) F_beta = F_alpha;
    E_electronic = compute_energy();
}

void BaseSCF::start_iterations() {
    // A fresh builder per run, so its first build is a full one: integral-
    // direct, or reading the in-core store.
    fock_builder.reset();
    if (config.scf_type == "direct") {
        fock_builder = std::make_unique<FockBuilder>(engine, basis, H_core, Q_schwarz);
        if (PetiteList const* pl = active_petite_list()) fock_builder->set_petite_list(pl);
    } else if (two_electron_mode() == TwoElectronMode::InCore) {
        quartet_fock_builder();
    }

    // Through std::cout like every other line of the run, so that a caller who
    // redirects the stream (the Python package does) gets the whole table.
    if (config.print_level > 0) std::cout << "\n Iter       Energy (Ha)        Delta E    Delta P\n";
}

void BaseSCF::symmetrized_fock_build(bool both_spins) {
    if (symmetrizer) {
        symmetrizer->symmetrize(P_alpha);
        if (both_spins) symmetrizer->symmetrize(P_beta);
    }
    build_fock_matrix();
    if (symmetrizer) {
        symmetrizer->symmetrize(F_alpha);
        if (both_spins) symmetrizer->symmetrize(F_beta);
    }
}

bool BaseSCF::iteration_converged(double dP, double e_nuc) const {
    double const dE = std::abs(E_electronic - E_previous);
    if (config.print_level > 0) {
        char line[96];
        std::snprintf(line, sizeof line, " %4d %18.10f %10.2e %10.2e\n", iteration, E_electronic + e_nuc,
                      dE, dP);
        std::cout << line;
    }
    return config.energy_threshold > dE && config.density_threshold > dP;
}

SCFResult BaseSCF::finish(bool converged, double e_nuc, bool same_orbitals) {
    // A direct run's engines stay warm across its builds; the run is over, so they go now
    // rather than sit beside whatever the caller computes next.
    if (config.scf_type == "direct") cint::release_team_engines();
    // Whatever the print level: a caller that goes on with these orbitals must know.
    if (!converged)
        std::cerr << "WARNING: SCF did not converge in " << config.max_iterations
                  << " iterations; its energy and orbitals are not self-consistent\n";
    // Labels and the factor go into the record: the MP2 family reads both.
    std::vector<int> irreps_alpha(C_alpha.cols(), 0), irreps_beta(C_beta.cols(), 0);
    if (symmetrizer) {
        if (config.print_level > 0) std::cout << "\n  [Symmetry] Sorting Orbitals by Irrep...\n";
        irreps_alpha = symmetrizer->assign_mo_irreps(C_alpha, 1e-5);
        irreps_beta = same_orbitals ? irreps_alpha : symmetrizer->assign_mo_irreps(C_beta, 1e-5);
    }

    SCFResult result;
    result.energy_total = E_electronic + e_nuc;
    result.energy_electronic = E_electronic;
    result.energy_nuclear = e_nuc;
    result.converged = converged;
    result.iterations = iteration;
    result.C_alpha = C_alpha;
    result.C_beta = C_beta;
    result.P_alpha = P_alpha;
    result.P_beta = P_beta;
    result.F_alpha = F_alpha;
    result.F_beta = F_beta;
    result.orbital_energies_alpha = eps_alpha;
    result.orbital_energies_beta = eps_beta;
    result.mo_irreps_alpha = std::move(irreps_alpha);
    result.mo_irreps_beta = std::move(irreps_beta);
    result.n_occ_alpha = n_alpha;
    result.n_mo = n_mo;
    result.n_occ_beta = n_beta;
    // Exact and direct runs publish their source. A factor is the largest array of a run and
    // lives in one place: the record's L_mat takes it over (MP2 and the other consumers wrap
    // it), and the next run of this object factorises again.
    if (two_electron.is_factorised())
        result.L_mat = two_electron.release_factor();
    else
        result.two_electron_source = two_electron;

    print_final(result);
    return result;
}

}  // namespace nivra
