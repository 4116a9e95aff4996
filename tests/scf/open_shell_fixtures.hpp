#pragma once
// Systems of the open-shell SCF tests. The water cation W+ (5 alpha, 4 beta
// electrons) at the water geometry of the RHF tests and the NH2 radical;
// reference energies and <S^2> from psi4 1.3.2 with its SAD guess, converged
// to 1e-12 (inputs in tests/reference/water_cation_ccpvdz.in and
// nh2_rohf.in). They describe the ground states: for W+ the 2B1 state with
// the beta hole in the out-of-plane 1b1 orbital. The 2A1 state of W+ (hole in
// the in-plane 3a1 orbital) is an excited state, reached only from orbitals
// given on purpose.

#include <memory>
#include <string>

#include "common/test_support.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"
#include "nivra/scf/scf_records.hpp"

namespace open_shell {

using test_support::water_c2v_y;

constexpr double kUHFSto3g = -74.661784360456;
constexpr double kUHFSto3gS2 = 0.7619999310;
constexpr double kROHFSto3g = -74.659251763736;
constexpr double kUHFCcpvdz = -75.616282228228;
constexpr double kUHFCcpvdzS2 = 0.7605182728;
constexpr double kROHFCcpvdz = -75.611307737029;
constexpr double kUHFCcpvdzDF = -75.616278816236;   // cc-pVDZ-JKFIT
constexpr double kROHFCcpvdzDF = -75.611303268080;  // cc-pVDZ-JKFIT
// The 2A1 excited state of W+ in cc-pVDZ (psi4 1.3.2 from 2A1 orbitals).
constexpr double kUHFCcpvdz2A1 = -75.534816982210;
constexpr double kUHFCcpvdz2A1S2 = 0.7531308118;
constexpr double kROHFCcpvdz2A1 = -75.531575621961;
// NH2 doublet, N (0, 0, -0.2760), H (0, +-1.5130, 0.9580) bohr.
constexpr double kROHFNH2631g = -55.529369546038;
constexpr double kROHFNH2Ccpvdz = -55.562505303742;
constexpr double kUHFNH2631g = -55.531480553288;
constexpr double kUHFNH2Ccpvdz = -55.566780547359;
// Triplet O2 in 6-31G, O at z = +-1.141 bohr (tests/reference/o2_triplet_631g.in).
constexpr double kROHFO2631g = -149.527991611121;
// Hydrogen atom, one alpha electron (UHF = ROHF).
constexpr double kHydrogenSto3g = -0.466581849557;
constexpr double kHydrogenCcpvdz = -0.499278403420;
// Neutral water RHF, psi4 1.3.2.
constexpr double kWaterCcpvdz = -75.989795819918;

inline nivra::Molecule water_cation() {
    nivra::Molecule w = water_c2v_y();
    w.set_charge(1);
    w.set_multiplicity(2);
    return w;
}

inline nivra::Molecule nh2_radical() {
    nivra::Molecule m(0, 2);
    m.add_atom(7, 0.0, 0.0, -0.2760);
    m.add_atom(1, 0.0, 1.5130, 0.9580);
    m.add_atom(1, 0.0, -1.5130, 0.9580);
    return m;
}

inline nivra::Molecule triplet_o2() {
    nivra::Molecule m(0, 3);
    m.add_atom(8, 0.0, 0.0, 1.141);
    m.add_atom(8, 0.0, 0.0, -1.141);
    return m;
}

inline nivra::Molecule hydrogen_atom() {
    nivra::Molecule h(0, 2);
    h.add_atom(1, 0.3, -0.2, 0.1);
    return h;
}

// Settings of one integral mode: "incore", "direct", "cholesky" (threshold
// 1e-9) or "df" (cc-pVDZ-JKFIT).
inline nivra::SCFConfig quiet(std::string const& mode) {
    nivra::SCFConfig c;
    c.print_level = 0;
    c.scf_type = (mode == "incore") ? "incore" : "direct";
    if (mode == "cholesky") c.eri_method = "cholesky";
    if (mode == "df") c.use_df = true;
    return c;
}

// Molecule, basis and engine of one run; with symmetry the group's aligned
// molecule is used throughout, as the symmetry code requires.
struct System {
    std::shared_ptr<nivra::PointGroup> group;
    nivra::Molecule mol;
    nivra::BasisSet basis;
    std::shared_ptr<nivra::PetiteList> petite;
    std::shared_ptr<nivra::IntegralEngine> engine;

    System(nivra::Molecule const& m, char const* basis_name, bool symmetry) {
        if (symmetry) {
            group = std::make_shared<nivra::PointGroup>(m);
            group->detect();
            mol = group->get_aligned_molecule();
        } else {
            mol = m;
        }
        basis = nivra::BasisSet(basis_name, mol, "data/basis");
        if (symmetry) {
            petite = std::make_shared<nivra::PetiteList>(basis, *group);
            petite->build();
        }
        engine = std::make_shared<nivra::IntegralEngine>(mol, basis);
    }
    System(System const&) = delete;
    System& operator=(System const&) = delete;
};

}  // namespace open_shell
