// FCIDUMP layout, ordering and cut-off with integrals made up for the purpose,
// then files exported from SCF orbitals and read back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/scf/fcidump.hpp"
#include "nivra/scf/rhf.hpp"
#include "scf/fcidump_reader.hpp"
#include "common/test_support.hpp"

using Tensor4 = Eigen::Tensor<double, 4>;

namespace {

// The process id keeps test binaries running side by side from overwriting each other's files.
// Within one process only the stem tells files apart, so two tests must not need the same stem at
// the same time.
std::string temp_file(std::string const& stem) {
    return testing::TempDir() + "nivra_" + stem + "_" + std::to_string(getpid()) + ".fcidump";
}

// Random repulsion-like tensor with values between -1 and 1. One number is drawn per unique
// quartet and copied to its permutations, so the eightfold symmetry holds exactly and the same
// seed gives the same tensor again within a build.
Tensor4 symmetric_tensor(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Tensor4 g(n, n, n, n);
    for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q)
            for (int r = 0; r < n; ++r)
                for (int s = 0; s <= r; ++s) {
                    // p(p+1)/2 + q numbers the pairs with p >= q, and a quartet is kept only if
                    // its first pair is not the lower one. Pair (1,0) is 1 and (1,1) is 2, so
                    // (10|11) is skipped and its value comes from (11|10).
                    if (p * (p + 1) / 2 + q < r * (r + 1) / 2 + s) continue;
                    double const v = u(rng);
                    // The eight permutations allowed for real orbitals. When indices coincide some
                    // of them name the same element, which then just receives the same v again.
                    for (auto const& t : {std::array<int, 4>{p, q, r, s}, {q, p, r, s}, {p, q, s, r},
                                          {q, p, s, r}, {r, s, p, q}, {s, r, p, q}, {r, s, q, p},
                                          {s, r, q, p}})
                        g(t[0], t[1], t[2], t[3]) = v;
                }
    return g;
}

}  // namespace

TEST(FCIDUMP, OneOrbitalFileByteForByte) {
    std::string const f = temp_file("one");
    Tensor4 g(1, 1, 1, 1);
    g(0, 0, 0, 0) = 0.5;
    Eigen::MatrixXd h(1, 1);
    h(0, 0) = -1.25;
    // Capturing has to start before the call because the progress messages are compared too.
    testing::internal::CaptureStdout();
    // One alpha and one beta electron give NELEC=2 and MS2=0. In the expected text labels count
    // from 1, and zeros mark the one-electron line (1 1 0 0) and the constant term (0 0 0 0).
    nivra::write_fcidump(f, h, g, 0.7, 1, 1, 1e-10);
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fcidump_test::slurp(f),
              "&FCI NORB=   1, NELEC=   2, MS2= 0,\n"
              " ORBSYM=1,\n"
              " ISYM=1,\n"
              "&END\n"
              "    5.000000000000e-01    1    1    1    1\n"
              "   -1.250000000000e+00    1    1    0    0\n"
              "    7.000000000000e-01    0    0    0    0\n");
    EXPECT_EQ(out,
              "[FCIDUMP] Mengekspor integral 2-elektron...\n"
              "[FCIDUMP] Mengekspor integral 1-elektron (Core Hamiltonian)...\n"
              "[FCIDUMP] Ekspor sukses! File tersimpan di: " + f + "\n");
    std::remove(f.c_str());
}

TEST(FCIDUMP, HeaderCarriesElectronCountsAndSpin) {
    struct Case {
        int norb, na, nb;
        std::string first, second;
    };
    // MS2 is alpha minus beta, not the multiplicity: 3 and 1 electrons give NELEC=4, MS2=2. The
    // 12-orbital row checks that two-digit numbers stay within the four-character field.
    std::vector<Case> cases = {
        {2, 1, 1, "&FCI NORB=   2, NELEC=   2, MS2= 0,", " ORBSYM=1,1,"},
        {3, 2, 1, "&FCI NORB=   3, NELEC=   3, MS2= 1,", " ORBSYM=1,1,1,"},
        {4, 3, 1, "&FCI NORB=   4, NELEC=   4, MS2= 2,", " ORBSYM=1,1,1,1,"},
        {12, 5, 5, "&FCI NORB=  12, NELEC=  10, MS2= 0,", " ORBSYM=1,1,1,1,1,1,1,1,1,1,1,1,"},
    };
    for (auto const& c : cases) {
        std::string const f = temp_file("hdr");
        testing::internal::CaptureStdout();
        nivra::write_fcidump(f, Eigen::MatrixXd::Identity(c.norb, c.norb), symmetric_tensor(c.norb, 1), 0.0,
                             c.na, c.nb);
        testing::internal::GetCapturedStdout();
        auto d = fcidump_test::read(f, c.norb);
        // An assertion, because the lines below index header[0] to header[3].
        ASSERT_EQ(d.header.size(), 4u);
        EXPECT_EQ(d.header[0], c.first);
        EXPECT_EQ(d.header[1], c.second);
        EXPECT_EQ(d.header[2], " ISYM=1,");
        EXPECT_EQ(d.header[3], "&END");
        std::remove(f.c_str());
    }
}

