#pragma once
// Density kernels of CI vectors, the internals of CASSpace's densities and of the
// determinant-list densities (spin_rdm1, declared with CASSpace).
//
// Two kernels, both linear in the number of determinants:
//   - over a whole StringCISpace (every determinant of n_orb orbitals with the space's
//     electron counts, in its string order): the single-replacement lists of the alpha
//     and beta strings give every coupled pair directly, k (n - k) + k per string and
//     spin, so a density costs O(N_det n^2);
//   - over an arbitrary determinant list: the list is indexed by occupations in a
//     hash table, and every single replacement of every ket determinant is looked up
//     in it (O(N_det n^2) lookups instead of a scan over all pairs).
// spin_rdm1 takes a determinant list and uses the string kernel (through CASSpace)
// when the list is a whole string space in string order (checked in one pass over the
// list), the lookup kernel otherwise; both give the same numbers up to the order of
// summation.
//
// Threading: work is cut into a fixed number of blocks of determinants or strings,
// each block adds into its own matrices and the blocks are summed in their order
// afterwards, so the results do not depend on the thread count.

#include <Eigen/Dense>

#include <cstdint>
#include <optional>
#include <vector>

#include "nivra/ci/cas_space.hpp"
#include "nivra/ci/determinant.hpp"
#include "ci/detail/string_ci.hpp"

namespace nivra::ci {

// A determinant list indexed by occupations: the distinct alpha and beta strings of the
// list get ids (hash tables of the strings), and each (alpha id, beta id) pair that
// occurs points to its first position in the list. Determinants with equal occupations
// (whatever the length of their word vectors) share one entry and are chained in list
// order. The index keeps its own packed copy of the strings.
class DeterminantIndex {
public:
    explicit DeterminantIndex(std::vector<Determinant> const& dets);

    int64_t size() const { return static_cast<int64_t>(alpha_of_.size()); }
    // Words per string (at least one).
    int n_words() const { return n_words_; }
    // Highest occupied orbital of the whole list plus one (0 when no electrons).
    int n_orbitals_spanned() const { return top_; }
    // Distinct strings of each spin and their packed words.
    int n_strings(bool alpha) const { return (alpha ? alpha_ : beta_).count; }
    uint64_t const* string_words(bool alpha, int id) const {
        return (alpha ? alpha_ : beta_).words.data() + static_cast<std::size_t>(id) * n_words_;
    }
    // Id of the string with these n_words() words, -1 when no determinant holds it.
    int string_id(bool alpha, uint64_t const* words) const {
        return (alpha ? alpha_ : beta_).find(words);
    }
    int alpha_id(int64_t I) const { return alpha_of_[I]; }
    int beta_id(int64_t I) const { return beta_of_[I]; }
    // First position of the determinant made of these two strings, -1 when none.
    int64_t find(int alpha_id, int beta_id) const;
    // The first position with I's occupations, and the next one after I (-1 after the
    // last).
    int64_t first_same(int64_t I) const { return find(alpha_of_[I], beta_of_[I]); }
    int64_t next_same(int64_t I) const { return next_[I]; }

private:
    struct Strings {
        int n_words = 1;
        int count = 0;
        std::vector<uint64_t> words;  // count x n_words
        std::vector<int> table;       // open addressing, -1 empty
        uint64_t mask = 0;
        std::size_t slot(uint64_t const* w) const;
        int find(uint64_t const* w) const;
        int insert(uint64_t const* w);
    };

    int n_words_ = 1;
    int top_ = 0;
    Strings alpha_, beta_;
    std::vector<int> alpha_of_, beta_of_;
    std::vector<int64_t> next_;
    // (alpha id, beta id) -> first position: a dense table when the product of the
    // string counts is not much larger than the list, a hash table otherwise.
    std::vector<int64_t> dense_;
    struct Pair {
        uint64_t key;
        int64_t head;
    };
    std::vector<Pair> pairs_;
    uint64_t pair_mask_ = 0;
};

// Highest occupied orbital of any determinant of the list plus one (0 when none
// holds an electron).
int orbitals_spanned(std::vector<Determinant> const& dets);

// The string space whose determinants are exactly dets, in that order, if there is
// one: every determinant of n_orb <= 64 orbitals (n_orb one past the highest occupied
// orbital) with the first determinant's electron counts, alpha strings outer.
std::optional<StringCISpace> as_string_space(std::vector<Determinant> const& dets);

// The two kernels spin_rdm1 chooses between. string_spin_rdm1 returns n_orb x n_orb
// matrices; bra and ket hold space.dimension() coefficients in string order, and it
// works on transposed copies of them (one copy when bra and ket are the same array).
// listed_spin_rdm1 holds the index of the list (about 16 bytes per determinant plus the
// distinct strings) and the replacement lists of the distinct strings.
SpinDensities string_spin_rdm1(StringCISpace const& space, double const* bra, double const* ket,
                               double pair_cut = 0.0);
SpinDensities listed_spin_rdm1(std::vector<Determinant> const& dets, double const* bra,
                               double const* ket, int n, PairRules rules = {});

// E c for every pair of a string space: column r * n_orb + s holds (E_rs c), E_rs the
// spin-summed a+_r a_s (N_det x n_orb^2 doubles). When gamma is given it receives the
// spin-summed 1-RDM gamma(r, s) = <c|E_rs|c>.
Eigen::MatrixXd string_excitation_vectors(StringCISpace const& space, Eigen::VectorXd const& c,
                                          Eigen::MatrixXd* gamma);

// Weighted spin-summed densities of several vectors of a string space:
//   gamma = sum_k w_k <c_k|E_tu|c_k>,
//   Gamma(t n + u, v n + w) = sum_k w_k (<c_k|E_tu E_vw|c_k> - delta_uv <c_k|E_tw|c_k>),
// from one set of excitation vectors per vector (the 2-RDM as their Gram matrix).
void string_weighted_rdm12(StringCISpace const& space, std::vector<Eigen::VectorXd> const& vectors,
                           std::vector<double> const& weights, Eigen::MatrixXd& gamma,
                           Eigen::MatrixXd& Gamma);

}  // namespace nivra::ci
