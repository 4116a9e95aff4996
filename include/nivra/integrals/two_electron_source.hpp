#pragma once
// The repulsion integrals of one basis set as every method reads them: the exact AO tensor,
// a three-index factor (Cholesky vectors or the density-fitting factor) or the engine of an
// integral-direct run. A TwoElectronSource is a cheap value: copies share one immutable
// payload, so the SCF, its record and the correlated methods hold the same integrals once.
//
// Services (each has one implementation here, whatever the payload):
//   - Coulomb and exchange matrices from densities or from occupied factors (jk);
//   - MO factors A^T L_K B of a factorised payload (mo_factors);
//   - four-index MO transforms, full or irrep-blocked (mo_transform, mo_transform_blocked);
//   - the active columns (q t|u v) that CASSCF and CASPT2 read (active_columns).
//
// Index conventions: a factor has nbf^2 rows, row p*nbf + q, one column per vector K, so
// (pq|rs) ~= sum_K L(p*nbf + q, K) L(r*nbf + s, K); the exact tensor holds (pq|rs) at
// (p, q, r, s), column-major.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include "nivra/export.hpp"
#include "nivra/integrals/eri_transformer.hpp"

#include "nivra/export.hpp"

namespace nivra {

class IntegralEngine;

struct NIVRA_API JKMatrices {
    Eigen::MatrixXd J;               // J[D_J]
    std::vector<Eigen::MatrixXd> K;  // one exchange matrix per input
};

// C diag(sqrt(occ)) over the orbitals with occupation above 1e-12: the factor
// whose outer product is the density sum_i occ_i c_i c_i^T.
NIVRA_API Eigen::MatrixXd occupied_factor(Eigen::MatrixXd const& C, Eigen::VectorXd const& occ);

namespace integrals {

class NIVRA_API TwoElectronSource {
public:
    enum class Kind {
        None,           // default-constructed: no integrals
        Exact,          // the four-index AO tensor (the engine's, or one handed in)
        Cholesky,       // pivoted Cholesky vectors
        DensityFitted,  // B = V J^(-1/2) of an auxiliary basis
        Direct          // the engine of an integral-direct run; its tensor is formed on demand
    };
    using Tensor4 = Eigen::Tensor<double, 4>;

    TwoElectronSource() = default;

    // The engine's tensor (formed on first use and read in place).
    static TwoElectronSource exact(std::shared_ptr<IntegralEngine> engine);
    // A tensor the caller computed (nbf^4, (pq|rs) at (p, q, r, s)); taken over, not copied
    // again. A tensor that is not n x n x n x n throws std::invalid_argument.
    static TwoElectronSource exact(Tensor4 tensor);
    // The engine of an integral-direct run: the same services as exact(engine).
    static TwoElectronSource direct(std::shared_ptr<IntegralEngine> engine);
    // A three-index factor (nbf^2 rows), taken over without a copy. `threshold` is the
    // factorisation threshold it was made with (Cholesky: the residual diagonal; fitting: the
    // metric's eigenvalue cut-off); only reported. A row count that is not a square, or a
    // kind that is not Cholesky or DensityFitted, throws std::invalid_argument.
    static TwoElectronSource factorised(Kind kind, Eigen::MatrixXd factor, double threshold);
    // Cholesky vectors handed in as a list (each of length nbf^2), gathered once into the
    // factor's one stored shape.
    static TwoElectronSource from_vectors(std::vector<Eigen::VectorXd> const& vectors,
                                          double threshold);

    Kind kind() const { return kind_; }
    bool empty() const { return kind_ == Kind::None; }
    bool is_factorised() const { return kind_ == Kind::Cholesky || kind_ == Kind::DensityFitted; }
    // Exact or direct: the four-index AO tensor is (or can be) read.
    bool has_tensor() const { return kind_ == Kind::Exact || kind_ == Kind::Direct; }
    int n_basis() const { return nbf_; }
    // Columns of the factor; 0 for the other kinds.
    int n_vectors() const;
    // The factorisation threshold of a factorised payload, 0 otherwise.
    double threshold() const { return threshold_; }
    // "exact", "cholesky", "density-fitted", "direct" or "none".
    std::string kind_name() const;

    // The factor (nbf^2 x n_vectors); std::logic_error unless factorised.
    Eigen::MatrixXd const& factor() const;
    // Hands the factor over and leaves this source empty: moved when no other copy of the
    // source shares it, copied otherwise. std::logic_error unless factorised.
    Eigen::MatrixXd release_factor();
    // The AO tensor (formed by the engine on first use); std::logic_error without one.
    Tensor4 const& ao_tensor() const;
    // The engine behind an exact or direct payload; null otherwise.
    std::shared_ptr<IntegralEngine> const& engine() const { return engine_; }

    // True when both refer to one payload (copies of one source).
    bool shares_payload_with(TwoElectronSource const& other) const;

    // J[D_J] and one exchange matrix per entry of `exchange` (densities, or occupied factors
    // X with density X X^T when exchange_from_orbitals):
    //   J(mu, nu) = sum (mu nu|la si) D_J(la, si),   K(mu, nu) = sum (mu la|nu si) D(la, si).
    // Factorised payloads contract the factor; exact ones the tensor, where density elements
    // with |D(la, si)| <= density_cutoff are left out (a negative cut-off keeps all).
    JKMatrices jk(Eigen::MatrixXd const& D_J, std::vector<Eigen::MatrixXd> const& exchange,
                  bool exchange_from_orbitals, double density_cutoff = -1.0) const;

    // MO factors of a factorised payload: column K is the A.cols() x B.cols() matrix
    // A^T L_K B, column-major (row a + nA*b). std::logic_error unless factorised;
    // std::invalid_argument for matrices without nbf rows.
    Eigen::MatrixXd mo_factors(Eigen::MatrixXd const& A, Eigen::MatrixXd const& B) const;

    // (pq|rs), p of C1, q of C2, r of C3, s of C4, at (p, q, r, s). Exact payloads transform
    // the tensor in four quarter steps; factorised ones contract two MO factors.
    Tensor4 mo_transform(Eigen::MatrixXd const& C1, Eigen::MatrixXd const& C2,
                         Eigen::MatrixXd const& C3, Eigen::MatrixXd const& C4) const;
    // (ia|jb) at (i, a, j, b) cut into the blocks point-group symmetry allows (see
    // ERITransformer): `type` is "ovov" (runs occ, vir, occ, vir), "ovvv" or "ooov".
    // Exact payloads only (std::logic_error otherwise).
    ERITransformer::BlockMap mo_transform_blocked(std::string const& type, Eigen::MatrixXd const& Co,
                                                  Eigen::MatrixXd const& Cv,
                                                  std::vector<IrrepSpace> const& occ,
                                                  std::vector<IrrepSpace> const& vir) const;

    // (q t|u v) for every orbital q (columns of C) and t, u, v of C_act: row q, column
    // (t * n_a + u) * n_a + v, n_a = C_act.cols().
    Eigen::MatrixXd active_columns(Eigen::MatrixXd const& C, Eigen::MatrixXd const& C_act) const;

private:
    struct Payload;
    void require_tensor(char const* who) const;
    void require_factor(char const* who) const;

    Kind kind_ = Kind::None;
    int nbf_ = 0;
    double threshold_ = 0.0;
    std::shared_ptr<IntegralEngine> engine_;
    std::shared_ptr<Payload const> payload_;
};

}  // namespace integrals
}  // namespace nivra
