// Second-order energies on SA-CASSCF results (CanonicalSACASPT2, CholeskySACASPT2).
// Independent values: with an empty active space the model is all-electron RMP2, checked
// against psi4 1.3.2 (tests/reference/h2o_631g_mp2_all_electron.in); with active orbitals
// the classes are checked against a plain loop evaluation over a loop-built MO tensor in
// the state's natural active orbitals, the two integral routes against each other, and the
// energies against rotations of the molecule and sign changes of single orbitals. The
// SA-CASSCF results of the first half are filled from RHF orbitals with chosen state
// densities, which is all the perturbation classes read.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <unsupported/Eigen/MatrixFunctions>

#include "common/test_support.hpp"
#include "mcscf_test_support.hpp"
#include "rotation_fixtures.hpp"
#include "nivra/integrals/cholesky_eri.hpp"
#include "nivra/mcscf/canonical_sacasscf.hpp"
#include "nivra/mcscf/caspt2.hpp"
#include "mcscf/detail/sacasscf_core.hpp"

using namespace nivra;
using namespace nivra::mcscf;
using test_support::CaptureStream;
using test_support::thrown_text;

namespace {

// psi4 1.3.2, conventional all-electron MP2 of water/6-31G at the geometry below.
constexpr double kMP2Correlation = -0.142119832513;
// Correlation and total differ by the Hartree-Fock energy, -76.094648907961 + 0.142119832513 =
// -75.952529075448, so a check on the total also checks the reference energy the correction is
// added to.
constexpr double kMP2Total = -76.094648907961;

// The molecule lies in the yz plane with its symmetry axis along z. It has 8 + 1 + 1 = 10
// electrons, so an active space fits it when 2 * n_inactive plus the active electrons gives 10, as
// in (5, 0, 8, 0) and (1, 6, 6, 8).
Molecule water_z() {
    Molecule m;
    m.add_atom(8, 0.0, 0.0, -0.143225816552);
    m.add_atom(1, 0.0, 1.638036840407, 1.136548822547);
    m.add_atom(1, 0.0, -1.638036840407, 1.136548822547);
    return m;
}

// Holds one molecule with its basis, integral engine and converged RHF orbitals, so both
// perturbation routes of a test start from the same orbitals and integrals.
struct System {
    Molecule mol;
    BasisSet basis;
    std::shared_ptr<IntegralEngine> engine;
    SCFResult scf;
    int n = 0;
    // The order of the steps matters: the basis needs the stored molecule, the engine needs both,
    // and the RHF run needs all three. n is read last and gives the orbital count used for every n
    // x n shape in the tests.
    System(Molecule const& m, char const* basis_name) : mol(m) {
        basis = BasisSet(basis_name, mol, "data/basis");
        engine = std::make_shared<IntegralEngine>(mol, basis);
        scf = mcscf_test::quiet_rhf(mol, basis, engine);
        n = static_cast<int>(basis.n_basis_functions());
    }
    // Declaring the copy constructor deleted also keeps a move constructor from being generated,
    // so tests build a System in place and hand it on by reference.
    System(System const&) = delete;

    // AO Cholesky vectors, L_K(mu, nu) at mu + nu*n.
    std::vector<Eigen::VectorXd> cholesky(double threshold) const {
        // The threshold sets how closely the vectors reproduce the AO integrals. Tests that
        // compare against the canonical route pick it well below their energy tolerance, for
        // example 1e-10 for a check at 1e-8.
        integrals::CholeskyERI ch(threshold);
        ch.set_print_level(0);
        ch.decompose(engine->compute_eri());
        std::vector<Eigen::VectorXd> v;
        // Each column is copied into its own vector, so the result stays valid after the local
        // decomposition object is gone.
        for (Eigen::Index k = 0; k < ch.get_L_mat().cols(); ++k) v.push_back(ch.get_L_mat().col(k));
        return v;
    }

