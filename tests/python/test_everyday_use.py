"""The package as a chemist uses it: output that follows sys.stdout / sys.stderr,
help texts, type stubs, readable reprs, basis sets found by name, the version.

Reference energies: psi4 1.3.2 (tests/reference/python_water.in): water STO-3G RHF
-74.942079928192 Eh, OMP2 -74.991471296365 Eh.
"""

import ast
import contextlib
import enum
import io
import os
import pathlib
import pydoc
import re
import shutil
import subprocess
import sys
import threading

import numpy
import pytest

import nivra
from conftest import BASIS_DIR, REPO, basis_for, make_water, quiet_mp2, quiet_scf

RHF_STO3G = "-74.9420799282"  # psi4, as the SCF's final block prints it (10 decimals)
OMP2_STO3G = "-74.99147130"  # psi4 -74.991471296365, as OMP2's iteration lines print it

PUBLIC = sorted(n for n in dir(nivra) if not n.startswith("_"))
CLASSES = [getattr(nivra, n) for n in PUBLIC if isinstance(getattr(nivra, n), type)]


def _rhf_output():
    mol = make_water()
    basis = basis_for(mol)
    engine = nivra.IntegralEngine(mol, basis)
    cfg = quiet_scf()
    cfg.print_level = 1
    return nivra.RHF(mol, basis, engine, cfg).compute()


def _omp2_output():
    mol = make_water()
    basis = basis_for(mol)
    engine = nivra.IntegralEngine(mol, basis)
    rhf = nivra.RHF(mol, basis, engine, quiet_scf()).compute()
    cfg = nivra.MP2Config()  # print_level 1: one line per iteration
    return nivra.OMP2(mol, basis, engine, rhf, cfg).compute()


def _in_worker_thread(run):
    out = {}

    def work():
        out["result"] = run()

    t = threading.Thread(target=work)
    t.start()
    t.join()
    return out["result"]


# --- output ---------------------------------------------------------------

@pytest.mark.parametrize(
    "run, expected",
    [(_rhf_output, "Total Energy      : " + RHF_STO3G + " Ha"), (_omp2_output, OMP2_STO3G)],
    ids=["rhf", "omp2"],
)
@pytest.mark.parametrize("thread", ["main", "worker"])
def test_library_output_follows_redirected_stdout(run, expected, thread, capfd):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        result = _in_worker_thread(run) if thread == "worker" else run()
    assert result.converged
    text = buf.getvalue()
    assert expected in text
    assert text.endswith("\n")  # complete lines only
    # Nothing went around the redirection to the process's own stdout.
    assert expected not in capfd.readouterr().out


def test_scf_iteration_table_is_captured_whole():
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        res = _rhf_output()
    lines = buf.getvalue().splitlines()
    header = lines.index(" Iter       Energy (Ha)        Delta E    Delta P")
    rows = [ln for ln in lines[header + 1:] if re.match(r"^ +\d+ +-?\d+\.\d{10} ", ln)]
    assert len(rows) == res.iterations
    assert rows[-1].split()[1] == RHF_STO3G


def test_library_errors_follow_redirected_stderr(water, tmp_path):
    buf = io.StringIO()
    with contextlib.redirect_stderr(buf), pytest.raises(RuntimeError):
        nivra.BasisSet("sto-3g", water, str(tmp_path))
    assert buf.getvalue() == "Error: Cannot open basis file: " + str(tmp_path / "sto-3g.gbs") + "\n"


def test_output_of_a_script_reaches_its_stdout_and_exit_is_clean(tmp_path):
    # A daemon thread still computing when the interpreter shuts down must not
    # crash it: output falls back to the process streams once exit begins.
    script = (
        "import sys, threading\n"
        f"sys.path.insert(0, {str(REPO / 'tests' / 'python')!r})\n"
        "from conftest import make_water, basis_for, quiet_scf\n"
        "import nivra\n"
        "mol = make_water(); basis = basis_for(mol); eng = nivra.IntegralEngine(mol, basis)\n"
        "cfg = quiet_scf(); cfg.print_level = 1\n"
        "nivra.RHF(mol, basis, eng, cfg).compute()\n"
        "def loop():\n"
        "    while True:\n"
        "        nivra.RHF(mol, basis, nivra.IntegralEngine(mol, basis), cfg).compute()\n"
        "threading.Thread(target=loop, daemon=True).start()\n"
        "print('done', flush=True)\n"
    )
    package_dir = str(pathlib.Path(nivra.__file__).resolve().parents[1])
    env = dict(os.environ, OMP_NUM_THREADS="2", PYTHONPATH=package_dir)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=env, cwd=tmp_path, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "Total Energy      : " + RHF_STO3G + " Ha" in proc.stdout
    assert "done\n" in proc.stdout


# --- help and docstrings --------------------------------------------------

def _members(cls):
    """Methods and properties, and __init__ where the class has constructors."""
    for key, member in vars(cls).items():
        if not key.startswith("_") or (key == "__init__" and hasattr(member, "__nb_signature__")):
            yield key, member


