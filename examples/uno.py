#!/usr/bin/python3
"""Unrestricted natural orbitals from Python: the water cation (doublet) in 6-31G and the
active space its UHF density suggests.

    PYTHONPATH=build/python /usr/bin/python3 examples/uno.py
"""

import nivra

cation = nivra.Molecule(1, 2)  # charge +1, doublet
cation.add_atom(8, 0.0, -0.143225816552, 0.0)
cation.add_atom(1, 1.638036840407, 1.136548822547, 0.0)
cation.add_atom(1, -1.638036840407, 1.136548822547, 0.0)

basis = nivra.BasisSet("6-31G", cation)
engine = nivra.IntegralEngine(cation, basis)
config = nivra.SCFConfig()
config.print_level = 0
uhf = nivra.UHF(cation, basis, engine, 5, 4, config).compute()  # 5 alpha, 4 beta electrons

n_basis = basis.n_basis_functions()
uno = nivra.CanonicalUNO(uhf, engine, n_basis)
natural = uno.compute()
uno.print_report(0.02)  # occupations between 0.02 and 1.98 are active
print("UHF ", uhf)
print("UNO ", natural)
print("occupations", " ".join(f"{n:.4f}" for n in natural.occupations))
