#include "nivra/ci/slater_condon.hpp"

#include <algorithm>

namespace nivra::ci {

namespace {

// Calls f(p) for every set bit p of the word vector, ascending.
template <class F>
inline void for_each_bit(std::vector<uint64_t> const& bits, F&& f) {
    for (std::size_t w = 0; w < bits.size(); ++w) {
        uint64_t word = bits[w];
        while (word) {
            f(static_cast<int>(64 * w) + __builtin_ctzll(word));
            word &= word - 1;
        }
    }
}

inline uint64_t word_at(std::vector<uint64_t> const& v, std::size_t w) {
    return w < v.size() ? v[w] : 0;
}

// Set bits of (x AND NOT y), ascending, at most `cap` of them written to out;
// returns the total count.
inline int difference_bits(std::vector<uint64_t> const& x, std::vector<uint64_t> const& y,
                           int* out, int cap) {
    int count = 0;
    for (std::size_t w = 0; w < x.size(); ++w) {
        uint64_t word = x[w] & ~word_at(y, w);
        while (word) {
            if (count < cap) out[count] = static_cast<int>(64 * w) + __builtin_ctzll(word);
            ++count;
            word &= word - 1;
        }
    }
    return count;
}

inline int hole_count(std::vector<uint64_t> const& bra, std::vector<uint64_t> const& ket) {
    int count = 0;
    for (std::size_t w = 0; w < bra.size(); ++w)
        count += __builtin_popcountll(bra[w] & ~word_at(ket, w));
    return count;
}

std::vector<int> difference_list(std::vector<uint64_t> const& x, std::vector<uint64_t> const& y) {
    std::vector<int> out;
    for (std::size_t w = 0; w < x.size(); ++w) {
        uint64_t word = x[w] & ~word_at(y, w);
        while (word) {
            out.push_back(static_cast<int>(64 * w) + __builtin_ctzll(word));
            word &= word - 1;
        }
    }
    return out;
}

}  // namespace

ExcitationInfo find_excitation(Determinant const& bra, Determinant const& ket) {
    ExcitationInfo info;
    info.alpha_holes = difference_list(bra.alpha_bits(), ket.alpha_bits());
    info.beta_holes = difference_list(bra.beta_bits(), ket.beta_bits());
    info.alpha_particles = difference_list(ket.alpha_bits(), bra.alpha_bits());
    info.beta_particles = difference_list(ket.beta_bits(), bra.beta_bits());
    info.level = static_cast<int>(info.alpha_holes.size() + info.beta_holes.size());
    return info;
}

double diagonal_element(Determinant const& d, CIIntegrals const& ints) {
    int const n = static_cast<int>(ints.h_alpha.rows());
    // Occupied orbitals inside the integral range, ascending. Orbitals at or beyond
    // n contribute nothing, and since the lists are ascending they come last.
    thread_local std::vector<int> A, B;
    A.clear();
    B.clear();
    for_each_bit(d.alpha_bits(), [&](int p) {
        if (p < n) A.push_back(p);
    });
    for_each_bit(d.beta_bits(), [&](int p) {
        if (p < n) B.push_back(p);
    });

    double e = 0.0;
    for (int p : A) e += ints.h_alpha(p, p);
    for (int p : B) e += ints.h_beta(p, p);
    for (std::size_t s = 0; s < A.size(); ++s)
        for (std::size_t t = s + 1; t < A.size(); ++t) e += ints.eri_aa(A[s], A[t], A[s], A[t]);
    for (std::size_t s = 0; s < B.size(); ++s)
        for (std::size_t t = s + 1; t < B.size(); ++t) e += ints.eri_bb(B[s], B[t], B[s], B[t]);
    for (int p : A)
        for (int q : B) e += ints.eri_ab(p, q, p, q);
    e += ints.e_nuc;
    return e;
}

double single_excitation_element(Determinant const& d, int i, int a, bool alpha,
                                 CIIntegrals const& ints) {
    int const n = static_cast<int>(ints.h_alpha.rows());
    if (i < 0 || i >= n || a < 0 || a >= n) return 0.0;
    int const s = d.phase(i, a, alpha);
    double v;
    if (alpha) {
        v = ints.h_alpha(i, a);
        for_each_bit(d.alpha_bits(), [&](int k) {
            if (k != i && k < n) v += ints.eri_aa(i, k, a, k);
        });
        for_each_bit(d.beta_bits(), [&](int k) {
            if (k < n) v += ints.eri_ab(i, k, a, k);
        });
    } else {
        v = ints.h_beta(i, a);
        for_each_bit(d.beta_bits(), [&](int k) {
            if (k != i && k < n) v += ints.eri_bb(i, k, a, k);
        });
        for_each_bit(d.alpha_bits(), [&](int k) {
            if (k < n) v += ints.eri_ab(k, i, k, a);
        });
    }
    return s * v;
}

double double_excitation_element(Determinant const& d, int i, int j, int a, int b, bool alpha1,
                                 bool alpha2, CIIntegrals const& ints) {
    int const n = static_cast<int>(ints.h_alpha.rows());
    if (i < 0 || i >= n || j < 0 || j >= n || a < 0 || a >= n || b < 0 || b >= n) return 0.0;
    int const s1 = d.phase(i, a, alpha1);
    int s2;
    // The second sign belongs to the once-excited determinant d1 (i cleared, then a
    // set). A different spin is untouched by the first excitation; for the same spin
    // the parity of d changes for each of i, a that lies strictly between j and b
    // and whose occupation d1 changed. Same value as d.single_excite(...).phase(...)
    // without copying the word vectors.
    s2 = d.phase(j, b, alpha2);
    if (alpha1 == alpha2) {
        int const lo = std::min(j, b), hi = std::max(j, b);
        if (hi - lo > 1) {
            auto flip = [&](int x) {
                if (x <= lo || x >= hi) return;
                bool const now = (x == a);
                if (now != d.is_occupied(x, alpha1)) s2 = -s2;
            };
            flip(i);
            if (a != i) flip(a);
        }
    }
    double v;
    if (alpha1 && alpha2)
        v = ints.eri_aa(i, j, a, b);
    else if (!alpha1 && !alpha2)
        v = ints.eri_bb(i, j, a, b);
    else if (alpha1)
        v = ints.eri_ab(i, j, a, b);
    else
        v = ints.eri_ab(j, i, b, a);
    return (s1 * s2) * v;
}

double hamiltonian_element(Determinant const& bra, Determinant const& ket,
                           CIIntegrals const& ints) {
    auto const& ba = bra.alpha_bits();
    auto const& bb = bra.beta_bits();
    auto const& ka = ket.alpha_bits();
    auto const& kb = ket.beta_bits();
    // Cheap rejection first: most pairs of a CI space are more than doubly excited.
    int const na_holes = hole_count(ba, ka);
    int const nb_holes = hole_count(bb, kb);
    int const level = na_holes + nb_holes;
    if (level > 2) return 0.0;
    if (level == 0) return diagonal_element(bra, ints);

    int ah[2] = {-1, -1}, bh[2] = {-1, -1}, ap[2] = {-1, -1}, bp[2] = {-1, -1};
    difference_bits(ba, ka, ah, 2);
    difference_bits(bb, kb, bh, 2);
    // Particle lists are read only as far as the holes say; a missing particle
    // (determinants of different electron counts) stays -1 and gives 0.
    difference_bits(ka, ba, ap, 2);
    difference_bits(kb, bb, bp, 2);

    if (level == 1) {
        if (na_holes == 0) return single_excitation_element(bra, bh[0], bp[0], false, ints);
        return single_excitation_element(bra, ah[0], ap[0], true, ints);
    }
    if (na_holes == 2)
        return double_excitation_element(bra, ah[0], ah[1], ap[0], ap[1], true, true, ints);
    if (nb_holes == 2)
        return double_excitation_element(bra, bh[0], bh[1], bp[0], bp[1], false, false, ints);
    return double_excitation_element(bra, ah[0], bh[0], ap[0], bp[0], true, false, ints);
}

double evaluate_matrix_element(Determinant const& bra, Determinant const& ket,
                               CIIntegrals const& ints) {
    return hamiltonian_element(bra, ket, ints);
}

}  // namespace nivra::ci
