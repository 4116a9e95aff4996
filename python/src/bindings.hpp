#pragma once
// Shared pieces of the _nivra registration: the guard of long computations and
// the registration functions, one per registered name, called in a fixed order
// by the module's registration function (module.cpp).

#include <cstdio>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include <nanobind/nanobind.h>

namespace nivra::python {

namespace nb = nanobind;

// One process-wide lock for every long computation. The integral engine keeps
// one unlocked repulsion tensor for the whole process, so two computations on
// two Python threads would fill it at the same time; they run one after the
// other instead. The interpreter lock goes first and is taken back last: a
// thread waiting for the mutex then never holds it, so a shared-pointer deleter
// (which takes the interpreter lock) inside the running computation can always
// proceed.
std::mutex& compute_mutex();

// Taking the interpreter lock from inside a library call. Once the interpreter
// is shutting down, a (daemon) thread that waits for the lock is ended by CPython
// with pthread_exit, whose forced unwinding through the library's and nanobind's
// frames aborts the process. So every such wait passes a gate: at exit (an
// atexit hook, before the interpreter starts finalising) the gate closes and the
// hook lets the threads already past it through; later ones are refused.
//   enter_interpreter_gate(): true when the thread may wait for the lock; then
//   leave_interpreter_gate() after it holds it.
bool enter_interpreter_gate();
void leave_interpreter_gate();
// Takes the lock back after a computation, or parks the thread for good when the
// gate is closed (it ends with the process).
void reacquire_interpreter(PyThreadState* state);

class ComputeGuard {
public:
    ComputeGuard() : state_(PyEval_SaveThread()) {
        try {
            compute_mutex().lock();
        } catch (...) {
            PyEval_RestoreThread(state_);
            throw;
        }
    }
    ~ComputeGuard() {
        compute_mutex().unlock();
        reacquire_interpreter(state_);
    }
    ComputeGuard(ComputeGuard const&) = delete;
    ComputeGuard& operator=(ComputeGuard const&) = delete;

private:
    PyThreadState* state_;  // the interpreter lock goes first and is taken back last
};

// Use as nb::call_guard<Compute>() on a binding.
using Compute = ComputeGuard;

// Read-write fields whose reads are views into the member (matrices and vectors, lists
// of them, lists of records referred to in place). A write that fits the member's
// storage (same shapes) copies into it, so views taken before stay valid and show the
// new values. Any other write would free that storage under the views (nanobind's
// def_rw moves the new value in): the old contents are moved out first and kept until
// the owning Python object dies, so earlier views go on reading the old values. A
// write also waits for a running computation, which may be reading the record.
// Use as cls.def(copy_rw("C_alpha", &SCFResult::C_alpha)) or, for a list of records
// returned as views, cls.def(copy_rw(..., nb::rv_policy::reference_internal)).
namespace detail {

template <class T>
struct is_eigen_object : std::is_base_of<Eigen::EigenBase<T>, T> {};

template <class T>
bool fits_in_place(T const& current, T const& value) {
    if constexpr (is_eigen_object<T>::value) {
        return current.rows() == value.rows() && current.cols() == value.cols();
    } else {
        return false;
    }
}

template <class T, class A>
bool fits_in_place(std::vector<T, A> const& current, std::vector<T, A> const& value) {
    if constexpr (is_eigen_object<T>::value) {
        if (current.size() != value.size()) return false;
        for (std::size_t k = 0; k < current.size(); ++k)
            if (!fits_in_place(current[k], value[k])) return false;
        return true;
    } else {
        return false;  // records in a list are referred to in place: never overwritten
    }
}

// Whether reads of the field can be views into its storage: matrices and vectors, lists
// of them and lists of records; a list of numbers is read as a Python list copy.
template <class T>
bool holds_viewed_storage(T const& v) {
    if constexpr (is_eigen_object<T>::value) {
        return v.size() != 0;
    } else if constexpr (std::is_arithmetic_v<typename T::value_type>) {
        return false;
    } else {
        return !v.empty();
    }
}

}  // namespace detail

template <class C, class D>
struct copy_rw : nb::def_visitor<copy_rw<C, D>> {
    copy_rw(char const* name, D C::*member,
            nb::rv_policy policy = nb::rv_policy::reference_internal)
        : name(name), member(member), policy(policy) {}

    template <class Class, class... Extra>
    void execute(Class& cls, Extra const&... extra) const {
        D C::*p = member;
        cls.def_prop_rw(
            name, [p](C const& c) -> D const& { return c.*p; },
            [p](nb::handle self, D const& value) {
                C& c = *nb::inst_ptr<C>(self);
                D* retired = nullptr;
                {
                    nb::gil_scoped_release release;
                    std::lock_guard<std::mutex> lock(compute_mutex());
                    if (!detail::fits_in_place(c.*p, value) && detail::holds_viewed_storage(c.*p))
                        retired = new D(std::move(c.*p));
                    c.*p = value;
                }
                if (retired)
                    nb::detail::keep_alive(self.ptr(), retired,
                                           [](void* q) noexcept { delete static_cast<D*>(q); });
            },
            nb::for_getter(policy), extra...);
    }

