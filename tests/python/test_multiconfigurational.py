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
    assert r.s_squared == []
    with pytest.raises(AttributeError):
        r.s_squared = [0.0]  # computed by the drivers, not set by callers
    r.rdm1_states = [np.eye(2), 2 * np.eye(3)]
    views = r.rdm1_states
    views[0][0, 1] = 7.0
    assert r.rdm1_states[0][0, 1] == 7.0
    del r
    gc.collect()
    assert views[1].shape == (3, 3)


# --- natural-orbital analyses ---------------------------------------------

from conftest import basis_for, counter_advances_during, make_water, quiet_scf  # noqa: E402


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


# --- SA-CASSCF --------------------------------------------------------------


E_CASCI_RHF = -74.954939183656   # CAS(4,4) CI on RHF orbitals, psi4 1.3.2
E_CASSCF = -75.008663912660      # CAS(4,4) CASSCF minimum, psi4 1.3.2 (h2o_sto3g_cas44_minimum.in)


@pytest.fixture(scope="module")
def rhf_water():
    mol = make_water()
    basis = basis_for(mol)
    engine = nivra.IntegralEngine(mol, basis)
    return mol, basis, engine, nivra.RHF(mol, basis, engine, quiet_scf()).compute()


def cas_config(max_iter=100, n_states=1):
    cfg = nivra.SACASConfig()
    cfg.print_level = 0
    cfg.max_iter = max_iter
    cfg.cholesky_thresh = 1e-10
    cfg.n_states = n_states
    return cfg


CAS44 = nivra.ActiveSpace(3, 4, 0, 4)


def test_one_iteration_is_cas_ci_on_rhf_orbitals(rhf_water):
    mol, basis, engine, rhf = rhf_water
    can = nivra.CanonicalSACASSCF(mol, basis, engine, CAS44, cas_config(max_iter=1)).compute(rhf)
    assert can.e_avg == pytest.approx(E_CASCI_RHF, abs=1e-8)
    chol = nivra.CholeskySACASSCF(mol, basis, engine, CAS44, cas_config(max_iter=1)).compute(rhf)
    assert chol.e_avg == pytest.approx(can.e_avg, abs=1e-7)


@pytest.mark.parametrize("cls", ["CanonicalSACASSCF", "CholeskySACASSCF"])
def test_converged_casscf(rhf_water, cls):
    mol, basis, engine, rhf = rhf_water
    res = getattr(nivra, cls)(mol, basis, engine, CAS44, cas_config()).compute(rhf)
    assert res.converged
    assert res.e_avg == pytest.approx(E_CASSCF, abs=1e-6)
    assert res.state_energies == [pytest.approx(res.e_avg, abs=1e-12)]
    D = res.rdm1_states[0]
    assert D.shape == (4, 4)
    assert np.trace(D) == pytest.approx(4.0, abs=1e-10)
    np.testing.assert_allclose(D, D.T, atol=1e-10)
    assert res.C_mo.shape == (7, 7)
    assert len(res.orbital_energies) == 7
    assert len(res.ci_vectors) == 1 and np.linalg.norm(res.ci_vectors[0]) == pytest.approx(1.0)
    assert res.s_squared == [pytest.approx(0.0, abs=1e-8)]  # a singlet


def test_compute_from_result_or_orbitals(rhf_water):
    mol, basis, engine, rhf = rhf_water
    cas = nivra.CanonicalSACASSCF(mol=mol, basis=basis, integrals=engine, active_space=CAS44,
                                  config=cas_config())
    a = cas.compute(initial_guess=rhf)
    b = cas.compute(initial_orbitals=rhf.C_alpha)
    assert b.e_avg == pytest.approx(a.e_avg, abs=1e-10)
    np.testing.assert_allclose(b.rdm1_states[0], a.rdm1_states[0], atol=1e-8)
    c = nivra.CholeskySACASSCF(mol, basis, engine, CAS44, cas_config()).compute(
        np.asfortranarray(rhf.C_alpha))
    assert c.e_avg == pytest.approx(a.e_avg, abs=1e-7)


def test_cholesky_sacasscf_with_vectors_from_cholesky_eri(rhf_water):
    mol, basis, engine, rhf = rhf_water
    ch = nivra.CholeskyERI(1e-10)
    ch.set_print_level(0)
    ch.decompose(engine.compute_eri())
    L = ch.get_L_mat()
    vectors = [L[:, k] for k in range(L.shape[1])]
    res = nivra.CholeskySACASSCF(mol, basis, engine, CAS44, cas_config(), vectors).compute(rhf)
    assert res.e_avg == pytest.approx(E_CASSCF, abs=1e-6)


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda m, b, e, r: nivra.CholeskySACASSCF(m, b, e, CAS44, cas_config(), [np.ones(5)]
                                                   ).compute(r), r"n_basis\^2"),
        (lambda m, b, e, r: nivra.CanonicalSACASSCF(m, b, e, CAS44, cas_config()
                                                    ).compute(np.eye(3)), "initial orbitals"),
        (lambda m, b, e, r: nivra.CholeskySACASSCF(m, b, e, CAS44, cas_config()
                                                   ).compute(np.eye(3)), "initial orbitals"),
    ],
    ids=["vector-length", "canonical-orbitals-shape", "cholesky-orbitals-shape"],
)
def test_sacasscf_refuses_wrong_sizes(rhf_water, build, text):
    mol, basis, engine, rhf = rhf_water
    with pytest.raises(ValueError, match=text):
        build(mol, basis, engine, rhf)


