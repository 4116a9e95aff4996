"""Views on record fields after the field is reassigned, and changes to a molecule
while another thread computes with it. Each case read freed memory or crashed
before: an earlier view must keep reading its own values (never another array's),
and a change must wait for the computation."""

import gc
import threading

import numpy as np
import pytest

import nivra
from conftest import BASIS_DIR, make_water, quiet_scf


def _churn():
    # Allocations of the same sizes that would reuse freed buffers.
    junk = [np.full(n, 7.0) for n in (3, 4, 5, 6) for _ in range(50)]
    gc.collect()
    return junk


@pytest.mark.parametrize(
    "old, new",
    [
        ([np.array([1.0, 2.0, 3.0])], [np.array([9.0, 8.0])]),                  # element resized
        ([np.array([1.0, 2.0, 3.0])], [np.zeros(3), np.zeros(3), np.zeros(3)]),  # list grows
        ([np.array([1.0, 2.0, 3.0]), np.ones(3)], []),                           # list emptied
    ],
    ids=["element_resized", "list_grows", "list_emptied"],
)
def test_vector_list_view_survives_reassignment(old, new):
    r = nivra.SACASResult()
    r.ci_vectors = old
    v = r.ci_vectors[0]
    r.ci_vectors = new
    junk = _churn()
    np.testing.assert_array_equal(v, old[0])
    assert len(r.ci_vectors) == len(new)
    del junk


def test_vector_list_same_shapes_write_into_earlier_views():
    r = nivra.SACASResult()
    r.rdm1_states = [np.eye(2), np.eye(2)]
    v = r.rdm1_states[1]
    r.rdm1_states = [np.zeros((2, 2)), np.full((2, 2), 3.0)]
    np.testing.assert_array_equal(v, np.full((2, 2), 3.0))


def test_matrix_view_survives_shape_change():
    r = nivra.SCFResult()
    r.C_alpha = np.arange(6.0).reshape(2, 3)
    v = r.C_alpha
    r.C_alpha = np.eye(4)
    junk = _churn()
    np.testing.assert_array_equal(v, np.arange(6.0).reshape(2, 3))
    np.testing.assert_array_equal(r.C_alpha, np.eye(4))
    del junk


def test_view_keeps_retired_storage_after_record_is_dropped():
    r = nivra.UNOResult()
    r.occupations = np.array([2.0, 1.0, 0.0])
    v = r.occupations
    r.occupations = np.array([1.5])
    del r
    gc.collect()
    _churn()
    np.testing.assert_array_equal(v, [2.0, 1.0, 0.0])


def test_determinant_view_survives_reassignment():
    res = nivra.FCI(nivra.CIIntegrals(), 0, 0, 0).compute()
    res.determinants = [nivra.Determinant([0, 1], [0]), nivra.Determinant([2], [1])]
    d0 = res.determinants[0]
    res.determinants = []
    _churn()
    assert (d0.n_alpha(), d0.n_beta()) == (2, 1)
    assert res.determinants == []


def test_amplitude_view_survives_reassignment():
    r = nivra.CASPT2Result()
    a = nivra.PT2Amplitudes()
    a.t2_core = [0.5, -0.25]
    r.amplitudes = [a]
    view = r.amplitudes[0]
    r.amplitudes = []
    _churn()
    assert view.t2_core == [0.5, -0.25]
    assert view.t2_active == []


def test_add_atom_waits_for_a_running_computation():
    # A thread computing while the molecule grows: the computation either sees the
    # molecule it was built for (and gives water's energy) or, when the change came
    # first, refuses the changed molecule. Never a crash or another number.
    for _ in range(12):
        water = make_water()
        basis = nivra.BasisSet("sto-3g", water, BASIS_DIR)
        engine = nivra.IntegralEngine(water, basis)
        scf = nivra.RHF(water, basis, engine, quiet_scf())
        out = {}

        def run():
            try:
                out["energy"] = scf.compute().energy_total
            except Exception as e:  # noqa: BLE001 - the type is checked below
                out["error"] = f"{type(e).__name__}: {e}"

        t = threading.Thread(target=run)
        t.start()
        for k in range(20):
            water.add_atom(1, 10.0 + k, 0.0, 0.0)
            water.nuclear_repulsion_energy()
        t.join()
        assert water.n_atoms() == 23
        if "energy" in out:
            assert out["energy"] == pytest.approx(-74.942079928192, abs=1e-8)  # psi4 1.3.2, tests/reference/python_water.in
        else:
            assert out["error"].startswith("RuntimeError: ") and "changed after construction" in out["error"], out
