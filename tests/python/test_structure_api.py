"""Molecules, basis sets, symmetry, integrals, Cholesky vectors, DIIS and screening."""

import gc

import numpy as np
import pytest

import nivra
from conftest import BASIS_DIR, basis_for, make_water, quiet_scf

# psi4 1.3.2 (tests/reference/python_water.in).
E_NUC = 8.002367061811
E_RHF_STO3G = -74.942079928192


def test_molecule_accessors(water):
    assert water.n_atoms() == 3
    assert water.total_nuclear_charge() == 10
    assert water.n_electrons() == 10
    assert water.nuclear_repulsion_energy() == pytest.approx(E_NUC, abs=1e-10)
    water.set_charge(1)
    water.set_multiplicity(2)
    assert (water.charge(), water.multiplicity(), water.n_electrons()) == (1, 2, 9)
    atoms = water.atoms()
    assert [a.atomic_number for a in atoms] == [8, 1, 1]
    m = nivra.Molecule()
    m.add_atom(nivra.Atom(1, 0.0, 0.0, 0.0))
    m.add_atom(Z=1, x=0.0, y=0.0, z=1.4)
    assert m.nuclear_repulsion_energy() == pytest.approx(1 / 1.4, abs=1e-14)


def test_atoms_are_copies(water):
    a = water.atom(0)
    a.x = 5.0
    assert water.atom(0).x == 0.0
    atoms = water.atoms()
    atoms[1].y = 9.0
    assert water.atom(1).y == pytest.approx(1.136548822547)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda m, b: m.atom(3), "Molecule::atom: index out of range"),
        (lambda m, b: b.shell(b.n_shells()), "BasisSet::shell: index out of range"),
    ],
    ids=["Molecule.atom", "BasisSet.shell"],
)
def test_unchecked_indices_raise_index_error(water, call, text):
    with pytest.raises(IndexError, match=text):
        call(water, basis_for(water))


def test_negative_index_is_a_type_error(water):
    with pytest.raises(TypeError):
        water.atom(-1)


def test_basis_set(water):
    basis = basis_for(water, "cc-pvdz")
    assert basis.name() == "cc-pVDZ" or basis.name().lower() == "cc-pvdz"
    assert (basis.n_shells(), basis.n_basis_functions()) == (12, 24)
    sh = basis.shell(0)
    assert sh.angular_momentum == nivra.AngularMomentum.S
    assert sh.center == 0
    assert len(sh.primitives) > 1


def test_basis_set_missing_file(water, tmp_path):
    with pytest.raises(RuntimeError, match=r"^Failed to read basis set: "):
        nivra.BasisSet("no-such-basis", water, str(tmp_path))
    b = nivra.BasisSet()
    assert b.read_gbs(str(tmp_path / "none.gbs"), water) is False


def test_shell_primitives_are_views(water):
    basis = basis_for(water)
    sh = basis.shell(0)
    prims = sh.primitives
    prims[0].exponent = 1.25
    assert sh.primitives[0].exponent == 1.25
    assert basis.shell(0).primitives[0].exponent != 1.25  # shell() returned a copy
    del sh
    gc.collect()
    assert prims[0].exponent == 1.25  # the view keeps its shell alive


def test_hand_built_basis(water):
    basis = nivra.BasisSet()
    sh = nivra.Shell(nivra.AngularMomentum.S, 0, [0.0, 0.0, 0.0])
    basis.add_shell(sh)
    assert basis.n_shells() == 1 and basis.n_basis_functions() == 1


def test_one_electron_integrals(water):
    basis = basis_for(water)
    eng = nivra.IntegralEngine(water, basis)
    S, T, V = eng.compute_overlap(), eng.compute_kinetic(), eng.compute_nuclear()
    for M in (S, T, V):
        assert M.shape == (7, 7)
        np.testing.assert_allclose(M, M.T, atol=1e-14)
    np.testing.assert_allclose(np.diag(S), 1.0, atol=1e-10)
    assert np.all(np.linalg.eigvalsh(T) > 0)
    assert np.all(np.diag(V) < 0)


