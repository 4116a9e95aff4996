// Spin 1-RDM of a full-CI-sized vector (8 orbitals, 4 alpha, 4 beta: 4900 determinants).
//
// Prints
//   definition/build_1rdm   time per determinant row of the literal double sum
//                           Σ_J Σ_pq c_I c_J rdm_element(D_I, D_J, p, q) over the time per
//                           row of build_1rdm, which only visits pairs that are at most
//                           singly excited (XOR popcount) and gives the same numbers;
//   1tdm/build_1rdm         compute_1tdm(c, c) over build_1rdm on the same vector.
// The definition is timed on the first rows only (it is far too slow for all of them).
// Times are the best of several repetitions. Only ratios are printed.
// With --busy (or NIVRA_BENCH_BUSY=1) it times only its main job, build_1rdm, quiet and then beside one
// busy process it starts itself, and prints both times and their ratio (goal <= 1.3).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <Eigen/Dense>

#include "nivra/ci/natural_orbitals.hpp"
#include "nivra/ci/transition_density.hpp"

#include "bench_support.hpp"

using bench_support::best_seconds;
using nivra::ci::Determinant;

namespace {

volatile double g_sink = 0.0;

std::vector<std::vector<int>> subsets(int n, int k) {
    std::vector<std::vector<int>> out;
    std::vector<int> s(k);
    for (int i = 0; i < k; ++i) s[i] = i;
    while (true) {
        out.push_back(s);
        int d = k - 1;
        while (d >= 0 && s[d] == n - k + d) --d;
        if (d < 0) break;
        ++s[d];
        for (int j = d + 1; j < k; ++j) s[j] = s[j - 1] + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool const busy = bench_support::take_busy_flag(argc, argv);
    int const n = 8, na = 4, nb = 4;
    std::vector<Determinant> dets;
    for (auto const& a : subsets(n, na))
        for (auto const& b : subsets(n, nb)) dets.emplace_back(a, b);
    Eigen::VectorXd c(dets.size());
    for (Eigen::Index i = 0; i < c.size(); ++i) c(i) = std::sin(0.37 * i + 0.1) + 0.01;
    c.normalize();
    std::vector<double> const cl(c.data(), c.data() + c.size());

    nivra::ci::NaturalOrbitalAnalysis const noa(dets, c);
    Eigen::MatrixXd A, B;
    if (busy) {
        bench_support::quiet_and_loaded("build_1rdm, 4900 determinants", 5, [&] { noa.build_1rdm(n, A, B);
            g_sink = g_sink + A(0, 0); });
        return 0;
    }
    double const t_fast = best_seconds(5, [&] {
        noa.build_1rdm(n, A, B);
        g_sink = g_sink + A(0, 0);
    });
    double const t_tdm = best_seconds(5, [&] {
        Eigen::MatrixXd T = nivra::ci::TransitionDensity::compute_1tdm(cl, cl, dets, n);
        g_sink = g_sink + T(0, 0);
    });

    std::size_t const rows = 4;
    double const t_def = best_seconds(2, [&] {
        Eigen::MatrixXd Ar = Eigen::MatrixXd::Zero(n, n), Br = Eigen::MatrixXd::Zero(n, n);
        for (std::size_t I = 0; I < rows; ++I)
            for (std::size_t J = 0; J < dets.size(); ++J) {
                double const w = c(I) * c(J);
                if (std::abs(w) < 1e-12) continue;
                for (int p = 0; p < n; ++p)
                    for (int q = 0; q < n; ++q) {
                        Ar(p, q) += w * noa.rdm_element(dets[I], dets[J], p, q, true);
                        Br(p, q) += w * noa.rdm_element(dets[I], dets[J], p, q, false);
                    }
            }
        g_sink = g_sink + Ar(0, 0);
    });

    double const per_row_fast = t_fast / static_cast<double>(dets.size());
    double const per_row_def = t_def / static_cast<double>(rows);
    std::printf("spin 1-RDM, %zu determinants, %d orbitals\n", dets.size(), n);
    std::printf("  definition/build_1rdm  %10.1f\n", per_row_def / per_row_fast);
    std::printf("  1tdm/build_1rdm        %10.2f\n", t_tdm / t_fast);
    return 0;
}
