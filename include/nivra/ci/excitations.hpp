#pragma once
// Enumeration of the determinants connected to one determinant by single and
// double excitations, in a fixed order, and of same-spin triple excitations.

#include <cstdint>
#include <functional>

#include "nivra/ci/determinant.hpp"

#include "nivra/export.hpp"

namespace nivra::ci {

// One generated excitation; valid only during the callback.
struct NIVRA_API GeneratedExcitation {
    Determinant determinant;  // the excited determinant (counts copied from the source)
    int level = 0;            // 1 single, 2 double
    int i = -1;               // first hole
    int j = -1;               // second hole, -1 for singles
    int a = -1;               // particle replacing i
    int b = -1;               // particle replacing j, -1 for singles
    bool alpha1 = false;      // spin of i -> a
    bool alpha2 = false;      // spin of j -> b (false for singles)
};

using ExcitationCallback = std::function<void(GeneratedExcitation const&)>;

// Singles within orbitals 0 .. n_orbitals-1: alpha (hole ascending, particle
// ascending), then beta.
NIVRA_API void generate_singles(Determinant const& d, int n_orbitals, ExcitationCallback f);
// Doubles: alpha-alpha (i < j, a < b), beta-beta, then alpha-beta (i, j, a, b nested).
NIVRA_API void generate_doubles(Determinant const& d, int n_orbitals, ExcitationCallback f);
// generate_singles with one copy of f, then generate_doubles with another copy:
// state held by value in f is not shared between the two passes.
NIVRA_API void generate_connected_excitations(Determinant const& d, int n_orbitals, ExcitationCallback f);
// Closed-form number of records of generate_connected_excitations (int arithmetic).
NIVRA_API int count_connected_excitations(Determinant const& d, int n_orbitals);

}  // namespace nivra::ci

namespace nivra::integration {

// Same-spin triple: occupied orbitals i < j < k, virtual indices a < b < c counted
// within the virtual space (no offset).
struct NIVRA_API TripleExcitation {
    int i = 0, j = 0, k = 0;
    int a = 0, b = 0, c = 0;
    bool same_spin = true;
};

using TripleCallback = std::function<void(TripleExcitation const&)>;

// C(n_occ, 3) * C(n_virt, 3); 0 when either is below 3.
NIVRA_API uint64_t count_triple_excitations(int n_occ, int n_virt);
// Triples over the first n_occ alpha (beta) occupied orbitals of d and n_virt virtual
// indices; nothing when n_occ <= 2 or n_virt <= 2.
NIVRA_API void generate_triples_alpha(ci::Determinant const& d, int n_occ, int n_virt, TripleCallback f);
NIVRA_API void generate_triples_beta(ci::Determinant const& d, int n_occ, int n_virt, TripleCallback f);
// Determinant({0 .. n_alpha-1}, {0 .. n_beta-1}).
NIVRA_API ci::Determinant build_hf_determinant(int n_alpha, int n_beta);

}  // namespace nivra::integration
