// The libcint-convention layer against closed-form Gaussian integrals and the defining
// properties of libcint's function order and normalisation.
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "nivra/integrals/cint_layer.hpp"

using namespace nivra::cint;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Hand-built libcint arrays.
struct Arrays {
    std::vector<int> atm, bas;
    std::vector<double> env = std::vector<double>(PTR_ENV_START, 0.0);

    int add_atom(int Z, double x, double y, double z) {
        atm.insert(atm.end(), {Z, static_cast<int>(env.size()), 0, 0, 0, 0});
        env.insert(env.end(), {x, y, z});
        return static_cast<int>(atm.size() / ATM_SLOTS) - 1;
    }
    // Coefficients of normalised primitives; the radial norm is folded in as libcint expects.
    int add_shell(int atom, int l, std::vector<double> exps, std::vector<double> coefs) {
        const int pe = static_cast<int>(env.size());
        env.insert(env.end(), exps.begin(), exps.end());
        const int pc = static_cast<int>(env.size());
        for (std::size_t k = 0; k < coefs.size(); ++k) env.push_back(coefs[k] * CINTgto_norm(l, exps[k]));
        bas.insert(bas.end(), {atom, l, static_cast<int>(exps.size()), 1, 0, pe, pc, 0});
        return static_cast<int>(bas.size() / BAS_SLOTS) - 1;
    }
    int natm() const { return static_cast<int>(atm.size() / ATM_SLOTS); }
    int nbas() const { return static_cast<int>(bas.size() / BAS_SLOTS); }
};

double boys0(double T) { return T < 1e-14 ? 1.0 : 0.5 * std::sqrt(kPi / T) * std::erf(std::sqrt(T)); }
double snorm(double a) { return std::pow(2.0 * a / kPi, 0.75); }
double dist2(const double* A, const double* B) {
    double d = 0;
    for (int k = 0; k < 3; ++k) d += (A[k] - B[k]) * (A[k] - B[k]);
    return d;
}

// Closed forms over normalised s primitives (Boys, Proc. R. Soc. A 200, 542 (1950)).
double s_overlap(double a, const double* A, double b, const double* B) {
    const double p = a + b;
    return snorm(a) * snorm(b) * std::pow(kPi / p, 1.5) * std::exp(-a * b / p * dist2(A, B));
}
double s_kinetic(double a, const double* A, double b, const double* B) {
    const double p = a + b, mu = a * b / p;
    return mu * (3.0 - 2.0 * mu * dist2(A, B)) * s_overlap(a, A, b, B);
}
double s_nuclear(double a, const double* A, double b, const double* B, double Z, const double* C) {
    const double p = a + b;
    double P[3];
    for (int k = 0; k < 3; ++k) P[k] = (a * A[k] + b * B[k]) / p;
    return -Z * snorm(a) * snorm(b) * 2.0 * kPi / p * std::exp(-a * b / p * dist2(A, B)) * boys0(p * dist2(P, C));
}
double s_eri(double a, const double* A, double b, const double* B, double c, const double* C, double d,
             const double* D) {
    const double p = a + b, q = c + d;
    double P[3], Q[3];
    for (int k = 0; k < 3; ++k) {
        P[k] = (a * A[k] + b * B[k]) / p;
        Q[k] = (c * C[k] + d * D[k]) / q;
    }
    const double K = std::exp(-a * b / p * dist2(A, B) - c * d / q * dist2(C, D));
    return snorm(a) * snorm(b) * snorm(c) * snorm(d) * 2.0 * std::pow(kPi, 2.5) / (p * q * std::sqrt(p + q)) * K *
           boys0(p * q / (p + q) * dist2(P, Q));
}

