// Atoms, molecules, shells, basis sets, point groups, petite lists and the
// basis symmetriser.

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <nanobind/eigen/dense.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/basis_symmetrizer.hpp"
#include "nivra/molecule/molecule.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"

namespace nivra::python {

void bind_atom(nb::module_& m) {
    nb::class_<Atom>(m, "Atom")
        .def(nb::init<int, double, double, double>(), nb::arg("atomic_number"), nb::arg("x"),
             nb::arg("y"), nb::arg("z"))
        .def_rw("atomic_number", &Atom::atomic_number)
        .def_rw("x", &Atom::x)
        .def_rw("y", &Atom::y)
        .def_rw("z", &Atom::z)
        .def("position", &Atom::position);
}

void bind_molecule(nb::module_& m) {
    nb::class_<Molecule>(m, "Molecule")
        .def(nb::init<>())
        .def(nb::init<int, int>(), nb::arg("charge"), nb::arg("multiplicity"))
        // Changes wait for a running computation, which may be reading this molecule
        // through its integral engine.
        .def("add_atom", nb::overload_cast<int, double, double, double>(&Molecule::add_atom),
             nb::arg("Z"), nb::arg("x"), nb::arg("y"), nb::arg("z"), nb::call_guard<Compute>())
        .def("add_atom", nb::overload_cast<Atom const&>(&Molecule::add_atom), nb::arg("atom"),
             nb::call_guard<Compute>())
        .def("n_atoms", &Molecule::n_atoms)
        .def(
            "atom",
            [](Molecule const& mol, std::size_t i) -> Atom {
                if (i >= mol.n_atoms()) throw std::out_of_range("Molecule::atom: index out of range");
                return mol.atom(i);
            },
            nb::arg("i"))
        .def("atoms", nb::overload_cast<>(&Molecule::atoms, nb::const_))
        .def("total_nuclear_charge", &Molecule::total_nuclear_charge)
        .def("n_electrons", &Molecule::n_electrons)
        .def("charge", &Molecule::charge)
        .def("set_charge", &Molecule::set_charge, nb::arg("q"), nb::call_guard<Compute>())
        .def("multiplicity", &Molecule::multiplicity)
        .def("set_multiplicity", &Molecule::set_multiplicity, nb::arg("m"), nb::call_guard<Compute>())
        .def("nuclear_repulsion_energy", &Molecule::nuclear_repulsion_energy);
}

void bind_angular_momentum(nb::module_& m) {
    nb::enum_<AngularMomentum>(m, "AngularMomentum")
        .value("S", AngularMomentum::S)
        .value("P", AngularMomentum::P)
        .value("D", AngularMomentum::D)
        .value("F", AngularMomentum::F)
        .value("G", AngularMomentum::G)
        .value("H", AngularMomentum::H);
}

void bind_gaussian_primitive(nb::module_& m) {
    nb::class_<GaussianPrimitive>(m, "GaussianPrimitive")
        .def(nb::init<double, double>(), nb::arg("exponent"), nb::arg("coefficient"))
        .def_rw("exponent", &GaussianPrimitive::exponent)
        .def_rw("coefficient", &GaussianPrimitive::coefficient);
}

void bind_shell(nb::module_& m) {
    nb::class_<Shell>(m, "Shell")
        .def(nb::init<AngularMomentum, int, std::array<double, 3> const&>(), nb::arg("am"),
             nb::arg("center"), nb::arg("center_pos"))
        .def_prop_ro("angular_momentum", &Shell::get_angular_momentum)
        .def_prop_ro("center", &Shell::get_center)
        // The primitives are views into the shell: editing one edits the shell.
        .def_prop_ro(
            "primitives",
            [](Shell& s) -> std::vector<GaussianPrimitive>& { return s.primitives; },
            nb::rv_policy::reference_internal);
}

void bind_basis_set(nb::module_& m) {
    nb::class_<BasisSet>(m, "BasisSet")
        .def(nb::init<>())
        .def(nb::init<std::string const&, Molecule const&, std::string const&>(),
             nb::arg("basis_name"), nb::arg("mol"), nb::arg("basis_dir") = "data/basis")
        .def("read_gbs", &BasisSet::read_gbs, nb::arg("basis_file"), nb::arg("mol"),
             nb::call_guard<Compute>())
        .def("add_shell", &BasisSet::add_shell, nb::arg("shell"), nb::call_guard<Compute>())
        .def("n_shells", &BasisSet::n_shells)
        .def("n_basis_functions", &BasisSet::n_basis_functions)
        .def(
            "shell",
            [](BasisSet const& b, std::size_t i) -> Shell {
                if (i >= b.n_shells()) throw std::out_of_range("BasisSet::shell: index out of range");
                return b.shell(i);
            },
            nb::arg("i"))
        .def("name", &BasisSet::name);
}

void bind_sym_op_type(nb::module_& m) {
    nb::enum_<SymOpType>(m, "SymOpType")
        .value("Identity", SymOpType::Identity)
        .value("Rotation", SymOpType::Rotation)
        .value("Reflection", SymOpType::Reflection)
        .value("Inversion", SymOpType::Inversion)
        .value("ImproperRotation", SymOpType::ImproperRotation)
        .export_values();
}

void bind_symmetry_operation(nb::module_& m) {
    nb::class_<SymmetryOperation>(m, "SymmetryOperation")
        .def_rw("type", &SymmetryOperation::type)
        .def_rw("order", &SymmetryOperation::order)
        .def_rw("matrix", &SymmetryOperation::matrix)
        .def_rw("name", &SymmetryOperation::name);
}

void bind_point_group(nb::module_& m) {
    nb::class_<PointGroup>(m, "PointGroup")
        .def(nb::init<Molecule const&>(), nb::arg(), "Initialize and auto-detect symmetry")
        .def("detect", &PointGroup::detect)
        .def("get_symbol", &PointGroup::get_symbol)
        .def("get_order", &PointGroup::get_order)
        .def("get_aligned_molecule", &PointGroup::get_aligned_molecule)
        .def("get_operations", &PointGroup::get_operations, nb::rv_policy::reference_internal);
}

void bind_unique_shell_pair(nb::module_& m) {
    nb::class_<UniqueShellPair>(m, "UniqueShellPair")
        .def_rw("p", &UniqueShellPair::p)
        .def_rw("q", &UniqueShellPair::q)
        .def_rw("weight", &UniqueShellPair::weight);
}

void bind_petite_list(nb::module_& m) {
    nb::class_<PetiteList>(m, "PetiteList")
        .def(nb::init<BasisSet const&, PointGroup const&>(), nb::arg(), nb::arg(),
             nb::keep_alive<1, 2>(), nb::keep_alive<1, 3>())
        .def("build", &PetiteList::build)
        .def("get_unique_pairs", &PetiteList::get_unique_pairs);
}

namespace {

using WritableMatrix = nb::ndarray<double, nb::ndim<2>, nb::device::cpu>;

// Symmetrises the caller's array itself, whatever its strides: a converted copy
// would silently drop the result, so only writable float64 2-D arrays pass.
void symmetrize_in_place(BasisSymmetrizer const& sym, WritableMatrix A) {
    auto const n = static_cast<std::size_t>(sym.n_basis_functions());
    if (A.shape(0) != n || A.shape(1) != n)
        throw std::invalid_argument("BasisSymmetrizer::symmetrize: matrix size mismatch");
    auto view = A.view();
    Eigen::MatrixXd M(n, n);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) M(i, j) = view(i, j);
    sym.symmetrize(M);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) view(i, j) = M(i, j);
}

}  // namespace

void bind_basis_symmetrizer(nb::module_& m) {
    nb::class_<BasisSymmetrizer>(m, "BasisSymmetrizer")
        .def(nb::init<BasisSet const&, PointGroup const&, PetiteList const&>(), nb::arg(),
             nb::arg(), nb::arg(), nb::keep_alive<1, 2>(), nb::keep_alive<1, 3>(),
             nb::keep_alive<1, 4>())
        .def("symmetrize", &symmetrize_in_place, nb::arg().noconvert(),
             "Symmetrize Fock matrix in-place");
}

}  // namespace nivra::python
