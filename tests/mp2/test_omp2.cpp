/*
 * Checks the orbital-optimised MP2 driver from its building blocks up to converged energies. A
 * Reference supplies molecule, basis, integral engine and SCF result, and an OMP2 object is built
 * on these. A micro step turns the work orbitals into integrals, amplitudes, spin energies and
 * density corrections. A macro step then derives the orbital gradient from that state, and
 * rotations move the work orbitals. The order matters, since build_generalized_fock() throws until
 * a micro step has run. Results are compared with psi4 values, plain loops, finite differences, or
 * a second OMP2 object run along another path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "nivra/integrals/utils.hpp"
#include "nivra/mp2/canonical_mp2.hpp"
#include "nivra/mp2/omp2.hpp"
#include "nivra/scf/rohf.hpp"
#include "common/test_support.hpp"
#include "mp2/mp2_fixtures.hpp"

using namespace nivra;
using mp2_fixtures::nh2;
using mp2_fixtures::quiet;
using mp2_fixtures::Reference;
using mp2_fixtures::tight;
using mp2_fixtures::water;
using test_support::CaptureStream;

namespace {

// Runs compute() with its banner and iteration lines captured.
MP2Result run_quietly(OMP2& omp2) {
    // The capture is a local object, so it covers everything compute() prints until the function
    // returns.
    CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
    return omp2.compute();
}

// One micro step on the SCF orbitals.
void micro_step_on_scf_orbitals(OMP2& omp2) {
    CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
    // The work orbitals are overwritten first, so the step starts from the reference the object
    // holds and not from what an earlier rotation or run left behind.
    omp2.C_alpha_work = omp2.reference().C_alpha;
    omp2.C_beta_work = omp2.reference().C_beta;
    omp2.execute_micro_iterations();
}

// Eigen's maxCoeff() must not be called on an empty matrix, so a matrix without elements counts as
// 0.
double max_abs(Eigen::MatrixXd const& m) { return m.size() ? m.cwiseAbs().maxCoeff() : 0.0; }

// ---------------------------------------------------------------------------
// Irrep runs and block maps.

TEST(OMP2Blocks, IrrepRuns) {
    const std::vector<int> labels{0, 0, 2, 2, 2, 0};
    EXPECT_TRUE(build_irrep_spaces(labels, 0, 0).empty());
    auto runs = build_irrep_spaces(labels, 0, 6);
    ASSERT_EQ(runs.size(), 3u);
    // Each row is irrep, offset, length. Only neighbouring equal labels form a run, so irrep 0
    // appears twice: positions 0 to 1, and again on its own at position 5.
    const int expect[3][3] = {{0, 0, 2}, {2, 2, 3}, {0, 5, 1}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(runs[k].irrep, expect[k][0]);
        EXPECT_EQ(runs[k].offset, expect[k][1]);
        EXPECT_EQ(runs[k].length, expect[k][2]);
    }
    // The third argument is a count, not an end position: start 2 and count 3 cover positions 2 to
    // 4. The offset comes back as 0 because it is relative to the start of the range.
    runs = build_irrep_spaces(labels, 2, 3);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].irrep, 2);
    EXPECT_EQ(runs[0].offset, 0);
    EXPECT_EQ(runs[0].length, 3);
}

TEST(OMP2Blocks, KeysAndReplacement) {
    // Three bits per index keep irreps 0 to 7 apart. Here the key is 512 + 128 + 24 + 0 = 664.
    EXPECT_EQ(irrep_block_key(1, 2, 3, 0), (1 << 9) | (2 << 6) | (3 << 3));
    IrrepBlockMap map;
    allocate_irrep_block(map, 1, 2, 3, 0, 2, 3, 4, 5);
    // Allocating under an existing key replaces the block and adds no second entry. The new
    // extents 1, 1, 1, 0 also show that a block may hold no elements.
    allocate_irrep_block(map, 1, 2, 3, 0, 1, 1, 1, 0);
    ASSERT_EQ(map.size(), 1u);
    auto const& t = map.at(irrep_block_key(1, 2, 3, 0));
    EXPECT_EQ(t.dimension(0), 1);
    EXPECT_EQ(t.dimension(3), 0);
    EXPECT_EQ(t.size(), 0);
}

// ---------------------------------------------------------------------------
// Object and one-time integral lists.

TEST(OMP2Object, ThresholdsListsAndBounds) {
    Reference ref(water(), "sto-3g", false);
    OMP2 exact(ref.mol, ref.basis, ref.engine, ref.scf, quiet());
    EXPECT_DOUBLE_EQ(exact.grad_thresh, 3.1622776601683795e-05);
    EXPECT_EQ(exact.max_iter, 50);
    EXPECT_TRUE(exact.is_restricted());
    EXPECT_EQ(exact.symmetrizer, nullptr);
    const int n = static_cast<int>(ref.basis.n_basis_functions());
    // One row per unordered pair of basis functions. Water in STO-3G has 7 functions, which gives
    // 28 pairs and therefore 29 row offsets.
    ASSERT_EQ(exact.fock_pairs.size(), static_cast<std::size_t>(n * (n + 1) / 2));
    EXPECT_EQ(exact.J_row_offsets.size(), exact.fock_pairs.size() + 1);
    // Compressed row layout: row k occupies the entries from offset k up to offset k + 1, so the
    // last offset must equal the number of stored values.
    EXPECT_EQ(exact.J_row_offsets.back(), exact.J_values.size());
    EXPECT_EQ(exact.K_row_offsets.back(), exact.K_values.size());
    EXPECT_EQ(exact.fock_pairs[0], std::make_pair(0, 0));

    // Row 0: every (00|rs) above 1e-12, s outer, r inner.
    auto& eri = ref.engine->compute_eri();
    // Running position in the stored list. It advances only for integrals that pass the cutoff, so
    // it stays in step with the sparse row.
    std::size_t e = 0;
    for (int s = 0; s < n; ++s)
        for (int r = 0; r < n; ++r) {
            if (std::abs(eri(0, 0, r, s)) <= 1e-12) continue;
            // An ASSERT, because going on past the end of the row would compare entries of the
            // next row or read beyond the list.
            ASSERT_LT(e, exact.J_row_offsets[1]);
            EXPECT_EQ(exact.J_columns[e], r + s * n);
            // Exact equality: the list holds the integrals as they are, with no symmetry factor
            // folded in.
            EXPECT_EQ(exact.J_values[e], eri(0, 0, r, s));
            ++e;
        }
    // The loop has found each expected entry; this closes the other direction, that the row holds
    // nothing more.
    EXPECT_EQ(e, exact.J_row_offsets[1]);
    EXPECT_EQ(max_abs(exact.pair_bound - exact.pair_bound.transpose()), 0.0);

    MP2Config cfg = quiet("cholesky");
    cfg.gradient_threshold = 1e-6;
    cfg.energy_threshold = 1e-10;
    OMP2 fact(ref.mol, ref.basis, ref.engine, ref.scf, cfg);
    // A gradient threshold set in the configuration is taken over unchanged.
    EXPECT_EQ(fact.grad_thresh, 1e-6);
    EXPECT_EQ(fact.e_thresh, 1e-10);
    // The factorised method builds none of the four-index lists, so values, pairs and row offsets
    // all stay empty.
    EXPECT_TRUE(fact.J_values.empty());
    EXPECT_TRUE(fact.fock_pairs.empty());
    EXPECT_TRUE(fact.K_row_offsets.empty());
    EXPECT_LT(max_abs(fact.S - ref.engine->compute_overlap()), 1e-15);
    EXPECT_LT(max_abs(fact.Hcore - ref.engine->compute_core_hamiltonian()), 1e-15);
}

TEST(OMP2Object, UnsafeReferencesAreRefused) {
    Reference ref(water(), "sto-3g", false);
    const int n = static_cast<int>(ref.basis.n_basis_functions());
    SCFResult bad = ref.scf;
    // Only the factor matrix is wrong here: it has n rows and 4 columns, and the constructor has
    // to reject it before any contraction uses it.
    bad.L_mat = Eigen::MatrixXd::Ones(n, 4);
    EXPECT_THROW(OMP2(ref.mol, ref.basis, ref.engine, bad, quiet("cholesky")), std::invalid_argument);
    // Start again from the good result, so that the occupation is the only thing wrong in the
    // second case.
    bad = ref.scf;
    // One more occupied alpha orbital than there are basis functions, so the occupied range would
    // run past the last orbital column.
    bad.n_occ_alpha = n + 1;
    EXPECT_THROW(OMP2(ref.mol, ref.basis, ref.engine, bad, quiet()), std::invalid_argument);
}

TEST(OMP2Object, MissingLabelsCountAsC1) {
    Reference ref(water(), "sto-3g", false);
    const int n = static_cast<int>(ref.basis.n_basis_functions());
    // Three kinds of unusable labels: none at all, a list containing -1 that is also too short,
    // and a list just one entry short. Each must be replaced by n zeros.
    for (auto labels : std::vector<std::vector<int>>{{}, {-1, 0, 0}, std::vector<int>(n - 1, 0)}) {
        SCFResult s = ref.scf;
        s.mo_irreps_alpha = labels;
        OMP2 o(ref.mol, ref.basis, ref.engine, s, quiet());
        EXPECT_EQ(o.reference().mo_irreps_alpha, std::vector<int>(n, 0));
        // Only the alpha labels were tampered with, yet both spins must end up with a full list of
        // zeros.
        EXPECT_EQ(o.reference().mo_irreps_beta, std::vector<int>(n, 0));
    }
}

// ---------------------------------------------------------------------------
// Fock build.

struct FockCase {
    const char* name;
    // A factory and not a molecule: the case table is filled during static initialisation, and the
    // geometry is built only when a test runs.
    std::function<Molecule()> mol;
    const char* basis;
    bool unrestricted;
};

class OMP2Fock : public ::testing::TestWithParam<FockCase> {};

// Feeds the SCF's own densities to build_fock_fast() and expects the SCF's Fock matrices back,
// once per integral method.
TEST_P(OMP2Fock, ReproducesScfFockOnBothPaths) {
    auto const& c = GetParam();
    for (std::string method : {"exact", "cholesky"}) {
        // The SCF reports the Fock matrix of its last density and the density of
        // the orbitals that matrix gives; converge far enough that the two agree.
        SCFConfig cfg = tight();
        cfg.density_threshold = 1e-12;
        if (method == "cholesky") {
            // The SCF has to use factorised integrals too; otherwise the error of the
            // decomposition would show up in the Fock difference.
            cfg.eri_method = "cholesky";
            cfg.cholesky_threshold = 1e-10;
        }
        Reference ref(c.mol(), c.basis, c.unrestricted, cfg);
        ASSERT_TRUE(ref.scf.converged);
        OMP2 o(ref.mol, ref.basis, ref.engine, ref.scf, quiet(method));
        Eigen::MatrixXd Fa, Fb;
        o.build_fock_fast(ref.scf.P_alpha, ref.scf.P_beta, Fa, Fb);
        EXPECT_LT(max_abs(Fa - ref.scf.F_alpha), 1e-8) << method;
        EXPECT_LT(max_abs(Fb - ref.scf.F_beta), 1e-8) << method;
        const Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(Fa.rows(), Fa.cols());
        // Fa and Fb still hold the matrices of the first call. Getting exactly Hcore for zero
        // density therefore also proves that the outputs are overwritten and not added to.
        o.build_fock_fast(Z, Z, Fa, Fb);
        EXPECT_EQ(max_abs(Fa - o.Hcore), 0.0) << method;
        EXPECT_EQ(max_abs(Fb - o.Hcore), 0.0) << method;
    }
}

Molecule benzene() {
    // D6h benzene, r(CC) = 1.39 A, r(CH) = 1.09 A, in bohr.
    constexpr double a = units::angstrom_to_bohr;
    Molecule m;
    for (int k = 0; k < 6; ++k) {
        const double phi = k * M_PI / 3.0;
        m.add_atom(6, 1.39 * a * std::cos(phi), 1.39 * a * std::sin(phi), 0.0);
        m.add_atom(1, 2.48 * a * std::cos(phi), 2.48 * a * std::sin(phi), 0.0);
    }
    return m;
}

const FockCase kFockCases[] = {
    {"H2O_ccpVDZ_RHF", water, "cc-pVDZ", false},
    {"NH2_631G_UHF", nh2, "6-31G", true},
    {"Benzene_631G_RHF", benzene, "6-31G", false},
};
// The generator turns the case name into the test suffix. GoogleTest accepts only letters, digits
// and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Scf, OMP2Fock, ::testing::ValuesIn(kFockCases),
                         [](auto const& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Micro step on the SCF orbitals: canonical UMP2 (psi4 1.3.2, see the
// canonical MP2 tests for the inputs).

struct MicroCase {
    const char* name;
    std::function<Molecule()> mol;
    const char* basis;
    bool unrestricted;
    // Same-spin and opposite-spin parts of the correlation energy. For water in 6-31G they add up
    // to -0.128870145884, the value compute_mp2_energy() has to return.
    double e_ss, e_os;
};

const MicroCase kMicroCases[] = {
    {"H2O_631G", water, "6-31G", false, -0.030158034847, -0.098712111037},
    {"H2O_ccpVDZ", water, "cc-pVDZ", false, -0.051529406658, -0.152487594423},
    {"NH2_631G", nh2, "6-31G", true, -0.017692118334, -0.070151610968},
    {"NH2_ccpVDZ", nh2, "cc-pVDZ", true, -0.032618652031, -0.113569577812},
};

class OMP2Micro : public ::testing::TestWithParam<MicroCase> {};

// On unrotated SCF orbitals the first micro step is plain canonical MP2, so its spin components
// can be compared with published-style MP2 output before any optimisation is involved.
TEST_P(OMP2Micro, ScfOrbitalsReproduceCanonicalMP2) {
    auto const& c = GetParam();
    Reference ref(c.mol(), c.basis, c.unrestricted);
    OMP2 o(ref.mol, ref.basis, ref.engine, ref.scf, quiet());
    micro_step_on_scf_orbitals(o);
    EXPECT_NEAR(o.energy_ss, c.e_ss, 1e-8);
    EXPECT_NEAR(o.energy_os, c.e_os, 1e-8);
    EXPECT_NEAR(o.compute_mp2_energy(), c.e_ss + c.e_os, 1e-8);

    // Second-order density corrections: occupied block negative, virtual
    // block positive semidefinite, traces cancel (particle number kept).
    auto check = [](Eigen::MatrixXd const& oo, Eigen::MatrixXd const& vv, const char* spin) {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eo(oo), ev(vv);
        EXPECT_LT(eo.eigenvalues().maxCoeff(), 1e-14) << spin;
        EXPECT_GT(ev.eigenvalues().minCoeff(), -1e-14) << spin;
        EXPECT_NEAR(oo.trace() + vv.trace(), 0.0, 1e-12) << spin;
        // Matrices of zeros would pass the three checks above; this one demands a real correction.
        EXPECT_LT(oo.trace(), -1e-3) << spin;
    };
    check(o.opdm_oo_alpha, o.opdm_vv_alpha, "alpha");
    check(o.opdm_oo_beta, o.opdm_vv_beta, "beta");
}

INSTANTIATE_TEST_SUITE_P(Psi4, OMP2Micro, ::testing::ValuesIn(kMicroCases),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(OMP2Micro, FactorisedAgreesWithExactOnCholeskyReference) {
    SCFConfig cfg = tight();
    cfg.eri_method = "cholesky";
    cfg.cholesky_threshold = 1e-10;
    for (bool unrestricted : {false, true}) {
        Reference ref(unrestricted ? nh2() : water(), "cc-pVDZ", unrestricted, cfg);
        // Both objects share one set of orbitals from the factorised SCF, so what remains in the
        // difference is the treatment of the integrals in the micro step.
        OMP2 ex(ref.mol, ref.basis, ref.engine, ref.scf, quiet());
        OMP2 fa(ref.mol, ref.basis, ref.engine, ref.scf, quiet("cholesky"));
        micro_step_on_scf_orbitals(ex);
        micro_step_on_scf_orbitals(fa);
        EXPECT_NEAR(fa.energy_ss, ex.energy_ss, 1e-7);
        EXPECT_NEAR(fa.energy_os, ex.energy_os, 1e-7);
        EXPECT_LT(max_abs(fa.opdm_oo_alpha - ex.opdm_oo_alpha), 1e-7);
        // One dense block per map on the factorised path, labels all 0.
        EXPECT_EQ(fa.ovov_aa.size(), 1u);
        // Key 0 is the block in which all four irreps are 0.
        EXPECT_EQ(fa.t2_aa.count(0), 1u);
        EXPECT_EQ(fa.reference().mo_irreps_alpha, std::vector<int>(ref.basis.n_basis_functions(), 0));
    }
}

// A hydrogen atom has one alpha electron and no beta electron. There is no pair to correlate, so
// both energies must be exactly 0, and the empty beta range must pass through the step without
// creating blocks.
TEST(OMP2Micro, OneElectronLeavesBetaBlocksEmpty) {
    Molecule h(0, 2);
    h.add_atom(1, 0.0, 0.0, 0.0);
    Reference ref(h, "cc-pVDZ", true);
    OMP2 o(ref.mol, ref.basis, ref.engine, ref.scf, quiet());
    micro_step_on_scf_orbitals(o);
    EXPECT_TRUE(o.ovov_bb.empty());
    EXPECT_TRUE(o.t2_ab.empty());
    EXPECT_EQ(o.energy_ss, 0.0);
    EXPECT_EQ(o.energy_os, 0.0);
    EXPECT_EQ(o.opdm_oo_beta.size(), 0);
}

// Water in C2v: the irrep-blocked path gives the numbers of the C1 run.
TEST(OMP2Symmetry, C2vMatchesC1) {
    Reference sym(water(), "cc-pVDZ", false, tight(), true);
    // Built from sym.mol, so both runs use the very same geometry.
    Reference c1(sym.mol, "cc-pVDZ", false);
    // If the SCF had labelled every orbital 0, the test would compare one C1 run with another and
    // prove nothing.
    ASSERT_NE(sym.scf.mo_irreps_alpha, std::vector<int>(sym.scf.mo_irreps_alpha.size(), 0));
    OMP2 a(sym.mol, sym.basis, sym.engine, sym.scf, quiet(), sym.group, sym.petite);
    OMP2 b(c1.mol, c1.basis, c1.engine, c1.scf, quiet());
    EXPECT_NE(a.symmetrizer, nullptr);
    micro_step_on_scf_orbitals(a);
    micro_step_on_scf_orbitals(b);
    // More than one block shows that the integrals really were split by irrep.
    EXPECT_GT(a.ovov_aa.size(), 1u);
    EXPECT_NEAR(a.energy_ss, b.energy_ss, 1e-10);
    EXPECT_NEAR(a.energy_os, b.energy_os, 1e-10);
    // Eigenvalues are compared and not elements: the symmetric run groups its orbitals by irrep,
    // so order and sign of the orbitals may differ between the runs, while the spectrum does not.
    auto eig = [](Eigen::MatrixXd const& m) {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(m);
        return Eigen::VectorXd(es.eigenvalues());
    };
    EXPECT_LT((eig(a.opdm_oo_alpha) - eig(b.opdm_oo_alpha)).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_LT((eig(a.opdm_vv_alpha) - eig(b.opdm_vv_alpha)).cwiseAbs().maxCoeff(), 1e-10);
    // Grouped by irrep inside each range.
    auto const& lab = a.reference().mo_irreps_alpha;
    // Water has five doubly occupied orbitals, so the labels are sorted separately in positions 0
    // to 4 and from 5 on. A sort across that border would mix occupied and virtual orbitals.
    EXPECT_TRUE(std::is_sorted(lab.begin(), lab.begin() + 5));
    EXPECT_TRUE(std::is_sorted(lab.begin() + 5, lab.end()));

    const MP2Result ra = run_quietly(a);
    const MP2Result rb = run_quietly(b);
    EXPECT_TRUE(ra.converged);
    EXPECT_NEAR(ra.energy_total, rb.energy_total, 1e-8);
    EXPECT_NEAR(ra.energy_total, -76.231673265713, 1e-8);  // psi4 1.3.2, tests/reference/omp2.in
}

// ---------------------------------------------------------------------------
// H2 at 4 bohr with the RHF HOMO/LUMO mixed by +45 degrees (alpha) and -45
// degrees (beta): equal counts, different orbitals.

SCFResult mixed_h2(Reference const& ref) {
    // Only the first two orbital columns of each spin are replaced. Energies, densities and Fock
    // matrices in the copy remain those of the RHF solution and do not belong to the mixed
    // orbitals.
    SCFResult s = ref.scf;
    const double c = std::cos(M_PI / 4), sn = std::sin(M_PI / 4);
    const Eigen::VectorXd homo = ref.scf.C_alpha.col(0), lumo = ref.scf.C_alpha.col(1);
    // Each spin gets an orthogonal 2 by 2 rotation, so its orbitals stay orthonormal. The occupied
    // alpha and beta orbitals overlap by c*c - sn*sn, which is 0 at 45 degrees: the strongest spin
    // separation this pair allows.
    s.C_alpha.col(0) = c * homo + sn * lumo;
    s.C_alpha.col(1) = -sn * homo + c * lumo;
    s.C_beta.col(0) = c * homo - sn * lumo;
    s.C_beta.col(1) = sn * homo + c * lumo;
    return s;
}

TEST(OMP2BrokenSymmetry, OppositeSpinUsesBetaOrbitals) {
    Reference ref(test_support::h2_z(4.0), "cc-pVDZ", false);
    OMP2 o(ref.mol, ref.basis, ref.engine, mixed_h2(ref), quiet());
    // Both spins hold one electron, so comparing electron counts cannot reveal the open shell; the
    // orbitals themselves have to be looked at.
    EXPECT_FALSE(o.is_restricted());
    micro_step_on_scf_orbitals(o);
    // Plain loop over the pseudocanonical orbitals of the micro step.
    auto const& r = o.reference();
    const int n = static_cast<int>(ref.basis.n_basis_functions());
    auto const& eri = ref.engine->compute_eri();
    // The micro step's own orbitals and energies must be used, because the RHF energies copied
    // into the input do not fit the mixed orbitals.
    const Eigen::MatrixXd Ca = r.C_alpha, Cb = r.C_beta;
    double e_os = 0.0;
    // Orbital 0 is the single occupied one in each spin, so the virtual orbitals start at 1.
    for (int a = 1; a < n; ++a)
        for (int b = 1; b < n; ++b) {
            // The integral (0a|0b), with the first pair from alpha and the second from beta
            // orbitals. Using alpha orbitals for both would give a different number. With 10
            // functions this takes 81 virtual pairs times 10000 terms, small enough for a direct
            // sum.
            double v = 0.0;
            for (int p = 0; p < n; ++p)
                for (int q = 0; q < n; ++q)
                    for (int s = 0; s < n; ++s)
                        for (int t = 0; t < n; ++t)
                            v += Ca(p, 0) * Ca(q, a) * Cb(s, 0) * Cb(t, b) * eri(p, q, s, t);
            // Occupied minus virtual energies make the denominator negative, so each term lowers
            // the energy.
            e_os += v * v /
                    (r.orbital_energies_alpha(0) + r.orbital_energies_beta(0) - r.orbital_energies_alpha(a) -
                     r.orbital_energies_beta(b));
        }
    EXPECT_NEAR(o.energy_os, e_os, 1e-10);
    EXPECT_NEAR(o.energy_ss, 0.0, 1e-20);  // one electron per spin
}

TEST(OMP2BrokenSymmetry, ReachesSpinPolarisedMinimum) {
    Reference ref(test_support::h2_z(4.0), "cc-pVDZ", false);
    MP2Config cfg = quiet();
    // The default limit of 50 iterations is raised for this start, which lies far from the
    // minimum.
    cfg.max_iterations = 200;
    OMP2 o(ref.mol, ref.basis, ref.engine, mixed_h2(ref), cfg);
    const MP2Result r = run_quietly(o);
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.energy_total, -1.002400211858, 1e-8);  // psi4 1.3.2 UHF-based OMP2, tests/reference/omp2.in
}

// ---------------------------------------------------------------------------
// Full optimisation against psi4 1.3.2 conventional OMP2 (tests/reference/omp2.in).

struct OptCase {
    const char* name;
    std::function<Molecule()> mol;
    const char* basis;
    bool unrestricted;
    double e_total;
};

const OptCase kOptCases[] = {
    {"H2O_631G", water, "6-31G", false, -76.113626327226},
    {"H2O_ccpVDZ", water, "cc-pVDZ", false, -76.231673265713},
    {"NH2_631G", nh2, "6-31G", true, -55.619876919383},
    {"NH2_ccpVDZ", nh2, "cc-pVDZ", true, -55.713758006038},
};

class OMP2Energy : public ::testing::TestWithParam<OptCase> {};

// Runs the whole optimisation from SCF orbitals, then checks that the parts of the result agree
// with each other and that the orbitals are still orthonormal.
TEST_P(OMP2Energy, MatchesPsi4) {
    auto const& c = GetParam();
    Reference ref(c.mol(), c.basis, c.unrestricted);
    OMP2 o(ref.mol, ref.basis, ref.engine, ref.scf, quiet());
    EXPECT_EQ(o.is_restricted(), !c.unrestricted);
    const MP2Result r = run_quietly(o);
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.energy_total, c.e_total, 1e-8);
    EXPECT_NEAR(r.energy_mp2_ss + r.energy_mp2_os, r.energy_mp2_corr, 1e-12);
    // energy_scf is the reference energy of the optimised orbitals, not the SCF minimum. For water
    // in 6-31G, -75.983185168400 plus the correlation part -0.130441158825 gives the total
    // -76.113626327.
    EXPECT_NEAR(r.energy_scf + r.energy_mp2_corr, r.energy_total, 1e-12);
    EXPECT_LT(r.energy_total, ref.scf.energy_total);
    // The returned orbitals stay orthonormal.
    const Eigen::MatrixXd S = ref.engine->compute_overlap();
    const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(S.rows(), S.cols());
    // Orthonormality holds in the metric of the overlap matrix, hence S between the two orbital
    // factors.
    EXPECT_LT(max_abs(r.C_alpha.transpose() * S * r.C_alpha - I), 1e-10);
    EXPECT_LT(max_abs(r.C_beta.transpose() * S * r.C_beta - I), 1e-10);
}

INSTANTIATE_TEST_SUITE_P(Psi4, OMP2Energy, ::testing::ValuesIn(kOptCases),
                         [](auto const& info) { return std::string(info.param.name); });

// An ROHF start reaches the same stationary point as the UHF start.
TEST(OMP2EnergyStart, RohfStartMatchesPsi4) {
    Molecule m = nh2();
    BasisSet basis("6-31G", m, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(m, basis);
    // NH2 has nine electrons: five alpha and four beta.
    ROHF rohf(m, basis, engine, nullptr, nullptr, 5, 4, tight());
    const SCFResult scf = rohf.compute();
    ASSERT_TRUE(scf.converged);
    MP2Config cfg = quiet();
    cfg.max_iterations = 200;  // about 70 from the ROHF orbitals
    OMP2 o(m, basis, engine, scf, cfg);
    // ROHF shares one set of orbitals between the spins, but the electron counts differ, so the
    // run must still be treated as unrestricted.
    EXPECT_FALSE(o.is_restricted());
    const MP2Result r = run_quietly(o);
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.energy_total, -55.619876919383, 1e-8);  // psi4 1.3.2 (UHF start), tests/reference/omp2.in
}

TEST(OMP2EnergyStart, StepsBeforeComputeUseTheHeldOrbitals) {
    Reference ref(water(), "6-31G", false);
    OMP2 o(ref.mol, ref.basis, ref.engine, ref.scf, quiet());
    // The generalised Fock matrix is built from the results of a micro step, so asking for it on a
    // fresh object is an error in call order.
    EXPECT_THROW(o.build_generalized_fock(), std::logic_error);
    CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
    // Unlike the helper above, nothing sets the work orbitals here; the step has to fall back on
    // the orbitals the object was built with.
    o.execute_micro_iterations();
    EXPECT_NEAR(o.energy_ss + o.energy_os, -0.030158034847 - 0.098712111037, 1e-8);  // canonical MP2, psi4
    o.build_generalized_fock();
    EXPECT_EQ(o.GF_alpha.rows(), static_cast<Eigen::Index>(ref.basis.n_basis_functions()));
}

// Tight thresholds: the reference energy of the optimised orbitals and the
// spin components (psi4 "REF Energy", "Alpha-Alpha + Beta-Beta", "Alpha-Beta").
TEST(OMP2EnergyTight, ComponentsMatchPsi4) {
    struct Row {
        std::function<Molecule()> mol;
        bool unrestricted;
        double e_ref, e_ss, e_os;
    };
    const Row rows[] = {
        {water, false, -75.983185168400, -0.030560743105, -0.099880415720},
        {nh2, true, -55.530939143509, -0.017909925214, -0.071027850659},
    };
    for (auto const& row : rows) {
        Reference ref(row.mol(), "6-31G", row.unrestricted);
        MP2Config cfg = quiet();
        // At the stationary point an error in the orbitals changes the total energy only to second
        // order, but its separate parts to first order. Comparing the components therefore needs a
        // much smaller gradient than comparing totals.
        cfg.energy_threshold = 1e-11;
        cfg.gradient_threshold = 1e-7;
        // The DIIS-extrapolated gradient makes the open-shell tail slow
        // (about 115 iterations for NH2).
        cfg.max_iterations = 200;
        OMP2 o(ref.mol, ref.basis, ref.engine, ref.scf, cfg);
        const MP2Result r = run_quietly(o);
        EXPECT_TRUE(r.converged);
        EXPECT_NEAR(r.energy_scf, row.e_ref, 1e-7);
        EXPECT_NEAR(r.energy_mp2_ss, row.e_ss, 1e-7);
        EXPECT_NEAR(r.energy_mp2_os, row.e_os, 1e-7);
    }
}

TEST(OMP2EnergyTight, CholeskyAgreesWithExact) {
    SCFConfig cfg = tight();
    cfg.eri_method = "cholesky";
    cfg.cholesky_threshold = 1e-10;
    for (bool open : {false, true}) {
        Reference ref(open ? nh2() : water(), open ? "6-31G" : "cc-pVDZ", open, cfg);
        OMP2 ex(ref.mol, ref.basis, ref.engine, ref.scf, quiet());
        OMP2 fa(ref.mol, ref.basis, ref.engine, ref.scf, quiet("cholesky"));
        // Two complete optimisations are compared, so the factorised gradient and Fock build are
        // tested here along with the energy.
        const MP2Result a = run_quietly(ex), b = run_quietly(fa);
        EXPECT_TRUE(b.converged) << open;
        EXPECT_NEAR(b.energy_total, a.energy_total, 1e-7) << open;
    }
}

// Open shell in C2v: blocked alpha-alpha terms plus the label-tested dense
// open-shell terms give the C1 energy.
TEST(OMP2Symmetry, OpenShellC2vMatchesPsi4) {
    Reference sym(nh2(), "6-31G", true, tight(), true);
    // Guards against a run without symmetry, where the blocked code would see a single irrep.
    ASSERT_NE(sym.scf.mo_irreps_beta, std::vector<int>(sym.scf.mo_irreps_beta.size(), 0));
    OMP2 o(sym.mol, sym.basis, sym.engine, sym.scf, quiet(), sym.group, sym.petite);
    const MP2Result r = run_quietly(o);
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.energy_total, -55.619876919383, 1e-8);  // psi4 1.3.2 (C1), tests/reference/omp2.in
}

// ---------------------------------------------------------------------------
// Orbital gradient at iteration 0 against central differences of the energy
// functional under exp(K) applied to the orbitals of the micro step.

class OMP2Gradient : public ::testing::TestWithParam<bool> {};

// Takes the analytic gradient, then moves along one rotation at a time by +h and -h and compares
// the slope of the energy. Closed and open shells use the same code with different vector lengths.
TEST_P(OMP2Gradient, MatchesCentralDifferences) {
    const bool open = GetParam();
    Reference ref(open ? nh2() : water(), "6-31G", open);
    OMP2 o(ref.mol, ref.basis, ref.engine, ref.scf, quiet());
    micro_step_on_scf_orbitals(o);
    DIIS da(6), db(6);
    o.execute_macro_iterations(da, db, 0);
    // A copy, because the object's own gradient is working state.
    const Eigen::VectorXd g = o.orbital_gradient;
    EXPECT_LT((g - o.stationarity_gradient).cwiseAbs().maxCoeff(), 1e-12);  // no extrapolation at iteration 0
    const Eigen::MatrixXd Ca = o.C_alpha_work, Cb = o.C_beta_work;
    // Virtual times occupied per spin, alpha first. Both molecules have 13 functions in 6-31G: NH2
    // gives 40 + 36 = 76 entries, while closed-shell water has one shared set of 40.
    ASSERT_EQ(g.size(), open ? 5 * 8 + 4 * 9 : 5 * 8);
    // The error of a central difference falls with h squared, here around 1e-8, which stays below
    // the 1e-7 allowed.
    const double h = 1e-4;
    // Shared rotations move both spins: the derivative is twice the entry.
    const double factor = open ? 1.0 : 2.0;
    double worst = 0.0;
    for (Eigen::Index k = 0; k < g.size(); ++k) {
        double e[2];
        for (int sgn = 0; sgn < 2; ++sgn) {
            // Rotations change the work orbitals in place, so both spins are reset before each
            // displacement; otherwise the steps would pile up.
            o.C_alpha_work = Ca;
            o.C_beta_work = Cb;
            Eigen::VectorXd step = Eigen::VectorXd::Zero(g.size());
            // e[0] belongs to +h and e[1] to -h, which fixes the sign of the difference below.
            step(k) = sgn ? -h : h;
            o.apply_orbital_rotation(step);
            CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
            e[sgn] = o.evaluate_energy();
        }
        const double fd = (e[0] - e[1]) / (2 * h);
        worst = std::max(worst, std::abs(fd - factor * g(k)));
        EXPECT_NEAR(fd, factor * g(k), 1e-7) << "entry " << k;
    }
    EXPECT_GT(g.norm(), 1e-3);  // the SCF orbitals are not OMP2-stationary
}

INSTANTIATE_TEST_SUITE_P(Spin, OMP2Gradient, ::testing::Values(false, true),
                         [](auto const& info) { return std::string(info.param ? "NH2_UHF" : "H2O_RHF"); });

// ---------------------------------------------------------------------------
// Steps, rotations and small operations.

TEST(OMP2Steps, RotationCapsAndOpdm) {
    Reference ref(nh2(), "6-31G", true);
    OMP2 o(ref.mol, ref.basis, ref.engine, ref.scf, quiet());
    EXPECT_FALSE(o.is_restricted());
    micro_step_on_scf_orbitals(o);
    // The combined density is offered for the restricted case only, so an open-shell object
    // refuses.
    EXPECT_THROW(o.build_opdm(), std::invalid_argument);
    EXPECT_EQ(o.compute_soscf_step().size(), 0);  // no gradient yet

    const Eigen::MatrixXd Ca = o.C_alpha_work, Cb = o.C_beta_work;
    // The length covers both spins, 40 alpha plus 36 beta rotations. Entries this small must leave
    // the orbitals bit for bit as they were.
    Eigen::VectorXd tiny = Eigen::VectorXd::Constant(76, 1e-15);
    o.apply_orbital_rotation(tiny);
    EXPECT_EQ(max_abs(o.C_alpha_work - Ca), 0.0);
    EXPECT_EQ(max_abs(o.C_beta_work - Cb), 0.0);
    // A step shorter than the alpha rotations is refused before anything moves.
    try {
        o.apply_orbital_rotation(Eigen::VectorXd::Constant(39, 0.1));
        ADD_FAILURE() << "short step taken";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "OMP2::apply_orbital_rotation: step has 39 entries, at least 40 expected");
    }
    EXPECT_EQ(max_abs(o.C_alpha_work - Ca), 0.0);

    DIIS da(6), db(6);
    // Run once to set up the state that the step needs; its gradient is then replaced by a
    // hand-made one.
    o.execute_macro_iterations(da, db, 0);
    o.orbital_gradient.setZero();
    // One huge entry shows three rules at once: the step runs against the gradient, its largest
    // element is limited to 0.15, and the diagonal Hessian never drops below 0.5.
    o.orbital_gradient(3) = 100.0;
    const Eigen::VectorXd step = o.compute_soscf_step();
    EXPECT_LT(step(3), 0.0);
    EXPECT_DOUBLE_EQ(step.cwiseAbs().maxCoeff(), 0.15);
    EXPECT_EQ(o.hessian_diag.size(), step.size());
    EXPECT_GE(o.hessian_diag.minCoeff(), 0.5);

    o.apply_orbital_rotation(step);
    const Eigen::MatrixXd S = ref.engine->compute_overlap();
    const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(S.rows(), S.cols());
    EXPECT_LT(max_abs(o.C_alpha_work.transpose() * S * o.C_alpha_work - I), 1e-12);
    EXPECT_LT(max_abs(o.C_beta_work.transpose() * S * o.C_beta_work - I), 1e-12);
    // Separate spins: an alpha-only step leaves the beta orbitals alone.
    EXPECT_GT(max_abs(o.C_alpha_work - Ca), 1e-3);
    EXPECT_EQ(max_abs(o.C_beta_work - Cb), 0.0);

    std::vector<Eigen::MatrixXd> f, e;
    // Empty lists leave nothing to extrapolate and are refused.
    EXPECT_THROW(o.extrapolate_diis(f, e), std::invalid_argument);
}

// Orthogonal errors of squared norms 1 and 4 weigh the Fock matrices 4/5 and 1/5; lists
// longer than the driver's window of 6 lose their oldest entries first.
TEST(OMP2Steps, ListDiisExtrapolatesAndKeepsTheWindow) {
    Reference ref(water(), "STO-3G", false);
    OMP2 o(ref.mol, ref.basis, ref.engine, ref.scf, quiet());
    Eigen::MatrixXd F0(2, 2), F1(2, 2), e0 = Eigen::MatrixXd::Zero(2, 2), e1 = e0;
    F0 << 1, 2, 2, 3;
    F1 << -1, 0, 0, 5;
    e0(0, 0) = 1.0;
    e1(0, 1) = 2.0;
    std::vector<Eigen::MatrixXd> f{F0, F1}, e{e0, e1};
    // Minimising c0*c0 + 4*c1*c1 with c0 + c1 = 1 gives c0 = 0.8 and c1 = 0.2. The expected matrix
    // is therefore 0.6, 1.6 in the first row and 1.6, 3.4 in the second.
    EXPECT_LT(max_abs(o.extrapolate_diis(f, e) - (0.8 * F0 + 0.2 * F1)), 1e-14);
    EXPECT_EQ(f.size(), 2u);

    // Two junk entries in front of the same six: the result is that of the six alone.
    std::vector<Eigen::MatrixXd> f6, e6;
    for (int k = 0; k < 6; ++k) {
        Eigen::MatrixXd ek = Eigen::MatrixXd::Zero(2, 2);
        // Places the errors over the four elements; k = 4, for example, puts 5 in row 0, column 1.
        // Six errors in four elements cannot be linearly independent, so the solver also meets a
        // singular system.
        ek(k % 2, k / 3) = 1.0 + k;
        f6.push_back(Eigen::MatrixXd::Constant(2, 2, k));
        e6.push_back(ek);
    }
    std::vector<Eigen::MatrixXd> f8 = f6, e8 = e6;
    // Front means oldest. The value 100 lies far outside the 0 to 5 of the real entries.
    f8.insert(f8.begin(), 2, Eigen::MatrixXd::Constant(2, 2, 100.0));
    e8.insert(e8.begin(), 2, Eigen::MatrixXd::Constant(2, 2, 1e-3));
    const Eigen::MatrixXd want = o.extrapolate_diis(f6, e6);
    EXPECT_LT(max_abs(o.extrapolate_diis(f8, e8) - want), 1e-13);
    // The caller's lists are shortened in place, matrices and errors together, and the former
    // third entry is now at the front.
    EXPECT_EQ(f8.size(), 6u);
    EXPECT_EQ(e8.size(), 6u);
    EXPECT_EQ(f8.front()(0, 0), 0.0);

    // One matrix without an error, and below it two matrices of different shape: both lists have
    // to match entry by entry.
    std::vector<Eigen::MatrixXd> one{F0}, short_errors{};
    EXPECT_THROW(o.extrapolate_diis(one, short_errors), std::invalid_argument);
    std::vector<Eigen::MatrixXd> mixed{F0, Eigen::MatrixXd::Zero(3, 3)}, errs{e0, e1};
    EXPECT_THROW(o.extrapolate_diis(mixed, errs), std::invalid_argument);
}

// compute() feeds the driver's own windows; reset_diis empties them.
TEST(OMP2Steps, ResetDiisEmptiesTheDriverWindows) {
    Reference ref(nh2(), "STO-3G", true);
    OMP2 o(ref.mol, ref.basis, ref.engine, ref.scf, quiet());
    const MP2Result first = run_quietly(o);
    EXPECT_GE(o.diis_alpha().size(), 1);
    EXPECT_GE(o.diis_beta().size(), 1);
    // A converged run may take more iterations than the window holds, so the size is bounded and
    // not tied to the iteration count.
    EXPECT_LE(o.diis_alpha().size(), OMP2::kDiisVectors);
    o.reset_diis();
    EXPECT_EQ(o.diis_alpha().size(), 0);
    EXPECT_EQ(o.diis_beta().size(), 0);
    EXPECT_TRUE(first.converged);
}

TEST(OMP2Steps, SymmetryMaskZeroesMixedIrreps) {
    Reference sym(water(), "6-31G", false, tight(), true);
    OMP2 o(sym.mol, sym.basis, sym.engine, sym.scf, quiet(), sym.group, sym.petite);
    micro_step_on_scf_orbitals(o);
    DIIS da(6), db(6);
    o.execute_macro_iterations(da, db, 0);
    auto const& lab = o.reference().mo_irreps_alpha;
    // Counts the forbidden entries, so the test cannot pass merely because no pair of orbitals had
    // different labels.
    int zeroed = 0;
    for (int a = 0; a < 8; ++a)
        for (int i = 0; i < 5; ++i)
            if (lab[5 + a] != lab[i]) {
                // The occupied index runs fastest: a = 1 and i = 2 is entry 7. Exactly 0 is
                // required, because a rotation between irreps would break the blocks the next step
                // relies on.
                EXPECT_EQ(o.orbital_gradient(a * 5 + i), 0.0);
                ++zeroed;
            }
    EXPECT_GT(zeroed, 0);
    // In the closed-shell case alpha and beta contribute equally, hence the factor 2.
    EXPECT_NEAR(o.build_opdm().trace(), 2.0 * o.opdm_oo_alpha.trace(), 1e-14);
}

// ---------------------------------------------------------------------------
// Report text.

TEST(OMP2Report, BannerIterationLinesAndDebugText) {
    Reference ref(water(), "6-31G", false);
    const std::string banner =
        "\n========================================================\n"
        "      Orbital-Optimized MP2 (OMP2)\n"
        "      Macro-Micro Robust L-BFGS with Dynamic Shift\n"
        "========================================================\n";
    {
        MP2Config cfg = quiet();
        // No iteration at all: only the banner is printed, the energies keep their start value
        // 1e99, and the input orbitals are returned untouched.
        cfg.max_iterations = 0;
        OMP2 o(ref.mol, ref.basis, ref.engine, ref.scf, cfg);
        CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        const MP2Result r = o.compute();
        EXPECT_EQ(cap.str(), banner);
        EXPECT_EQ(r.energy_total, 1e99);
        EXPECT_EQ(r.energy_scf, 1e99);
        EXPECT_EQ(r.energy_mp2_corr, 0.0);
        EXPECT_FALSE(r.converged);
        EXPECT_EQ(r.iterations, 0);
        EXPECT_EQ(max_abs(r.C_alpha - ref.scf.C_alpha), 0.0);
    }
    {
        MP2Config cfg = quiet();
        cfg.max_iterations = 2;
        OMP2 o(ref.mol, ref.basis, ref.engine, ref.scf, cfg);
        CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        const MP2Result r = o.compute();
        const std::string out = cap.str();
        // rfind with position 0 can match only at the start, so this is a prefix test. It has to
        // hold before the banner is cut off below.
        ASSERT_EQ(out.rfind(banner, 0), 0u);
        const std::regex line(R"(   0    -76\.\d{8}    -0\.\d{8}    \d\.\d\de[-+]\d\d\n   1    -76\.\d{8}    -0\.\d{8}    \d\.\d\de[-+]\d\d\n)");
        const std::string rest = out.substr(banner.size());
        // The (ia|jb) transform reports its two statistics lines at every level.
        EXPECT_NE(rest.find("  [TBLIS] Dense-to-Slice OOVV Selesai! (1 blok non-zero)\n"), std::string::npos);
        EXPECT_EQ(rest.find("[DEBUG]"), std::string::npos);
        std::string lines;
        std::istringstream in(rest);
        // Drops the bracketed transform messages and keeps the iteration table, putting back the
        // newline that getline removes.
        for (std::string l; std::getline(in, l);)
            if (l.rfind("  [", 0) != 0) lines += l + "\n";
        // regex_match must consume the whole text, so an additional or missing table line fails as
        // well.
        EXPECT_TRUE(std::regex_match(lines, line)) << lines;
        EXPECT_FALSE(r.converged);
        EXPECT_EQ(r.iterations, 2);
    }
    {
        MP2Config cfg = quiet();
        cfg.print_level = 1;
        cfg.max_iterations = 1;
        OMP2 o(ref.mol, ref.basis, ref.engine, ref.scf, cfg);
        CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        o.compute();
        const std::string out = cap.str();
        EXPECT_NE(out.find("  [DEBUG] Memulai Transformasi Integral OOVV (GEMM Harvesting)...\n"), std::string::npos);
        const auto p1 = out.find("  [DEBUG] Memulai evaluasi Z-Vector O(N^5) MO-Driven (Irrep-Blocked TBLIS)...\n");
        const auto p2 = out.find("  [DEBUG] Evaluasi Z-Vector Irrep-Blocked Selesai!\n");
        ASSERT_NE(p1, std::string::npos);
        // A failed find gives npos, the largest value, which would pass the order check below;
        // both positions are therefore asserted first.
        ASSERT_NE(p2, std::string::npos);
        EXPECT_LT(p1, p2);
    }
    {
        SCFConfig scfg = tight();
        scfg.eri_method = "cholesky";
        // The SCF is repeated with factorised integrals to bring up the density-fitting branch and
        // its own message.
        Reference chol(water(), "6-31G", false, scfg);
        MP2Config cfg = quiet("cholesky");
        cfg.print_level = 1;
        cfg.max_iterations = 1;
        OMP2 o(chol.mol, chol.basis, chol.engine, chol.scf, cfg);
        CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        o.compute();
        const std::string out = cap.str();
        EXPECT_NE(out.find("  [DEBUG] Memulai evaluasi Z-Vector O(N^4) Density Fitting/Cholesky...\n"),
                  std::string::npos);
        // The blocked four-index branch must not run as well.
        EXPECT_EQ(out.find("Irrep-Blocked"), std::string::npos);
    }
}

}  // namespace
