// MP2 records and the MP2 classes.

#include <memory>
#include <string>

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "nivra/mp2/canonical_mp2.hpp"
#include "nivra/mp2/mp2_base.hpp"
#include "nivra/mp2/omp2.hpp"

namespace nivra::python {

using EnginePtr = std::shared_ptr<IntegralEngine>;
using GroupPtr = std::shared_ptr<PointGroup>;
using PetitePtr = std::shared_ptr<PetiteList>;

void bind_mp2_config(nb::module_& m) {
    nb::class_<MP2Config>(m, "MP2Config")
        .def(nb::init<>())
        .def_rw("scf_type", &MP2Config::scf_type)
        .def_rw("eri_method", &MP2Config::eri_method)
        .def_rw("use_df", &MP2Config::use_df)
        .def_rw("aux_basis_name", &MP2Config::aux_basis_name)
        .def_rw("df_threshold", &MP2Config::df_threshold)
        .def_rw("cholesky_threshold", &MP2Config::cholesky_threshold)
        .def_rw("max_iterations", &MP2Config::max_iterations)
        .def_rw("energy_threshold", &MP2Config::energy_threshold)
        .def_rw("gradient_threshold", &MP2Config::gradient_threshold)
        .def_rw("print_level", &MP2Config::print_level);
}

void bind_mp2_result(nb::module_& m) {
    nb::class_<MP2Result>(m, "MP2Result")
        .def(nb::init<>())
        .def_rw("energy_scf", &MP2Result::energy_scf)
        .def_rw("energy_mp2_ss", &MP2Result::energy_mp2_ss)
        .def_rw("energy_mp2_os", &MP2Result::energy_mp2_os)
        .def_rw("energy_mp2_corr", &MP2Result::energy_mp2_corr)
        .def_rw("energy_total", &MP2Result::energy_total)
        .def_rw("converged", &MP2Result::converged)
        .def_rw("iterations", &MP2Result::iterations)
        .def_rw("n_occ_alpha", &MP2Result::n_occ_alpha)
        .def_rw("n_occ_beta", &MP2Result::n_occ_beta)
        .def_rw("n_virt_alpha", &MP2Result::n_virt_alpha)
        .def_rw("n_virt_beta", &MP2Result::n_virt_beta)
        .def(copy_rw("C_alpha", &MP2Result::C_alpha))
        .def(copy_rw("C_beta", &MP2Result::C_beta))
        .def(copy_rw("orbital_energies_alpha", &MP2Result::orbital_energies_alpha))
        .def(copy_rw("orbital_energies_beta", &MP2Result::orbital_energies_beta));
}

namespace {

// The MP2 classes keep plain references to the molecule and basis set, which the
// Python objects therefore keep alive; the engine, point group and petite list
// are shared owners (None for no symmetry).
template <class Method, class Class>
void add_mp2_constructor(Class& cls) {
    cls.def(nb::init<Molecule const&, BasisSet const&, EnginePtr, SCFResult const&,
                     MP2Config const&, GroupPtr, PetitePtr>(),
            nb::arg("mol"), nb::arg("basis"), nb::arg("integrals"), nb::arg("scf_guess"),
            nb::arg("config"), nb::arg("pg").none() = nb::none(), nb::arg("pl").none() = nb::none(),
            nb::keep_alive<1, 2>(), nb::keep_alive<1, 3>(), nb::call_guard<Compute>());
}

}  // namespace

void bind_rmp2(nb::module_& m) {
    nb::class_<foundation::RMP2> cls(m, "RMP2");
    add_mp2_constructor<foundation::RMP2>(cls);
    cls.def("compute", [](foundation::RMP2& s) { return s.compute(); }, nb::call_guard<Compute>());
}

void bind_ump2(nb::module_& m) {
    nb::class_<UMP2> cls(m, "UMP2");
    add_mp2_constructor<UMP2>(cls);
    cls.def("compute", [](UMP2& s) { return s.compute(); }, nb::call_guard<Compute>());
}

void bind_omp2(nb::module_& m) {
    nb::class_<OMP2> cls(m, "OMP2");
    add_mp2_constructor<OMP2>(cls);
    cls.def("compute", [](OMP2& s) { return s.compute(); }, "Run OMP2 optimization",
            nb::call_guard<Compute>());
}

}  // namespace nivra::python