TEST(FCIDUMP, UniqueQuartetsRebuildTheTensorsInOrder) {
    int const n = 4;
    Tensor4 g = symmetric_tensor(n, 5);
    // Exact zeros are left out even with a cut-off of 0; tiny values only below it.
    g(1, 0, 1, 0) = g(0, 1, 1, 0) = g(1, 0, 0, 1) = g(0, 1, 0, 1) = 0.0;
    // With p = q and r = s, swapping inside a pair changes nothing, so these two elements are the
    // whole symmetry class of (33|22).
    g(3, 3, 2, 2) = g(2, 2, 3, 3) = 1e-13;
    Eigen::MatrixXd h = Eigen::MatrixXd::Random(n, n);
    // eval() builds the sum in a temporary first. Assigning straight to h would overwrite elements
    // that the transpose still has to read.
    h = (h + h.transpose()).eval();
    h(2, 1) = h(1, 2) = 0.0;
    std::string const f = temp_file("order");
    testing::internal::CaptureStdout();
    nivra::write_fcidump(f, h, g, -3.5, 2, 2, 0.0);
    testing::internal::GetCapturedStdout();
    auto d = fcidump_test::read(f, n);
    // 55 unique quartets for 4 orbitals, one of them zero; 10 pairs, one zero.
    EXPECT_EQ(d.lines.size(), 54u + 9u + 1u);
    EXPECT_EQ(d.core_lines, 1);
    // Exact comparison is possible because -3.5 survives both the 12-decimal text and the binary
    // conversion unchanged. The constant term must also be the last line.
    EXPECT_EQ(d.lines.back().value, -3.5);
    // Compares all 256 elements and not just the written ones, so a value read from one line has
    // to reappear at its permutations, and the omitted zeros have to come back as zeros.
    double max_dg = 0.0;
    for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q)
            for (int r = 0; r < n; ++r)
                for (int s = 0; s < n; ++s) max_dg = std::max(max_dg, std::abs(d.g(p, q, r, s) - g(p, q, r, s)));
    EXPECT_LT(max_dg, 1e-12);  // 12 decimals in scientific notation
    EXPECT_LT((d.h - h).cwiseAbs().maxCoeff(), 1e-12);
    // Labels: p >= q, r >= s, pq >= rs, in p, q, r, s nesting order; then i >= j.
    long prev = -1;
    // Declared outside the loop because its final value, the number of two-electron lines before
    // the first line with r = 0, is checked afterwards.
    std::size_t k = 0;
    for (; k < d.lines.size() && d.lines[k].r != 0; ++k) {
        auto const& l = d.lines[k];
        EXPECT_GE(l.p, l.q);
        EXPECT_GE(l.r, l.s);
        // Labels start at 1 here, so the pair number is p(p-1)/2 + q: (2,1) gives 2 and (2,2)
        // gives 3.
        EXPECT_GE(l.p * (l.p - 1) / 2 + l.q, l.r * (l.r - 1) / 2 + l.s);
        // Packs the labels as base-8 digits; they reach 4 at most, so comparing keys is the same
        // as comparing p, q, r, s in turn. 2 1 1 1 becomes 1097 and 2 1 2 1 becomes 1105.
        // Requiring a strict increase also rules out duplicates.
        long const key = ((l.p * 8L + l.q) * 8 + l.r) * 8 + l.s;
        EXPECT_GT(key, prev);
        prev = key;
    }
    EXPECT_EQ(k, 54u);
    // With the usual cut-off the 1e-13 integral goes as well.
    testing::internal::CaptureStdout();
    // Written to the same path again, so the count below also requires that the earlier contents
    // are replaced and not appended to.
    nivra::write_fcidump(f, h, g, -3.5, 2, 2, 1e-10);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fcidump_test::read(f, n).lines.size(), 53u + 9u + 1u);
    std::remove(f.c_str());
}

TEST(FCIDUMP, LineShapeIsFixedWidth) {
    int const n = 3;
    std::string const f = temp_file("shape");
    testing::internal::CaptureStdout();
    nivra::write_fcidump(f, Eigen::MatrixXd::Identity(n, n) * -2.0, symmetric_tensor(n, 9), 9.25, 3, 3);
    testing::internal::GetCapturedStdout();
    std::istringstream in(fcidump_test::slurp(f));
    std::string line;
    // Steps over the four header lines, which do not share the fixed width.
    for (int i = 0; i < 4; ++i) std::getline(in, line);
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // 22 characters for the value plus four labels of 5 give 42. A minus sign takes one of the
        // leading blanks, so negative values keep the width. Index 22 is the first character after
        // the value.
        ASSERT_EQ(line.size(), 42u) << line;
        EXPECT_EQ(line[22], ' ');
        EXPECT_NE(line.find("e", 0), std::string::npos);
    }
    // Without this the test would pass on a file holding nothing but a header.
    EXPECT_GT(count, 0);
    std::remove(f.c_str());
}