// Real solid harmonics without Condon-Shortley phase, unit-normalised on the sphere,
// evaluated at the direction of r; index m + l.
std::vector<double> real_harmonics(int l, const double* r) {
    const double x = r[0], y = r[1], z = r[2];
    const double rr = std::sqrt(x * x + y * y + z * z);
    const double ct = z / rr, st = std::sqrt(std::max(0.0, 1.0 - ct * ct));
    const double phi = std::atan2(y, x);
    std::vector<double> Y(2 * l + 1);
    for (int m = 0; m <= l; ++m) {
        // P_l^m(ct) without the (-1)^m phase by upward recurrence.
        double pmm = 1.0;
        for (int k = 1; k <= m; ++k) pmm *= (2 * k - 1) * st;
        double plm = pmm;
        if (l > m) {
            double p1 = ct * (2 * m + 1) * pmm, p0 = pmm;
            plm = p1;
            for (int ll = m + 2; ll <= l; ++ll) {
                const double p2 = ((2 * ll - 1) * ct * p1 - (ll + m - 1) * p0) / (ll - m);
                p0 = p1;
                p1 = p2;
                plm = p2;
            }
        }
        double ratio = 1.0;  // (l-m)!/(l+m)!
        for (int k = l - m + 1; k <= l + m; ++k) ratio /= k;
        const double N = std::sqrt((2 * l + 1) / (4 * kPi) * ratio * (m == 0 ? 1.0 : 2.0));
        Y[l + m] = N * plm * std::cos(m * phi);
        if (m > 0) Y[l - m] = N * plm * std::sin(m * phi);
    }
    return Y;
}

}  // namespace

TEST(CintLayer, GtoNormIsTheRadialNormalisation) {
    // [Gamma(l+3/2) / (2 (2a)^(l+3/2))]^(-1/2), written out for l = 0, 1, 2.
    const double a = 0.7;
    EXPECT_NEAR(CINTgto_norm(0, a), 1.0 / std::sqrt(std::sqrt(kPi) / 2.0 / 2.0 / std::pow(2 * a, 1.5)), 1e-13);
    EXPECT_NEAR(CINTgto_norm(1, a), 1.0 / std::sqrt(0.75 * std::sqrt(kPi) / 2.0 / std::pow(2 * a, 2.5)), 1e-13);
    EXPECT_NEAR(CINTgto_norm(2, a), 1.0 / std::sqrt(1.875 * std::sqrt(kPi) / 2.0 / std::pow(2 * a, 3.5)), 1e-12);
}

TEST(CintLayer, FunctionCounts) {
    Arrays A;
    A.add_atom(1, 0, 0, 0);
    for (int l = 0; l <= 5; ++l) A.add_shell(0, l, {1.0}, {1.0});
    const int sph[] = {1, 3, 5, 7, 9, 11}, cart[] = {1, 3, 6, 10, 15, 21};
    for (int l = 0; l <= 5; ++l) {
        EXPECT_EQ(CINTcgto_spheric(l, A.bas.data()), sph[l]);
        EXPECT_EQ(CINTcgto_cart(l, A.bas.data()), cart[l]);
    }
}

// Two s primitives and a point charge: every one- and two-electron integral has a closed form.
TEST(CintLayer, SPrimitivesMatchClosedForms) {
    Arrays A;
    const double RA[3] = {0.1, -0.3, 0.2}, RB[3] = {0.9, 0.4, -0.6};
    A.add_atom(3, RA[0], RA[1], RA[2]);
    A.add_atom(2, RB[0], RB[1], RB[2]);
    const double a = 1.3, b = 0.45;
    A.add_shell(0, 0, {a}, {1.0});
    A.add_shell(1, 0, {b}, {1.0});
    const double ex[2] = {a, b};
    const double* ctr[2] = {RA, RB};
    double out = 0.0;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            const int sh[2] = {i, j};
            cint1e_ovlp_sph(&out, sh, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data());
            EXPECT_NEAR(out, s_overlap(ex[i], ctr[i], ex[j], ctr[j]), 1e-12);
            cint1e_kin_sph(&out, sh, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data());
            EXPECT_NEAR(out, s_kinetic(ex[i], ctr[i], ex[j], ctr[j]), 1e-12);
            cint1e_nuc_sph(&out, sh, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data());
            const double v = s_nuclear(ex[i], ctr[i], ex[j], ctr[j], 3.0, RA) + s_nuclear(ex[i], ctr[i], ex[j], ctr[j], 2.0, RB);
            EXPECT_NEAR(out, v, 1e-12);
            cint2c2e_sph(&out, sh, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data(), nullptr);
            // (a|b) with single functions: the four-index form with two "unit" partners.
            const double p = ex[i] + ex[j];
            const double ab = snorm(ex[i]) * snorm(ex[j]) * 2.0 * std::pow(kPi, 2.5) /
                              (ex[i] * ex[j] * std::sqrt(p)) * boys0(ex[i] * ex[j] / p * dist2(ctr[i], ctr[j]));
            EXPECT_NEAR(out, ab, 1e-12);
            for (int k = 0; k < 2; ++k)
                for (int l = 0; l < 2; ++l) {
                    const int q[4] = {i, j, k, l};
                    cint2e_sph(&out, q, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data(), nullptr);
                    EXPECT_NEAR(out, s_eri(ex[i], ctr[i], ex[j], ctr[j], ex[k], ctr[k], ex[l], ctr[l]), 1e-12)
                        << i << j << k << l;
                }
        }
}