def test_eri_tensor(water):
    eng = nivra.IntegralEngine(water, basis_for(water))
    eri = eng.compute_eri()
    assert eri.shape() == (7, 7, 7, 7)
    assert eri.size() == 7**4
    assert [eri.dimension(k) for k in range(4)] == [7] * 4
    assert repr(eri) == "<nivra.ERITensor shape=(7, 7, 7, 7)>"
    with pytest.raises(IndexError, match="ERITensor::dimension"):
        eri.dimension(4)
    d = eng.compute_eri_diagonal()  # (pq|pq) at p*n + q
    assert d.shape == (49,) and np.all(d >= 0)
    col = eng.compute_eri_column(3 * 7 + 3)  # (pq|33)
    assert col.shape == (49,)
    assert col[3 * 7 + 3] == pytest.approx(d[3 * 7 + 3], abs=1e-12)
    assert "Compute diagonal ERI elements (pq|pq)" in nivra.IntegralEngine.compute_eri_diagonal.__doc__


def test_eri_copies_survive_other_engines(water, cation):
    # compute_eri hands out a copy of the process-wide tensor.
    a = nivra.IntegralEngine(water, basis_for(water)).compute_eri()
    chol = nivra.CholeskyERI(1e-12)
    first = chol.decompose(a).n_vectors
    nivra.IntegralEngine(water, basis_for(water, "6-31g")).compute_eri()
    assert nivra.CholeskyERI(1e-12).decompose(a).n_vectors == first


def test_cholesky_decompose_reconstructs(water):
    eng = nivra.IntegralEngine(water, basis_for(water))
    eri = eng.compute_eri()
    ch = nivra.CholeskyERI(1e-10)
    assert ch.reconstruct(0, 0, 0, 0) == 0.0  # nothing decomposed yet
    res = ch.decompose(eri)
    assert ch.is_decomposed() and ch.decomposed()
    assert res.n_vectors == ch.n_vectors()
    L = ch.get_L_mat()
    assert L.shape == (49, ch.n_vectors())
    # (00|00) from the vectors and from the tensor built the same way.
    L00 = L[0, :]
    assert ch.reconstruct(0, 0, 0, 0) == pytest.approx(L00 @ L00, abs=1e-12)
    assert ch.reconstruct(1, 2, 3, 4) == pytest.approx(L[1 * 7 + 2] @ L[3 * 7 + 4], abs=1e-12)
    with pytest.raises(IndexError):
        ch.reconstruct(7, 0, 0, 0)
    # Against the engine's own diagonal, and the permutational symmetry.
    diag = eng.compute_eri_diagonal()
    for p, q in [(0, 0), (1, 4), (6, 2)]:
        assert ch.reconstruct(p, q, p, q) == pytest.approx(diag[p * 7 + q], abs=1e-9)
    assert ch.reconstruct(1, 2, 3, 4) == pytest.approx(ch.reconstruct(4, 3, 2, 1), abs=1e-14)
    assert ch.reconstruct_full().shape() == (7, 7, 7, 7)


def test_cholesky_threshold_accessors():
    ch = nivra.CholeskyERI(1e-4)
    assert ch.threshold() == 1e-4
    ch.set_threshold(1e-6)
    assert ch.threshold() == 1e-6
    ch.set_print_level(0)
    assert nivra.CholeskyERI().threshold() == 1e-9
    assert "Run optimized direct Cholesky decomposition" in nivra.CholeskyERI.compute.__doc__


def test_cholesky_direct_and_L_copy(water):
    basis = basis_for(water)
    ch = nivra.CholeskyERI(basis, nivra.IntegralEngine(water, basis))
    ch.set_threshold(1e-10)
    ch.set_print_level(0)
    gc.collect()
    ch.compute()
    L = ch.get_L_mat()
    assert L.flags.owndata or L.base is not None
    n = ch.n_vectors()
    assert n > 0
    ch.set_threshold(1e-3)
    ch.compute()  # frees the old vectors; the copy taken before stays intact
    assert L.shape[1] == n
    eri = nivra.IntegralEngine(water, basis).compute_eri()
    ref = nivra.CholeskyERI(1e-10)
    ref.decompose(eri)
    assert ref.reconstruct(0, 1, 2, 3) == pytest.approx(L[0 * 7 + 1] @ L[2 * 7 + 3], abs=1e-9)


