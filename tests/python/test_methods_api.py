"""SCF, MP2 and full CI from Python, against psi4 1.3.2 reference energies
(tests/reference/python_water.in): water at the geometry of conftest.WATER,
conventional integrals, all electrons correlated."""

import gc
import threading

import numpy as np
import pytest

import nivra
from conftest import BASIS_DIR, basis_for, counter_advances_during, make_water, quiet_mp2, quiet_scf

E_RHF_STO3G = -74.942079928192
E_MP2_CORR_STO3G = -0.049149636120
E_MP2_SS_STO3G = -0.003106221010
E_MP2_OS_STO3G = -0.046043415110
E_MP2_STO3G = -74.991229564312
E_RHF_DZ = -75.989795819918
E_MP2_DZ = -76.204143421335
E_UHF_CATION = -74.661784360456
E_UMP2_CATION = -74.697671651807
E_ROHF_CATION = -74.659251763736
E_OMP2_STO3G = -74.991471296365
TOL = 1e-8


def rhf(mol, basis, **cfg):
    return nivra.RHF(mol, basis, nivra.IntegralEngine(mol, basis), quiet_scf(**cfg)).compute()


@pytest.mark.parametrize("scf_type", ["incore", "direct"])
def test_rhf_sto3g(water, scf_type):
    res = rhf(water, basis_for(water), scf_type=scf_type)
    assert res.converged
    assert res.energy_total == pytest.approx(E_RHF_STO3G, abs=TOL)
    assert res.energy_nuclear == pytest.approx(8.002367061811, abs=1e-10)
    assert res.energy_electronic + res.energy_nuclear == pytest.approx(res.energy_total, abs=1e-12)
    assert (res.n_occ_alpha, res.n_occ_beta) == (5, 5)
    assert res.C_alpha.shape == (7, 7)


def test_rhf_with_symmetry(water):
    pg = nivra.PointGroup(water)
    pg.detect()
    assert pg.get_symbol() == "C2v"
    mol = pg.get_aligned_molecule()
    basis = basis_for(mol)
    pl = nivra.PetiteList(basis, pg)
    pl.build()
    engine = nivra.IntegralEngine(mol, basis)
    res = nivra.RHF(molecule=mol, basis=basis, integrals=engine, pg=pg, pl=pl,
                    config=quiet_scf()).compute()
    assert res.energy_total == pytest.approx(E_RHF_STO3G, abs=TOL)


def test_scf_energy_accessor_and_repeat(water):
    basis = basis_for(water)
    scf = nivra.RHF(water, basis, nivra.IntegralEngine(water, basis), quiet_scf())
    assert scf.energy() == pytest.approx(water.nuclear_repulsion_energy(), abs=1e-12)
    r1 = scf.compute()
    r2 = scf.compute()
    assert r1 is not r2
    r1.C_alpha[0, 0] = 99.0
    assert r2.C_alpha[0, 0] != 99.0
    assert scf.energy() == pytest.approx(E_RHF_STO3G, abs=TOL)


def test_scf_takes_temporaries(water):
    # The SCF object shares the engine it is given: the caller need not keep it.
    basis = basis_for(water)
    scf = nivra.RHF(water, basis, nivra.IntegralEngine(water, basis), quiet_scf())
    gc.collect()
    assert scf.compute().energy_total == pytest.approx(E_RHF_STO3G, abs=TOL)
    pg = nivra.PointGroup(water)
    pg.detect()
    mol = pg.get_aligned_molecule()
    b2 = basis_for(mol)
    pl = nivra.PetiteList(b2, pg)
    pl.build()
    scf = nivra.RHF(mol, b2, nivra.IntegralEngine(mol, b2), pg, pl, quiet_scf())
    del pg, pl
    gc.collect()
    assert scf.compute().energy_total == pytest.approx(E_RHF_STO3G, abs=TOL)


