// Loads water, prints its geometry report and the cc-pVDZ basis summary.
#include <iostream>

#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"

int main() {
    nivra::Molecule water;
    water.add_atom(8, 0.0, -0.143225816552, 0.0);
    water.add_atom(1, 1.638036840407, 1.136548822547, 0.0);
    water.add_atom(1, -1.638036840407, 1.136548822547, 0.0);
    water.print();

    nivra::BasisSet basis("cc-pVDZ", water, "data/basis");
    basis.print();
    return 0;
}
