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

// Exposes repulsion integrals in their several forms, with the tools that work on them. An engine
// built from a molecule and basis delivers one-electron matrices, the full tensor, or its diagonal
// and columns; the Cholesky class factorises either an engine's integrals or a given tensor, and
// the screening class uses an engine to bound shell quartets. DIIS stands apart and works on Fock
// matrices supplied by the caller. Classes built on a molecule or basis keep those Python objects
// alive, and the long calculations run under the Compute guard. Some bindings check arguments or
// copy results before control returns to Python.
void bind_eri_tensor(nb::module_& m) {
    nb::class_<ERITensor>(m, "ERITensor",
            "Four-index electron-repulsion tensor (pq|rs) in Hartree, chemists' notation, shape (nbf, nbf, nbf, nbf).")
        .def("size", [](ERITensor const& t) { return static_cast<long>(t.size()); },
                "Number of elements (nbf**4).")
        .def(
            "dimension",
            [](ERITensor const& t, std::size_t k) {
                // The index type is unsigned, so a negative Python integer already fails the
                // argument conversion and the upper end is all that is left to test. Index 3 is
                // the last valid one; 4 raises IndexError instead of reading past the extents.
                if (k > 3) throw std::out_of_range("ERITensor::dimension: index out of range");
                return static_cast<long>(t.dimension(k));
            },
            nb::arg(), "Extent of index k (0..3).")
        .def("shape",
             [](ERITensor const& t) {
                 // The tuple has the form of a NumPy shape: 7 basis functions give (7, 7, 7, 7),
                 // and size() is then 7**4 = 2401.
                 return std::make_tuple(t.dimension(0), t.dimension(1), t.dimension(2),
                                        t.dimension(3));
             }, "The four extents as a tuple.")
        .def("__repr__", [](ERITensor const& t) {
            // Reads the extents and no elements, so printing costs the same for a tensor of any
            // size.
            return "<nivra.ERITensor shape=(" + std::to_string(t.dimension(0)) + ", " +
                   std::to_string(t.dimension(1)) + ", " + std::to_string(t.dimension(2)) + ", " +
                   std::to_string(t.dimension(3)) + ")>";
        });
}

// The two keep_alive entries tie mol (2) and basis (3) to the engine (1). This carries over to
// classes that take the engine as a shared_ptr: nanobind's conversion holds a reference to the
// Python engine object, which in turn holds the molecule and the basis.
void bind_integral_engine(nb::module_& m) {
    nb::class_<IntegralEngine>(m, "IntegralEngine",
            "One- and two-electron integrals over a basis set (Hartree, bohr).")
        .def(nb::init<Molecule const&, BasisSet const&>(), nb::arg("mol"), nb::arg("basis"),
             nb::keep_alive<1, 2>(), nb::keep_alive<1, 3>(), nb::call_guard<Compute>(),
                     "Engine for mol in basis; keeps both alive.")
        .def("compute_overlap", &IntegralEngine::compute_overlap, nb::call_guard<Compute>(),
                "Overlap matrix S, shape (nbf, nbf).")
        .def("compute_kinetic", &IntegralEngine::compute_kinetic, nb::call_guard<Compute>(),
                "Kinetic-energy matrix T in Hartree, shape (nbf, nbf).")
        .def("compute_nuclear", &IntegralEngine::compute_nuclear, nb::call_guard<Compute>(),
                "Nuclear-attraction matrix V in Hartree, shape (nbf, nbf).")
        // The tensor is process-wide: it is copied while the guard still holds, since
        // another thread may refill it as soon as the guard is gone.
        .def(
            "compute_eri", [](IntegralEngine& e) { return ERITensor(e.compute_eri()); },
            nb::call_guard<Compute>(),
                    "Repulsion integrals (pq|rs) in Hartree as an ERITensor (a copy).")
        .def("compute_eri_diagonal", &IntegralEngine::compute_eri_diagonal,
             "Compute diagonal ERI elements (pq|pq)")
        .def("compute_eri_column", &IntegralEngine::compute_eri_column, nb::arg("pivot_index"),
             "Compute specific ERI column (pq|rs) for a pivot index");
}

