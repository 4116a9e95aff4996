#pragma once
// Internal to the CI analyses: the occupations of a determinant list packed into
// one flat array of words per spin, all determinants padded to the same word count.
// The density loops run over every pair of determinants and only a handful of pairs
// per row survive the excitation test; with the words contiguous that test is a few
// XOR/popcount instructions instead of walking two std::vector<uint64_t> per spin.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "nivra/ci/determinant.hpp"

namespace nivra::ci::detail {

class OccupationBits {
public:
    explicit OccupationBits(std::vector<Determinant> const& dets) {
        int top = -1;
        for (auto const& d : dets) {
            auto const a = d.alpha_occupations();
            auto const b = d.beta_occupations();
            if (!a.empty()) top = std::max(top, a.back());
            if (!b.empty()) top = std::max(top, b.back());
        }
        n_words_ = top < 0 ? 1 : top / 64 + 1;
        alpha_.assign(dets.size() * n_words_, 0);
        beta_.assign(dets.size() * n_words_, 0);
        for (std::size_t i = 0; i < dets.size(); ++i) {
            for (int p : dets[i].alpha_occupations()) alpha_[i * n_words_ + p / 64] |= bit(p);
            for (int p : dets[i].beta_occupations()) beta_[i * n_words_ + p / 64] |= bit(p);
        }
    }

    int n_words() const { return n_words_; }
    uint64_t const* alpha(std::size_t i) const { return alpha_.data() + i * n_words_; }
    uint64_t const* beta(std::size_t i) const { return beta_.data() + i * n_words_; }
    uint64_t const* spin(std::size_t i, bool is_alpha) const {
        return is_alpha ? alpha(i) : beta(i);
    }

    // Population count of x XOR y.
    int xor_count(uint64_t const* x, uint64_t const* y) const {
        int c = 0;
        for (int w = 0; w < n_words_; ++w) c += __builtin_popcountll(x[w] ^ y[w]);
        return c;
    }
    // Population count of x AND NOT y (orbitals occupied in x but not in y).
    int and_not_count(uint64_t const* x, uint64_t const* y) const {
        int c = 0;
        for (int w = 0; w < n_words_; ++w) c += __builtin_popcountll(x[w] & ~y[w]);
        return c;
    }
    // Lowest orbital occupied in x but not in y, or -1.
    int first_and_not(uint64_t const* x, uint64_t const* y) const {
        for (int w = 0; w < n_words_; ++w) {
            uint64_t const m = x[w] & ~y[w];
            if (m) return 64 * w + __builtin_ctzll(m);
        }
        return -1;
    }
    // +1 or -1 by the parity of the occupied orbitals of x strictly between i and a.
    int phase(uint64_t const* x, int i, int a) const {
        int const lo = std::min(i, a), hi = std::max(i, a);
        int c = 0;
        for (int p = lo + 1; p < hi;) {
            int const w = p / 64, b = p % 64;
            int const last = std::min(hi - 1, 64 * w + 63);  // inclusive, inside word w
            int const len = last - p + 1;
            uint64_t const mask = (len == 64 ? ~uint64_t{0} : ((uint64_t{1} << len) - 1)) << b;
            c += __builtin_popcountll(x[w] & mask);
            p = last + 1;
        }
        return (c & 1) ? -1 : 1;
    }
    // Calls f(p) for every occupied orbital of x, ascending.
    template <class F>
    void for_each_occupied(uint64_t const* x, F&& f) const {
        for (int w = 0; w < n_words_; ++w) {
            for (uint64_t m = x[w]; m; m &= m - 1) f(64 * w + __builtin_ctzll(m));
        }
    }

private:
    static uint64_t bit(int p) { return uint64_t{1} << (p % 64); }

    int n_words_ = 1;
    std::vector<uint64_t> alpha_;
    std::vector<uint64_t> beta_;
};

}  // namespace nivra::ci::detail
