// Integral-direct Fock builds against J and K contracted from the full
// repulsion tensor.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_symmetrizer.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"
#include "nivra/scf/fock_builder.hpp"
#include "scf_fixtures.hpp"

using namespace nivra;
using Eigen::MatrixXd;

namespace {

struct System {
    Molecule mol;
    BasisSet basis;
    std::shared_ptr<IntegralEngine> engine;
    MatrixXd H, Q;
    int n = 0;

    System(Molecule const& m, char const* basis_name)
        : mol(m), basis(basis_name, mol, "data/basis") {
        engine = std::make_shared<IntegralEngine>(mol, basis);
        n = static_cast<int>(basis.n_basis_functions());
        H = engine->compute_kinetic() + engine->compute_nuclear();
        int const ns = static_cast<int>(basis.n_shells());
        Q = MatrixXd::Zero(ns, ns);
        for (int i = 0; i < ns; ++i)
            for (int j = 0; j <= i; ++j) {
                int const d = basis.shell(i).n_functions() * basis.shell(j).n_functions();
                auto const& b = engine->compute_shell_block(i, j, i, j);
                double m = 0;
                for (int k = 0; k < d * d; ++k) m = std::max(m, std::abs(b[k]));
                Q(i, j) = Q(j, i) = std::sqrt(m);
            }
    }
    FockBuilder builder() { return FockBuilder(engine, basis, H, Q); }

    MatrixXd J(MatrixXd const& D) { return scf_fixtures::contract_J(engine->compute_eri(), D); }
    MatrixXd K(MatrixXd const& D) { return scf_fixtures::contract_K(engine->compute_eri(), D); }
};

MatrixXd random_density(int n, int seed) {
    std::srand(seed);
    MatrixXd a = MatrixXd::Random(n, n);
    return 0.25 * (a + a.transpose());
}

double max_diff(MatrixXd const& a, MatrixXd const& b) { return (a - b).cwiseAbs().maxCoeff(); }

}  // namespace

TEST(FockBuilder, ClosedAndOpenShellMatchTensorContraction) {
    System sys(scf_fixtures::water_c2v_y(), "cc-pVDZ");
    MatrixXd Da = random_density(sys.n, 1), Db = random_density(sys.n, 2);

    FockBuilder closed = sys.builder();
    MatrixXd F, unused;
    closed.compute(Da, MatrixXd(), F, unused);
    EXPECT_LT(max_diff(F, sys.H + 2 * sys.J(Da) - sys.K(Da)), 1e-9);
    EXPECT_EQ(unused.size(), 0);  // the beta output is not touched
    EXPECT_GT(closed.last_quartet_count(), 0u);

    FockBuilder open = sys.builder();
    MatrixXd Fa, Fb;
    open.compute(Da, Db, Fa, Fb);
    MatrixXd const Jt = sys.J(Da + Db);
    EXPECT_LT(max_diff(Fa, sys.H + Jt - sys.K(Da)), 1e-9);
    EXPECT_LT(max_diff(Fb, sys.H + Jt - sys.K(Db)), 1e-9);
}

TEST(FockBuilder, ClosedShellFormsAgree) {
    System sys(scf_fixtures::water_c2v_y(), "STO-3G");
    MatrixXd D = random_density(sys.n, 3);

    FockBuilder a = sys.builder(), b = sys.builder(), c = sys.builder();
    MatrixXd Fa, Fb, Fc, Fc_beta, sentinel = MatrixXd::Constant(2, 2, 42.0);
    a.compute(D, MatrixXd(), Fa, sentinel);
    EXPECT_EQ(sentinel, MatrixXd::Constant(2, 2, 42.0));
    b.compute(D, D, Fb, sentinel);  // the same object twice: closed shell
    EXPECT_EQ(sentinel, MatrixXd::Constant(2, 2, 42.0));
    EXPECT_LT(max_diff(Fa, Fb), 1e-14);

    MatrixXd D_copy = D;  // equal spins as two objects: open-shell path
    c.compute(D, D_copy, Fc, Fc_beta);
    EXPECT_LT(max_diff(Fc, Fc_beta), 1e-13);
    // Open shell forms J[2D] - K[D], closed shell 2J[D] - K[D]: the same.
    EXPECT_LT(max_diff(Fc, Fa), 1e-12);
}

