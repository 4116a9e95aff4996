#pragma once
// Molecules, RHF start orbitals and reference energies of the SA-CASSCF tests.
// References: psi4 1.3.2 casscf/detci (inputs in tests/reference/).

#include <memory>
#include <string>

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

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
// tests/reference/h2o_631g_sa2_singlets_casscf.in: the same space averaged over the
// two lowest singlets (the second Ms = 0 root of this space is a triplet component).
constexpr double kWaterSa2Avg = -75.882419365300;
constexpr double kWaterSa2State0 = -76.003624082150;
constexpr double kWaterSa2State1 = -75.761214648450;
constexpr double kWaterSa2CasciAvg = -75.843653188985;  // SA-2 CAS-CI on RHF orbitals
// tests/reference/h2o_sto3g_singlets.in: full CI of water/STO-3G, the two lowest
// singlets (the second Ms = 0 root, -74.736462542171, is a triplet component).
constexpr double kWaterSto3gFci0 = -75.012980198442;
constexpr double kWaterSto3gFci1 = -74.688674232295;

// A tightly converged in-core RHF that prints nothing.
inline nivra::SCFResult quiet_rhf(nivra::Molecule const& mol, nivra::BasisSet const& basis,
                                  std::shared_ptr<nivra::IntegralEngine> const& engine) {
    nivra::SCFConfig sc;
    sc.print_level = 0;
    sc.scf_type = "incore";
    sc.energy_threshold = 1e-12;
    sc.density_threshold = 1e-10;
    nivra::RHF scf(mol, basis, engine, nullptr, nullptr, sc);
    return scf.compute();
}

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
        rhf = quiet_rhf(mol, *basis, engine);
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

// (pq|rs) over the columns of C, chemists' order, by four plain quarter transforms
// written out in loops, so that tests check the library's transforms instead of
// repeating them.
inline Eigen::Tensor<double, 4> mo_eri(Eigen::Tensor<double, 4> const& ao, Eigen::MatrixXd const& C) {
    int const n = static_cast<int>(C.rows());
    int const m = static_cast<int>(C.cols());
    auto quarter = [&](Eigen::Tensor<double, 4> const& in, int which) {
        Eigen::array<Eigen::Index, 4> dims = in.dimensions();
        dims[which] = m;
        Eigen::Tensor<double, 4> out(dims);
        for (Eigen::Index s = 0; s < dims[3]; ++s)
            for (Eigen::Index r = 0; r < dims[2]; ++r)
                for (Eigen::Index q = 0; q < dims[1]; ++q)
                    for (Eigen::Index p = 0; p < dims[0]; ++p) {
                        Eigen::array<Eigen::Index, 4> idx{p, q, r, s};
                        Eigen::Index const o = idx[which];
                        double v = 0.0;
                        for (int mu = 0; mu < n; ++mu) {
                            idx[which] = mu;
                            v += C(mu, o) * in(idx);
                        }
                        out(p, q, r, s) = v;
                    }
        return out;
    };
    Eigen::Tensor<double, 4> t = quarter(ao, 0);
    t = quarter(t, 1);
    t = quarter(t, 2);
    return quarter(t, 3);
}

}  // namespace mcscf_fixtures

namespace mcscf_fixtures {

// Triplet O2, O at z = +-1.141 bohr (tests/reference/o2_631g_casscf.in).
inline nivra::Molecule o2_triplet() {
    nivra::Molecule m(0, 3);
    m.add_atom(8, 0.0, 0.0, 1.141);
    m.add_atom(8, 0.0, 0.0, -1.141);
    return m;
}
constexpr double kO2Rohf = -149.527991611121;
constexpr double kO2Sa2Avg = -149.525135863188;
constexpr double kO2Sa2State0 = -149.635815402424;
constexpr double kO2Sa2State1 = -149.414456323951;

// N2 at R = 1.0977 angstrom (tests/reference/n2_ccpvdz_casscf.in).
using test_support::n2;
constexpr double kN2Cas66 = -109.090025702327;  // cc-pVDZ, 4 inactive, CAS(6,6)
// The same space averaged over its two lowest singlets with equal weights
// (tests/reference/n2_ccpvdz_sa2_casscf.in). psi4 prints state 1 from a final CI
// 8e-7 away from its own average; the value here is 2 E_avg - E_0.
constexpr double kN2Sa2Avg = -108.881849543317;
constexpr double kN2Sa2State0 = -109.079766546716;
constexpr double kN2Sa2State1 = -108.683932539918;

}  // namespace mcscf_fixtures