    // An SA-CASSCF record over the RHF orbitals with the given state densities.
    SACASResult reference(std::vector<Eigen::MatrixXd> const& densities,
                          std::vector<double> const& energies) const {
        // ci_vectors stays unset here, and with_flipped_signs relies on that to tell these records
        // from real SA-CASSCF results. The sizes of densities and energies are not compared, which
        // lets tests pass no density at all on purpose.
        SACASResult r;
        r.converged = true;
        r.C_mo = scf.C_alpha;
        r.orbital_energies.assign(scf.orbital_energies_alpha.data(),
                                  scf.orbital_energies_alpha.data() + n);
        r.rdm1_states = densities;
        r.state_energies = energies;
        return r;
    }
};

// Print level 0 keeps the reports out of the test log, and the default shift of 0.0 gives the
// unshifted energies.
CASPT2Config quiet(double shift = 0.0) {
    CASPT2Config c;
    c.print_level = 0;
    c.shift = shift;
    return c;
}

// Two symmetric, non-diagonal state densities over six active orbitals with
// eight electrons; their diagonals cross the 1.5 and 1e-9 thresholds.
std::vector<Eigen::MatrixXd> two_state_densities() {
    // Both rows add up to 8, for instance 1.98 + 1.95 + 1.9 + 1.5 + 0.6 + 0.07. The first holds a
    // 1.5 exactly, on the border where the energy expressions change.
    Eigen::VectorXd d0(6), d1(6);
    d0 << 1.98, 1.95, 1.9, 1.5, 0.6, 0.07;
    d1 << 1.97, 1.9, 1.2, 1.1, 1.0, 0.83;
    std::vector<Eigen::MatrixXd> out;
    for (Eigen::VectorXd const& d : {d0, d1}) {
        Eigen::MatrixXd D = d.asDiagonal();
        // The coupling moves the occupations of the natural orbitals away from the diagonal: in
        // the first state 1.98 and 1.5 with 0.03 between them become 1.74 +- sqrt(0.24^2 +
        // 0.03^2), about 1.9819 and 1.4981. The orbital that sat exactly on 1.5 thus falls just
        // below it.
        D(0, 3) = D(3, 0) = 0.03;
        D(2, 4) = D(4, 2) = -0.05;
        D(1, 5) = D(5, 1) = 1e-10;  // below the pair threshold: skipped
        out.push_back(D);
    }
    return out;
}

// Runs a real SA-CASSCF from the RHF orbitals of s, in contrast to System::reference, which only
// fills in a record. Results from here carry CI vectors and optimised orbitals.
SACASResult sa_casscf(System const& s, ActiveSpace const& as, int n_states) {
    SACASConfig cfg;
    cfg.print_level = 0;
    cfg.set_equal_weights(n_states);
    // The capture is declared before the solver so that it covers output from the constructor as
    // well as from compute, and it is destroyed after the solver.
    CaptureStream quiet(std::cout, test_support::StreamFormat::Restore);
    CanonicalSACASSCF casscf(s.mol, s.basis, s.engine, as, cfg);
    return casscf.compute(s.scf);
}

// Runs f while standard output is captured and drops the text. The return value is built before
// the capture is destroyed, so everything f prints is swallowed, and an exception from f still
// passes through to the caller after the stream is released.
template <class F>
CASPT2Result quietly(F&& f) {
    CaptureStream out(std::cout, test_support::StreamFormat::Restore);
    return f();
}

// Construction and compute both happen inside the lambda, so a refusal in either one reaches the
// caller as an exception, which InconsistentInputsAreRefused depends on.
CASPT2Result canonical(System const& s, SACASResult const& r, ActiveSpace const& as,
                       CASPT2Config const& cfg) {
    return quietly([&] { return CanonicalSACASPT2(r, s.engine, s.basis, as, cfg).compute(); });
}
// Counterpart of canonical() that takes AO Cholesky vectors in place of the engine. The basis size
// is passed separately because a vector of length n * n is all this route sees of the basis.
CASPT2Result cholesky(System const& s, std::vector<Eigen::VectorXd> const& L,
                      SACASResult const& r, ActiveSpace const& as, CASPT2Config const& cfg) {
    return quietly([&] { return CholeskySACASPT2(r, L, s.n, as, cfg).compute(nullptr); });
}

// ------------------------------------------------------------ MP2 limit

TEST(CASPT2, EmptyActiveSpaceIsAllElectronMP2) {
    // With no active orbitals, the classes that involve an active index have nothing to sum over
    // and the core class alone remains, which is the closed-shell MP2 energy.
    System s(water_z(), "6-31G");
    // The spaces below must cover the basis exactly: 5 inactive + 0 active + 8 virtual = 13.
    ASSERT_EQ(s.n, 13);
    // The single state has a 0 x 0 density and the RHF total as its energy, so that e_total
    // becomes -75.9525 - 0.1421 = -76.0946 and can be compared with the reference total.
    SACASResult const r = s.reference({Eigen::MatrixXd(0, 0)}, {s.scf.energy_total});
    ActiveSpace const as(5, 0, 8, 0);
    CASPT2Result const a = canonical(s, r, as, quiet());
    ASSERT_EQ(a.e_pt2.size(), 1u);
    EXPECT_NEAR(a.e_pt2[0], kMP2Correlation, 1e-8);
    EXPECT_NEAR(a.e_total[0], kMP2Total, 1e-8);
    // Exact equality is intended, since the state energy should be handed through without
    // arithmetic.
    EXPECT_EQ(a.e_cas[0], s.scf.energy_total);

    CASPT2Result const b = cholesky(s, s.cholesky(1e-10), r, as, quiet());
    ASSERT_EQ(b.e_pt2.size(), 1u);
    EXPECT_NEAR(b.e_pt2[0], kMP2Correlation, 1e-8);
    EXPECT_NEAR(b.e_total[0], kMP2Total, 1e-8);
}

// ------------------------------------------------------------ against plain loops

// The four classes written out over a loop-built MO tensor, straight from their
// definitions: energies and amplitudes of one state.
struct LoopReference {
    // The energy sums four classes, while the amplitudes are filled for three of them. The second
    // semi class contributes energy here without storing an amplitude.
    double energy = 0.0;
    PT2Amplitudes amps;
};

// Orbitals are ordered inactive, active, virtual in both g and e, and g(p, q, r, s) pairs p with q
// and r with s. D must be given in the same active orbitals as g. The test passes a diagonal D, so
// in the active class only the pairs x == y contribute.
LoopReference loop_reference(Eigen::Tensor<double, 4> const& g, std::vector<double> const& e,
                             Eigen::MatrixXd const& D, int ni, int na, int nv, double shift) {
    LoopReference out;
    auto& t = out.amps;
    t.t2_core.assign(std::size_t(ni * ni * nv * nv), 0.0);
    t.t2_active.assign(std::size_t(na * na * nv * nv), 0.0);
    t.t2_semi1.assign(std::size_t(ni * na * nv * nv), 0.0);
    // Occupied minus virtual energies are normally negative, and the shift is subtracted, so it
    // enlarges the magnitude: -0.5 - 0.5 - 0.2 - 0.3 = -1.5 becomes -1.55 with a shift of 0.05. A
    // magnitude under 1e-12 is replaced by 1e-12 of the same sign, with zero counted as positive,
    // so no division by zero can occur.
    auto den = [&](int p, int q, int r, int s) {
        double d = e[p] + e[q] - e[r] - e[s] - shift;
        return std::abs(d) < 1e-12 ? (d >= 0 ? 1e-12 : -1e-12) : d;
    };
    auto V = [&](int a) { return ni + na + a; };
    auto A = [&](int x) { return ni + x; };
    double core = 0, act = 0, s1 = 0, s2 = 0;
    for (int i = 0; i < ni; ++i)
        for (int j = 0; j < ni; ++j)
            for (int a = 0; a < nv; ++a)
                for (int b = 0; b < nv; ++b) {
                    // The loops run over all ordered pairs (i, j) and (a, b), so no factor for i
                    // != j is needed. X is the integral with the two virtuals exchanged and equals
                    // K when a == b.
                    double K = g(i, V(a), j, V(b)), X = g(i, V(b), j, V(a));
                    double tau = K / den(i, j, V(a), V(b));
                    core += tau * (2 * K - X);
                    // Row-major packing with b running fastest: for ni = 1, nv = 2 the element i =
                    // j = 0, a = 1, b = 0 lands at ((0 * 1 + 0) * 2 + 1) * 2 + 0 = 2. The other
                    // amplitude arrays follow the same pattern, and max_diff compares them
                    // position by position.
                    t.t2_core[std::size_t(((i * ni + j) * nv + a) * nv + b)] = tau;
                }
    for (int x = 0; x < na; ++x)
        for (int y = 0; y < na; ++y) {
            // The test is on the magnitude, so a slightly negative occupation such as -0.001 still
            // contributes to this class. Skipped pairs keep the zero from the initial fill.
            if (std::abs(D(x, y)) < 1e-9) continue;
            for (int a = 0; a < nv; ++a)
                for (int b = 0; b < nv; ++b) {
                    double P = g(A(x), V(a), A(y), V(b)), S = g(A(x), V(b), A(y), V(a));
                    double dl = den(A(x), A(y), V(a), V(b));
                    // The amplitude is stored without the density factor; D enters only in the
                    // energy below.
                    t.t2_active[std::size_t(((x * na + y) * nv + a) * nv + b)] = P / dl;
                    // The expression switches strictly above 1.5, so 1.5 itself takes the second
                    // form. With P = 0.1 and S = 0.04, D = 1.9 gives 1.9 * 0.1 * 0.16 = 0.0304
                    // over dl, and D = 1.5 gives 1.5 * (0.01 - 0.004) = 0.009 over dl. For a == b,
                    // P equals S and the second form vanishes.
                    act += D(x, y) > 1.5 ? D(x, y) * P * (2 * P - S) / dl
                                         : D(x, y) * (P * P - P * S) / dl;
                }
        }
    for (int i = 0; i < ni; ++i)
        for (int x = 0; x < na; ++x) {
            double m = D(x, x);
            // There is no absolute value here, unlike in the active class, so negative occupations
            // are skipped and their amplitudes stay zero.
            if (m < 1e-9) continue;
            for (int a = 0; a < nv; ++a)
                for (int b = 0; b < nv; ++b) {
                    double S = g(i, V(a), A(x), V(b)), R = g(i, V(b), A(x), V(a));
                    double tau = S / den(i, A(x), V(a), V(b));
                    t.t2_semi1[std::size_t(((i * na + x) * nv + a) * nv + b)] = tau;
                    // Three cases, with S = 0.1 and R = 0.04: above 1.5 the factor is 0.16, at
                    // exactly 1.5 it is 0.06, and below it is 0.08. The middle case needs bitwise
                    // equality, which only an occupation taken over without any arithmetic can be
                    // relied on to meet.
                    double f = m > 1.5 ? 2 * S - R : (m == 1.5 ? S - R : S - R / 2);
                    s1 += m * tau * f;
                }
        }
    for (int i = 0; i < ni; ++i)
        for (int j = 0; j < ni; ++j)
            for (int x = 0; x < na; ++x) {
                // h is the number of holes in active orbital x. An occupation of 1.99 leaves 0.01,
                // while a full orbital or one above 2 gives h at or below zero and is skipped, so
                // this class cannot add a term of the wrong sign.
                double h = 2 - D(x, x);
                if (h < 1e-9) continue;
                for (int a = 0; a < nv; ++a) {
                    double W = g(i, V(a), j, A(x));
                    s2 += 2 * W * W * h / den(i, j, A(x), V(a));
                }
            }
    out.energy = core + act + s1 + s2;
    return out;
}

// A size mismatch is recorded as a test failure, and the comparison then covers the common length
// so that it cannot read past the end. Two empty arrays give 0.
double max_diff(std::vector<double> const& a, std::vector<double> const& b) {
    EXPECT_EQ(a.size(), b.size());
    double m = 0;
    for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k) m = std::max(m, std::abs(a[k] - b[k]));
    return m;
}