TEST(CintLayer, ZeroChargeAttractsNothing) {
    Arrays A;
    A.add_atom(0, 0, 0, 0);
    A.add_atom(0, 0, 0, 1.5);
    A.add_shell(0, 1, {0.8}, {1.0});
    double out[9];
    const int sh[2] = {0, 0};
    EXPECT_EQ(cint1e_nuc_sph(out, sh, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data()), 0);
    for (double v : out) EXPECT_EQ(v, 0.0);
}

// Spherical functions are unit-normalised for every m; Cartesian ones share the radial factor
// of x^l, whose norm^2 is 4 pi/(2l+1) (1 for s and p), and xy, xx-yy cross terms follow
// from the moments of a Gaussian.
TEST(CintLayer, SelfOverlapNormalisation) {
    Arrays A;
    A.add_atom(1, 0.3, 0.2, -0.1);
    for (int l = 0; l <= 5; ++l) A.add_shell(0, l, {0.9}, {1.0});
    for (int l = 0; l <= 5; ++l) {
        const int sh[2] = {l, l};
        const int ns = 2 * l + 1, nc = (l + 1) * (l + 2) / 2;
        std::vector<double> S(ns * ns), C(nc * nc);
        cint1e_ovlp_sph(S.data(), sh, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data());
        cint1e_ovlp_cart(C.data(), sh, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data());
        for (int a = 0; a < ns; ++a)
            for (int b = 0; b < ns; ++b) EXPECT_NEAR(S[a + ns * b], a == b ? 1.0 : 0.0, 1e-12) << l;
        const double xl = l <= 1 ? 1.0 : 4 * kPi / (2 * l + 1);
        EXPECT_NEAR(C[0], xl, 1e-12) << l;
        if (l == 2) {  // xx, xy, xz, yy, yz, zz: <xy|xy> = <xx|yy> = <xx|xx>/3
            EXPECT_NEAR(C[1 + 6 * 1], xl / 3, 1e-12);
            EXPECT_NEAR(C[0 + 6 * 3], xl / 3, 1e-12);
            EXPECT_NEAR(C[5 + 6 * 5], xl, 1e-12);
            EXPECT_NEAR(C[0 + 6 * 1], 0.0, 1e-14);
        }
    }
}

// The overlap of a unit-normalised function of angular momentum l at the origin with an s
// Gaussian at R is c(|R|) Y_lm(R/|R|), c > 0. This fixes order, sign and normalisation of
// every component: p = x, y, z; l >= 2 m = -l..l without Condon-Shortley phase.
TEST(CintLayer, SphericalOrderAndSignsFollowRealSolidHarmonics) {
    const double R[3] = {0.7, -0.4, 1.1};
    for (int l = 1; l <= 5; ++l) {
        Arrays A;
        A.add_atom(1, 0, 0, 0);
        A.add_atom(1, R[0], R[1], R[2]);
        A.add_shell(0, l, {0.8}, {1.0});
        A.add_shell(1, 0, {0.5}, {1.0});
        const int n = 2 * l + 1;
        std::vector<double> o(n);
        const int sh[2] = {0, 1};
        cint1e_ovlp_sph(o.data(), sh, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data());
        std::vector<double> Y;
        if (l == 1) {
            const double r = std::sqrt(R[0] * R[0] + R[1] * R[1] + R[2] * R[2]);
            for (int k = 0; k < 3; ++k) Y.push_back(std::sqrt(3 / (4 * kPi)) * R[k] / r);  // x, y, z
        } else {
            Y = real_harmonics(l, R);
        }
        double num = 0, den = 0;
        for (int m = 0; m < n; ++m) {
            num += o[m] * Y[m];
            den += Y[m] * Y[m];
        }
        const double c = num / den;
        EXPECT_GT(c, 0.0) << l;
        for (int m = 0; m < n; ++m) EXPECT_NEAR(o[m], c * Y[m], 1e-12) << "l=" << l << " m=" << m - l;
    }
}

