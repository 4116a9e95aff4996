#pragma once
// A-posteriori size-consistency corrections of the Davidson +Q family for
// truncated CI energies, and a plain-text verdict on whether they can be trusted.
// Everything works on plain numbers: no determinants or integrals are needed.

#include <string>
#include <vector>

#include "nivra/export.hpp"

namespace nivra::ci {

class NIVRA_API SizeConsistencyCorrection {
public:
    // (1 - c0²)(E_CISD - E_HF). c0 is the reference coefficient of the normalised
    // CI vector; |c0| < 1e-10 or |c0| > 1.000001 throws std::runtime_error.
    static double davidson_q_correction(double e_cisd, double e_hf, double c0);

    // E_CISD + davidson_q_correction(...), with the same exceptions.
    static double cisd_plus_q(double e_cisd, double e_hf, double c0);

    // E(n copies together) - n E(one copy); zero for a size-consistent method.
    // n <= 0 throws std::invalid_argument.
    static double size_consistency_error(double e_fragment, double e_system, int n);

    // (1 - Σ w_i²)(E_CISD - E_HF) for a multi-determinant reference whose
    // coefficients are reference_weights. Empty list: std::invalid_argument;
    // Σ w_i² > 1.000001: std::runtime_error.
    static double renormalized_q_correction(double e_cisd, double e_hf,
                                            std::vector<double> const& reference_weights);

    // E_CISD + k (1 - c0²)² (E_CISD - E_HF), a QCISD-like estimate. The c0 test
    // (std::runtime_error) comes before the k test (k in (0, 2], std::invalid_argument).
    static double qcisd_approximation(double e_cisd, double e_hf, double c0, double k);

    // True when 0.9 < c0² < 0.99.
    static bool is_davidson_q_reliable(double c0);

    // Multi-line verdict text; prints nothing.
    static std::string get_diagnostic_message(double c0);
};

}  // namespace nivra::ci
