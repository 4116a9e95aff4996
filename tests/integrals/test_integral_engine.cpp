// IntegralEngine: textbook values, invariances, symmetry and the process-wide tensor.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <Eigen/Eigenvalues>

#include "nivra/integrals/integral_engine.hpp"
#include "common/test_support.hpp"

using namespace nivra;
using test_support::h2_z;
using test_support::water_c2v_y;

namespace {

// Rotation by Euler angles, then a translation.
Molecule moved(Molecule const& m, double a, double b, double c, Eigen::Vector3d const& t) {
    Eigen::Matrix3d R = (Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(b, Eigen::Vector3d::UnitY()) *
                         Eigen::AngleAxisd(c, Eigen::Vector3d::UnitZ()))
                            .toRotationMatrix();
    Molecule out(m.charge(), m.multiplicity());
    for (auto const& at : m.atoms()) {
        Eigen::Vector3d r = R * Eigen::Vector3d(at.x, at.y, at.z) + t;
        out.add_atom(at.atomic_number, r.x(), r.y(), r.z());
    }
    return out;
}

double frob(Eigen::Tensor<double, 4> const& T) {
    double s = 0;
    for (Eigen::Index k = 0; k < T.size(); ++k) s += T.data()[k] * T.data()[k];
    return std::sqrt(s);
}

Eigen::VectorXd eigenvalues(Eigen::MatrixXd const& M) {
    return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(M, Eigen::EigenvaluesOnly).eigenvalues();
}

}  // namespace

// Szabo & Ostlund, Modern Quantum Chemistry, section 3.5.2: H2 at R = 1.4 bohr, STO-3G
// (zeta = 1.24), eqs. (3.229)-(3.235) and the two-electron integrals listed there.
TEST(IntegralEngine, H2Sto3gTextbookValues) {
    Molecule mol = h2_z(1.4);
    BasisSet basis("sto-3g", mol, "data/basis");
    IntegralEngine eng(mol, basis);
    Eigen::MatrixXd S = eng.compute_overlap(), T = eng.compute_kinetic(), H = eng.compute_core_hamiltonian();
    EXPECT_NEAR(S(0, 0), 1.0, 1e-10);
    EXPECT_NEAR(S(0, 1), 0.6593, 1e-4);
    EXPECT_NEAR(T(0, 0), 0.7600, 1e-4);
    EXPECT_NEAR(T(0, 1), 0.2365, 1e-4);
    EXPECT_NEAR(H(0, 0), -1.1204, 1e-4);
    EXPECT_NEAR(H(0, 1), -0.9584, 1e-4);
    auto& eri = eng.compute_eri();
    EXPECT_NEAR(eri(0, 0, 0, 0), 0.7746, 1e-4);
    EXPECT_NEAR(eri(0, 0, 1, 1), 0.5697, 1e-4);
    EXPECT_NEAR(eri(1, 0, 0, 0), 0.4441, 1e-4);
    EXPECT_NEAR(eri(1, 0, 1, 0), 0.2970, 1e-4);
    EXPECT_NEAR(eng.compute_single_eri(1, 0, 1, 0), 0.2970, 1e-4);
}

// Every shipped spherical orbital basis gives a unit overlap diagonal on water, and the
// one-electron matrices are exactly symmetric.
TEST(IntegralEngine, UnitDiagonalAndExactSymmetry) {
    Molecule mol = water_c2v_y();
    for (std::string name : {"cc-pvdz", "cc-pvtz", "aug-cc-pvdz", "aug-cc-pvtz", "def2-svp", "def2-tzvp"}) {
        BasisSet basis(name, mol, "data/basis");
        ASSERT_TRUE(basis.spherical()) << name;
        IntegralEngine eng(mol, basis);
        Eigen::MatrixXd S = eng.compute_overlap(), T = eng.compute_kinetic(), V = eng.compute_nuclear();
        ASSERT_EQ(S.rows(), static_cast<Eigen::Index>(basis.n_basis_functions()));
        for (Eigen::Index p = 0; p < S.rows(); ++p) EXPECT_NEAR(S(p, p), 1.0, 1e-10) << name << " " << p;
        EXPECT_TRUE(S == S.transpose()) << name;
        EXPECT_TRUE(T == T.transpose()) << name;
        EXPECT_TRUE(V == V.transpose()) << name;
        EXPECT_TRUE(eng.compute_core_hamiltonian() == T + V) << name;
        EXPECT_GT(eigenvalues(S).minCoeff(), 0.0) << name;
    }
}

