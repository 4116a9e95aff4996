#pragma once
// Internal to the CI analyses and the density matrices of the properties layer:
// the occupations of a determinant list packed into one flat array of words per
// spin, all determinants padded to the same word count, and the one determinant-
// pair kernel of every one-particle density builder (natural orbitals, transition
// densities, the OPDM).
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

    // How the one-body operator a+_p a_q (one spin) couples a bra I and a ket J.
    struct PairCoupling {
        int xor_alpha = 0;       // popcount of the alpha XOR
        int xor_beta = 0;        // popcount of the beta XOR
        bool alpha = true;       // spin of the single replacement
        int bra_orbital = -1;    // lowest orbital of that spin occupied in I only
        int ket_orbital = -1;    // lowest orbital of that spin occupied in J only
        int sign = 1;            // phase of bra_orbital <-> ket_orbital in J's string
        bool one_each = false;   // exactly one orbital differs each way
    };

    // The determinant-pair kernel. Pairs are classified by their excitation levels
    // (XOR popcount / 2 per spin): level (0, 0) calls diagonal(coupling), level
    // (1, 0) or (0, 1) calls single(coupling), anything else nothing. Each caller
    // keeps its own pair cut-off and its own extra conditions (the XOR counts and
    // one_each are passed for them); the element a caller adds is
    // sign * c_I * c_J at (bra_orbital, ket_orbital) or its transpose.
    template <class Diagonal, class Single>
    void one_body_pair(std::size_t I, std::size_t J, Diagonal&& diagonal, Single&& single) const {
        PairCoupling c;
        c.xor_alpha = xor_count(alpha(I), alpha(J));
        c.xor_beta = xor_count(beta(I), beta(J));
        int const la = c.xor_alpha / 2, lb = c.xor_beta / 2;
        if (la == 0 && lb == 0) {
            diagonal(static_cast<PairCoupling const&>(c));
            return;
        }
        if (la + lb != 1) return;
        c.alpha = la == 1;
        uint64_t const* sI = spin(I, c.alpha);
        uint64_t const* sJ = spin(J, c.alpha);
        c.bra_orbital = first_and_not(sI, sJ);
        c.ket_orbital = first_and_not(sJ, sI);
        c.one_each = and_not_count(sI, sJ) == 1 && and_not_count(sJ, sI) == 1;
        if (c.bra_orbital >= 0 && c.ket_orbital >= 0) c.sign = phase(sJ, c.bra_orbital, c.ket_orbital);
        single(static_cast<PairCoupling const&>(c));
    }

private:
    static uint64_t bit(int p) { return uint64_t{1} << (p % 64); }

    int n_words_ = 1;
    std::vector<uint64_t> alpha_;
    std::vector<uint64_t> beta_;
};

}  // namespace nivra::ci::detail
