#pragma once
// Doubles amplitudes of a Moller-Plesset perturbative wavefunction, orders 1 to 3
// (reported as MP2, MP3 and MP4), each in the spin blocks "aa", "bb" and "ab".
//
// Element (i, j, a, b) of a block is the amplitude of exciting occupied i, j into
// virtual a, b (virtuals counted from 0 within the virtual block). Block ranges:
//   "aa": i, j < n_occ_alpha, a, b < n_virt_alpha;
//   "bb": i, j < n_occ_beta,  a, b < n_virt_beta;
//   "ab": i < n_occ_alpha, j < n_occ_beta, a < n_virt_alpha, b < n_virt_beta.
// An empty tensor means "not stored". A stored tensor must cover its block's
// ranges (it may be larger and is addressed with its own dimensions); the setters
// refuse a smaller one with std::invalid_argument
// "Wavefunction: amplitude tensor smaller than its block" and then change nothing.
//
// Thresholds are strict: an amplitude is listed when |t| > threshold.

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include <array>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "nivra/export.hpp"

namespace nivra {

namespace foundation {

struct NIVRA_API Excitation {
    int i = 0;
    int j = 0;
    int a = 0;
    int b = 0;
    double amplitude = 0.0;
    std::string spin;

    // "%8.4f  |Φ_{i,j}^{a,b}⟩(spin)"; uses a stream of its own.
    std::string to_string() const;
};

class NIVRA_API Wavefunction {
public:
    using Tensor4 = Eigen::Tensor<double, 4>;

    Wavefunction(int n_occ_alpha, int n_occ_beta, int n_virt_alpha, int n_virt_beta);

    // Deep copies of the three blocks of one order, alpha-alpha, beta-beta, alpha-beta.
    void set_t2_order_1(const Tensor4& aa, const Tensor4& bb, const Tensor4& ab);
    void set_t2_order_2(const Tensor4& aa, const Tensor4& bb, const Tensor4& ab);
    void set_t2_order_3(const Tensor4& aa, const Tensor4& bb, const Tensor4& ab);

    // Order 1..3 and spin "aa", "bb" or "ab" (case-sensitive); otherwise
    // std::runtime_error "Invalid order or spin in get_t2".
    const Tensor4& get_t2(int order, const std::string& spin) const;
    // At least one block of that order stored; false outside 1..3.
    bool has_amplitudes(int order) const;
    // Amplitudes with |t| > threshold, loops i, j, a, b (b innermost) over the ranges of
    // spin ("aa" and "bb" their own, any other text the alpha-beta ranges).
    std::vector<Excitation> extract_from_tensor(const Tensor4& t, const std::string& spin,
                                                double threshold) const;
    // 1 + sum of squared amplitudes of every stored block of orders 1..max_order.
    double norm_squared(int max_order) const;
    // First-order amplitudes above threshold, largest |t| first, at most max_count
    // (all when negative).
    std::vector<Excitation> dominant_amplitudes(double threshold, int max_count) const;

    // Reports on the caller's stream (its number format is left changed).
    void print_summary(std::ostream& os) const;
    void print_latex(std::ostream& os, int max_terms) const;

    int n_occ_alpha;
    int n_occ_beta;
    int n_virt_alpha;
    int n_virt_beta;
    Tensor4 t2_order1_aa, t2_order1_bb, t2_order1_ab;
    Tensor4 t2_order2_aa, t2_order2_bb, t2_order2_ab;
    Tensor4 t2_order3_aa, t2_order3_bb, t2_order3_ab;

private:
    void set_order(Tensor4& aa, Tensor4& bb, Tensor4& ab, const Tensor4& new_aa,
                   const Tensor4& new_bb, const Tensor4& new_ab);
    // (o1, o2, v1, v2) ranges of a block by its spin text.
    std::array<int, 4> ranges(const std::string& spin) const;
};

// Unrelaxed MP2 one-particle density, spin-summed, in the record's MO basis (n = n_occ_alpha +
// n_virt_alpha orbitals: occupied first, virtual a at n_occ + a), from the first-order
// amplitudes:
//   D_ij = 2 d_ij (reference; 1 per spin for i < n_occ of that spin)
//          - 1/2 sum_kab [t^aa_ik^ab t^aa_jk^ab + t^bb ...] - sum_kab t^ab_ik^ab t^ab_jk^ab (+ beta),
//   D_ab = 1/2 sum_ijc [t^aa_ij^ac t^aa_ij^bc + t^bb ...] + sum_ijc t^ab_ij^ac t^ab_ij^bc (+ beta);
// occupied-virtual blocks are zero (no orbital relaxation). Convention of the amplitudes:
// "aa" and "bb" are antisymmetric over their full ranges (t_ij^ab = -t_ji^ab = -t_ij^ba, as
// <ij||ab>/denominator gives them); "ab" holds t(i alpha, j beta, a alpha, b beta) once.
// Closed shell from RMP2: t^ab_ijab = (ia|jb)/(e_i + e_j - e_a - e_b), t^aa = t^ab_ijab -
// t^ab_ijba. An unstored block contributes nothing; without first-order amplitudes this is
// the reference density. Tr D = number of electrons. Alpha and beta share the orbital set:
// n_occ_beta + n_virt_beta must equal n (std::invalid_argument otherwise), and a stored
// block smaller than its ranges throws std::invalid_argument.
NIVRA_API Eigen::MatrixXd compute_opdm(const Wavefunction& w);
// Eigenvectors of compute_opdm(w) (columns, in the record's MO basis) and their occupations,
// most occupied first.
NIVRA_API std::pair<Eigen::MatrixXd, Eigen::VectorXd> compute_natural_orbitals(const Wavefunction& w);

}  // namespace foundation

}  // namespace nivra
