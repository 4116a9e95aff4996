// Water RHF/STO-3G through the installed headers and library. Reference energy:
// psi4 1.3.2, conventional integrals (tests/reference/python_water.in).
#include <cmath>
#include <cstdio>
#include <memory>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/scf/rhf.hpp"

// Runs a restricted Hartree-Fock calculation on water with the STO-3G basis from the directory
// given as the single argument, and turns the result into an exit status: 0 when the energy agrees
// with the reference, 1 when it does not, 2 when the argument count is wrong.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nivra_consumer <basis dir>\n");
        return 2;
    }
    nivra::Molecule water;
    water.add_atom(8, 0.0, -0.143225816552, 0.0);
    water.add_atom(1, 1.638036840407, 1.136548822547, 0.0);
    water.add_atom(1, -1.638036840407, 1.136548822547, 0.0);
    nivra::BasisSet basis("sto-3g", water, argv[1]);
    auto engine = std::make_shared<nivra::IntegralEngine>(water, basis);
    nivra::SCFConfig config;
    config.print_level = 0;
    nivra::RHF rhf(water, basis, engine, nullptr, nullptr, config);
    double const e = rhf.compute().energy_total;
    double const reference = -74.942079928192;
    std::printf("consumer: RHF/STO-3G water %.12f (reference %.12f)\n", e, reference);
    // A NaN energy fails this comparison too, so it exits with 1.
    return std::abs(e - reference) < 1e-8 ? 0 : 1;
}
