#pragma once
// Four-index AO-to-MO transforms of the electron-repulsion tensor.
//
// Every transform computes
//     out(p, q, r, s) = sum_{abcd} C1(a, p) C2(b, q) C3(c, r) C4(d, s) (ab|cd)
// for some assignment of coefficient matrices to the four AO indices, as four
// quarter-transformations on the contraction layer (contraction.hpp). The AO
// tensor holds (ab|cd) at (a, b, c, d), column-major, nbf^4 elements; each
// coefficient matrix has nbf rows and one column per orbital of its space. The
// transforms refuse (std::invalid_argument) an AO tensor that is not nbf^4 and a
// matrix whose row count is not nbf or whose column count is not the orbital
// count given for it.
//
// The saving variants write their result into a new HDF5 file (emptied if it
// exists) as one dataset, print "[HDF5] Transformed ... tensor saved to <file>"
// and return an empty tensor (all dimensions 0): the result then exists only in
// the file. With save == false they return the tensor and touch no file.
//
// The irrep-blocked transforms cut one dense integral class into the blocks
// that point-group symmetry allows (irreps g1 ^ g2 ^ g3 == g4) and return them
// keyed by g1 << 9 | g2 << 6 | g3 << 3 | g4. Each irrep must form a single run
// in each orbital range (sort the orbitals of a range by irrep first).

#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include "nivra/export.hpp"

namespace nivra {

/// A run of consecutive orbitals of one irrep inside an orbital range
/// (occupied or virtual); `offset` counts from the start of the range.
struct NIVRA_API IrrepSpace {
    int irrep = 0;   // 0..7, bits = sign changes under the three generators
    int offset = 0;
    int length = 0;
};

namespace integrals {

class NIVRA_API ERITransformer {
public:
    using Tensor4 = Eigen::Tensor<double, 4>;
    using BlockMap = std::unordered_map<int, Tensor4>;

    // ---- transforms without a file ------------------------------------------
    /// (pq|rs), p and r of A, q and s of B; dims (nA, nB, nA, nB).
    static Tensor4 transform_oovv_quarter(Tensor4 const& eri, Eigen::MatrixXd const& A,
                                          Eigen::MatrixXd const& B, int nbf, int nA, int nB);
    /// <ij|ab> = (ia|jb) at (i, a, j, b), i of C1, j of C2, a of C3, b of C4;
    /// dims (N1, N3, N2, N4). With one matrix four times: (pq|rs) at (p, q, r, s).
    static Tensor4 transform_oovv_mixed(Tensor4 const& eri, Eigen::MatrixXd const& C1,
                                        Eigen::MatrixXd const& C2, Eigen::MatrixXd const& C3,
                                        Eigen::MatrixXd const& C4, int nbf, int N1, int N2, int N3,
                                        int N4);
    /// (pq|rs), p of C1, q of C2, r of C3, s of C4; dims (N1, N2, N3, N4).
    static Tensor4 transform_oo_vv_mixed(Tensor4 const& eri, Eigen::MatrixXd const& C1,
                                         Eigen::MatrixXd const& C2, Eigen::MatrixXd const& C3,
                                         Eigen::MatrixXd const& C4, int nbf, int N1, int N2, int N3,
                                         int N4);
    /// (pq|rs), p of C1, q of C2, r of C3, s of C4; dims (N1, N2, N3, N4).
    static Tensor4 transform_custom(Tensor4 const& eri, Eigen::MatrixXd const& C1,
                                    Eigen::MatrixXd const& C2, Eigen::MatrixXd const& C3,
                                    Eigen::MatrixXd const& C4, int nbf, int N1, int N2, int N3,
                                    int N4);
    /// (ab|ic), a, b, c of B, i of A; dims (nB, nB, nA, nB).
    static Tensor4 transform_vvov(Tensor4 const& eri, Eigen::MatrixXd const& A,
                                  Eigen::MatrixXd const& B, int nbf, int nA, int nB);
    /// (pq|rs), all of M; dims (n, n, n, n).
    static Tensor4 transform_oooo(Tensor4 const& eri, Eigen::MatrixXd const& M, int nbf, int n);
    /// As transform_oooo; k is not read.
    static Tensor4 transform_oooo_parallel(Tensor4 const& eri, Eigen::MatrixXd const& M, int nbf,
                                           int n, int k);
    /// (pq|rs), p and q of A, r and s of B; dims (nA, nA, nB, nB).
    static Tensor4 transform_oooo_mixed(Tensor4 const& eri, Eigen::MatrixXd const& A,
                                        Eigen::MatrixXd const& B, int nbf, int nA, int nB);
    /// (pq|rs), p and r of A, q and s of B; dims (nA, nB, nA, nB).
    static Tensor4 transform_ovov_mixed(Tensor4 const& eri, Eigen::MatrixXd const& A,
                                        Eigen::MatrixXd const& B, int nbf, int nA, int nB);
    /// (pq|rs), p and r of B, q of D, s of A; dims (nB, nD, nB, nA).
    static Tensor4 transform_vvvo_mixed(Tensor4 const& eri, Eigen::MatrixXd const& A,
                                        Eigen::MatrixXd const& B, Eigen::MatrixXd const& D, int nbf,
                                        int nA, int nB, int nD);
    /// (ij|ka), i, j, k of A, a of B; dims (nA, nA, nA, nB).
    static Tensor4 transform_ooov(Tensor4 const& eri, Eigen::MatrixXd const& A,
                                  Eigen::MatrixXd const& B, int nbf, int nA, int nB);

