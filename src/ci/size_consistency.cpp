/*
 * Estimates how much energy a CISD calculation misses through its limited excitations, and judges
 * from the reference coefficient whether the estimate makes sense. The corrections scale the
 * correlation energy e_cisd - e_hf by the weight lying outside the reference, or by its square. No
 * state is kept between calls. The correction functions throw on coefficients they cannot use,
 * while the predicate and the diagnostic text accept any value.
 */
#include "nivra/ci/size_consistency.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace nivra::ci {

namespace {
// A normalised vector can exceed |c0| = 1 only by rounding; allow that much.
constexpr double kNormSlack = 1.000001;
// Compared with |c0|, not its square; below it the reference is treated as absent.
constexpr double kTinyC0 = 1e-10;
}  // namespace

// Returns the correction alone, not a total energy. With c0 = 0.95, e_cisd = -76.2 and e_hf =
// -76.0 it is 0.0975 * -0.2 = -0.0195. The sign of c0 does not matter, and a NaN passes both range
// tests and comes back as NaN.
double SizeConsistencyCorrection::davidson_q_correction(double e_cisd, double e_hf, double c0) {
    double const a = std::abs(c0);
    if (a < kTinyC0) {
        throw std::runtime_error(
            "SizeConsistencyCorrection::davidson_q_correction: HF coefficient c0 is too small "
            "(nearly zero). Davidson +Q is not applicable for highly multi-reference systems.");
    }
    if (a > kNormSlack) {
        throw std::runtime_error(
            "SizeConsistencyCorrection::davidson_q_correction: HF coefficient |c0| > 1.0, which "
            "is unphysical. Check wavefunction normalization.");
    }
    return (1.0 - c0 * c0) * (e_cisd - e_hf);
}

// Continuing those numbers, the total is -76.2195. Exceptions from the range tests pass through to
// the caller.
double SizeConsistencyCorrection::cisd_plus_q(double e_cisd, double e_hf, double c0) {
    return e_cisd + davidson_q_correction(e_cisd, e_hf, c0);
}

double SizeConsistencyCorrection::size_consistency_error(double e_fragment, double e_system,
                                                         int n) {
    if (n <= 0) {
        throw std::invalid_argument(
            "SizeConsistencyCorrection::size_consistency_error: Number of copies n must be "
            "positive");
    }
    // Zero means n separate copies add up exactly. A fragment at -1.10 and a pair at -2.18 give
    // +0.02: the pair lies too high.
    return e_system - n * e_fragment;
}

double SizeConsistencyCorrection::renormalized_q_correction(
    double e_cisd, double e_hf, std::vector<double> const& reference_weights) {
    if (reference_weights.empty()) {
        throw std::invalid_argument(
            "SizeConsistencyCorrection::renormalized_q_correction: Reference weights vector is "
            "empty");
    }
    double w = 0.0;
    // The entries are squared here, so they must be coefficients despite the parameter's name.
    // {0.9, 0.3} gives w = 0.90 and a factor of 0.10; a single entry c0 gives the same factor as
    // davidson_q_correction().
    for (double c : reference_weights) w += c * c;
    if (w > kNormSlack) {
        throw std::runtime_error(
            "SizeConsistencyCorrection::renormalized_q_correction: Sum of squared reference "
            "weights > 1.0, check normalization");
    }
    return (1.0 - w) * (e_cisd - e_hf);
}

double SizeConsistencyCorrection::qcisd_approximation(double e_cisd, double e_hf, double c0,
                                                      double k) {
    double const a = std::abs(c0);
    if (a < kTinyC0 || a > kNormSlack) {
        throw std::runtime_error(
            "SizeConsistencyCorrection::qcisd_approximation: Invalid HF coefficient c0");
    }
    if (k <= 0.0 || k > 2.0) {
        throw std::invalid_argument(
            "SizeConsistencyCorrection::qcisd_approximation: Scaling factor k should be in "
            "range (0, 2]. Typical value: 0.75");
    }
    double const q = 1.0 - c0 * c0;
    // Returns a total energy, unlike the Q corrections. Squaring q makes the term much smaller: c0
    // = 0.95 and k = 0.75 scale the correlation energy by about 0.0071 instead of 0.0975.
    return e_cisd + k * q * q * (e_cisd - e_hf);
}

bool SizeConsistencyCorrection::is_davidson_q_reliable(double c0) {
    double const w = c0 * c0;
    // Both ends are excluded. c0 = 0.95 gives 0.9025 and passes; c0 = 1 fails, as nothing is left
    // to correct.
    return w > 0.9 && w < 0.99;
}

std::string SizeConsistencyCorrection::get_diagnostic_message(double c0) {
    double const w = c0 * c0;
    std::ostringstream s;
    s << "Davidson +Q Diagnostic:\n";
    s << "  HF coefficient: c₀ = " << c0 << "\n";
    s << "  HF weight: c₀² = " << w << "\n\n";
    // The verdict bands are deliberately not the same as is_davidson_q_reliable:
    // exactly 0.99 reads RELIABLE here although the predicate says false.
    if (w > 0.99) {
        s << "  Status: \u26A0\uFE0F  WARNING - Almost pure HF reference\n"
          << "  Recommendation: Davidson +Q correction is negligible.\n"
          << "                  System is weakly correlated, CISD should be sufficient.\n";
    } else if (w > 0.9) {
        s << "  Status: ✅ RELIABLE - Single-reference character\n"
          << "  Recommendation: Davidson +Q correction is appropriate.\n"
          << "                  Expect good agreement with higher-order methods.\n";
    } else if (w > 0.8) {
        s << "  Status: \u26A0\uFE0F  CAUTION - Moderate multi-reference character\n"
          << "  Recommendation: Davidson +Q may be qualitatively useful,\n"
          << "                  but consider MRCI or CASPT2 for accuracy.\n";
    } else {
        // Takes a weight of exactly 0.8 and below, and also NaN, for which every comparison above
        // is false.
        s << "  Status: ❌ UNRELIABLE - Strong multi-reference character\n"
          << "  Recommendation: DO NOT use Davidson +Q correction.\n"
          << "                  Use MRCI, CASPT2, or DMRG instead.\n";
    }
    return s.str();
}

}  // namespace nivra::ci