// The natural active orbitals of a density as the classes use them, built here
// from their definition: orbitals that D couples by no element of 1e-9 or more
// keep their own axis and occupation; each coupled set is diagonalised, and
// natural orbital k is the eigenvector whose largest component lies on active
// orbital k, with that component positive. (The densities below have no
// degenerate occupations and one component above 1/sqrt(2) per eigenvector.)
struct Natural {
    // Column k of U expands natural orbital k in the active orbitals, and occ(k) is its
    // occupation. Both follow the order of the active orbitals, not the size of the occupations.
    Eigen::MatrixXd U;
    Eigen::VectorXd occ;
};

// The coupled sets are supplied by the caller and not detected from D, so they must be disjoint
// and match its non-zero pattern. Orbitals in no set keep the identity column and the untouched
// diagonal value set up here.
Natural natural_orbitals(Eigen::MatrixXd const& D, std::vector<std::vector<int>> const& coupled) {
    int const na = static_cast<int>(D.rows());
    Natural n{Eigen::MatrixXd::Identity(na, na), D.diagonal()};
    for (std::vector<int> const& set : coupled) {
        int const m = static_cast<int>(set.size());
        Eigen::MatrixXd sub(m, m);
        for (int r = 0; r < m; ++r)
            for (int c = 0; c < m; ++c) sub(r, c) = D(set[r], set[c]);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> const eig(sub);
        for (int k = 0; k < m; ++k) {
            Eigen::VectorXd v = eig.eigenvectors().col(k);
            Eigen::Index at = 0;
            v.cwiseAbs().maxCoeff(&at);
            // Eigenvectors are unit vectors and 0.75^2 = 0.5625 is more than half, so at most one
            // component can pass. The same holds along each row of the eigenvector matrix, so two
            // eigenvectors cannot claim the same target orbital.
            EXPECT_GT(std::abs(v(at)), 0.75) << "no dominant component";  // above 1/sqrt(2)
            if (v(at) < 0) v = -v;
            // The solver returns eigenvalues in ascending order. Placing each one at its dominant
            // orbital undoes that sorting, so occupations and columns line up with the active
            // orbitals again.
            int const target = set[static_cast<std::size_t>(at)];
            n.occ(target) = eig.eigenvalues()(k);
            for (int r = 0; r < m; ++r) n.U(set[r], target) = v(r);
        }
    }
    return n;
}

TEST(CASPT2, ClassesMatchAPlainLoopEvaluationOverNaturalOrbitals) {
    System s(water_z(), "STO-3G");  // 7 orbitals: 1 inactive, 4 active, 2 virtual
    Eigen::MatrixXd D(4, 4), E(4, 4);
    D << 1.99, 0.0, 0.02, -0.01,  // orbitals 0, 2, 3 coupled
        0.0, 1.5, 0.0, 0.0,       // uncoupled and exactly 1.5: f = S - R
        0.02, 0.0, 2.0005, 0.0,   // natural occupation above 2: skipped by the second semi class
        -0.01, 0.0, 0.0, 0.51;
    E << 1.7, 0.0, 0.0, 0.0,      //
        0.0, -0.001, 0.0, 0.0,    // negative occupation: skipped by the first semi class
        0.0, 0.0, 1.6, 0.3,       // a strongly mixed pair
        0.0, 0.0, 0.3, 0.2;
    // State 2: one electron in each active orbital (the identity, over the orbitals as given).
    std::vector<Eigen::MatrixXd> dens = {D, E, Eigen::MatrixXd::Identity(4, 4)};
    SACASResult const r = s.reference(dens, {-75.0, -74.5, -74.2});
    ActiveSpace const as(1, 4, 2, 6);
    Eigen::Tensor<double, 4> const& ao = s.engine->compute_eri();
    // The tensor is built by the test's own transformation, so comparing it with
    // transform_integrals_to_mo checks the stepwise transformation separately from the energies.
    Eigen::Tensor<double, 4> const g = mcscf_test::mo_eri(ao, s.scf.C_alpha);

    CanonicalSACASPT2 pt2(r, s.engine, s.basis, as, quiet(0.05));
    Eigen::Tensor<double, 4> const t = pt2.transform_integrals_to_mo();  // print level 0: silent
    double worst = 0;
    for (Eigen::Index k = 0; k < g.size(); ++k) worst = std::max(worst, std::abs(g.data()[k] - t.data()[k]));
    EXPECT_LT(worst, 1e-12);

    // The sets list the orbitals linked by the non-zero off-diagonal elements of each density. For
    // E, 1.6 and 0.2 coupled by 0.3 become 0.9 +- sqrt(0.7^2 + 0.3^2), about 1.6616 and 0.1384.
    Natural const nat[3] = {natural_orbitals(D, {{0, 2, 3}}), natural_orbitals(E, {{2, 3}}),
                            natural_orbitals(Eigen::MatrixXd::Identity(4, 4), {})};
    // These two guard the purpose of the test: the value must still be exactly 1.5 to reach the S
    // - R case, and the mixing of 1.99 with 2.0005 through 0.02 must leave one occupation above 2,
    // about 2.016, to reach the skip for negative holes.
    EXPECT_EQ(nat[0].occ(1), 1.5);
    EXPECT_GT(nat[0].occ(2), 2.0);

    CASPT2Result const a = canonical(s, r, as, quiet(0.05));
    CASPT2Result const b = cholesky(s, s.cholesky(1e-12), r, as, quiet(0.05));
    for (int st = 0; st < 3; ++st) {
        SCOPED_TRACE(st);
        // The orbitals, orbital energies (diagonal of the Fock operator) and
        // density over the state's natural active orbitals.
        Eigen::MatrixXd C = s.scf.C_alpha;
        // Only the four active columns, which start at index 1, are rotated. The inactive and
        // virtual orbitals are common to all states.
        C.middleCols(1, 4) = s.scf.C_alpha.middleCols(1, 4) * nat[st].U;
        std::vector<double> e = r.orbital_energies;
        for (int k = 0; k < 4; ++k) {
            // In the original orbitals the Fock operator is diagonal, so the rotated diagonal is
            // the sum over u of U(u, k)^2 times energy u. For the mixed pair of E the squares are
            // about 0.96 and 0.04, so natural orbital 2 takes 0.96 of its own energy and 0.04 of
            // its partner's.
            e[std::size_t(1 + k)] = 0.0;
            for (int u = 0; u < 4; ++u)
                e[std::size_t(1 + k)] +=
                    nat[st].U(u, k) * nat[st].U(u, k) * r.orbital_energies[std::size_t(1 + u)];
        }
        Eigen::MatrixXd const Dn = nat[st].occ.asDiagonal();
        // The third density is the identity, so U is the identity too and the tensor already built
        // can be used again.
        LoopReference const ref =
            loop_reference(st == 2 ? g : mcscf_test::mo_eri(ao, C), e, Dn, 1, 4, 2, 0.05);
        EXPECT_NEAR(a.e_pt2[st], ref.energy, 1e-12);
        // The bound is wider than on the line before because the Cholesky integrals carry the
        // decomposition error.
        EXPECT_NEAR(b.e_pt2[st], ref.energy, 1e-9);
        for (CASPT2Result const* res : {&a, &b}) {
            PT2Amplitudes const& amp = res->amplitudes[std::size_t(st)];
            EXPECT_EQ(amp.n_inact, 1);
            EXPECT_EQ(amp.n_act, 4);
            EXPECT_EQ(amp.n_virt, 2);
            EXPECT_LT(max_diff(amp.t2_core, ref.amps.t2_core), 1e-9);
            EXPECT_LT(max_diff(amp.t2_active, ref.amps.t2_active), 1e-9);
            EXPECT_LT(max_diff(amp.t2_semi1, ref.amps.t2_semi1), 1e-9);
            // The second semi class reports an array of n_inact * n_inact * n_act * n_virt = 8
            // entries, all exactly zero, although the class itself contributes to the energy.
            EXPECT_EQ(amp.t2_semi2, std::vector<double>(1 * 1 * 4 * 2, 0.0));
        }
    }
}

