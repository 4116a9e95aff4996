// Atoms, molecules, shells, basis sets, point groups, petite lists and the
// basis symmetriser.

#include <array>
#include <map>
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

namespace {

// Hill order: C first, then H, then the other symbols alphabetically; without
// carbon every symbol alphabetically. Counts of one are left out (H2O, CH4).
std::string formula(Molecule const& mol) {
    // std::map keeps its keys sorted, so the last loop over counts yields the symbols
    // alphabetically without a separate sort.
    std::map<std::string, int> counts;
    // operator[] inserts a missing symbol with count 0 before the increment, so the first atom of
    // an element gives 1.
    for (std::size_t i = 0; i < mol.n_atoms(); ++i) ++counts[get_element_symbol(mol.atom(i).atomic_number)];
    std::vector<std::string> order;
    bool const carbon = counts.count("C") > 0;
    // CH4 gives counts {C:1, H:4} and the order C, H. H2O has no carbon, so this branch is skipped
    // and H and O come from the alphabetical loop. By the same rule ammonia prints as H3N.
    if (carbon) {
        order.push_back("C");
        if (counts.count("H")) order.push_back("H");
    }
    // C and H are left out only when the branch above has already placed them; without this test
    // methane would print as CH4CH4. With no carbon the first condition is true and H takes its
    // alphabetical place.
    for (auto const& [symbol, n] : counts)
        if (!carbon || (symbol != "C" && symbol != "H")) order.push_back(symbol);
    std::string text;
    // Each symbol in order was taken from counts or checked against it, so operator[] only looks
    // up here and does not add an entry.
    for (auto const& symbol : order) text += symbol + (counts[symbol] > 1 ? std::to_string(counts[symbol]) : "");
    // With no atoms the loops add nothing and text stays empty, so the repr shows a placeholder
    // instead of a gap.
    return text.empty() ? "(no atoms)" : text;
}

}  // namespace

// Atom is a plain record whose fields Python can set. Molecule takes and returns atoms by copy, so
// setting a field here does not move an atom that was already added to a molecule.
void bind_atom(nb::module_& m) {
    nb::class_<Atom>(m, "Atom", "An atom: atomic number and position in bohr.")
        .def(nb::init<int, double, double, double>(), nb::arg("atomic_number"), nb::arg("x"),
             nb::arg("y"), nb::arg("z"), "Atom of atomic number Z at (x, y, z) in bohr.")
        .def_rw("atomic_number", &Atom::atomic_number, "Atomic number Z (0 for a ghost centre).")
        .def_rw("x", &Atom::x, "x coordinate, bohr.")
        .def_rw("y", &Atom::y, "y coordinate, bohr.")
        .def_rw("z", &Atom::z, "z coordinate, bohr.")
        .def("position", &Atom::position, "Position (x, y, z) in bohr.")
        .def("__repr__", [](Atom const& a) {
            // The coordinates are formatted with six decimals for reading, so two atoms closer
            // than that can print alike; the x, y and z attributes hold the full values.
            return "<nivra.Atom " + get_element_symbol(a.atomic_number) + " at (" +
                   repr_number(a.x, "%.6f") + ", " + repr_number(a.y, "%.6f") + ", " +
                   repr_number(a.z, "%.6f") + ") bohr>";
        });
}

