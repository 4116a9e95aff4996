/*
 * Enumerates single, double and triple excitations of a determinant with nested loops and passes
 * each one to a callback as soon as it is built, so no list is kept here. For singles and doubles
 * the empty orbitals come from the complement of the occupied list. Pairs and triples within one
 * spin are taken at increasing positions, so each unordered choice appears once. The counting
 * functions give totals in closed form, without walking the loops.
 */
#include "nivra/ci/excitations.hpp"

#include <algorithm>
#include <vector>

namespace nivra::ci {

namespace {

// Returns the orbitals of 0..n-1 missing from occ, in ascending order: occ {0, 2} with n = 4 gives
// {1, 3}.
std::vector<int> virtuals(std::vector<int> const& occ, int n) {
    std::vector<int> v;
    for (int p = 0; p < n; ++p)
        if (std::find(occ.begin(), occ.end(), p) == occ.end()) v.push_back(p);
    return v;
}

void singles_of_spin(Determinant const& d, std::vector<int> const& occ, int n, bool alpha,
                     ExcitationCallback& f) {
    std::vector<int> const virt = virtuals(occ, n);
    for (int i : occ)
        for (int a : virt) {
            // A single has one hole and one particle, so the second slot of each pair is filled
            // with -1.
            GeneratedExcitation e{d.single_excite(i, a, alpha), 1, i, -1, a, -1, alpha, false};
            f(e);
        }
}

void same_spin_doubles(Determinant const& d, std::vector<int> const& occ, int n, bool alpha,
                       ExcitationCallback& f) {
    std::vector<int> const virt = virtuals(occ, n);
    for (std::size_t s = 0; s < occ.size(); ++s)
        for (std::size_t t = s + 1; t < occ.size(); ++t)
            for (std::size_t u = 0; u < virt.size(); ++u)
                for (std::size_t w = u + 1; w < virt.size(); ++w) {
                    // With s < t and u < w, two occupied and three virtual orbitals give 1 * 3 = 3
                    // doubles; swapped pairs would only repeat them.
                    int i = occ[s], j = occ[t], a = virt[u], b = virt[w];
                    GeneratedExcitation e{d.double_excite(i, j, a, b, alpha, alpha), 2, i, j, a, b,
                                          alpha, alpha};
                    f(e);
                }
}

}  // namespace

void generate_singles(Determinant const& d, int n_orbitals, ExcitationCallback f) {
    singles_of_spin(d, d.alpha_occupations(), n_orbitals, true, f);
    singles_of_spin(d, d.beta_occupations(), n_orbitals, false, f);
}

void generate_doubles(Determinant const& d, int n_orbitals, ExcitationCallback f) {
    std::vector<int> const A = d.alpha_occupations();
    std::vector<int> const B = d.beta_occupations();
    same_spin_doubles(d, A, n_orbitals, true, f);
    same_spin_doubles(d, B, n_orbitals, false, f);
    std::vector<int> const va = virtuals(A, n_orbitals);
    std::vector<int> const vb = virtuals(B, n_orbitals);
    // Holes i and j have different spins, so no ordering is imposed and i may equal j; all na * va
    // * nb * vb combinations are distinct.
    for (int i : A)
        for (int j : B)
            for (int a : va)
                for (int b : vb) {
                    GeneratedExcitation e{d.double_excite(i, j, a, b, true, false), 2, i, j, a, b,
                                          true, false};
                    f(e);
                }
}

void generate_connected_excitations(Determinant const& d, int n_orbitals, ExcitationCallback f) {
    generate_singles(d, n_orbitals, f);
    generate_doubles(d, n_orbitals, f);
}

int count_connected_excitations(Determinant const& d, int n_orbitals) {
    int const na = static_cast<int>(d.alpha_occupations().size());
    int const nb = static_cast<int>(d.beta_occupations().size());
    int const va = n_orbitals - na;
    int const vb = n_orbitals - nb;
    // For 4 orbitals with 2 alpha and 2 beta electrons: 4 + 4 singles, 1 + 1 same-spin doubles and
    // 16 mixed doubles, 26 in all. The halvings are exact because one of two consecutive integers
    // is even.
    return na * va + nb * vb + (na * (na - 1) / 2) * (va * (va - 1) / 2) +
           (nb * (nb - 1) / 2) * (vb * (vb - 1) / 2) + na * va * nb * vb;
}

}  // namespace nivra::ci

namespace nivra::integration {

namespace {

void triples(std::vector<int> const& occ, int n_occ, int n_virt, TripleCallback& f) {
    if (n_occ <= 2 || n_virt <= 2) return;
    for (int p = 0; p < n_occ; ++p)
        for (int q = p + 1; q < n_occ; ++q)
            for (int r = q + 1; r < n_occ; ++r)
                for (int a = 0; a < n_virt; ++a)
                    for (int b = a + 1; b < n_virt; ++b)
                        for (int c = b + 1; c < n_virt; ++c) {
                            // Occupied positions are translated through occ, and at() throws if
                            // n_occ exceeds its length; a, b and c are passed as plain counters
                            // from 0.
                            TripleExcitation t{occ.at(p), occ.at(q), occ.at(r), a, b, c, true};
                            f(t);
                        }
}

uint32_t choose3(int n) {
    uint32_t m = static_cast<uint32_t>(n);
    return m * (m - 1) * (m - 2) / 6;
}

}  // namespace

uint64_t count_triple_excitations(int n_occ, int n_virt) {
    // Mirrors the early return in triples(): below three occupied or virtual orbitals there is
    // nothing to count. Otherwise 4 occupied and 5 virtual give 4 * 10 = 40.
    if (n_occ < 3 || n_virt < 3) return 0;
    return static_cast<uint64_t>(choose3(n_occ)) * static_cast<uint64_t>(choose3(n_virt));
}

void generate_triples_alpha(ci::Determinant const& d, int n_occ, int n_virt, TripleCallback f) {
    triples(d.alpha_occupations(), n_occ, n_virt, f);
}

void generate_triples_beta(ci::Determinant const& d, int n_occ, int n_virt, TripleCallback f) {
    triples(d.beta_occupations(), n_occ, n_virt, f);
}

ci::Determinant build_hf_determinant(int n_alpha, int n_beta) {
    std::vector<int> a, b;
    for (int p = 0; p < n_alpha; ++p) a.push_back(p);
    for (int p = 0; p < n_beta; ++p) b.push_back(p);
    return ci::Determinant(a, b);
}

}  // namespace nivra::integration