    // ---- transforms with an optional file (Co: no columns, Cv: nv columns) ---
    /// (ia|jb) at (i, a, j, b); dataset "oovv".
    static Tensor4 transform_oovv(Tensor4 const& eri, Eigen::MatrixXd const& Co,
                                  Eigen::MatrixXd const& Cv, int nbf, int no, int nv, bool save,
                                  std::string const& filename);
    /// (ia|jb) at (i, a, j, b); dataset "ovov".
    static Tensor4 transform_ovov(Tensor4 const& eri, Eigen::MatrixXd const& Co,
                                  Eigen::MatrixXd const& Cv, int nbf, int no, int nv, bool save,
                                  std::string const& filename);
    /// (ij|ab) at (i, j, a, b); dataset "oo_vv".
    static Tensor4 transform_oo_vv(Tensor4 const& eri, Eigen::MatrixXd const& Co,
                                   Eigen::MatrixXd const& Cv, int nbf, int no, int nv, bool save,
                                   std::string const& filename);
    /// (ab|cd); dataset "vvvv".
    static Tensor4 transform_vvvv(Tensor4 const& eri, Eigen::MatrixXd const& Cv, int nbf, int nv,
                                  bool save, std::string const& filename);
    /// (ab|cd), a and b of A, c and d of B; dataset "vvvv_mixed".
    static Tensor4 transform_vvvv_mixed(Tensor4 const& eri, Eigen::MatrixXd const& A,
                                        Eigen::MatrixXd const& B, int nbf, int nA, int nB,
                                        bool save, std::string const& filename);
    /// (ab|ci) at (a, b, c, i); dataset "vvvo".
    static Tensor4 transform_vvvo(Tensor4 const& eri, Eigen::MatrixXd const& Co,
                                  Eigen::MatrixXd const& Cv, int nbf, int no, int nv, bool save,
                                  std::string const& filename);
    /// (ia|bc) at (i, a, b, c); dataset "ovvv".
    static Tensor4 transform_ovvv(Tensor4 const& eri, Eigen::MatrixXd const& Co,
                                  Eigen::MatrixXd const& Cv, int nbf, int no, int nv, bool save,
                                  std::string const& filename);

    /// transform_oovv(..., false, "eri_oovv.h5"); k is not read.
    static Tensor4 transform_oovv_parallel(Tensor4 const& eri, Eigen::MatrixXd const& Co,
                                           Eigen::MatrixXd const& Cv, int nbf, int no, int nv,
                                           int k);
    /// transform_vvvv(..., false, "eri_vvvv.h5"); k is not read.
    static Tensor4 transform_vvvv_parallel(Tensor4 const& eri, Eigen::MatrixXd const& Cv, int nbf,
                                           int nv, int k);

    // ---- irrep-blocked transforms (no = Co.cols(), nv = Cv.cols()) ----------
    /// (ia|jb) blocks over runs (occ, vir, occ, vir); prints two statistics
    /// lines and leaves std::cout in fixed notation with precision 2.
    static BlockMap transform_oovv_blocked(Tensor4 const& eri, Eigen::MatrixXd const& Co,
                                           Eigen::MatrixXd const& Cv,
                                           std::vector<IrrepSpace> const& occ,
                                           std::vector<IrrepSpace> const& vir, int nbf);
    /// (ia|bc) blocks over runs (occ, vir, vir, vir).
    static BlockMap transform_ovvv_blocked(Tensor4 const& eri, Eigen::MatrixXd const& Co,
                                           Eigen::MatrixXd const& Cv,
                                           std::vector<IrrepSpace> const& occ,
                                           std::vector<IrrepSpace> const& vir, int nbf);
    /// (ij|ka) blocks over runs (occ, occ, occ, vir).
    static BlockMap transform_ooov_blocked(Tensor4 const& eri, Eigen::MatrixXd const& Co,
                                           Eigen::MatrixXd const& Cv,
                                           std::vector<IrrepSpace> const& occ,
                                           std::vector<IrrepSpace> const& vir, int nbf);

    // ---- reports and antisymmetrisation --------------------------------------
    /// One line on std::cout: the block's name, its four dimensions, element count, memory in
    /// MB (8 bytes per element) and the time given (s). The stream's format is not changed.
    static void print_transform_info(char const* name, int n1, int n2, int n3, int n4, double time);
    /// In place, for a block in the chemists' order the transforms return ((pq|rs) at
    /// (p, q, r, s)): element (p, q, r, s) becomes (pq|rs) - (ps|rq) = <pr||qs>, the
    /// antisymmetrised physicists' integral <pr|qs> - <pr|sq>. The index order stays the
    /// block's own, so for transform_ovov/transform_oovv's (ia|jb) at (i, a, j, b) the result is
    /// <ij||ab> at (i, a, j, b). Dimensions other than the ones named throw
    /// std::invalid_argument: vvvv (nv, nv, nv, nv), oooo (no, no, no, no), oovv and ovov
    /// (no, nv, no, nv).
    static void antisymmetrize_vvvv(Tensor4& t, int nv);
    static void antisymmetrize_oooo(Tensor4& t, int no);
    static void antisymmetrize_oovv(Tensor4& t, int no, int nv);
    static void antisymmetrize_ovov(Tensor4& t, int no, int nv);
};

}  // namespace integrals
}  // namespace nivra
