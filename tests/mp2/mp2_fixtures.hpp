#pragma once
// Molecules, settings and SCF references shared by the MP2-family tests.
// Geometries in bohr, no symmetry; the reference numbers next to the tests are
// psi4 1.3.2 values for exactly these geometries (conventional integrals, all
// electrons correlated, tight SCF).

#include <memory>
#include <string>
#include <utility>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"
#include "nivra/mp2/mp2_base.hpp"
#include "nivra/scf/rhf.hpp"
#include "nivra/scf/uhf.hpp"
#include "scf/open_shell_fixtures.hpp"

namespace mp2_fixtures {

inline nivra::Molecule water() {
    nivra::Molecule m;
    m.add_atom(8, 0.0, 0.0, -0.124038860300);
    m.add_atom(1, 0.0, 1.431430901356, 0.984293362719);
    m.add_atom(1, 0.0, -1.431430901356, 0.984293362719);
    return m;
}

inline nivra::Molecule nh2() { return open_shell::nh2_radical(); }

inline nivra::SCFConfig tight(std::string const& scf_type = "incore") {
    nivra::SCFConfig c;
    c.scf_type = scf_type;
    c.print_level = 0;
    c.energy_threshold = 1e-12;
    c.density_threshold = 1e-10;
    c.max_iterations = 200;
    return c;
}

inline nivra::MP2Config quiet(std::string const& method = "exact") {
    nivra::MP2Config c;
    c.eri_method = method;
    c.print_level = 0;
    return c;
}

// One SCF calculation kept alive with everything a post-SCF method needs. With
// symmetry the molecule is the point group's aligned copy.
struct Reference {
    std::shared_ptr<nivra::PointGroup> group;  // before mol: the aligned copy comes from it
    nivra::Molecule mol;
    nivra::BasisSet basis;
    std::shared_ptr<nivra::IntegralEngine> engine;
    std::shared_ptr<nivra::PetiteList> petite;
    nivra::SCFResult scf;

    Reference(nivra::Molecule m, std::string const& basis_name, bool unrestricted,
              nivra::SCFConfig const& cfg = tight(), bool symmetry = false)
        : mol(aligned(std::move(m), symmetry, group)), basis(basis_name, mol, "data/basis") {
        engine = std::make_shared<nivra::IntegralEngine>(mol, basis);
        if (symmetry) {
            petite = std::make_shared<nivra::PetiteList>(basis, *group);
            petite->build();
        }
        const int n = mol.n_electrons();
        const int unpaired = mol.multiplicity() - 1;
        if (unrestricted) {
            nivra::UHF uhf(mol, basis, engine, group, petite, (n + unpaired) / 2, (n - unpaired) / 2, cfg);
            scf = uhf.compute();
        } else {
            nivra::RHF rhf(mol, basis, engine, group, petite, cfg);
            scf = rhf.compute();
        }
    }

private:
    static nivra::Molecule aligned(nivra::Molecule m, bool symmetry, std::shared_ptr<nivra::PointGroup>& group) {
        if (!symmetry) return m;
        group = std::make_shared<nivra::PointGroup>(m);
        group->detect();
        return group->get_aligned_molecule();
    }
};

}  // namespace mp2_fixtures