@pytest.mark.parametrize("name", PUBLIC)
def test_every_public_name_has_help(name):
    obj = getattr(nivra, name)
    assert (obj.__doc__ or "").strip(), name
    text = pydoc.plain(pydoc.render_doc(obj))
    assert "nivra::" not in text and "std::" not in text and "Eigen::" not in text, text
    if isinstance(obj, type) and issubclass(obj, enum.Enum):
        for member in obj:
            assert member.__doc__.strip(), member
    elif isinstance(obj, type):
        for key, member in _members(obj):
            doc = member.__doc__ or ""
            if not isinstance(member, property):
                doc = doc.split("\n", 1)[1] if "\n" in doc else ""  # drop the signature line
            assert doc.strip(), f"{name}.{key}"


@pytest.mark.parametrize(
    "obj, text",
    [
        (nivra.SCFResult.energy_total, "Hartree"),
        (nivra.SCFResult.C_alpha, "(nbf, nmo)"),
        (nivra.Atom.x, "bohr"),
        (nivra.GradientResult.gradient, "Hartree/bohr"),
        (nivra.UNOResult.entropy, "nats"),
    ],
    ids=["energy", "shape", "length", "gradient", "entropy"],
)
def test_docstrings_give_units_and_shapes(obj, text):
    assert text in obj.__doc__


def test_list_of_records_signature_uses_python_names():
    # PT2Amplitudes is registered after CASPT2Result; the field still names it.
    (getter,) = nivra.CASPT2Result.amplitudes.fget.__nb_signature__
    assert getter[0] == "def amplitudes(self) -> list[PT2Amplitudes]"
    (setter,) = nivra.CASPT2Result.amplitudes.fset.__nb_signature__
    assert "list[PT2Amplitudes]" in setter[0]


# --- type stubs -----------------------------------------------------------

