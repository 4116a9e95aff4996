#pragma once
// Symmetry-unique shell pairs and quartets of a basis set under a point group, each with the
// size of its orbit as weight. The basis must be built on the group's aligned molecule.

#include <vector>

#include <Eigen/Dense>

#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/point_group.hpp"

#include "nivra/export.hpp"

namespace nivra {

struct NIVRA_API UniqueShellPair {
    int p;  // p >= q
    int q;
    double weight;
};

// Canonical order: q <= p, r <= p, s <= r, and s <= q when r == p.
struct NIVRA_API UniqueShellQuartet {
    int p, q, r, s;
    double weight;
};

class NIVRA_API PetiteList {
public:
    // Keeps references to both arguments (they must outlive the list); computes nothing.
    PetiteList(BasisSet const& basis, PointGroup const& group);

    // The shell of the same angular momentum and the same rank as shell `source` on its
    // centre that sits within 0.001 bohr of `point`, or -1.
    int find_shell_at(Eigen::Vector3d const& point, int source) const;

    // Fills the pair and quartet lists from the group's current operations.
    void build();

    std::vector<UniqueShellPair> const& get_unique_pairs() const { return pairs_; }
    std::vector<UniqueShellQuartet> const& get_unique_quartets() const { return quartets_; }
    BasisSet const& get_basis() const { return *basis_; }
    PointGroup const& get_group() const { return *group_; }

private:
    BasisSet const* basis_;
    PointGroup const* group_;
    std::vector<UniqueShellPair> pairs_;
    std::vector<UniqueShellQuartet> quartets_;
};

}  // namespace nivra
