#pragma once
// In-core repulsion integrals of the SCF: every symmetry-unique shell quartet
// (PQ|RS) whose Schwarz bound reaches the cut, computed once in parallel
// straight from the engine's shell blocks and kept as dense blocks. Nothing
// of size n^4 is ever formed: the store holds the eight-fold unique integrals
// (or the petite list's orbits), about n^4/8 doubles plus one record per quartet.

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "nivra/molecule/basis_set.hpp"

namespace nivra {

class IntegralEngine;
class PetiteList;

// One stored block: shells with P >= Q, R >= S and pair (P, Q) >= pair (R, S)
// (or a petite-list quartet), its weight (1, or the orbit weight), the largest
// |integral| of the block and where its values start. The block's values are
// in the engine's layout, P's function fastest.
struct StoredQuartet {
    int P, Q, R, S;
    double weight;
    double max_abs;
    std::size_t offset;
};

class IncoreERIStore {
public:
    // Keeps the quartets with Q(P,Q) Q(R,S) >= cut (schwarz: shell-pair bounds
    // sqrt(max |(PQ|PQ)|)); with a petite list its unique quartets, otherwise
    // the canonical ones. Throws std::runtime_error, before allocating
    // anything large, when the store would not fit in the machine's memory.
    IncoreERIStore(IntegralEngine& engine, BasisSet const& basis, Eigen::MatrixXd const& schwarz,
                   PetiteList const* petite_list, double cut = 1e-12);

    StoredQuartet const* quartets() const { return quartets_.get(); }
    std::size_t n_quartets() const { return n_quartets_; }
    double const* values() const { return values_.get(); }
    std::size_t n_values() const { return n_values_; }
    // Bytes held: the values and the quartet records.
    std::size_t bytes() const {
        return n_values_ * sizeof(double) + n_quartets_ * sizeof(StoredQuartet);
    }
    // Basis-function pairs (mu >= nu) of the shell pairs that occur in the store.
    std::size_t mapped_function_pairs() const { return mapped_pairs_; }

private:
    // Plain arrays, first written by the threads that fill them: no serial
    // zero-fill of the whole store.
    std::unique_ptr<StoredQuartet[]> quartets_;
    std::size_t n_quartets_ = 0;
    std::unique_ptr<double[]> values_;
    std::size_t n_values_ = 0;
    std::size_t mapped_pairs_ = 0;
};

}  // namespace nivra
