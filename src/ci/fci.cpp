/*
 * Finds the lowest eigenstates in the space of all determinants with given alpha and beta electron
 * counts. compute() sizes the space with saturating binomials, refuses one above the limit, and
 * then chooses a route: LAPACK on the full matrix for small spaces, a string-driven Davidson solve
 * for larger ones with at most 64 orbitals, or Davidson over an explicit determinant list
 * otherwise. The routes share one ordering, alpha strings outer and beta strings inner, so
 * coefficient k belongs to determinant k. The solution is then split into weights by excitation
 * level and printed. The integrals are held by pointer and must outlive the object.
 */
#include "nivra/ci/fci.hpp"
#include "foundation/detail/thread_policy.hpp"

#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "nivra/ci/davidson.hpp"
#include "nivra/ci/hamiltonian.hpp"
#include "ci/detail/string_ci.hpp"

namespace nivra::ci {

namespace {

// The largest 64-bit value doubles as the overflow marker, so a result equal to it is read as "too
// large to represent".
constexpr uint64_t kSaturated = ~uint64_t{0};

// Orbitals covered by every block of the record (0 when any block is empty).
Eigen::Index integral_cover(CIIntegrals const& ints) {
    // The smallest dimension of any block decides: 10 by 10 one-electron blocks with one eri_ab
    // dimension of 8 give 8.
    Eigen::Index n = std::min({ints.h_alpha.rows(), ints.h_alpha.cols(), ints.h_beta.rows(),
                               ints.h_beta.cols()});
    for (auto const* t : {&ints.eri_aa, &ints.eri_bb, &ints.eri_ab})
        for (int d = 0; d < 4; ++d) n = std::min<Eigen::Index>(n, t->dimension(d));
    return n;
}

// True only when every block is empty. A partly filled record counts as non-empty, so the
// constructor sends it to check_cover, which sees a cover of 0.
bool integrals_empty(CIIntegrals const& ints) {
    return ints.h_alpha.size() == 0 && ints.h_beta.size() == 0 && ints.eri_aa.size() == 0 &&
           ints.eri_bb.size() == 0 && ints.eri_ab.size() == 0;
}

void check_cover(CIIntegrals const& ints, int n_orbitals) {
    Eigen::Index const n = integral_cover(ints);
    // Integrals may cover more orbitals than requested; only a shortfall is an error.
    if (n < n_orbitals)
        throw std::invalid_argument("FCI: integrals cover " + std::to_string(n) + " orbitals, " +
                                    std::to_string(n_orbitals) + " requested");
}

// Decimal text of an unsigned 128-bit number.
std::string to_text(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    // Digits come out lowest first, so 120 is collected as "021" and reversed on return. Zero is
    // handled earlier because this loop would leave the text empty.
    while (v > 0) {
        s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return std::string(s.rbegin(), s.rend());
}

// The determinant count as text: exact while both binomials fit 64 bits (their
// product always fits 128), otherwise a lower bound.
std::string count_text(int n_orbitals, int n_alpha, int n_beta) {
    uint64_t const a = fci_binomial(n_orbitals, n_alpha);
    uint64_t const b = fci_binomial(n_orbitals, n_beta);
    // A saturated factor is no longer the true binomial, so multiplying it would print a wrong
    // figure as if exact. The other factor is at least 1 for counts accepted by the constructor,
    // so the bound holds for the product too.
    if (a == kSaturated || b == kSaturated) return "more than " + std::to_string(kSaturated);
    return to_text(static_cast<unsigned __int128>(a) * b);
}

}  // namespace

uint64_t fci_binomial(int n, int k) {
    if (n < k) return 0;
    if (k == 0 || k == n) return 1;
    // Uses C(n, k) = C(n, n - k) to take the shorter loop. C(6, 4) becomes k = 2, and r goes 1,
    // then 1 * 5 / 1 = 5, then 5 * 6 / 2 = 15.
    k = std::min(k, n - k);
    if (k <= 0) return 1;
    // r steps through C(n - k + i, i), each at most the result, so r (n - k + i)
    // fits 128 bits; a value past 64 bits saturates instead of wrapping.
    unsigned __int128 r = 1;
    for (int i = 1; i <= k; ++i) {
        // Multiplying before dividing keeps the division exact, since the product equals i times
        // the next binomial; dividing first would lose remainders.
        r = r * static_cast<unsigned>(n - k + i) / static_cast<unsigned>(i);
        if (r > kSaturated) return kSaturated;
    }
    return static_cast<uint64_t>(r);
}

uint64_t fci_determinant_count(int n_orbitals, int n_alpha, int n_beta) {
    // Two 64-bit factors cannot overflow 128 bits, so the clamp below sees the true product. A
    // saturated factor times 1 or more also ends up saturated.
    unsigned __int128 const p = static_cast<unsigned __int128>(fci_binomial(n_orbitals, n_alpha)) *
                                fci_binomial(n_orbitals, n_beta);
    return p > kSaturated ? kSaturated : static_cast<uint64_t>(p);
}

bool is_fci_feasible(int n_orbitals, int n_alpha, int n_beta, uint64_t max_determinants) {
    // The limit is inclusive: a space of exactly max_determinants is accepted.
    return fci_determinant_count(n_orbitals, n_alpha, n_beta) <= max_determinants;
}

// Requires each spin's electrons to fit in the orbitals, which makes both binomials at least 1 and
// keeps reference() within the orbital range. n_roots is stored as given; compute() solves for at
// least one root even if it is smaller.
FCI::FCI(CIIntegrals const& ints, int n_orbitals, int n_alpha, int n_beta, int n_roots)
    : ints_(&ints), n_orbitals_(n_orbitals), n_alpha_(n_alpha), n_beta_(n_beta), n_roots_(n_roots) {
    if (n_alpha < 0 || n_beta < 0)
        throw std::invalid_argument("Number of electrons must be non-negative");
    if (n_orbitals < std::max(n_alpha, n_beta))
        throw std::invalid_argument("Number of electrons exceeds number of orbitals");
    // An empty record serves callers that only enumerate determinants; compute()
    // checks it again.
    if (!integrals_empty(ints)) check_cover(ints, n_orbitals);
}

uint64_t FCI::estimate_n_determinants() const {
    return fci_determinant_count(n_orbitals_, n_alpha_, n_beta_);
}

std::vector<std::vector<int>> FCI::generate_combinations(int n, int k) {
    std::vector<std::vector<int>> out;
    // Choosing nothing is one valid choice, an empty string. A spin without electrons therefore
    // contributes a factor of 1 to the determinant list instead of emptying it.
    if (k == 0) {
        out.emplace_back();
        return out;
    }
    if (n < k) return out;
    out.reserve(static_cast<std::size_t>(fci_binomial(n, k)));
    for_each_combination(n, k, [&](std::vector<int> const& c) { out.push_back(c); });
    return out;
}

// Alpha string p with beta string q lands at position p * beta.size() + q, so with 3 beta strings
// the pair (1, 2) is entry 5. Changing the loop nesting would break the match with vectors from
// the string-driven solver.
std::vector<Determinant> FCI::generate_all_determinants() {
    auto const alpha = generate_combinations(n_orbitals_, n_alpha_);
    auto const beta = generate_combinations(n_orbitals_, n_beta_);
    std::vector<Determinant> dets;
    dets.reserve(alpha.size() * beta.size());
    for (auto const& a : alpha)
        for (auto const& b : beta) dets.emplace_back(a, b);
    return dets;
}

// Builds the list anew on every call; nothing is cached, so a caller needing it repeatedly should
// keep the returned copy.
std::vector<Determinant> FCI::get_determinants() { return generate_all_determinants(); }

// Fills the lowest orbitals of each spin. compute() takes the HF energy from this determinant, and
// the analysis measures excitation levels against it.
Determinant FCI::reference() const {
    std::vector<int> a, b;
    for (int p = 0; p < n_alpha_; ++p) a.push_back(p);
    for (int p = 0; p < n_beta_; ++p) b.push_back(p);
    return Determinant(a, b);
}

namespace {

// Lowest k eigenpairs of the symmetric matrix H (destroyed). Only the roots asked
// for are computed (MRRR).
void lowest_eigenpairs(Eigen::MatrixXd& H, int k, Eigen::VectorXd& values,
                       Eigen::MatrixXd& vectors) {
    lapack_int const n = static_cast<lapack_int>(H.rows());
    // The routine needs room for n eigenvalues even when fewer are requested, so the vector starts
    // at full length and is cut to k after success.
    values.resize(n);
    vectors.resize(n, k);
    std::vector<lapack_int> isuppz(2 * static_cast<std::size_t>(std::max(k, 1)));
    lapack_int found = 0;
    // Range 'I' selects eigenvalues 1 to k in ascending order, so the two value bounds before them
    // are ignored. Only the upper triangle of H is read.
    lapack_int const info =
        LAPACKE_dsyevr(LAPACK_COL_MAJOR, 'V', 'I', 'U', n, H.data(), n, 0.0, 0.0, 1, k, 0.0,
                       &found, values.data(), vectors.data(), n, isuppz.data());
    // A short count is treated as failure too, because the caller reads k values and k columns
    // without checking further.
    if (info != 0 || found != k) throw std::runtime_error("Dense diagonalization failed");
    values.conservativeResize(k);
}

}  // namespace

// Runs the whole calculation and returns energies, vectors, determinants and weights. Throws if
// the space exceeds max_determinants, the integrals cover too few orbitals or the dense solver
// fails; an unconverged Davidson run only warns, so callers must look at result.converged.
FCIResult FCI::compute() {
    utils::SteadyTeam team;  // teams follow the cores other processes leave free
    std::ostream& out = std::cout;
    uint64_t const estimate = estimate_n_determinants();
    out << "\n=== FCI (Full Configuration Interaction) ===\n";
    out << "Electrons: α=" << n_alpha_ << ", β=" << n_beta_ << " (total=" << n_alpha_ + n_beta_
        << ")\n";
    out << "Orbitals: " << n_orbitals_ << "\n";
    std::string const count = count_text(n_orbitals_, n_alpha_, n_beta_);
    out << "Estimated determinants: " << count << "\n";
    // Tested before any list or matrix is allocated. The message uses the text count because the
    // numeric estimate saturates at 64 bits.
    if (estimate > max_determinants)
        throw std::runtime_error("FCI too large: " + count + " determinants. Maximum " +
                                 std::to_string(max_determinants) + " allowed.");
    check_cover(*ints_, n_orbitals_);

    out << "\nGenerating all determinants...\n";
    CIIntegrals const& ints = *ints_;
    FCIResult result;
    // Above the dense limit the string-driven product runs on the C(I_alpha, I_beta)
    // layout, whose positions are those of the determinant list; the list itself
    // (about 120 bytes per determinant) is built only once the vectors are solved,
    // so it never coexists with the Davidson subspace.
    bool const davidson = estimate > static_cast<uint64_t>(dense_limit);
    bool const strings = davidson && n_orbitals_ <= 64;
    std::vector<Determinant> dets;
    if (!strings) dets = generate_all_determinants();
    // The string route has no list yet, so its size comes from the binomials; on the other routes
    // the comparison below checks the enumeration against them.
    int const N = strings ? static_cast<int>(estimate) : static_cast<int>(dets.size());
    out << "Actual determinants: " << N << "\n";
    if (static_cast<uint64_t>(N) != estimate)
        out << "Warning: Generated " << N << " but estimated " << estimate << "\n";

    result.n_determinants = N;
    // Computed straight from the integrals, independently of the eigensolver. It is the zero point
    // for the correlation energy and the shift in the dense route.
    result.energy_hf = diagonal_element(reference(), ints);
    out << "\n";

    if (davidson) {
        out << "Using Davidson iterative solver\n";
        // Only the second option depends on the route: string_max_subspace for strings, 20 for the
        // determinant list.
        DavidsonOptions const options{150, strings ? string_max_subspace : 20, 1e-10, 1e-8, true};
        std::vector<DavidsonResult> rs;
        if (strings) {
            StringCISpace const space(n_orbitals_, n_alpha_, n_beta_);
            rs = solve_string_ci(ints, space, std::max(n_roots_, 1), options);
        } else {
            DavidsonSolver solver(options);
            // The on-the-fly product: the same matrix as the pair product, at a cost
            // per row proportional to the connected determinants instead of to N.
            std::unordered_map<Determinant, int> index;
            index.reserve(dets.size());
            // Maps each determinant back to its row so the product can locate connected
            // determinants. The solver receives the map's address, so the map has to stay alive
            // until the solve returns.
            for (int i = 0; i < N; ++i) index.emplace(dets[i], i);
            solver.set_onthefly_mode(true, std::max(n_orbitals_, 1), &index);
            // A single root starts from a guess built here; for several roots the solver gets no
            // guess from this function.
            if (n_roots_ < 2)
                rs.push_back(solver.solve(dets, ints, generate_davidson_guess(dets, ints)));
            else
                rs = solver.solve_multiple(dets, ints, n_roots_);
        }
        if (!rs.empty()) {
            // The flag and iteration count describe the lowest root only. An unconverged energy
            // and vector are still stored.
            if (!rs[0].converged) out << "Warning: Davidson did not fully converge\n";
            result.energy_fci = rs[0].energy;
            result.ci_vector = std::move(rs[0].eigenvector);
            result.converged = rs[0].converged;
            result.iterations = rs[0].iterations;
        }
        // Stops at whichever is smaller, the roots requested or the roots returned, so
        // excited_energies may be shorter than n_roots_ - 1.
        for (int i = 1; i < n_roots_ && i < static_cast<int>(rs.size()); ++i) {
            result.excited_energies.push_back(rs[i].energy);
            result.excited_vectors.push_back(std::move(rs[i].eigenvector));
        }
        if (strings) dets = generate_all_determinants();
    } else {
        out << "Using dense diagonalization\n";
        out << "Building Hamiltonian matrix (" << N << "×" << N << ")...\n";
        Eigen::MatrixXd H = build_hamiltonian(dets, ints);
        out << std::fixed << std::setprecision(10);
        out << "\n=== DEBUG: CI Hamiltonian Diagonal ===\n";
        out << "H(0,0) = " << H(0, 0) << " Ha\n";
        out << "E(HF determinant) from integrals = " << result.energy_hf << " Ha\n";
        out << "Difference = " << (H(0, 0) - result.energy_hf) * 1000 << " mHa\n";
        // Eigenvalues relative to the reference energy keep the solver's working
        // numbers small; the shift is added back to every stored eigenvalue.
        H.diagonal().array() -= result.energy_hf;
        out << "Diagonalizing...\n";
        // Keeps the request within 1..N: five roots in a space of 3 determinants become three, and
        // zero roots become one.
        int const k = std::min(std::max(n_roots_, 1), N);
        Eigen::VectorXd lambda;
        Eigen::MatrixXd vectors;
        lowest_eigenpairs(H, k, lambda, vectors);
        result.energy_fci = result.energy_hf + lambda[0];
        result.ci_vector = vectors.col(0);
        // A direct solve either succeeds or throws, so reaching this point counts as converged
        // with no iterations.
        result.converged = true;
        result.iterations = 0;
        for (int i = 1; i < k; ++i) {
            result.excited_energies.push_back(result.energy_hf + lambda[i]);
            result.excited_vectors.push_back(vectors.col(i));
        }
    }

    result.energy_correlation = result.energy_fci - result.energy_hf;
    // The analysis reads dets, so it has to run before the list is moved into the result.
    analyze_wavefunction(result.ci_vector, dets, result);
    result.determinants = std::move(dets);

    out << "\n=== FCI Results ===\n";
    out << std::fixed << std::setprecision(10);
    out << "HF energy:          " << result.energy_hf << " Ha\n";
    out << "FCI energy:         " << result.energy_fci << " Ha\n";
    out << "Correlation energy: " << result.energy_correlation << " Ha\n";
    out << std::setprecision(2);
    out << "% Correlation:      " << (result.energy_correlation / result.energy_fci * 100)
        << "%\n";
    if (!result.excited_energies.empty()) {
        out << "\nExcited states:\n" << std::setprecision(6);
        for (std::size_t k = 0; k < result.excited_energies.size(); ++k) {
            // Excitation energies are printed relative to the ground state, while the stored
            // values stay absolute. A gap of 0.5 Ha shows as 13.6055 eV.
            double const de = result.excited_energies[k] - result.energy_fci;
            out << "  State " << k + 1 << ": " << de << " Ha (" << 27.211 * de << " eV)\n";
        }
    }
    return result;
}

void FCI::analyze_wavefunction(Eigen::VectorXd const& c, std::vector<Determinant> const& dets,
                               FCIResult& result) {
    // A longer vector is accepted and its tail ignored; a shorter one would be read past its end
    // below.
    if (c.size() < static_cast<Eigen::Index>(dets.size()))
        throw std::invalid_argument("FCI::analyze_wavefunction: " + std::to_string(c.size()) +
                                    " coefficients for " + std::to_string(dets.size()) +
                                    " determinants");
    std::ostream& out = std::cout;
    out << "\n=== Wavefunction Analysis ===\n";
    Determinant const ref = reference();
    int const N = static_cast<int>(dets.size());
    // Stays -1 when the reference is not in the list, which selects the fallback and suppresses
    // the type labels further down.
    int h = -1;
    for (int k = 0; k < N; ++k)
        if (dets[k] == ref) {
            h = k;
            break;
        }
    result.weight_hf = result.weight_singles = result.weight_doubles = result.weight_higher = 0.0;
    // Adds the squared coefficient to the bin for its excitation level. Level 0 goes to no bin,
    // because the reference weight is set separately.
    auto classify = [&](Determinant const& against, int k) {
        int const level = find_excitation(against, dets[k]).level;
        double const w = c[k] * c[k];
        if (level == 1)
            result.weight_singles += w;
        else if (level == 2)
            result.weight_doubles += w;
        else if (level >= 3)
            result.weight_higher += w;
    };
    if (h >= 0) {
        result.weight_hf = c[h] * c[h];
        for (int k = 0; k < N; ++k)
            if (k != h) classify(ref, k);
    } else {
        out << "Warning: HF determinant not found in list\n";
        // Without the reference, levels are measured from the first determinant, so weight_hf then
        // holds that determinant's weight.
        for (int k = 1; k < N; ++k) classify(dets[0], k);
        result.weight_hf = c[0] * c[0];
    }
    out << std::fixed << std::setprecision(4);
    std::pair<const char*, double> const rows[] = {{"HF weight:      ", result.weight_hf},
                                                   {"Singles weight: ", result.weight_singles},
                                                   {"Doubles weight: ", result.weight_doubles},
                                                   {"Higher weight:  ", result.weight_higher}};
    for (auto const& r : rows) out << r.first << r.second << " (" << 100 * r.second << "%)\n";

    std::vector<std::pair<int, double>> dominant;
    // A weight above 0.01 means a coefficient larger than 0.1 in magnitude; the sign drops out, so
    // -0.2 counts as 0.04.
    for (int k = 0; k < N; ++k)
        if (c[k] * c[k] > 0.01) dominant.push_back({k, c[k] * c[k]});
    // Stability keeps determinants of equal weight in list order, so degenerate configurations
    // print in a fixed sequence.
    std::stable_sort(dominant.begin(), dominant.end(),
                     [](auto const& a, auto const& b) { return a.second > b.second; });
    out << "\nDominant configurations (> 1%):\n";
    out << "Index   Weight     Type\n";
    for (int i = 0; i < 26; ++i) out << "─";
    out << "\n";
    for (std::size_t n = 0; n < dominant.size() && n < 15; ++n) {
        int const k = dominant[n].first;
        out << std::setw(5) << k << std::setw(10) << dominant[n].second;
        if (h >= 0) {
            if (k == h) {
                out << "  HF";
            } else {
                switch (find_excitation(ref, dets[k]).level) {
                    case 1: out << "  Single"; break;
                    case 2: out << "  Double"; break;
                    case 3: out << "  Triple"; break;
                    case 4: out << "  Quadruple"; break;
                    default: out << "  Higher"; break;
                }
            }
        }
        out << "\n";
    }
}

// Runs a full compute() on every call, then grades another method's energy against it. A positive
// error means the other energy lies above the FCI energy.
FCIResult FCI::compute_with_comparison(double reference_energy, std::string const& method_name) {
    FCIResult result = compute();
    std::ostream& out = std::cout;
    double const error = reference_energy - result.energy_fci;
    out << "\n=== Comparison with " << method_name << " ===\n";
    out << std::fixed << std::setprecision(10);
    out << method_name << " energy: " << reference_energy << " Ha\n";
    out << "FCI energy:         " << result.energy_fci << " Ha\n";
    out << "Error:              " << error << " Ha\n";
    out << "Error (μHa):        " << error * 1e6 << " μHa\n";
    out << std::setprecision(2);
    // Share of the correlation energy captured: with HF at -1.0, FCI at -1.2 and the method at
    // -1.15, this is -0.15 / -0.2, or 75%.
    out << "Correlation recovery: "
        << ((reference_energy - result.energy_hf) / result.energy_correlation * 100) << "%\n";
    // The magnitude is graded, so an energy below FCI is judged like one above. Each bound is
    // strict: 5e-6 is good, exactly 1e-4 is already poor.
    double const e = std::abs(error);
    if (e < 1e-6)
        out << "✓ Excellent agreement (< 1 μHa)\n";
    else if (e < 1e-5)
        out << "✓ Good agreement (< 10 μHa)\n";
    else if (e < 1e-4)
        out << "○ Acceptable agreement (< 100 μHa)\n";
    else
        out << "✗ Poor agreement (> 100 μHa)\n";
    return result;
}

}  // namespace nivra::ci
