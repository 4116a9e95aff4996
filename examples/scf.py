#!/usr/bin/python3
"""Hartree-Fock from Python: water RHF and the water cation by UHF and ROHF, cc-pVDZ.

Run from the repository root after building (the basis sets are found by name in
data/basis, $NIVRA_BASIS_DIR or the installed share/nivra/basis):
    PYTHONPATH=build/python /usr/bin/python3 examples/scf.py
"""

import nivra

# Coordinates in bohr; Molecule(charge, multiplicity).
GEOMETRY = [
    (8, 0.0, -0.143225816552, 0.0),
    (1, 1.638036840407, 1.136548822547, 0.0),
    (1, -1.638036840407, 1.136548822547, 0.0),
]


def molecule(charge: int, multiplicity: int) -> nivra.Molecule:
    mol = nivra.Molecule(charge, multiplicity)
    for z, x, y, w in GEOMETRY:
        mol.add_atom(z, x, y, w)
    return mol


config = nivra.SCFConfig()
config.print_level = 0  # 1 prints the iteration table (through sys.stdout)

water = molecule(0, 1)
basis = nivra.BasisSet("cc-pVDZ", water)
engine = nivra.IntegralEngine(water, basis)
rhf = nivra.RHF(water, basis, engine, config).compute()
print(water, basis, sep="\n")
print("RHF  ", rhf)
homo, lumo = rhf.orbital_energies_alpha[rhf.n_occ_alpha - 1], rhf.orbital_energies_alpha[rhf.n_occ_alpha]
print(f"HOMO-LUMO gap {nivra.hartree_to_ev(lumo - homo):.4f} eV, C_alpha shape {rhf.C_alpha.shape}")

cation = molecule(1, 2)
cbasis = nivra.BasisSet("cc-pVDZ", cation)
cengine = nivra.IntegralEngine(cation, cbasis)
uhf = nivra.UHF(cation, cbasis, cengine, 5, 4, config).compute()
rohf = nivra.ROHF(cation, cbasis, cengine, 5, 4, config).compute()
print("UHF  ", uhf)
print("ROHF ", rohf)
print(f"ionisation energy (ROHF) {nivra.hartree_to_ev(rohf.energy_total - rhf.energy_total):.4f} eV")
