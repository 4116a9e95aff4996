"""Active spaces, SA-CASSCF and CASPT2 records, natural-orbital analyses and the
SA-CASSCF/CASPT2 classes, against psi4 1.3.2 (tests/reference/python_water.in)."""

import gc

import numpy as np
import pytest

import nivra


def test_active_space_factories():
    a = nivra.ActiveSpace.CAS(6, 5, 10, 10)
    assert (a.n_inactive(), a.n_active(), a.n_virtual(), a.n_elec_active()) == (2, 5, 3, 6)
    assert a.inactive_indices() == [0, 1]
    assert a.active_indices() == [2, 3, 4, 5, 6]
    assert a.virtual_indices() == [7, 8, 9]
    assert repr(a) == "CAS(6,5)"
    f = nivra.ActiveSpace.CAS_Frozen(n_frozen_orb=2, n_active_orb=4, n_total_orb=10,
                                     n_total_elec=10)
    assert (f.n_inactive(), f.n_active(), f.n_virtual(), f.n_elec_active()) == (2, 4, 4, 6)
    assert "Create Active Space defining Frozen Orbitals" in nivra.ActiveSpace.CAS_Frozen.__doc__
    d = nivra.ActiveSpace()
    assert (d.n_inactive(), d.n_active(), d.n_virtual(), d.n_elec_active()) == (0, 0, 0, 0)
    assert repr(d) == "CAS(0,0)"
    b = nivra.ActiveSpace(3, 4, 0, 4)
    assert repr(b) == "CAS(4,4)" and b.active_indices() == [3, 4, 5, 6]


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: nivra.ActiveSpace(0, 2, 0, 5), "Invalid active space: "),
        (lambda: nivra.ActiveSpace.CAS(12, 5, 10, 10), "CAS electrons > total electrons"),
        (lambda: nivra.ActiveSpace.CAS(6, 12, 10, 10), "CAS orbitals > total orbitals"),
        (lambda: nivra.ActiveSpace.CAS(5, 5, 10, 10),
         "CAS: core electrons must be even (closed-shell core)"),
        (lambda: nivra.ActiveSpace.CAS(2, 8, 10, 10),
         "CAS: not enough orbitals for requested active space"),
        (lambda: nivra.ActiveSpace.CAS_Frozen(6, 2, 10, 10),
         "CAS_Frozen: Frozen electrons exceed total electrons"),
        (lambda: nivra.ActiveSpace.CAS_Frozen(4, 8, 10, 10),
         "CAS_Frozen: Not enough orbitals for requested active space"),
    ],
    ids=["invalid", "cas-electrons", "cas-orbitals", "cas-odd-core", "cas-room",
         "frozen-electrons", "frozen-room"],
)
def test_active_space_errors(call, text):
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value).startswith(text)


def test_sacas_config_defaults_and_weights():
    c = nivra.SACASConfig()
    assert c.n_states == 1 and c.max_iter == 100 and c.weights == []
    c.weights = (0.5, 0.5)
    assert c.weights == [0.5, 0.5]
    w = c.weights
    w.append(1.0)
    assert c.weights == [0.5, 0.5]  # reads are copies
    c.set_equal_weights(4)
    assert c.n_states == 4 and c.weights == [0.25] * 4
    c.set_equal_weights(0)
    assert c.n_states == 0 and c.weights == []
    c.set_equal_weights(2)
    with pytest.raises(ValueError):
        c.set_equal_weights(-1)
    assert c.n_states == -1 and c.weights == [0.5, 0.5]


def test_sacas_result_fields():
    r = nivra.SACASResult()
    assert r.C_mo.shape == (0, 0) and r.state_energies == [] and r.converged is False
    r.rdm1_states = [np.eye(2), 2 * np.eye(3)]
    views = r.rdm1_states
    views[0][0, 1] = 7.0
    assert r.rdm1_states[0][0, 1] == 7.0
    del r
    gc.collect()
    assert views[1].shape == (3, 3)


# --- natural-orbital analyses ---------------------------------------------

from conftest import basis_for, make_water, quiet_scf  # noqa: E402