def test_point_group_and_petite_list(water):
    pg = nivra.PointGroup(water)
    assert pg.get_symbol() == "" and pg.get_order() == 0
    pg.detect()
    assert pg.get_symbol() == "C2v" and pg.get_order() == 4
    ops = pg.get_operations()
    assert ops[0].type == nivra.Identity
    ops[0].name = "renamed"
    assert pg.get_operations()[0].name == "renamed"
    aligned = pg.get_aligned_molecule()
    aligned.set_charge(3)
    assert pg.get_aligned_molecule().charge() == 0
    basis = basis_for(aligned)
    pl = nivra.PetiteList(basis, pg)
    assert pl.get_unique_pairs() == []
    pl.build()
    pairs = pl.get_unique_pairs()
    assert 0 < len(pairs) <= basis.n_shells() * (basis.n_shells() + 1) // 2
    assert sum(p.weight for p in pairs) == pytest.approx(basis.n_shells() * (basis.n_shells() + 1) / 2)


def test_petite_list_keeps_its_inputs_alive(water):
    pg = nivra.PointGroup(water)
    pg.detect()
    aligned = pg.get_aligned_molecule()
    pl = nivra.PetiteList(nivra.BasisSet("sto-3g", aligned, BASIS_DIR), nivra.PointGroup(aligned))
    gc.collect()
    pl.build()  # the point group given here was never detected: no operations
    assert pl.get_unique_pairs() is not None


def _symmetry_setup():
    pg = nivra.PointGroup(make_water())
    pg.detect()
    mol = pg.get_aligned_molecule()
    basis = basis_for(mol)
    pl = nivra.PetiteList(basis, pg)
    pl.build()
    return mol, basis, pg, pl


def test_symmetrize_in_place_and_idempotent():
    mol, basis, pg, pl = _symmetry_setup()
    sym = nivra.BasisSymmetrizer(basis, pg, pl)
    rng = np.random.default_rng(1)
    A = rng.standard_normal((7, 7))
    A = A + A.T
    assert sym.symmetrize(A) is None
    once = A.copy()
    assert not np.allclose(once, A + 1)  # sanity
    sym.symmetrize(A)
    np.testing.assert_allclose(A, once, atol=1e-12)
    # Symmetrising changed a random matrix, and works on any strides.
    B = rng.standard_normal((7, 7))
    B = B + B.T
    C = B.copy(order="C")
    sym.symmetrize(C)
    assert not np.allclose(C, B)
    big = np.zeros((14, 14))
    big[::2, ::2] = B
    sym.symmetrize(big[::2, ::2])
    np.testing.assert_allclose(big[::2, ::2], C, atol=1e-12)


def test_symmetrize_leaves_converged_fock_unchanged():
    mol, basis, pg, pl = _symmetry_setup()
    eng = nivra.IntegralEngine(mol, basis)
    res = nivra.RHF(mol, basis, eng, pg, pl, quiet_scf()).compute()
    assert res.energy_total == pytest.approx(E_RHF_STO3G, abs=1e-8)
    sym = nivra.BasisSymmetrizer(basis, pg, pl)
    F = np.array(res.F_alpha)
    sym.symmetrize(F)
    np.testing.assert_allclose(F, res.F_alpha, atol=1e-8)


@pytest.mark.parametrize(
    "arg, exc",
    [
        (np.zeros((6, 6)), ValueError),
        (np.zeros((7, 7), dtype=np.float32), TypeError),
        (np.zeros(7), TypeError),
        ([[0.0] * 7] * 7, TypeError),
        (np.zeros((7, 7)).view(), None),
    ],
    ids=["wrong-size", "float32", "1-D", "list", "plain"],
)
def test_symmetrize_argument_rules(arg, exc):
    mol, basis, pg, pl = _symmetry_setup()
    sym = nivra.BasisSymmetrizer(basis, pg, pl)
    if exc is None:
        sym.symmetrize(arg)
    else:
        with pytest.raises(exc):
            sym.symmetrize(arg)