// ------------------------------------------------------------ routes, shift, rotation

TEST(CASPT2, CanonicalAndCholeskyAgreeOnTwoStates) {
    System s(water_z(), "6-31G");
    SACASResult const r = s.reference(two_state_densities(), {-75.98, -75.61});
    ActiveSpace const as(1, 6, 6, 8);
    CASPT2Result const a = canonical(s, r, as, quiet());
    CASPT2Result const tight = cholesky(s, s.cholesky(1e-10), r, as, quiet());
    // The loose threshold is measured and printed without a bound; only the tight one is held to a
    // tolerance.
    CASPT2Result const loose = cholesky(s, s.cholesky(1e-6), r, as, quiet());
    ASSERT_EQ(a.e_pt2.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_NEAR(a.e_pt2[k], tight.e_pt2[k], 1e-8) << "state " << k;
        // Exact equality holds when the total is formed by this one addition, so any other
        // contribution to it would show up here.
        EXPECT_EQ(a.e_total[k], a.e_pt2[k] + a.e_cas[k]);
        std::cout << "[ measured ] state " << k << ": |canonical - Cholesky(1e-6)| = "
                  << std::abs(a.e_pt2[k] - loose.e_pt2[k]) << " Eh\n";
    }
    // The two densities differ, so equal corrections would mean that the state index is being
    // ignored.
    EXPECT_NE(a.e_pt2[0], a.e_pt2[1]);
}