// Pople sets are Cartesian: 6 d functions with x^l unit-normalised, a non-singular overlap,
// and blocks sized by Shell::n_functions.
TEST(IntegralEngine, CartesianShellsGetCartesianIntegrals) {
    Molecule mol = water_c2v_y();
    BasisSet basis("6-31g*", mol, "data/basis");
    ASSERT_FALSE(basis.spherical());
    IntegralEngine eng(mol, basis);
    Eigen::MatrixXd S = eng.compute_overlap();
    ASSERT_EQ(S.rows(), 19);
    auto off = basis.shell_to_basis_function_map();
    for (std::size_t s = 0; s < basis.n_shells(); ++s) {
        Shell const& sh = basis.shell(s);
        EXPECT_EQ(eng.shell_size(static_cast<int>(s)), sh.n_functions());
        EXPECT_NEAR(S(off[s], off[s]), 1.0, 1e-10);
        if (sh.l() == 2) {  // xx, xy, xz, yy, yz, zz: <xy|xy> = <xx|yy> = 1/3
            EXPECT_NEAR(S(off[s] + 1, off[s] + 1), 1.0 / 3.0, 1e-10);
            EXPECT_NEAR(S(off[s] + 0, off[s] + 3), 1.0 / 3.0, 1e-10);
            EXPECT_NEAR(S(off[s] + 5, off[s] + 5), 1.0, 1e-10);
        }
    }
    EXPECT_GT(eigenvalues(S).minCoeff(), 1e-3);
    int dshell = -1;
    for (std::size_t s = 0; s < basis.n_shells(); ++s)
        if (basis.shell(s).l() == 2) dshell = static_cast<int>(s);
    ASSERT_GE(dshell, 0);
    auto const& blk = eng.compute_shell_block(dshell, dshell, dshell, dshell);
    ASSERT_GE(blk.size(), 6u * 6 * 6 * 6);
    // (xx xx|xx xx) and (xy xy|xy xy) are diagonal elements of the block, both positive
    EXPECT_GT(blk[0], 0.0);
    EXPECT_GT(blk[1 + 6 * (1 + 6 * (1 + 6 * 1))], 0.0);
    EXPECT_EQ(blk[0], eng.compute_eri()(off[dshell], off[dshell], off[dshell], off[dshell]));
}

// Quantities that do not depend on how the basis of one function space is chosen: the
// generalized eigenvalues of (H_core, S), and the two-electron energy of the density D of the
// five lowest of their eigenvectors, sum D_pq D_rs [(pq|rs) - (pr|qs)/2].
struct SpanInvariants {
    Eigen::VectorXd h_gen;
    double e2 = 0.0;
};
SpanInvariants span_invariants(IntegralEngine& eng) {
    Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> ges(eng.compute_core_hamiltonian(), eng.compute_overlap());
    SpanInvariants out;
    out.h_gen = ges.eigenvalues();
    Eigen::MatrixXd C = ges.eigenvectors().leftCols(5);
    Eigen::MatrixXd D = C * C.transpose();
    auto& eri = eng.compute_eri();
    const Eigen::Index n = D.rows();
    for (Eigen::Index p = 0; p < n; ++p)
        for (Eigen::Index q = 0; q < n; ++q)
            for (Eigen::Index r = 0; r < n; ++r)
                for (Eigen::Index s = 0; s < n; ++s)
                    out.e2 += D(p, q) * D(r, s) * (eri(p, q, r, s) - 0.5 * eri(p, r, q, s));
    return out;
}

struct InvarianceCase {
    const char* basis;
    bool axis_rotation;  // a rotation that maps axes onto axes (signed permutation)
};
class Invariance : public ::testing::TestWithParam<InvarianceCase> {};