TEST(CintLayer, OneCartesianComponentTowardsAnAxis) {
    // d at the origin, s on +z: of xx, xy, xz, yy, yz, zz only xx, yy (equal) and zz overlap.
    Arrays A;
    A.add_atom(1, 0, 0, 0);
    A.add_atom(1, 0, 0, 1.2);
    A.add_shell(0, 2, {0.8}, {1.0});
    A.add_shell(1, 0, {0.5}, {1.0});
    double o[6];
    const int sh[2] = {0, 1};
    cint1e_ovlp_cart(o, sh, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data());
    EXPECT_EQ(o[1], 0.0);
    EXPECT_EQ(o[2], 0.0);
    EXPECT_EQ(o[4], 0.0);
    EXPECT_NEAR(o[0], o[3], 1e-15);
    EXPECT_GT(o[5], o[0]);
}

// Layouts of the multi-centre calls: a shell with exponent 0 and coefficient sqrt(4 pi) is
// the constant 1, so (i 1|k 1) = (i 1|k) = (i|k) with the same first-index-fastest order.
TEST(CintLayer, TwoAndThreeCentreLayoutsAgreeWithFourCentre) {
    Arrays A;
    A.add_atom(1, 0.2, 0.1, -0.3);
    A.add_atom(1, -0.5, 0.8, 0.6);
    const int i = A.add_shell(0, 2, {0.9, 0.3}, {0.6, 0.5});
    const int k = A.add_shell(1, 3, {0.7}, {1.0});
    // constant function: raw coefficient sqrt(4 pi) (bypassing the radial norm, undefined at 0)
    const int pe = static_cast<int>(A.env.size());
    A.env.push_back(0.0);
    A.env.push_back(std::sqrt(4 * kPi));
    A.bas.insert(A.bas.end(), {0, 0, 1, 1, 0, pe, pe + 1, 0});
    const int one = A.nbas() - 1;
    const int di = 5, dk = 7;
    std::vector<double> four(di * dk), three(di * dk), two(di * dk);
    const int q4[4] = {i, one, k, one}, q3[3] = {i, one, k}, q2[2] = {i, k};
    cint2e_sph(four.data(), q4, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data(), nullptr);
    cint3c2e_sph(three.data(), q3, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data(), nullptr);
    cint2c2e_sph(two.data(), q2, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data(), nullptr);
    double norm = 0;
    for (int x = 0; x < di * dk; ++x) {
        EXPECT_NEAR(four[x], two[x], 1e-12) << x;
        EXPECT_NEAR(three[x], two[x], 1e-12) << x;
        norm += two[x] * two[x];
    }
    EXPECT_GT(norm, 1e-4);
    // (P|Q) is symmetric: the (k|i) block is the transpose.
    std::vector<double> back(di * dk);
    const int q2r[2] = {k, i};
    cint2c2e_sph(back.data(), q2r, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data(), nullptr);
    for (int a = 0; a < di; ++a)
        for (int c = 0; c < dk; ++c) EXPECT_NEAR(back[c + dk * a], two[a + di * c], 1e-13);
}

