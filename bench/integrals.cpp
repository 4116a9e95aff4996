// Integral engine throughput.
//
// Prints
//   compute_eri threads 15/1     time of compute_eri on 1 thread over its time on 15 threads
//                                (glycine, cc-pVDZ, 95 functions; higher is better, about 8+
//                                expected on an otherwise idle 15-core machine);
//   one-electron threads 15/1    the same for S + T + V (glycine, aug-cc-pVTZ);
//   layer/libint2 per quartet    time of cint2e_sph with the engine's optimizer over the time
//                                of libint2's Engine::compute on ready-made shells, for every
//                                shell quartet of water/cc-pVTZ on one thread (1.0 = no
//                                overhead; at most about 1.3 expected; below 1 since the
//                                optimizer hands libint2 cached shell-pair data);
//   layer/libint2+pairs          the same against libint2 given precomputed shell pairs
//                                (the layer's own overhead: about 1.0 expected);
//   shell_block/layer            IntegralEngine::compute_shell_block over the bare layer call.
// Times are the best of several repetitions. Only ratios are printed.
// With --busy (or NIVRA_BENCH_BUSY=1) it times only its main job, compute_eri of glycine/cc-pVDZ on all threads, quiet and then beside one
// busy process it starts itself, and prints both times and their ratio (goal <= 1.3).

#pragma GCC diagnostic ignored "-Wstringop-overread"
#include <libint2.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <omp.h>

#include "nivra/integrals/cint_layer.hpp"
#include "nivra/integrals/integral_engine.hpp"

#include "bench_support.hpp"

using namespace nivra;
using bench_support::best_seconds;
using bench_support::water_c2v_y;

