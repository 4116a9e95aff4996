#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "nivra/molecule/basis_symmetrizer.hpp"
#include "nivra/molecule/salc_builder.hpp"
#include "symmetry_fixtures.hpp"

using namespace nivra;
using namespace nivra::testing_fixtures;

namespace {

using Poly = std::function<double(double, double, double)>;

// Real solid harmonics up to normalisation, m = -l .. l (p in the engine's x, y, z order).
std::vector<Poly> solid_harmonics(int l) {
    auto r2 = [](double x, double y, double z) { return x * x + y * y + z * z; };
    switch (l) {
        case 0: return {[](double, double, double) { return 1.0; }};
        case 1:
            return {[](double x, double, double) { return x; }, [](double, double y, double) { return y; },
                    [](double, double, double z) { return z; }};
        case 2:
            return {[](double x, double y, double) { return x * y; }, [](double, double y, double z) { return y * z; },
                    [](double x, double y, double z) { return 2 * z * z - x * x - y * y; },
                    [](double x, double, double z) { return x * z; },
                    [](double x, double y, double) { return x * x - y * y; }};
        case 3:
            return {[](double x, double y, double) { return (3 * x * x - y * y) * y; },
                    [](double x, double y, double z) { return x * y * z; },
                    [](double x, double y, double z) { return y * (4 * z * z - x * x - y * y); },
                    [](double x, double y, double z) { return z * (2 * z * z - 3 * x * x - 3 * y * y); },
                    [](double x, double y, double z) { return x * (4 * z * z - x * x - y * y); },
                    [](double x, double y, double z) { return z * (x * x - y * y); },
                    [](double x, double y, double) { return x * (x * x - 3 * y * y); }};
        default:
            return {[](double x, double y, double) { return x * y * (x * x - y * y); },
                    [](double x, double y, double z) { return (3 * x * x - y * y) * y * z; },
                    [=](double x, double y, double z) { return x * y * (7 * z * z - r2(x, y, z)); },
                    [=](double x, double y, double z) { return y * z * (7 * z * z - 3 * r2(x, y, z)); },
                    [=](double x, double y, double z) {
                        double rr = r2(x, y, z);
                        return 35 * z * z * z * z - 30 * z * z * rr + 3 * rr * rr;
                    },
                    [=](double x, double y, double z) { return x * z * (7 * z * z - 3 * r2(x, y, z)); },
                    [=](double x, double y, double z) { return (x * x - y * y) * (7 * z * z - r2(x, y, z)); },
                    [](double x, double y, double z) { return (x * x - 3 * y * y) * x * z; },
                    [](double x, double y, double) { return x * x * (x * x - 3 * y * y) - y * y * (3 * x * x - y * y); }};
    }
}

// Cartesian monomials in the engine's order: lx descending, then ly descending.
std::vector<Poly> cartesians(int l) {
    std::vector<Poly> out;
    for (int lx = l; lx >= 0; --lx)
        for (int ly = l - lx; ly >= 0; --ly) {
            int lz = l - lx - ly;
            out.push_back([=](double x, double y, double z) {
                return std::pow(x, lx) * std::pow(y, ly) * std::pow(z, lz);
            });
        }
    return out;
}

std::vector<int> label_counts(std::vector<int> const& labels) {
    std::vector<int> c(8, 0);
    for (int l : labels) ++c[l];
    return c;
}

// Random symmetric matrix averaged over the group; shifted to be positive definite.
Eigen::MatrixXd invariant_spd(BasisSymmetrizer const& sym, unsigned seed) {
    std::size_t n = sym.n_basis_functions();
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-1, 1);
    Eigen::MatrixXd B(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) B(i, j) = d(gen);
    Eigen::MatrixXd A = B * B.transpose() / double(n) + Eigen::MatrixXd::Identity(n, n);
    sym.symmetrize(A);
    return A;
}

PointGroup group_of(Molecule const& m, bool detect) {
    PointGroup pg(m);
    if (detect) pg.detect();
    return pg;
}