TEST(CintLayer, OptimizerGivesIdenticalBlocks) {
    Arrays A;
    A.add_atom(8, 0, 0, 0);
    A.add_atom(1, 0, 1.4, 1.1);
    A.add_shell(0, 1, {5.0, 1.2, 0.3}, {0.2, 0.5, 0.5});
    A.add_shell(0, 2, {0.8}, {1.0});
    A.add_shell(1, 0, {3.4, 0.6, 0.17}, {0.15, 0.53, 0.44});
    CINTOpt* opt = nullptr;
    cint2e_sph_optimizer(&opt, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data());
    ASSERT_NE(opt, nullptr);
    const int q[4] = {1, 0, 2, 1};
    std::vector<double> x(5 * 3 * 1 * 5), y(5 * 3 * 1 * 5);
    cint2e_sph(x.data(), q, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data(), nullptr);
    cint2e_sph(y.data(), q, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data(), opt);
    for (std::size_t k = 0; k < x.size(); ++k) EXPECT_EQ(x[k], y[k]);
    // An all-spherical optimizer used for a Cartesian call falls back to converting.
    std::vector<double> c1(6 * 6), c2(6 * 6);
    const int qd[4] = {1, 1, 1, 1};
    c1.resize(6 * 6 * 6 * 6);
    c2.resize(6 * 6 * 6 * 6);
    cint2e_cart(c1.data(), qd, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data(), nullptr);
    cint2e_cart(c2.data(), qd, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data(), opt);
    for (std::size_t k = 0; k < c1.size(); ++k) EXPECT_EQ(c1[k], c2[k]);
    CINTdel_optimizer(&opt);
    EXPECT_EQ(opt, nullptr);
    CINTdel_optimizer(&opt);  // deleting twice is harmless
}

// Shell-pair data cached in an optimizer, filled by several threads at once, must give every
// four-, three- and two-centre block that shells converted per call give, in every shell order
// (libint2 swaps pairs by l internally, so both orders of each pair are exercised).
TEST(CintLayer, CachedPairDataChangesNoBlockUnderConcurrentFirstUse) {
    Arrays A;
    A.add_atom(8, 0.0, 0.0, 0.1);
    A.add_atom(1, 0.0, 1.43, -0.9);
    A.add_atom(1, 0.3, -1.43, -0.9);
    A.add_shell(0, 0, {5484.7, 825.23, 188.05, 52.96, 16.9, 5.8}, {0.0018, 0.0139, 0.0684, 0.2327, 0.4702, 0.3585});
    A.add_shell(0, 1, {15.54, 3.6, 1.01}, {0.0709, 0.3398, 0.7272});
    A.add_shell(0, 2, {1.2, 0.35}, {0.6, 0.5});
    A.add_shell(1, 0, {18.73, 2.83, 0.64}, {0.0335, 0.2347, 0.8138});
    A.add_shell(2, 1, {0.8}, {1.0});
    A.add_shell(2, 3, {0.5, 0.12}, {0.7, 0.4});
    const int ns = A.nbas();
    auto dim = [&](int s) { return CINTcgto_spheric(s, A.bas.data()); };
    std::vector<std::vector<int>> calls;  // shell lists of 4, 3 and 2 shells
    for (int i = 0; i < ns; ++i)
        for (int j = 0; j < ns; ++j) {
            calls.push_back({i, j});
            for (int k = 0; k < ns; ++k) {
                calls.push_back({i, j, k});
                for (int l = 0; l < ns; ++l) calls.push_back({i, j, k, l});
            }
        }
    auto evaluate = [&](const CINTOpt* opt, std::size_t first, std::size_t stride,
                        std::vector<std::vector<double>>& out) {
        for (std::size_t c = first; c < calls.size(); c += stride) {
            const std::vector<int>& q = calls[c];
            std::size_t size = 1;
            for (int s : q) size *= static_cast<std::size_t>(dim(s));
            out[c].assign(size, 0.0);
            const auto f = q.size() == 4 ? cint2e_sph : q.size() == 3 ? cint3c2e_sph : cint2c2e_sph;
            f(out[c].data(), q.data(), A.atm.data(), A.natm(), A.bas.data(), ns, A.env.data(), opt);
        }
    };
    std::vector<std::vector<double>> plain(calls.size()), cached(calls.size());
    evaluate(nullptr, 0, 1, plain);

    CINTOpt* opt = nullptr;
    cint2e_sph_optimizer(&opt, A.atm.data(), A.natm(), A.bas.data(), ns, A.env.data());
    const std::size_t nthreads = 6;
    std::vector<std::vector<std::vector<double>>> per_thread(nthreads, cached);
    std::vector<std::thread> team;
    // Every thread walks all calls from a different start: each pair is first asked for by
    // several threads at about the same time.
    for (std::size_t t = 0; t < nthreads; ++t)
        team.emplace_back([&, t] {
            std::vector<std::size_t> order(calls.size());
            for (std::size_t c = 0; c < calls.size(); ++c) order[c] = (c + t * calls.size() / nthreads) % calls.size();
            for (std::size_t c : order) evaluate(opt, c, calls.size(), per_thread[t]);
        });
    for (auto& th : team) th.join();
    for (std::size_t t = 0; t < nthreads; ++t)
        for (std::size_t c = 0; c < calls.size(); ++c) {
            ASSERT_EQ(per_thread[t][c].size(), plain[c].size());
            for (std::size_t x = 0; x < plain[c].size(); ++x)
                ASSERT_NEAR(per_thread[t][c][x], plain[c][x], 1e-14 * (1.0 + std::abs(plain[c][x])))
                    << "thread " << t << ", " << calls[c].size() << "-shell call " << c << ", element " << x;
        }
    CINTdel_optimizer(&opt);
}

