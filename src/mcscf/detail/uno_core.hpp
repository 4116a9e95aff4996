#pragma once
// The natural-orbital core shared by the UNO analyses: the Löwdin metric of the
// overlap, the natural orbitals of a total density in that metric, their order,
// the occupation entropy, the active-space suggestion and the orbital file.
// The classes in nivra/mcscf/uno.hpp differ only in how they build the metric and in their
// texts; everything numerical lives here once.

#include <string>
#include <vector>

#include <Eigen/Dense>

#include "nivra/mcscf/uno.hpp"

namespace nivra::mcscf::uno_core {

// S^1/2 and S^-1/2 of an overlap matrix, and how many overlap eigenpairs they
// were built from.
struct LowdinMetric {
    Eigen::MatrixXd S_half;
    Eigen::MatrixXd S_inv_half;
    int n_kept = 0;
};

// From every eigenpair of S (S must be positive definite).
LowdinMetric lowdin_metric(Eigen::MatrixXd const& S);

// From the eigenpairs with eigenvalue >= cut only: near-linear dependencies
// drop out instead of blowing up S^-1/2. The rank-one terms are summed in an
// OpenMP loop into per-thread accumulators, merged in thread order.
LowdinMetric lowdin_metric_truncated(Eigen::MatrixXd const& S, double cut);

// Natural orbitals over the basis functions (columns) and their occupations,
// in occupation_order.
struct NaturalOrbitals {
    Eigen::MatrixXd C;
    Eigen::VectorXd occupations;
};

// Eigenvectors of S^1/2 P S^1/2 taken back with S^-1/2, ordered by
// occupation_order with the core-Hamiltonian energies c^T Hc c as tie key.
// parallel_keys computes the keys in an OpenMP loop (one entry per index).
NaturalOrbitals natural_orbitals(LowdinMetric const& metric, Eigen::MatrixXd const& P,
                                 Eigen::MatrixXd const& Hc, bool parallel_keys);

// Positions 0..n-1 ordered by descending occupation, each maximal run of
// neighbours whose occupations differ by at most 1e-4 reordered by ascending
// key (ties in the key keep the occupation order). A plain "within 1e-4 ->
// compare keys" comparator is not a strict weak ordering when near-ties
// chain, which std::sort does not tolerate; this order equals it wherever that
// comparator is consistent.
std::vector<int> occupation_order(Eigen::VectorXd const& occupations, Eigen::VectorXd const& key);

// Sum of the binary entropies of p = n/2 in nats, over 1e-12 < p < 0.999999999999.
double occupation_entropy(Eigen::VectorXd const& occupations);

struct ActiveSuggestion {
    std::vector<int> indices;  // positions with threshold < n < 2 - threshold
    int n_active = 0;
    int n_electrons = 0;       // their occupation sum, rounded half away from zero
};
// Reads the first n entries; n <= 0 gives an empty suggestion.
ActiveSuggestion suggest_active_space(Eigen::VectorXd const& occupations, int n, double threshold);

// Writes the orbital file: the title line, "# NBasis: n", then per orbital
// "i occ c_0 c_1 ... " (occupation fixed 6, coefficients scientific 8, every
// field followed by a blank). Written to a temporary name beside the target and
// renamed over it after a clean close, so a failed write leaves an existing
// file untouched. CannotOpen: the temporary file could not be created;
// CannotWrite: writing, closing or the rename failed (nothing is left behind).
enum class FileStatus { Written, CannotOpen, CannotWrite };
FileStatus write_orbital_file(std::string const& path, std::string const& title,
                              Eigen::VectorXd const& occupations, Eigen::MatrixXd const& C,
                              int n);

}  // namespace nivra::mcscf::uno_core
