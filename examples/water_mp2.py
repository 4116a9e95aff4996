#!/usr/bin/python3
"""Water RHF and RMP2 in cc-pVDZ from Python, with and without C2v symmetry.

Run from anywhere after building: PYTHONPATH=build/python /usr/bin/python3 examples/water_mp2.py
"""

import pathlib

import nivra

BASIS_DIR = str(pathlib.Path(__file__).resolve().parents[1] / "data" / "basis")

water = nivra.Molecule()  # charge 0, multiplicity 1; coordinates in bohr
water.add_atom(8, 0.0, -0.143225816552, 0.0)
water.add_atom(1, 1.638036840407, 1.136548822547, 0.0)
water.add_atom(1, -1.638036840407, 1.136548822547, 0.0)

# Symmetry: detect the group on an aligned copy and compute on that copy.
pg = nivra.PointGroup(water)
pg.detect()
mol = pg.get_aligned_molecule()
basis = nivra.BasisSet("cc-pVDZ", mol, BASIS_DIR)
pl = nivra.PetiteList(basis, pg)
pl.build()
engine = nivra.IntegralEngine(mol, basis)

scf_config = nivra.SCFConfig()
scf_config.scf_type = "incore"
scf_config.print_level = 0
rhf = nivra.RHF(mol, basis, engine, pg, pl, scf_config).compute()

mp2_config = nivra.MP2Config()
mp2_config.print_level = 0
mp2 = nivra.RMP2(mol, basis, engine, rhf, mp2_config, pg=pg, pl=pl).compute()

print(f"point group            {pg.get_symbol()}")
print(f"basis functions        {basis.n_basis_functions()}")
print(f"RHF  energy            {rhf.energy_total:.10f} Eh  ({rhf.iterations} iterations)")
print(f"MP2  same-spin         {mp2.energy_mp2_ss:.10f} Eh")
print(f"MP2  opposite-spin     {mp2.energy_mp2_os:.10f} Eh")
print(f"MP2  total energy      {mp2.energy_total:.10f} Eh")
print(f"HOMO-LUMO gap          {nivra.hartree_to_ev(rhf.orbital_energies_alpha[5] - rhf.orbital_energies_alpha[4]):.4f} eV")