TEST(FCIDUMP, EverythingBelowCutoffLeavesTheCoreLine) {
    std::string const f = temp_file("cut");
    Tensor4 g(2, 2, 2, 2);
    g.setConstant(1e-12);
    testing::internal::CaptureStdout();
    // Both sets of integrals lie under the cut of 1e-10 in magnitude, the repulsion ones by a
    // factor of 100 and the one-electron ones by 10.
    nivra::write_fcidump(f, Eigen::MatrixXd::Constant(2, 2, -1e-11), g, 1.0, 1, 1, 1e-10);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fcidump_test::slurp(f),
              "&FCI NORB=   2, NELEC=   2, MS2= 0,\n ORBSYM=1,1,\n ISYM=1,\n&END\n"
              "    1.000000000000e+00    0    0    0    0\n");
    std::remove(f.c_str());
}

TEST(FCIDUMP, UnopenableFileReportsOnStandardError) {
    Tensor4 g(1, 1, 1, 1);
    g.setConstant(1.0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_THROW(nivra::write_fcidump("/nonexistent-dir/FCIDUMP", Eigen::MatrixXd::Ones(1, 1), g, 0.0, 1, 1),
                 std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ERROR] Gagal membuka file untuk menulis FCIDUMP: /nonexistent-dir/FCIDUMP\n");
    // Nothing on standard output means that the failure is raised before the first progress
    // message.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(FCIDUMP, FailedWriteIsNotReportedAsSuccess) {
    // On Linux /dev/full can be opened but writing to it fails with "no space left". As file
    // output is buffered, the error may surface only at the final flush, a later point than in the
    // unopenable case.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    Tensor4 g = symmetric_tensor(3, 2);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_THROW(nivra::write_fcidump("/dev/full", Eigen::MatrixXd::Ones(3, 3), g, 0.0, 1, 1), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR] Gagal menulis FCIDUMP: /dev/full\n");
    // Progress messages may already have been printed by then, so only the absence of the success
    // message is required.
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Ekspor sukses"), std::string::npos);
}

TEST(FCIDUMP, RefusesMismatchedIntegralShapes) {
    Tensor4 g(2, 2, 2, 2);
    g.setZero();
    // Three orbitals in h against two in g. The type expected is std::invalid_argument, which does
    // not derive from the std::runtime_error used for file failures.
    EXPECT_THROW(nivra::write_fcidump(temp_file("bad"), Eigen::MatrixXd::Ones(3, 3), g, 0.0, 1, 1),
                 std::invalid_argument);
}

// ---------------------------------------------------------------------------
// From an SCF solution.

namespace {

// H2 in a minimal basis: the RHF orbitals are fixed by symmetry,
// sigma_g,u = (phi1 +- phi2) / sqrt(2 (1 +- S)).
nivra::SCFResult h2_minimal_rhf(Eigen::MatrixXd const& S) {
    nivra::SCFResult r;
    // Overlap of the two basis functions. It must lie strictly between -1 and 1, or a
    // normalisation factor below divides by zero.
    double const s = S(0, 1);
    r.C_alpha.resize(2, 2);
    // Eigen fills row by row: rows are basis functions and columns are orbitals, so column 0 is
    // sigma_g and column 1 sigma_u.
    r.C_alpha << 1.0 / std::sqrt(2.0 * (1.0 + s)), 1.0 / std::sqrt(2.0 * (1.0 - s)),
        1.0 / std::sqrt(2.0 * (1.0 + s)), -1.0 / std::sqrt(2.0 * (1.0 - s));
    r.C_beta = r.C_alpha;
    // Just the orbitals and occupations are filled in; energies, densities and the converged flag
    // keep their defaults.
    r.n_occ_alpha = r.n_occ_beta = 1;
    return r;
}

}  // namespace

TEST(FCIDUMPExport, HydrogenMoleculeTwoByTwoCI) {
    nivra::Molecule const h2 = test_support::h2_z(1.4);
    nivra::BasisSet basis("STO-3G", h2, "data/basis");
    auto engine = std::make_shared<nivra::IntegralEngine>(h2, basis);
    nivra::SCFResult scf = h2_minimal_rhf(engine->compute_overlap());
    std::string const f = temp_file("h2");
    testing::internal::CaptureStdout();
    nivra::export_fcidump(f, h2, scf, engine, 1e-10);
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[FCIDUMP] Mengekspor integral 2-elektron...\n"
              "[FCIDUMP] Mengekspor integral 1-elektron (Core Hamiltonian)...\n"
              "[FCIDUMP] Ekspor sukses! File tersimpan di: " + f + "\n");
    auto d = fcidump_test::read(f, 2);
    EXPECT_EQ(d.header[0], "&FCI NORB=   2, NELEC=   2, MS2= 0,");
    EXPECT_EQ(d.header[1], " ORBSYM=1,1,");
    EXPECT_EQ(d.header[2], " ISYM=1,");
    EXPECT_EQ(d.header[3], "&END");
    // Nuclear repulsion of two unit charges 1.4 bohr apart, about 0.714286.
    EXPECT_NEAR(d.e_core, 1.0 / 1.4, 1e-12);
    // Configurations sigma_g^2 and sigma_u^2, coupled by the exchange integral (12|12).
    Eigen::Matrix2d H;
    // Diagonal entries are the energies of two electrons in one orbital, 2h + (pp|pp). The
    // reader's matrices count from 0, unlike the labels in the file.
    H << 2.0 * d.h(0, 0) + d.g(0, 0, 0, 0), d.g(0, 1, 0, 1),
        d.g(0, 1, 0, 1), 2.0 * d.h(1, 1) + d.g(1, 1, 1, 1);
    // Eigenvalues come in ascending order, so element 0 is the ground state. The singly excited
    // configuration has the other parity and does not mix in, which makes the 2x2 problem the full
    // CI.
    double const e_ci = d.e_core + Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d>(H).eigenvalues()(0);
    EXPECT_NEAR(e_ci, -1.137275943617, 1e-8);  // psi4 1.3.2, FCI/STO-3G, R = 1.4 bohr
    // Symmetry makes (11|12) and h12 vanish: no such lines.
    for (auto const& l : d.lines) {
        // Counts the labels equal to 2, that is sigma_u. An odd number makes the integrand odd
        // under inversion: 2 1 1 1 has one and must not occur, while 2 1 2 1 has two and may.
        bool const odd = ((l.p == 2) + (l.q == 2) + (l.r == 2) + (l.s == 2)) % 2 == 1 && l.r != 0;
        EXPECT_FALSE(odd) << l.p << l.q << l.r << l.s;
    }
    std::remove(f.c_str());
}