// Group, basis on the aligned molecule, petite list and symmetriser, kept together because
// the latter two hold references to the former.
struct Symmetric {
    PointGroup pg;
    BasisSet basis;
    PetiteList pl;
    BasisSymmetrizer sym;
    Symmetric(Molecule const& m, std::string const& name, bool detect = true)
        : pg(group_of(m, detect)),
          basis(name, pg.get_aligned_molecule(), "data/basis"),
          pl(basis, pg),
          sym(basis, pg, pl) {}
};

// Character of operation g in the irrep with the given label: g is written as a product of
// the generators at list positions 1, 2, 4, each contributing -1 when its bit is set.
double character(PointGroup const& pg, int g, int label) {
    auto const& ops = pg.get_operations();
    const int gen[3] = {1, 2, 4};
    for (int subset = 0; subset < 8; ++subset) {
        Eigen::Matrix3d prod = Eigen::Matrix3d::Identity();
        bool ok = true;
        for (int b = 0; b < 3; ++b)
            if (subset >> b & 1) {
                if (gen[b] >= int(ops.size())) ok = false;
                else prod = prod * ops[gen[b]].matrix;
            }
        if (ok && prod == ops[g].matrix) {
            double chi = 1.0;
            for (int b = 0; b < 3; ++b)
                if ((subset >> b & 1) && (label >> b & 1)) chi = -chi;
            return chi;
        }
    }
    ADD_FAILURE() << "operation " << g << " is not generated";
    return 0.0;
}

}  // namespace

TEST(UniversalPhase, DShellUnderC2z) {
    const double cart[6] = {1, 1, -1, 1, -1, 1};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(get_universal_phase(false, 2, k, -1, -1, 1), cart[k]) << k;
    const double sph[5] = {1, -1, 1, -1, 1};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(get_universal_phase(true, 2, k, -1, -1, 1), sph[k]) << k;
}

TEST(UniversalPhase, AgreesWithThePolynomialsForEveryAxisReversal) {
    const double r[3] = {0.31, -0.77, 0.53};  // generic point: no polynomial vanishes
    for (int mask = 0; mask < 8; ++mask) {
        double s[3] = {mask & 1 ? -1.0 : 1.0, mask & 2 ? -1.0 : 1.0, mask & 4 ? -1.0 : 1.0};
        for (int l = 0; l <= 4; ++l) {
            for (bool pure : {true, false}) {
                auto fs = pure ? solid_harmonics(l) : cartesians(l);
                for (int k = 0; k < int(fs.size()); ++k) {
                    double f0 = fs[k](r[0], r[1], r[2]);
                    double f1 = fs[k](s[0] * r[0], s[1] * r[1], s[2] * r[2]);
                    ASSERT_GT(std::abs(f0), 1e-6);
                    EXPECT_EQ(get_universal_phase(pure, l, k, 3 * s[0], 0.5 * s[1], 2 * s[2]), f1 / f0 > 0 ? 1.0 : -1.0)
                        << "pure " << pure << " l " << l << " k " << k << " mask " << mask;
                }
                // Beyond the last component: +1.
                EXPECT_EQ(get_universal_phase(pure, l, int(fs.size()), -1, -1, -1), 1.0);
            }
        }
    }
    EXPECT_EQ(get_universal_phase(false, -1, 0, -1, -1, -1), 1.0);
}

TEST(BasisSymmetrizer, H2BondingAndAntibondingLabels) {
    PointGroup pg(h2());
    pg.detect();
    Molecule const& al = pg.get_aligned_molecule();
    BasisSet basis;
    for (int a = 0; a < 2; ++a) {
        Shell sh(AngularMomentum::S, a, {al.atom(a).x, al.atom(a).y, al.atom(a).z});
        sh.add_primitive(1.0, 1.0);
        basis.add_shell(sh);
    }
    PetiteList pl(basis, pg);
    BasisSymmetrizer sym(basis, pg, pl);
    Eigen::MatrixXd C(2, 4);
    C << 1, 1, 0, 0.3,  //
        1, -1, 0, 0.0;
    // Bonding: totally symmetric. Antibonding: odd under C2(z), C2(y) and i, which all swap
    // the atoms of a molecule lying along x. Zero column: 0. A lone atomic function has
    // character 0 under the swapping operations: counted as +1.
    EXPECT_EQ(sym.assign_mo_irreps(C, 1e-5), (std::vector<int>{0, 7, 0, 0}));
}

