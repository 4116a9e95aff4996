// Gradient benchmarks for water/cc-pVDZ (or the basis given), printed as ratios:
//   1. central-difference RHF gradient (6N + 1 SCF runs) vs SCF + analytical gradient;
//   2. the analytical gradient (derivative integrals and their contraction) with 15 threads
//      vs 1;
//   3. optimize_rhf from the test geometry to the minimum against the reference program's
//      recorded time for the same job (goal: ratio <= 0.5).
// Usage: bench_gradient [--busy] [basis]
// Timings on a shared machine are noisy; compare ratios from one run.
// With --busy (or NIVRA_BENCH_BUSY=1) it times only its main job, optimize_rhf, quiet and then beside one
// busy process it starts itself, and prints both times and their ratio (goal <= 1.3).

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <omp.h>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/properties/gradient_analytical.hpp"
#include "nivra/properties/gradient_numerical.hpp"
#include "nivra/properties/optimizer_drivers.hpp"
#include "nivra/scf/rhf.hpp"

#include "bench_support.hpp"

using namespace nivra;
using bench_support::best_seconds;
using bench_support::water_c2v_y;

namespace {

// The gradient routes print their reports; keep them off the benchmark's output.
struct Silence {
    std::ostringstream sink;
    std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
    ~Silence() { std::cout.rdbuf(old); }
};

}  // namespace

int main(int argc, char** argv) {
    bool const busy = bench_support::take_busy_flag(argc, argv);
    std::string const basis_name = argc > 1 ? argv[1] : "cc-pVDZ";
    int const max_threads = omp_get_max_threads();
    Molecule const mol = water_c2v_y();
    BasisSet const basis(basis_name, mol, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(mol, basis);
    std::printf("water/%s: %zu basis functions, %zu shells, up to %d threads\n", basis_name.c_str(),
                basis.n_basis_functions(), basis.n_shells(), max_threads);

    if (busy) {
        gradient::OptConfig oc;
        oc.print_level = 0;
        std::string const label = "optimize_rhf water/" + basis_name;
        bench_support::quiet_and_loaded(label.c_str(), 3, [&] {
            Silence quiet;
            gradient::optimize_rhf(mol, basis_name, oc);
        });
        return 0;
    }

    SCFConfig const cfg = gradient::fixed_scf_settings();
    SCFResult scf_result;
    auto scf_and_gradient = [&] {
        Silence quiet;
        RHF scf(mol, basis, engine, nullptr, nullptr, cfg);
        scf_result = scf.compute();
        gradient::RHFAnalyticalGradient(mol, basis, engine, scf_result).compute();
    };
    auto numerical = [&] {
        Silence quiet;
        gradient::compute_rhf_gradient_numerical(mol, basis, engine, 0, cfg, 1e-5);
    };
    auto analytical_only = [&] {
        Silence quiet;
        gradient::RHFAnalyticalGradient(mol, basis, engine, scf_result).compute();
    };

    double const t_analytical = best_seconds(3, scf_and_gradient);
    double const t_numerical = best_seconds(1, numerical);
    std::printf("1. numerical (%zu SCF runs) %.3f s, SCF + analytical %.3f s: ratio %.1f\n",
                6 * mol.n_atoms() + 1, t_numerical, t_analytical, t_numerical / t_analytical);

    int const many = std::min(15, max_threads);
    omp_set_num_threads(1);
    double const t1 = best_seconds(3, analytical_only);
    omp_set_num_threads(many);
    double const tn = best_seconds(3, analytical_only);
    std::printf("2. analytical gradient: 1 thread %.4f s, %d threads %.4f s: speed-up %.2f\n", t1, many, tn,
                t1 / tn);

    // psi4 1.3.2 optimize('scf/cc-pvdz') of water, whole process on this machine, 15 threads.
    double const t_reference = 4.3;
    gradient::OptConfig oc;
    oc.print_level = 0;
    gradient::OptResult opt;
    double const t_opt = best_seconds(1, [&] {
        Silence quiet;
        opt = gradient::optimize_rhf(mol, basis_name, oc);
    });
    std::printf("3. optimize_rhf water/%s: %d steps, %s, E = %.10f; %.3f s vs reference program %.1f s: "
                "ratio %.2f (goal <= 0.5)\n",
                basis_name.c_str(), opt.n_iterations, opt.converged ? "converged" : "NOT converged",
                opt.final_energy, t_opt, t_reference, t_opt / t_reference);
    return 0;
}