def test_rmp2_sto3g(water_rhf_sto3g):
    mol, basis, engine, ref = water_rhf_sto3g
    res = nivra.RMP2(mol, basis, engine, ref, quiet_mp2()).compute()
    assert res.energy_scf == pytest.approx(E_RHF_STO3G, abs=TOL)
    assert res.energy_mp2_corr == pytest.approx(E_MP2_CORR_STO3G, abs=TOL)
    assert res.energy_mp2_ss == pytest.approx(E_MP2_SS_STO3G, abs=TOL)
    assert res.energy_mp2_os == pytest.approx(E_MP2_OS_STO3G, abs=TOL)
    assert res.energy_total == pytest.approx(E_MP2_STO3G, abs=TOL)
    assert (res.n_occ_alpha, res.n_virt_alpha) == (5, 2)
    explicit = nivra.RMP2(mol, basis, engine, ref, quiet_mp2(), pg=None, pl=None).compute()
    assert explicit.energy_total == pytest.approx(res.energy_total, abs=1e-12)


def test_omp2_sto3g(water_rhf_sto3g):
    mol, basis, engine, ref = water_rhf_sto3g
    res = nivra.OMP2(mol, basis, engine, ref, quiet_mp2(), pg=None, pl=None).compute()
    assert res.converged
    assert res.energy_total == pytest.approx(E_OMP2_STO3G, abs=TOL)
    assert "Run OMP2 optimization" in nivra.OMP2.compute.__doc__


def test_exception_inside_omp2_compute(water_rhf_sto3g):
    # Factorised integrals need the SCF's Cholesky vectors, which an exact RHF
    # does not carry: the failure arrives as RuntimeError and the module stays usable.
    mol, basis, engine, ref = water_rhf_sto3g
    cfg = quiet_mp2()
    cfg.eri_method = "cholesky"
    with pytest.raises(RuntimeError):
        nivra.OMP2(mol, basis, engine, ref, cfg).compute()
    res = nivra.RMP2(mol, basis, engine, ref, quiet_mp2()).compute()
    assert res.energy_total == pytest.approx(E_MP2_STO3G, abs=TOL)


def test_mp2_keeps_molecule_and_basis_alive(water_rhf_sto3g):
    _, _, _, ref = water_rhf_sto3g
    mol = make_water()
    mp2 = nivra.RMP2(mol, basis_for(mol), nivra.IntegralEngine(mol, basis_for(mol)), ref,
                     quiet_mp2())
    del mol
    gc.collect()
    assert mp2.compute().energy_total == pytest.approx(E_MP2_STO3G, abs=TOL)


def test_water_cc_pvdz_rhf_and_rmp2(water):
    basis = basis_for(water, "cc-pvdz")
    engine = nivra.IntegralEngine(water, basis)
    ref = nivra.RHF(water, basis, engine, quiet_scf(scf_type="incore")).compute()
    assert ref.energy_total == pytest.approx(E_RHF_DZ, abs=TOL)
    res = nivra.RMP2(water, basis, engine, ref, quiet_mp2()).compute()
    assert res.energy_total == pytest.approx(E_MP2_DZ, abs=TOL)


def test_open_shell_cation(cation):
    basis = basis_for(cation)
    engine = nivra.IntegralEngine(cation, basis)
    uhf = nivra.UHF(cation, basis, engine, 5, 4, quiet_scf()).compute()
    assert uhf.energy_total == pytest.approx(E_UHF_CATION, abs=TOL)
    assert (uhf.n_occ_alpha, uhf.n_occ_beta) == (5, 4)
    ump2 = nivra.UMP2(cation, basis, engine, uhf, quiet_mp2()).compute()
    assert ump2.energy_total == pytest.approx(E_UMP2_CATION, abs=TOL)
    rohf = nivra.ROHF(cation, basis, engine, n_alpha=5, n_beta=4, config=quiet_scf()).compute()
    assert rohf.energy_total == pytest.approx(E_ROHF_CATION, abs=TOL)


def test_open_shell_with_symmetry(cation):
    pg = nivra.PointGroup(cation)
    pg.detect()
    mol = pg.get_aligned_molecule()
    basis = basis_for(mol)
    pl = nivra.PetiteList(basis, pg)
    pl.build()
    engine = nivra.IntegralEngine(mol, basis)
    uhf = nivra.UHF(mol, basis, engine, pg, pl, 5, 4, quiet_scf()).compute()
    assert uhf.energy_total == pytest.approx(E_UHF_CATION, abs=TOL)
    rohf = nivra.ROHF(mol, basis, engine, pg, pl, 5, 4, quiet_scf()).compute()
    assert rohf.energy_total == pytest.approx(E_ROHF_CATION, abs=TOL)