TEST(BasisSymmetrizer, WaterAtomicOrbitalLabels) {
    // Aligned water: C2 along y, molecular plane xy; list E, C2(y), s(xy), s(yz).
    Symmetric w(water(), "cc-pVDZ");
    ASSERT_EQ(w.sym.n_basis_functions(), 24u);
    ASSERT_EQ(w.sym.n_operations(), 4);
    // Oxygen: functions 0-2 s; 3-5 p (x, y, z); 6-8 p; 9-13 d (xy, yz, z2, xz, x2-y2).
    Eigen::MatrixXd C = Eigen::MatrixXd::Identity(24, 14);
    std::vector<int> expected = {0, 0, 0, 1, 0, 3, 1, 0, 3, 1, 3, 0, 2, 0};
    EXPECT_EQ(w.sym.assign_mo_irreps(C), expected);
}

TEST(BasisSymmetrizer, SymmetrizeIsTheGroupAverage) {
    for (auto make : {water, ethylene}) {
        Symmetric s(make(), "cc-pVDZ");
        std::size_t n = s.sym.n_basis_functions();
        Eigen::MatrixXd A = Eigen::MatrixXd::Random(n, n);  // not symmetric on purpose
        Eigen::MatrixXd avg = A;
        s.sym.symmetrize(avg);

        // The dense form, (1/N) sum_g M_g^T A M_g, gives the same numbers exactly.
        Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(n, n);
        for (int g = 0; g < s.sym.n_operations(); ++g) {
            Eigen::MatrixXd M = s.sym.op_matrix(g);
            ASSERT_TRUE((M.transpose() * M).isIdentity(0.0));
            dense += M.transpose() * A * M;
        }
        dense /= double(s.sym.n_operations());
        EXPECT_EQ((avg - dense).cwiseAbs().maxCoeff(), 0.0);

        // Invariant under every operation, and a projector.
        for (int g = 0; g < s.sym.n_operations(); ++g) {
            Eigen::MatrixXd M = s.sym.op_matrix(g);
            EXPECT_LT((M.transpose() * avg * M - avg).cwiseAbs().maxCoeff(), 1e-15);
        }
        Eigen::MatrixXd twice = avg;
        s.sym.symmetrize(twice);
        EXPECT_LT((twice - avg).cwiseAbs().maxCoeff(), 1e-15);
        Eigen::MatrixXd S = A + A.transpose();
        s.sym.symmetrize(S);
        EXPECT_EQ((S - S.transpose()).cwiseAbs().maxCoeff(), 0.0);

        Eigen::MatrixXd wrong(n, n + 1);
        EXPECT_THROW(s.sym.symmetrize(wrong), std::invalid_argument);
        EXPECT_THROW(s.sym.assign_mo_irreps(Eigen::MatrixXd(n + 1, 2)), std::invalid_argument);
    }
}

TEST(BasisSymmetrizer, TrivialGroupsLeaveMatricesAlone) {
    Symmetric c1(hocl_like(), "cc-pVDZ");
    ASSERT_EQ(c1.pg.get_symbol(), "C1");
    Symmetric none(water(), "cc-pVDZ", /*detect=*/false);
    for (Symmetric* s : {&c1, &none}) {
        std::size_t n = s->sym.n_basis_functions();
        Eigen::MatrixXd A = Eigen::MatrixXd::Random(n, n);
        Eigen::MatrixXd B = A;
        s->sym.symmetrize(B);
        EXPECT_EQ(B, A);
        std::vector<int> labels = s->sym.assign_mo_irreps(A);
        EXPECT_EQ(labels, std::vector<int>(n, 0));
    }
    EXPECT_TRUE(none.sym.shell_maps().empty());
    Eigen::MatrixXd any(3, 5);  // no operations: any size is left alone
    none.sym.symmetrize(any);
    EXPECT_EQ(none.sym.assign_mo_irreps(any).size(), 5u);
}