def test_symmetrize_refuses_read_only_arrays():
    mol, basis, pg, pl = _symmetry_setup()
    sym = nivra.BasisSymmetrizer(basis, pg, pl)
    A = np.zeros((7, 7))
    A.flags.writeable = False
    with pytest.raises(TypeError):
        sym.symmetrize(A)


def test_diis():
    d = nivra.DIIS(max_vectors=4)
    with pytest.raises(RuntimeError, match="^DIIS::extrapolate: no stored iterations$"):
        d.extrapolate()
    F = np.diag([1.0, 2.0])
    err = np.array([[0.0, 0.1], [-0.1, 0.0]])
    P = np.eye(2)
    F0, e0 = F.copy(), err.copy()
    d.add_iteration(F, err, P)
    np.testing.assert_array_equal(F, F0)
    np.testing.assert_array_equal(err, e0)
    np.testing.assert_allclose(d.extrapolate(), F)
    with pytest.raises(ValueError, match="^DIIS::add_iteration: matrix size mismatch$"):
        d.add_iteration(np.eye(3), np.eye(3), np.eye(3))
    # Two iterations with errors e and -e: the extrapolation is their average.
    d.add_iteration(3 * F, -err, P)
    np.testing.assert_allclose(d.extrapolate(), 2 * F, atol=1e-12)
    d.clear()
    with pytest.raises(RuntimeError):
        d.extrapolate()


def test_screening(water):
    basis = basis_for(water)
    scr = nivra.Screening(basis)
    scr.reset()
    scr.compute(nivra.IntegralEngine(water, basis))
    n = basis.n_shells()
    pairs = scr.get_significant_pairs(1e-12)
    assert len(pairs) == n * (n + 1) // 2
    assert scr.max_schwarz() == pytest.approx(max(p.max_val for p in pairs))
    assert scr.is_significant(0, 0, 0, 0, 1e-12)
    # Shell 0 is the oxygen 1s: Q(0, 0) = sqrt((00|00)).
    d00 = nivra.IntegralEngine(water, basis).compute_eri_diagonal()[0]
    assert scr.get_schwarz_val(0, 0) == pytest.approx(np.sqrt(d00), rel=1e-10)
    assert scr.get_schwarz_val(n, 0) == 0.0
    with pytest.raises(IndexError):
        scr.get_schwarz_val(-1, 0)
    with pytest.raises(IndexError):
        scr.is_significant(0, 0, n, 0, 1e-12)
    p = pairs[0]
    p.center = (1.0, 2.0, 3.0)
    assert p.center == (1.0, 2.0, 3.0)
    with pytest.raises(TypeError):
        p.center = (1.0, 2.0)


def test_objects_keep_their_references_alive(water):
    # Built from temporaries only: each object keeps what it refers to.
    ref_S = nivra.IntegralEngine(water, basis_for(water)).compute_overlap()
    eng = nivra.IntegralEngine(make_water(), basis_for(make_water()))
    scr = nivra.Screening(basis_for(make_water()))
    chol = nivra.CholeskyERI(basis_for(make_water()), nivra.IntegralEngine(make_water(),
                                                                          basis_for(make_water())))
    chol.set_print_level(0)
    mol, basis, pg, pl = _symmetry_setup()
    sym = nivra.BasisSymmetrizer(basis_for(mol), pg, nivra.PetiteList(basis_for(mol), pg))
    del mol, basis, pg, pl
    gc.collect()
    np.testing.assert_allclose(eng.compute_overlap(), ref_S, atol=1e-14)
    scr.compute(eng)
    assert scr.max_schwarz() > 0
    chol.compute()
    assert chol.n_vectors() > 0
    A = np.eye(7)
    sym.symmetrize(A)
    np.testing.assert_allclose(A, np.eye(7), atol=1e-12)
