#pragma once
// Small analytic CI wavefunctions for the analysis tests.

#include <Eigen/Dense>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_support.hpp"
#include "nivra/ci/determinant.hpp"

namespace cia_test {

using test_support::CaptureStream;
using test_support::thrown_text;

// All k-subsets of {0..n-1}, ascending, lexicographic.
inline std::vector<std::vector<int>> subsets(int n, int k) {
    std::vector<std::vector<int>> out;
    std::vector<int> s(k);
    for (int i = 0; i < k; ++i) s[i] = i;
    if (k > n) return out;
    while (true) {
        out.push_back(s);
        int d = k - 1;
        while (d >= 0 && s[d] == n - k + d) --d;
        if (d < 0) break;
        ++s[d];
        for (int j = d + 1; j < k; ++j) s[j] = s[j - 1] + 1;
    }
    return out;
}

// Every determinant with na alpha and nb beta electrons in n orbitals, alpha strings outer.
inline std::vector<nivra::ci::Determinant> full_space(int n, int na, int nb) {
    std::vector<nivra::ci::Determinant> dets;
    for (auto const& a : subsets(n, na))
        for (auto const& b : subsets(n, nb)) dets.emplace_back(a, b);
    return dets;
}

// Minor of U with the given rows and the first rows.size() columns.
inline double minor_det(Eigen::MatrixXd const& U, std::vector<int> const& rows) {
    int const k = static_cast<int>(rows.size());
    if (k == 0) return 1.0;
    Eigen::MatrixXd M(k, k);
    for (int i = 0; i < k; ++i) M.row(i) = U.row(rows[i]).head(k);
    return M.determinant();
}

// A single determinant built from rotated orbitals φ'_k = Σ_p U(p,k) φ_p (alpha by Ua,
// beta by Ub), expanded over the determinants of the original orbitals: the coefficient
// of |S_α S_β> is det Ua[S_α, occ] · det Ub[S_β, occ]. Its spin 1-RDMs are the projectors
// Ua_occ Ua_occᵀ and Ub_occ Ub_occᵀ, whatever the rotation; this checks every phase.
inline Eigen::VectorXd rotated_determinant(std::vector<nivra::ci::Determinant> const& dets,
                                           Eigen::MatrixXd const& Ua, Eigen::MatrixXd const& Ub) {
    Eigen::VectorXd c(dets.size());
    for (std::size_t i = 0; i < dets.size(); ++i)
        c(i) = minor_det(Ua, dets[i].alpha_occupations()) *
               minor_det(Ub, dets[i].beta_occupations());
    return c;
}

// A fixed orthogonal matrix (Q of a QR of a deterministic non-symmetric matrix).
inline Eigen::MatrixXd orthogonal(int n, double seed) {
    Eigen::MatrixXd A(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) A(i, j) = std::sin(seed * (1 + i) + 0.7 * j * j + 0.3 * i * j);
    Eigen::HouseholderQR<Eigen::MatrixXd> qr(A);
    return qr.householderQ() * Eigen::MatrixXd::Identity(n, n);
}

}  // namespace cia_test