namespace {

volatile double g_sink = 0.0;

Molecule glycine() {
    // Neutral glycine, Bohr.
    const double a = units::angstrom_to_bohr;
    Molecule m;
    m.add_atom(7, 1.9190 * a, 0.1180 * a, 0.0000 * a);
    m.add_atom(6, 0.6890 * a, -0.6580 * a, 0.0000 * a);
    m.add_atom(6, -0.5270 * a, 0.2560 * a, 0.0000 * a);
    m.add_atom(8, -0.4310 * a, 1.4620 * a, 0.0000 * a);
    m.add_atom(8, -1.7000 * a, -0.4200 * a, 0.0000 * a);
    m.add_atom(1, -2.4200 * a, 0.2290 * a, 0.0000 * a);
    m.add_atom(1, 0.6750 * a, -1.3100 * a, 0.8780 * a);
    m.add_atom(1, 0.6750 * a, -1.3100 * a, -0.8780 * a);
    m.add_atom(1, 1.9450 * a, 0.7250 * a, 0.8140 * a);
    m.add_atom(1, 1.9450 * a, 0.7250 * a, -0.8140 * a);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    bool const busy = bench_support::take_busy_flag(argc, argv);
    const int nmax = std::min(15, omp_get_num_procs());
    if (busy) {
        Molecule mol = glycine();
        BasisSet basis("cc-pvdz", mol, "data/basis");
        omp_set_num_threads(nmax);
        bench_support::quiet_and_loaded("compute_eri glycine/cc-pVDZ", 3, [&] {
            IntegralEngine eng(mol, basis);
            g_sink = g_sink + eng.compute_eri()(0, 0, 0, 0);
        });
        return 0;
    }

    {
        Molecule mol = glycine();
        BasisSet basis("cc-pvdz", mol, "data/basis");
        auto run = [&](int threads) {
            omp_set_num_threads(threads);
            return best_seconds(2, [&] {
                IntegralEngine eng(mol, basis);  // a new engine: the tensor is recomputed
                g_sink = g_sink + eng.compute_eri()(0, 0, 0, 0);
            });
        };
        const double t1 = run(1), tn = run(nmax);
        std::printf("compute_eri threads %d/1 (%zu functions): %.2f\n", nmax, basis.n_basis_functions(), t1 / tn);
    }
    {
        Molecule mol = glycine();
        BasisSet basis("aug-cc-pvtz", mol, "data/basis");
        IntegralEngine eng(mol, basis);
        auto run = [&](int threads) {
            omp_set_num_threads(threads);
            return best_seconds(5, [&] {
                g_sink = g_sink + eng.compute_overlap()(0, 0) + eng.compute_kinetic()(0, 0) + eng.compute_nuclear()(0, 0);
            });
        };
        const double t1 = run(1), tn = run(nmax);
        std::printf("one-electron threads %d/1 (%zu functions): %.2f\n", nmax, basis.n_basis_functions(), t1 / tn);
    }
    omp_set_num_threads(1);
    {
        Molecule mol = water_c2v_y();
        BasisSet basis("cc-pvtz", mol, "data/basis");
        IntegralEngine eng(mol, basis);
        const int ns = static_cast<int>(basis.n_shells());
        const auto& atm = eng.atm();
        const auto& bas = eng.bas();
        const auto& env = eng.env();

        // The same shells as libint2 users build them (libint2 normalisation, pure l >= 2).
        libint2::initialize();
        std::vector<libint2::Shell> shells;
        std::size_t max_nprim = 1;
        int max_l = 0;
        for (int s = 0; s < ns; ++s) {
            Shell const& sh = basis.shell(s);
            libint2::svector<double> a, c;
            for (auto const& p : sh.primitives) {
                a.push_back(p.exponent);
                c.push_back(p.coefficient);
            }
            const int at = bas[8 * s];
            const double* xyz = &env[atm[6 * at + 1]];
            shells.emplace_back(a, libint2::svector<libint2::Shell::Contraction>{{sh.l(), sh.l() >= 2, c}},
                                std::array<double, 3>{{xyz[0], xyz[1], xyz[2]}});
            max_nprim = std::max(max_nprim, sh.primitives.size());
            max_l = std::max(max_l, sh.l());
        }
        libint2::Engine direct(libint2::Operator::coulomb, max_nprim, max_l);
        std::size_t maxblk = 0;
        for (int s = 0; s < ns; ++s) maxblk = std::max<std::size_t>(maxblk, eng.shell_size(s));
        std::vector<double> out(maxblk * maxblk * maxblk * maxblk);

        // Sums the first element of every block f(i, j, k, l) returns, over all ordered quartets.
        auto every_quartet = [ns](auto&& f) {
            double acc = 0;
            for (int i = 0; i < ns; ++i)
                for (int j = 0; j < ns; ++j)
                    for (int k = 0; k < ns; ++k)
                        for (int l = 0; l < ns; ++l) {
                            const double* r = f(i, j, k, l);
                            if (r) acc += r[0];
                        }
            g_sink = g_sink + acc;
        };
        auto layer = [&] {
            every_quartet([&](int i, int j, int k, int l) {
                const int q[4] = {i, j, k, l};
                cint::cint2e_sph(out.data(), q, atm.data(), eng.molecule().n_atoms(), bas.data(), ns, env.data(),
                                 eng.opt());
                return static_cast<const double*>(out.data());
            });
        };
        auto lib = [&] {
            every_quartet([&](int i, int j, int k, int l) {
                return direct.compute(shells[i], shells[j], shells[k], shells[l])[0];
            });
        };
        // libint2 with its shell-pair data precomputed, at the engine's own precision.
        std::vector<libint2::ShellPair> pairs(static_cast<std::size_t>(ns) * ns);
        auto pair = [&](int a, int b) { return &pairs[static_cast<std::size_t>(a) * ns + b]; };
        for (int i = 0; i < ns; ++i)
            for (int j = 0; j < ns; ++j) pair(i, j)->init(shells[i], shells[j], std::log(direct.precision()));
        auto lib_pairs = [&] {
            every_quartet([&](int i, int j, int k, int l) {
                return direct.compute2<libint2::Operator::coulomb, libint2::BraKet::xx_xx, 0>(
                    shells[i], shells[j], shells[k], shells[l], pair(i, j), pair(k, l))[0];
            });
        };
        auto blocks = [&] {
            every_quartet([&](int i, int j, int k, int l) { return eng.compute_shell_block(i, j, k, l).data(); });
        };
        layer();  // warm the per-thread engines
        const double tl = best_seconds(3, layer), td = best_seconds(3, lib), tb = best_seconds(3, blocks);
        const double tp = best_seconds(3, lib_pairs);
        std::printf("layer/libint2 per quartet: %.2f\n", tl / td);
        std::printf("layer/libint2+pairs per quartet: %.2f\n", tl / tp);
        std::printf("shell_block/layer: %.2f\n", tb / tl);
    }
    return 0;
}