// Long contractions (cc-pVXZ core shells have 8-10 primitives): (ab|cd) of contracted s
// shells is the coefficient-weighted sum of the closed-form primitive integrals, whichever way
// the layer evaluates the contraction. libint2 interpolates the Boys function and drops
// primitive quartets below machine epsilon, so over thousands of primitive quartets its values
// carry a few 1e-12 relative against the closed form (the same whether or not a contraction
// is evaluated in parts; the next test compares those two at 1e-13).
TEST(CintLayer, LongContractionsSumTheirPrimitiveIntegrals) {
    Arrays A;
    A.add_atom(8, 0.0, 0.0, 0.0);
    A.add_atom(1, 0.3, 1.1, -0.4);
    A.add_atom(6, -1.2, 0.2, 0.9);
    struct S {
        int atom;
        std::vector<double> e, c;
    };
    const std::vector<S> shells = {
        {0, {11720.0, 1759.0, 400.8, 113.7, 37.03, 13.27, 5.025, 1.013}, {0.0007, 0.0055, 0.0278, 0.1048, 0.2831, 0.4487, 0.2710, 0.0155}},
        {2, {6665.0, 1000.0, 228.0, 64.71, 21.06, 7.495, 2.797, 0.5215, 0.1596, 0.06}, {0.0007, 0.0054, 0.0272, 0.1013, 0.2719, 0.4480, 0.2901, 0.0143, -0.0035, 0.001}},
        {1, {13.01, 1.962, 0.4446, 0.122, 0.05, 0.02, 0.01}, {0.0197, 0.138, 0.478, 0.501, 0.1, 0.02, 0.005}},
        {0, {0.2}, {1.0}},
        {2, {3.1, 0.7, 0.21}, {0.3, 0.5, 0.4}},
    };
    for (auto const& sh : shells) A.add_shell(sh.atom, 0, sh.e, sh.c);
    const int ns = A.nbas();
    const double* R[3] = {&A.env[A.atm[PTR_COORD]], &A.env[A.atm[ATM_SLOTS + PTR_COORD]],
                          &A.env[A.atm[2 * ATM_SLOTS + PTR_COORD]]};
    auto closed = [&](const int* q) {
        double sum = 0.0;
        const S &a = shells[q[0]], &b = shells[q[1]], &c = shells[q[2]], &d = shells[q[3]];
        for (std::size_t i = 0; i < a.e.size(); ++i)
            for (std::size_t j = 0; j < b.e.size(); ++j)
                for (std::size_t k = 0; k < c.e.size(); ++k)
                    for (std::size_t l = 0; l < d.e.size(); ++l)
                        sum += a.c[i] * b.c[j] * c.c[k] * d.c[l] *
                               s_eri(a.e[i], R[a.atom], b.e[j], R[b.atom], c.e[k], R[c.atom], d.e[l], R[d.atom]);
        return sum;
    };
    CINTOpt* opt = nullptr;
    cint2e_sph_optimizer(&opt, A.atm.data(), A.natm(), A.bas.data(), ns, A.env.data());
    for (int i = 0; i < ns; ++i)
        for (int j = 0; j < ns; ++j)
            for (int k = 0; k < ns; ++k)
                for (int l = 0; l < ns; ++l) {
                    const int q[4] = {i, j, k, l};
                    double const ref = closed(q);
                    double plain = 0.0, cached = 0.0;
                    cint2e_sph(&plain, q, A.atm.data(), A.natm(), A.bas.data(), ns, A.env.data(), nullptr);
                    cint2e_sph(&cached, q, A.atm.data(), A.natm(), A.bas.data(), ns, A.env.data(), opt);
                    EXPECT_NEAR(plain, ref, 1e-11 * (1.0 + std::abs(ref))) << i << j << k << l;
                    EXPECT_NEAR(cached, ref, 1e-11 * (1.0 + std::abs(ref))) << i << j << k << l;
                }
    CINTdel_optimizer(&opt);
}

