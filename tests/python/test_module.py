"""Module start-up, registration order and exception mapping."""

import importlib
import sys

import pytest

import nivra
from nivra import _nivra

# The public names in registration order.
REGISTERED = [
    "ERITensor", "Atom", "Molecule", "AngularMomentum", "GaussianPrimitive", "Shell",
    "BasisSet", "IntegralEngine", "CholeskyDecompositionResult", "CholeskyERI", "SymOpType",
    "SymmetryOperation", "PointGroup", "UniqueShellPair", "PetiteList", "BasisSymmetrizer",
    "DIIS", "ShellPair", "Screening", "SCFConfig", "SCFResult", "export_fcidump", "UHF",
    "RHF", "ROHF", "MP2Config", "MP2Result", "RMP2", "UMP2", "OMP2", "Determinant",
    "CIIntegrals", "FCIResult", "FCI", "ActiveSpace", "UNOResult", "CholeskyUNO",
    "CanonicalUNO", "SACASConfig", "SACASResult", "CholeskySACASSCF", "CanonicalSACASSCF",
    "CASPT2Config", "CASPT2Result", "CholeskySACASPT2", "CanonicalSACASPT2", "GradientResult",
    "OptConfig", "OptResult", "PT2Amplitudes", "bohr_to_angstrom", "angstrom_to_bohr",
    "hartree_to_ev", "hartree_to_kcal",
]
SYMOP_MEMBERS = ["Identity", "Rotation", "Reflection", "Inversion", "ImproperRotation"]

CLASSES = [
    n for n in REGISTERED
    if isinstance(getattr(_nivra, n, None), type) and n not in ("AngularMomentum", "SymOpType")
]


def test_docstring():
    assert nivra.__doc__ == "NIVRA: Modern Quantum Chemistry Library"
    assert _nivra.__doc__ == "NIVRA: Modern Quantum Chemistry Library"


def test_public_names_are_the_registered_ones():
    public = sorted(n for n in dir(nivra) if not n.startswith("_"))
    assert len(REGISTERED) == 54
    assert public == sorted(REGISTERED + SYMOP_MEMBERS)


def test_registration_order():
    # Attributes are created in registration order; the SymOpType members follow it.
    names = [n for n in vars(_nivra) if not n.startswith("_")]
    expected = []
    for n in REGISTERED:
        expected.append(n)
        if n == "SymOpType":
            expected += SYMOP_MEMBERS
    assert names == expected


def test_enumerations():
    assert nivra.Inversion is nivra.SymOpType.Inversion
    assert [m.name for m in nivra.SymOpType] == SYMOP_MEMBERS
    assert [m.value for m in nivra.SymOpType] == [0, 1, 2, 3, 4]
    assert not hasattr(nivra, "S")
    assert nivra.AngularMomentum.S.value == 0
    assert [m.name for m in nivra.AngularMomentum] == ["S", "P", "D", "F", "G", "H"]
    assert nivra.AngularMomentum.H.value == 5


@pytest.mark.parametrize("name", CLASSES)
def test_classes_have_no_bound_base(name):
    cls = getattr(nivra, name)
    bases = [b for b in cls.__mro__[1:] if b is not object]
    # nanobind's common base object only.
    assert all(b.__module__ == "nanobind" for b in bases), bases


def test_second_import_reuses_the_module():
    assert importlib.import_module("nivra._nivra") is _nivra


def test_registration_python_error_becomes_import_error():
    sys.modules.pop("_nivra_init_pyerror", None)
    with pytest.raises(ImportError) as info:
        importlib.import_module("_nivra_init_pyerror")
    err = info.value
    assert str(err) == "Encountered an error while initializing the extension."
    assert isinstance(err.__cause__, LookupError)
    assert err.__context__ is err.__cause__
    assert str(err.__cause__) == "registration step failed on purpose"
    assert "_nivra_init_pyerror" not in sys.modules


def test_registration_cpp_exception_becomes_import_error():
    with pytest.raises(ImportError, match=r"^registration threw std::runtime_error$"):
        importlib.import_module("_nivra_init_stderror")
    assert "_nivra_init_stderror" not in sys.modules


def test_default_config_objects_are_per_overload():
    # Each SCF constructor overload has its own default SCFConfig object.
    defaults = []
    for overload in nivra.RHF.__init__.__nb_signature__:
        text = overload[0]
        assert "config" in text
        defaults.append(overload[2][-1])
    assert len(defaults) == 2 and defaults[0] is not defaults[1]
    assert all(isinstance(d, nivra.SCFConfig) for d in defaults)


def test_catalogue_size():
    # 122 properties and 397 function objects: constructors, methods, static
    # methods, module functions (one per overload), each property's getter
    # and setter, and the readable __repr__ of the 12 result and input records
    # (SCF, MP2, FCI, UNO, SA-CASSCF, CASPT2, gradient, optimiser, Cholesky
    # results; atoms, molecules, basis sets).
    props = funcs = 0
    for name in REGISTERED:
        obj = getattr(nivra, name)
        if name in ("AngularMomentum", "SymOpType"):
            continue
        if not isinstance(obj, type):
            funcs += len(obj.__nb_signature__)
            continue
        for key, member in vars(obj).items():
            if isinstance(member, property):
                props += 1
                funcs += 1 + (member.fset is not None)
            elif key == "__init__" or key == "__repr__" or not key.startswith("__"):
                funcs += len(getattr(member, "__nb_signature__", ()))
    assert (props, funcs) == (122, 397)
