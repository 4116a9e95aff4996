/*
 * Turns a density matrix into ordered natural orbitals and derives an entropy and a suggested
 * active space from their occupations. A metric routine first supplies the square root of the
 * overlap and its inverse; natural_orbitals diagonalises the density between them, transforms back
 * and sorts through occupation_order. StoredAnalysis::store then takes over the orbitals and fills
 * its fields in order, since the entropy and the active space are read from the stored
 * occupations. write_orbital_file is independent of that state and writes whatever occupations and
 * coefficients it is given.
 */
#include "mcscf/detail/uno_core.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <numeric>

#include "foundation/detail/error_trap.hpp"
#include "nivra/integrals/utils.hpp"

namespace nivra::mcscf::uno_core {

// Keeps every eigenvalue, so S must be positive definite: a zero eigenvalue makes the inverse root
// infinite and a negative one makes it NaN. For a nearly dependent basis use
// lowdin_metric_truncated.
LowdinMetric lowdin_metric(Eigen::MatrixXd const& S) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(S);
    Eigen::MatrixXd const& U = es.eigenvectors();
    Eigen::VectorXd const& s = es.eigenvalues();
    LowdinMetric m;
    m.S_half.noalias() = U * s.cwiseSqrt().asDiagonal() * U.transpose();
    m.S_inv_half.noalias() = U * s.cwiseSqrt().cwiseInverse().asDiagonal() * U.transpose();
    m.n_kept = static_cast<int>(s.size());
    return m;
}

// Sums one rank-one term per eigenvalue of at least cut. With cut 1e-6, an eigenvalue of 1e-8 is
// left out of both matrices instead of entering the inverse with a factor of 10000. The matrices
// stay n by n; only their rank drops to n_kept.
LowdinMetric lowdin_metric_truncated(Eigen::MatrixXd const& S, double cut) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(S);
    Eigen::MatrixXd const& U = es.eigenvectors();
    Eigen::VectorXd const& s = es.eigenvalues();
    int const n = static_cast<int>(S.rows());
    int const n_threads = std::max(1, omp_get_max_threads());
    // Each thread adds into its own pair of matrices, so the sums need no lock, at the price of
    // two n by n matrices per thread.
    std::vector<Eigen::MatrixXd> half(n_threads, Eigen::MatrixXd::Zero(n, n));
    std::vector<Eigen::MatrixXd> inv_half(n_threads, Eigen::MatrixXd::Zero(n, n));
    int kept = 0;
    // An exception may not leave an OpenMP region, so the loop body runs inside the trap and the
    // error is raised again after the loop.
    ErrorTrap trap;
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads)
    for (int k = 0; k < n; ++k) {
        trap.run([&] {
            // This return ends only the lambda, so it skips one eigenvalue. A positive cut also
            // keeps the root real and the division by it finite.
            if (s(k) < cut) return;
            int const t = omp_get_thread_num();
            Eigen::MatrixXd const uu = U.col(k) * U.col(k).transpose();
            double const root = std::sqrt(s(k));
            half[t] += root * uu;
            inv_half[t] += uu / root;
#pragma omp atomic
            ++kept;
        });
    }
    trap.rethrow();
    LowdinMetric m;
    m.S_half = Eigen::MatrixXd::Zero(n, n);
    m.S_inv_half = Eigen::MatrixXd::Zero(n, n);
    for (int t = 0; t < n_threads; ++t) {
        m.S_half += half[t];
        m.S_inv_half += inv_half[t];
    }
    m.n_kept = kept;
    return m;
}

// The eigenvectors of S^(1/2) P S^(1/2), multiplied by S^(-1/2), are orthonormal with respect to S
// when the metric is complete. All n columns are returned even for a truncated metric, because
// n_kept is not consulted.
NaturalOrbitals natural_orbitals(LowdinMetric const& metric, Eigen::MatrixXd const& P,
                                 Eigen::MatrixXd const& Hc, bool parallel_keys) {
    Eigen::MatrixXd const M = metric.S_half * P * metric.S_half;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(M);
    Eigen::MatrixXd const B = metric.S_inv_half * es.eigenvectors();
    Eigen::VectorXd const& occ = es.eigenvalues();
    int const n = static_cast<int>(B.cols());

    // Within near-degenerate occupations the core-Hamiltonian energy decides, so
    // the order does not hinge on the eigensolver's rounding.
    Eigen::VectorXd key(n);
    if (parallel_keys) {
        ErrorTrap trap;
#pragma omp parallel for schedule(dynamic, 1)
        for (int i = 0; i < n; ++i) trap.run([&] { key(i) = B.col(i).dot(Hc * B.col(i)); });
        trap.rethrow();
    } else {
        key = (B.transpose() * Hc * B).diagonal();
    }

    std::vector<int> const order = occupation_order(occ, key);
    NaturalOrbitals no;
    no.C.resize(B.rows(), n);
    no.occupations.resize(n);
    for (int i = 0; i < n; ++i) {
        // order[i] is the old column that moves to place i; using it for both arrays keeps each
        // occupation with its orbital.
        no.C.col(i) = B.col(order[static_cast<std::size_t>(i)]);
        no.occupations(i) = occ(order[static_cast<std::size_t>(i)]);
    }
    return no;
}

