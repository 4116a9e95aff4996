#!/usr/bin/python3
"""State-averaged CASSCF and CASPT2 from Python: two singlet states of water, CAS(4, 4), 6-31G.

    PYTHONPATH=build/python /usr/bin/python3 examples/sacasscf_caspt2.py
"""

import nivra

water = nivra.Molecule()
water.add_atom(8, 0.0, -0.143225816552, 0.0)
water.add_atom(1, 1.638036840407, 1.136548822547, 0.0)
water.add_atom(1, -1.638036840407, 1.136548822547, 0.0)

basis = nivra.BasisSet("6-31G", water)
engine = nivra.IntegralEngine(water, basis)
scf_config = nivra.SCFConfig()
scf_config.print_level = 0
rhf = nivra.RHF(water, basis, engine, scf_config).compute()

n_orbitals = basis.n_basis_functions()
cas = nivra.ActiveSpace.CAS(4, 4, n_orbitals, water.n_electrons())  # 4 electrons in 4 orbitals
config = nivra.SACASConfig()
config.set_equal_weights(2)  # the two lowest states, weight 1/2 each
config.print_level = 0
sacas = nivra.CanonicalSACASSCF(water, basis, engine, cas, config).compute(rhf)

pt2_config = nivra.CASPT2Config()
pt2_config.print_level = 0
pt2 = nivra.CanonicalSACASPT2(sacas, engine, basis, cas, pt2_config).compute()

print(cas, sacas, pt2, sep="\n")
for state, (e_cas, e_total) in enumerate(zip(pt2.e_cas, pt2.e_total)):
    print(f"state {state}: SA-CASSCF {e_cas:.10f} Eh  CASPT2 {e_total:.10f} Eh")
gap = nivra.hartree_to_ev(pt2.e_total[1] - pt2.e_total[0])
print(f"CASPT2 excitation energy {gap:.4f} eV")
