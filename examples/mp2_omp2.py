#!/usr/bin/python3
"""MP2 and orbital-optimised MP2 from Python: water in 6-31G**.

    PYTHONPATH=build/python /usr/bin/python3 examples/mp2_omp2.py
"""

import nivra

water = nivra.Molecule()  # neutral singlet; coordinates in bohr
water.add_atom(8, 0.0, -0.143225816552, 0.0)
water.add_atom(1, 1.638036840407, 1.136548822547, 0.0)
water.add_atom(1, -1.638036840407, 1.136548822547, 0.0)

basis = nivra.BasisSet("6-31G**", water)
engine = nivra.IntegralEngine(water, basis)

scf_config = nivra.SCFConfig()
scf_config.print_level = 0
rhf = nivra.RHF(water, basis, engine, scf_config).compute()

mp2_config = nivra.MP2Config()
mp2_config.print_level = 0
mp2 = nivra.RMP2(water, basis, engine, rhf, mp2_config).compute()
omp2 = nivra.OMP2(water, basis, engine, rhf, mp2_config).compute()

print("RHF  ", rhf)
print("MP2  ", mp2)
print("OMP2 ", omp2)
print(f"MP2 same-spin {mp2.energy_mp2_ss:.10f} Eh, opposite-spin {mp2.energy_mp2_os:.10f} Eh")
print(f"OMP2 - MP2    {nivra.hartree_to_kcal(omp2.energy_total - mp2.energy_total):.4f} kcal/mol")