// Rotating and translating the molecule changes no physics. For real solid harmonics (and for
// Cartesian shells under axis-permuting rotations) the rotated functions are an orthogonal
// transform of the old ones, so the spectra of S and H_core and the Frobenius norm of the
// repulsion tensor are unchanged. Under a general rotation Cartesian d functions change by a
// non-orthogonal transform within the same space; then only span invariants are compared.
TEST_P(Invariance, RotationAndTranslation) {
    const InvarianceCase c = GetParam();
    Molecule a = water_c2v_y();
    const double half_pi = 1.57079632679489661923;
    Molecule b = c.axis_rotation ? moved(a, half_pi, half_pi, 0.0, Eigen::Vector3d(0.4, -1.3, 2.2))
                                 : moved(a, 0.7, -1.1, 2.3, Eigen::Vector3d(0.4, -1.3, 2.2));
    BasisSet ba(c.basis, a, "data/basis"), bb(c.basis, b, "data/basis");
    const bool orthogonal = ba.spherical() || c.axis_rotation;
    IntegralEngine ea(a, ba);
    Eigen::VectorXd sa = eigenvalues(ea.compute_overlap()), ha = eigenvalues(ea.compute_core_hamiltonian());
    const double fa = frob(ea.compute_eri());
    SpanInvariants ia = span_invariants(ea);
    IntegralEngine eb(b, bb);
    Eigen::VectorXd sb = eigenvalues(eb.compute_overlap()), hb = eigenvalues(eb.compute_core_hamiltonian());
    const double fb = frob(eb.compute_eri());
    SpanInvariants ib = span_invariants(eb);
    ASSERT_EQ(sa.size(), sb.size());
    for (Eigen::Index k = 0; k < sa.size(); ++k) {
        EXPECT_NEAR(ia.h_gen(k), ib.h_gen(k), 1e-9 * std::max(1.0, std::abs(ia.h_gen(k))));
        if (orthogonal) {
            EXPECT_NEAR(sa(k), sb(k), 1e-10);
            EXPECT_NEAR(ha(k), hb(k), 1e-10);
        }
    }
    EXPECT_NEAR(ia.e2, ib.e2, 1e-9);
    if (orthogonal) EXPECT_NEAR(fa, fb, 1e-10);
}
INSTANTIATE_TEST_SUITE_P(Water, Invariance,
                         ::testing::Values(InvarianceCase{"cc-pvtz", false}, InvarianceCase{"6-31g*", false},
                                           InvarianceCase{"6-31g*", true}),
                         [](auto const& info) {
                             std::string n = info.param.basis;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n + (info.param.axis_rotation ? "_axes" : "_general");
                         });

// A p shell at the origin and an s shell on an axis: only the matching p component overlaps;
// for a d shell and s on +z only m = 0 (the third component) does.
TEST(IntegralEngine, FunctionOrderProbe) {
    for (int axis = 0; axis < 3; ++axis) {
        Molecule mol;
        mol.add_atom(1, 0, 0, 0);
        std::array<double, 3> pos{0, 0, 0};
        pos[axis] = 1.3;
        mol.add_atom(1, pos[0], pos[1], pos[2]);
        BasisSet basis;
        Shell p(AngularMomentum::P, 0, {0, 0, 0});
        p.add_primitive(0.9, 1.0);
        Shell d(AngularMomentum::D, 0, {0, 0, 0});
        d.add_primitive(0.9, 1.0);
        Shell s(AngularMomentum::S, 1, pos);
        s.add_primitive(0.6, 1.0);
        basis.add_shell(p);
        basis.add_shell(d);
        basis.add_shell(s);
        IntegralEngine eng(mol, basis);
        Eigen::MatrixXd S = eng.compute_overlap();
        for (int c = 0; c < 3; ++c) {
            if (c == axis)
                EXPECT_GT(S(c, 8), 0.05);
            else
                EXPECT_EQ(S(c, 8), 0.0) << "axis " << axis << " component " << c;
        }
        if (axis == 2)
            for (int m = 0; m < 5; ++m)
                if (m == 2)
                    EXPECT_GT(std::abs(S(3 + m, 8)), 0.05);
                else
                    EXPECT_EQ(S(3 + m, 8), 0.0);
    }
}