TEST(CASPT2, LevelShiftShrinksEveryCorrection) {
    System s(water_z(), "6-31G");
    struct Case {
        char const* name;
        SACASResult r;
        ActiveSpace as;
    };
    Case const cases[] = {
        {"mp2_limit", s.reference({}, {0.0}), ActiveSpace(5, 0, 8, 0)},
        {"two_states", s.reference(two_state_densities(), {0.0, 0.0}), ActiveSpace(1, 6, 6, 8)},
        {"sa2_casscf", sa_casscf(s, ActiveSpace(1, 6, 6, 8), 2), ActiveSpace(1, 6, 6, 8)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        CASPT2Config unshifted = quiet();
        CASPT2Result const base = canonical(s, c.r, c.as, unshifted);
        std::vector<CASPT2Result> runs;
        // The first run repeats the shift 0.0 of base, so the 1e-13 check below tests that the
        // result is repeatable and that the default shift means no shift.
        for (double shift : {0.0, 0.1, 0.2}) runs.push_back(canonical(s, c.r, c.as, quiet(shift)));
        for (std::size_t k = 0; k < base.e_pt2.size(); ++k) {
            EXPECT_NEAR(runs[0].e_pt2[k], base.e_pt2[k], 1e-13);
            // Subtracting a larger shift pushes negative denominators further from zero, for
            // example -2.0 to -2.1 to -2.2, so the magnitude of the correction has to fall
            // strictly at each step.
            EXPECT_GT(std::abs(runs[0].e_pt2[k]), std::abs(runs[1].e_pt2[k]));
            EXPECT_GT(std::abs(runs[1].e_pt2[k]), std::abs(runs[2].e_pt2[k]));
        }
        // The shift must enter both routes in the same way, which is tested at the largest value,
        // where a difference would be most visible.
        CASPT2Result const ch = cholesky(s, s.cholesky(1e-10), c.r, c.as, quiet(0.2));
        for (std::size_t k = 0; k < base.e_pt2.size(); ++k)
            EXPECT_NEAR(ch.e_pt2[k], runs[2].e_pt2[k], 1e-8);
    }
}

// Water turned about an axis through no atom and moved.
Molecule rotated_water() {
    return rotation_fixtures::moved(water_z(), rotation_fixtures::tilted_rotation(),
                                    Eigen::Vector3d(0.7, 0.1, -0.4));
}

TEST(CASPT2, RotatingTheMoleculeKeepsTheEnergies) {
    Molecule const turned = rotated_water();
    // Diagonal densities: the energies then do not depend on orbital phases.
    Eigen::MatrixXd D = Eigen::VectorXd::LinSpaced(6, 1.95, 0.2).asDiagonal();
    // The occupations above fall in steps of 0.35, from 1.95 and 1.6 to 1.25 and on to 0.2, so
    // none is close enough to 1.5 for rounding in the turned run to change the case that applies.
    ActiveSpace const as(1, 6, 6, 8);
    // Each system runs its own RHF, so the comparison covers the integrals and orbitals of the
    // turned molecule and not only the perturbation step.
    System a(water_z(), "6-31G"), b(turned, "6-31G");
    CASPT2Result const ra = canonical(a, a.reference({D}, {0.0}), as, quiet());
    CASPT2Result const rb = canonical(b, b.reference({D}, {0.0}), as, quiet());
    CASPT2Result const rc = cholesky(b, b.cholesky(1e-10), b.reference({D}, {0.0}), as, quiet());
    EXPECT_NEAR(ra.e_pt2[0], rb.e_pt2[0], 1e-8);
    EXPECT_NEAR(ra.e_pt2[0], rc.e_pt2[0], 1e-8);
}

// ------------------------------------------------------------ records and edge cases

TEST(CASPT2, ConfigDefaults) {
    CASPT2Config const c;
    EXPECT_EQ(c.shift, 0.0);
    EXPECT_EQ(c.zero_thresh, 1e-8);
    EXPECT_EQ(c.print_level, 1);
    EXPECT_TRUE(c.use_tblis);
    EXPECT_TRUE(c.export_amplitudes);
    CASPT2Result const r;
    EXPECT_TRUE(r.e_cas.empty() && r.e_pt2.empty() && r.e_total.empty() && r.amplitudes.empty());
    EXPECT_FALSE(r.attachment);
}

TEST(CASPT2, AmplitudeExportAndEmptyInputs) {
    System s(water_z(), "STO-3G");
    // No inactive orbitals: only the active class has amplitudes.
    ActiveSpace const no_core(0, 5, 2, 10);
    CASPT2Result const a =
        canonical(s, s.reference({Eigen::MatrixXd::Identity(5, 5)}, {-75.0}), no_core, quiet());
    ASSERT_EQ(a.amplitudes.size(), 1u);
    EXPECT_TRUE(a.amplitudes[0].t2_core.empty());
    EXPECT_TRUE(a.amplitudes[0].t2_semi1.empty());
    // The array covers every ordered active pair, 5 * 5 * 2 * 2 = 100 entries, although the
    // identity density couples no two different orbitals.
    EXPECT_EQ(a.amplitudes[0].t2_active.size(), 5u * 5 * 2 * 2);

    CASPT2Config no_export = quiet();
    no_export.export_amplitudes = false;
    ActiveSpace const as(2, 3, 2, 6);
    SACASResult const r = s.reference({Eigen::MatrixXd::Identity(3, 3)}, {-75.0});
    CASPT2Result const with = canonical(s, r, as, quiet());
    CASPT2Result const without = canonical(s, r, as, no_export);
    CASPT2Result const without_ch = cholesky(s, s.cholesky(1e-12), r, as, no_export);
    EXPECT_TRUE(without.amplitudes.empty());
    EXPECT_TRUE(without_ch.amplitudes.empty());
    // Turning the export off must drop the arrays without touching the energy.
    EXPECT_NEAR(with.e_pt2[0], without.e_pt2[0], 1e-12);
    EXPECT_EQ(with.amplitudes[0].t2_semi2.size(), 2u * 2 * 3 * 2);

    SACASResult no_states = r;
    // The densities are left in place, so this shows that the number of states follows
    // state_energies: with none listed, both routes return empty results and do not throw.
    no_states.state_energies.clear();
    for (CASPT2Result const& e : {canonical(s, no_states, as, quiet()),
                                  cholesky(s, s.cholesky(1e-8), no_states, as, quiet())}) {
        EXPECT_TRUE(e.e_cas.empty() && e.e_pt2.empty() && e.e_total.empty());
        EXPECT_TRUE(e.amplitudes.empty());
    }

    // Without Cholesky vectors every integral is zero.
    CASPT2Result const zero = cholesky(s, {}, r, as, quiet());
    // The numerators are all exactly zero and the denominators are not, so the sum is an exact 0.0
    // and needs no tolerance.
    EXPECT_EQ(zero.e_pt2[0], 0.0);
    EXPECT_EQ(zero.e_total[0], zero.e_cas[0]);
}

TEST(CASPT2, MissingOrbitalEnergies) {
    System s(water_z(), "STO-3G");
    // The record also lacks the active densities that this space calls for, yet both routes stop
    // at the missing orbital energies. They do so differently: the canonical route writes to
    // standard error and returns an empty result, the Cholesky route throws.
    SACASResult r = s.reference({}, {-75.0});
    r.orbital_energies.clear();
    ActiveSpace const as(2, 3, 2, 6);
    {
        CASPT2Config cfg;  // print level 1: the transform line still comes first
        CaptureStream out(std::cout, test_support::StreamFormat::Restore), err(std::cerr);
        CASPT2Result const res = CanonicalSACASPT2(r, s.engine, s.basis, as, cfg).compute();
        EXPECT_TRUE(res.e_pt2.empty() && res.e_cas.empty() && res.amplitudes.empty());
        EXPECT_EQ(err.str(), "Error: Orbital energies missing in SACASResult.\n");
        // A search is used because the report header precedes this line in the captured text.
        EXPECT_NE(out.str().find("  [Canonical PT2] Transforming AO Integrals to MO (Stepwise O(N^5))...\n"),
                  std::string::npos);
    }
    {
        CASPT2Config cfg;
        CaptureStream out(std::cout, test_support::StreamFormat::Restore);
        CholeskySACASPT2 pt2(r, s.cholesky(1e-8), s.n, as, cfg);
        EXPECT_EQ(thrown_text<std::runtime_error>([&] { pt2.compute(nullptr); }),
                  "Error: Orbital energies not found in SACASResult.");
        // The exception has to come before the transformation of the vectors is announced.
        EXPECT_EQ(out.str().find("[Init]"), std::string::npos);
    }
}

TEST(CASPT2, InconsistentInputsAreRefused) {
    System s(water_z(), "STO-3G");
    SACASResult const good = s.reference({Eigen::MatrixXd::Identity(3, 3)}, {-75.0});
    ActiveSpace const as(2, 3, 2, 6);
    auto L = s.cholesky(1e-8);
    struct Case {
        char const* name;
        SACASResult r;
        ActiveSpace as;
        std::string what;
    };
    // Each copy of the valid record has one field broken, so a refusal can be traced to that
    // field. STO-3G water has 7 orbitals, against which 5 columns, 4 energies and a 2 x 2 density
    // are too small.
    SACASResult narrow = good, few = good, bad_rdm = good;
    narrow.C_mo = good.C_mo.leftCols(5);
    few.orbital_energies.resize(4);
    bad_rdm.rdm1_states = {Eigen::MatrixXd::Identity(2, 2)};
    Case const cases[] = {
        {"few_energies", few, as, "fewer orbital energies than n_basis"},
        {"too_many_orbitals", good, ActiveSpace(2, 3, 3, 6), ""},
        {"rdm_shape", bad_rdm, as, "an rdm1_states entry is not n_active x n_active"},
    };
    for (Case const& c : cases) {
        std::string const ca = thrown_text<std::invalid_argument>(
            [&] { canonical(s, c.r, c.as, quiet()); });
        std::string const ch = thrown_text<std::invalid_argument>(
            [&] { cholesky(s, L, c.r, c.as, quiet()); });
        // rfind with start position 0 can match only at the beginning, so this tests that the
        // message starts with the name of its own route.
        EXPECT_EQ(ca.rfind("CanonicalSACASPT2::compute: ", 0), 0u) << c.name << ": " << ca;
        EXPECT_EQ(ch.rfind("CholeskySACASPT2::compute: ", 0), 0u) << c.name << ": " << ch;
        if (!c.what.empty()) {
            EXPECT_EQ(ca, "CanonicalSACASPT2::compute: " + c.what);
            EXPECT_EQ(ch, "CholeskySACASPT2::compute: " + c.what);
        }
    }
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { canonical(s, narrow, as, quiet()); }),
              "CanonicalSACASPT2::compute: C_mo is smaller than n x n");
    // The per-state entry points check what they are handed, too.
    Eigen::Tensor<double, 4> small(5, 5, 5, 5);
    small.setZero();
    // The map copies the seven energies into a vector of its own, which the direct calls below
    // need as an Eigen type.
    Eigen::VectorXd const eps = Eigen::Map<Eigen::VectorXd const>(good.orbital_energies.data(), 7);
    CanonicalSACASPT2 const can(good, s.engine, s.basis, as, quiet());
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { can.compute_state_pt2(0, small, eps, nullptr); }),
              "CanonicalSACASPT2::compute_state_pt2: fewer MO integrals than orbitals");
    CholeskySACASPT2 const cho(good, L, s.n, as, quiet());
    // The matrices are 6 x 6 against 7 orbitals while the energies are complete, so the integrals
    // are the first thing to refuse.
    std::vector<Eigen::MatrixXd> const small_mo(3, Eigen::MatrixXd::Zero(6, 6));
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { cho.compute_state_pt2_loops(0, small_mo, eps.head(7), nullptr); }),
              "CholeskySACASPT2::compute_state_pt2_loops: fewer MO integrals than orbitals");
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] {
                  // Here the shapes are swapped round: the 7 x 7 matrix passes, so the check on
                  // the five energies is the one reached.
                  cho.compute_state_pt2_loops(0, {Eigen::MatrixXd::Zero(7, 7)}, eps.head(5), nullptr);
              }),
              "CholeskySACASPT2::compute_state_pt2_loops: fewer orbital energies than orbitals");

    // The vectors are copied first because L is shared with the cases above. The shortened one has
    // 10 entries where 7 * 7 = 49 are expected.
    auto short_L = L;
    short_L[0].conservativeResize(10);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { cholesky(s, short_L, good, as, quiet()); }),
              "CholeskySACASPT2::compute: a Cholesky vector is not n_basis^2 long");
}