def test_two_engines_alive_at_once(water, cation):
    # Each engine gets its own repulsion integrals although the library keeps one
    # tensor for the process.
    b0, b1 = basis_for(water), basis_for(cation)
    e0, e1 = nivra.IntegralEngine(water, b0), nivra.IntegralEngine(cation, b1)
    r0 = nivra.RHF(water, b0, e0, quiet_scf(scf_type="incore")).compute()
    r1 = nivra.UHF(cation, b1, e1, 5, 4, quiet_scf(scf_type="incore")).compute()
    m0 = nivra.RMP2(water, b0, e0, r0, quiet_mp2()).compute()
    m1 = nivra.UMP2(cation, b1, e1, r1, quiet_mp2()).compute()
    assert m0.energy_total == pytest.approx(E_MP2_STO3G, abs=TOL)
    assert m1.energy_total == pytest.approx(E_UMP2_CATION, abs=TOL)


@pytest.mark.parametrize(
    "build, exc, text",
    [
        (lambda m, b, e: nivra.RHF(make_water(1, 2), basis_for(make_water(1, 2)), e),
         RuntimeError, "CRITICAL: RHF requires an even number of electrons."),
        (lambda m, b, e: nivra.UHF(m, b, e, 4, 5), RuntimeError,
         "UHF Error: High spin assumption violated."),
        (lambda m, b, e: nivra.ROHF(m, b, e, 4, 5), RuntimeError,
         "ROHF Error: Alpha must be >= Beta."),
        (lambda m, b, e: nivra.UHF(m, b, e, 8, 2), ValueError, "SCF: electron counts out of range"),
        (lambda m, b, e: nivra.ROHF(m, b, e, 3, -1), ValueError,
         "SCF: electron counts out of range"),
        (lambda m, b, e: nivra.RHF(make_water(-6, 1), basis_for(make_water(-6, 1)), e),
         ValueError, "SCF: electron counts out of range"),
    ],
    ids=["rhf-odd", "uhf-alpha-lt-beta", "rohf-alpha-lt-beta", "uhf-too-many",
         "rohf-negative", "rhf-too-many"],
)
def test_scf_constructor_errors(water, build, exc, text):
    basis = basis_for(water)
    with pytest.raises(exc) as info:
        build(water, basis, nivra.IntegralEngine(water, basis))
    assert str(info.value) == text


def test_none_is_refused_by_scf_constructors(water):
    basis = basis_for(water)
    engine = nivra.IntegralEngine(water, basis)
    with pytest.raises(TypeError):
        nivra.RHF(water, basis, None)
    with pytest.raises(TypeError):
        nivra.RHF(water, basis, engine, None, None)
    with pytest.raises(TypeError):
        nivra.RMP2(water, basis, engine, nivra.SCFResult(), None)


def test_missing_basis_text(water, tmp_path):
    with pytest.raises(RuntimeError) as info:
        nivra.BasisSet("sto-3g", water, str(tmp_path))
    # A directory the caller names is the only place searched.
    assert str(info.value) == (
        "Failed to read basis set: " + str(tmp_path / "sto-3g.gbs")
        + " (searched: " + str(tmp_path) + "; no basis set files found there)"
    )


def _read_fcidump(path):
    text = open(path).read()
    header, body = text.split("&END") if "&END" in text else text.split("/", 1)
    norb = int(header.split("NORB=")[1].split(",")[0])
    h = np.zeros((norb, norb))
    g = {}
    ecore = 0.0
    for line in body.split("\n"):
        parts = line.split()
        if len(parts) != 5:
            continue
        v = float(parts[0])
        i, j, k, l = (int(x) for x in parts[1:])
        if i == j == k == l == 0:
            ecore = v
        elif k == l == 0:
            h[i - 1, j - 1] = h[j - 1, i - 1] = v
        else:
            i, j, k, l = i - 1, j - 1, k - 1, l - 1
            for a, b, c, d in [(i, j, k, l), (j, i, k, l), (i, j, l, k), (j, i, l, k),
                               (k, l, i, j), (l, k, i, j), (k, l, j, i), (l, k, j, i)]:
                g[(a, b, c, d)] = v
    return norb, h, g, ecore


