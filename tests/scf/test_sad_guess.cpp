// Superposition-of-atomic-densities guess: aufbau tables, the 0.8 / 0.2
// valence split and the block placement over a molecule's basis.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nivra/scf/sad_guess.hpp"
#include "common/test_support.hpp"

using namespace nivra;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using test_support::water_c2v_y;

namespace {

// Checks size, diagonal and off-diagonal in turn. The return type has to stay void because the
// ASSERT macros leave the function with a plain return.
void expect_diagonal(MatrixXd const& D, std::vector<double> const& diag) {
    // A size mismatch returns here, before D(k, k) could index past the matrix. Only this helper
    // stops; the calling test carries on.
    ASSERT_EQ(D.rows(), static_cast<Eigen::Index>(diag.size()));
    ASSERT_EQ(D.cols(), static_cast<Eigen::Index>(diag.size()));
    for (std::size_t k = 0; k < diag.size(); ++k) EXPECT_NEAR(D(k, k), diag[k], 1e-15) << "k=" << k;
    MatrixXd off = D;
    off.diagonal().setZero();
    // Compared with exactly zero, unlike the diagonal: rounding is no excuse for an entry between
    // two functions.
    EXPECT_EQ(off.norm(), 0.0);
}

// Contributes one basis function. The centre is at the origin whichever atom is given, so only the
// index ties the shell to its atom.
Shell s_shell(int atom) {
    Shell s(AngularMomentum::S, atom, {0.0, 0.0, 0.0});
    s.add_primitive(1.0, 1.0);
    return s;
}

}  // namespace

TEST(SADGuess, AufbauConfigurations) {
    auto c1 = get_config(1);
    EXPECT_EQ(c1[0], 1.0);
    for (int s = 1; s < 20; ++s) EXPECT_EQ(c1[s], 0.0);

    auto c10 = get_config(10);
    EXPECT_EQ(c10[0], 2.0);
    EXPECT_EQ(c10[1], 2.0);
    EXPECT_EQ(c10[2], 6.0);
    EXPECT_EQ(c10[3], 0.0);

    auto c24 = get_config(24);  // strict Madelung order: 4s 2, 3d 4
    // Slots 0 to 4 take 2+2+6+2+6 = 18 electrons, which leaves 2 for slot 5 and 4 for slot 6.
    EXPECT_EQ(c24[5], 2.0);
    EXPECT_EQ(c24[6], 4.0);
    auto c57 = get_config(57);  // 6s 2 then 4f 1
    // Slots 0 to 11 hold 56 electrons when full, so the 57th is alone in slot 12.
    EXPECT_EQ(c57[11], 2.0);
    EXPECT_EQ(c57[12], 1.0);
    EXPECT_EQ(c57[13], 0.0);

    // Electrons per subshell in filling order. The first 19 entries add up to 118 and the last
    // brings the total to 120, so Z = 119 puts one electron in slot 19.
    double const capacity[20] = {2, 2, 6, 2, 6, 2, 10, 6, 2, 10, 6, 2, 14, 10, 6, 2, 14, 10, 6, 2};
    auto c118 = get_config(118);
    for (int s = 0; s < 19; ++s) EXPECT_EQ(c118[s], capacity[s]);
    EXPECT_EQ(c118[19], 0.0);
    EXPECT_EQ(get_config(119)[19], 1.0);
    EXPECT_EQ(get_config(500)[19], 2.0);  // beyond 120 electrons nothing is kept

    // A ghost atom or a negative Z gives an all-zero table rather than an error.
    for (int Z : {0, -3}) {
        auto c = get_config(Z);
        for (double v : c) EXPECT_EQ(v, 0.0);
    }
}

TEST(SADGuess, BasisTypeFromName) {
    struct Case {
        char const* name;
        SadBasisType type;
    } const cases[] = {
        {"STO-3G", SadBasisType::Minimal},      {"3-21G", SadBasisType::Minimal},
        {"MINI", SadBasisType::Minimal},        {"6-31G*", SadBasisType::SplitValence},
        {"cc-pVDZ", SadBasisType::SplitValence}, {"aug-cc-pVDZ", SadBasisType::SplitValence},
        {"def2-SVP", SadBasisType::SplitValence}, {"6-311G", SadBasisType::Other},
        {"cc-pVTZ", SadBasisType::Other},       {"def2-TZVP", SadBasisType::Other},
    };
    for (auto const& c : cases) EXPECT_EQ(SADGuess::classify(c.name), c.type) << c.name;
}

