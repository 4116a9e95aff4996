#pragma once
// Slater determinants as alpha and beta occupation bit strings.
//
// Orbital p of a spin is bit p % 64 of word p / 64 of that spin's word vector.
// Bits beyond the stored words read as empty. Word vectors only ever grow, so two
// determinants with the same occupations may differ in their word counts; == and <
// see that difference (see canonical_words for the form used by the CI lookups).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "nivra/export.hpp"

namespace nivra::ci {

class NIVRA_API Determinant {
public:
    // One zero word per spin, no electrons.
    Determinant();
    // Sets the listed bits (words grow as needed); the counts are the list lengths,
    // so a repeated index sets one bit but counts twice.
    Determinant(std::vector<int> const& alpha_occ, std::vector<int> const& beta_occ);
    // Brace lists such as Determinant({0, 1}, {0}) are occupation lists, not words.
    Determinant(std::initializer_list<int> alpha_occ, std::initializer_list<int> beta_occ)
        : Determinant(std::vector<int>(alpha_occ), std::vector<int>(beta_occ)) {}
    // Copies both word vectors as given (any length, also empty); the counts are
    // the population counts of the words.
    Determinant(std::vector<uint64_t> const& alpha_bits, std::vector<uint64_t> const& beta_bits);

    int n_alpha() const { return n_alpha_; }
    int n_beta() const { return n_beta_; }

    // Raw word vectors (read-only).
    std::vector<uint64_t> const& alpha_bits() const { return alpha_bits_; }
    std::vector<uint64_t> const& beta_bits() const { return beta_bits_; }

    // Bit operations on one spin's word vector.
    void set_bit(std::vector<uint64_t>& bits, int p);
    void clear_bit(std::vector<uint64_t>& bits, int p);
    bool check_bit(std::vector<uint64_t> const& bits, int p) const;
    static int popcount(uint64_t w) { return __builtin_popcountll(w); }

    bool is_occupied(int p, bool alpha) const;
    // (-1)^(number of occupied orbitals of that spin strictly between i and a).
    int phase(int i, int a, bool alpha) const;

    bool operator==(Determinant const& other) const;
    bool operator!=(Determinant const& other) const { return !(*this == other); }
    // Lexicographic on (alpha words, beta words); unsigned words, word 0 first,
    // a proper prefix is smaller.
    bool operator<(Determinant const& other) const;

    // (popcount alpha XOR + popcount beta XOR) / 2.
    int count_differences(Determinant const& other) const;
    // (popcount alpha XOR / 2, popcount beta XOR / 2).
    std::pair<int, int> excitation_level(Determinant const& other) const;

    // Copies with bits moved; neither bit is tested and the counts are copied.
    Determinant single_excite(int i, int a, bool alpha) const;
    Determinant double_excite(int i, int j, int a, int b, bool alpha1, bool alpha2) const;

    std::vector<int> alpha_occupations() const;
    std::vector<int> beta_occupations() const;

    // "|A:0 1  B:0 >" style text.
    std::string to_string() const;

private:
    std::vector<uint64_t> alpha_bits_;
    std::vector<uint64_t> beta_bits_;
    int n_alpha_ = 0;
    int n_beta_ = 0;
};

// The word vector with trailing zero words removed, keeping at least one word:
// the form the occupation-list constructor produces. Lookups of excited
// determinants compare in this form so that a zero word left behind by an
// excitation does not hide a listed determinant.
NIVRA_API std::vector<uint64_t> canonical_words(std::vector<uint64_t> const& bits);

// Checks a determinant list that a density or CI vector runs over: every occupied
// orbital (either spin) below n_orbitals, and no occupation pattern listed twice
// (compared in canonical form). std::invalid_argument "<where>: determinant k
// occupies orbital p, outside the n orbitals" or "<where>: determinant j repeats
// determinant i" otherwise.
NIVRA_API void check_determinant_list(std::vector<Determinant> const& dets, int n_orbitals,
                                      std::string const& where);

// Hash of an occupation pattern: seed ^= v + 0x9e3779b9 + (seed << 6) + (seed >> 2)
// over the ascending alpha orbitals (v = p) and then the beta orbitals
// (v = q + 10000), 64-bit wrapping arithmetic, seed starting at 0.
NIVRA_API uint64_t determinant_hash(Determinant const& d);

}  // namespace nivra::ci

namespace std {
template <>
struct hash<nivra::ci::Determinant> {
    std::size_t operator()(nivra::ci::Determinant const& d) const {
        return static_cast<std::size_t>(nivra::ci::determinant_hash(d));
    }
};
}  // namespace std
