// CASPT2 records and the two SA-CASPT2 classes.

#include <memory>
#include <vector>

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/mcscf/caspt2.hpp"
#include "nivra/molecule/basis_set.hpp"

namespace nivra::python {

using mcscf::ActiveSpace;
using mcscf::CanonicalSACASPT2;
using mcscf::CASPT2Config;
using mcscf::CASPT2Result;
using mcscf::CholeskySACASPT2;
using mcscf::PT2Amplitudes;
using mcscf::SACASResult;

void bind_caspt2_config(nb::module_& m) {
    nb::class_<CASPT2Config>(m, "CASPT2Config")
        .def(nb::init<>())
        .def_rw("shift", &CASPT2Config::shift)
        .def_rw("print_level", &CASPT2Config::print_level)
        .def_rw("zero_thresh", &CASPT2Config::zero_thresh)
        .def_rw("use_tblis", &CASPT2Config::use_tblis)
        .def_rw("export_amplitudes", &CASPT2Config::export_amplitudes);
}

void bind_caspt2_result(nb::module_& m) {
    nb::class_<CASPT2Result>(m, "CASPT2Result")
        .def(nb::init<>())
        .def_rw("e_cas", &CASPT2Result::e_cas)
        .def_rw("e_pt2", &CASPT2Result::e_pt2)
        .def_rw("e_total", &CASPT2Result::e_total)
        .def(copy_rw("amplitudes", &CASPT2Result::amplitudes, nb::rv_policy::reference_internal));
}

void bind_cholesky_sacaspt2(nb::module_& m) {
    nb::class_<CholeskySACASPT2>(m, "CholeskySACASPT2")
        .def(nb::init<SACASResult const&, std::vector<Eigen::VectorXd> const&, int,
                      ActiveSpace const&, CASPT2Config const&>(),
             nb::arg(), nb::arg(), nb::arg(), nb::arg(), nb::arg())
        .def(
            "compute", [](CholeskySACASPT2& c) { return c.compute(nullptr); },
            "Compute CASPT2 without precomputed MO integrals", nb::call_guard<Compute>());
}

void bind_canonical_sacaspt2(nb::module_& m) {
    nb::class_<CanonicalSACASPT2>(m, "CanonicalSACASPT2")
        .def(nb::init<SACASResult const&, std::shared_ptr<IntegralEngine>, BasisSet const&,
                      ActiveSpace const&, CASPT2Config const&>(),
             nb::arg("sacas_result"), nb::arg("integrals"), nb::arg("basis"),
             nb::arg("active_space"), nb::arg("config"), nb::keep_alive<1, 4>())
        .def("compute", &CanonicalSACASPT2::compute, nb::call_guard<Compute>());
}

void bind_pt2_amplitudes(nb::module_& m) {
    nb::class_<PT2Amplitudes>(m, "PT2Amplitudes")
        .def(nb::init<>())
        .def(copy_rw("t2_core", &PT2Amplitudes::t2_core))
        .def(copy_rw("t2_active", &PT2Amplitudes::t2_active))
        .def(copy_rw("t2_semi1", &PT2Amplitudes::t2_semi1))
        .def(copy_rw("t2_semi2", &PT2Amplitudes::t2_semi2));
}

}  // namespace nivra::python
