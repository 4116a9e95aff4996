/*
 * Builds natural orbitals from the sum of the alpha and beta densities of an unrestricted SCF
 * result, then reports a suggested active space and writes the orbitals to a file. Two classes
 * share this path: the constructor checks shapes, compute() validates the densities against the
 * overlap and fills the stored result, and the reports and file output read that result, so
 * compute() must come first. They differ mainly in the orthogonalisation: CanonicalUNO drops
 * near-dependent basis combinations, while CholeskyUNO applies no cutoff of its own.
 */
#include "nivra/mcscf/uno.hpp"
#include "nivra/integrals/utils.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "nivra/integrals/integral_engine.hpp"
#include "mcscf/detail/uno_core.hpp"

namespace nivra::mcscf {

namespace {

std::string const kRule(65, '=');
// Calling a report or save too early prints this message and returns; it does not throw.
char const* const kNotComputed = "  [UNO] Error: Run compute() first.\n";

// Both spin densities must be n by n, because they are later added together and multiplied element
// by element with the overlap.
bool densities_are(SCFResult const& r, int n) {
    return r.P_alpha.rows() == n && r.P_alpha.cols() == n && r.P_beta.rows() == n &&
           r.P_beta.cols() == n;
}

// Densities of another geometry, with NaN, or not symmetric give occupations that sum to
// the wrong electron count or fall below zero, with nothing to show for it. Each spin
// density must be finite, symmetric and, when the record carries electron counts (an SCF
// record does; a density built by hand may not), hold its count, tr(P S).
void check_densities(SCFResult const& r, Eigen::MatrixXd const& S, std::string const& who) {
    // Two zero counts mean the record carries none, so the electron check is skipped while the
    // finiteness and symmetry checks still run.
    bool const counted = r.n_occ_alpha + r.n_occ_beta > 0;
    // P is a reference into the SCF record, so a Spin must not outlive it.
    struct Spin {
        Eigen::MatrixXd const& P;
        int n;
        char const* name;
    };
    for (Spin const& sp : {Spin{r.P_alpha, r.n_occ_alpha, "P_alpha"}, Spin{r.P_beta, r.n_occ_beta, "P_beta"}}) {
        std::string const name = sp.name;
        // Must come before the symmetry test: a NaN asymmetry would compare false against the
        // limit and slip through.
        if (!sp.P.allFinite()) throw std::invalid_argument(who + ": " + name + " holds a non-finite element");
        // The symmetry limit grows with the largest element but never falls below 1e-8. A largest
        // element of 50 allows 5e-7, one of 0.3 still allows 1e-8.
        double const scale = std::max(1.0, sp.P.cwiseAbs().maxCoeff());
        double const asym = (sp.P - sp.P.transpose()).cwiseAbs().maxCoeff();
        if (asym > 1e-8 * scale) {
            std::ostringstream os;
            os << who << ": " << name << " is not symmetric (largest |P - P^T| = " << std::scientific
               << std::setprecision(2) << asym << ")";
            throw std::invalid_argument(os.str());
        }
        // For a symmetric S the sum of elementwise products equals tr(P S), which saves forming
        // the full matrix product.
        double const electrons = (sp.P.cwiseProduct(S)).sum();
        // Written as a negated "within tolerance" so that a NaN electron count, for example from a
        // bad overlap, is rejected too.
        if (counted && !(std::abs(electrons - sp.n) <= 1e-6)) {
            std::ostringstream os;
            os << who << ": " << name << " holds " << std::fixed << std::setprecision(6) << electrons
               << " electrons (tr(P S)), the record says " << sp.n
               << "; densities of another geometry or basis?";
            throw std::invalid_argument(os.str());
        }
    }
    // An unconverged reference is still usable, so this warns and carries on. A record with zero
    // iterations stays silent.
    if (!r.converged && r.iterations > 0)
        std::cerr << "WARNING: " << who << " starts from an unconverged SCF reference (stopped after "
                  << r.iterations << " iterations)\n";
}

void print_suggestion_indices(std::vector<int> const& indices) {
    std::cout << "  Indices: { ";
    for (int i : indices) std::cout << i << " ";
    std::cout << "}\n";
}

}  // namespace

// ---------------------------------------------------------------- CanonicalUNO

CanonicalUNO::CanonicalUNO(SCFResult const& uhf_res_in, std::shared_ptr<IntegralEngine> engine,
                           int n_basis_in)
    : uhf_res(uhf_res_in), integrals(std::move(engine)), n_basis(n_basis_in) {
    // The engine's own basis size is not compared here; compute() does that before it uses any
    // integrals.
    if (!integrals) throw std::invalid_argument("CanonicalUNO: integral engine is null");
    if (n_basis < 0 || !densities_are(uhf_res, n_basis))
        throw std::invalid_argument("CanonicalUNO: n_basis does not match the SCF result");
}

UNOResult CanonicalUNO::compute() {
    utils::SteadyTeam team;  // teams follow the cores other processes leave free
    // Has to precede the density check, whose elementwise product with S needs equal dimensions.
    if (static_cast<long>(integrals->nbf()) != n_basis)
        throw std::invalid_argument("CanonicalUNO: n_basis does not match the integral engine");
    Eigen::MatrixXd const S = integrals->compute_overlap();
    check_densities(uhf_res, S, "CanonicalUNO");
    // Kinetic plus nuclear attraction integrals form the one-electron core Hamiltonian, passed
    // along with the total density.
    Eigen::MatrixXd const Hc = integrals->compute_kinetic() + integrals->compute_nuclear();

    uno_core::LowdinMetric const metric = uno_core::lowdin_metric_truncated(S, 1e-6);
    // n_kept falls below n_basis when the 1e-6 cutoff has removed near-dependent combinations; the
    // calculation goes on in the smaller space.
    if (metric.n_kept < n_basis)
        std::cout << "  [UNO WARNING] Linear dependence in basis! Removed "
                  << (n_basis - metric.n_kept) << " vectors.\n";

    // The spin-summed density gives natural occupations between 0 and 2, which is why the active
    // window is later written as threshold to 2 - threshold. store() both keeps the result for the
    // other methods and supplies the return value.
    return stored.store(
        uno_core::natural_orbitals(metric, uhf_res.P_alpha + uhf_res.P_beta, Hc, true), n_basis);
}

// Works on the vector passed in and not on the stored result, so it does not depend on compute().
double CanonicalUNO::calculate_entropy(Eigen::VectorXd const& occ) const {
    return uno_core::occupation_entropy(occ);
}

void CanonicalUNO::analyze_active_space(double threshold) { stored.analyze(n_basis, threshold); }

// The threshold only sets the window shown, 0.02 giving 0.0200 - 1.9800. The indices and the CAS
// size come from the stored analysis and are not recomputed here.
void CanonicalUNO::print_report(double threshold) const {
    if (!stored.computed) {
        std::cout << kNotComputed;
        return;
    }
    std::cout << "\n"
              << kRule << "\n"
              << "  CANONICAL UNO ANALYSIS (Robust Orthogonalization)\n"
              << kRule << "\n"
              << std::fixed << std::setprecision(4)
              << "  * Threshold for Active Space: " << threshold << " - " << (2.0 - threshold)
              << "\n"
              << std::setprecision(6) << "  * von Neumann Entropy (S):    " << stored.entropy
              << "\n";
    print_suggestion_indices(stored.active_indices);
    std::cout << "  Suggested CAS(" << stored.suggested_n_electrons << ", "
              << stored.suggested_n_active << ")\n"
              << kRule << "\n\n";
}

void CanonicalUNO::save_orbitals(std::string const& path) const {
    if (!stored.computed) {
        std::cout << kNotComputed;
        return;
    }
    // File failures throw, so a caller cannot go on believing that the orbitals were written.
    switch (uno_core::write_orbital_file(path, "# Canonical UNO Orbitals Generated by nivra",
                                         stored.occupations, stored.C_uno, n_basis)) {
        case uno_core::FileStatus::Written:
            return;
        case uno_core::FileStatus::CannotOpen:
            throw std::runtime_error("CanonicalUNO::save_orbitals: cannot open " + path);
        case uno_core::FileStatus::CannotWrite:
            throw std::runtime_error("CanonicalUNO::save_orbitals: cannot write " + path);
    }
}

// ---------------------------------------------------------------- CholeskyUNO

CholeskyUNO::CholeskyUNO(SCFResult const& uhf_res_in, std::shared_ptr<IntegralEngine> engine,
                         int n_basis_in)
    : uhf_res(uhf_res_in), integrals(std::move(engine)), n_basis(n_basis_in) {
    // The null test comes first because the next condition dereferences the engine.
    if (!integrals) throw std::invalid_argument("CholeskyUNO: integral engine is null");
    if (n_basis < 0 || static_cast<long>(integrals->nbf()) != n_basis ||
        !densities_are(uhf_res, n_basis))
        throw std::invalid_argument("CholeskyUNO: n_basis does not match the basis set");
}

// Needs no size check of its own, since the constructor has already matched the engine, n_basis
// and both densities. The densities are still validated here because that takes the overlap.
UNOResult CholeskyUNO::compute() {
    utils::SteadyTeam team;  // teams follow the cores other processes leave free
    Eigen::MatrixXd const S = integrals->compute_overlap();
    check_densities(uhf_res, S, "CholeskyUNO");
    Eigen::MatrixXd const V = integrals->compute_nuclear();
    Eigen::MatrixXd const T = integrals->compute_kinetic();
    return stored.store(uno_core::natural_orbitals(uno_core::lowdin_metric(S),
                                                   uhf_res.P_alpha + uhf_res.P_beta, T + V, false),
                        n_basis);
}

double CholeskyUNO::calculate_entropy(Eigen::VectorXd const& occ) const {
    return uno_core::occupation_entropy(occ);
}

void CholeskyUNO::analyze_active_space(double threshold) { stored.analyze(n_basis, threshold); }

// Adds a table of orbitals to the summary. The labels in it follow the threshold given here,
// whereas the suggested space and its indices are the stored ones.
void CholeskyUNO::print_report(double threshold) const {
    std::ostream& out = std::cout;
    if (!stored.computed) {
        out << kNotComputed;
        return;
    }
    out << "\n"
        << kRule << "\n"
        << "  UHF NATURAL ORBITALS (UNO) ANALYSIS\n"
        << kRule << "\n"
        << std::fixed << std::setprecision(4) << "  * Threshold for Active Space: " << threshold
        << " - " << (2.0 - threshold) << "\n"
        << std::setprecision(6) << "  * von Neumann Entropy (S):    " << stored.entropy << "\n"
        << (stored.entropy < 0.1
                ? "    (Low S: System is likely Single-Reference dominated)\n"
                : "    (High S: System has Multi-Reference/Open-Shell character)\n")
        << "\n"
        << "  Orbital   Occupation    Classification    Character\n"
        << "  -------   ----------    --------------    ---------\n";

    // front() and back() are undefined on an empty vector, hence the guard. They serve as the ends
    // of the active block, which relies on the indices being in ascending order.
    bool const have_active = !stored.active_indices.empty();
    int const first = have_active ? stored.active_indices.front() : 0;
    int const last = have_active ? stored.active_indices.back() : 0;
    for (int i = 0; i < n_basis; ++i) {
        double const a = stored.occupations(i);
        char const* cls = "ACTIVE";
        char const* character = "Biradical/Open";
        // Both limits are inclusive and are tested before the finer split. At threshold 0.02, 1.99
        // is Inactive and 0.01 Secondary, while 1.7 is hole-like, 1.0 biradical and 0.3
        // particle-like, all three ACTIVE.
        if (a >= 2.0 - threshold) {
            cls = "Inactive";
            character = "Core/Closed";
        } else if (a <= threshold) {
            cls = "Secondary";
            character = "Virtual";
        } else if (a > 1.5) {
            character = "Hole-like";
        } else if (a < 0.5) {
            character = "Particle-like";
        }
        // Depends on ACTIVE being the only label that starts with a capital A; renaming a label
        // can change which rows are printed.
        bool const is_active = (cls[0] == 'A');
        // Long tables are shortened to the active rows, five at each end and two either side of
        // the active block. With 30 orbitals and active indices 10 to 12, rows 0-4, 8-14 and 25-29
        // appear.
        bool const shown = is_active || i < 5 || i >= n_basis - 5 ||
                           (have_active && first - 2 <= i && i <= last + 2);
        if (!shown) {
            // Tying the ellipsis to a single index prints it at most once, and only if row 6 lies
            // in the gap before the active block. In the 30-orbital case 6 < 8, so it appears.
            if (i == 6 && have_active && 6 < first - 2 && n_basis > 20)
                out << "   ...       ...           ...\n";
            continue;
        }
        // The occupation uses the fixed six-digit format set for the entropy above, so changing
        // that precision also changes this column.
        out << "  " << std::right << std::setw(5) << i << "   " << a << "    " << std::setw(14)
            << cls << "    " << character << "\n";
    }
    out << "\n  SUGGESTED ACTIVE SPACE: CAS(" << stored.suggested_n_electrons << ", "
        << stored.suggested_n_active << ")\n";
    print_suggestion_indices(stored.active_indices);
    out << kRule << "\n\n";
}

void CholeskyUNO::save_orbitals(std::string const& path) const {
    if (!stored.computed) {
        std::cout << kNotComputed;
        return;
    }
    // A failed write throws, as CanonicalUNO's does: a message on stderr alone let a
    // caller carry on without the file it asked for.
    switch (uno_core::write_orbital_file(path, "# UNO Orbitals Generated by nivra",
                                         stored.occupations, stored.C_uno, n_basis)) {
        case uno_core::FileStatus::Written:
            // Leaves the switch to reach the confirmation below; the other two outcomes throw, so
            // the saved message follows only a successful write.
            break;
        case uno_core::FileStatus::CannotOpen:
            throw std::runtime_error("CholeskyUNO::save_orbitals: cannot open " + path);
        case uno_core::FileStatus::CannotWrite:
            throw std::runtime_error("CholeskyUNO::save_orbitals: cannot write " + path);
    }
    std::cout << "  [UNO] Orbitals saved to " << path << "\n";
}

}  // namespace nivra::mcscf
