// Second-order energies of two states of water/cc-pVDZ with 8 electrons in 6 active
// orbitals (ActiveSpace(1, 6, 17, 8)).
//
// Prints:
//   canonical/cholesky   time of the full-tensor route over the Cholesky route (1e-6 vectors)
//   1thr/allthr          time on one thread over time on all threads, for each route
// Only ratios are printed; the machine may be shared, so expect noise.
// With --busy (or NIVRA_BENCH_BUSY=1) it times only its main job, the canonical SA-CASPT2 on all threads, quiet and then beside one
// busy process it starts itself, and prints both times and their ratio (goal <= 1.3).

#include <omp.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

#include "bench_support.hpp"
#include "nivra/integrals/cholesky_eri.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/mcscf/canonical_sacasscf.hpp"
#include "nivra/mcscf/caspt2.hpp"
#include "nivra/scf/rhf.hpp"

using namespace nivra;
using namespace nivra::mcscf;

int main(int argc, char** argv) {
    bool const busy = bench_support::take_busy_flag(argc, argv);
    Molecule water = bench_support::water_c2v_y();
    BasisSet basis("cc-pVDZ", water, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(water, basis);
    int const n = static_cast<int>(basis.n_basis_functions());

    SCFConfig scf_cfg;
    scf_cfg.print_level = 0;
    scf_cfg.scf_type = "incore";
    RHF rhf(water, basis, engine, nullptr, nullptr, scf_cfg);
    SCFResult const scf = rhf.compute();

    ActiveSpace const as(1, 6, n - 7, 8);
    SACASConfig sa_cfg;
    sa_cfg.print_level = 0;
    sa_cfg.set_equal_weights(2);
    SACASResult ref;
    {
        test_support::CaptureStream quiet(std::cout);
        ref = CanonicalSACASSCF(water, basis, engine, as, sa_cfg).compute(scf);
    }

    integrals::CholeskyERI chol(1e-6);
    chol.set_print_level(0);
    chol.decompose(engine->compute_eri());
    std::vector<Eigen::VectorXd> vectors;
    for (Eigen::Index k = 0; k < chol.get_L_mat().cols(); ++k)
        vectors.push_back(chol.get_L_mat().col(k));

    CASPT2Config cfg;
    cfg.print_level = 0;
    int const all = omp_get_max_threads();
    if (busy) {
        bench_support::quiet_and_loaded("canonical SA-CASPT2, water/cc-pVDZ", 3, [&] { test_support::CaptureStream quiet(std::cout);
            CanonicalSACASPT2(ref, engine, basis, as, cfg).compute(); });
        return 0;
    }
    auto time_route = [&](bool canonical, int threads) {
        omp_set_num_threads(threads);
        double const t = bench_support::best_seconds(5, [&] {
            test_support::CaptureStream quiet(std::cout);
            if (canonical)
                CanonicalSACASPT2(ref, engine, basis, as, cfg).compute();
            else
                CholeskySACASPT2(ref, vectors, n, as, cfg).compute(nullptr);
        });
        omp_set_num_threads(all);
        return t;
    };
    double const can_all = time_route(true, all), cho_all = time_route(false, all);
    double const can_one = time_route(true, 1), cho_one = time_route(false, 1);

    std::printf("SA-2 CAS(8,6) water/cc-pVDZ, %d basis functions, %d Cholesky vectors, %d threads\n",
                n, static_cast<int>(vectors.size()), all);
    std::printf("canonical/cholesky (all threads)   %8.2f\n", can_all / cho_all);
    std::printf("canonical 1thr/allthr              %8.2f\n", can_one / can_all);
    std::printf("cholesky  1thr/allthr              %8.2f\n", cho_one / cho_all);
    return 0;
}