def test_weights(rhf_water):
    mol, basis, engine, rhf = rhf_water
    cfg = cas_config(n_states=2)
    assert cfg.weights == []  # empty: equal weights
    res = nivra.CanonicalSACASSCF(mol, basis, engine, CAS44, cfg).compute(rhf)
    assert len(res.state_energies) == 2
    assert res.e_avg == pytest.approx(sum(res.state_energies) / 2, abs=1e-10)
    cfg.weights = [1.0]
    with pytest.raises(ValueError):
        nivra.CanonicalSACASSCF(mol, basis, engine, CAS44, cfg).compute(rhf)


def test_sacasscf_keeps_engine_molecule_and_basis(rhf_water):
    _, _, _, rhf = rhf_water
    mol = make_water()
    basis = basis_for(mol)
    cas = nivra.CanonicalSACASSCF(mol, basis, nivra.IntegralEngine(mol, basis), CAS44, cas_config())
    del mol, basis
    gc.collect()
    assert cas.compute(rhf).e_avg == pytest.approx(E_CASSCF, abs=1e-6)


def test_counter_thread_runs_during_cholesky_sacasscf(rhf_water):
    mol, basis, engine, rhf = rhf_water
    cas = nivra.CholeskySACASSCF(mol, basis, engine, CAS44, cas_config(n_states=3))
    assert counter_advances_during(lambda: cas.compute(rhf))


# --- SA-CASPT2 --------------------------------------------------------------

CAS22 = nivra.ActiveSpace(4, 2, 1, 2)


def test_caspt2_records():
    c = nivra.CASPT2Config()
    assert c.use_tblis is True and c.shift == 0.0
    with pytest.raises(TypeError):
        c.use_tblis = 1
    r = nivra.CASPT2Result()
    assert (r.e_cas, r.e_pt2, r.e_total, r.amplitudes) == ([], [], [], [])
    a = nivra.PT2Amplitudes()
    assert a.t2_core == [] and a.t2_semi2 == []


@pytest.fixture(scope="module")
def sa_cas22(rhf_water):
    mol, basis, engine, rhf = rhf_water
    res = nivra.CanonicalSACASSCF(mol, basis, engine, CAS22, cas_config(n_states=2)).compute(rhf)
    assert res.converged
    return res


def pt2_config():
    cfg = nivra.CASPT2Config()
    cfg.print_level = 0
    return cfg


def test_caspt2_canonical_and_cholesky_agree(rhf_water, sa_cas22):
    mol, basis, engine, rhf = rhf_water
    can = nivra.CanonicalSACASPT2(sacas_result=sa_cas22, integrals=engine, basis=basis,
                                  active_space=CAS22, config=pt2_config()).compute()
    ch = nivra.CholeskyERI(1e-10)
    ch.set_print_level(0)
    ch.decompose(engine.compute_eri())
    L = ch.get_L_mat()
    vectors = [L[:, k] for k in range(L.shape[1])]
    chol = nivra.CholeskySACASPT2(sa_cas22, vectors, 7, CAS22, pt2_config()).compute()
    assert len(can.e_total) == 2 and len(chol.e_total) == 2
    for s in range(2):
        assert can.e_cas[s] == pytest.approx(sa_cas22.state_energies[s], abs=1e-10)
        assert can.e_total[s] == pytest.approx(can.e_cas[s] + can.e_pt2[s], abs=1e-12)
        assert can.e_pt2[s] < 0
        assert chol.e_total[s] == pytest.approx(can.e_total[s], abs=1e-7)
    amps = can.amplitudes
    assert len(amps) == 2 and isinstance(amps[0], nivra.PT2Amplitudes)
    assert "Compute CASPT2 without precomputed MO integrals" in nivra.CholeskySACASPT2.compute.__doc__


def test_caspt2_without_orbital_energies(rhf_water, sa_cas22, capfd):
    mol, basis, engine, rhf = rhf_water
    bare = nivra.SACASResult()
    bare.C_mo = sa_cas22.C_mo
    bare.state_energies = sa_cas22.state_energies
    bare.ci_vectors = sa_cas22.ci_vectors
    bare.rdm1_states = sa_cas22.rdm1_states
    with pytest.raises(RuntimeError) as info:
        nivra.CholeskySACASPT2(bare, [np.zeros(49)], 7, CAS22, pt2_config()).compute()
    assert str(info.value) == "Error: Orbital energies not found in SACASResult."
    res = nivra.CanonicalSACASPT2(bare, engine, basis, CAS22, pt2_config()).compute()
    assert res.e_total == []
    assert "Error: Orbital energies missing in SACASResult." in capfd.readouterr().err


def test_canonical_caspt2_keeps_its_basis(rhf_water, sa_cas22):
    mol, basis, engine, rhf = rhf_water
    ref = nivra.CanonicalSACASPT2(sa_cas22, engine, basis, CAS22, pt2_config()).compute()
    b = basis_for(mol)
    pt2 = nivra.CanonicalSACASPT2(sa_cas22, nivra.IntegralEngine(mol, b), b, CAS22, pt2_config())
    del b
    gc.collect()
    assert pt2.compute().e_total == pytest.approx(ref.e_total, abs=1e-12)


def test_list_of_matrices_assignment_keeps_same_shape_views():
    r = nivra.SACASResult()
    r.rdm1_states = [np.zeros((2, 2))]
    v = r.rdm1_states[0]
    r.rdm1_states = [np.eye(2)]
    np.testing.assert_array_equal(v, np.eye(2))
