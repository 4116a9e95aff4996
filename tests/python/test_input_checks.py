"""Refusals and warnings of the electron-count, convergence and numerical-input checks,
from Python: bad input raises (never kills the interpreter), unconverged runs and
references warn on stderr."""

import numpy as np
import pytest

import nivra
from conftest import basis_for, make_water, quiet_mp2, quiet_scf


def make_hydroxyl(multiplicity=2):
    mol = nivra.Molecule(0, multiplicity)
    mol.add_atom(8, 0.0, 0.0, 0.0)
    mol.add_atom(1, 0.0, 0.0, 1.83)
    return mol


@pytest.fixture(scope="module")
def rhf_water():
    mol = make_water()
    basis = basis_for(mol)
    engine = nivra.IntegralEngine(mol, basis)
    return mol, basis, engine, nivra.RHF(mol, basis, engine, quiet_scf()).compute()


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda: _scf("RHF", make_water(0, 3)),
         "RHF: multiplicity 3 is not a closed-shell singlet; use UHF or ROHF for 10 electrons with 2 unpaired"),
        (lambda: _scf("UHF", make_hydroxyl(), 5, 5),
         "UHF: 5 alpha and 5 beta electrons (10 electrons, multiplicity 1) contradict the molecule "
         "(9 electrons, multiplicity 2)"),
        (lambda: _scf("UHF", make_hydroxyl(), 4, 4),
         "UHF: 4 alpha and 4 beta electrons (8 electrons, multiplicity 1) contradict the molecule "
         "(9 electrons, multiplicity 2)"),
        (lambda: _scf("ROHF", make_hydroxyl(), 6, 3),
         "ROHF: 6 alpha and 3 beta electrons (9 electrons, multiplicity 4) contradict the molecule "
         "(9 electrons, multiplicity 2)"),
    ],
    ids=["rhf-triplet", "uhf-anion-counts", "uhf-cation-counts", "rohf-quartet-counts"],
)
def test_contradictory_electron_counts(build, text):
    with pytest.raises(ValueError) as info:
        build()
    assert str(info.value) == text


def _scf(kind, mol, *counts):
    basis = basis_for(mol)
    engine = nivra.IntegralEngine(mol, basis)
    cls = getattr(nivra, kind)
    return cls(mol, basis, engine, *counts, quiet_scf())


@pytest.mark.parametrize("print_level", [0, 1])
def test_unconverged_scf_warns_on_stderr(capfd, print_level):
    mol = make_water()
    basis = basis_for(mol)
    res = nivra.RHF(mol, basis, nivra.IntegralEngine(mol, basis),
                    quiet_scf(max_iterations=2, print_level=print_level)).compute()
    assert not res.converged
    err = capfd.readouterr().err
    assert err == ("WARNING: SCF did not converge in 2 iterations; its energy and orbitals are "
                   "not self-consistent\n")


def sacas_config(**fields):
    cfg = nivra.SACASConfig()
    cfg.print_level = 0
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


CAS44 = nivra.ActiveSpace(3, 4, 0, 4)


@pytest.mark.parametrize("cls", ["CanonicalSACASSCF", "CholeskySACASSCF"])
def test_nan_starting_orbitals_raise(rhf_water, cls):
    mol, basis, engine, rhf = rhf_water
    C = np.array(rhf.C_alpha)
    C[2, 3] = np.nan
    with pytest.raises(ValueError, match="the starting orbitals hold a non-finite element"):
        getattr(nivra, cls)(mol, basis, engine, CAS44, sacas_config()).compute(C)


@pytest.mark.parametrize(
    "fields, text",
    [
        ({"n_states": 2, "weights": [float("inf"), 1.0]}, "state weight 0 is not finite (inf)"),
        ({"rotation_damping": float("nan")}, "rotation_damping must be finite and positive, got nan"),
        ({"e_thresh": -1.0}, "e_thresh must be finite and positive, got -1"),
    ],
    ids=["inf-weight", "nan-damping", "negative-threshold"],
)
def test_nonsense_sacas_settings_raise(rhf_water, fields, text):
    mol, basis, engine, _ = rhf_water
    with pytest.raises(ValueError) as info:
        nivra.CanonicalSACASSCF(mol, basis, engine, CAS44, sacas_config(**fields))
    assert str(info.value) == "CanonicalSACASSCF: " + text


def test_non_orthonormal_orbitals_raise(rhf_water):
    mol, basis, engine, rhf = rhf_water
    with pytest.raises(ValueError, match="not orthonormal in the overlap metric"):
        nivra.CanonicalSACASSCF(mol, basis, engine, CAS44, sacas_config()).compute(
            2.0 * np.array(rhf.C_alpha))