TEST(FCIDUMPExport, UnopenableFileComputesNothing) {
    nivra::Molecule const h2 = test_support::h2_z(1.4);
    nivra::BasisSet basis("STO-3G", h2, "data/basis");
    auto engine = std::make_shared<nivra::IntegralEngine>(h2, basis);
    nivra::SCFResult scf = h2_minimal_rhf(engine->compute_overlap());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_THROW(nivra::export_fcidump("/nonexistent-dir/FCIDUMP", h2, scf, engine), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ERROR] Gagal membuka file untuk menulis FCIDUMP: /nonexistent-dir/FCIDUMP\n");
    // No progress message either, so the exporter fails before it reports any integral work.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(FCIDUMPExport, WaterRHFEnergyRebuiltFromTheFile) {
    nivra::Molecule const water = test_support::water_c2v_y();
    nivra::BasisSet basis("STO-3G", water, "data/basis");
    auto engine = std::make_shared<nivra::IntegralEngine>(water, basis);
    nivra::SCFConfig cfg;
    cfg.scf_type = "incore";
    cfg.print_level = 0;
    nivra::SCFResult scf = nivra::RHF(water, basis, engine, nullptr, nullptr, cfg).compute();
    ASSERT_TRUE(scf.converged);
    std::string const f = temp_file("water");
    testing::internal::CaptureStdout();
    nivra::export_fcidump(f, water, scf, engine, 1e-10);
    testing::internal::GetCapturedStdout();
    // Seven functions: five on oxygen and one on each hydrogen.
    auto d = fcidump_test::read(f, 7);
    EXPECT_EQ(d.header[0], "&FCI NORB=   7, NELEC=  10, MS2= 0,");
    EXPECT_EQ(d.header[1], " ORBSYM=1,1,1,1,1,1,1,");
    int const nocc = 5;
    // Closed-shell energy from the file alone: E = E_core + sum 2 h_ii + sum (2 (ii|jj) -
    // (ij|ij)). For i = j the two-electron part reduces to a single (ii|ii). It relies on the five
    // occupied orbitals being the first five in the file.
    double e = d.e_core;
    for (int i = 0; i < nocc; ++i) {
        e += 2.0 * d.h(i, i);
        for (int j = 0; j < nocc; ++j) e += 2.0 * d.g(i, i, j, j) - d.g(i, j, i, j);
    }
    EXPECT_NEAR(e, -74.942079928192, 1e-8);  // psi4 1.3.2, RHF/STO-3G
    std::remove(f.c_str());
}
