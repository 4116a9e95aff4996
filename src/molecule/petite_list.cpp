/*
 * Reduces the shell pairs and shell quartets of a basis to one representative per symmetry orbit,
 * each weighted by the size of its orbit. build first tabulates where each operation sends each
 * shell, then walks the canonical pairs and quartets and keeps those that no operation maps to a
 * greater one. The group's operations must be in place before build runs, and the lists have to be
 * rebuilt if they change.
 */
#include "nivra/molecule/petite_list.hpp"

#include <algorithm>
#include <tuple>

#include "molecule/detail/shell_image.hpp"

namespace nivra {

// Stores only the addresses, so the basis and the group must outlive this object.
PetiteList::PetiteList(BasisSet const& basis, PointGroup const& group) : basis_(&basis), group_(&group) {}

// A negative result means that no shell matches at that point; build then maps the shell onto
// itself.
int PetiteList::find_shell_at(Eigen::Vector3d const& point, int source) const {
    return detail::find_image_shell(*basis_, point, source);
}

void PetiteList::build() {
    pairs_.clear();
    quartets_.clear();
    auto const& ops = group_->get_operations();
    int const n = static_cast<int>(basis_->n_shells());
    int const nops = static_cast<int>(ops.size());
    double const N = static_cast<double>(nops);

    // map[P * nops + g]: image of shell P under operation g. A shell without image maps onto
    // itself, so an unsymmetric basis degrades to (partly) unreduced lists, never to gaps.
    std::vector<int> map(static_cast<std::size_t>(n) * nops);
    for (int P = 0; P < n; ++P) {
        Eigen::Vector3d c = detail::shell_position(basis_->shell(P));
        for (int g = 0; g < nops; ++g) {
            // The operations act about the origin along the coordinate axes, so images are found
            // only if the shells sit in the frame the group was detected in.
            int j = find_shell_at(ops[g].matrix * c, P);
            map[static_cast<std::size_t>(P) * nops + g] = j < 0 ? P : j;
        }
    }
    auto img = [&](int P, int g) { return map[static_cast<std::size_t>(P) * nops + g]; };

    // A pair (quartet) is kept when it is the greatest member of its orbit; its stabiliser
    // count s gives the orbit size N / s.
    for (int P = 0; P < n; ++P) {
        // Take two shells swapped by four of eight operations. Pair (0,0) has the greater image
        // (1,1) and is dropped. Pair (1,0) maps onto itself eight times, weight 8 / 8 = 1. Pair
        // (1,1) does so four times, weight 8 / 4 = 2.
        for (int Q = 0; Q <= P; ++Q) {
            int s = 0;
            bool keep = true;
            for (int g = 0; g < nops && keep; ++g) {
                int a = img(P, g), b = img(Q, g);
                int hi = std::max(a, b), lo = std::min(a, b);
                if (hi > P || (hi == P && lo > Q))
                    keep = false;
                else if (hi == P && lo == Q)
                    ++s;
            }
            if (keep) pairs_.push_back({P, Q, N / std::max(s, 1)});
        }
    }

    for (int P = 0; P < n; ++P) {
        for (int Q = 0; Q <= P; ++Q) {
            for (int R = 0; R <= P; ++R) {
                // Caps S so that (R,S) never exceeds (P,Q), which lists each quartet once under
                // exchange of its pairs. Two shells give 3 pairs and 6 quartets.
                int const smax = (R == P) ? Q : R;
                for (int S = 0; S <= smax; ++S) {
                    auto const self = std::make_tuple(P, Q, R, S);
                    int s = 0;
                    bool keep = true;
                    for (int g = 0; g < nops && keep; ++g) {
                        int a = img(P, g), b = img(Q, g), c = img(R, g), d = img(S, g);
                        std::pair<int, int> A(std::max(a, b), std::min(a, b));
                        std::pair<int, int> B(std::max(c, d), std::min(c, d));
                        // Images need the same canonical form as the loops produce, larger index
                        // first and larger pair first; otherwise a quartet would not be recognised
                        // as its own image.
                        if (B > A) std::swap(A, B);
                        auto const image = std::make_tuple(A.first, A.second, B.first, B.second);
                        if (image > self)
                            keep = false;
                        else if (image == self)
                            ++s;
                    }
                    if (keep) quartets_.push_back({P, Q, R, S, N / std::max(s, 1)});
                }
            }
        }
    }
}

}  // namespace nivra
