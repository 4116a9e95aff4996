// Unit conversions.

#include "bindings.hpp"
#include "nivra/molecule/molecule.hpp"

namespace nivra::python {

// Registers four scalar conversion functions on the module. Both length conversions use one
// constant, multiplying by it in one direction and dividing in the other, so a round trip agrees
// up to rounding.
void bind_unit_conversions(nb::module_& m) {
    m.def("bohr_to_angstrom", [](double x) { return x * units::bohr_to_angstrom; }, nb::arg(),
          "Convert Bohr to Angstrom");
    m.def("angstrom_to_bohr", [](double x) { return x / units::bohr_to_angstrom; }, nb::arg(),
          "Convert Angstrom to Bohr");
    m.def("hartree_to_ev", [](double x) { return x * units::hartree_to_ev; }, nb::arg(),
          "Convert Hartree to eV");
    m.def("hartree_to_kcal", [](double x) { return x * units::hartree_to_kcal; }, nb::arg(),
          "Convert Hartree to kcal/mol");
}

}  // namespace nivra::python