def test_active_space_short_of_electrons_raises(rhf_water):
    mol, basis, engine, rhf = rhf_water
    with pytest.raises(ValueError) as info:
        nivra.CanonicalSACASSCF(mol, basis, engine, nivra.ActiveSpace(1, 4, 2, 4),
                                sacas_config()).compute(rhf)
    assert str(info.value) == ("CanonicalSACASSCF: 1 inactive orbitals and 4 active electrons hold "
                               "6 electrons, the molecule has 10")


def test_unconverged_sacasscf_warns(rhf_water, capfd):
    mol, basis, engine, rhf = rhf_water
    res = nivra.CanonicalSACASSCF(mol, basis, engine, CAS44, sacas_config(max_iter=2)).compute(rhf)
    assert not res.converged
    assert capfd.readouterr().err == ("WARNING: SA-CASSCF did not converge in 2 macro-iterations; its "
                                      "energies and orbitals are not stationary\n")


def test_omp2_nan_orbitals_raise(rhf_water):
    mol, basis, engine, rhf = rhf_water
    C = np.array(rhf.C_alpha)
    C[0, 0] = np.nan
    rhf_bad = nivra.SCFResult()
    for name in ("C_alpha", "C_beta", "P_alpha", "P_beta", "F_alpha", "F_beta",
                 "orbital_energies_alpha", "orbital_energies_beta", "n_occ_alpha", "n_occ_beta",
                 "converged", "iterations", "energy_total"):
        setattr(rhf_bad, name, getattr(rhf, name))
    rhf_bad.C_alpha = C
    with pytest.raises(ValueError) as info:
        nivra.OMP2(mol, basis, engine, rhf_bad, quiet_mp2())
    assert str(info.value) == "OMP2: C_alpha holds a non-finite element (nan) at row 0, column 0"


def test_omp2_counts_of_a_cation_raise(rhf_water):
    mol, basis, engine, rhf = rhf_water
    rhf.n_occ_alpha = rhf.n_occ_beta = 3
    try:
        with pytest.raises(ValueError, match=r"contradict the molecule \(10 electrons, multiplicity 1\)"):
            nivra.OMP2(mol, basis, engine, rhf, quiet_mp2())
    finally:
        rhf.n_occ_alpha = rhf.n_occ_beta = 5


def test_unconverged_reference_warns_for_rmp2(rhf_water, capfd):
    mol, basis, engine, rhf = rhf_water
    rhf.converged = False
    try:
        nivra.RMP2(mol, basis, engine, rhf, quiet_mp2())
    finally:
        rhf.converged = True
    assert capfd.readouterr().err == (
        f"WARNING: RMP2 starts from an unconverged SCF reference (stopped after {rhf.iterations} "
        "iterations)\n")


# --- CASPT2: non-finite input and missing densities raise ---------------------

@pytest.fixture(scope="module")
def sa_cas44(rhf_water):
    mol, basis, engine, rhf = rhf_water
    return nivra.CanonicalSACASSCF(mol, basis, engine, CAS44, sacas_config()).compute(rhf)


def _pt2_config(shift=0.0):
    cfg = nivra.CASPT2Config()
    cfg.print_level = 0
    cfg.shift = shift
    return cfg


@pytest.mark.parametrize("shift", [float("nan"), float("inf")], ids=["nan", "inf"])
def test_caspt2_non_finite_shift_raises(rhf_water, sa_cas44, shift):
    mol, basis, engine, _ = rhf_water
    with pytest.raises(ValueError, match="shift must be finite"):
        nivra.CanonicalSACASPT2(sa_cas44, engine, basis, CAS44, _pt2_config(shift))


def test_caspt2_nan_orbitals_raise(rhf_water, sa_cas44):
    mol, basis, engine, _ = rhf_water
    bad = nivra.SACASResult()
    bad.C_mo = sa_cas44.C_mo
    bad.orbital_energies = sa_cas44.orbital_energies
    bad.state_energies = sa_cas44.state_energies
    bad.ci_vectors = sa_cas44.ci_vectors
    bad.rdm1_states = sa_cas44.rdm1_states
    C = np.array(bad.C_mo)
    C[0, 0] = np.nan
    bad.C_mo = C
    with pytest.raises(ValueError, match="C_mo holds a non-finite element"):
        nivra.CanonicalSACASPT2(bad, engine, basis, CAS44, _pt2_config()).compute()


def test_caspt2_missing_densities_raise(rhf_water, sa_cas44):
    mol, basis, engine, _ = rhf_water
    bare = nivra.SACASResult()
    bare.C_mo = sa_cas44.C_mo
    bare.orbital_energies = sa_cas44.orbital_energies
    bare.state_energies = sa_cas44.state_energies
    bare.ci_vectors = sa_cas44.ci_vectors
    with pytest.raises(ValueError, match=r"active densities \(rdm1_states\)"):
        nivra.CanonicalSACASPT2(bare, engine, basis, CAS44, _pt2_config()).compute()
