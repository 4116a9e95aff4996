/*
 * Bounds two-electron integrals with the Schwarz inequality: Q(i, j) is the square root of the
 * largest |(ij|ij)| element of a shell pair, so no |(ab|cd)| exceeds Q(a, b) * Q(c, d). Q is
 * filled either block by block from an integral engine or from a complete tensor, and both routes
 * also record the largest entry in max_val. The pair list and the statistics compare single
 * entries with a cutoff scaled by max_val, while the quartet test multiplies two entries. One of
 * the two fills has to run first, since the constructor leaves Q at zero.
 */
#include "nivra/integrals/screening.hpp"
#include "nivra/integrals/cint_layer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "foundation/detail/error_trap.hpp"

namespace nivra {
namespace integrals {

Screening::Screening(BasisSet const& basis)
    : basis(basis), nshell(static_cast<int>(basis.n_shells())), Q(Eigen::MatrixXd::Zero(nshell, nshell)), max_val(0.0) {
    init_shell_centers();
}

void Screening::compute(std::shared_ptr<IntegralEngine> integrals) {
    if (!integrals) throw std::runtime_error("IntegralEngine null in Screening::compute");
    max_val = 0.0;
    std::atomic<double> shared_max{0.0};
    // An exception must not leave an OpenMP region, so each row runs inside the trap and rethrow()
    // waits until the threads have joined.
    ErrorTrap trap;
    IntegralEngine& eng = *integrals;
    const int n = nshell;

#pragma omp parallel
    {
        // Minus infinity lets a thread that received no row skip the merge below.
        double local_max = -std::numeric_limits<double>::infinity();
#pragma omp for schedule(dynamic, 1)
        // Row i holds i + 1 pairs, so the cost grows with i and rows are handed out one at a time.
        for (int i = 0; i < n; ++i) {
            trap.run([&] {
                const int ni = basis.shell(i).n_functions();
                for (int j = 0; j <= i; ++j) {
                    const int nj = basis.shell(j).n_functions();
                    const std::size_t size = static_cast<std::size_t>(ni) * nj * ni * nj;
                    std::vector<double> const& blk = eng.compute_shell_block(i, j, i, j);
                    double m = 0.0;
                    // The scan takes the whole block, not just its (pq|pq) diagonal. The block is
                    // a positive semidefinite matrix, so its largest magnitude sits on that
                    // diagonal and the result agrees with build_from_eri_tensor up to rounding.
                    for (std::size_t k = 0; k < size; ++k) m = std::max(m, std::abs(blk[k]));
                    const double q = std::sqrt(m);
                    // With j <= i, both mirrored elements belong to one iteration, so the threads
                    // need no lock on Q.
                    Q(i, j) = q;
                    Q(j, i) = q;
                    local_max = std::max(local_max, q);
                }
            });
        }
        // Merge this thread's maximum: keep the larger value, atomically.
        double seen = shared_max.load();
        // A failed exchange reloads seen, so the loop ends as soon as another thread has stored a
        // value at least as large.
        while (local_max > seen && !shared_max.compare_exchange_weak(seen, local_max)) {
        }
    }
    trap.rethrow();
    cint::release_team_engines();

    max_val = shared_max.load();
    // A vanishing maximum becomes 1.0, which makes cut() return the threshold unchanged instead of
    // dividing by almost zero.
    if (max_val < 1e-12) max_val = 1.0;
}

void Screening::reset() {
    Q.setZero();
    max_val = 0.0;
}

// A pair matters if its product with the strongest pair reaches the threshold, hence the division.
// For example, threshold 1e-10 and max_val 4 give a cutoff of 2.5e-11. After reset() max_val is 0
// and the threshold is used as it stands.
double Screening::cut(double threshold) const { return max_val > 1e-12 ? threshold / max_val : threshold; }

std::vector<ShellPair> Screening::get_significant_pairs(double threshold) const {
    const double c = cut(threshold);
    std::vector<ShellPair> pairs;
    // Only a starting capacity: 10 shells reserve 25 entries, while up to 55 pairs may be kept.
    pairs.reserve(static_cast<std::size_t>(nshell) * nshell / 4);
    for (int i = 0; i < nshell; ++i)
        for (int j = 0; j <= i; ++j)
            if (Q(i, j) >= c) {
                ShellPair p;
                p.sh_a = i;
                p.sh_b = j;
                p.max_val = Q(i, j);
                pairs.push_back(p);
            }
    // Strongest pairs come first; pairs with equal bounds have no guaranteed order.
    std::sort(pairs.begin(), pairs.end(), [](ShellPair const& a, ShellPair const& b) { return a.max_val > b.max_val; });
    return pairs;
}

// Compares the real product of the two bounds with the unscaled threshold, so it is stricter than
// the pair list. A bad index throws here, whereas get_schwarz_val answers it with 0.
bool Screening::is_significant(int sh_a, int sh_b, int sh_c, int sh_d, double threshold) const {
    for (int s : {sh_a, sh_b, sh_c, sh_d})
        if (s < 0 || s >= nshell) throw std::out_of_range("Screening::is_significant: shell index out of range");
    return threshold <= Q(sh_a, sh_b) * Q(sh_c, sh_d);
}

double Screening::get_schwarz_val(int sh_a, int sh_b) const {
    if (sh_a < 0 || sh_b < 0 || sh_a >= nshell || sh_b >= nshell) return 0.0;
    return Q(sh_a, sh_b);
}

void Screening::print_stats(double threshold) const {
    const double c = cut(threshold);
    long kept = 0;
    for (int i = 0; i < nshell; ++i)
        for (int j = 0; j <= i; ++j)
            if (Q(i, j) >= c) ++kept;
    const long total = static_cast<long>(nshell) * (nshell + 1) / 2;
    const double pct = 100.0 * static_cast<double>(kept) / static_cast<double>(total);
    std::cout << "\n  [Screening Stats]" << std::endl;
    std::cout << "  Threshold       : " << std::scientific << threshold << std::endl;
    std::cout << "  Max Schwarz (Q) : " << std::scientific << max_val << std::endl;
    std::cout << "  Shell Pairs     : " << kept << " / " << total << " (" << std::fixed << std::setprecision(2) << pct
              << "% kept)" << std::endl;
    std::cout << "  Sparsity Gain   : " << std::fixed << std::setprecision(2) << 100.0 - pct
              << "% computations skipped.\n"
              << std::endl;
}

void Screening::init_shell_centers() {
    centers.assign(static_cast<std::size_t>(nshell), {0.0, 0.0, 0.0});
    for (int s = 0; s < nshell; ++s) centers[s] = basis.shell(s).center_pos;
}

double Screening::shell_distance(int sh_a, int sh_b) const {
    if (sh_a < 0 || sh_b < 0 || sh_a >= nshell || sh_b >= nshell)
        throw std::out_of_range("Screening::shell_distance: shell index outside 0.." +
                                std::to_string(nshell - 1));
    auto const& a = centers[sh_a];
    auto const& b = centers[sh_b];
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

void Screening::build_from_eri_tensor(Eigen::Tensor<double, 4> const& eri) {
    std::vector<int> first(static_cast<std::size_t>(nshell) + 1, 0);
    // Running offsets: shells of 1, 3 and 1 functions give 0, 1, 4, 5, so shell 1 covers functions
    // 1 to 3 and the last entry is the basis size.
    for (int s = 0; s < nshell; ++s) first[s + 1] = first[s] + basis.shell(s).n_functions();
    long const n = first[nshell];
    for (int k = 0; k < 4; ++k)
        if (eri.dimension(k) != n)
            throw std::invalid_argument("Screening::build_from_eri_tensor: tensor is " +
                                        std::to_string(eri.dimension(0)) + " x " +
                                        std::to_string(eri.dimension(1)) + " x " +
                                        std::to_string(eri.dimension(2)) + " x " +
                                        std::to_string(eri.dimension(3)) + ", the basis has " +
                                        std::to_string(n) + " functions");
    double const* T = eri.data();
    // In column-major order (pq|rs) lies at p + n q + n^2 (r + n s). For n = 2, p = 1, q = 0 the
    // element (pq|pq) is at 1 + 4 * 1 = 5.
    long const nn = n * n;
    double qmax = 0.0;
    for (int i = 0; i < nshell; ++i)
        for (int j = 0; j <= i; ++j) {
            double m = 0.0;
            for (long p = first[i]; p < first[i + 1]; ++p)
                for (long q = first[j]; q < first[j + 1]; ++q)
                    m = std::max(m, std::abs(T[p + n * q + nn * (p + n * q)]));  // (pq|pq)
            double const v = std::sqrt(m);
            Q(i, j) = v;
            Q(j, i) = v;
            qmax = std::max(qmax, v);
        }
    max_val = qmax < 1e-12 ? 1.0 : qmax;
}

}  // namespace integrals
}  // namespace nivra
