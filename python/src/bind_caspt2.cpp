// CASPT2 records and the two SA-CASPT2 classes.

#include <memory>
#include <string>
#include <vector>

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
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

// Registers the settings, the result, the two SA-CASPT2 drivers and the per-state amplitude record
// with Python. Data runs from an SACASResult, an integral source, an ActiveSpace and a
// CASPT2Config into a driver's constructor, and compute() then does the work under the Compute
// guard. The two drivers differ in their integral source: a list of Cholesky vectors in one, a
// shared integral engine with its basis in the other. nanobind looks a type up when a value is
// converted, so all these registrations must have run before a script uses the classes, whatever
// their order.
void bind_caspt2_config(nb::module_& m) {
    nb::class_<CASPT2Config>(m, "CASPT2Config", "Settings of an SA-CASPT2 run.")
        .def(nb::init<>(), "Default settings.")
        .def_rw("shift", &CASPT2Config::shift, "Real level shift, Hartree.")
        .def_rw("print_level", &CASPT2Config::print_level, "0 silent; > 0 prints the report.")
        .def_rw("zero_thresh", &CASPT2Config::zero_thresh, "Not read.")
        .def_rw("use_tblis", &CASPT2Config::use_tblis, "Not read.")
        .def_rw("export_amplitudes", &CASPT2Config::export_amplitudes,
                "Keep one PT2Amplitudes record per state.");
}

// The fields are bound as plain members that do not follow each other: writing e_cas or e_pt2 from
// Python leaves e_total as it was, so a caller who edits one has to update the sum too.
void bind_caspt2_result(nb::module_& m) {
    nb::class_<CASPT2Result>(m, "CASPT2Result",
            "Result of an SA-CASPT2 run, one entry per state (Hartree).")
        .def(nb::init<>(), "Empty result.")
        .def_rw("e_cas", &CASPT2Result::e_cas, "CASSCF energy of each state, Hartree.")
        .def_rw("e_pt2", &CASPT2Result::e_pt2, "Second-order correction of each state, Hartree.")
        .def_rw("e_total", &CASPT2Result::e_total, "e_cas + e_pt2 of each state, Hartree.")
        // PT2Amplitudes is registered after this class, so the property's signature
        // names it explicitly rather than by its C++ name.
        .def(copy_rw("amplitudes", &CASPT2Result::amplitudes, nb::rv_policy::reference_internal),
                nb::for_getter(nb::sig("def amplitudes(self) -> list[PT2Amplitudes]")),
                nb::for_setter(nb::sig("def amplitudes(self, arg: list[PT2Amplitudes], /) -> None")),
                "First-order amplitudes of each state (when exported).")
        .def("__repr__", [](CASPT2Result const& r) {
            std::string text = "<nivra.CASPT2Result e_total=[";
            // The separator is empty for i = 0 and ", " afterwards, so two states print as [a, b]
            // and a default-constructed result prints as [] with states=0.
            for (std::size_t i = 0; i < r.e_total.size(); ++i)
                text += (i ? ", " : "") + repr_number(r.e_total[i]);
            // The state count comes from e_total, the same list that was just printed, so the two
            // agree even in a record filled by hand.
            return text + "] Eh states=" + std::to_string(r.e_total.size()) + ">";
        });
}

// The unnamed nb::arg() entries make the constructor positional from Python. The lambda around
// compute() fixes its pointer argument to null, which leaves the Python method without parameters.
void bind_cholesky_sacaspt2(nb::module_& m) {
    nb::class_<CholeskySACASPT2>(m, "CholeskySACASPT2",
            "SA-CASPT2 on Cholesky-factorised integrals.")
        .def(nb::init<SACASResult const&, std::vector<Eigen::VectorXd> const&, int,
                      ActiveSpace const&, CASPT2Config const&>(),
             nb::arg(), nb::arg(), nb::arg(), nb::arg(), nb::arg(),
                     "CASPT2 from an SACASResult, the Cholesky vectors, nbf, the active space and settings.")
        .def(
            "compute", [](CholeskySACASPT2& c) { return c.compute(nullptr); },
            "Compute CASPT2 without precomputed MO integrals", nb::call_guard<Compute>());
}

// keep_alive counts self as 1, so sacas_result is 2, integrals 3 and basis 4: the pair <1, 4> ties
// the basis to the driver. The engine needs no such entry because the driver receives a
// shared_ptr. Putting a new argument before basis means changing the 4 as well.
void bind_canonical_sacaspt2(nb::module_& m) {
    nb::class_<CanonicalSACASPT2>(m, "CanonicalSACASPT2",
            "SA-CASPT2 on exact four-index integrals.")
        .def(nb::init<SACASResult const&, std::shared_ptr<IntegralEngine>, BasisSet const&,
                      ActiveSpace const&, CASPT2Config const&>(),
             nb::arg("sacas_result"), nb::arg("integrals"), nb::arg("basis"),
             nb::arg("active_space"), nb::arg("config"), nb::keep_alive<1, 4>(),
                     "CASPT2 from an SACASResult with the engine, basis, active space and settings.")
        .def("compute", &CanonicalSACASPT2::compute, nb::call_guard<Compute>(),
                "Run CASPT2; returns a CASPT2Result.");
}

void bind_pt2_amplitudes(nb::module_& m) {
    nb::class_<PT2Amplitudes>(m, "PT2Amplitudes",
            "First-order CASPT2 amplitudes of one state (flattened, b fastest).")
        .def(nb::init<>(), "Empty record.")
        .def(copy_rw("t2_core", &PT2Amplitudes::t2_core),
                "Amplitudes t(ij,ab), inactive pairs to virtual pairs.")
        .def(copy_rw("t2_active", &PT2Amplitudes::t2_active),
                "Amplitudes t(tu,ab), active pairs to virtual pairs.")
        .def(copy_rw("t2_semi1", &PT2Amplitudes::t2_semi1),
                "Amplitudes t(it,ab), inactive-active pairs to virtual pairs.")
        .def(copy_rw("t2_semi2", &PT2Amplitudes::t2_semi2), "Reserved (empty).");
}

}  // namespace nivra::python
