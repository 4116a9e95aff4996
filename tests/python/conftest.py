"""Shared fixtures of the Python API tests.

The tests import the package from the build tree (PYTHONPATH=build/python, set by
the CTest test), never python/nivra of the source tree, and run from the
repository root, whose data/basis they pass explicitly.
"""

import os
import pathlib

import pytest

import nivra

REPO = pathlib.Path(__file__).resolve().parents[2]
BASIS_DIR = str(REPO / "data" / "basis")

# Water in the xy-plane, C2 axis along y (bohr).
WATER = [
    (8, 0.0, -0.143225816552, 0.0),
    (1, 1.638036840407, 1.136548822547, 0.0),
    (1, -1.638036840407, 1.136548822547, 0.0),
]


def pytest_sessionstart(session):
    build_dir = os.environ.get("NIVRA_BUILD_PYTHON_DIR")
    here = pathlib.Path(nivra.__file__).resolve()
    assert REPO / "python" not in here.parents, f"imported the source tree: {here}"
    if build_dir:
        assert pathlib.Path(build_dir).resolve() in here.parents, here


def make_water(charge=0, multiplicity=1):
    mol = nivra.Molecule(charge, multiplicity)
    for z, x, y, w in WATER:
        mol.add_atom(z, x, y, w)
    return mol


def basis_for(mol, name="sto-3g"):
    return nivra.BasisSet(name, mol, BASIS_DIR)


def quiet_scf(**fields):
    cfg = nivra.SCFConfig()
    cfg.print_level = 0
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


def quiet_mp2():
    cfg = nivra.MP2Config()
    cfg.print_level = 0
    return cfg


@pytest.fixture
def water():
    return make_water()


@pytest.fixture
def cation():
    return make_water(1, 2)


@pytest.fixture(scope="session")
def water_rhf_sto3g():
    """Converged STO-3G RHF of water: (molecule, basis, engine, result)."""
    mol = make_water()
    basis = basis_for(mol)
    engine = nivra.IntegralEngine(mol, basis)
    res = nivra.RHF(mol, basis, engine, quiet_scf()).compute()
    return mol, basis, engine, res


def counter_advances_during(compute, attempts=5):
    """True when a Python thread that only counts keeps making progress while
    compute() runs, i.e. compute released the interpreter lock. The counter
    notes the times of its progress; a call that holds the lock leaves a gap of
    about its own length, a releasing one only the interpreter's switch
    interval. Tried a few times, so a busy machine that does not schedule the
    counter for a while is not a failure."""
    import threading
    import time

    notes = []
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            notes.append(time.perf_counter())

    t = threading.Thread(target=counter)
    t.start()
    try:
        for _ in range(attempts):
            notes.clear()
            t0 = time.perf_counter()
            compute()
            t1 = time.perf_counter()
            inside = [t0] + [x for x in list(notes) if t0 < x < t1] + [t1]
            gap = max(b - a for a, b in zip(inside, inside[1:]))
            if gap < 0.5 * (t1 - t0):
                return True
        return False
    finally:
        stop.set()
        t.join()
