#pragma once
// One- and two-electron integrals over a BasisSet, in the basis-function numbering of
// BasisSet::shell_to_basis_function_map(). Inside a shell: spherical p = x, y, z; l >= 2
// m = -l..l; Cartesian shells xx, xy, xz, yy, yz, zz, ... with x^l unit-normalised.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include "nivra/integrals/cint_layer.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"

#include "nivra/export.hpp"

namespace nivra {

using cint::CINTOpt;

class NIVRA_API IntegralEngine {
public:
    // Keeps references to mol and basis: both must outlive the engine and stay unchanged
    // (integral members throw std::logic_error once atoms or shells were added, removed,
    // moved or edited; the per-quartet members check only the counts).
    // Marks the process-wide repulsion tensor stale. std::invalid_argument for a basis with
    // shells on a molecule without atoms, or a shell beyond the integral limits.
    IntegralEngine(Molecule const& mol, BasisSet const& basis);
    ~IntegralEngine();
    IntegralEngine(IntegralEngine const&) = delete;
    IntegralEngine& operator=(IntegralEngine const&) = delete;

    // Rebuilds atm/bas/env (and the optimizer that caches converted shells) from the
    // referenced molecule and basis set; the constructor calls it.
    void convert_basis_to_libcint();
    // Throws std::invalid_argument, prefixed by `who`, unless mol (and basis) have the atoms,
    // positions and shells this engine was built from: calculations call it with their own
    // copies so that another molecule's engine is not used by mistake.
    void check_matches(Molecule const& mol, BasisSet const& basis, char const* who) const;
    void check_matches(Molecule const& mol, char const* who) const;
    // For callers that hold only a basis set: its shells carry the centres, so another
    // geometry differs here too.
    void check_matches(BasisSet const& basis, char const* who) const;
    // Cheap fingerprints of what determines the integrals (Z and positions; shells with
    // centres, exponents, coefficients and convention).
    static std::uint64_t molecule_fingerprint(Molecule const& mol);
    static std::uint64_t basis_fingerprint(BasisSet const& basis);

    // Nearest atom to the point (ties: lower index); 0 without atoms.
    int find_atom_index(std::array<double, 3> const& point);

    // ---- one-electron matrices, nbf x nbf, exactly symmetric ----
    Eigen::MatrixXd compute_overlap();
    Eigen::MatrixXd compute_kinetic();
    Eigen::MatrixXd compute_nuclear();            // point nuclei with charges Z
    Eigen::MatrixXd compute_core_hamiltonian();   // T + V

    // ---- repulsion integrals ----
    // The full tensor (pq|rs) at (p, q, r, s) of this engine, computed on the first call and
    // kept by the engine. The reference stays valid, and its contents unchanged, while the
    // engine lives; other engines compute their own tensors, so calculations on different
    // threads never see each other's integrals. Thread-safe: concurrent first calls on one
    // engine compute it once. Throws std::runtime_error when n^4 doubles exceed the
    // physical memory.
    Eigen::Tensor<double, 4>& compute_eri();
    // The same tensor under shared ownership: it stays alive for the holder even after the
    // engine is gone.
    std::shared_ptr<Eigen::Tensor<double, 4>> eri_tensor();
    // (ij|kl) in the calling thread's buffer: the first di*dj*dk*dl values, i fastest.
    // Valid until the same thread's next compute_shell_block(_ptr) call. Thread-safe.
    // Shell indices outside 0..n_shells-1 throw std::out_of_range (also for the 2c/3c blocks).
    std::vector<double> const& compute_shell_block(int i, int j, int k, int l);
    // Same, with primitive quartets whose estimated magnitude falls below `precision` left
    // out (at most machine epsilon's precision; the call above keeps every primitive).
    std::vector<double> const& compute_shell_block(int i, int j, int k, int l, double precision);
    // Same; n receives the buffer length (at least the block size).
    double const* compute_shell_block_ptr(int i, int j, int k, int l, unsigned long& n);
    // (P|Q), P fastest; (ij|P), i fastest then j then P. Fresh vectors, thread-safe.
    std::vector<double> compute_2c2e_block(int P, int Q);
    std::vector<double> compute_3c2e_block(int i, int j, int P);

    // (pq|pq) at p*n + q.
    Eigen::VectorXd compute_eri_diagonal();
    // (pq|PQ) at p*n + q for pivot_index = P*n + Q; std::out_of_range outside 0..n^2-1.
    Eigen::VectorXd compute_eri_column(int pivot_index);
    // (pq|rs); std::out_of_range for an index outside 0..n-1.
    double compute_single_eri(int p, int q, int r, int s);
    // (P|Q) over an auxiliary basis whose shells sit on this engine's molecule.
    Eigen::MatrixXd compute_2center_eri(BasisSet const& aux);
    // (pq|P) at (p, q, P): nbf x nbf x naux.
    Eigen::Tensor<double, 3> compute_3center_eri(BasisSet const& aux);

    // ---- read access ----
    Molecule const& molecule() const { return *molecule_; }
    BasisSet const& basis() const { return *basis_; }
    std::size_t nbf() const { return nbf_; }
    std::vector<int> const& atm() const { return atm_; }
    std::vector<int> const& bas() const { return bas_; }
    std::vector<double> const& env() const { return env_; }
    CINTOpt const* opt() const { return opt_; }
    // Functions of shell i in this engine's convention (its Shell::pure flag).
    int shell_size(int i) const { return dims_[static_cast<std::size_t>(i)]; }

private:
    void check_unchanged() const;
    void check_counts() const;
    void check_shell(int s, char const* who) const;
    int natm() const { return static_cast<int>(molecule_->n_atoms()); }
    int nbas() const { return static_cast<int>(basis_->n_shells()); }
    Eigen::MatrixXd one_electron(int which);
    // The symmetric pair-indexed vectors of the Cholesky driver (defined and used in the source).
    template <class Ket, class Offset>
    Eigen::VectorXd pair_vector(std::size_t scratch_size, Ket ket, Offset offset);

    Molecule const* molecule_;
    BasisSet const* basis_;
    std::size_t nbf_;
    std::vector<int> atm_;
    std::vector<int> bas_;
    std::vector<double> env_;
    CINTOpt* opt_ = nullptr;

    std::vector<unsigned char> cart_;  // 1 for Cartesian shells
    std::vector<int> dims_;            // functions per shell
    std::vector<int> offsets_;         // first function of each shell
    std::vector<int> fn_shell_;        // shell of each function
    std::size_t built_atoms_ = 0;
    std::size_t built_shells_ = 0;
    std::uint64_t molecule_fp_ = 0;
    std::uint64_t basis_fp_ = 0;
    std::mutex eri_mutex_;
    std::shared_ptr<Eigen::Tensor<double, 4>> eri_;
};

}  // namespace nivra