// ------------------------------------------------------------ report text

TEST(CASPT2, ReportLines) {
    System s(water_z(), "STO-3G");
    SACASResult const r =
        s.reference({Eigen::MatrixXd::Identity(3, 3), Eigen::MatrixXd::Identity(3, 3)}, {-75.0, -74.75});
    ActiveSpace const as(2, 3, 2, 6);
    CASPT2Config cfg;
    // 0.125 is exact in binary, so it prints without rounding in both reports, with ten decimals
    // in one and eight in the other.
    cfg.shift = 0.125;
    std::string can, cho, cho_quiet;
    CASPT2Result a, b;
    {
        CaptureStream out(std::cout, test_support::StreamFormat::Restore);
        a = CanonicalSACASPT2(r, s.engine, s.basis, as, cfg).compute();
        can = out.str();
    }
    {
        CaptureStream out(std::cout, test_support::StreamFormat::Restore);
        b = CholeskySACASPT2(r, s.cholesky(1e-10), s.n, as, cfg).compute(nullptr);
        cho = out.str();
    }
    {
        CaptureStream out(std::cout, test_support::StreamFormat::Restore);
        CholeskySACASPT2(r, s.cholesky(1e-10), s.n, as, quiet()).compute(nullptr);
        cho_quiet = out.str();
    }
    std::string const dashes(70, '-'), equals(70, '=');
    char line[256];
    std::string expect_can = "\n" + dashes + "\n  Canonical SA-CASPT2 Calculation (O(N^5) Optimized)\n" +
                             "  Shift: 0.1250000000 Ha\n" + dashes + "\n" +
                             "  [Canonical PT2] Transforming AO Integrals to MO (Stepwise O(N^5))...\n";
    // The expected lines are formatted from the returned energies, so this test fixes the wording
    // and number formats and leaves the values to the other tests.
    for (int k = 0; k < 2; ++k) {
        std::snprintf(line, sizeof line, "  > State %d: E_PT2 = %.8f | E_Total = %.8f\n", k,
                      a.e_pt2[k], a.e_total[k]);
        expect_can += line;
    }
    EXPECT_EQ(can, expect_can);

    std::string expect_cho = "\n" + equals + "\n  Cholesky SA-CASPT2 Calculation (Full Implementation)\n" +
                             "  Shift: 0.12500000 Ha\n" + equals + "\n" +
                             "  [Init] Transforming Cholesky vectors to MO basis...\n";
    for (int k = 0; k < 2; ++k) {
        std::snprintf(line, sizeof line,
                      "  > State %2d: E_CAS=%.8f | E_PT2=%.8f | E_Total=%.8f Ha (Exc: %.6f Ha)\n", k,
                      b.e_cas[k], b.e_pt2[k], b.e_total[k], b.e_total[k] - b.e_total[0]);
        expect_cho += line;
    }
    expect_cho += equals + "\n\n";
    EXPECT_EQ(cho, expect_cho);
    EXPECT_NE(cho.find("(Exc: 0.000000 Ha)"), std::string::npos);
    // At print level 0 the Cholesky route still writes its closing rule and a blank line.
    EXPECT_EQ(cho_quiet, equals + "\n\n");
}

}  // namespace

// ------------------------------------------------------------ on SA-CASSCF results

namespace {


TEST(CASPT2_SACASSCF, OneDeterminantChainIsAllElectronMP2) {
    System s(water_z(), "6-31G");
    ActiveSpace const as(5, 0, 8, 0);
    // With an empty active space the optimisation has one determinant to work with, so its energy
    // has to be the RHF energy and the total must again meet the MP2 reference.
    SACASResult const r = sa_casscf(s, as, 1);
    ASSERT_EQ(r.state_energies.size(), 1u);
    CASPT2Result const a = canonical(s, r, as, quiet());
    CASPT2Result const b = cholesky(s, s.cholesky(1e-10), r, as, quiet());
    EXPECT_NEAR(a.e_pt2[0], kMP2Correlation, 1e-8);
    EXPECT_NEAR(a.e_total[0], kMP2Total, 1e-8);
    EXPECT_NEAR(b.e_pt2[0], kMP2Correlation, 1e-8);
    EXPECT_NEAR(b.e_total[0], kMP2Total, 1e-8);
}

TEST(CASPT2_SACASSCF, TwoStateRoutesAgree) {
    // Unlike the comparison on filled records, the orbitals here are optimised and the densities
    // come from CI vectors, so this covers the hand-over from a real SA-CASSCF run to both routes.
    System s(water_z(), "6-31G");
    ActiveSpace const as(1, 6, 6, 8);
    SACASResult const r = sa_casscf(s, as, 2);
    ASSERT_EQ(r.state_energies.size(), 2u);
    CASPT2Result const a = canonical(s, r, as, quiet());
    CASPT2Result const tight = cholesky(s, s.cholesky(1e-10), r, as, quiet());
    CASPT2Result const loose = cholesky(s, s.cholesky(1e-6), r, as, quiet());
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_NEAR(a.e_pt2[k], tight.e_pt2[k], 1e-8) << "state " << k;
        std::cout << "[ measured ] SA-2 CAS(8,6) state " << k
                  << ": |canonical - Cholesky(1e-6)| = " << std::abs(a.e_pt2[k] - loose.e_pt2[k])
                  << " Eh, e_pt2 = " << a.e_pt2[k] << "\n";
    }
}

