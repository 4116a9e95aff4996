// The repulsion tensor handle, the integral engine, Cholesky factorisation,
// DIIS and Schwarz screening.

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "nivra/integrals/cholesky_eri.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/integrals/screening.hpp"
#include "nivra/scf/diis.hpp"

namespace nivra::python {

using ERITensor = Eigen::Tensor<double, 4>;
using integrals::CholeskyDecompositionResult;
using integrals::CholeskyERI;
using integrals::Screening;
using integrals::ShellPair;

void bind_eri_tensor(nb::module_& m) {
    nb::class_<ERITensor>(m, "ERITensor")
        .def("size", [](ERITensor const& t) { return static_cast<long>(t.size()); })
        .def(
            "dimension",
            [](ERITensor const& t, std::size_t k) {
                if (k > 3) throw std::out_of_range("ERITensor::dimension: index out of range");
                return static_cast<long>(t.dimension(k));
            },
            nb::arg())
        .def("shape",
             [](ERITensor const& t) {
                 return std::make_tuple(t.dimension(0), t.dimension(1), t.dimension(2),
                                        t.dimension(3));
             })
        .def("__repr__", [](ERITensor const& t) {
            return "<nivra.ERITensor shape=(" + std::to_string(t.dimension(0)) + ", " +
                   std::to_string(t.dimension(1)) + ", " + std::to_string(t.dimension(2)) + ", " +
                   std::to_string(t.dimension(3)) + ")>";
        });
}

void bind_integral_engine(nb::module_& m) {
    nb::class_<IntegralEngine>(m, "IntegralEngine")
        .def(nb::init<Molecule const&, BasisSet const&>(), nb::arg("mol"), nb::arg("basis"),
             nb::keep_alive<1, 2>(), nb::keep_alive<1, 3>(), nb::call_guard<Compute>())
        .def("compute_overlap", &IntegralEngine::compute_overlap, nb::call_guard<Compute>())
        .def("compute_kinetic", &IntegralEngine::compute_kinetic, nb::call_guard<Compute>())
        .def("compute_nuclear", &IntegralEngine::compute_nuclear, nb::call_guard<Compute>())
        // The tensor is process-wide: it is copied while the guard still holds, since
        // another thread may refill it as soon as the guard is gone.
        .def(
            "compute_eri", [](IntegralEngine& e) { return ERITensor(e.compute_eri()); },
            nb::call_guard<Compute>())
        .def("compute_eri_diagonal", &IntegralEngine::compute_eri_diagonal,
             "Compute diagonal ERI elements (pq|pq)")
        .def("compute_eri_column", &IntegralEngine::compute_eri_column, nb::arg("pivot_index"),
             "Compute specific ERI column (pq|rs) for a pivot index");
}

void bind_cholesky_result(nb::module_& m) {
    nb::class_<CholeskyDecompositionResult>(m, "CholeskyDecompositionResult")
        .def_ro("n_vectors", &CholeskyDecompositionResult::n_vectors)
        .def_ro("n_basis", &CholeskyDecompositionResult::n_basis)
        .def_ro("threshold", &CholeskyDecompositionResult::threshold)
        .def_ro("compression_ratio", &CholeskyDecompositionResult::compression_ratio)
        .def_ro("converged", &CholeskyDecompositionResult::converged);
}

void bind_cholesky_eri(nb::module_& m) {
    nb::class_<CholeskyERI>(m, "CholeskyERI")
        .def(nb::init<double>(), nb::arg("threshold") = 1e-09)
        .def(nb::init<BasisSet const&, std::shared_ptr<IntegralEngine>>(), nb::arg("basis"),
             nb::arg("integrals"), nb::keep_alive<1, 2>())
        .def("set_threshold", &CholeskyERI::set_threshold, nb::arg())
        .def("set_print_level", &CholeskyERI::set_print_level, nb::arg())
        .def("n_vectors", &CholeskyERI::n_vectors)
        .def("threshold", &CholeskyERI::threshold)
        .def("compute", &CholeskyERI::compute, "Run optimized direct Cholesky decomposition",
             nb::call_guard<Compute>())
        .def("decompose", &CholeskyERI::decompose, nb::arg(), nb::call_guard<Compute>())
        // A copy: the next compute or decompose frees the vectors a view would show.
        .def("get_L_mat", [](CholeskyERI const& c) { return Eigen::MatrixXd(c.get_L_mat()); })
        .def("reconstruct", &CholeskyERI::reconstruct, nb::arg(), nb::arg(), nb::arg(), nb::arg())
        .def("reconstruct_full", &CholeskyERI::reconstruct_full)
        .def("is_decomposed", &CholeskyERI::is_decomposed)
        .def("decomposed", &CholeskyERI::decomposed);
}

void bind_diis(nb::module_& m) {
    nb::class_<DIIS>(m, "DIIS")
        .def(nb::init<int>(), nb::arg("max_vectors") = 8)
        .def("clear", &DIIS::clear)
        .def(
            "add_iteration",
            [](DIIS& d, Eigen::MatrixXd const& F, Eigen::MatrixXd const& err,
               Eigen::MatrixXd const& P) {
                // The extrapolation combines every stored pair element by element.
                bool same = true;
                if (d.size() > 0) {
                    Eigen::MatrixXd const& F0 = d.fock_history().front();
                    Eigen::MatrixXd const& e0 = d.error_history().front();
                    same = F0.rows() == F.rows() && F0.cols() == F.cols() &&
                           e0.rows() == err.rows() && e0.cols() == err.cols();
                }
                if (!same) throw std::invalid_argument("DIIS::add_iteration: matrix size mismatch");
                d.add_iteration(F, err, P);
            },
            nb::arg("F"), nb::arg("err"), nb::arg("P"))
        .def("extrapolate", [](DIIS const& d) {
            if (d.size() == 0) throw std::runtime_error("DIIS::extrapolate: no stored iterations");
            return d.extrapolate();
        });
}

void bind_shell_pair(nb::module_& m) {
    nb::class_<ShellPair>(m, "ShellPair")
        .def_rw("sh_a", &ShellPair::sh_a)
        .def_rw("sh_b", &ShellPair::sh_b)
        .def_rw("max_val", &ShellPair::max_val)
        .def_prop_rw(
            "center",
            [](ShellPair const& p) { return std::make_tuple(p.center[0], p.center[1], p.center[2]); },
            [](ShellPair& p, std::tuple<double, double, double> const& c) {
                p.center = {std::get<0>(c), std::get<1>(c), std::get<2>(c)};
            });
}

void bind_screening(nb::module_& m) {
    nb::class_<Screening>(m, "Screening")
        .def(nb::init<BasisSet const&>(), nb::arg("basis"), nb::keep_alive<1, 2>())
        .def("reset", &Screening::reset)
        .def("compute", &Screening::compute, nb::arg("integrals"), nb::call_guard<Compute>())
        .def("print_stats", &Screening::print_stats, nb::arg("threshold"))
        .def("get_significant_pairs", &Screening::get_significant_pairs, nb::arg("threshold"))
        .def("is_significant", &Screening::is_significant, nb::arg("sh_a"), nb::arg("sh_b"),
             nb::arg("sh_c"), nb::arg("sh_d"), nb::arg("threshold"))
        .def(
            "get_schwarz_val",
            [](Screening const& s, int a, int b) {
                // The library answers 0.0 outside the shell range; a negative index is
                // a caller's mistake rather than a distant pair.
                if (a < 0 || b < 0)
                    throw std::out_of_range("Screening::get_schwarz_val: index out of range");
                return s.get_schwarz_val(a, b);
            },
            nb::arg(), nb::arg())
        .def("max_schwarz", &Screening::max_schwarz);
}

}  // namespace nivra::python