    char const* name;
    D C::*member;
    nb::rv_policy policy;
};

// Pieces of the readable reprs of records: "<nivra.SCFResult energy_total=... Eh ...>".
inline std::string repr_number(double x, char const* format = "%.10f") {
    char text[64];
    std::snprintf(text, sizeof text, format, x);
    return text;
}
inline std::string repr_bool(bool b) { return b ? "True" : "False"; }

// Registration functions (the names they create, in order).
void bind_eri_tensor(nb::module_& m);          // ERITensor
void bind_atom(nb::module_& m);                // Atom
void bind_molecule(nb::module_& m);            // Molecule
void bind_angular_momentum(nb::module_& m);    // AngularMomentum
void bind_gaussian_primitive(nb::module_& m);  // GaussianPrimitive
void bind_shell(nb::module_& m);               // Shell
void bind_basis_set(nb::module_& m);           // BasisSet
void bind_integral_engine(nb::module_& m);     // IntegralEngine
void bind_cholesky_result(nb::module_& m);     // CholeskyDecompositionResult
void bind_cholesky_eri(nb::module_& m);        // CholeskyERI
void bind_sym_op_type(nb::module_& m);         // SymOpType (members exported)
void bind_symmetry_operation(nb::module_& m);  // SymmetryOperation
void bind_point_group(nb::module_& m);         // PointGroup
void bind_unique_shell_pair(nb::module_& m);   // UniqueShellPair
void bind_petite_list(nb::module_& m);         // PetiteList
void bind_basis_symmetrizer(nb::module_& m);   // BasisSymmetrizer
void bind_diis(nb::module_& m);                // DIIS
void bind_shell_pair(nb::module_& m);          // ShellPair
void bind_screening(nb::module_& m);           // Screening

void bind_scf_config(nb::module_& m);          // SCFConfig
void bind_scf_result(nb::module_& m);          // SCFResult
void bind_export_fcidump(nb::module_& m);      // export_fcidump
void bind_uhf(nb::module_& m);                 // UHF
void bind_rhf(nb::module_& m);                 // RHF
void bind_rohf(nb::module_& m);                // ROHF
void bind_mp2_config(nb::module_& m);          // MP2Config
void bind_mp2_result(nb::module_& m);          // MP2Result
void bind_rmp2(nb::module_& m);                // RMP2
void bind_ump2(nb::module_& m);                // UMP2
void bind_omp2(nb::module_& m);                // OMP2
void bind_determinant(nb::module_& m);         // Determinant
void bind_ci_integrals(nb::module_& m);        // CIIntegrals
void bind_fci_result(nb::module_& m);          // FCIResult
void bind_fci(nb::module_& m);                 // FCI

void bind_active_space(nb::module_& m);        // ActiveSpace
void bind_uno_result(nb::module_& m);          // UNOResult
void bind_cholesky_uno(nb::module_& m);        // CholeskyUNO
void bind_canonical_uno(nb::module_& m);       // CanonicalUNO
void bind_sacas_config(nb::module_& m);        // SACASConfig
void bind_sacas_result(nb::module_& m);        // SACASResult
void bind_cholesky_sacasscf(nb::module_& m);   // CholeskySACASSCF
void bind_canonical_sacasscf(nb::module_& m);  // CanonicalSACASSCF
void bind_caspt2_config(nb::module_& m);       // CASPT2Config
void bind_caspt2_result(nb::module_& m);       // CASPT2Result
void bind_cholesky_sacaspt2(nb::module_& m);   // CholeskySACASPT2
void bind_canonical_sacaspt2(nb::module_& m);  // CanonicalSACASPT2
void bind_gradient_result(nb::module_& m);     // GradientResult
void bind_opt_config(nb::module_& m);          // OptConfig
void bind_opt_result(nb::module_& m);          // OptResult
void bind_pt2_amplitudes(nb::module_& m);      // PT2Amplitudes
void bind_unit_conversions(nb::module_& m);    // bohr_to_angstrom, angstrom_to_bohr,
                                               // hartree_to_ev, hartree_to_kcal

// Sends what the library writes to std::cout / std::cerr to Python's sys.stdout /
// sys.stderr while the module is loaded, and gives the process streams back at
// interpreter exit (output.cpp).
void route_output_through_python();
void restore_standard_streams();

// The module's atexit hook: closes the interpreter gate, then gives the standard
// streams back.
void register_exit_hook();

}  // namespace nivra::python
