#pragma once
// Multi-phase start-up of a nanobind extension module.
//
// NB_MODULE in nanobind 2.5 creates the module in PyInit (single-phase
// initialisation), so a registration failure can only surface as a bare
// ImportError without its cause. Here PyInit only hands the interpreter a
// module definition with one execution step; the step runs the registration
// and maps its failures:
//   - a Python error becomes ImportError "Encountered an error while
//     initializing the extension." whose __cause__ and __context__ are the
//     original error;
//   - any other std::exception becomes ImportError with its own text.
// On failure the import machinery leaves the module out of sys.modules.
//
// NIVRA_EXTENSION_MODULE(name, impl) defines PyInit_<name>, the execution step
// nanobind_<name>_exec and the definition; impl(nanobind::module_) registers.

#include <exception>

#include <nanobind/nanobind.h>

#define NIVRA_EXTENSION_MODULE(name, impl)                                                  \
    static int nanobind_##name##_exec(PyObject* module) {                                   \
        nanobind::detail::init(NB_DOMAIN_STR);                                              \
        try {                                                                               \
            impl(nanobind::borrow<nanobind::module_>(module));                              \
            return 0;                                                                       \
        } catch (nanobind::python_error& e) {                                               \
            e.restore();                                                                    \
            nanobind::chain_error(PyExc_ImportError,                                        \
                                  "Encountered an error while initializing the extension."); \
        } catch (std::exception const& e) {                                                 \
            PyErr_SetString(PyExc_ImportError, e.what());                                   \
        }                                                                                   \
        return -1;                                                                          \
    }                                                                                       \
    static PyModuleDef_Slot nanobind_##name##_slots[] = {                                   \
        {Py_mod_exec, reinterpret_cast<void*>(nanobind_##name##_exec)}, {0, nullptr}};      \
    static PyModuleDef nanobind_##name##_def = {                                            \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,                                  \
        nanobind_##name##_slots, nullptr, nullptr, nullptr};                                \
    extern "C" NB_EXPORT PyObject* PyInit_##name() {                                        \
        return PyModuleDef_Init(&nanobind_##name##_def);                                    \
    }