// Largest |block element - tensor element| over every shell quartet (or the canonical ones
// only); a non-negative precision asks the engine for primitive-screened blocks.
static double largest_block_error(IntegralEngine& eng, Eigen::Tensor<double, 4> const& eri, std::vector<int> const& off,
                           bool canonical_only, double precision = -1.0) {
    const int ns = static_cast<int>(off.size());
    double worst = 0.0;
    for (int i = 0; i < ns; ++i)
        for (int j = 0; j < (canonical_only ? i + 1 : ns); ++j)
            for (int k = 0; k < ns; ++k)
                for (int l = 0; l < (canonical_only ? k + 1 : ns); ++l) {
                    auto const& blk = precision < 0 ? eng.compute_shell_block(i, j, k, l)
                                                    : eng.compute_shell_block(i, j, k, l, precision);
                    const int di = eng.shell_size(i), dj = eng.shell_size(j), dk = eng.shell_size(k),
                              dl = eng.shell_size(l);
                    for (int d = 0; d < dl; ++d)
                        for (int c = 0; c < dk; ++c)
                            for (int b = 0; b < dj; ++b)
                                for (int a = 0; a < di; ++a) {
                                    const double v = blk[a + di * (b + dj * (c + dk * d))];
                                    const double t = eri(off[i] + a, off[j] + b, off[k] + c, off[l] + d);
                                    worst = std::max(worst, std::abs(v - t));
                                }
                }
    return worst;
}

// The full tensor, the shell blocks, the diagonal and the columns are one set of numbers.
TEST(IntegralEngine, TensorBlocksDiagonalAndColumnsAgree) {
    Molecule mol = water_c2v_y();
    BasisSet basis("cc-pvdz", mol, "data/basis");
    IntegralEngine eng(mol, basis);
    auto& eri = eng.compute_eri();
    const long n = static_cast<long>(basis.n_basis_functions());
    ASSERT_EQ(eri.dimension(0), n);
    auto off = basis.shell_to_basis_function_map();
    // Blocks of permuted quartets, and the two halves of (ij|ij), differ from the stored
    // value only by rounding.
    const double maxdiff = largest_block_error(eng, eri, off, false);
    EXPECT_LT(maxdiff, 1e-14);

    // exact 8-fold symmetry
    for (long p = 0; p < n; p += 3)
        for (long q = 0; q < n; q += 2)
            for (long r = 0; r < n; ++r)
                for (long s = 0; s < n; s += 5) {
                    const double v = eri(p, q, r, s);
                    ASSERT_EQ(v, eri(q, p, r, s));
                    ASSERT_EQ(v, eri(p, q, s, r));
                    ASSERT_EQ(v, eri(r, s, p, q));
                    ASSERT_EQ(v, eri(s, r, q, p));
                }

    Eigen::VectorXd D = eng.compute_eri_diagonal();
    ASSERT_EQ(D.size(), n * n);
    for (long p = 0; p < n; ++p)
        for (long q = 0; q < n; ++q) EXPECT_NEAR(D(p * n + q), eri(p, q, p, q), 1e-12);
    for (long k : {0L, 7L * n + 3, n * n - 1}) {
        Eigen::VectorXd col = eng.compute_eri_column(static_cast<int>(k));
        for (long p = 0; p < n; ++p)
            for (long q = 0; q < n; ++q) EXPECT_NEAR(col(p * n + q), eri(p, q, k / n, k % n), 1e-12);
    }
    EXPECT_THROW(eng.compute_eri_column(-1), std::out_of_range);
    EXPECT_THROW(eng.compute_eri_column(static_cast<int>(n * n)), std::out_of_range);
    EXPECT_THROW(eng.compute_single_eri(0, 0, 0, static_cast<int>(n)), std::out_of_range);
    EXPECT_NEAR(eng.compute_single_eri(3, 10, 4, 20), eri(3, 10, 4, 20), 1e-12);
}

