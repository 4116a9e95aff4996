#pragma once
// Molecules, RHF start orbitals and reference energies of the SA-CASSCF tests.
// References: psi4 1.3.2 casscf/detci (inputs in tests/reference/).

#include <memory>
#include <string>

#include <Eigen/Dense>

#include "common/test_support.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/mcscf/active_space.hpp"
#include "nivra/mcscf/sacas_records.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"
#include "nivra/scf/rhf.hpp"
#include "nivra/scf/scf_records.hpp"

namespace mcscf_fixtures {

// Water with its C2 axis along z (bohr): the geometry of the psi4 references.
inline nivra::Molecule water_yz() {
    nivra::Molecule m;
    m.add_atom(8, 0.0, 0.0, -0.143225816552);
    m.add_atom(1, 0.0, 1.638036840407, 1.136548822547);
    m.add_atom(1, 0.0, -1.638036840407, 1.136548822547);
    return m;
}

// tests/reference/h2o_631g_casscf.in: O 1s inactive, CAS(8,6) in 6-31G.
constexpr double kWaterCas86 = -76.022766550202;
constexpr double kWaterSa2Avg = -75.895535518540;
constexpr double kWaterSa2State0 = -76.004806351955;
constexpr double kWaterSa2State1 = -75.786264685125;
constexpr double kWaterSa2CasciAvg = -75.853086512869;  // SA-2 CAS-CI on RHF orbitals
// tests/reference/h2o_sto3g.in: full CI of water/STO-3G, two lowest Ms = 0 roots.
constexpr double kWaterSto3gFci0 = -75.012980198443;
constexpr double kWaterSto3gFci1 = -74.736462542171;

// One molecule with its basis, engine and converged RHF orbitals.
struct System {
    nivra::Molecule mol;
    std::unique_ptr<nivra::BasisSet> basis;
    std::shared_ptr<nivra::IntegralEngine> engine;
    nivra::SCFResult rhf;
    int nbf = 0;

    System(nivra::Molecule const& m, std::string const& basis_name) : mol(m) {
        basis = std::make_unique<nivra::BasisSet>(basis_name, mol, "data/basis");
        engine = std::make_shared<nivra::IntegralEngine>(mol, *basis);
        nbf = static_cast<int>(engine->nbf());
        nivra::SCFConfig sc;
        sc.print_level = 0;
        sc.scf_type = "incore";
        sc.energy_threshold = 1e-12;
        sc.density_threshold = 1e-10;
        nivra::RHF scf(mol, *basis, engine, nullptr, nullptr, sc);
        rhf = scf.compute();
    }
};

inline nivra::mcscf::SACASConfig quiet_config(int n_states, double e_thresh, double grad_thresh) {
    nivra::mcscf::SACASConfig c;
    c.set_equal_weights(n_states);
    c.e_thresh = e_thresh;
    c.grad_thresh = grad_thresh;
    c.print_level = 0;
    return c;
}

}  // namespace mcscf_fixtures