// No constructor is bound and the fields are read-only, so a script receives this record from a
// decomposition and cannot alter it. The ratio n*n / M compares the n**4 numbers of the full
// tensor with the n*n*M numbers of the factor: n = 10 and M = 50 give 10000 against 5000, a ratio
// of 2.
void bind_cholesky_result(nb::module_& m) {
    nb::class_<CholeskyDecompositionResult>(m, "CholeskyDecompositionResult",
            "Summary of a Cholesky factorisation of the repulsion integrals.")
        .def_ro("n_vectors", &CholeskyDecompositionResult::n_vectors,
                "Number of Cholesky vectors M.")
        .def_ro("n_basis", &CholeskyDecompositionResult::n_basis, "Number of basis functions n.")
        .def_ro("threshold", &CholeskyDecompositionResult::threshold, "Threshold used, Hartree.")
        .def_ro("compression_ratio", &CholeskyDecompositionResult::compression_ratio,
                "Ratio n*n / M.")
        .def_ro("converged", &CholeskyDecompositionResult::converged,
                "True for every finished decomposition.")
        .def("__repr__", [](CholeskyDecompositionResult const& r) {
            // The %g format keeps a small threshold readable: 1e-9 prints as 1e-09, where a fixed
            // number of decimals could round it to zero.
            return "<nivra.CholeskyDecompositionResult n_vectors=" + std::to_string(r.n_vectors) +
                   " n_basis=" + std::to_string(r.n_basis) +
                   " threshold=" + repr_number(r.threshold, "%g") +
                   " converged=" + repr_bool(r.converged) + ">";
        });
}

// The argument types choose between two uses: a threshold alone, for decompose() on a tensor the
// caller supplies, or a basis with its engine, for compute(). keep_alive covers the basis; the
// engine is passed as a shared_ptr and needs none. A Cholesky factor represents (pq|rs) as the sum
// over its M columns of L(pq, m) * L(rs, m), which is why its rows run over pairs of basis
// functions.
void bind_cholesky_eri(nb::module_& m) {
    nb::class_<CholeskyERI>(m, "CholeskyERI",
            "Cholesky factorisation of the repulsion integrals, L of shape (nbf*nbf, M).")
        .def(nb::init<double>(), nb::arg("threshold") = 1e-09,
                "Factorisation with only a threshold (Hartree); decompose() works, compute() needs a basis.")
        .def(nb::init<BasisSet const&, std::shared_ptr<IntegralEngine>>(), nb::arg("basis"),
             nb::arg("integrals"), nb::keep_alive<1, 2>(),
                     "Factorisation of the integrals of basis computed by integrals.")
        .def("set_threshold", &CholeskyERI::set_threshold, nb::arg(),
                "Set the decomposition threshold, Hartree.")
        .def("set_print_level", &CholeskyERI::set_print_level, nb::arg(),
                "Set the print level (0 silent).")
        .def("n_vectors", &CholeskyERI::n_vectors, "Number of Cholesky vectors M.")
        .def("threshold", &CholeskyERI::threshold, "Decomposition threshold, Hartree.")
        .def("compute", &CholeskyERI::compute, "Run optimized direct Cholesky decomposition",
             nb::call_guard<Compute>())
        .def("decompose", &CholeskyERI::decompose, nb::arg(), nb::call_guard<Compute>(),
                "Factorise a given ERITensor; returns a CholeskyDecompositionResult.")
        // A copy: the next compute or decompose frees the vectors a view would show.
        .def("get_L_mat", [](CholeskyERI const& c) { return Eigen::MatrixXd(c.get_L_mat()); },
                "Copy of the Cholesky vectors, shape (nbf*nbf, M).")
        .def("reconstruct", &CholeskyERI::reconstruct, nb::arg(), nb::arg(), nb::arg(), nb::arg(),
                "Approximate (pq|rs) in Hartree from the vectors.")
        .def("reconstruct_full", &CholeskyERI::reconstruct_full,
                "Approximate tensor (pq|rs) in Hartree from the vectors.")
        .def("is_decomposed", &CholeskyERI::is_decomposed,
                "True once a decomposition has finished.")
        .def("decomposed", &CholeskyERI::decomposed, "True once a decomposition has finished.");
}

