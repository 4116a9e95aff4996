#include "nivra/mcscf/combinations.hpp"

#include <algorithm>
#include <string>

namespace nivra {
namespace mcscf {

std::vector<std::vector<int>> enumerate_combinations(int n, int k) {
    std::vector<std::vector<int>> out;
    if (k == 0) {
        out.emplace_back();
        return out;
    }
    // A byte mask with the ones in front is the lexicographically greatest
    // arrangement; stepping it backwards lists the subsets in ascending order.
    // std::string's size_type conversion turns a negative count into a
    // length_error, as a mask of that many entries cannot exist.
    std::string mask(static_cast<std::size_t>(k), '\1');
    mask.resize(static_cast<std::size_t>(n), '\0');
    do {
        std::vector<int> picked;
        picked.reserve(static_cast<std::size_t>(std::min(k, n)));
        for (int i = 0; i < n; ++i)
            if (mask[static_cast<std::size_t>(i)]) picked.push_back(i);
        out.push_back(std::move(picked));
    } while (std::prev_permutation(mask.begin(), mask.end()));
    return out;
}

}  // namespace mcscf
}  // namespace nivra