TEST(SADGuess, AtomicBlocks) {
    using T = SadBasisType;
    // Carbon has two 2p electrons over three functions, t = 2/3 each. With the valence split, the
    // inner set gets a = 0.8 * 2/3 and the outer set b = 0.2 * 2/3.
    double const a = 8.0 / 15.0, b = 2.0 / 15.0, t = 2.0 / 3.0;
    // The length of diag is also the number of functions passed to get_atomic_density, so trailing
    // zeros stand for functions that stay empty.
    struct Case {
        int Z;
        T type;
        std::vector<double> diag;
    } const cases[] = {
        {1, T::SplitValence, {0.8, 0.2}},                         // H, 6-31G
        {1, T::SplitValence, {0.8, 0.2, 0, 0, 0}},                // H, cc-pVDZ
        {6, T::SplitValence, {2, 1.6, 0.4, a, a, a, b, b, b}},    // C, 6-31G
        {6, T::Minimal, {2, 2, t, t, t}},                         // C, STO-3G
        {6, T::Other, {2, 2, t, t, t, 0, 0, 0, 0, 0}},            // C, cc-pVTZ start
        {10, T::Other, {2, 2, 2, 2, 2, 0, 0, 0, 0}},              // Ne, 6-311G: no split
        {6, T::Other, {2, 2, 0, 0}},                              // 2p does not fit
        {26, T::SplitValence, {2, 2, 2, 2, 2, 2, 2, 2, 2, 1.6, 0.4, 0.96, 0.96, 0.96, 0.96,
                               0.96, 0.24, 0.24, 0.24, 0.24, 0.24, 0, 0, 0}},  // Fe
    };
    for (auto const& c : cases) {
        SCOPED_TRACE("Z=" + std::to_string(c.Z) + " n=" + std::to_string(c.diag.size()));
        expect_diagonal(SADGuess::get_atomic_density(c.Z, c.type, static_cast<int>(c.diag.size())),
                        c.diag);
    }
    // Fe: every electron found room.
    EXPECT_NEAR(SADGuess::get_atomic_density(26, T::SplitValence, 24).trace(), 26.0, 1e-12);
    // After 1s and 2s only two functions are left, too few for the three of 2p. The subshell is
    // dropped whole, so 4 of the 6 electrons remain.
    EXPECT_NEAR(SADGuess::get_atomic_density(6, T::Other, 4).trace(), 4.0, 1e-15);
}

TEST(SADGuess, WaterBlocksFollowTheAtoms) {
    Molecule w = water_c2v_y();
    {
        BasisSet basis("STO-3G", w, "data/basis");
        MatrixXd P = SADGuess::build(w, basis);
        // Oxygen's four 2p electrons spread over three functions. The trace is then 2 + 2 + 4 for
        // oxygen plus 1 for each hydrogen.
        double const t = 4.0 / 3.0;
        expect_diagonal(P, {2, 2, t, t, t, 1, 1});
        EXPECT_NEAR(P.trace(), 10.0, 1e-12);
    }
    {
        BasisSet basis("cc-pVDZ", w, "data/basis");
        MatrixXd P = SADGuess::build(w, basis);
        double const a = 0.8 * 4.0 / 3.0, b = 0.2 * 4.0 / 3.0;
        std::vector<double> diag = {2, 1.6, 0.4, a, a, a, b, b, b, 0, 0, 0, 0, 0};
        // Each hydrogen adds five functions after oxygen's 14, giving a 24 by 24 matrix.
        for (int h = 0; h < 2; ++h) diag.insert(diag.end(), {0.8, 0.2, 0, 0, 0});
        expect_diagonal(P, diag);
    }
    // The SAD density is that of neutral atoms, whatever the molecule's charge.
    Molecule cation = w;
    // A density that followed the charge would have trace 9 here.
    cation.set_charge(1);
    BasisSet basis("STO-3G", cation, "data/basis");
    EXPECT_NEAR(SADGuess::build(cation, basis).trace(), 10.0, 1e-12);
}

TEST(SADGuess, EmptyResults) {
    Molecule ghosts;
    ghosts.add_atom(0, 0, 0, 0);
    ghosts.add_atom(0, 0, 0, 1.4);
    BasisSet ghost_basis;
    ghost_basis.add_shell(s_shell(0));
    ghost_basis.add_shell(s_shell(1));
    // Both shells exist, yet with no electrons to place the result is a 0 by 0 matrix, not a 2 by
    // 2 matrix of zeros.
    EXPECT_EQ(SADGuess::build(ghosts, ghost_basis).size(), 0);

    BasisSet no_shells;
    EXPECT_EQ(SADGuess::build(water_c2v_y(), no_shells).size(), 0);
}

TEST(SADGuess, AtomWithoutShellsGetsNoBlock) {
    // Shells only on atom 1 (Z = 1), none on atom 0 (Z = 8): the hydrogen block
    // starts at function 0 and oxygen contributes nothing.
    Molecule m;
    m.add_atom(8, 0, 0, 0);
    m.add_atom(1, 0, 0, 1.8);
    BasisSet basis;
    basis.add_shell(s_shell(1));
    basis.add_shell(s_shell(1));
    // A split would give 0.8 and 0.2 here, so this also pins how a basis without a known name is
    // treated.
    expect_diagonal(SADGuess::build(m, basis), {1, 0});  // name "unknown": no split
}