// The rotated run's orbitals come with whatever signs its eigensolvers chose;
// they are checked to be the same orbitals (|overlap| through the exact
// coefficient transform of the rotation) and used as they are.
TEST(CASPT2_SACASSCF, RotatingTheMoleculeKeepsTheEnergies) {
    Eigen::Matrix3d const R = rotation_fixtures::tilted_rotation();
    System a(water_z(), "6-31G"), b(rotated_water(), "6-31G");
    ActiveSpace const as(1, 6, 6, 8);
    SACASResult const ra = sa_casscf(a, as, 2);
    SACASResult const rb = sa_casscf(b, as, 2);
    Eigen::MatrixXd const T = rotation_fixtures::sp_coefficient_transform(b.basis, R);
    Eigen::MatrixXd const S = b.engine->compute_overlap();
    // The columns of ra are carried into the turned frame by T, and the overlap matrix of the
    // turned basis then compares them with those of rb. Entry (k, k) is +1 for the same orbital
    // and -1 for the same orbital with its sign reversed.
    Eigen::MatrixXd const overlap = rb.C_mo.transpose() * S * (T * ra.C_mo);
    int flipped_active = 0;
    // Indices 1 to 6 are the active orbitals, since one inactive orbital comes first. A magnitude
    // below 0.999 would mean that the two runs ended in different orbitals and the energy checks
    // below compare different things.
    for (int k = 1; k < 7; ++k) {
        EXPECT_GT(std::abs(overlap(k, k)), 0.999) << "active orbital " << k;
        flipped_active += overlap(k, k) < 0;
    }
    std::cout << "[ measured ] active orbitals with the other sign in the rotated run: "
              << flipped_active << " of 6\n";
    // The signs are deliberately left unmatched, so equal energies also show independence from
    // them for orbitals that come out of separate runs.
    CASPT2Result const pa = canonical(a, ra, as, quiet());
    CASPT2Result const pb = canonical(b, rb, as, quiet());
    CASPT2Result const cb = cholesky(b, b.cholesky(1e-10), rb, as, quiet());
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_NEAR(ra.state_energies[k], rb.state_energies[k], 1e-8);
        EXPECT_NEAR(pa.e_pt2[k], pb.e_pt2[k], 1e-8) << "state " << k;
        EXPECT_NEAR(pa.e_pt2[k], cb.e_pt2[k], 1e-8) << "state " << k;
        EXPECT_NEAR(pa.e_total[k], cb.e_total[k], 1e-8) << "state " << k;
    }
}

}  // namespace

// ------------------------------------------------------------ orbital phases

