#pragma once
// Occupation strings of one spin: every way of choosing k of n orbitals.

#include <vector>

#include "nivra/export.hpp"

namespace nivra {
namespace mcscf {

// Every k-element subset of {0, ..., n-1} as an ascending index list, the
// lists in lexicographic order ({0, ..., k-1} first). k = 0 gives one empty
// list (a spin without electrons still has one string); k > n gives the one
// list {0, ..., n-1}. A negative k, or a negative n with k != 0, throws
// std::length_error.
NIVRA_API std::vector<std::vector<int>> enumerate_combinations(int n, int k);

}  // namespace mcscf
}  // namespace nivra
