#pragma once
// Unrestricted natural orbitals: the eigenvectors of the total UHF density
// P_alpha + P_beta in the Löwdin metric, with occupations from 2 down to 0, an
// occupation entropy and a suggested CAS active space (the orbitals with
// 0.02 < n < 1.98). Two analyses over the same natural-orbital core:
//   CanonicalUNO - drops overlap eigenpairs below 1e-6 (with a warning), short report;
//   CholeskyUNO  - uses every overlap eigenpair, classified table report.
// Both read only one-electron integrals and the two spin densities.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "nivra/scf/scf_records.hpp"

#include "nivra/export.hpp"

namespace nivra {
class IntegralEngine;
}

namespace nivra::mcscf {

struct NIVRA_API UNOResult {
    Eigen::MatrixXd C_uno;              // natural orbitals as columns, sorted
    Eigen::VectorXd occupations;        // same order, between 0 and 2
    std::vector<int> active_indices;    // positions of the suggested active orbitals
    double entropy = 0.0;               // sum of binary entropies of n/2, nats
    int suggested_n_active = 0;
    int suggested_n_electrons = 0;
};

namespace uno_core {

struct NaturalOrbitals;

// What an analysis keeps after compute, shared by both UNO classes.
struct NIVRA_API StoredAnalysis {
    Eigen::MatrixXd C_uno;
    Eigen::VectorXd occupations;
    std::vector<int> active_indices;
    double entropy = 0.0;
    int suggested_n_active = 0;
    int suggested_n_electrons = 0;
    bool computed = false;

    // Stores the orbitals, the entropy and the suggestion at 0.02; returns the record.
    UNOResult store(NaturalOrbitals&& no, int n_basis);
    // Replaces the suggestion (reads at most n_basis stored occupations).
    void analyze(int n_basis, double threshold);
};

}  // namespace uno_core

class NIVRA_API CanonicalUNO {
public:
    // Copies the SCF result and shares the engine. std::invalid_argument
    // "CanonicalUNO: n_basis does not match the SCF result" when the spin
    // densities are not n_basis x n_basis, and a null engine is refused too.
    CanonicalUNO(SCFResult const& uhf_res, std::shared_ptr<IntegralEngine> integrals, int n_basis);

    // Natural orbitals, entropy and the suggestion at threshold 0.02. Prints
    // only the linear-dependence warning when overlap eigenvalues below 1e-6
    // were dropped. std::invalid_argument when the engine's basis size differs
    // from n_basis.
    UNOResult compute();
    double calculate_entropy(Eigen::VectorXd const& occupations) const;
    // Replaces the stored suggestion by the one at this threshold.
    void analyze_active_space(double threshold);
    // The threshold changes only the printed window line.
    void print_report(double threshold) const;
    // Orbital file; before compute the report's error line and no file.
    // std::runtime_error "CanonicalUNO::save_orbitals: cannot open <path>"
    // (or "cannot write <path>") on failure; an existing file is then kept.
    void save_orbitals(std::string const& path) const;

private:
    SCFResult uhf_res;
    std::shared_ptr<IntegralEngine> integrals;
    int n_basis;
    uno_core::StoredAnalysis stored;
};

class NIVRA_API CholeskyUNO {
public:
    // Copies the SCF result and shares the engine. std::invalid_argument
    // "CholeskyUNO: n_basis does not match the basis set" when n_basis differs
    // from the engine's basis size or from the density dimensions.
    CholeskyUNO(SCFResult const& uhf_res, std::shared_ptr<IntegralEngine> integrals, int n_basis);

    // Natural orbitals with the full (uncut) Löwdin metric; prints nothing.
    UNOResult compute();
    double calculate_entropy(Eigen::VectorXd const& occupations) const;
    void analyze_active_space(double threshold);
    // Classified table; the threshold sets the window and the classification,
    // the CAS lines show the stored suggestion.
    void print_report(double threshold) const;
    // Orbital file and the confirmation line; before compute the report's error
    // line and no file. std::runtime_error "CholeskyUNO::save_orbitals: cannot
    // open <path>" (or "cannot write <path>") on failure, with no confirmation;
    // an existing file is then kept.
    void save_orbitals(std::string const& path) const;

private:
    SCFResult uhf_res;
    std::shared_ptr<IntegralEngine> integrals;
    int n_basis;
    uno_core::StoredAnalysis stored;
};

}  // namespace nivra::mcscf