TEST(BasisSymmetrizer, BasisOnTheUnalignedMoleculeIsRefused) {
    PointGroup pg(water());
    pg.detect();
    BasisSet basis("cc-pVDZ", water(), "data/basis");  // not pg.get_aligned_molecule()
    PetiteList pl(basis, pg);
    try {
        BasisSymmetrizer sym(basis, pg, pl);
        FAIL() << "expected std::invalid_argument";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(),
                     "BasisSymmetrizer: basis set is not symmetric under the point group (build it on "
                     "get_aligned_molecule())");
    }
}

class SalcCounts : public ::testing::TestWithParam<std::tuple<const char*, Molecule (*)(), const char*, std::vector<int>>> {};

// Without integrals: any S that commutes with the group gives the same irrep dimensions.
// Expected per label (0..7), worked out from the character tables (induced representations of
// the atomic sites) and matching the irrep dimensions an established code reports:
// water (C2 along y, plane xy): label 0 A1, 1 B(in-plane), 2 A2, 3 B(out-of-plane);
//   cc-pVDZ 11, 7, 2, 4; Cartesian 6-31G* 10, 5, 1, 3.
// ethylene (C=C along x, plane xy): labels 0..7 = Ag, B2g, B1g, B3g, Au, B2u, B1u, B3u;
//   cc-pVDZ 11, 4, 7, 2, 2, 7, 4, 11.
TEST_P(SalcCounts, LabelsCountsAndAdaptation) {
    auto const& [label, make, basis_name, expected] = GetParam();
    Symmetric s(make(), basis_name);
    std::size_t n = s.sym.n_basis_functions();
    Eigen::MatrixXd S = invariant_spd(s.sym, 7);
    auto [X, labels] = SalcBuilder(&s.sym).build_salc(S);
    ASSERT_EQ(X.rows(), Eigen::Index(n));
    ASSERT_EQ(X.cols(), Eigen::Index(n));
    ASSERT_EQ(labels.size(), n);
    EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end()));
    EXPECT_EQ(label_counts(labels), expected);

    // Character formula: n_irrep = (1/N) sum_g chi_irrep(g) tr(M_g), for the irreps the
    // group has (C2v: labels 0..3).
    int N = s.sym.n_operations();
    for (int irrep = 0; irrep < N; ++irrep) {
        double total = 0.0;
        for (int g = 0; g < N; ++g) total += character(s.pg, g, irrep) * s.sym.op_matrix(g).trace();
        EXPECT_NEAR(total / N, expected[irrep], 1e-12) << "irrep " << irrep;
    }

    // Every column is an eigenvector of every operation, with the character its label says.
    for (int g = 0; g < N; ++g) {
        Eigen::MatrixXd M = s.sym.op_matrix(g);
        for (std::size_t c = 0; c < n; ++c)
            ASSERT_LT((M * X.col(c) - character(s.pg, g, labels[c]) * X.col(c)).norm(), 1e-9)
                << "operation " << g << " column " << c;
    }
    EXPECT_LT((X.transpose() * S * X - Eigen::MatrixXd::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-10);

    // An invariant matrix is block-diagonal by label.
    Eigen::MatrixXd A = invariant_spd(s.sym, 99);
    Eigen::MatrixXd B = X.transpose() * A * X;
    double off = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (labels[i] != labels[j]) off = std::max(off, std::abs(B(i, j)));
    EXPECT_LT(off, 1e-10);
}