// The calls go in the order add_iteration, at least once, and then extrapolate. Use clear() before
// moving to a system with another number of basis functions, because a new matrix is compared with
// the stored ones.
void bind_diis(nb::module_& m) {
    nb::class_<DIIS>(m, "DIIS", "Pulay DIIS extrapolation of Fock matrices.")
        .def(nb::init<int>(), nb::arg("max_vectors") = 8,
                "Extrapolation over at most max_vectors stored iterations.")
        .def("clear", &DIIS::clear, "Forget all stored iterations.")
        .def(
            "add_iteration",
            [](DIIS& d, Eigen::MatrixXd const& F, Eigen::MatrixXd const& err,
               Eigen::MatrixXd const& P) {
                // The extrapolation combines every stored pair element by element.
                bool same = true;
                // With nothing stored there is no first element to look at, and front() on an
                // empty container is undefined. The first pair therefore sets the shape for those
                // that follow.
                if (d.size() > 0) {
                    // Comparing with the oldest entry is enough: each later one passed this same
                    // test when it was added, so all stored Fock matrices share one shape and all
                    // error matrices share one.
                    Eigen::MatrixXd const& F0 = d.fock_history().front();
                    Eigen::MatrixXd const& e0 = d.error_history().front();
                    same = F0.rows() == F.rows() && F0.cols() == F.cols() &&
                           e0.rows() == err.rows() && e0.cols() == err.cols();
                }
                // Thrown before the library call, so a refused pair leaves the history as it was.
                // After 7 x 7 matrices, for example, a 10 x 10 one raises ValueError and the run
                // can go on with the old entries.
                if (!same) throw std::invalid_argument("DIIS::add_iteration: matrix size mismatch");
                d.add_iteration(F, err, P);
            },
            nb::arg("F"), nb::arg("err"), nb::arg("P"),
                    "Store a Fock matrix F, its error vector err and density P, all (nbf, nbf).")
        .def("extrapolate", [](DIIS const& d) {
            // An extrapolation is a combination of stored matrices, so an empty history has
            // neither a value nor a shape to offer. The same applies again after clear().
            if (d.size() == 0) throw std::runtime_error("DIIS::extrapolate: no stored iterations");
            return d.extrapolate();
        }, "Extrapolated Fock matrix, shape (nbf, nbf); RuntimeError when nothing is stored.");
}

// There is no bound constructor, so pairs reach Python from the library, as in
// Screening.get_significant_pairs. The fields are plain writable members: changing an index
// neither swaps sh_a and sh_b back into order nor recomputes max_val.
void bind_shell_pair(nb::module_& m) {
    nb::class_<ShellPair>(m, "ShellPair", "A shell pair with its Schwarz bound.")
        .def_rw("sh_a", &ShellPair::sh_a, "Larger shell index.")
        .def_rw("sh_b", &ShellPair::sh_b, "Smaller shell index.")
        .def_rw("max_val", &ShellPair::max_val,
                "Schwarz bound Q(sh_a, sh_b) = sqrt|(ab|ab)|, Hartree**0.5.")
        .def_prop_rw(
            "center",
            [](ShellPair const& p) { return std::make_tuple(p.center[0], p.center[1], p.center[2]); },
            [](ShellPair& p, std::tuple<double, double, double> const& c) {
                // All three coordinates are replaced together. The getter builds a fresh tuple, so
                // a single coordinate cannot be assigned through it; set p.center = (x, y, z)
                // instead.
                p.center = {std::get<0>(c), std::get<1>(c), std::get<2>(c)};
            }, "Pair centre (x, y, z) in bohr (not filled by the screening).");
}

// Call compute() with an engine before asking for bounds, and again after reset(). The Schwarz
// inequality gives |(ab|cd)| <= Q(a,b) * Q(c,d): bounds of 1e-3 and 1e-6 yield 1e-9, which reaches
// a threshold of 1e-10 but not one of 1e-8. The pair list divides the threshold by the largest
// bound for the same reason: with a maximum of 2 and a threshold of 1e-10, a pair below 5e-11
// cannot reach the threshold with any partner.
void bind_screening(nb::module_& m) {
    nb::class_<Screening>(m, "Screening", "Schwarz screening of shell quartets.")
        .def(nb::init<BasisSet const&>(), nb::arg("basis"), nb::keep_alive<1, 2>(),
                "Screening for basis; keeps it alive.")
        .def("reset", &Screening::reset, "Drop the computed bounds.")
        .def("compute", &Screening::compute, nb::arg("integrals"), nb::call_guard<Compute>(),
                "Compute the Schwarz bounds with an IntegralEngine.")
        .def("print_stats", &Screening::print_stats, nb::arg("threshold"),
                "Print how many pairs pass the threshold.")
        .def("get_significant_pairs", &Screening::get_significant_pairs, nb::arg("threshold"),
                "Pairs whose bound passes threshold / max_schwarz(), strongest first.")
        .def("is_significant", &Screening::is_significant, nb::arg("sh_a"), nb::arg("sh_b"),
             nb::arg("sh_c"), nb::arg("sh_d"), nb::arg("threshold"),
                     "True when the quartet's Schwarz estimate reaches threshold (Hartree).")
        .def(
            "get_schwarz_val",
            [](Screening const& s, int a, int b) {
                // The library answers 0.0 outside the shell range; a negative index is
                // a caller's mistake rather than a distant pair.
                if (a < 0 || b < 0)
                    throw std::out_of_range("Screening::get_schwarz_val: index out of range");
                return s.get_schwarz_val(a, b);
            },
            nb::arg(), nb::arg(), "Schwarz bound Q(a, b); 0.0 outside the shell range.")
        .def("max_schwarz", &Screening::max_schwarz, "Largest Schwarz bound.");
}

}  // namespace nivra::python