TEST(FockBuilder, IncrementalBuildsAndReuse) {
    System sys(scf_fixtures::water_c2v_y(), "cc-pVDZ");
    MatrixXd D1 = random_density(sys.n, 4), D2 = D1 + 0.01 * random_density(sys.n, 5);

    FockBuilder fb = sys.builder();
    MatrixXd F1, F2, Fsame, none;
    fb.compute(D1, MatrixXd(), F1, none);
    fb.compute(D1, MatrixXd(), Fsame, none);
    EXPECT_EQ(fb.last_quartet_count(), 0u);  // unchanged density: nothing computed
    EXPECT_EQ(Fsame, F1);

    fb.compute(D2, MatrixXd(), F2, none);
    MatrixXd const ref2 = sys.H + 2 * sys.J(D2) - sys.K(D2);
    EXPECT_LT(max_diff(F2, ref2), 1e-9);

    // A change just below 1e-12 is dropped altogether.
    MatrixXd D3 = D2;
    D3(0, 1) += 9e-13;
    D3(1, 0) += 9e-13;
    MatrixXd F3;
    fb.compute(D3, MatrixXd(), F3, none);
    EXPECT_EQ(fb.last_quartet_count(), 0u);
    EXPECT_EQ(F3, F2);

    // After reset the next call is a full build from the density itself.
    fb.reset();
    MatrixXd F4;
    fb.compute(D1, MatrixXd(), F4, none);
    FockBuilder fresh = sys.builder();
    MatrixXd F5;
    fresh.compute(D1, MatrixXd(), F5, none);
    EXPECT_LT(max_diff(F4, F5), 1e-12);
    EXPECT_LT(max_diff(F4, F1), 1e-12);
}

TEST(FockBuilder, ZeroDensityGivesCoreHamiltonian) {
    System sys(scf_fixtures::water_c2v_y(), "STO-3G");
    FockBuilder fb = sys.builder();
    MatrixXd F, none;
    fb.compute(MatrixXd::Zero(sys.n, sys.n), MatrixXd(), F, none);
    EXPECT_EQ(F, sys.H);
    EXPECT_EQ(fb.last_quartet_count(), 0u);
}

TEST(FockBuilder, SingleShellQuartet) {
    // One s function: G = (2 - 1) (00|00) D, from one quartet with factor 1/8.
    Molecule he;
    he.add_atom(2, 0, 0, 0);
    System sys(he, "STO-3G");
    ASSERT_EQ(sys.n, 1);
    FockBuilder fb = sys.builder();
    MatrixXd D = MatrixXd::Constant(1, 1, 0.7), F, none;
    fb.compute(D, MatrixXd(), F, none);
    EXPECT_EQ(fb.last_quartet_count(), 1u);
    EXPECT_NEAR(F(0, 0), sys.H(0, 0) + 0.7 * sys.engine->compute_eri()(0, 0, 0, 0), 1e-14);
}

TEST(FockBuilder, PetiteListSkeletonSymmetrisesToTheFullBuild) {
    Molecule w = scf_fixtures::water_c2v_y();
    PointGroup group(w);
    group.detect();
    System sys(group.get_aligned_molecule(), "cc-pVDZ");
    PetiteList petite(sys.basis, group);
    petite.build();
    BasisSymmetrizer sym(sys.basis, group, petite);

    MatrixXd D = random_density(sys.n, 6);
    sym.symmetrize(D);  // the SCF symmetrises its density before every build

    FockBuilder full = sys.builder(), skeleton = sys.builder();
    skeleton.set_petite_list(&petite);
    MatrixXd F_full, F_skel, none;
    full.compute(D, MatrixXd(), F_full, none);
    skeleton.compute(D, MatrixXd(), F_skel, none);
    EXPECT_LT(skeleton.last_quartet_count(), 0.6 * full.last_quartet_count());
    EXPECT_GT(max_diff(F_skel, F_full), 1e-3);  // a skeleton, not the full matrix
    sym.symmetrize(F_skel);
    EXPECT_LT(max_diff(F_skel, F_full), 1e-9);
}

