// Water in cc-pVDZ: RHF with C2v symmetry, then RMP2 and UMP2 on the result.
#include <iostream>
#include <memory>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"
#include "nivra/mp2/canonical_mp2.hpp"
#include "nivra/scf/rhf.hpp"

int main() {
    nivra::Molecule water;
    water.add_atom(8, 0.0, -0.143225816552, 0.0);
    water.add_atom(1, 1.638036840407, 1.136548822547, 0.0);
    water.add_atom(1, -1.638036840407, 1.136548822547, 0.0);

    // Symmetry works in the frame of the aligned molecule; use it throughout.
    auto group = std::make_shared<nivra::PointGroup>(water);
    group->detect();
    nivra::Molecule const& mol = group->get_aligned_molecule();
    nivra::BasisSet basis("cc-pVDZ", mol, "data/basis");
    auto petite = std::make_shared<nivra::PetiteList>(basis, *group);
    petite->build();
    auto engine = std::make_shared<nivra::IntegralEngine>(mol, basis);

    nivra::SCFConfig scf_cfg;
    scf_cfg.scf_type = "incore";
    nivra::SCFResult scf = nivra::RHF(mol, basis, engine, group, petite, scf_cfg).compute();

    nivra::MP2Config mp2_cfg;
    nivra::foundation::RMP2(mol, basis, engine, scf, mp2_cfg).compute();
    nivra::UMP2(mol, basis, engine, scf, mp2_cfg).compute();
    return 0;
}