// The four bindings that change a molecule, both add_atom overloads, set_charge and
// set_multiplicity, take the Compute guard, while the readers do not. A new binding that changes
// the molecule needs the guard too, or it could alter the atoms during a run. The two add_atom
// overloads share one Python name and are told apart by their arguments.
void bind_molecule(nb::module_& m) {
    nb::class_<Molecule>(m, "Molecule",
            "Atoms with positions in bohr, total charge and spin multiplicity.")
        .def(nb::init<>(), "Empty neutral singlet molecule.")
        .def(nb::init<int, int>(), nb::arg("charge"), nb::arg("multiplicity"),
                "Empty molecule of the given charge and multiplicity (2S+1).")
        // Changes wait for a running computation, which may be reading this molecule
        // through its integral engine.
        .def("add_atom", nb::overload_cast<int, double, double, double>(&Molecule::add_atom),
             nb::arg("Z"), nb::arg("x"), nb::arg("y"), nb::arg("z"), nb::call_guard<Compute>(),
                     "Append an atom of atomic number Z at (x, y, z) in bohr.")
        .def("add_atom", nb::overload_cast<Atom const&>(&Molecule::add_atom), nb::arg("atom"),
                nb::call_guard<Compute>(), "Append a copy of an Atom.")
        .def("n_atoms", &Molecule::n_atoms, "Number of atoms.")
        .def(
            "atom",
            [](Molecule const& mol, std::size_t i) -> Atom {
                // The index is unsigned, so Python's negative indexing is not offered: -1 fails to
                // convert and never reaches this test. With three atoms, 2 is the last index
                // accepted and 3 throws.
                if (i >= mol.n_atoms()) throw std::out_of_range("Molecule::atom: index out of range");
                // The explicit Atom return type makes this a copy, so the Python object does not
                // depend on the molecule's storage and stays valid when further atoms are
                // appended.
                return mol.atom(i);
            },
            nb::arg("i"), "Copy of atom i (0-based); IndexError when out of range.")
        .def("atoms", nb::overload_cast<>(&Molecule::atoms, nb::const_),
                "Copies of all atoms, in order.")
        .def("total_nuclear_charge", &Molecule::total_nuclear_charge, "Sum of the atomic numbers.")
        .def("n_electrons", &Molecule::n_electrons,
                "Electron count: total nuclear charge minus the charge.")
        .def("charge", &Molecule::charge, "Total charge in units of e.")
        .def("set_charge", &Molecule::set_charge, nb::arg("q"), nb::call_guard<Compute>(),
                "Set the total charge.")
        .def("multiplicity", &Molecule::multiplicity, "Spin multiplicity 2S+1.")
        .def("set_multiplicity", &Molecule::set_multiplicity, nb::arg("m"), nb::call_guard<Compute>(),
                "Set the spin multiplicity 2S+1.")
        .def("nuclear_repulsion_energy", &Molecule::nuclear_repulsion_energy,
                "Nuclear repulsion energy, Hartree.")
        .def("__repr__", [](Molecule const& mol) {
            // A neutral singlet water molecule prints as <nivra.Molecule H2O charge=0
            // multiplicity=1 atoms=3>.
            return "<nivra.Molecule " + formula(mol) + " charge=" + std::to_string(mol.charge()) +
                   " multiplicity=" + std::to_string(mol.multiplicity()) +
                   " atoms=" + std::to_string(mol.n_atoms()) + ">";
        });
}

// The values are reached through the enum, as AngularMomentum.S, because export_values() is not
// called; that keeps short names such as S and H out of the module's namespace.
void bind_angular_momentum(nb::module_& m) {
    nb::enum_<AngularMomentum>(m, "AngularMomentum", "Angular momentum l of a shell.")
        .value("S", AngularMomentum::S, "l = 0")
        .value("P", AngularMomentum::P, "l = 1")
        .value("D", AngularMomentum::D, "l = 2")
        .value("F", AngularMomentum::F, "l = 3")
        .value("G", AngularMomentum::G, "l = 4")
        .value("H", AngularMomentum::H, "l = 5");
}

// A primitive is a bare pair of numbers with no link to its shell. Whether setting a field changes
// a shell depends on where the object came from: one built in Python stands alone, while one taken
// from Shell.primitives is part of that shell.
void bind_gaussian_primitive(nb::module_& m) {
    nb::class_<GaussianPrimitive>(m, "GaussianPrimitive",
            "One primitive Gaussian of a contracted shell.")
        .def(nb::init<double, double>(), nb::arg("exponent"), nb::arg("coefficient"),
                "Primitive of the given exponent (bohr**-2) and contraction coefficient.")
        .def_rw("exponent", &GaussianPrimitive::exponent, "Gaussian exponent, bohr**-2.")
        .def_rw("coefficient", &GaussianPrimitive::coefficient, "Contraction coefficient.");
}

// Reading primitives converts the vector into a new Python list whose items refer to the shell's
// own elements. Setting an exponent on an item therefore reaches the shell, while appending to the
// list changes only the list. reference_internal keeps the shell alive as long as an item is held.
// The items point into the vector's storage, so a binding that grew the vector could leave earlier
// items dangling.
void bind_shell(nb::module_& m) {
    nb::class_<Shell>(m, "Shell",
            "A contracted Gaussian shell of one angular momentum on one atom.")
        .def(nb::init<AngularMomentum, int, std::array<double, 3> const&>(), nb::arg("am"),
             nb::arg("center"), nb::arg("center_pos"),
                     "Empty shell of angular momentum am on atom index center, at center_pos (bohr).")
        .def_prop_ro("angular_momentum", &Shell::get_angular_momentum,
                "Angular momentum of the shell.")
        .def_prop_ro("center", &Shell::get_center, "Index of the atom the shell sits on.")
        // The primitives are views into the shell: editing one edits the shell.
        .def_prop_ro(
            "primitives",
            [](Shell& s) -> std::vector<GaussianPrimitive>& { return s.primitives; },
            nb::rv_policy::reference_internal,
                    "The shell's primitives (views: editing one edits the shell).");
}

