"""Record constructors, their defaults and field attributes."""

import gc

import numpy as np
import pytest

import nivra
from conftest import BASIS_DIR, make_water


@pytest.mark.parametrize(
    "cls, field, value",
    [
        ("SCFConfig", "max_iterations", 100),
        ("SCFConfig", "energy_threshold", 1e-10),
        ("SCFConfig", "density_threshold", 1e-8),
        ("SCFConfig", "diis_max_vectors", 8),
        ("SCFConfig", "print_level", 1),
        ("SCFConfig", "scf_type", "direct"),
        ("SCFConfig", "eri_method", "exact"),
        ("SCFConfig", "use_df", False),
        ("SCFConfig", "aux_basis_name", "cc-pVDZ-JKFIT"),
        ("MP2Config", "max_iterations", 50),
        ("MP2Config", "gradient_threshold", -1.0),
        ("MP2Config", "scf_type", "incore"),
        ("MP2Config", "eri_method", "exact"),
        ("MP2Config", "aux_basis_name", ""),
        ("SCFResult", "converged", False),
        ("SCFResult", "iterations", 0),
        ("SCFResult", "energy_total", 0.0),
        ("MP2Result", "energy_total", 0.0),
        ("MP2Result", "converged", False),
        ("FCIResult", "converged", False),
        ("CIIntegrals", "e_nuc", 0.0),
    ],
    ids=lambda v: str(v),
)
def test_record_defaults(cls, field, value):
    got = getattr(getattr(nivra, cls)(), field)
    assert got == value and type(got) is type(value)


def test_default_records_are_empty():
    r = nivra.SCFResult()
    assert r.C_alpha.shape == (0, 0)
    assert r.orbital_energies_alpha.shape == (0,)
    assert nivra.MP2Result().C_beta.shape == (0, 0)
    assert nivra.FCIResult().determinants == []
    d = nivra.Determinant()
    assert (d.n_alpha(), d.n_beta()) == (0, 0)
    m = nivra.Molecule()
    assert (m.n_atoms(), m.charge(), m.multiplicity()) == (0, 0, 1)
    assert m.nuclear_repulsion_energy() == 0.0
    m = nivra.Molecule(-1, 2)
    assert (m.charge(), m.multiplicity()) == (-1, 2)
    b = nivra.BasisSet()
    assert (b.name(), b.n_shells(), b.n_basis_functions()) == ("unknown", 0, 0)


def test_matrix_field_views_write_through():
    r = nivra.SCFResult()
    r.C_alpha = np.zeros((2, 2))
    v = r.C_alpha
    v[0, 1] = 3.0
    assert r.C_alpha[0, 1] == 3.0


def test_same_shape_assignment_updates_earlier_views():
    # The setter copies into the member's storage: a view taken before the
    # assignment shows the new values while the shape stays the same.
    r = nivra.SCFResult()
    r.C_alpha = np.zeros((3, 3))
    v = r.C_alpha
    X = np.arange(9.0).reshape(3, 3)
    r.C_alpha = X
    np.testing.assert_array_equal(v, X)


def test_shape_change_gives_new_storage():
    r = nivra.SCFResult()
    before = r.C_alpha
    r.C_alpha = np.eye(2)
    assert r.C_alpha.shape == (2, 2)
    assert before.shape == (0, 0)


def test_failed_write_leaves_member_unchanged():
    r = nivra.SCFResult()
    r.C_alpha = np.eye(2)
    with pytest.raises(TypeError):
        r.C_alpha = "not an array"
    np.testing.assert_array_equal(r.C_alpha, np.eye(2))


def test_view_keeps_record_alive():
    r = nivra.SCFResult()
    r.P_alpha = np.full((4, 4), 2.5)
    v = r.P_alpha
    del r
    gc.collect()
    np.testing.assert_array_equal(v, np.full((4, 4), 2.5))


def test_symmetry_operation_matrix_keeps_storage():
    pg = nivra.PointGroup(make_water())
    pg.detect()
    op = pg.get_operations()[1]
    v = op.matrix
    assert v.shape == (3, 3) and v.strides == (8, 24)
    op.matrix = np.eye(3)
    np.testing.assert_array_equal(v, np.eye(3))
    with pytest.raises(TypeError):
        op.matrix = np.eye(2)


def test_config_copies_are_independent():
    a = nivra.SCFConfig()
    a.max_iterations = 7
    assert nivra.SCFConfig().max_iterations == 100


def test_read_only_fields():
    water = make_water()
    eri = nivra.IntegralEngine(water, nivra.BasisSet("sto-3g", water, BASIS_DIR)).compute_eri()
    res = nivra.CholeskyERI(1e-8).decompose(eri)
    assert res.n_basis == 7 and res.converged is True and res.threshold == 1e-8
    assert res.n_vectors > 0 and res.compression_ratio > 0
    with pytest.raises(AttributeError):
        res.n_vectors = 3


def test_list_of_records_are_views():
    ints = nivra.CIIntegrals()
    res = nivra.FCI(ints, 0, 0, 0).compute()
    dets = res.determinants
    assert len(dets) == 1 and dets[0].n_alpha() == 0
    res.determinants = [nivra.Determinant([0], [1])]
    assert res.determinants[0].n_alpha() == 1


def test_gradient_and_optimiser_records():
    g = nivra.GradientResult()
    assert g.energy == 0.0 and g.gradient.shape == (0,)
    g.gradient = np.arange(6.0)
    v = g.gradient
    g.gradient = -np.arange(6.0)
    np.testing.assert_array_equal(v, -np.arange(6.0))
    assert nivra.OptConfig().max_iterations == 100
    r = nivra.OptResult()
    assert (r.converged, r.n_iterations, r.final_energy) == (False, 0, 0.0)
    for name in ("algorithm", "trust_radius"):
        assert not hasattr(nivra.OptConfig(), name)


@pytest.mark.parametrize(
    "fn, x, expected",
    [
        ("bohr_to_angstrom", 1.0, 0.529177210903),
        ("angstrom_to_bohr", 0.529177210903, 1.0),
        ("hartree_to_ev", 1.0, 27.211386245988),
        ("hartree_to_kcal", 1.0, 627.5094740631),
        ("hartree_to_kcal", 2, 2 * 627.5094740631),
    ],
    ids=["bohr", "angstrom", "ev", "kcal", "kcal-int"],
)
def test_unit_conversions(fn, x, expected):
    assert getattr(nivra, fn)(x) == pytest.approx(expected, rel=1e-15)


def test_unit_round_trip_and_docstrings():
    for x in (0.0, 1.0, 2.5, -3.7):
        assert nivra.angstrom_to_bohr(nivra.bohr_to_angstrom(x)) == pytest.approx(x)
    assert nivra.hartree_to_ev(1.0) == 27.211386245988
    assert "Convert Bohr to Angstrom" in nivra.bohr_to_angstrom.__doc__
    assert "Convert Angstrom to Bohr" in nivra.angstrom_to_bohr.__doc__
    assert "Convert Hartree to eV" in nivra.hartree_to_ev.__doc__
    assert "Convert Hartree to kcal/mol" in nivra.hartree_to_kcal.__doc__
    with pytest.raises(TypeError):
        nivra.hartree_to_ev(x=1.0)  # positional only