// Higher l: a block of long contractions equals the sum of the blocks of its one-primitive
// shells (each carrying its contraction coefficient), which the layer evaluates whole.
TEST(CintLayer, LongContractionsAreLinearInTheirPrimitives) {
    Arrays A;
    A.add_atom(6, 0.0, 0.0, 0.0);
    A.add_atom(7, 0.4, -0.9, 1.3);
    const std::vector<double> pe = {34.5, 7.9, 2.3, 0.82, 0.31, 0.12, 0.05}, pc = {0.016, 0.1, 0.31, 0.49, 0.32, 0.08, 0.01};
    const std::vector<double> se = {9000.0, 1300.0, 300.0, 85.0, 27.0, 9.5, 3.4, 0.9}, sc = {0.0008, 0.006, 0.03, 0.11, 0.3, 0.44, 0.25, 0.01};
    const int p = A.add_shell(0, 1, pe, pc);
    const int s = A.add_shell(1, 0, se, sc);
    const int d = A.add_shell(1, 2, {1.1, 0.4}, {0.6, 0.5});
    std::vector<int> p_prims, s_prims;
    for (std::size_t k = 0; k < pe.size(); ++k) p_prims.push_back(A.add_shell(0, 1, {pe[k]}, {pc[k]}));
    for (std::size_t k = 0; k < se.size(); ++k) s_prims.push_back(A.add_shell(1, 0, {se[k]}, {sc[k]}));
    const int ns = A.nbas();
    CINTOpt* opt = nullptr;
    cint2e_sph_optimizer(&opt, A.atm.data(), A.natm(), A.bas.data(), ns, A.env.data());
    const std::size_t size = 3 * 3 * 1 * 5;  // (p p | s d)
    std::vector<double> sum(size, 0.0), block(size);
    for (int a : p_prims)
        for (int b : p_prims)
            for (int c : s_prims) {
                const int q[4] = {a, b, c, d};
                cint2e_sph(block.data(), q, A.atm.data(), A.natm(), A.bas.data(), ns, A.env.data(), opt);
                for (std::size_t x = 0; x < size; ++x) sum[x] += block[x];
            }
    const int q[4] = {p, p, s, d};
    cint2e_sph(block.data(), q, A.atm.data(), A.natm(), A.bas.data(), ns, A.env.data(), opt);
    for (std::size_t x = 0; x < size; ++x) EXPECT_NEAR(block[x], sum[x], 1e-13 * (1.0 + std::abs(sum[x]))) << x;
    CINTdel_optimizer(&opt);
}

