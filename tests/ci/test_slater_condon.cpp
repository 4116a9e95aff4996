/*
 * Checks the Slater-Condon matrix elements of the library in two ways: against a brute-force
 * evaluation with creation and annihilation operators on random integrals, and against hand-worked
 * signs, range cases and psi4 energies of water. RandomIntegrals draws spatial integrals once and
 * feeds both sides. The library reads them through the CIIntegrals record, while element() works
 * from the raw matrices and tensors and takes just the constant e_nuc from that record. Agreement
 * therefore also tests the index order and antisymmetrisation that the record is expected to have.
 */
#include <gtest/gtest.h>

#include <random>

#include "ci/fcidump.hpp"
#include "nivra/ci/slater_condon.hpp"

using nivra::ci::CIIntegrals;
using nivra::ci::Determinant;

namespace {

// All determinants of n orbitals with na alpha and nb beta electrons, built from
// bit masks (independent of the library's FCI generator).
std::vector<Determinant> all_determinants(int n, int na, int nb) {
    // Masks run in ascending order, so n = 3 with two electrons gives masks 3, 5, 6, that is
    // {0,1}, {0,2}, {1,2}. The shift is done in int, so n has to stay below 31.
    std::vector<std::vector<int>> a_strings, b_strings;
    for (int m = 0; m < (1 << n); ++m) {
        std::vector<int> occ;
        for (int p = 0; p < n; ++p)
            if (m >> p & 1) occ.push_back(p);
        // Two independent tests, not if/else: with na == nb the same occupation list belongs to
        // both sets.
        if (static_cast<int>(occ.size()) == na) a_strings.push_back(occ);
        if (static_cast<int>(occ.size()) == nb) b_strings.push_back(occ);
    }
    // Alpha is the outer index, so determinant (ia, ib) sits at ia * b_strings.size() + ib.
    std::vector<Determinant> dets;
    for (auto const& a : a_strings)
        for (auto const& b : b_strings) dets.emplace_back(a, b);
    return dets;
}

// Random integrals with the permutational symmetry of real orbitals, but different
// for alpha, beta and alpha-beta, so that a wrong block or index order shows.
struct RandomIntegrals {
    int n;
    Eigen::MatrixXd ha, hb;
    Eigen::Tensor<double, 4> gaa, gbb, gab;  // chemists' (pr|qs) at (p, r, q, s)
    // The record handed to the library, in physicists' index order (p, q, r, s): same-spin blocks
    // antisymmetrised, the alpha-beta block plain.
    CIIntegrals ints;

