// The _nivra extension module: start-up and the registration order.
//
// Every class, enumeration and function is created by one call below, in this
// fixed order; a function's default arguments are created when it is, so they
// come into being in the same order.

#include <chrono>
#include <mutex>
#include <thread>

#include "bindings.hpp"
#include "module_skeleton.hpp"

namespace nivra::python {

std::mutex& compute_mutex() {
    static std::mutex mutex;
    return mutex;
}

namespace {

std::mutex gate_mutex;
bool gate_closed = false;
int gate_passing = 0;  // threads past the gate still waiting for the interpreter lock
std::thread::id gate_closer;  // the finalising thread, which is never ended and may pass

// Runs with the interpreter lock held, before finalisation starts.
void close_interpreter_gate() {
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        gate_closed = true;
        gate_closer = std::this_thread::get_id();
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(gate_mutex);
            if (gate_passing == 0) break;
        }
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
}

}  // namespace

bool enter_interpreter_gate() {
    std::lock_guard<std::mutex> lock(gate_mutex);
    if (gate_closed && std::this_thread::get_id() != gate_closer) return false;
    ++gate_passing;
    return true;
}

void leave_interpreter_gate() {
    std::lock_guard<std::mutex> lock(gate_mutex);
    --gate_passing;
}

void reacquire_interpreter(PyThreadState* state) {
    if (!enter_interpreter_gate())
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    PyEval_RestoreThread(state);
    leave_interpreter_gate();
}

void register_exit_hook() {
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
        close_interpreter_gate();
        restore_standard_streams();
    }));
}

}  // namespace nivra::python

namespace {

void nanobind__nivra_exec_impl(nanobind::module_ m) {
    namespace py = nivra::python;
    m.attr("__doc__") = nanobind::str("NIVRA: Modern Quantum Chemistry Library");

    py::bind_eri_tensor(m);
    py::bind_atom(m);
    py::bind_molecule(m);
    py::bind_angular_momentum(m);
    py::bind_gaussian_primitive(m);
    py::bind_shell(m);
    py::bind_basis_set(m);
    py::bind_integral_engine(m);
    py::bind_cholesky_result(m);
    py::bind_cholesky_eri(m);
    py::bind_sym_op_type(m);
    py::bind_symmetry_operation(m);
    py::bind_point_group(m);
    py::bind_unique_shell_pair(m);
    py::bind_petite_list(m);
    py::bind_basis_symmetrizer(m);
    py::bind_diis(m);
    py::bind_shell_pair(m);
    py::bind_screening(m);

    py::bind_scf_config(m);
    py::bind_scf_result(m);
    py::bind_export_fcidump(m);
    py::bind_uhf(m);
    py::bind_rhf(m);
    py::bind_rohf(m);
    py::bind_mp2_config(m);
    py::bind_mp2_result(m);
    py::bind_rmp2(m);
    py::bind_ump2(m);
    py::bind_omp2(m);
    py::bind_determinant(m);
    py::bind_ci_integrals(m);
    py::bind_fci_result(m);
    py::bind_fci(m);

    py::bind_active_space(m);
    py::bind_uno_result(m);
    py::bind_cholesky_uno(m);
    py::bind_canonical_uno(m);
    py::bind_sacas_config(m);
    py::bind_sacas_result(m);
    py::bind_cholesky_sacasscf(m);
    py::bind_canonical_sacasscf(m);
    py::bind_caspt2_config(m);
    py::bind_caspt2_result(m);
    py::bind_cholesky_sacaspt2(m);
    py::bind_canonical_sacaspt2(m);
    py::bind_gradient_result(m);
    py::bind_opt_config(m);
    py::bind_opt_result(m);
    py::bind_pt2_amplitudes(m);
    py::bind_unit_conversions(m);

    py::route_output_through_python();
    py::register_exit_hook();
}

}  // namespace

NIVRA_EXTENSION_MODULE(_nivra, nanobind__nivra_exec_impl)
