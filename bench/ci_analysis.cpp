// CI densities.
//
//   ci_analysis          the 1,656,369-determinant water/6-31G full CI first, then the
//                        small comparison below
//   ci_analysis small    only the small comparison
//
// Big case: water/6-31G, all electrons, RHF orbitals (tests/data/ci/h2o_631g_full.fcidump,
// the vector bench_ci_sigma solves for). Prints the wall time of the 1-RDM and natural
// occupations of the ground-state vector (goal: under 1 s on 15 threads), of the other
// density entry points on the same vector, of the lookup kernel that an arbitrary list
// would take, and the whole FCI + density against the reference program's recorded
// 23.8 s for the same job on this machine (goal: ratio <= 0.5). The natural occupations
// are checked against the reference program's (tests/reference/h2o_631g_full_fci_natocc.in).
//
// Small case: spin 1-RDM of a full-CI-sized vector (8 orbitals, 4 alpha, 4 beta: 4900
// determinants):
//   definition/build_1rdm   time per determinant row of the literal double sum
//                           Σ_J Σ_pq c_I c_J rdm_element(D_I, D_J, p, q) over the time per
//                           row of build_1rdm;
//   1tdm/build_1rdm         compute_1tdm(c, c) over build_1rdm on the same vector.
// The definition is timed on the first rows only (it is far too slow for all of them).
// Times are the best of several repetitions.
// With --busy (or NIVRA_BENCH_BUSY=1) it times only the small case's build_1rdm, quiet and then
// beside one busy process it starts itself, and prints both times and their ratio (goal <= 1.3).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <Eigen/Dense>

#include <omp.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "../tests/ci/fcidump.hpp"
#include "ci/detail/density_kernels.hpp"
#include "nivra/ci/fci.hpp"
#include "nivra/ci/natural_orbitals.hpp"
#include "nivra/ci/transition_density.hpp"
#include "nivra/mcscf/multi_root_ci.hpp"
#include "nivra/properties/opdm.hpp"

#include "bench_support.hpp"

using bench_support::best_seconds;
using bench_support::Clock;
using bench_support::seconds;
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

// The reference program's spin-summed natural occupations, largest first.
double const kReferenceOccupations[13] = {
    1.999958910706,    1.988269120629,    1.980693832860,   1.971729040038,
    1.968321870262,    0.02791601319842,  0.02637383408351, 0.01810460560915,
    0.01218832930602,  0.003094525387795, 0.002224481433236, 0.0006296460416244,
    0.0004957904438617};
constexpr double kReferenceSeconds = 23.8;  // FCI + 1-RDM, whole process, 15 threads

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Seconds of f with its standard output swallowed.
double quiet_seconds(int reps, std::function<void()> const& f) {
    std::ostringstream sink;
    auto* old = std::cout.rdbuf(sink.rdbuf());
    double const t = best_seconds(reps, f);
    std::cout.rdbuf(old);
    return t;
}

