#include "nivra/ci/wavefunction_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <stdexcept>

namespace nivra::ci {

WavefunctionAnalysis::WavefunctionAnalysis(std::vector<Determinant> const& determinants,
                                           Eigen::VectorXd const& coefficients)
    : determinants_(determinants), coefficients_(coefficients) {
    check_sizes();
}

// A longer coefficient vector is accepted; loops over the determinants then read only its leading
// entries. The analysis methods call this again before they index coefficients_ by determinant.
void WavefunctionAnalysis::check_sizes() const {
    if (static_cast<std::size_t>(coefficients_.size()) < determinants_.size()) {
        throw std::invalid_argument(
            "WavefunctionAnalysis: coefficient vector shorter than determinant list");
    }
}

// Counts the spin orbitals occupied in d but empty in ref, alpha and beta separately. With ref
// alpha {0,1} and beta {0,1}, a d of alpha {0,2} and beta {0,2} has level 2. Only newly filled
// orbitals are counted, not the emptied ones, so the result is an excitation level only when both
// determinants hold the same number of electrons of each spin.
int WavefunctionAnalysis::excitation_level(Determinant const& d, Determinant const& ref) const {
    int level = 0;
    for (int p : d.alpha_occupations()) {
        if (!ref.is_occupied(p, true)) ++level;
    }
    for (int p : d.beta_occupations()) {
        if (!ref.is_occupied(p, false)) ++level;
    }
    return level;
}

std::string WavefunctionAnalysis::excitation_type_string(int level) const {
    switch (level) {
        case 0: return "HF";
        case 1: return "S";
        case 2: return "D";
        case 3: return "T";
        case 4: return "Q";
        // Level five and above share this label. Quadruples have their own label here, whereas
        // analyze_excitation_composition puts them in its higher class.
        default: return "H";
    }
}

ExcitationComposition WavefunctionAnalysis::analyze_excitation_composition(
    Determinant const& ref) const {
    check_sizes();
    ExcitationComposition c;
    for (std::size_t I = 0; I < determinants_.size(); ++I) {
        // The coefficients are real, so the plain square is the weight.
        double const w = coefficients_(I) * coefficients_(I);
        switch (excitation_level(determinants_[I], ref)) {
            case 0: ++c.n_hf; c.weight_hf += w; break;
            case 1: ++c.n_singles; c.weight_singles += w; break;
            case 2: ++c.n_doubles; c.weight_doubles += w; break;
            case 3: ++c.n_triples; c.weight_triples += w; break;
            // Takes everything from quadruples upward.
            default: ++c.n_higher; c.weight_higher += w; break;
        }
    }
    double const total =
        c.weight_hf + c.weight_singles + c.weight_doubles + c.weight_triples + c.weight_higher;
    // Dividing by the summed weight makes the percentages independent of normalisation: class
    // weights of 1.5 and 0.5 give 75% and 25%. The weight fields themselves stay unscaled.
    c.percent_hf = c.weight_hf / total * 100.0;
    c.percent_singles = c.weight_singles / total * 100.0;
    c.percent_doubles = c.weight_doubles / total * 100.0;
    c.percent_triples = c.weight_triples / total * 100.0;
    c.percent_higher = c.weight_higher / total * 100.0;
    return c;
}

// Sorts the whole list and then cuts it to n entries. An n of zero or less, or one beyond the list
// length, returns every determinant.
std::vector<DominantDeterminant> WavefunctionAnalysis::get_dominant_determinants(int n) const {
    check_sizes();
    std::vector<DominantDeterminant> list;
    list.reserve(determinants_.size());
    for (std::size_t I = 0; I < determinants_.size(); ++I) {
        DominantDeterminant d;
        // Keeps the position in the original list, which sorting would otherwise lose.
        d.index = static_cast<int>(I);
        d.determinant = determinants_[I];
        d.coefficient = coefficients_(I);
        d.weight = d.coefficient * d.coefficient;
        list.push_back(std::move(d));
    }
    // Heaviest first; equal weights keep list order. A NaN weight sorts last so that
    // the comparison stays a strict weak order.
    std::stable_sort(list.begin(), list.end(),
                     [](DominantDeterminant const& a, DominantDeterminant const& b) {
                         // The second test puts any number ahead of NaN. With the first test
                         // alone, NaN would compare as equivalent to every weight, which breaks
                         // the ordering that the sort relies on.
                         return a.weight > b.weight ||
                                (!std::isnan(a.weight) && std::isnan(b.weight));
                     });
    if (n > 0 && static_cast<std::size_t>(n) < list.size()) list.resize(n);
    return list;
}

// Uses raw squared coefficients without dividing by their sum, unlike the percentages in the
// composition. The fixed cutoffs below therefore presume a normalised vector; doubling every
// coefficient would multiply each weight by four.
WavefunctionDiagnostics WavefunctionAnalysis::compute_diagnostics(Determinant const& ref) const {
    check_sizes();
    WavefunctionDiagnostics d;
    for (std::size_t I = 0; I < determinants_.size(); ++I) {
        // Takes the first determinant equal to ref and stops. If ref is not in the list, hf_weight
        // keeps its initial value.
        if (determinants_[I] == ref) {
            d.hf_weight = coefficients_(I) * coefficients_(I);
            break;
        }
    }
    for (Eigen::Index k = 0; k < coefficients_.size(); ++k) {
        double const w = coefficients_(k) * coefficients_(k);
        // A NaN weight fails this comparison and so never becomes the leading weight.
        if (w > d.leading_weight) d.leading_weight = w;
    }
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t I = 0; I < determinants_.size(); ++I) {
        int const level = excitation_level(determinants_[I], ref);
        double const w = coefficients_(I) * coefficients_(I);
        if (level == 1) s1 += w;
        if (level == 2) s2 += w;
    }
    // The Euclidean norm of the level-1 coefficients, not divided by the electron count:
    // coefficients 0.1 and 0.2 give sqrt(0.05), about 0.224. The next line does the same for level
    // 2.
    d.t1_diagnostic = std::sqrt(s1);
    d.d1_diagnostic = std::sqrt(s2);
    d.single_reference = d.hf_weight > 0.9;
    // These bands are separate from the 0.9 cutoff of the flag above. A reference weight of 0.92
    // sets single_reference yet is labelled "moderate", while 0.87 is also "moderate" with the
    // flag unset.
    if (d.hf_weight > 0.95) {
        d.multireference_character = "single";
    } else if (d.hf_weight > 0.85) {
        d.multireference_character = "moderate";
    } else {
        d.multireference_character = "strong";
    }
    return d;
}

