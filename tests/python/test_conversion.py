"""Value conversion at the boundary: scalars, arrays, sequences, views and copies."""

import numpy as np
import pytest

import nivra
from conftest import BASIS_DIR, basis_for, make_water


@pytest.mark.parametrize(
    "args, ok",
    [
        ((0, 1), True),
        ((True, 2), True),      # bool goes through int()
        ((1.0, 2), False),      # a float is not an int
        ((-1, 2), True),
        ((2**31, 1), False),    # outside 32 bits: rejected, not wrapped
        ((None, 1), False),
    ],
    ids=["ints", "bool-charge", "float-charge", "negative", "overflow", "none"],
)
def test_int_parameters(args, ok):
    if ok:
        mol = nivra.Molecule(*args)
        assert mol.charge() == int(args[0]) and mol.multiplicity() == args[1]
    else:
        with pytest.raises(TypeError):
            nivra.Molecule(*args)


def test_float_parameters_accept_ints_and_float_likes():
    class Half:
        def __float__(self):
            return 0.5

    a = nivra.Atom(1, 2, Half(), 3.5)
    assert (a.x, a.y, a.z) == (2.0, 0.5, 3.5)
    assert isinstance(a.x, float)


def test_bool_field_accepts_only_bools():
    cfg = nivra.SCFConfig()
    cfg.use_df = True
    assert cfg.use_df is True
    for bad in (1, 0, None, "yes"):
        with pytest.raises(TypeError):
            cfg.use_df = bad
    assert cfg.use_df is True


def test_string_field_round_trip_utf8():
    cfg = nivra.SCFConfig()
    cfg.aux_basis_name = "αβ-basis"
    assert cfg.aux_basis_name == "αβ-basis"


@pytest.mark.parametrize(
    "make",
    [
        lambda a: np.asfortranarray(a),
        lambda a: np.ascontiguousarray(a),
        lambda a: np.ascontiguousarray(a, dtype=np.float32),
        lambda a: a.astype(np.int64),
        lambda a: a[::1, ::1].T.copy().T,
    ],
    ids=["F-float64", "C-float64", "C-float32", "int64", "transposed-copy"],
)
def test_matrix_parameter_conversions(make):
    base = np.arange(12.0).reshape(3, 4)
    r = nivra.SCFResult()
    r.C_alpha = make(base)
    assert r.C_alpha.dtype == np.float64
    assert r.C_alpha.shape == (3, 4)
    np.testing.assert_array_equal(r.C_alpha, base)


def test_matrix_parameter_rejects_one_dimensional_arrays():
    r = nivra.SCFResult()
    with pytest.raises(TypeError):
        r.C_alpha = np.arange(4.0)
    assert r.C_alpha.shape == (0, 0)


def test_matrix_result_layout():
    r = nivra.SCFResult()
    r.C_alpha = np.arange(12.0).reshape(3, 4)
    v = r.C_alpha
    assert v.strides == (8, 24)
    assert v.flags.f_contiguous
    assert v.dtype == np.float64


def test_vector_field_round_trip():
    r = nivra.SCFResult()
    r.orbital_energies_alpha = np.array([1, 2, 3])
    v = r.orbital_energies_alpha
    assert v.shape == (3,) and v.strides == (8,)
    np.testing.assert_array_equal(v, [1.0, 2.0, 3.0])


@pytest.mark.parametrize("n, view", [(127, False), (128, True)], ids=["127-copy", "128-view"])
def test_value_results_copy_below_128_elements(n, view):
    # A matrix returned by value: below 128 elements a copy, from 128 on a view
    # on the moved result, owned through the array's base.
    F = np.arange(float(n)).reshape(1, n)
    d = nivra.DIIS()
    d.add_iteration(F, np.zeros((1, n)), np.zeros((1, n)))
    out = d.extrapolate()
    assert out.shape == (1, n)
    np.testing.assert_array_equal(out, F)
    assert out.flags.owndata is (not view)
    if view:
        assert out.base is not None
    out[0, 0] = -1.0
    np.testing.assert_array_equal(d.extrapolate(), F)  # nothing of the library changed


def test_engine_matrices_are_float64_fortran():
    water = make_water()
    S = nivra.IntegralEngine(water, basis_for(water, "cc-pvdz")).compute_overlap()
    assert S.shape == (24, 24) and S.dtype == np.float64 and S.flags.f_contiguous
    assert not S.flags.owndata
    np.testing.assert_allclose(np.diag(S), 1.0, atol=1e-12)


def test_sequences():
    assert nivra.Atom(8, 1.0, 2.0, 3.0).position() == [1.0, 2.0, 3.0]
    with pytest.raises(TypeError):
        nivra.Shell(nivra.AngularMomentum.P, 0, [0.0, 1.0])
    s = nivra.Shell(nivra.AngularMomentum.P, 0, (0.0, 0.0, 1.0))
    assert s.angular_momentum == nivra.AngularMomentum.P
    assert s.center == 0 and s.primitives == []
    lvl = nivra.Determinant([0, 1], [0]).excitation_level(nivra.Determinant([0, 2], [1]))
    assert lvl == (1, 1) and isinstance(lvl, tuple)
    d = nivra.Determinant([0, 1], [0])
    assert d.excitation_level(d) == (0, 0)


def test_none_is_refused_for_objects():
    mol = make_water()
    with pytest.raises(TypeError):
        nivra.BasisSet("sto-3g", None)
    with pytest.raises(TypeError):
        nivra.IntegralEngine(mol, None)


@pytest.mark.parametrize(
    "call",
    [
        lambda: nivra.PointGroup(arg=make_water()),
        lambda: nivra.CholeskyERI().set_threshold(threshold=1e-3),
        lambda: nivra.CholeskyERI().set_print_level(level=0),
        lambda: nivra.SACASConfig().set_equal_weights(n=2),
        lambda: nivra.bohr_to_angstrom(x=1.0),
    ],
    ids=["PointGroup", "set_threshold", "set_print_level", "set_equal_weights", "bohr_to_angstrom"],
)
def test_unnamed_arguments_are_positional_only(call):
    with pytest.raises(TypeError):
        call()


def test_named_arguments_accept_keywords():
    mol = nivra.Molecule(charge=0, multiplicity=1)
    mol.add_atom(Z=1, x=0.0, y=0.0, z=0.0)
    mol.add_atom(atom=nivra.Atom(atomic_number=1, x=0.0, y=0.0, z=1.4))
    basis = nivra.BasisSet(basis_name="sto-3g", mol=mol, basis_dir=BASIS_DIR)
    assert basis.n_basis_functions() == 2
    assert nivra.DIIS(max_vectors=3) is not None
    assert nivra.CholeskyERI(threshold=1e-5).threshold() == 1e-5