// Blocks with primitive screening: at machine precision or below they are the plain blocks; a
// loose precision moves integrals by a bounded multiple of it (the exact values are the
// unscreened tensor's), and the thread's engine gives full-precision blocks again to the next
// plain call.
TEST(IntegralEngine, ScreenedShellBlocks) {
    Molecule mol = water_c2v_y();
    BasisSet basis("cc-pvdz", mol, "data/basis");
    IntegralEngine eng(mol, basis);
    auto const& eri = eng.compute_eri();
    auto off = basis.shell_to_basis_function_map();
    auto max_error = [&](double precision) { return largest_block_error(eng, eri, off, true, precision); };
    for (double p : {0.0, 1e-20}) EXPECT_LT(max_error(p), 1e-14) << "precision " << p;
    const double loose = max_error(1e-7);
    EXPECT_GT(loose, 1e-14);  // primitives were left out
    EXPECT_LT(loose, 1e-4);  // the primitive estimate is no strict bound: ~2e-5 here
    EXPECT_LT(max_error(-1.0), 1e-14);  // plain calls afterwards: every primitive again
}

// The per-thread buffer keeps its larger size and tail; a zero block overwrites old values.
TEST(IntegralEngine, ShellBlockBuffer) {
    Molecule mol;
    mol.add_atom(1, 0, 0, 0);
    mol.add_atom(1, 0, 0, 400.0);  // far enough for every integral over the pair to vanish
    BasisSet basis;
    Shell d0(AngularMomentum::D, 0, {0, 0, 0}), s0(AngularMomentum::S, 0, {0, 0, 0}),
        s1(AngularMomentum::S, 1, {0, 0, 400.0});
    d0.add_primitive(1.0, 1.0);
    s0.add_primitive(1.0, 1.0);
    s1.add_primitive(1.0, 1.0);
    basis.add_shell(d0);
    basis.add_shell(s0);
    basis.add_shell(s1);
    IntegralEngine eng(mol, basis);
    auto const& big = eng.compute_shell_block(0, 0, 0, 0);
    const std::size_t big_size = big.size();
    EXPECT_GE(big_size, 625u);
    const double tail = big[624];
    auto const& small = eng.compute_shell_block(1, 2, 1, 2);  // (s0 s1|s0 s1): overlap density is 0
    EXPECT_EQ(small.size(), big_size);
    EXPECT_EQ(small[0], 0.0);
    EXPECT_EQ(small[624], tail);
    unsigned long len = 0;
    const double* p = eng.compute_shell_block_ptr(1, 1, 1, 1, len);
    EXPECT_EQ(len, big_size);
    EXPECT_NEAR(p[0], 2.0 / std::sqrt(3.14159265358979323846), 1e-12);  // (ss|ss) = 2 sqrt(a/pi), a = 1
}

// The process-wide tensor records which engine filled it: engine A, then engine B for another
// molecule, gives B's integrals; going back to A recomputes A's.
TEST(IntegralEngine, ProcessWideTensorBelongsToOneEngine) {
    Molecule ma = h2_z(1.4), mb = water_c2v_y();
    BasisSet ba("sto-3g", ma, "data/basis"), bb("sto-3g", mb, "data/basis");
    IntegralEngine A(ma, ba);
    auto& ta = A.compute_eri();
    const double a0000 = ta(0, 0, 0, 0);
    EXPECT_EQ(&A.compute_eri(), &ta);  // same object, no recomputation needed
    IntegralEngine B(mb, bb);
    auto& tb = B.compute_eri();
    ASSERT_EQ(tb.dimension(0), 7);
    EXPECT_NEAR(tb(0, 0, 0, 0), B.compute_single_eri(0, 0, 0, 0), 1e-14);
    EXPECT_GT(tb(0, 0, 0, 0), 4.0);  // O 1s: about (5/8) * 7.66
    auto& ta2 = A.compute_eri();
    ASSERT_EQ(ta2.dimension(0), 2);
    EXPECT_EQ(ta2(0, 0, 0, 0), a0000);
}

TEST(IntegralEngine, EmptyBasis) {
    Molecule mol = water_c2v_y();
    BasisSet basis;
    IntegralEngine eng(mol, basis);
    EXPECT_EQ(eng.compute_overlap().rows(), 0);
    auto& t = eng.compute_eri();
    EXPECT_EQ(t.dimension(0), 0);
    EXPECT_EQ(t.size(), 0);
}