    RandomIntegrals(int n_, unsigned seed) : n(n_) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        ha = Eigen::MatrixXd::Zero(n, n);
        hb = Eigen::MatrixXd::Zero(n, n);
        for (int p = 0; p < n; ++p)
            for (int q = 0; q <= p; ++q) {
                // One draw is written to both triangles, which keeps the one-electron matrices
                // symmetric; alpha and beta get separate draws.
                ha(p, q) = ha(q, p) = u(rng);
                hb(p, q) = hb(q, p) = u(rng);
            }
        gaa.resize(n, n, n, n);
        gbb.resize(n, n, n, n);
        gab.resize(n, n, n, n);
        for (int p = 0; p < n; ++p)
            for (int r = 0; r < n; ++r)
                for (int q = 0; q < n; ++q)
                    for (int s = 0; s < n; ++s) {
                        // Draw for p >= r and q >= s only; the mirrored writes below fill the
                        // remaining elements. Without the skip, a later visit would overwrite an
                        // element with a new draw.
                        if (p < r || q < s) continue;
                        // alpha-beta: symmetric within each pair only
                        double v = 0.3 * u(rng);
                        gab(p, r, q, s) = gab(r, p, q, s) = gab(p, r, s, q) = gab(r, p, s, q) = v;
                        // Same-spin integrals may also exchange the two pairs, so one order of the
                        // pairs is enough. With n = 4, pair (2,1) has index 9 and (3,0) has 12:
                        // (21|30) is skipped here and filled when (30|21) is visited. The test
                        // must come after the gab write, because (pr|qs) and (qs|pr) are different
                        // numbers there.
                        if (p * n + r < q * n + s) continue;
                        double a = 0.3 * u(rng), b = 0.3 * u(rng);
                        for (auto* t : {&gaa, &gbb}) {
                            double w = t == &gaa ? a : b;
                            (*t)(p, r, q, s) = (*t)(r, p, q, s) = (*t)(p, r, s, q) =
                                (*t)(r, p, s, q) = w;
                            (*t)(q, s, p, r) = (*t)(s, q, p, r) = (*t)(q, s, r, p) =
                                (*t)(s, q, r, p) = w;
                        }
                    }
        ints.h_alpha = ha;
        ints.h_beta = hb;
        ints.eri_aa.resize(n, n, n, n);
        ints.eri_bb.resize(n, n, n, n);
        ints.eri_ab.resize(n, n, n, n);
        for (int p = 0; p < n; ++p)
            for (int q = 0; q < n; ++q)
                for (int r = 0; r < n; ++r)
                    for (int s = 0; s < n; ++s) {
                        // <pq|rs> - <pq|sr>, with <pq|rs> = (pr|qs). It changes sign under r <-> s
                        // and, through the pair symmetry of gaa, under p <-> q, so it vanishes for
                        // p == q or r == s.
                        ints.eri_aa(p, q, r, s) = gaa(p, r, q, s) - gaa(p, s, q, r);
                        ints.eri_bb(p, q, r, s) = gbb(p, r, q, s) - gbb(p, s, q, r);
                        // Electrons of opposite spin have no exchange term, so nothing is
                        // subtracted.
                        ints.eri_ab(p, q, r, s) = gab(p, r, q, s);
                    }
        // Nonzero, so that a constant left out of the diagonal, or added off it, shows.
        ints.e_nuc = 0.7;
    }

    // Second-quantised reference: spin orbitals alpha 0..n-1 then beta n..2n-1,
    // |D> = product of creators in ascending spin-orbital order acting on |0>.
    // H = sum h_PQ a+P aQ + 1/2 sum <PQ|RS> a+P a+Q aS aR + e_nuc.
    double spin_h(int P, int Q) const {
        bool ap = P < n, aq = Q < n;
        // The one-electron operator does not flip spin.
        if (ap != aq) return 0.0;
        return ap ? ha(P, Q) : hb(P - n, Q - n);
    }
    double spin_g(int P, int Q, int R, int S) const {  // <PQ|RS>
        bool sp = P < n, sq = Q < n, sr = R < n, ss = S < n;
        // Electron 1 goes from R to P and electron 2 from S to Q; each must keep its spin.
        if (sp != sr || sq != ss) return 0.0;
        int p = P % n, q = Q % n, r = R % n, s = S % n;
        if (sp && sq) return gaa(p, r, q, s);
        if (!sp && !sq) return gbb(p, r, q, s);
        if (sp) return gab(p, r, q, s);
        // Electron 1 is beta here, but gab stores the alpha pair first, so the electrons are
        // exchanged: (pr|qs) = (qs|pr).
        return gab(q, s, p, r);
    }
    // The phase is -1 for an odd number of occupied spin orbitals below s. For m = 0b0101 and s =
    // 2 one lies below, so the sign flips and m becomes 0b0001. On an empty orbital it returns
    // false and leaves m and sign as they were.
    static bool annihilate(uint64_t& m, int s, int& sign) {
        if (!(m >> s & 1)) return false;
        if (__builtin_popcountll(m & ((uint64_t(1) << s) - 1)) & 1) sign = -sign;
        m &= ~(uint64_t(1) << s);
        return true;
    }
    // Same phase rule as annihilate, counted on the mask as the earlier operators left it; a
    // filled orbital gives false.
    static bool create(uint64_t& m, int s, int& sign) {
        if (m >> s & 1) return false;
        if (__builtin_popcountll(m & ((uint64_t(1) << s) - 1)) & 1) sign = -sign;
        m |= uint64_t(1) << s;
        return true;
    }
    // Orbitals must be below n, or an alpha orbital would land on a beta bit, and 2n may not
    // exceed 64.
    uint64_t mask(Determinant const& d) const {
        uint64_t m = 0;
        for (int p : d.alpha_occupations()) m |= uint64_t(1) << p;
        for (int p : d.beta_occupations()) m |= uint64_t(1) << (p + n);
        return m;
    }
    double element(Determinant const& bra, Determinant const& ket) const {
        uint64_t mb = mask(bra), mk = mask(ket);
        int const ns = 2 * n;
        double e = mb == mk ? ints.e_nuc : 0.0;
        for (int P = 0; P < ns; ++P)
            for (int Q = 0; Q < ns; ++Q) {
                uint64_t m = mk;
                int sign = 1;
                // Operators act from right to left: Q is emptied before P is filled, which lets P
                // == Q count the occupied orbitals.
                if (!annihilate(m, Q, sign) || !create(m, P, sign) || m != mb) continue;
                e += sign * spin_h(P, Q);
            }
        for (int P = 0; P < ns; ++P)
            for (int Q = 0; Q < ns; ++Q)
                for (int R = 0; R < ns; ++R)
                    for (int S = 0; S < ns; ++S) {
                        uint64_t m = mk;
                        int sign = 1;
                        // The order R, S, Q, P follows a+P a+Q aS aR read from the right;
                        // exchanging R and S would flip the sign of the whole term. R == S and P
                        // == Q drop out by themselves, since the second operator finds the orbital
                        // already emptied or filled.
                        if (!annihilate(m, R, sign) || !annihilate(m, S, sign) ||
                            !create(m, Q, sign) || !create(m, P, sign) || m != mb)
                            continue;
                        // The unrestricted sums meet each pair of electrons twice, as (P,R),(Q,S)
                        // and as (Q,S),(P,R), hence the half.
                        e += 0.5 * sign * spin_g(P, Q, R, S);
                    }
        return e;
    }
};

}  // namespace

