#pragma once
// Composition of one CI wavefunction (determinant list + coefficient vector)
// relative to a reference determinant chosen by the caller: weights by excitation
// level, dominant determinants, and single-reference diagnostics, with printed tables.

#include <Eigen/Dense>
#include <string>
#include <vector>

#include "nivra/ci/determinant.hpp"

#include "nivra/export.hpp"

namespace nivra::ci {

struct NIVRA_API ExcitationComposition {
    int n_hf = 0, n_singles = 0, n_doubles = 0, n_triples = 0, n_higher = 0;
    double weight_hf = 0.0, weight_singles = 0.0, weight_doubles = 0.0, weight_triples = 0.0,
           weight_higher = 0.0;
    // Each weight over the summed weight of all determinants, times 100 (NaN for an
    // empty list).
    double percent_hf = 0.0, percent_singles = 0.0, percent_doubles = 0.0,
           percent_triples = 0.0, percent_higher = 0.0;
};

struct NIVRA_API DominantDeterminant {
    int index = 0;  // position in the analysed list
    Determinant determinant;
    double coefficient = 0.0;
    double weight = 0.0;  // coefficient²
    std::string label;    // left empty
    int tag = 0;          // left 0
};

struct NIVRA_API WavefunctionDiagnostics {
    double hf_weight = 0.0;       // weight of the first determinant equal to the reference
    double t1_diagnostic = 0.0;   // sqrt of the summed weights at excitation level 1
    double d1_diagnostic = 0.0;   // sqrt of the summed weights at excitation level 2
    double leading_weight = 0.0;  // largest coefficient² over the whole vector
    bool single_reference = false;              // hf_weight > 0.9
    std::string multireference_character;       // "single" (> 0.95), "moderate" (> 0.85), "strong"
};

class NIVRA_API WavefunctionAnalysis {
public:
    // Keeps references to both arguments; they must outlive the analysis and stay
    // unchanged while it is used. A coefficient vector shorter than the determinant
    // list is refused (std::invalid_argument), here and again by every operation.
    WavefunctionAnalysis(std::vector<Determinant> const& determinants,
                         Eigen::VectorXd const& coefficients);
    // Temporaries would leave dangling references.
    WavefunctionAnalysis(std::vector<Determinant>&&, Eigen::VectorXd const&) = delete;
    WavefunctionAnalysis(std::vector<Determinant> const&, Eigen::VectorXd&&) = delete;
    WavefunctionAnalysis(std::vector<Determinant>&&, Eigen::VectorXd&&) = delete;

    // Number of orbitals occupied in d but not in ref, alpha plus beta. It counts
    // over d's orbitals, so with different electron numbers the order matters.
    int excitation_level(Determinant const& d, Determinant const& ref) const;
    // 0 "HF", 1 "S", 2 "D", 3 "T", 4 "Q", anything else "H".
    std::string excitation_type_string(int level) const;

    ExcitationComposition analyze_excitation_composition(Determinant const& ref) const;
    // All determinants sorted by decreasing weight; the first n when 0 < n < size.
    std::vector<DominantDeterminant> get_dominant_determinants(int n) const;
    WavefunctionDiagnostics compute_diagnostics(Determinant const& ref) const;

    // Tables on std::cout; each leaves it in fixed notation with the last precision set.
    void print_excitation_composition(Determinant const& ref) const;
    void print_dominant_determinants(int n) const;
    void print_full_analysis(Determinant const& ref) const;

private:
    void check_sizes() const;

    std::vector<Determinant> const& determinants_;
    Eigen::VectorXd const& coefficients_;
};

}  // namespace nivra::ci