TEST(IntegralEngine, NearestAtomPlacementAndGhostCharges) {
    Molecule mol;
    mol.add_atom(1, 0, 0, 0);
    mol.add_atom(1, 0, 0, 0);  // same position: shells go to atom 0
    mol.add_atom(0, 0, 0, 2.0);
    mol.add_atom(2, 0, 0, 3.0);
    BasisSet basis;
    Shell a(AngularMomentum::S, 1, {0, 0, 0}), b(AngularMomentum::P, 3, {0.1, 0.0, 2.9});
    a.add_primitive(1.0, 1.0);
    b.add_primitive(0.5, 1.0);
    basis.add_shell(a);
    basis.add_shell(b);
    IntegralEngine eng(mol, basis);
    EXPECT_EQ(eng.bas()[0], 0);
    EXPECT_EQ(eng.bas()[8], 3);  // off-atom shell evaluated on the nearest atom
    EXPECT_EQ(eng.find_atom_index({0, 0, 1.9}), 2);
    // The Z = 0 point adds nothing: V equals V of the molecule without it.
    Molecule noghost;
    noghost.add_atom(1, 0, 0, 0);
    noghost.add_atom(1, 0, 0, 0);
    noghost.add_atom(2, 0, 0, 3.0);
    BasisSet basis2;
    Shell b2(AngularMomentum::P, 2, {0.0, 0.0, 3.0});
    b2.add_primitive(0.5, 1.0);
    basis2.add_shell(a);
    basis2.add_shell(b2);
    IntegralEngine eng2(noghost, basis2);
    Eigen::MatrixXd V1 = eng.compute_nuclear(), V2 = eng2.compute_nuclear();
    EXPECT_NEAR((V1 - V2).cwiseAbs().maxCoeff(), 0.0, 1e-14);
}

// Contraction coefficients of any scale end up with a unit overlap diagonal.
TEST(IntegralEngine, ContractionRenormalisation) {
    Molecule mol;
    mol.add_atom(1, 0, 0, 0);
    BasisSet basis;
    Shell s(AngularMomentum::S, 0, {0, 0, 0});
    // two normalised primitives: self-overlap c1^2 + c2^2 + 2 c1 c2 S12 = 0.98
    const double a1 = 1.0, a2 = 0.3;
    const double s12 = std::pow(2.0 * std::sqrt(a1 * a2) / (a1 + a2), 1.5);
    const double c1 = 0.5;
    const double c2 = -c1 * s12 + std::sqrt(c1 * c1 * s12 * s12 - (c1 * c1 - 0.98));
    s.add_primitive(a1, c1);
    s.add_primitive(a2, c2);
    Shell f(AngularMomentum::F, 0, {0, 0, 0});
    f.add_primitive(2.0, 7.0);
    f.add_primitive(0.4, 3.0);
    basis.add_shell(s);
    basis.add_shell(f);
    IntegralEngine eng(mol, basis);
    const auto& env = eng.env();
    const int pc = eng.bas()[6];
    EXPECT_NEAR(env[pc], c1 / std::sqrt(0.98) * cint::CINTgto_norm(0, a1), 1e-12);
    Eigen::MatrixXd S = eng.compute_overlap();
    for (int p = 0; p < 8; ++p) EXPECT_NEAR(S(p, p), 1.0, 1e-12);
}

TEST(IntegralEngine, ShellsNeedAtoms) {
    Molecule none;
    BasisSet basis;
    Shell s(AngularMomentum::S, 0, {0, 0, 0});
    s.add_primitive(1.0, 1.0);
    basis.add_shell(s);
    EXPECT_THROW(IntegralEngine(none, basis), std::invalid_argument);
}

TEST(IntegralEngine, ChangedInputsAreRefused) {
    Molecule mol = h2_z(1.4);
    BasisSet basis("sto-3g", mol, "data/basis");
    IntegralEngine eng(mol, basis);
    mol.add_atom(1, 0, 0, 3.0);
    EXPECT_THROW(eng.compute_overlap(), std::logic_error);
    try {
        eng.compute_shell_block(0, 0, 0, 0);
        FAIL();
    } catch (std::logic_error const& e) {
        EXPECT_STREQ(e.what(), "IntegralEngine: molecule or basis set changed after construction");
    }
}