TEST(SlaterCondon, MatchesSecondQuantisedHamiltonian) {
    // Every pair of two small spaces: phases of singles and of both same-spin and
    // mixed doubles, the alpha-beta index order and the separate spin blocks.
    struct Space {
        int n, na, nb;
        unsigned seed;
    };
    // The spaces hold 36, 100 and 50 determinants. Unequal electron counts, with the larger one
    // once in alpha and once in beta, expose mixed-up spins.
    for (Space sp : {Space{4, 2, 2, 1u}, Space{5, 3, 2, 2u}, Space{5, 1, 3, 3u}}) {
        RandomIntegrals r(sp.n, sp.seed);
        auto dets = all_determinants(sp.n, sp.na, sp.nb);
        for (auto const& bra : dets)
            for (auto const& ket : dets) {
                double ref = r.element(bra, ket);
                double got = nivra::ci::hamiltonian_element(bra, ket, r.ints);
                ASSERT_NEAR(got, ref, 1e-12) << bra.to_string() << " " << ket.to_string();
                // Exact equality on purpose: both entry points must return the same number, not
                // merely a close one.
                EXPECT_EQ(nivra::ci::evaluate_matrix_element(bra, ket, r.ints), got);
            }
    }
}

TEST(SlaterCondon, DoubleSignIsTakenOnOnceExcitedDeterminant) {
    RandomIntegrals r(4, 7u);
    Determinant d({0, 1}, {});
    // s1 = -1 (1 between 0 and 2), s2 = -1 (2 between 1 and 3 after the first move).
    EXPECT_DOUBLE_EQ(nivra::ci::double_excitation_element(d, 0, 1, 2, 3, true, true, r.ints),
                     r.ints.eri_aa(0, 1, 2, 3));
    // Beta-then-alpha reads eri_ab with the alpha indices first.
    Determinant m({0}, {1});
    // Here 1 -> 3 is the beta move and 0 -> 2 the alpha move. Each spin holds a single electron,
    // so nothing is passed over and both phases are +1.
    EXPECT_DOUBLE_EQ(nivra::ci::double_excitation_element(m, 1, 0, 3, 2, false, true, r.ints),
                     r.ints.eri_ab(0, 1, 2, 3));
    EXPECT_DOUBLE_EQ(nivra::ci::double_excitation_element(m, 0, 1, 2, 3, true, false, r.ints),
                     r.ints.eri_ab(0, 1, 2, 3));
}