std::vector<int> occupation_order(Eigen::VectorXd const& occupations, Eigen::VectorXd const& key) {
    constexpr double kTie = 1e-4;
    int const n = static_cast<int>(occupations.size());
    std::vector<int> idx(static_cast<std::size_t>(n));
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(),
                     [&](int a, int b) { return occupations(a) > occupations(b); });
    std::size_t start = 0;
    while (start < idx.size()) {
        std::size_t end = start + 1;
        // Neighbours are compared, not the ends of the group, so ties chain: 1.00016, 1.00008 and
        // 1.0 form one group although the ends differ by 0.00016. Inside a group the key alone
        // sets the order, so occupations there need not descend.
        while (end < idx.size() &&
               std::abs(occupations(idx[end - 1]) - occupations(idx[end])) <= kTie)
            ++end;
        if (end - start > 1)
            std::stable_sort(idx.begin() + static_cast<std::ptrdiff_t>(start),
                             idx.begin() + static_cast<std::ptrdiff_t>(end),
                             [&](int a, int b) { return key(a) < key(b); });
        start = end;
    }
    return idx;
}

double occupation_entropy(Eigen::VectorXd const& occupations) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < occupations.size(); ++i) {
        double const p = 0.5 * occupations(i);
        // The bounds keep both logarithms finite and skip occupations that rounding pushed below 0
        // or above 2. An occupation of 1 gives p = 0.5 and adds ln 2, about 0.693.
        if (p > 1e-12 && p < 0.999999999999) s -= p * std::log(p) + (1.0 - p) * std::log(1.0 - p);
    }
    return s;
}

ActiveSuggestion suggest_active_space(Eigen::VectorXd const& occupations, int n, double threshold) {
    ActiveSuggestion a;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        double const occ = occupations(i);
        // With threshold 0.02 the window is 0.02 to 1.98, ends excluded. Occupations 1.99, 1.90,
        // 0.10 and 0.005 give indices 1 and 2 and a sum of 2.00, hence two electrons in two
        // orbitals.
        if (threshold < occ && occ < 2.0 - threshold) {
            a.indices.push_back(i);
            sum += occ;
        }
    }
    a.n_electrons = static_cast<int>(std::round(sum));
    a.n_active = static_cast<int>(a.indices.size());
    return a;
}

FileStatus write_orbital_file(std::string const& path, std::string const& title,
                              Eigen::VectorXd const& occupations, Eigen::MatrixXd const& C, int n) {
    // A device or pipe is written in place; a regular file (or a link to one) is replaced
    // by renaming a finished temporary over it.
    bool const by_rename = utils::replaceable_by_rename(path);
    std::string const target = by_rename ? utils::temporary_file_beside(path) : path;
    if (target.empty()) return FileStatus::CannotOpen;
    std::ofstream out(target, std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        if (by_rename) std::remove(target.c_str());
        return FileStatus::CannotOpen;
    }
    out << title << '\n' << "# NBasis: " << n << '\n';
    for (int i = 0; i < n && out; ++i) {
        out << i << ' ' << std::fixed << std::setprecision(6) << occupations(i) << ' '
            << std::scientific << std::setprecision(8);
        for (int j = 0; j < n; ++j) out << C(j, i) << ' ';
        out << '\n';
    }
    // Buffered output can still fail when it reaches the disk, so the state is tested after the
    // flush and again after the close. Only then may the temporary replace the old file.
    out.flush();
    bool ok = out.good();
    out.close();
    ok = ok && !out.fail();
    if (!by_rename) return ok ? FileStatus::Written : FileStatus::CannotWrite;
    if (ok && utils::replace_by_rename(target, path)) return FileStatus::Written;
    std::remove(target.c_str());
    return FileStatus::CannotWrite;
}

UNOResult StoredAnalysis::store(NaturalOrbitals&& no, int n_basis) {
    C_uno = std::move(no.C);
    occupations = std::move(no.occupations);
    entropy = occupation_entropy(occupations);
    analyze(n_basis, 0.02);
    computed = true;
    return UNOResult{C_uno,   occupations,        active_indices,
                     entropy, suggested_n_active, suggested_n_electrons};
}

void StoredAnalysis::analyze(int n_basis, double threshold) {
    // The smaller size guards the indexing when fewer occupations are stored than n_basis. Calling
    // this again with another threshold replaces the suggestion but leaves the entropy as it is.
    int const n = std::min<int>(n_basis, static_cast<int>(occupations.size()));
    ActiveSuggestion a = suggest_active_space(occupations, n, threshold);
    active_indices = std::move(a.indices);
    suggested_n_active = a.n_active;
    suggested_n_electrons = a.n_electrons;
}

}  // namespace nivra::mcscf::uno_core