// read_gbs and add_shell change an existing set that a running computation may be reading, so both
// take the Compute guard, as the changing methods of Molecule do. read_gbs reports a file it
// cannot open through its return value, so the caller has to test it.
void bind_basis_set(nb::module_& m) {
    nb::class_<BasisSet>(m, "BasisSet",
            "Contracted Gaussian basis set for a molecule, read from a .gbs file.")
        .def(nb::init<>(), "Empty basis set.")
        .def(nb::init<std::string const&, Molecule const&, std::string const&>(),
             nb::arg("basis_name"), nb::arg("mol"), nb::arg("basis_dir") = "data/basis",
                     "Read the named set for mol: from basis_dir, or by default from data/basis, then $NIVRA_BASIS_DIR, then the installed sets.")
        .def("read_gbs", &BasisSet::read_gbs, nb::arg("basis_file"), nb::arg("mol"),
                nb::call_guard<Compute>(), "Read the shells for mol from a .gbs file; False when the file cannot be opened.")
        .def("add_shell", &BasisSet::add_shell, nb::arg("shell"), nb::call_guard<Compute>(),
                "Append a shell.")
        .def("n_shells", &BasisSet::n_shells, "Number of shells.")
        .def("n_basis_functions", &BasisSet::n_basis_functions, "Number of basis functions nbf.")
        .def(
            "shell",
            [](BasisSet const& b, std::size_t i) -> Shell {
                // The index is tested here so that a bad one becomes a Python exception; the
                // highest one accepted is n_shells() - 1, and an empty set accepts none.
                if (i >= b.n_shells()) throw std::out_of_range("BasisSet::shell: index out of range");
                // The shell is returned by value, so its primitives are views into this copy.
                // Setting basis.shell(0).primitives[0].exponent leaves the basis set as it was.
                return b.shell(i);
            },
            nb::arg("i"), "Copy of shell i (0-based); IndexError when out of range.")
        .def("name", &BasisSet::name, "Name of the set as given.")
        .def("__repr__", [](BasisSet const& b) {
            // The two counts differ because a shell contributes several functions: one s shell and
            // one p shell make 2 shells but 1 + 3 = 4 functions.
            return "<nivra.BasisSet " + b.name() +
                   " functions=" + std::to_string(b.n_basis_functions()) +
                   " shells=" + std::to_string(b.n_shells()) + ">";
        });
}

// export_values() also puts the enumerators into the enclosing scope, so Rotation works as well as
// SymOpType.Rotation. A new value must therefore not share its name with anything else in the
// module.
void bind_sym_op_type(nb::module_& m) {
    nb::enum_<SymOpType>(m, "SymOpType", "Kind of a point-group symmetry operation.")
        .value("Identity", SymOpType::Identity, "The identity E.")
        .value("Rotation", SymOpType::Rotation, "Proper rotation Cn.")
        .value("Reflection", SymOpType::Reflection, "Mirror plane sigma.")
        .value("Inversion", SymOpType::Inversion, "Inversion i.")
        .value("ImproperRotation", SymOpType::ImproperRotation, "Improper rotation Sn.")
        .export_values();
}

// No constructor is bound, so Python gets these objects from PointGroup.get_operations(). They are
// views into the group, and since the fields are writable, setting one changes the group's own
// operation.
void bind_symmetry_operation(nb::module_& m) {
    nb::class_<SymmetryOperation>(m, "SymmetryOperation", "One operation of a point group.")
        .def_rw("type", &SymmetryOperation::type, "Kind of operation.")
        .def_rw("order", &SymmetryOperation::order,
                "Order n of a rotation (-1 for the identity, 1 for i and mirror planes).")
        .def_rw("matrix", &SymmetryOperation::matrix, "Cartesian 3x3 matrix of the operation.")
        .def_rw("name", &SymmetryOperation::name, "Label such as C2(z) or sigma(xy).");
}