TEST(SlaterCondon, SingleSignAndRangeTable) {
    CIIntegrals ints;
    int const n = 5;
    // With constant one-electron matrices and zero two-electron integrals, each result is just the
    // phase times 1 for alpha or 2 for beta.
    ints.h_alpha = Eigen::MatrixXd::Constant(n, n, 1.0);
    ints.h_beta = Eigen::MatrixXd::Constant(n, n, 2.0);
    for (auto* t : {&ints.eri_aa, &ints.eri_bb, &ints.eri_ab}) {
        t->resize(n, n, n, n);
        // resize leaves the elements uninitialised, so the zeros have to be written.
        t->setZero();
    }
    struct Case {
        std::vector<int> alpha;
        int i, a;
        double expected;
    };
    std::vector<Case> cases = {
        {{0, 1, 2}, 0, 3, 1.0},   // two occupied between: +1
        {{0, 1}, 0, 3, -1.0},     // one occupied between: -1
        {{0, 1}, 0, n, 0.0},      // particle outside the integrals
        {{0, 1}, -1, 3, 0.0},     // hole outside the integrals
        {{0, 4}, 4, 2, 1.0},      // nothing between
    };
    for (auto const& c : cases)
        EXPECT_DOUBLE_EQ(
            nivra::ci::single_excitation_element(Determinant(c.alpha, {}), c.i, c.a, true, ints),
            c.expected);
    // Beta 0 -> 3 passes the electron in orbital 1: phase -1 times 2.0.
    EXPECT_DOUBLE_EQ(
        nivra::ci::single_excitation_element(Determinant({}, {0, 1}), 0, 3, false, ints), -2.0);
}

TEST(SlaterCondon, DiagonalOfTwoElectronsAndRange) {
    RandomIntegrals r(2, 11u);
    Determinant d({0}, {0});
    // One electron of each spin gives two one-electron terms and one Coulomb term, with no
    // same-spin pair.
    double expected = r.ints.h_alpha(0, 0) + r.ints.h_beta(0, 0) + r.ints.eri_ab(0, 0, 0, 0) +
                      r.ints.e_nuc;
    EXPECT_DOUBLE_EQ(nivra::ci::diagonal_element(d, r.ints), expected);
    EXPECT_DOUBLE_EQ(nivra::ci::hamiltonian_element(d, d, r.ints), expected);
    // Orbital n (= 2) contributes nothing.
    EXPECT_DOUBLE_EQ(nivra::ci::diagonal_element(Determinant({0, 2}, {0}), r.ints), expected);
    // Default record: 0 off the diagonal, e_nuc on it.
    CIIntegrals empty;
    empty.e_nuc = -1.5;
    // a and b differ by the single alpha move 1 -> 2, so the zero below comes from the empty
    // integrals and not from too high an excitation level.
    Determinant a({0, 1}, {0}), b({0, 2}, {0});
    EXPECT_EQ(nivra::ci::hamiltonian_element(a, b, empty), 0.0);
    EXPECT_EQ(nivra::ci::hamiltonian_element(a, a, empty), -1.5);
}

TEST(SlaterCondon, TriplesAndHigherAreZero) {
    // All integrals are random, so an exact 0.0 must come from the excitation level. The three
    // kets are a triple in alpha, a double in alpha with a single in beta, and a fivefold
    // excitation.
    RandomIntegrals r(6, 5u);
    Determinant ref({0, 1, 2}, {0, 1});
    EXPECT_EQ(nivra::ci::hamiltonian_element(ref, Determinant({3, 4, 5}, {0, 1}), r.ints), 0.0);
    EXPECT_EQ(nivra::ci::hamiltonian_element(ref, Determinant({0, 4, 5}, {0, 2}), r.ints), 0.0);
    EXPECT_EQ(nivra::ci::hamiltonian_element(ref, Determinant({3, 4, 5}, {2, 3}), r.ints), 0.0);
}

