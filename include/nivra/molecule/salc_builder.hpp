#pragma once
// Symmetry-adapted orthogonaliser: S-orthonormal columns, each belonging to one irreducible
// representation, grouped by irrep label. A matrix left unchanged by the symmetriser is
// block-diagonal by label in this basis, so the SCF can diagonalise irrep by irrep.

#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "nivra/molecule/basis_symmetrizer.hpp"

#include "nivra/export.hpp"

namespace nivra {

class NIVRA_API SalcBuilder {
public:
    // Keeps the pointer; the symmetriser must outlive every build_salc call.
    explicit SalcBuilder(BasisSymmetrizer const* symmetrizer) : symmetrizer_(symmetrizer) {}

    // Returns (X, labels): X is n x n with X^T S X = I, labels nondecreasing (one per column).
    // Deterministic: the same S gives bit-identical results on every call.
    // Throws std::invalid_argument when S is not nbf x nbf (or there is no symmetriser) and
    // std::runtime_error when S is not positive definite.
    std::pair<Eigen::MatrixXd, std::vector<int>> build_salc(Eigen::MatrixXd const& S) const;

private:
    BasisSymmetrizer const* symmetrizer_;
};

}  // namespace nivra