void big_water(Clock::time_point process_start) {
    std::printf("load average before: %s\n", load_average().c_str());
    nivra_test::FcidumpData const data =
        nivra_test::read_fcidump("tests/data/ci/h2o_631g_full.fcidump");
    int const n = data.norb;
    nivra::ci::FCIResult r;
    double const t_fci = quiet_seconds(1, [&] {
        r = nivra::ci::FCI(data.ints, n, data.nelec / 2, data.nelec / 2).compute();
    });
    std::printf("water/6-31G full CI: %d determinants, E = %.12f (reference program "
                "-76.120874345986), %.2f s\n",
                r.n_determinants, r.energy_fci, t_fci);

    // The headline: 1-RDM and natural occupations through the natural-orbital analysis.
    nivra::ci::NaturalOrbitalAnalysis const noa(r.determinants, r.ci_vector);
    nivra::ci::NaturalOrbitalResult no;
    double const t_first = quiet_seconds(1, [&] { no = noa.compute(n); });
    auto const t_done = Clock::now();
    double const t_noa = quiet_seconds(3, [&] { no = noa.compute(n); });

    Eigen::MatrixXd A, B;
    noa.build_1rdm(n, A, B);
    Eigen::VectorXd occ = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(A + B).eigenvalues();
    std::sort(occ.data(), occ.data() + occ.size(), std::greater<double>());
    double dev = 0.0;
    for (int i = 0; i < n; ++i) dev = std::max(dev, std::abs(occ(i) - kReferenceOccupations[i]));
    std::printf("  natural occupations: largest deviation from the reference program %.1e\n",
                dev);
    std::printf("  1-RDM + natural occupations (NaturalOrbitalAnalysis::compute): %.3f s "
                "(first call %.3f s; goal < 1 s)\n",
                t_noa, t_first);

    std::vector<double> const cl(r.ci_vector.data(), r.ci_vector.data() + r.ci_vector.size());
    double const t_tdm = best_seconds(3, [&] {
        Eigen::MatrixXd T = nivra::ci::TransitionDensity::compute_1tdm(cl, cl, r.determinants, n);
        g_sink = g_sink + T(0, 0);
    });
    double const t_opdm = best_seconds(2, [&] {
        nivra::foundation::OPDM const o(cl, r.determinants, n);
        g_sink = g_sink + o.gamma_alpha(0, 0);
    });
    nivra::mcscf::MultiRootCI const mr(1, n, data.nelec);
    double const t_mr = best_seconds(3, [&] {
        Eigen::MatrixXd D = mr.compute_rdm1(r.ci_vector, r.determinants, n);
        g_sink = g_sink + D(0, 0);
    });
    double const t_lookup = best_seconds(2, [&] {
        auto d = nivra::ci::listed_spin_rdm1(r.determinants, r.ci_vector.data(),
                                             r.ci_vector.data(), n);
        g_sink = g_sink + d.alpha(0, 0);
    });
    std::printf("  TransitionDensity::compute_1tdm %.3f s, OPDM (copies the list) %.3f s, "
                "MultiRootCI::compute_rdm1 %.3f s\n",
                t_tdm, t_opdm, t_mr);
    std::printf("  the same list through the lookup kernel (arbitrary lists): %.3f s\n",
                t_lookup);

    int const all = omp_get_max_threads();
    omp_set_num_threads(1);
    double const t_one = quiet_seconds(1, [&] { no = noa.compute(n); });
    omp_set_num_threads(all);
    std::printf("  1-RDM + natural occupations: 1 thread %.3f s, %d threads %.3f s, ratio "
                "%.1f\n",
                t_one, all, t_noa, t_one / t_noa);

    double const whole = seconds(process_start, t_done);
    std::printf("  FCI + density: %.2f s (whole process up to the first density %.2f s); "
                "reference program %.1f s; ratio ours / reference %.2f (goal <= 0.5)\n",
                t_fci + t_first, whole, kReferenceSeconds, whole / kReferenceSeconds);
    std::printf("load average after: %s\n", load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    auto const process_start = Clock::now();
    bool const busy = bench_support::take_busy_flag(argc, argv);
    std::printf("threads: %d\n", omp_get_max_threads());
    if (!busy && !(argc > 1 && std::strcmp(argv[1], "small") == 0)) big_water(process_start);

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

    double const t_lookup = best_seconds(5, [&] {
        auto d = nivra::ci::listed_spin_rdm1(dets, c.data(), c.data(), n);
        g_sink = g_sink + d.alpha(0, 0);
    });

    double const per_row_fast = t_fast / static_cast<double>(dets.size());
    double const per_row_def = t_def / static_cast<double>(rows);
    std::printf("spin 1-RDM, %zu determinants, %d orbitals\n", dets.size(), n);
    std::printf("  definition/build_1rdm  %10.1f\n", per_row_def / per_row_fast);
    std::printf("  1tdm/build_1rdm        %10.2f\n", t_tdm / t_fast);
    std::printf("  lookup/string kernel   %10.2f\n", t_lookup / t_fast);
    return 0;
}
