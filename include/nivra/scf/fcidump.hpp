#pragma once
// FCIDUMP text files: the Hamiltonian in an orbital basis for external CI codes.
//
// Layout: a namelist header
//     &FCI NORB=  N, NELEC=  n, MS2= m,
//      ORBSYM=1,1,...,1,
//      ISYM=1,
//     &END
// then one line per integral, value first (scientific, 12 decimals, width 22)
// followed by four labels (a blank and the 1-based label in width 4):
//     (pq|rs) for p >= q, r >= s, pq >= rs (chemists' notation), nested p, q, r, s;
//     h_ij with labels i j 0 0 for i >= j;
//     the core energy with labels 0 0 0 0 (always written, last).
// Integrals whose magnitude is not strictly above the cut-off are left out.
// No point-group symmetry is written (every orbital in irrep 1).

#include <memory>
#include <string>

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include "nivra/molecule/molecule.hpp"
#include "nivra/scf/scf_records.hpp"

#include "nivra/export.hpp"

namespace nivra {

class IntegralEngine;

/// Writes the Hamiltonian of an SCF solution in the orbitals C_alpha (every
/// index; N = columns of C_alpha): (pq|rs) from the engine's repulsion tensor,
/// h = C^T H_core C, and the molecule's nuclear repulsion as core energy;
/// NELEC = n_occ_alpha + n_occ_beta, MS2 = n_occ_alpha - n_occ_beta. The engine
/// must belong to the molecule and basis of the run. Holds the AO and the MO
/// tensor (N^4 doubles each) at once, so it suits small systems. Fails as
/// write_fcidump does (std::runtime_error; an existing file stays as it was);
/// an engine of another molecule, or orbitals of another basis size, throw
/// std::invalid_argument before anything is written.
NIVRA_API void export_fcidump(std::string const& filename, Molecule const& mol, SCFResult const& scf,
                              std::shared_ptr<IntegralEngine> integrals, double tol = 1e-10);

/// Writes an FCIDUMP file from orbital-basis integrals: h (N x N), g with
/// (pq|rs) at (p, q, r, s) (N^4), the core energy and the electron counts.
/// Progress and the result go to standard output. The file is written under a
/// temporary name beside the target and renamed over it when complete, so a
/// failure leaves an existing file byte for byte as it was. A file that cannot
/// be opened gives "[ERROR] Gagal membuka file untuk menulis FCIDUMP: <file>"
/// and a failed write "[ERROR] Gagal menulis FCIDUMP: <file>" on standard
/// error, then std::runtime_error; a non-finite integral or core energy throws
/// std::runtime_error naming its labels. Throws std::invalid_argument when g is
/// not N^4 for N = h.cols().
NIVRA_API void write_fcidump(std::string const& filename, Eigen::MatrixXd const& h,
                             Eigen::Tensor<double, 4> const& g, double e_core, int n_alpha, int n_beta,
                             double tol = 1e-10);

}  // namespace nivra