namespace {

// Which orbitals change sign (absolute indices; water/6-31G with 1 inactive,
// 6 active and 6 virtual orbitals).
struct PhaseCase {
    // The name also becomes the suffix of the test name, where GoogleTest accepts only letters,
    // digits and underscores.
    char const* name;
    std::vector<int> orbitals;
};

// GoogleTest finds this by argument lookup and uses it when it prints the parameter; without it
// the struct would be shown as raw bytes.
void PrintTo(PhaseCase const& c, std::ostream* os) { *os << c.name; }

// Index 0 is inactive, 1 to 6 are active and 7 to 12 virtual. {2, 5} means active orbitals 1 and
// 4, and 4 is coupled to 2 in two_state_densities, so this flip changes the sign of an
// off-diagonal element. In the last case every element of D changes sign twice and D stays as it
// was.
std::vector<PhaseCase> const kPhaseCases = {
    {"inactive", {0}},
    {"first_active", {1}},
    {"middle_active", {3}},
    {"last_active", {6}},
    {"virtual", {9}},
    {"two_active", {2, 5}},
    {"active_and_virtual", {4, 12}},
    {"every_orbital", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
};

ActiveSpace const kPhaseSpace(1, 6, 6, 8);

// A six-orbital density whose natural occupations hold an exactly threefold
// degenerate set, turned by a rotation that couples every pair: the natural
// orbitals of that set are not fixed by D alone.
Eigen::MatrixXd degenerate_density() {
    // The occupations add up to 1.97 + 3 * 1.6 + 0.6 + 0.63 = 8.
    Eigen::VectorXd occ(6);
    occ << 1.97, 1.6, 1.6, 1.6, 0.6, 0.63;
    Eigen::MatrixXd K = Eigen::MatrixXd::Zero(6, 6);
    for (int t = 0; t < 6; ++t)
        for (int u = t + 1; u < 6; ++u) {
            // K is built antisymmetric, for example K(0, 1) = 0.05 - 0.03 = 0.02 and K(1, 0) =
            // -0.02, so its exponential is orthogonal. The product below then keeps the listed
            // occupations as eigenvalues, with the threefold 1.6 exact up to rounding.
            K(t, u) = 0.05 * (1 + t) - 0.03 * u;
            K(u, t) = -K(t, u);
        }
    Eigen::MatrixXd const Q = K.exp();
    return Q * occ.asDiagonal() * Q.transpose();
}

// The reference with the listed orbitals' signs changed, everything else the
// same wave function: C_mo columns negated; every determinant coefficient
// multiplied by (-1)^(electrons it puts into negated active orbitals), since a
// determinant is a product of one creation operator per occupied spin orbital;
// the state densities then recomputed from those CI vectors, or, for a
// reference without CI vectors, negated in the rows and columns of the
// negated active orbitals.
SACASResult with_flipped_signs(SACASResult r, std::vector<int> const& orbitals) {
    // The record is taken by value, so the caller's reference stays unchanged and can be flipped
    // afresh for each case.
    int const ni = kPhaseSpace.n_inactive(), na = kPhaseSpace.n_active();
    std::vector<int> active;
    for (int p : orbitals) {
        r.C_mo.col(p) *= -1.0;
        // Inactive and virtual orbitals need no more than the new column sign, because the density
        // and the CI vectors refer to active orbitals alone. Those are stored relative to the
        // first active orbital.
        if (p >= ni && p < ni + na) active.push_back(p - ni);
    }
    if (r.ci_vectors.empty()) {
        for (Eigen::MatrixXd& D : r.rdm1_states)
            for (int t : active) {
                // Row and column are both negated, so D(t, t) and elements between two flipped
                // orbitals change sign twice and keep their value, while elements linking a
                // flipped to an unflipped orbital change sign.
                D.row(t) *= -1.0;
                D.col(t) *= -1.0;
            }
        return r;
    }
    CASDeterminantSpace const space(na, kPhaseSpace.n_elec_active(), 1, "phase test");
    for (std::size_t k = 0; k < r.ci_vectors.size(); ++k) {
        Eigen::VectorXd& c = r.ci_vectors[k];
        for (std::size_t I = 0; I < space.size(); ++I) {
            // n counts both spins, so a doubly occupied flipped orbital adds 2 and leaves the sign
            // alone. With one flipped orbital doubly and another singly occupied, n = 3 and the
            // coefficient is negated.
            int n = 0;
            for (int t : active)
                n += space.determinants()[I].is_occupied(t, true) +
                     space.determinants()[I].is_occupied(t, false);
            if (n % 2) c(static_cast<Eigen::Index>(I)) *= -1.0;
        }
        // The expected matrix is copied before the stored density is overwritten below. Comparing
        // the two confirms that the sign rule for the CI vector and the one for the density
        // describe the same wave function.
        Eigen::MatrixXd expected = r.rdm1_states[k];
        for (int t : active) {
            expected.row(t) *= -1.0;
            expected.col(t) *= -1.0;
        }
        r.rdm1_states[k] = space.rdm1(c);
        EXPECT_LT((r.rdm1_states[k] - expected).cwiseAbs().maxCoeff(), 1e-12)
            << "the CI transform does not negate D in the flipped rows and columns";
    }
    return r;
}

// GoogleTest creates a new fixture object for each parameter, so the system, the vectors and the
// unflipped results are static and computed once for all the cases.
class CASPT2Phase : public ::testing::TestWithParam<PhaseCase> {
protected:
    struct Reference {
        char const* name;
        SACASResult r;
        CASPT2Result canonical, cholesky;
    };
    static void SetUpTestSuite() {
        sys = new System(water_z(), "6-31G");
        // The same AO vectors serve the unflipped and the flipped runs. They do not depend on the
        // MO signs, so the decomposition error is common to both and the bound of 1e-10 can be
        // tighter than the agreement between the routes.
        vectors = new std::vector<Eigen::VectorXd>(sys->cholesky(1e-10));
        refs = new std::vector<Reference>();
        SACASResult const sa2 = sa_casscf(*sys, kPhaseSpace, 2);
        std::vector<Eigen::MatrixXd> const synthetic = two_state_densities();
        refs->push_back({"sa2_casscf", sa2, {}, {}});
        refs->push_back({"two_states", sys->reference(synthetic, {-75.98, -75.61}), {}, {}});
        refs->push_back(
            {"degenerate_occupations", sys->reference({degenerate_density()}, {-75.9}), {}, {}});
        // The unflipped energies are filled in once the list is complete; the tests afterwards
        // only read them.
        for (Reference& ref : *refs) {
            ref.canonical = canonical(*sys, ref.r, kPhaseSpace, quiet());
            ref.cholesky = cholesky(*sys, *vectors, ref.r, kPhaseSpace, quiet());
        }
    }
    static void TearDownTestSuite() {
        delete refs;
        delete vectors;
        delete sys;
        // Clearing the pointers keeps them from dangling after the suite and leaves them ready for
        // a further set-up.
        refs = nullptr;
        vectors = nullptr;
        sys = nullptr;
    }
    static System* sys;
    static std::vector<Eigen::VectorXd>* vectors;
    static std::vector<Reference>* refs;
};
System* CASPT2Phase::sys = nullptr;
std::vector<Eigen::VectorXd>* CASPT2Phase::vectors = nullptr;
std::vector<CASPT2Phase::Reference>* CASPT2Phase::refs = nullptr;

TEST_P(CASPT2Phase, EnergiesDoNotDependOnOrbitalSigns) {
    for (Reference const& ref : *refs) {
        SCOPED_TRACE(ref.name);
        SACASResult const flipped = with_flipped_signs(ref.r, GetParam().orbitals);
        CASPT2Result const a = canonical(*sys, flipped, kPhaseSpace, quiet());
        CASPT2Result const b = cholesky(*sys, *vectors, flipped, kPhaseSpace, quiet());
        // The sizes are asserted first because the loop indexes both results by the same k.
        ASSERT_EQ(a.e_pt2.size(), ref.canonical.e_pt2.size());
        ASSERT_EQ(b.e_pt2.size(), ref.cholesky.e_pt2.size());
        for (std::size_t k = 0; k < a.e_pt2.size(); ++k) {
            // Each route is compared with its own unflipped result, so the difference between
            // canonical and Cholesky energies plays no part in this bound.
            EXPECT_NEAR(a.e_pt2[k], ref.canonical.e_pt2[k], 1e-10) << "canonical, state " << k;
            EXPECT_NEAR(b.e_pt2[k], ref.cholesky.e_pt2[k], 1e-10) << "Cholesky, state " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Flips, CASPT2Phase, ::testing::ValuesIn(kPhaseCases),
                         [](::testing::TestParamInfo<PhaseCase> const& info) {
                             return std::string(info.param.name);
                         });

// The flips above only matter where the densities couple active orbitals.
TEST(CASPT2, PhaseTestDensitiesCoupleActiveOrbitals) {
    // With a diagonal density a sign change would cancel in every term and the flip tests would
    // pass without testing anything. This makes sure that each density used there has an
    // off-diagonal element above 1e-3.
    System s(water_z(), "6-31G");
    SACASResult const sa2 = sa_casscf(s, kPhaseSpace, 2);
    ASSERT_EQ(sa2.rdm1_states.size(), 2u);
    ASSERT_EQ(sa2.ci_vectors.size(), 2u);
    std::vector<Eigen::MatrixXd> densities = sa2.rdm1_states;
    densities.push_back(degenerate_density());
    // The loop variable is a copy, so its diagonal can be cleared to leave just the couplings.
    for (Eigen::MatrixXd D : densities) {
        D.diagonal().setZero();
        EXPECT_GT(D.cwiseAbs().maxCoeff(), 1e-3);
    }
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> const eig(degenerate_density());
    // The eigenvalues ascend as 0.6, 0.63, 1.6, 1.6, 1.6, 1.97, so entries 2 to 4 are the
    // degenerate set and must agree to rounding.
    EXPECT_NEAR(eig.eigenvalues()(4) - eig.eigenvalues()(2), 0.0, 1e-12);
}

}  // namespace

namespace {

// Between degenerate natural orbitals only their common span is fixed by D; a
// density that differs by rounding-sized amounts (as after a rotated run) must
// not pick another basis of that span.
TEST(CASPT2, DegenerateNaturalOrbitalsFollowTheDensityContinuously) {
    System s(water_z(), "6-31G");
    Eigen::MatrixXd const D = degenerate_density();
    Eigen::MatrixXd noise(6, 6);
    // A fixed formula gives irregular but reproducible elements of at most 1e-13, far under the
    // 1e-9 thresholds on the density.
    for (int t = 0; t < 6; ++t)
        for (int u = 0; u < 6; ++u) noise(t, u) = 1e-13 * std::sin(1.0 + 3 * t + 7 * u + t * u);
    // The sum is evaluated into a temporary because noise stands on both sides; without eval() the
    // transpose would read elements already overwritten. The result is symmetric, as a density has
    // to be.
    noise = 0.5 * (noise + noise.transpose()).eval();
    // The three densities are entered as three states of one record, so they share orbitals and
    // integrals, and the noise is the sole cause of a difference. Both signs are tried, since a
    // perturbation and its negative split the degenerate set in opposite order.
    SACASResult const r = s.reference({D, D + noise, D - noise}, {-75.9, -75.9, -75.9});
    CASPT2Result const a = canonical(s, r, kPhaseSpace, quiet());
    CASPT2Result const b = cholesky(s, s.cholesky(1e-10), r, kPhaseSpace, quiet());
    for (std::size_t k = 1; k < 3; ++k) {
        EXPECT_NEAR(a.e_pt2[k], a.e_pt2[0], 1e-10) << "canonical, density " << k;
        EXPECT_NEAR(b.e_pt2[k], b.e_pt2[0], 1e-10) << "Cholesky, density " << k;
    }
}

}  // namespace