// Engines handed back between teams are rebuilt on demand: rounds of four- and three-centre
// blocks of different orders, built concurrently by a team after each release, repeat the
// values of one thread.
TEST(CintLayer, ReleasedEnginesAreRebuiltWithTheSameBlocks) {
    Arrays A;
    A.add_atom(8, 0.0, 0.0, 0.1);
    A.add_atom(1, 0.0, 1.43, -0.9);
    A.add_shell(0, 0, {5484.7, 825.23, 188.05, 52.96, 16.9, 5.8, 1.3, 0.4}, {0.0018, 0.0139, 0.0684, 0.2327, 0.4702, 0.3585, 0.1, 0.01});
    A.add_shell(0, 2, {1.2, 0.35}, {0.6, 0.5});
    A.add_shell(1, 3, {0.5, 0.12}, {0.7, 0.4});
    A.add_shell(1, 5, {0.9}, {1.0});  // a fitting-like shell of high l for the three-centre calls
    const int ns = A.nbas();
    auto dim = [&](int s) { return CINTcgto_spheric(s, A.bas.data()); };
    std::vector<std::vector<int>> calls;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            calls.push_back({i, j, 3});
            for (int k = 0; k < 3; ++k)
                for (int l = 0; l < 3; ++l) calls.push_back({i, j, k, l});
        }
    CINTOpt* opt = nullptr;
    cint2e_sph_optimizer(&opt, A.atm.data(), A.natm(), A.bas.data(), ns, A.env.data());
    auto evaluate = [&](std::size_t c, std::vector<double>& out) {
        std::size_t size = 1;
        for (int s : calls[c]) size *= static_cast<std::size_t>(dim(s));
        out.assign(size, 0.0);
        const auto f = calls[c].size() == 4 ? cint2e_sph : cint3c2e_sph;
        f(out.data(), calls[c].data(), A.atm.data(), A.natm(), A.bas.data(), ns, A.env.data(), opt);
    };
    std::vector<std::vector<double>> serial(calls.size());
    for (std::size_t c = 0; c < calls.size(); ++c) evaluate(c, serial[c]);
    release_team_engines();
    for (int round = 0; round < 4; ++round) {
        std::vector<std::vector<double>> team(calls.size());
        const long n = static_cast<long>(calls.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(6)
        for (long c = 0; c < n; ++c) evaluate(static_cast<std::size_t>((c + 7 * round) % n), team[(c + 7 * round) % n]);
        release_team_engines();
        for (std::size_t c = 0; c < calls.size(); ++c) ASSERT_EQ(team[c], serial[c]) << "round " << round << ", call " << c;
    }
    CINTdel_optimizer(&opt);
}

TEST(CintLayer, ReturnsZeroOnlyForAllZeroBlocks) {
    Arrays A;
    A.add_atom(1, 0, 0, 0);
    A.add_shell(0, 0, {1.0}, {1.0});
    A.add_shell(0, 1, {1.0}, {1.0});
    double out[9];
    const int sp[2] = {0, 1};  // s and p on one centre are orthogonal
    EXPECT_EQ(cint1e_ovlp_sph(out, sp, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data()), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(out[k], 0.0);
    const int pp[2] = {1, 1};
    EXPECT_EQ(cint1e_ovlp_sph(out, pp, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data()), 1);
}

TEST(CintLayer, RefusesUnsupportedShells) {
    Arrays A;
    A.add_atom(1, 0, 0, 0);
    A.add_shell(0, 6, {1.0}, {1.0});
    A.add_shell(0, 0, {1.0}, {1.0});
    A.add_shell(0, 7, {1.0}, {1.0});
    std::vector<double> out(15 * 15 * 15 * 15);
    const int q[4] = {0, 1, 1, 1};
    EXPECT_THROW(cint2e_sph(out.data(), q, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data(), nullptr),
                 std::invalid_argument);
    // two-centre integrals go to l = 7, three-centre ones for the fitting shell only
    const int p2[2] = {2, 1}, p3[3] = {1, 1, 2}, p3bad[3] = {2, 1, 1};
    EXPECT_NO_THROW(cint2c2e_sph(out.data(), p2, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data(), nullptr));
    EXPECT_NO_THROW(cint3c2e_sph(out.data(), p3, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data(), nullptr));
    EXPECT_THROW(cint3c2e_sph(out.data(), p3bad, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data(), nullptr),
                 std::invalid_argument);
    A.bas[BAS_SLOTS * 1 + NCTR_OF] = 2;  // two contractions on the s shell
    const int s1[2] = {1, 1};
    EXPECT_THROW(cint1e_ovlp_sph(out.data(), s1, A.atm.data(), A.natm(), A.bas.data(), A.nbas(), A.env.data()),
                 std::invalid_argument);
}