def test_stub_and_marker_beside_the_module():
    pkg = pathlib.Path(nivra.__file__).parent
    assert (pkg / "py.typed").is_file()
    tree = ast.parse((pkg / "_nivra.pyi").read_text())
    declared = {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    declared |= {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    # Every public name of the module, the exported SymOpType members included.
    assert declared == set(PUBLIC) - {"__version__"}
    rhf = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "SCFResult")
    getter = next(f for f in rhf.body if isinstance(f, ast.FunctionDef) and f.name == "C_alpha")
    assert "NDArray[numpy.float64]" in ast.unparse(getter.returns)


# --- reprs ----------------------------------------------------------------

def _molecule(atoms, charge=0, multiplicity=1):
    mol = nivra.Molecule(charge, multiplicity)
    for i, z in enumerate(atoms):
        mol.add_atom(z, 0.0, 0.0, 2.0 * i)
    return mol


@pytest.mark.parametrize(
    "obj, text",
    [
        (make_water(), "<nivra.Molecule H2O charge=0 multiplicity=1 atoms=3>"),
        (make_water(1, 2), "<nivra.Molecule H2O charge=1 multiplicity=2 atoms=3>"),
        (_molecule([1, 6, 1, 1, 1]), "<nivra.Molecule CH4 charge=0 multiplicity=1 atoms=5>"),
        (_molecule([7, 1, 1, 1]), "<nivra.Molecule H3N charge=0 multiplicity=1 atoms=4>"),
        (_molecule([8, 6, 17, 17]), "<nivra.Molecule CCl2O charge=0 multiplicity=1 atoms=4>"),
        (nivra.Molecule(), "<nivra.Molecule (no atoms) charge=0 multiplicity=1 atoms=0>"),
        (nivra.Atom(8, 0.0, -0.5, 1.25), "<nivra.Atom O at (0.000000, -0.500000, 1.250000) bohr>"),
        (nivra.BasisSet("cc-pVDZ", make_water(), BASIS_DIR), "<nivra.BasisSet cc-pVDZ functions=24 shells=12>"),
        (nivra.SCFResult(), "<nivra.SCFResult energy_total=0.0000000000 Eh converged=False iterations=0 n_occ=(0, 0)>"),
        (nivra.MP2Result(), "<nivra.MP2Result energy_total=0.0000000000 Eh energy_mp2_corr=0.0000000000 Eh converged=False iterations=0>"),
        (nivra.SACASResult(), "<nivra.SACASResult e_avg=0.0000000000 Eh states=0 converged=False iterations=0>"),
        (nivra.CASPT2Result(), "<nivra.CASPT2Result e_total=[] Eh states=0>"),
        (nivra.UNOResult(), "<nivra.UNOResult suggested=CAS(0, 0) entropy=0.000000 orbitals=0>"),
        (nivra.FCIResult(), "<nivra.FCIResult determinants=0 converged=False iterations=0>"),
        (nivra.GradientResult(), "<nivra.GradientResult energy=0.0000000000 Eh atoms=0 max_gradient=0.000e+00 Eh/bohr>"),
        (nivra.OptResult(), "<nivra.OptResult final_energy=0.0000000000 Eh converged=False iterations=0>"),
        (nivra.ActiveSpace.CAS(4, 4, 7, 10), "CAS(4,4)"),
    ],
    ids=lambda v: v if isinstance(v, str) and not v.startswith("<") else None,
)
def test_repr(obj, text):
    assert repr(obj) == text


def test_repr_of_computed_results(water_rhf_sto3g):
    mol, basis, engine, rhf = water_rhf_sto3g
    assert repr(rhf) == (f"<nivra.SCFResult energy_total={RHF_STO3G} Eh converged=True "
                         f"iterations={rhf.iterations} n_occ=(5, 5)>")
    mp2 = nivra.OMP2(mol, basis, engine, rhf, quiet_mp2()).compute()
    shown = re.fullmatch(r"<nivra.MP2Result energy_total=(\S+) Eh energy_mp2_corr=(\S+) Eh "
                         r"converged=True iterations=(\d+)>", repr(mp2))
    assert shown, repr(mp2)
    assert float(shown.group(1)) == pytest.approx(-74.991471296365, abs=1e-8)  # psi4
    assert float(shown.group(2)) == pytest.approx(mp2.energy_mp2_corr, abs=1e-10)
    assert int(shown.group(3)) == mp2.iterations > 0
    grad = nivra.GradientResult()
    grad.energy = -1.5
    grad.gradient = numpy.array([0.0, 0.0, -0.25, 0.0, 0.0, 0.25])
    assert repr(grad) == "<nivra.GradientResult energy=-1.5000000000 Eh atoms=2 max_gradient=2.500e-01 Eh/bohr>"


# --- basis-set lookup -----------------------------------------------------

def _h2():
    return _molecule([1, 1])


@pytest.fixture
def elsewhere(tmp_path, monkeypatch):
    """A working directory without data/basis and no $NIVRA_BASIS_DIR."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("NIVRA_BASIS_DIR", raising=False)
    return tmp_path


def test_working_directory_comes_before_the_environment(elsewhere, monkeypatch):
    # A set named sto-3g in ./data/basis that is really 6-31G (2 functions per H).
    local = elsewhere / "data" / "basis"
    local.mkdir(parents=True)
    shutil.copy(pathlib.Path(BASIS_DIR) / "6-31g.gbs", local / "sto-3g.gbs")
    monkeypatch.setenv("NIVRA_BASIS_DIR", BASIS_DIR)
    assert nivra.BasisSet("sto-3g", _h2()).n_basis_functions() == 4
    # Sets missing in ./data/basis come from the environment's directory.
    assert nivra.BasisSet("cc-pVDZ", _h2()).n_basis_functions() == 10


def test_environment_directory_when_working_directory_has_none(elsewhere, monkeypatch):
    monkeypatch.setenv("NIVRA_BASIS_DIR", BASIS_DIR)
    assert nivra.BasisSet("sto-3g", _h2()).n_basis_functions() == 2


def test_error_names_places_and_closest_names(elsewhere, monkeypatch):
    with pytest.raises(RuntimeError) as info:
        nivra.BasisSet("sto-3g", _h2())
    text = str(info.value)
    assert text.startswith("Failed to read basis set: data/basis/sto-3g.gbs (searched: data/basis, ")
    assert "$NIVRA_BASIS_DIR is not set" in text

    monkeypatch.setenv("NIVRA_BASIS_DIR", BASIS_DIR)
    with pytest.raises(RuntimeError) as info:
        nivra.BasisSet("CC-PVDX", _h2())
    text = str(info.value)
    assert f"(searched: data/basis, $NIVRA_BASIS_DIR={BASIS_DIR}, " in text
    # Edit distances to cc-pvdx: cc-pvdz 1, cc-pvtz 2, cc-pvdz-ri 4.
    assert text.endswith("; closest available names: cc-pvdz, cc-pvtz, cc-pvdz-ri)")


def test_a_named_directory_is_the_only_place(elsewhere, monkeypatch):
    monkeypatch.setenv("NIVRA_BASIS_DIR", BASIS_DIR)
    with pytest.raises(RuntimeError, match=r"\(searched: [^,;]*; no basis set files found there\)$"):
        nivra.BasisSet("sto-3g", _h2(), str(elsewhere))


def test_names_still_cannot_leave_the_directory(elsewhere, monkeypatch):
    monkeypatch.setenv("NIVRA_BASIS_DIR", BASIS_DIR)
    with pytest.raises(ValueError, match="^Invalid basis set name: ../basis/sto-3g$"):
        nivra.BasisSet("../basis/sto-3g", _h2())


# --- version --------------------------------------------------------------

def test_version_is_the_project_version():
    cmake = (REPO / "CMakeLists.txt").read_text()
    project = re.search(r"project\(nivra VERSION (\d+\.\d+\.\d+)", cmake).group(1)
    assert nivra.__version__ == project