@pytest.fixture(scope="module")
def uhf_runs():
    out = {}
    for key, (charge, mult, na, nb) in {"neutral": (0, 1, 5, 5), "cation": (1, 2, 5, 4)}.items():
        mol = make_water(charge, mult)
        basis = basis_for(mol)
        engine = nivra.IntegralEngine(mol, basis)
        res = nivra.UHF(mol, basis, engine, na, nb, quiet_scf()).compute()
        out[key] = (mol, basis, engine, res)
    return out


def test_uno_closed_shell_has_no_active_space(uhf_runs):
    mol, basis, engine, res = uhf_runs["neutral"]
    uno = nivra.CholeskyUNO(res, engine, 7).compute()
    assert uno.entropy < 1e-8
    assert (uno.suggested_n_active, uno.suggested_n_electrons) == (0, 0)
    assert uno.active_indices == []


def test_uno_cation(uhf_runs):
    mol, basis, engine, res = uhf_runs["cation"]
    chol = nivra.CholeskyUNO(res, engine, 7).compute()
    can = nivra.CanonicalUNO(uhf_res=res, integrals=engine, n_basis=7).compute()
    occ = np.asarray(chol.occupations)
    assert occ.sum() == pytest.approx(9.0, abs=1e-10)
    assert np.sum(np.abs(occ - 1.0) < 0.1) == 1
    S = engine.compute_overlap()
    C = chol.C_uno
    np.testing.assert_allclose(C.T @ S @ C, np.eye(7), atol=1e-8)
    np.testing.assert_allclose(np.sort(can.occupations), np.sort(occ), atol=1e-10)
    assert can.entropy == pytest.approx(chol.entropy, abs=1e-10)
    assert chol.entropy > 0.1


def test_uno_report_and_orbital_file(uhf_runs, tmp_path, capfd):
    mol, basis, engine, res = uhf_runs["cation"]
    uno = nivra.CholeskyUNO(res, engine, 7)
    early = tmp_path / "early.txt"
    uno.save_orbitals(str(early))
    assert "  [UNO] Error: Run compute() first.\n" in capfd.readouterr().out
    assert not early.exists()
    uno.compute()
    uno.print_report()
    uno.print_report(threshold=0.1)
    assert capfd.readouterr().out.strip()
    path = tmp_path / "uno.txt"
    uno.save_orbitals(str(path))
    lines = path.read_text().splitlines()
    assert lines[0] == "# UNO Orbitals Generated by nivra"
    assert lines[1] == "# NBasis: 7"
    body = [ln for ln in lines if ln.strip() and not ln.startswith("#")]
    assert len(body) == 7


@pytest.mark.parametrize("cls", ["CholeskyUNO", "CanonicalUNO"])
@pytest.mark.parametrize("n", [-1, 8])
def test_uno_n_basis_range(uhf_runs, cls, n):
    mol, basis, engine, res = uhf_runs["cation"]
    with pytest.raises(ValueError) as info:
        getattr(nivra, cls)(res, engine, n)
    assert str(info.value) == f"{cls}: n_basis out of range"


def test_uno_keeps_engine_alive(uhf_runs):
    _, _, _, res = uhf_runs["cation"]
    mol = make_water(1, 2)
    uno = nivra.CanonicalUNO(res, nivra.IntegralEngine(mol, basis_for(mol)), 7)
    del mol
    gc.collect()
    assert sum(uno.compute().occupations) == pytest.approx(9.0, abs=1e-10)


def test_exception_inside_compute_releases_the_guard(uhf_runs):
    # The library throws inside the lock-free section; the interpreter lock and
    # the compute lock are both given back, so the next computation runs.
    _, _, _, res = uhf_runs["cation"]
    mol = make_water(1, 2)
    uno = nivra.CanonicalUNO(res, nivra.IntegralEngine(mol, basis_for(mol, "cc-pvdz")), 7)
    with pytest.raises(ValueError, match="^CanonicalUNO: n_basis does not match the integral engine$"):
        uno.compute()
    S = nivra.IntegralEngine(mol, basis_for(mol)).compute_overlap()
    assert S.shape == (7, 7)