// The constructor already runs the detection, so detect() is needed only to repeat it. Call
// get_operations() after the last detect(), because its items refer to the list that detect()
// fills.
void bind_point_group(nb::module_& m) {
    nb::class_<PointGroup>(m, "PointGroup",
            "Abelian point group (D2h and subgroups) of a molecule.")
        .def(nb::init<Molecule const&>(), nb::arg(), "Initialize and auto-detect symmetry")
        .def("detect", &PointGroup::detect, "Detect the group again; fills symbol and operations.")
        .def("get_symbol", &PointGroup::get_symbol, "Schoenflies symbol, e.g. C2v.")
        .def("get_order", &PointGroup::get_order, "Number of operations.")
        .def("get_aligned_molecule", &PointGroup::get_aligned_molecule,
                "Copy of the molecule centred and aligned to the symmetry axes (bohr).")
        .def("get_operations", &PointGroup::get_operations, nb::rv_policy::reference_internal,
                "The operations of the group (views into it).");
}

// The order p >= q names each unordered pair once: three shells give at most 3 * 4 / 2 = 6 pairs,
// and symmetry can only reduce that number. The weight makes up for the pairs left out.
void bind_unique_shell_pair(nb::module_& m) {
    nb::class_<UniqueShellPair>(m, "UniqueShellPair",
            "A symmetry-unique shell pair of a petite list.")
        .def_rw("p", &UniqueShellPair::p, "First shell index (p >= q).")
        .def_rw("q", &UniqueShellPair::q, "Second shell index.")
        .def_rw("weight", &UniqueShellPair::weight, "Symmetry weight of the pair.");
}

// In keep_alive, index 1 is the new object and 2 and 3 are the basis and the point group, in
// argument order. Python then cannot free either while the list exists. A constructor argument
// inserted before them would shift these indices.
void bind_petite_list(nb::module_& m) {
    nb::class_<PetiteList>(m, "PetiteList",
            "Symmetry-unique shell pairs of a basis set under a point group.")
        .def(nb::init<BasisSet const&, PointGroup const&>(), nb::arg(), nb::arg(),
             nb::keep_alive<1, 2>(), nb::keep_alive<1, 3>(),
                     "Petite list of basis under the point group; keeps both alive.")
        .def("build", &PetiteList::build, "Build the list of unique pairs.")
        .def("get_unique_pairs", &PetiteList::get_unique_pairs,
                "The unique shell pairs with their weights.");
}

namespace {

using WritableMatrix = nb::ndarray<double, nb::ndim<2>, nb::device::cpu>;

// Symmetrises the caller's array itself, whatever its strides: a converted copy
// would silently drop the result, so only writable float64 2-D arrays pass.
void symmetrize_in_place(BasisSymmetrizer const& sym, WritableMatrix A) {
    // The size is converted to std::size_t to match what shape() returns, so the comparison below
    // does not mix signed and unsigned values.
    auto const n = static_cast<std::size_t>(sym.n_basis_functions());
    // The check must come first, since the element access below relies on both dimensions being n.
    // With 7 basis functions a (7, 7) array passes and a (7, 6) one raises ValueError.
    if (A.shape(0) != n || A.shape(1) != n)
        throw std::invalid_argument("BasisSymmetrizer::symmetrize: matrix size mismatch");
    // The view applies the array's strides on each access, so C order, Fortran order and slices
    // such as a[::2, ::2] all address the caller's own elements.
    auto view = A.view();
    // The symmetriser works on an Eigen matrix, which is contiguous and column-major, so the data
    // goes through this temporary. It costs one extra n x n matrix of doubles.
    Eigen::MatrixXd M(n, n);
    // The column index runs in the outer loop so that M is filled in its storage order.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) M(i, j) = view(i, j);
    // Only the temporary is changed here. If this call throws, the caller's array still holds its
    // old values.
    sym.symmetrize(M);
    // This copy back is what makes the operation in-place for Python; the function returns
    // nothing, so without it the result would be lost.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) view(i, j) = M(i, j);
}

}  // namespace

// The free function symmetrize_in_place acts as a method because its first parameter receives
// self. noconvert() makes a float32 array or a nested list raise TypeError instead of being turned
// into a temporary array. The keep_alive indices 2, 3 and 4 are the basis, point group and petite
// list.
void bind_basis_symmetrizer(nb::module_& m) {
    nb::class_<BasisSymmetrizer>(m, "BasisSymmetrizer",
            "Projects AO matrices onto the totally symmetric representation.")
        .def(nb::init<BasisSet const&, PointGroup const&, PetiteList const&>(), nb::arg(),
             nb::arg(), nb::arg(), nb::keep_alive<1, 2>(), nb::keep_alive<1, 3>(),
             nb::keep_alive<1, 4>(),
                     "Symmetriser of basis under the point group and petite list; keeps all three alive.")
        .def("symmetrize", &symmetrize_in_place, nb::arg().noconvert(),
             "Symmetrize Fock matrix in-place");
}

}  // namespace nivra::python