// Auxiliary-basis matrices agree with the blocks of an engine over the combined basis.
TEST(IntegralEngine, TwoAndThreeCentreMatrices) {
    Molecule mol = water_c2v_y();
    BasisSet basis("sto-3g", mol, "data/basis");
    BasisSet aux("cc-pvdz-jkfit", mol, "data/basis");
    IntegralEngine eng(mol, basis);
    Eigen::MatrixXd J = eng.compute_2center_eri(aux);
    Eigen::Tensor<double, 3> B = eng.compute_3center_eri(aux);
    const long n = 7, naux = static_cast<long>(aux.n_basis_functions());
    ASSERT_EQ(J.rows(), naux);
    ASSERT_EQ(B.dimension(0), n);
    ASSERT_EQ(B.dimension(2), naux);
    EXPECT_TRUE(J == J.transpose());
    EXPECT_GT(eigenvalues(J).minCoeff(), 0.0);  // a Coulomb metric is positive definite

    BasisSet combined = basis;
    combined.append(aux);
    IntegralEngine ec(mol, combined);
    const int np = static_cast<int>(basis.n_shells());
    auto aoff = aux.shell_to_basis_function_map();
    auto off = basis.shell_to_basis_function_map();
    for (int P = 0; P < static_cast<int>(aux.n_shells()); P += 3)
        for (int Q = 0; Q < static_cast<int>(aux.n_shells()); Q += 4) {
            auto blk = ec.compute_2c2e_block(np + P, np + Q);
            const int dP = ec.shell_size(np + P), dQ = ec.shell_size(np + Q);
            for (int b = 0; b < dQ; ++b)
                for (int a = 0; a < dP; ++a) EXPECT_NEAR(blk[a + dP * b], J(aoff[P] + a, aoff[Q] + b), 1e-12);
        }
    for (int i = 0; i < np; ++i)
        for (int j = 0; j < np; ++j)
            for (int P = 0; P < static_cast<int>(aux.n_shells()); P += 5) {
                auto blk = ec.compute_3c2e_block(i, j, np + P);
                const int di = ec.shell_size(i), dj = ec.shell_size(j), dP = ec.shell_size(np + P);
                for (int c = 0; c < dP; ++c)
                    for (int b = 0; b < dj; ++b)
                        for (int a = 0; a < di; ++a)
                            EXPECT_NEAR(blk[a + di * (b + dj * c)], B(off[i] + a, off[j] + b, aoff[P] + c), 1e-13);
            }
}

// A tensor larger than the machine's memory is refused before anything is allocated, and the
// cached tensor of the previous engine stays usable.
TEST(IntegralEngine, RefusesTensorLargerThanMemory) {
    const double a = units::angstrom_to_bohr;
    Molecule big;  // glycine
    big.add_atom(7, 1.9190 * a, 0.1180 * a, 0.0);
    big.add_atom(6, 0.6890 * a, -0.6580 * a, 0.0);
    big.add_atom(6, -0.5270 * a, 0.2560 * a, 0.0);
    big.add_atom(8, -0.4310 * a, 1.4620 * a, 0.0);
    big.add_atom(8, -1.7000 * a, -0.4200 * a, 0.0);
    big.add_atom(1, -2.4200 * a, 0.2290 * a, 0.0);
    big.add_atom(1, 0.6750 * a, -1.3100 * a, 0.8780 * a);
    big.add_atom(1, 0.6750 * a, -1.3100 * a, -0.8780 * a);
    big.add_atom(1, 1.9450 * a, 0.7250 * a, 0.8140 * a);
    big.add_atom(1, 1.9450 * a, 0.7250 * a, -0.8140 * a);
    BasisSet bb("aug-cc-pvtz", big, "data/basis");
    const double n = static_cast<double>(bb.n_basis_functions());
    const double need = 8.0 * n * n * n * n;
    const double phys = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
    if (need <= phys) GTEST_SKIP() << "this machine could hold the tensor";

    Molecule small = h2_z(1.4);
    BasisSet bs("sto-3g", small, "data/basis");
    IntegralEngine A(small, bs);
    auto& ta = A.compute_eri();
    const double v = ta(0, 0, 0, 0);
    IntegralEngine B(big, bb);
    try {
        B.compute_eri();
        FAIL();
    } catch (std::runtime_error const& e) {
        const std::string msg = e.what();
        EXPECT_EQ(msg.rfind("IntegralEngine::compute_eri: the full repulsion tensor needs ", 0), 0u) << msg;
        EXPECT_NE(msg.find(" GB but only "), std::string::npos) << msg;
        const std::string tail = " GB are available; use the direct, Cholesky or density-fitted mode";
        EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
    }
    auto& ta2 = A.compute_eri();  // B's construction made it stale: A's integrals again
    EXPECT_EQ(ta2.dimension(0), 2);
    EXPECT_EQ(ta2(0, 0, 0, 0), v);
}

