/*
 * Turns an SCF record into nuclear gradients of the RHF and UHF energies, in Ha/bohr. The two
 * gradient classes check the record in their constructors and build the density and
 * energy-weighted density matrices there, so later calls only combine these with derivative
 * integrals. A full gradient runs through full_gradient, which sums the parts, and then
 * report_gradient, which prints it and fills the result; the one-atom methods take a separate
 * route through the per-coordinate matrices. Both spin cases share the same helpers, because the
 * closed-shell class passes half of its density as each spin density. The drivers run the SCF
 * first, and the validation routine compares the RHF driver with a numerical gradient.
 */
#include "nivra/properties/gradient_analytical.hpp"
#include "nivra/integrals/utils.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "nivra/integrals/derivative_integrals.hpp"
#include "nivra/integrals/screening.hpp"
#include "nivra/properties/gradient_numerical.hpp"
#include "nivra/scf/rhf.hpp"
#include "nivra/scf/uhf.hpp"

namespace nivra {
namespace gradient {

namespace {

const std::string kRule(40, '=');

// factor C_occ diag(eps_occ) C_occ^T (or C_occ C_occ^T without energies) over the first n
// columns; the nbf x nbf zero matrix when nothing is occupied.
Eigen::MatrixXd occupied_product(Eigen::MatrixXd const& C, Eigen::VectorXd const* eps, int n, double factor) {
    const Eigen::Index nbf = C.rows();
    // The count is clamped to the columns that exist, so leftCols cannot run past the matrix. A
    // zero or negative count takes the zero-matrix return below.
    const Eigen::Index nocc = std::min<Eigen::Index>(n, C.cols());
    if (nbf == 0 || nocc <= 0) return Eigen::MatrixXd::Zero(nbf, nbf);
    Eigen::MatrixXd Cocc = C.leftCols(nocc);
    if (eps) {
        // The energies are measured against the clamped count, since head(nocc) needs that many
        // entries. Extra energies, such as those of virtual orbitals, are ignored.
        if (eps->size() < nocc) throw std::invalid_argument("Analytical gradient: fewer orbital energies than occupied orbitals");
        // Scaling column i by its energy before the product with the transpose gives the sum over
        // i of eps_i c_i c_i^T without forming a full diagonal matrix.
        Eigen::MatrixXd Cw = Cocc * eps->head(nocc).asDiagonal();
        return factor * Cw * Cocc.transpose();
    }
    // Example: one occupied column (0.6, 0.8) with factor 2 gives the matrix 0.72, 0.96 / 0.96,
    // 1.28. With an orbital energy of -0.5 the branch above gives -0.36, -0.48 / -0.48, -0.64.
    return factor * Cocc * Cocc.transpose();
}

// Bounds used to screen the repulsion derivatives. They are computed afresh on every call and not
// cached, so a caller looping over atoms pays for them each time.
Eigen::MatrixXd schwarz_of(BasisSet const& basis, std::shared_ptr<IntegralEngine> const& engine) {
    integrals::Screening screening(basis);
    screening.compute(engine);
    return screening.schwarz_matrix();
}

// What a gradient meets before its first derivative integral: an engine of this molecule,
// a record of the right kind for this molecule and geometry, finite orbitals.
void check_gradient_inputs(std::shared_ptr<IntegralEngine> const& engine, Molecule const& molecule,
                           BasisSet const& basis, SCFResult const& r, std::string const& who, bool restricted) {
    // Every failure leaves through this lambda as std::invalid_argument with the caller's name in
    // front. As it throws, each later check may rely on the earlier ones; the null test therefore
    // has to come before the first use of engine.
    auto fail = [&](std::string const& what) { throw std::invalid_argument(who + ": " + what); };
    if (!engine) fail("no integral engine");
    engine->check_matches(molecule, basis, who.c_str());
    // A restricted record may leave C_beta empty, which counts as equal to alpha. If it is filled,
    // the shapes are compared before the subtraction, because Eigen needs equal sizes there. The
    // later beta checks are skipped for restricted records, so this is where beta is compared.
    if (restricted && (r.n_occ_alpha != r.n_occ_beta ||
                       (r.C_beta.size() > 0 && (r.C_beta.rows() != r.C_alpha.rows() ||
                                                r.C_beta.cols() != r.C_alpha.cols() ||
                                                (r.C_beta - r.C_alpha).cwiseAbs().maxCoeff() > 1e-8)))) {
        fail("the SCF record is not a closed-shell restricted one (alpha " + std::to_string(r.n_occ_alpha) +
             ", beta " + std::to_string(r.n_occ_beta) + " electrons" +
             (r.n_occ_alpha == r.n_occ_beta ? ", different alpha and beta orbitals" : "") + ")");
    }
    int const n = molecule.n_electrons();
    // Sum and difference together fix both counts. For 9 electrons and multiplicity 2 only alpha 5
    // and beta 4 pass: 5 + 4 = 9 and 5 - 4 = 1.
    if (r.n_occ_alpha + r.n_occ_beta != n || r.n_occ_alpha - r.n_occ_beta != molecule.multiplicity() - 1)
        fail("the SCF record's counts (alpha " + std::to_string(r.n_occ_alpha) + ", beta " +
             std::to_string(r.n_occ_beta) + ") contradict the molecule (" + std::to_string(n) +
             " electrons, multiplicity " + std::to_string(molecule.multiplicity()) + ")");
    // The row counts must agree with the basis before C^T S C is formed below, or the matrix
    // product would have mismatched sizes.
    if (static_cast<std::size_t>(r.C_alpha.rows()) != engine->nbf() ||
        (!restricted && r.C_beta.rows() != r.C_alpha.rows()))
        fail("the SCF record's orbitals do not have one row per basis function");
    if (!r.C_alpha.allFinite() || (!restricted && !r.C_beta.allFinite()) ||
        !r.orbital_energies_alpha.allFinite() || (!restricted && !r.orbital_energies_beta.allFinite()))
        fail("the SCF record holds a non-finite orbital coefficient or energy");
    // A record of another geometry: its orbitals are not orthonormal in this overlap metric.
    Eigen::MatrixXd const S = engine->compute_overlap();
    // Largest absolute element of C^T S C - 1, taken over all columns of C, so virtual orbitals
    // must be orthonormal too.
    auto deviation = [&](Eigen::MatrixXd const& C) {
        return (C.transpose() * S * C - Eigen::MatrixXd::Identity(C.cols(), C.cols())).cwiseAbs().maxCoeff();
    };
    double dev = deviation(r.C_alpha);
    if (!restricted) dev = std::max(dev, deviation(r.C_beta));
    // Written as a negated <= so that a NaN in dev is rejected as well; dev > 1e-6 would be false
    // for NaN and let it through.
    if (!(dev <= 1e-6)) {
        std::ostringstream os;
        os << "the SCF record's orbitals are not orthonormal in the overlap metric (largest |C^T S C - 1| = "
           << std::scientific << std::setprecision(2) << dev << "); a record of another geometry?";
        fail(os.str());
    }
    // Lack of convergence only warns and the gradient goes ahead. A record with zero iterations
    // gets no warning.
    if (!r.converged && r.iterations > 0)
        std::cerr << "WARNING: " << who << " uses an unconverged SCF record (stopped after " << r.iterations
                  << " iterations)\n";
}

void check_atom(Molecule const& molecule, int atom) {
    // The sign is tested first, so the cast to an unsigned type only ever sees a non-negative
    // index.
    if (atom < 0 || static_cast<std::size_t>(atom) >= molecule.n_atoms())
        throw std::out_of_range("Atom index out of range");
}

Eigen::Vector3d nuclear_atom_gradient(Molecule const& molecule, int atom) {
    check_atom(molecule, atom);
    Eigen::Vector3d g = Eigen::Vector3d::Zero();
    Atom const& A = molecule.atom(static_cast<std::size_t>(atom));
    if (A.atomic_number == 0) return g;  // a ghost atom has no charge to repel
    for (std::size_t b = 0; b < molecule.n_atoms(); ++b) {
        if (static_cast<int>(b) == atom) continue;
        Atom const& B = molecule.atom(b);
        if (B.atomic_number == 0) continue;  // nor is it repelled, even on a real atom
        const Eigen::Vector3d d(A.x - B.x, A.y - B.y, A.z - B.z);
        const double r = d.norm();
        // Derivative of Z_A Z_B / r with respect to the position of A. Example: two unit charges,
        // A at z = 0 and B at z = 2, give d = (0, 0, -2) and r^3 = 8, so g_z = +0.25: moving A
        // towards B raises the energy.
        g -= static_cast<double>(A.atomic_number) * static_cast<double>(B.atomic_number) / (r * r * r) * d;
    }
    return g;
}

// Electronic part for one atom from the per-coordinate matrices: P h^x - W S^x plus the
// repulsion term of all atoms at once (one quartet pass), of which this atom's three are kept.
Eigen::Vector3d electronic_atom_gradient(IntegralEngine const& engine, BasisSet const& basis,
                                         std::shared_ptr<IntegralEngine> const& shared, Eigen::MatrixXd const& P,
                                         Eigen::MatrixXd const& W, Eigen::MatrixXd const& Pa,
                                         Eigen::MatrixXd const& Pb, int atom) {
    // The index is checked before the costly repulsion pass, and it also guards the read of eri[3
    // * atom + k] below.
    check_atom(engine.molecule(), atom);
    const Eigen::VectorXd eri = integrals::two_electron_gradient(engine, Pa, Pb, schwarz_of(basis, shared));
    Eigen::Vector3d g;
    for (int k = 0; k < 3; ++k) {
        // The elementwise product summed over the matrix is the trace of the product for symmetric
        // matrices, without a matrix multiplication. The term is subtracted because it accounts
        // for the orbitals staying orthonormal as the overlap changes with the geometry.
        const double a = W.cwiseProduct(integrals::overlap_derivative(engine, atom, k)).sum();
        const double b = P.cwiseProduct(integrals::core_hamiltonian_derivative(engine, atom, k)).sum();
        // Gradient vectors hold x, y, z for atom 0, then for atom 1 and so on; y of atom 2 is
        // element 3 * 2 + 1 = 7.
        g[k] = b + eri[3 * atom + k] - a;
    }
    return g;
}

// The full gradient: nuclear, one-electron and repulsion parts, the last in one pass.
Eigen::VectorXd full_gradient(Molecule const& molecule, BasisSet const& basis,
                              std::shared_ptr<IntegralEngine> const& engine, Eigen::MatrixXd const& P,
                              Eigen::MatrixXd const& W, Eigen::MatrixXd const& Pa, Eigen::MatrixXd const& Pb) {
    Eigen::VectorXd g = AnalyticalGradient::compute_nuclear_gradient(molecule);
    // Without atoms the nuclear part is returned as it is, and no integral or screening work is
    // started.
    if (molecule.n_atoms() == 0) return g;
    g += integrals::one_electron_gradient(*engine, P, W);
    g += integrals::two_electron_gradient(*engine, Pa, Pb, schwarz_of(basis, engine));
    return g;
}

// Prints the gradient and packs it for the caller. The vector must hold three entries per atom, in
// the order used throughout; atoms are printed from 1 although they are indexed from 0.
GradientResult report_gradient(Molecule const& molecule, Eigen::VectorXd const& g, double energy,
                               std::string const& spin, std::string const& label) {
    const int n = static_cast<int>(molecule.n_atoms());
    std::cout << "\n" << kRule << "\n";
    std::cout << "  Analytical Gradient Calculation (" << spin << ")\n" << kRule << "\n";
    std::cout << "Method: " << spin << " analytical\n";
    std::cout << "Atoms:  " << n << "\n" << kRule << "\n\n";
    std::cout << std::scientific << std::setprecision(6);
    for (int i = 0; i < n; ++i)
        std::cout << "Atom " << i + 1 << "  " << g[3 * i] << "  " << g[3 * i + 1] << "  " << g[3 * i + 2] << "\n";
    GradientResult result;
    result.gradient = g;
    result.energy = energy;
    result.method = label;
    result.is_analytical = true;
    // The gradient has to be stored in the result before this call, which takes only the atom
    // count and so has to work from the stored vector.
    result.populate_gradient_by_atom(n);
    gradient_statistics(g, result.rms_gradient, result.max_gradient);
    // Format flags and precision persist on std::cout, so the precision is lowered here for the
    // summary, and these settings remain in force after the return.
    std::cout << "\n" << std::scientific << std::setprecision(4);
    std::cout << "RMS gradient: " << result.rms_gradient << " Ha/bohr\n";
    std::cout << "Max gradient: " << result.max_gradient << " Ha/bohr\n";
    std::cout << kRule << "\n\n";
    return result;
}

}  // namespace

// ---- per-coordinate derivative matrices --------------------------------------------------

Eigen::MatrixXd compute_overlap_derivative(BasisSet const& basis, Molecule const& molecule, int atom, int coord) {
    // A new engine is built for this single matrix. Code that needs many coordinates avoids that
    // cost by calling the integrals function with one shared engine, as electronic_atom_gradient
    // does.
    IntegralEngine engine(molecule, basis);
    return integrals::overlap_derivative(engine, atom, coord);
}

Eigen::MatrixXd compute_core_hamiltonian_derivative(BasisSet const& basis, Molecule const& molecule, int atom,
                                                    int coord) {
    IntegralEngine engine(molecule, basis);
    return integrals::core_hamiltonian_derivative(engine, atom, coord);
}

double compute_eri_derivative_contribution(BasisSet const& basis, Molecule const& molecule,
                                           Eigen::MatrixXd const& density, int atom, int coord) {
    // Both indices are checked before the engine is built, since they are used only at the end to
    // pick one element of the full vector.
    check_atom(molecule, atom);
    if (coord < 0 || coord > 2) throw std::out_of_range("Coordinate index must be 0, 1, or 2");
    auto engine = std::make_shared<IntegralEngine>(molecule, basis);
    // The density is taken as a closed-shell total, so each spin gets half of it. The pass covers
    // the whole molecule even though one number is kept.
    const Eigen::MatrixXd half = 0.5 * density;
    const Eigen::VectorXd g = integrals::two_electron_gradient(*engine, half, half, schwarz_of(basis, engine));
    return g[3 * atom + coord];
}

// ---- RHF ------------------------------------------------------------------------------

RHFAnalyticalGradient::RHFAnalyticalGradient(Molecule const& molecule, BasisSet const& basis,
                                             std::shared_ptr<IntegralEngine> engine, SCFResult const& scf_result)
    : molecule(molecule), basis(basis), engine(std::move(engine)), scf_result(scf_result) {
    // The member is named with this-> because the parameter of the same name has been moved from
    // and is null by now. The check comes before the matrices are built, so occupied_product sees
    // only accepted orbitals.
    check_gradient_inputs(this->engine, molecule, basis, scf_result, "RHF gradient", true);
    // Factor 2 because each spatial orbital holds two electrons; W below carries the same factor.
    P = occupied_product(scf_result.C_alpha, nullptr, scf_result.n_occ_alpha, 2.0);
    W = occupied_product(scf_result.C_alpha, &scf_result.orbital_energies_alpha, scf_result.n_occ_alpha, 2.0);
}

Eigen::Vector3d RHFAnalyticalGradient::compute_nuclear_gradient(int atom) {
    return nuclear_atom_gradient(molecule, atom);
}

Eigen::Vector3d RHFAnalyticalGradient::compute_electronic_gradient(int atom) {
    // P counts both spins, and in a closed shell each spin density is exactly half of it.
    const Eigen::MatrixXd half = 0.5 * P;
    return electronic_atom_gradient(*engine, basis, engine, P, W, half, half, atom);
}

// Each call repeats the screening and the repulsion pass for the whole molecule; for all atoms,
// compute() does that work once.
Eigen::Vector3d RHFAnalyticalGradient::compute_atom_gradient(int atom) {
    return compute_nuclear_gradient(atom) + compute_electronic_gradient(atom);
}

GradientResult RHFAnalyticalGradient::compute() {
    utils::SteadyTeam team;  // teams follow the cores other processes leave free
    const Eigen::MatrixXd half = 0.5 * P;
    const Eigen::VectorXd g = full_gradient(molecule, basis, engine, P, W, half, half);
    return report_gradient(molecule, g, scf_result.energy_total, "RHF", "RHF (analytical)");
}

// ---- UHF ------------------------------------------------------------------------------

UHFAnalyticalGradient::UHFAnalyticalGradient(Molecule const& molecule, BasisSet const& basis,
                                             std::shared_ptr<IntegralEngine> engine, SCFResult const& scf_result)
    : molecule(molecule), basis(basis), engine(std::move(engine)), scf_result(scf_result) {
    // As in the RHF constructor, the parameter is already moved from. Passing false makes the beta
    // orbitals and energies subject to the same checks as alpha.
    check_gradient_inputs(this->engine, molecule, basis, scf_result, "UHF gradient", false);
    // Factor 1 because each spin orbital holds one electron. The spins stay separate, since the
    // repulsion term needs both densities and not just their sum.
    P_alpha = occupied_product(scf_result.C_alpha, nullptr, scf_result.n_occ_alpha, 1.0);
    P_beta = occupied_product(scf_result.C_beta, nullptr, scf_result.n_occ_beta, 1.0);
    W_alpha = occupied_product(scf_result.C_alpha, &scf_result.orbital_energies_alpha, scf_result.n_occ_alpha, 1.0);
    W_beta = occupied_product(scf_result.C_beta, &scf_result.orbital_energies_beta, scf_result.n_occ_beta, 1.0);
}

Eigen::Vector3d UHFAnalyticalGradient::compute_nuclear_gradient(int atom) {
    return nuclear_atom_gradient(molecule, atom);
}

Eigen::Vector3d UHFAnalyticalGradient::compute_electronic_gradient(int atom) {
    // The one-electron and overlap terms depend only on the spin totals, so sums are passed for
    // them, while the repulsion term gets the two densities apart.
    return electronic_atom_gradient(*engine, basis, engine, P_alpha + P_beta, W_alpha + W_beta, P_alpha, P_beta,
                                    atom);
}

Eigen::Vector3d UHFAnalyticalGradient::compute_atom_gradient(int atom) {
    return compute_nuclear_gradient(atom) + compute_electronic_gradient(atom);
}

GradientResult UHFAnalyticalGradient::compute() {
    utils::SteadyTeam team;  // teams follow the cores other processes leave free
    const Eigen::VectorXd g =
        full_gradient(molecule, basis, engine, P_alpha + P_beta, W_alpha + W_beta, P_alpha, P_beta);
    return report_gradient(molecule, g, scf_result.energy_total, "UHF", "UHF (analytical)");
}

// ---- z-vector ---------------------------------------------------------------------------

Eigen::MatrixXd compute_z_vector_rhf(Eigen::MatrixXd const& Cmo, Eigen::VectorXd const&, int n_occ,
                                     Eigen::MatrixXd const& M, Eigen::MatrixXd const&) {
    const Eigen::Index n = Cmo.rows();
    if (n - n_occ <= 0) return Eigen::MatrixXd::Zero(n, n);
    const Eigen::MatrixXd P = occupied_product(Cmo, nullptr, n_occ, 2.0);
    Eigen::MatrixXd Z = -P * M * P;
    std::cerr << "WARNING: compute_z_vector_rhf using diagonal approximation\n"
              << "         Full CPHF solver not yet implemented\n";
    return Z;
}

std::pair<Eigen::MatrixXd, Eigen::MatrixXd> compute_z_vector_uhf(
    Eigen::MatrixXd const& Cmo_alpha, Eigen::MatrixXd const& Cmo_beta, Eigen::VectorXd const&,
    Eigen::VectorXd const&, int n_alpha, int n_beta, Eigen::MatrixXd const& M_alpha,
    Eigen::MatrixXd const& M_beta, Eigen::MatrixXd const&) {
    const Eigen::MatrixXd Pa = occupied_product(Cmo_alpha, nullptr, n_alpha, 1.0);
    const Eigen::MatrixXd Pb = occupied_product(Cmo_beta, nullptr, n_beta, 1.0);
    Eigen::MatrixXd Za = -Pa * M_alpha * Pa;
    Eigen::MatrixXd Zb = -Pb * M_beta * Pb;
    std::cerr << "WARNING: compute_z_vector_uhf using diagonal approximation\n";
    return {std::move(Za), std::move(Zb)};
}

// ---- drivers ----------------------------------------------------------------------------

GradientResult compute_rhf_gradient_analytical(Molecule const& molecule, BasisSet const& basis,
                                               std::shared_ptr<IntegralEngine> engine, SCFConfig const& config) {
    RHF scf(molecule, basis, engine, nullptr, nullptr, config);
    const SCFResult result = scf.compute();
    // The run continues after this warning, and the gradient constructor adds its own if the
    // record shows at least one iteration.
    if (!result.converged) std::cerr << "WARNING: SCF did not converge\n";
    RHFAnalyticalGradient grad(molecule, basis, engine, result);
    return grad.compute();
}

// The SCF record must end up with counts that add up to the molecule's electrons and differ by its
// multiplicity minus one; otherwise the gradient constructor throws.
GradientResult compute_uhf_gradient_analytical(Molecule const& molecule, BasisSet const& basis,
                                               std::shared_ptr<IntegralEngine> engine, int n_alpha, int n_beta,
                                               SCFConfig const& config) {
    UHF scf(molecule, basis, engine, nullptr, nullptr, n_alpha, n_beta, config);
    const SCFResult result = scf.compute();
    if (!result.converged) std::cerr << "WARNING: SCF did not converge\n";
    UHFAnalyticalGradient grad(molecule, basis, engine, result);
    return grad.compute();
}

// Returns the max value that gradient_statistics gives for the difference, or -1.0 for a method
// other than RHF. Callers must test for the negative value first, because it would pass an
// upper-limit test.
double validate_analytical_gradient(Molecule const& molecule, BasisSet const& basis, std::string const& method,
                                    double step) {
    std::cout << "\n" << kRule << "\n  Gradient Validation\n" << kRule << "\n";
    std::cout << "Method: " << method << "\n";
    std::cout << "Comparing analytical vs numerical\n";
    std::cout << "Numerical step: " << step << " au\n";
    std::cout << kRule << "\n\n";
    auto engine = std::make_shared<IntegralEngine>(molecule, basis);
    // Both gradients use the same settings and the same engine, so a difference between them does
    // not come from differing SCF options.
    const SCFConfig config = fixed_scf_settings();
    if (method != "RHF") {
        std::cerr << "ERROR: Only RHF validation currently supported\n";
        return -1.0;
    }
    const GradientResult analytical = compute_rhf_gradient_analytical(molecule, basis, engine, config);
    const GradientResult numerical = compute_rhf_gradient_numerical(molecule, basis, engine, 0, config, step);
    const Eigen::Index L = numerical.gradient.size();
    // The comparison covers the length of the numerical vector, so the analytical one must be at
    // least that long.
    const Eigen::VectorXd d = analytical.gradient.head(L) - numerical.gradient;
    double rms = 0.0, max = 0.0;
    gradient_statistics(d, rms, max);
    std::cout << "\nComparison:\n" << std::scientific << std::setprecision(4);
    std::cout << "  Max difference: " << max << " Ha/bohr\n";
    std::cout << "  RMS difference: " << rms << " Ha/bohr\n\n";
    // Example: a max of 3e-5 fails the first test and passes the second, so it is reported as
    // acceptable. A NaN fails both and ends in FAILED. The verdict is only printed; the caller
    // gets the number.
    if (max < 1e-5)
        std::cout << "✓ Analytical gradient VALIDATED (excellent agreement)\n";
    else if (max < 1e-4)
        std::cout << "⚠ Analytical gradient acceptable (good agreement)\n";
    else
        std::cout << "✗ Analytical gradient FAILED (poor agreement)\n";
    std::cout << kRule << "\n\n";
    return max;
}

}  // namespace gradient
}  // namespace nivra
