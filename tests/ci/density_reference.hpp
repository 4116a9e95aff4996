#pragma once
// Reference one-particle densities for the density tests: a plain double loop over
// every ordered determinant pair with the matrix elements of a+_p a_q taken from second
// quantisation in this file (annihilate q, then create p, each with the sign
// (-1)^(electrons of that spin below the orbital)), so nothing of the library's
// phase or excitation code is used.

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <vector>

#include "nivra/ci/determinant.hpp"

namespace dens_test {

// <bra| a+_p a_q |ket> for one spin (the other spin's occupations must agree).
inline double one_body_element(nivra::ci::Determinant const& bra,
                               nivra::ci::Determinant const& ket, int p, int q, bool alpha) {
    if ((alpha ? bra.beta_occupations() : bra.alpha_occupations()) !=
        (alpha ? ket.beta_occupations() : ket.alpha_occupations()))
        return 0.0;
    std::vector<int> s = alpha ? ket.alpha_occupations() : ket.beta_occupations();
    auto below = [&s](int r) {
        return static_cast<int>(std::count_if(s.begin(), s.end(), [r](int x) { return x < r; }));
    };
    auto at = std::find(s.begin(), s.end(), q);
    if (at == s.end()) return 0.0;
    double sign = (below(q) % 2) ? -1.0 : 1.0;
    s.erase(at);
    if (std::find(s.begin(), s.end(), p) != s.end()) return 0.0;
    sign *= (below(p) % 2) ? -1.0 : 1.0;
    s.push_back(p);
    std::sort(s.begin(), s.end());
    return s == (alpha ? bra.alpha_occupations() : bra.beta_occupations()) ? sign : 0.0;
}

struct SpinPair {
    Eigen::MatrixXd alpha;
    Eigen::MatrixXd beta;
};

// alpha(p, q) = sum_IJ bra_I ket_J <D_I| a+_p a_q |D_J>, p, q < n; pairs with
// |bra_I ket_J| < cut are skipped. Only the listed orbitals are visited (all below n
// when the list is empty); the others must be empty in every determinant.
inline SpinPair pair_loop_densities(std::vector<nivra::ci::Determinant> const& dets,
                                    Eigen::VectorXd const& bra, Eigen::VectorXd const& ket, int n,
                                    double cut = 0.0, std::vector<int> orbitals = {}) {
    if (orbitals.empty())
        for (int p = 0; p < n; ++p) orbitals.push_back(p);
    SpinPair r{Eigen::MatrixXd::Zero(n, n), Eigen::MatrixXd::Zero(n, n)};
    for (std::size_t I = 0; I < dets.size(); ++I)
        for (std::size_t J = 0; J < dets.size(); ++J) {
            double const w = bra(I) * ket(J);
            if (std::abs(w) < cut) continue;
            for (int p : orbitals)
                for (int q : orbitals) {
                    r.alpha(p, q) += w * one_body_element(dets[I], dets[J], p, q, true);
                    r.beta(p, q) += w * one_body_element(dets[I], dets[J], p, q, false);
                }
        }
    return r;
}

// The matrix of a+_p a_q (spin summed, E_pq) over the determinant list.
inline Eigen::MatrixXd excitation_operator(std::vector<nivra::ci::Determinant> const& dets, int p,
                                           int q) {
    Eigen::Index const N = static_cast<Eigen::Index>(dets.size());
    Eigen::MatrixXd E = Eigen::MatrixXd::Zero(N, N);
    for (Eigen::Index I = 0; I < N; ++I)
        for (Eigen::Index J = 0; J < N; ++J)
            E(I, J) = one_body_element(dets[I], dets[J], p, q, true) +
                      one_body_element(dets[I], dets[J], p, q, false);
    return E;
}

}  // namespace dens_test