// h shells: an (hh|hh) quartet needs 11^4 (spherical) or 21^4 (Cartesian) values, more than
// the 10000 of a fixed scratch.
TEST(IntegralEngine, HShellQuartets) {
    for (bool pure : {true, false}) {
        Molecule mol = h2_z(1.1);
        BasisSet basis;
        Shell h(AngularMomentum::H, 0, {0, 0, 0}), s(AngularMomentum::S, 1, {0, 0, 1.1});
        h.add_primitive(1.2, 0.6);
        h.add_primitive(0.4, 0.5);
        h.pure = pure;
        s.add_primitive(0.8, 1.0);
        basis.add_shell(h);
        basis.add_shell(s);
        IntegralEngine eng(mol, basis);
        const int nh = pure ? 11 : 21;
        auto& eri = eng.compute_eri();
        ASSERT_EQ(eri.dimension(0), nh + 1);
        auto const& blk = eng.compute_shell_block(0, 0, 0, 0);
        ASSERT_GE(blk.size(), static_cast<std::size_t>(nh * nh * nh * nh));
        double m = 0;
        for (int d = 0; d < nh; ++d)
            for (int c = 0; c < nh; ++c)
                for (int b = 0; b < nh; ++b)
                    for (int a = 0; a < nh; ++a) {
                        EXPECT_NEAR(blk[a + nh * (b + nh * (c + nh * d))], eri(a, b, c, d), 1e-14);
                        m = std::max(m, std::abs(eri(a, b, c, d)));
                    }
        EXPECT_GT(m, 0.1);
        Eigen::MatrixXd S = eng.compute_overlap();
        EXPECT_NEAR(S(0, 0), 1.0, 1e-12);
        if (pure)
            for (int p = 0; p < nh; ++p) EXPECT_NEAR(S(p, p), 1.0, 1e-12);
    }
}

// A p and an s shell 400 bohr apart: their overlap density vanishes, so every integral over
// the pair is an exact zero in the tensor, while (pp|ss) is the multipole interaction of two
// unit charge clouds.
TEST(IntegralEngine, DistantPairsGiveExactZeros) {
    Molecule mol;
    mol.add_atom(1, 0, 0, 0);
    mol.add_atom(1, 0, 0, 400.0);
    BasisSet basis;
    Shell p0(AngularMomentum::P, 0, {0, 0, 0}), s1(AngularMomentum::S, 1, {0, 0, 400.0});
    p0.add_primitive(1.0, 1.0);
    s1.add_primitive(0.7, 1.0);
    basis.add_shell(p0);
    basis.add_shell(s1);
    IntegralEngine eng(mol, basis);
    auto& eri = eng.compute_eri();
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 4; ++b)
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(eri(a, 3, b, c), 0.0);
                EXPECT_EQ(eri(b, c, 3, a), 0.0);
            }
    // A p_x^2 (p_z^2) cloud of orbital exponent 1 has <3z^2 - r^2> = -1/2 (+1): its
    // quadrupole adds -1/(4R^3) (+1/(2R^3)); the s cloud is spherical.
    const double R = 400.0;
    EXPECT_NEAR(eri(0, 0, 3, 3), 1.0 / R - 0.25 / (R * R * R), 1e-14);
    EXPECT_NEAR(eri(1, 1, 3, 3), 1.0 / R - 0.25 / (R * R * R), 1e-14);
    EXPECT_NEAR(eri(2, 2, 3, 3), 1.0 / R + 0.5 / (R * R * R), 1e-14);
    EXPECT_NEAR(eri(0, 2, 3, 3), 0.0, 1e-14);
}