// Many small incremental steps, as at the end of an SCF: the accumulated
// Fock matrix stays that of a fresh full build of the final density. With a
// fixed quartet cut each small change loses most of its quartets and the
// losses add up step after step.
TEST(FockBuilder, SmallIncrementsDoNotAccumulateScreeningErrors) {
    System sys(scf_fixtures::water_c2v_y(), "aug-cc-pVDZ");
    for (bool open : {false, true}) {
        MatrixXd Da = random_density(sys.n, 7), Db = random_density(sys.n, 8);
        FockBuilder fb = sys.builder();
        MatrixXd Fa, Fb;
        fb.compute(Da, open ? Db : MatrixXd(), Fa, Fb);
        for (int step = 0; step < 30; ++step) {
            Da += 1e-8 * random_density(sys.n, 100 + step);
            Db += 1e-8 * random_density(sys.n, 200 + step);
            fb.compute(Da, open ? Db : MatrixXd(), Fa, Fb);
        }
        FockBuilder fresh = sys.builder();
        MatrixXd Fa_ref, Fb_ref;
        fresh.compute(Da, open ? Db : MatrixXd(), Fa_ref, Fb_ref);
        EXPECT_LT(max_diff(Fa, Fa_ref), 1e-12) << (open ? "open shell" : "closed shell");
        if (open) EXPECT_LT(max_diff(Fb, Fb_ref), 1e-12);
    }
}

// Changes of the size an SCF makes, from large to small: the increments (computed with a
// looser quartet cut and primitive screening) stay close to the exact Fock matrix of each
// density, and after reset() the full build is exact again, equal to a fresh builder's.
TEST(FockBuilder, ScreenedIncrementsStayCloseAndResetRestoresTheFullBuild) {
    System sys(scf_fixtures::water_c2v_y(), "aug-cc-pVDZ");
    for (bool open : {false, true}) {
        MatrixXd Da = random_density(sys.n, 9), Db = random_density(sys.n, 10);
        FockBuilder fb = sys.builder();
        MatrixXd Fa, Fb;
        fb.compute(Da, open ? Db : MatrixXd(), Fa, Fb);
        double worst = 0.0;
        for (int step = 0; step < 6; ++step) {
            double const size = 0.1 * std::pow(0.1, step);
            Da += size * random_density(sys.n, 300 + step);
            Db += size * random_density(sys.n, 400 + step);
            fb.compute(Da, open ? Db : MatrixXd(), Fa, Fb);
            MatrixXd const Jt = sys.J(open ? MatrixXd(Da + Db) : MatrixXd(2 * Da));
            worst = std::max(worst, max_diff(Fa, sys.H + Jt - sys.K(Da)));
            if (open) worst = std::max(worst, max_diff(Fb, sys.H + Jt - sys.K(Db)));
        }
        EXPECT_LT(worst, 1e-10) << (open ? "open shell" : "closed shell");
        fb.reset();
        fb.compute(Da, open ? Db : MatrixXd(), Fa, Fb);
        FockBuilder fresh = sys.builder();
        MatrixXd Fa_ref, Fb_ref;
        fresh.compute(Da, open ? Db : MatrixXd(), Fa_ref, Fb_ref);
        EXPECT_LT(max_diff(Fa, Fa_ref), 1e-13) << (open ? "open shell" : "closed shell");
        MatrixXd const Jt = sys.J(open ? MatrixXd(Da + Db) : MatrixXd(2 * Da));
        EXPECT_LT(max_diff(Fa, sys.H + Jt - sys.K(Da)), 1e-11);
        if (open) EXPECT_LT(max_diff(Fb, Fb_ref), 1e-13);
    }
}
