#pragma once
// Semicanonical orbitals of a restricted open-shell result: rotations inside
// orbital blocks that leave every density unchanged but make the spin Fock
// matrices diagonal within the blocks, as open-shell perturbation theory
// expects.

#include "nivra/scf/scf_records.hpp"

#include "nivra/export.hpp"

namespace nivra {

// Returns a copy of `rohf` with
//  - alpha open-shell orbitals n_b .. n_a-1 rotated to diagonalise C_a^T F_alpha C_a there,
//  - alpha virtual orbitals n_a .. n-1 likewise,
//  - beta virtual orbitals n_b .. n-1 (everything beta electrons do not occupy)
//    rotated to diagonalise C_b^T F_beta C_b,
// and the matching orbital energies replaced by the block eigenvalues. Closed
// shells, densities and the basis-function Fock matrices are not touched; the
// open-virtual coupling is only reported. Prints a report on standard output
// and leaves the stream in scientific notation with precision 3.
NIVRA_API SCFResult semicanonicalize(SCFResult const& rohf);

}  // namespace nivra
