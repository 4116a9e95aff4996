// Group average of a one-particle matrix, naphthalene aug-cc-pVDZ (D2h, nbf = 302).
//
// Prints
//   symmetrize/GEMM        one BasisSymmetrizer::symmetrize (8 operations as signed
//                          permutations) over one dense nbf x nbf product, both at all threads
//   dense-form/GEMM        the same average written as two dense products per operation
//                          (M_g^T A M_g with the stored operation matrices), over one product
//   symmetrize 1thr/allthr symmetrize on one thread over symmetrize on all threads
// Times are the best of several repetitions. Only ratios are printed.
// With --busy (or NIVRA_BENCH_BUSY=1) it times only its main job, symmetrize on all threads, quiet and then beside one
// busy process it starts itself, and prints both times and their ratio (goal <= 1.3).

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "bench_support.hpp"
#include "nivra/molecule/basis_symmetrizer.hpp"

using Eigen::MatrixXd;

namespace {

volatile double g_sink = 0.0;

double best_seconds(const std::function<double()>& f, int threads, int reps) {
    omp_set_num_threads(threads);
    g_sink = g_sink + f();
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        g_sink = g_sink + f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

nivra::Molecule naphthalene() {
    // Planar D2h geometry (angstrom), long axis x.
    const double C[5][2] = {{0.0, 0.7133}, {1.2430, 1.4000}, {2.4330, 0.7050}, {0, 0}, {0, 0}};
    const double H[2][2] = {{1.2440, 2.4900}, {3.3780, 1.2460}};
    const double a = nivra::units::angstrom_to_bohr;
    nivra::Molecule m;
    for (double sx : {1.0, -1.0})
        for (double sy : {1.0, -1.0})
            for (int k = 1; k < 3; ++k) m.add_atom(6, sx * C[k][0] * a, sy * C[k][1] * a, 0.0);
    for (double sy : {1.0, -1.0}) m.add_atom(6, 0.0, sy * C[0][1] * a, 0.0);
    for (double sx : {1.0, -1.0})
        for (double sy : {1.0, -1.0})
            for (auto const& h : H) m.add_atom(1, sx * h[0] * a, sy * h[1] * a, 0.0);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    bool const busy = bench_support::take_busy_flag(argc, argv);
    nivra::PointGroup pg(naphthalene());
    pg.detect();
    nivra::BasisSet basis("aug-cc-pVDZ", pg.get_aligned_molecule(), "data/basis");
    nivra::PetiteList pl(basis, pg);
    nivra::BasisSymmetrizer sym(basis, pg, pl);
    const long n = static_cast<long>(basis.n_basis_functions());
    const int threads = omp_get_max_threads();
    std::printf("naphthalene aug-cc-pVDZ: group %s, %d operations, nbf %ld, threads %d\n",
                pg.get_symbol().c_str(), pg.get_order(), n, threads);

    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    MatrixXd A(n, n), B(n, n), C(n, n);
    for (long k = 0; k < A.size(); ++k) A.data()[k] = dist(rng);
    A = (A + A.transpose()).eval();
    for (long k = 0; k < B.size(); ++k) B.data()[k] = dist(rng);

    std::vector<MatrixXd> M;
    for (int g = 0; g < sym.n_operations(); ++g) M.push_back(sym.op_matrix(g));

    auto gemm = [&] {
        C.noalias() = A * B;
        return C(0, 0);
    };
    auto avg = [&] {
        MatrixXd X = A;
        sym.symmetrize(X);
        return X(0, 0);
    };
    auto dense = [&] {
        MatrixXd acc = MatrixXd::Zero(n, n), T(n, n);
        for (auto const& Mg : M) {
            T.noalias() = A * Mg;
            acc.noalias() += Mg.transpose() * T;
        }
        acc /= double(M.size());
        return acc(0, 0);
    };

    const int reps = 30;
    if (busy) {
        bench_support::quiet_and_loaded("symmetrize, naphthalene/aug-cc-pVDZ (30 calls)", 3, [&] {
            for (int r = 0; r < reps; ++r) g_sink = g_sink + avg();
        });
        return 0;
    }
    double t_gemm = best_seconds(gemm, threads, reps);
    double t_sym = best_seconds(avg, threads, reps);
    double t_dense = best_seconds(dense, threads, reps);
    double t_sym1 = best_seconds(avg, 1, reps);
    std::printf("symmetrize/GEMM          %8.3f\n", t_sym / t_gemm);
    std::printf("dense-form/GEMM          %8.3f\n", t_dense / t_gemm);
    std::printf("symmetrize 1thr/allthr   %8.3f\n", t_sym1 / t_sym);
    return 0;
}