TEST(SlaterCondon, FindExcitationTable) {
    Determinant bra({0, 1, 2}, {0, 1});
    Determinant ket({0, 3, 4}, {1, 5});
    auto e = nivra::ci::find_excitation(bra, ket);
    // Holes are occupied in the first argument only, particles in the second only, both listed in
    // ascending order. The level adds the spins: two alpha and one beta move give 3.
    EXPECT_EQ(e.alpha_holes, (std::vector<int>{1, 2}));
    EXPECT_EQ(e.alpha_particles, (std::vector<int>{3, 4}));
    EXPECT_EQ(e.beta_holes, (std::vector<int>{0}));
    EXPECT_EQ(e.beta_particles, (std::vector<int>{5}));
    EXPECT_EQ(e.level, 3);
    // Swapping the arguments swaps holes and particles and keeps the level.
    auto back = nivra::ci::find_excitation(ket, bra);
    EXPECT_EQ(back.alpha_holes, e.alpha_particles);
    EXPECT_EQ(back.beta_particles, e.beta_holes);
    EXPECT_EQ(back.level, e.level);
    // Across words.
    auto w = nivra::ci::find_excitation(Determinant({0, 70}, {}), Determinant({0, 1}, {}));
    EXPECT_EQ(w.alpha_holes, (std::vector<int>{70}));
    EXPECT_EQ(w.alpha_particles, (std::vector<int>{1}));
}

TEST(SlaterCondon, WaterReferenceEnergiesFromFcidump) {
    // SCF energies of the reference determinants (psi4 1.3.2, tests/reference/*.in):
    // the diagonal element of the lowest-orbital determinant is the RHF energy.
    // With the O 1s folded into the core the diagonal is still the RHF energy.
    struct Case {
        const char* file;
        int n_core;
        double e_scf;
    };
    for (Case c : {Case{"tests/data/ci/h2o_sto3g.fcidump", 0, -74.9420799281922712},
                   Case{"tests/data/ci/h2o_631g_fc.fcidump", 0, -75.9525290754484388},
                   Case{"tests/data/ci/h2o_631g_fc.fcidump", 1, -75.9525290754484388}}) {
        auto data = nivra_test::read_fcidump(c.file, c.n_core);
        std::vector<int> occ;
        // Doubly fills the lowest orbitals. The halving assumes an even electron count; an odd
        // electron would be dropped.
        for (int p = 0; p < data.nelec / 2; ++p) occ.push_back(p);
        EXPECT_NEAR(nivra::ci::diagonal_element(Determinant(occ, occ), data.ints), c.e_scf, 1e-10)
            << c.file;
    }
}

TEST(SlaterCondon, WaterStoFciEnergyFromPlainMatrix) {
    // The lowest eigenvalue of the 441 x 441 matrix of hamiltonian_element values is
    // the FCI energy: psi4 1.3.2 gives -75.012980198443 (tests/reference/h2o_sto3g.in).
    auto data = nivra_test::read_fcidump("tests/data/ci/h2o_sto3g.fcidump");
    auto dets = all_determinants(data.norb, 5, 5);
    // Five electrons in seven orbitals give 21 strings per spin, and 21 * 21 = 441.
    ASSERT_EQ(dets.size(), 441u);
    Eigen::MatrixXd H(dets.size(), dets.size());
    // Both triangles are computed rather than mirrored, so that the symmetry check below compares
    // separate calls with bra and ket exchanged.
    for (std::size_t i = 0; i < dets.size(); ++i)
        for (std::size_t j = 0; j < dets.size(); ++j)
            H(i, j) = nivra::ci::hamiltonian_element(dets[i], dets[j], data.ints);
    EXPECT_LT((H - H.transpose()).cwiseAbs().maxCoeff(), 1e-12);
    // The solver reads one triangle only and would not notice an asymmetric matrix, which is why
    // symmetry is checked first. Eigenvalues come in increasing order, so index 1 is the first
    // excited state.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(H, Eigen::EigenvaluesOnly);
    EXPECT_NEAR(es.eigenvalues()(0), -75.012980198443, 1e-8);
    EXPECT_NEAR(es.eigenvalues()(1), -74.736462542171, 1e-8);
}
