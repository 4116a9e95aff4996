// CI sigma products: pair sigma (all determinant pairs) against the on-the-fly
// product (connected excitations only), and the thread scaling of a
// 108,900-determinant full CI. Run from the repository root; prints ratios only.

#include <omp.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <unordered_map>

#include "../tests/ci/fcidump.hpp"
#include "nivra/ci/davidson.hpp"
#include "nivra/ci/fci.hpp"
#include "nivra/ci/hamiltonian.hpp"

using namespace nivra::ci;

namespace {

template <class F>
double seconds(F&& f, int reps) {
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r) f();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count() / reps;
}

void pair_vs_onthefly(const char* label, nivra_test::FcidumpData const& data, int n_orb, int na,
                      int nb, int reps) {
    auto dets = FCI(data.ints, n_orb, na, nb).generate_all_determinants();
    std::unordered_map<Determinant, int> index;
    for (int i = 0; i < static_cast<int>(dets.size()); ++i) index.emplace(dets[i], i);
    DavidsonSolver solver(DavidsonOptions{1, 20, 1e-10, 1e-8, false});
    solver.set_onthefly_mode(true, n_orb, &index);
    Eigen::VectorXd c = Eigen::VectorXd::Random(static_cast<int>(dets.size()));
    double const t_pair = seconds([&] { sigma_vector(dets, c, data.ints); }, reps);
    double const t_otf = seconds([&] { solver.compute_sigma(dets, c, data.ints); }, reps);
    std::printf("%-44s %8zu dets  pair/on-the-fly per product: %8.1f\n", label, dets.size(),
                t_pair / t_otf);
}

}  // namespace

int main() {
    auto sto = nivra_test::read_fcidump("tests/data/ci/h2o_sto3g.fcidump");
    auto g631 = nivra_test::read_fcidump("tests/data/ci/h2o_631g_fc.fcidump", 1);
    int const threads = omp_get_max_threads();
    std::printf("threads: %d\n", threads);
    pair_vs_onthefly("H2O/STO-3G (7 orbitals, 5a5b)", sto, 7, 5, 5, 20);
    pair_vs_onthefly("H2O/6-31G, 8 lowest active orbitals, 4a4b", g631, 8, 4, 4, 2);

    // Thread scaling of the whole 108,900-determinant Davidson FCI (two roots).
    auto run = [&](int nt) {
        omp_set_num_threads(nt);
        std::ostringstream sink;
        auto* old = std::cout.rdbuf(sink.rdbuf());
        double t = seconds([&] { FCI(g631.ints, 11, 4, 4, 2).compute(); }, 1);
        std::cout.rdbuf(old);
        return t;
    };
    double const t1 = run(1);
    double const tn = run(threads);
    std::printf("H2O/6-31G FCI, 108900 dets, 2 roots:  1 thread / %d threads: %6.2f\n", threads,
                t1 / tn);
    return 0;
}