INSTANTIATE_TEST_SUITE_P(
    Molecules, SalcCounts,
    ::testing::Values(std::make_tuple("water", water, "cc-pVDZ", std::vector<int>{11, 7, 2, 4, 0, 0, 0, 0}),
                      std::make_tuple("ethylene", ethylene, "cc-pVDZ", std::vector<int>{11, 4, 7, 2, 2, 7, 4, 11}),
                      std::make_tuple("water_cartesian", water, "6-31G*", std::vector<int>{10, 5, 1, 3, 0, 0, 0, 0})),
    [](auto const& info) { return std::string(std::get<0>(info.param)); });

TEST(SalcBuilder, RepeatedCallsAreBitIdentical) {
    Symmetric s(ethylene(), "cc-pVDZ");
    Eigen::MatrixXd S = invariant_spd(s.sym, 3);
    SalcBuilder b(&s.sym);
    auto r1 = b.build_salc(S);
    auto r2 = b.build_salc(S);
    EXPECT_EQ(r1.second, r2.second);
    EXPECT_EQ(std::memcmp(r1.first.data(), r2.first.data(), sizeof(double) * r1.first.size()), 0);
}

TEST(SalcBuilder, WithoutSymmetryGivesTheProbeEigenvectors) {
    Symmetric s(hocl_like(), "sto-3g");
    ASSERT_EQ(s.pg.get_symbol(), "C1");
    std::size_t n = s.sym.n_basis_functions();
    Eigen::MatrixXd S = invariant_spd(s.sym, 5);
    auto [X, labels] = SalcBuilder(&s.sym).build_salc(S);
    EXPECT_EQ(labels, std::vector<int>(n, 0));
    // The probe: seed 42, uniform on [-1, 1), lower triangle row by row.
    std::mt19937 gen(42);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    Eigen::MatrixXd R(n, n);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = 0; j <= k; ++j) R(k, j) = R(j, k) = d(gen);
    Eigen::MatrixXd RX = R * X, SX = S * X;
    Eigen::VectorXd lambda = (X.transpose() * R * X).diagonal();
    for (std::size_t c = 0; c < n; ++c) EXPECT_LT((RX.col(c) - lambda(c) * SX.col(c)).norm(), 1e-9);
    for (std::size_t c = 1; c < n; ++c) EXPECT_LT(lambda(c - 1), lambda(c));
}

TEST(SalcBuilder, OneFunction) {
    Molecule he;
    he.add_atom(2, 0, 0, 0);
    PointGroup pg(he);
    pg.detect();
    BasisSet basis;
    Shell sh(AngularMomentum::S, 0, {0, 0, 0});
    sh.add_primitive(1.0, 1.0);
    basis.add_shell(sh);
    PetiteList pl(basis, pg);
    BasisSymmetrizer sym(basis, pg, pl);
    auto [X, labels] = SalcBuilder(&sym).build_salc(Eigen::MatrixXd::Constant(1, 1, 4.0));
    ASSERT_EQ(X.size(), 1);
    EXPECT_DOUBLE_EQ(std::abs(X(0, 0)), 0.5);
    EXPECT_EQ(labels, std::vector<int>{0});
}

TEST(SalcBuilder, BadOverlapMatricesAreRefused) {
    Symmetric s(water(), "cc-pVDZ");
    SalcBuilder b(&s.sym);
    EXPECT_THROW(b.build_salc(Eigen::MatrixXd::Identity(23, 23)), std::invalid_argument);
    EXPECT_THROW(b.build_salc(Eigen::MatrixXd::Identity(24, 25)), std::invalid_argument);
    EXPECT_THROW(SalcBuilder(nullptr).build_salc(Eigen::MatrixXd::Identity(2, 2)), std::invalid_argument);
    Eigen::MatrixXd S = Eigen::MatrixXd::Identity(24, 24);
    S(5, 5) = -1.0;
    try {
        b.build_salc(S);
        FAIL() << "expected std::runtime_error";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "SalcBuilder::build_salc: overlap matrix is not positive definite");
    }
}