void WavefunctionAnalysis::print_excitation_composition(Determinant const& ref) const {
    std::cout << "\n=== Excitation Composition ===\n\n";
    ExcitationComposition const c = analyze_excitation_composition(ref);
    // The fixed format and precision persist on std::cout after the method returns, so each print
    // method sets its own before writing numbers.
    std::cout << std::fixed << std::setprecision(4);
    std::cout << " Type        Count      Weight      Percentage\n";
    std::cout << std::string(48, '-') << "\n";
    auto row = [](char const* label, int count, double weight, double percent) {
        // Classes without determinants are left out of the table, so the number of rows varies.
        if (count <= 0) return;
        std::cout << label << std::setw(8) << count << "  " << std::setw(10) << weight << "  "
                  << std::setw(10) << percent << "%\n";
    };
    row(" HF       ", c.n_hf, c.weight_hf, c.percent_hf);
    row(" Singles  ", c.n_singles, c.weight_singles, c.percent_singles);
    row(" Doubles  ", c.n_doubles, c.weight_doubles, c.percent_doubles);
    row(" Triples  ", c.n_triples, c.weight_triples, c.percent_triples);
    row(" Higher   ", c.n_higher, c.weight_higher, c.percent_higher);
    std::cout << std::string(48, '-') << "\n";
    // The total row shows a normalised wavefunction's totals, not the actual sums.
    std::cout << " Total    " << std::setw(8) << determinants_.size() << "  " << std::setw(10)
              << 1.0 << "  " << std::setw(10) << 100.0 << "%\n\n";
}

void WavefunctionAnalysis::print_dominant_determinants(int n) const {
    std::cout << "\n=== Dominant Determinants ===\n\n";
    std::vector<DominantDeterminant> const list = get_dominant_determinants(n);
    std::cout << std::fixed << std::setprecision(6);
    std::cout << " Rank   Index    Coefficient      Weight      Occupation (α|β)\n";
    std::cout << std::string(64, '-') << "\n";
    for (std::size_t k = 0; k < list.size(); ++k) {
        auto const& e = list[k];
        // Rank starts at 1, while the index is the zero-based position in the determinant list.
        std::cout << std::setw(4) << (k + 1) << "  " << std::setw(6) << e.index << "  "
                  << std::setw(14) << e.coefficient << "  " << std::setw(12) << e.weight << "  ";
        for (int p : e.determinant.alpha_occupations()) std::cout << p << " ";
        std::cout << "| ";
        for (int p : e.determinant.beta_occupations()) std::cout << p << " ";
        std::cout << "\n";
    }
    std::cout << "\n";
}

void WavefunctionAnalysis::print_full_analysis(Determinant const& ref) const {
    std::cout << "\n========================================\n";
    std::cout << "  CI Wavefunction Analysis\n";
    std::cout << "========================================\n";
    std::cout << "\nTotal determinants: " << determinants_.size() << "\n";
    // Computed before any diagnostic line is written, so a size mismatch throws with only the
    // banner and the determinant count printed.
    WavefunctionDiagnostics const d = compute_diagnostics(ref);
    std::cout << "\n--- CI Diagnostics ---\n\n";
    std::cout << std::fixed << std::setprecision(6);
    std::cout << "HF weight:         " << d.hf_weight << " (" << 100.0 * d.hf_weight << "%)\n";
    std::cout << "Leading det weight: " << d.leading_weight << "\n";
    std::cout << "T1 diagnostic:     " << d.t1_diagnostic << "\n";
    std::cout << "D1 diagnostic:     " << d.d1_diagnostic << "\n\n";
    std::cout << "Multireference character: " << d.multireference_character << "\n";
    if (d.single_reference) {
        std::cout << "✅ Single-reference appropriate (HF weight > 0.90)\n";
    } else {
        std::cout << "\u26A0\uFE0F  Multireference needed (HF weight < 0.90)\n";
    }
    // Runs its own pass over the determinants and switches the stream to four decimals; the
    // dominant list afterwards sets six again.
    print_excitation_composition(ref);
    print_dominant_determinants(10);
    std::cout << "========================================\n\n";
}

}  // namespace nivra::ci
