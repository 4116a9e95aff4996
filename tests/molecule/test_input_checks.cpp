// Malformed basis-set and XYZ files, degenerate geometries and the element tables: each
// fixture is a file or molecule that used to give a wrong number, a crash or a half-done
// change, and must now give the right value or a clear refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"
#include "common/test_support.hpp"

using namespace nivra;
using test_support::CaptureStream;
using test_support::thrown_text;

namespace {

Molecule atoms_of(int Z1, int Z2) {
    Molecule m;
    m.add_atom(Z1, 0.0, 0.0, 0.0);
    if (Z2 >= 0) m.add_atom(Z2, 0.0, 0.0, 1.4);
    return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Basis-set files.

struct BadBasisCase {
    const char* label;
    const char* dir;
    const char* name;   // basis name as a caller passes it
    const char* error;  // text after "Failed to read basis set: <dir>/<file>: "
};

class MalformedBasisFile : public ::testing::TestWithParam<BadBasisCase> {};

TEST_P(MalformedBasisFile, IsRefusedWithReasonAndLine) {
    auto const c = GetParam();
    Molecule const mol = std::string(c.name) == "def2-svp-jkfit" ? atoms_of(30, -1) : atoms_of(1, 1);
    std::string lower = c.name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string const path = std::string(c.dir) + "/" + lower + ".gbs";
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { BasisSet(c.name, mol, c.dir); }),
              "Failed to read basis set: " + path + ": " + c.error);
    // read_gbs on an existing set refuses the same way and keeps the set as it was.
    BasisSet kept("STO-3G", mol, "data/basis");
    std::size_t const before = kept.n_shells();
    EXPECT_THROW(kept.read_gbs(path, mol), std::runtime_error);
    EXPECT_EQ(kept.n_shells(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MalformedBasisFile,
    ::testing::Values(
        // Zn with a fitting set holding an l = 6 shell: never 17 s shells.
        BadBasisCase{"zinc_i_shell", "data/basis", "def2-svp-jkfit",
                     "unsupported shell type I for element Zn at line 2609"},
        BadBasisCase{"i_shell", "tests/data/basis", "i-shell", "unsupported shell type I for element H at line 6"},
        // Two primitive lines for a count of three: the block must not swallow "****"
        // and the helium header (26 functions for H2 and -0.875 Eh before).
        BadBasisCase{"count_runs_into_end", "tests/data/basis", "short-count",
                     "shell of element H declares 3 primitives but has 2 at line 7"},
        BadBasisCase{"zero_count", "tests/data/basis", "zero-count", "primitive count 0 for element H at line 4"},
        BadBasisCase{"negative_exponent", "tests/data/basis", "negative-exponent",
                     "exponent -0.5 of element H is not a finite positive number at line 6"},
        BadBasisCase{"shell_without_primitives", "tests/data/basis", "empty-shell",
                     "shell of element H has no primitives at line 4"},
        // "S 3" with one primitive line and then the end of the file: never a 1-primitive shell.
        BadBasisCase{"count_runs_into_end_of_file", "tests/data/basis", "eof-count",
                     "shell of element H declares 3 primitives but the file ends after 1 at line 5"},
        // Non-finite numbers failed the stream extraction and the line was dropped.
        BadBasisCase{"nan_exponent", "tests/data/basis", "nan-exponent",
                     "exponent nan of element H is not a finite positive number at line 6"},
        BadBasisCase{"inf_p_coefficient", "tests/data/basis", "inf-coefficient",
                     "non-finite contraction coefficient for element H at line 6"},
        BadBasisCase{"coefficient_past_double_range", "tests/data/basis", "overflow-coefficient",
                     "non-finite contraction coefficient for element H at line 6"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(BasisFileLookup, NameWithCapitalsFallsBackToTheFileAsNamed) {
    Molecule const h = atoms_of(1, -1);
    // No lower-cased mixedcase.gbs exists; the file as named is read.
    BasisSet b("MixedCase", h, "tests/data/basis");
    EXPECT_EQ(b.name(), "MixedCase");
    ASSERT_EQ(b.n_shells(), 1u);
    EXPECT_EQ(b.shell(0).primitives.at(0).exponent, 1.0);
    // The lower-cased file still wins where it exists.
    EXPECT_EQ(BasisSet("STO-3G", h, "data/basis").n_basis_functions(), 1u);
    EXPECT_THROW(BasisSet("MIXEDCASE", h, "tests/data/basis"), std::runtime_error);
}

TEST(BasisFileLookup, ShippedFittingSetsStillReadForLightElements) {
    // The strict reader must not refuse any block that light-element calculations use.
    Molecule const w = test_support::water_c2v_y();
    for (char const* name : {"def2-svp-jkfit", "def2-tzvp-jkfit", "cc-pvdz-jkfit", "cc-pvtz-ri", "aug-cc-pvtz"})
        EXPECT_NO_THROW(BasisSet(name, w, "data/basis")) << name;
}

// ---------------------------------------------------------------------------
// XYZ files.

struct BadXyzCase {
    const char* file;
    const char* err;
};

class MalformedXyzFile : public ::testing::TestWithParam<BadXyzCase> {};

TEST_P(MalformedXyzFile, RefusedAndMoleculeUnchanged) {
    auto const c = GetParam();
    Molecule m = test_support::water_c2v_y();
    Molecule const before = m;
    CaptureStream cap(std::cerr);
    EXPECT_FALSE(m.read_xyz(std::string("tests/data/xyz/") + c.file));
    EXPECT_EQ(cap.str(), std::string(c.err));
    ASSERT_EQ(m.n_atoms(), before.n_atoms());
    for (std::size_t i = 0; i < m.n_atoms(); ++i) {
        EXPECT_EQ(m.atom(i).atomic_number, before.atom(i).atomic_number);
        EXPECT_EQ(m.atom(i).y, before.atom(i).y);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MalformedXyzFile,
    ::testing::Values(BadXyzCase{"negative_count.xyz", "Error: Invalid number of atoms -2\n"},
                      // 7.4D-1 was read as 7.4 and 0.74xyz as 0.74.
                      BadXyzCase{"fortran_exponent.xyz", "Error: Cannot read atom 2\n"},
                      BadXyzCase{"glued_junk.xyz", "Error: Cannot read atom 2\n"},
                      BadXyzCase{"nan_coordinate.xyz", "Error: Cannot read atom 2\n"},
                      // Fails at atom 3 after reading two: those two must not replace water.
                      BadXyzCase{"truncated.xyz", "Error: Cannot read atom 3\n"}),
    [](auto const& info) {
        std::string n = info.param.file;
        return n.substr(0, n.find('.'));
    });

TEST(XyzFile, LinesAfterTheCountedAtomsAreIgnored) {
    Molecule m;
    ASSERT_TRUE(m.read_xyz("tests/data/xyz/two_frames.xyz"));
    ASSERT_EQ(m.n_atoms(), 2u);
    EXPECT_EQ(m.atom(1).z, 0.74 * units::angstrom_to_bohr);
}

// ---------------------------------------------------------------------------
// Element tables and degenerate molecules.

TEST(ElementTables, ReachRadonWithStandardAtomicWeights) {
    // IUPAC abridged standard atomic weights.
    struct Case { int Z; const char* symbol; double mass; };
    for (auto c : {Case{19, "K", 39.098}, Case{26, "Fe", 55.845}, Case{30, "Zn", 65.38}, Case{36, "Kr", 83.798},
                   Case{53, "I", 126.90}, Case{79, "Au", 196.97}, Case{86, "Rn", 222.0}}) {
        Molecule m;
        EXPECT_EQ(m.get_element_symbol(c.Z), c.symbol);
        EXPECT_EQ(m.get_atomic_mass(c.Z), c.mass) << c.symbol;
        EXPECT_EQ(m.get_element_symbol(c.Z), get_element_symbol(c.Z));
    }
    Molecule zn;
    zn.add_atom(30, 0.0, 0.0, 0.0);
    zn.add_atom(8, 0.0, 0.0, 3.0);
    std::string out;
    {
        CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        ASSERT_NO_THROW(zn.print());
        out = cap.str();
    }
    EXPECT_NE(out.find("  Zn    "), std::string::npos);
    EXPECT_NE(out.find("Total mass: 81.3790000000 amu"), std::string::npos);
}

struct DegenerateCase {
    const char* label;
    int Z1, Z2;
    double distance;
    const char* error;  // empty: the energy below is expected
    double energy;
};

class DegenerateMolecule : public ::testing::TestWithParam<DegenerateCase> {};

TEST_P(DegenerateMolecule, NuclearRepulsion) {
    auto const c = GetParam();
    Molecule m;
    m.add_atom(c.Z1, 0.0, 0.0, 0.0);
    m.add_atom(c.Z2, 0.0, 0.0, c.distance);
    m.add_atom(1, 0.0, 2.0, 0.0);
    if (*c.error) {
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] { m.nuclear_repulsion_energy(); }), c.error);
        CaptureStream cap(std::cout, test_support::StreamFormat::Restore);
        EXPECT_THROW(m.print(), std::invalid_argument);
        EXPECT_EQ(cap.str(), "");
    } else {
        EXPECT_DOUBLE_EQ(m.nuclear_repulsion_energy(), c.energy);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DegenerateMolecule,
    ::testing::Values(
        DegenerateCase{"two_atoms_at_one_point", 1, 1, 0.0,
                       "Molecule: atoms 1 (H) and 2 (H) coincide (distance 0.000e+00 bohr)", 0.0},
        DegenerateCase{"closer_than_a_microbohr", 8, 1, 5e-7,
                       "Molecule: atoms 1 (O) and 2 (H) coincide (distance 5.000e-07 bohr)", 0.0},
        // A ghost atom on a nucleus carries no charge: 8*1/2 from O-H(3) only.
        DegenerateCase{"ghost_on_a_nucleus", 8, 0, 0.0, "", 4.0},
        // 1e-6 bohr is allowed: 1/1e-6 + 1/2 + 1/sqrt(4 + 1e-12).
        DegenerateCase{"one_microbohr_apart", 1, 1, 1e-6, "", 1e6 + 0.5 + 1.0 / std::sqrt(4.0 + 1e-12)}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(AddAtom, RefusesNegativeChargeAndNonFinitePositions) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    Molecule m;
    m.add_atom(1, 0.0, 0.0, 0.0);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { m.add_atom(-1, 0.0, 0.0, 1.0); }),
              "Molecule::add_atom: negative atomic number -1");
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { m.add_atom(1, 0.0, nan, 1.0); }),
              "Molecule::add_atom: non-finite coordinate for atom 2 (Z=1): (0, nan, 1)");
    EXPECT_THROW(m.add_atom(Atom(8, inf, 0.0, 0.0)), std::invalid_argument);
    EXPECT_EQ(m.n_atoms(), 1u);
}