def test_export_fcidump_rebuilds_rhf_energy(water_rhf_sto3g, tmp_path):
    mol, basis, engine, ref = water_rhf_sto3g
    path = tmp_path / "water.fcidump"
    assert nivra.export_fcidump(str(path), mol, ref, engine) is None
    norb, h, g, ecore = _read_fcidump(path)
    assert norb == 7
    occ = range(5)
    e = ecore + sum(2 * h[i, i] for i in occ)
    for i in occ:
        for j in occ:
            e += 2 * g.get((i, i, j, j), 0.0) - g.get((i, j, j, i), 0.0)
    assert e == pytest.approx(E_RHF_STO3G, abs=TOL)
    assert "Export SCF and Integral results to standard FCIDUMP format" in nivra.export_fcidump.__doc__


def test_counter_thread_runs_during_compute(water):
    basis = basis_for(water, "cc-pvdz")
    scf = nivra.RHF(water, basis, nivra.IntegralEngine(water, basis),
                    quiet_scf(scf_type="direct"))
    assert counter_advances_during(scf.compute)


def test_two_threads_give_single_thread_energies():
    def job(charge, mult, out):
        mol = make_water(charge, mult)
        basis = basis_for(mol)
        engine = nivra.IntegralEngine(mol, basis)
        if mult == 1:
            ref = nivra.RHF(mol, basis, engine, quiet_scf(scf_type="incore")).compute()
            out.append(nivra.RMP2(mol, basis, engine, ref, quiet_mp2()).compute().energy_total)
        else:
            ref = nivra.UHF(mol, basis, engine, 5, 4, quiet_scf(scf_type="incore")).compute()
            out.append(nivra.UMP2(mol, basis, engine, ref, quiet_mp2()).compute().energy_total)

    results = {k: [] for k in ("n", "c")}
    threads = []
    for _ in range(3):
        threads.append(threading.Thread(target=job, args=(0, 1, results["n"])))
        threads.append(threading.Thread(target=job, args=(1, 2, results["c"])))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    single_n, single_c = [], []
    job(0, 1, single_n)
    job(1, 2, single_c)
    assert len(results["n"]) == 3 and len(results["c"]) == 3
    for e in results["n"]:
        assert e == pytest.approx(single_n[0], abs=1e-10)
    for e in results["c"]:
        assert e == pytest.approx(single_c[0], abs=1e-10)
    assert single_n[0] == pytest.approx(E_MP2_STO3G, abs=TOL)
    assert single_c[0] == pytest.approx(E_UMP2_CATION, abs=TOL)


def test_determinants():
    d = nivra.Determinant()
    assert (d.n_alpha(), d.n_beta()) == (0, 0)
    d = nivra.Determinant(alpha_occ=[0, 1], beta_occ=[0])
    assert (d.n_alpha(), d.n_beta()) == (2, 1)
    with pytest.raises(ValueError, match="^Determinant: negative orbital index$"):
        nivra.Determinant([0, -1], [0])


@pytest.mark.parametrize(
    "args, text",
    [
        ((2, 3, 1), "Number of electrons exceeds number of orbitals"),
        ((2, 3, 0), "Number of electrons exceeds number of orbitals"),
        ((2, -1, 1), "Number of electrons must be non-negative"),
    ],
    ids=["3a1b", "3a0b", "negative"],
)
def test_fci_constructor_errors(args, text):
    with pytest.raises(ValueError) as info:
        nivra.FCI(nivra.CIIntegrals(), *args)
    assert str(info.value) == text


def test_fci_keeps_its_integrals_alive():
    fci = nivra.FCI(nivra.CIIntegrals(), 0, 0, 0)
    gc.collect()
    res = fci.compute()
    assert res.converged and len(res.determinants) == 1
    # Only e_nuc can be set from Python: blocks that do not cover the orbitals
    # are refused instead of read past.
    fci = nivra.FCI(nivra.CIIntegrals(), 2, 1, 1)
    gc.collect()
    with pytest.raises(ValueError, match="^FCI: integrals cover 0 orbitals, 2 requested$"):
        fci.compute()
