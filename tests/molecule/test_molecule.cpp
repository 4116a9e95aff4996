/*
 * Checks Molecule's nuclear repulsion, masses, centre of mass, printed geometry report and XYZ
 * reader. Geometries come from water_c2v_y, from add_atom calls or from files under
 * tests/data/xyz, a relative path that ties the reader tests to the working directory. A
 * CaptureStream collects what a call writes to std::cout or std::cerr so the text can be compared.
 * Each test builds its own molecules, but std::cout is common to them, and print() changes its
 * number format.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "nivra/molecule/molecule.hpp"
#include "common/test_support.hpp"

using nivra::Molecule;
using test_support::CaptureStream;
using test_support::thrown_text;
using test_support::water_c2v_y;

TEST(Molecule, WaterNuclearRepulsionMatchesReference) {
    // Reference: psi4 1.3.2 for this geometry.
    EXPECT_NEAR(water_c2v_y().nuclear_repulsion_energy(), 8.002367061811, 1e-11);
}

// Repulsion depends only on interatomic distances, so rigid motions may change it by rounding
// alone; hence the 1e-11 tolerance instead of equality.
TEST(Molecule, NuclearRepulsionInvariantUnderRotationAndTranslation) {
    Molecule w = water_c2v_y();
    double e0 = w.nuclear_repulsion_energy();
    w.translate(1.3, -2.1, 0.7);
    EXPECT_NEAR(w.nuclear_repulsion_energy(), e0, 1e-11);
    const double t = 0.83;
    Molecule r;
    Molecule const w0 = water_c2v_y();
    for (auto const& a : w0.atoms()) {
        // Turns each atom by t about y, then by 2t about x. The second step must use the already
        // turned z together with the original a.y; mixing in a.z would distort distances and
        // change the energy.
        double x = std::cos(t) * a.x - std::sin(t) * a.z;
        double z = std::sin(t) * a.x + std::cos(t) * a.z;
        double y = std::cos(2 * t) * a.y - std::sin(2 * t) * z;
        double z2 = std::sin(2 * t) * a.y + std::cos(2 * t) * z;
        r.add_atom(a.atomic_number, x, y, z2);
    }
    EXPECT_NEAR(r.nuclear_repulsion_energy(), e0, 1e-11);
}

// With no atoms the total mass is zero, so the centre of mass must come back as 0 and not as the
// NaN of 0/0, which would fail the equality. One atom has no pairs and therefore no repulsion.
TEST(Molecule, EmptyAndSingleAtom) {
    Molecule m;
    EXPECT_EQ(m.nuclear_repulsion_energy(), 0.0);
    EXPECT_EQ(m.total_mass(), 0.0);
    auto c = m.center_of_mass();
    EXPECT_EQ(c[0], 0.0);
    m.add_atom(2, 1.0, 2.0, 3.0);
    EXPECT_EQ(m.nuclear_repulsion_energy(), 0.0);
    EXPECT_EQ(m.n_electrons(), 2);
}

TEST(Molecule, GhostAtomsHaveNoMass) {
    Molecule m;
    m.add_atom(0, 1.0, 0.0, 0.0);
    m.add_atom(0, -3.0, 0.0, 0.0);
    EXPECT_EQ(m.total_mass(), 0.0);
    // The plain average of the two positions would be x = (1 - 3)/2 = -1; with zero total mass the
    // result is the origin instead.
    auto c = m.center_of_mass();
    EXPECT_EQ(c[0], 0.0);
    EXPECT_EQ(m.nuclear_repulsion_energy(), 0.0);
}

TEST(Molecule, MassOutOfRangeThrowsWithNumber) {
    // The tables end at radon, the heaviest element of the shipped basis sets; negative
    // numbers cannot be added to a molecule but are still asked for directly.
    EXPECT_EQ(thrown_text<std::runtime_error>([] { Molecule().get_atomic_mass(-3); }),
              "Atomic number out of range: -3");
    EXPECT_EQ(Molecule().get_element_symbol(-3), "?");
    for (int Z : {87}) {
        Molecule m;
        m.add_atom(Z, 0, 0, 0);
        try {
            m.total_mass();
            FAIL() << "no throw for Z=" << Z;
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), "Atomic number out of range: " + std::to_string(Z));
        }
        // Both calls need the masses, so they fail on the same lookup, while the symbol lookup
        // answers "?" without throwing.
        EXPECT_THROW(m.center_of_mass(), std::runtime_error);
        EXPECT_THROW(m.move_to_com(), std::runtime_error);
        EXPECT_EQ(m.get_element_symbol(Z), "?");
    }
}

TEST(Molecule, CenterOfMassOfHydrogenFluoride) {
    Molecule m;
    m.add_atom(1, 0.0, 0.0, 0.0);
    m.add_atom(9, 0.0, 0.0, 2.0);
    // m_F / (m_H + m_F) * 2 from the standard masses 1.008 and 18.998.
    EXPECT_NEAR(m.center_of_mass()[2], 2.0 * 18.998 / (1.008 + 18.998), 1e-14);
    // The centre lies at about 1.8992, so the shift puts H near -1.8992 and F near 0.1008.
    m.move_to_com();
    EXPECT_NEAR(m.center_of_mass()[2], 0.0, 1e-14);
}

TEST(Molecule, GeometryReportLayout) {
    Molecule w = water_c2v_y();
    // The report prints multiplicity minus one as the unpaired count, so 2 reaches the singular
    // wording.
    w.set_multiplicity(2);
    std::string out;
    {
        CaptureStream cap(std::cout);
        w.print();
        std::cout << 1.5;  // inherits the report's fixed/10 formatting
        out = cap.str();
    }
    // Restores the stream defaults by hand, because the fixed/10 format outlives the capture and
    // would affect later output.
    std::cout.unsetf(std::ios::floatfield);
    std::cout.precision(6);
    EXPECT_NE(out.find("\n============================================\n           MOLECULAR GEOMETRY\n"), std::string::npos);
    EXPECT_NE(out.find("Multiplicity: 2 (1 unpaired electron)\n"), std::string::npos);
    EXPECT_NE(out.find("Number of electrons: 10\n\n"), std::string::npos);
    EXPECT_NE(out.find("   O      0.00000000    -0.14322582     0.00000000\n"), std::string::npos);
    EXPECT_NE(out.find("Nuclear repulsion energy: 8.0023670618 Hartree\n"), std::string::npos);
    EXPECT_NE(out.find("Center of mass (Bohr): ("), std::string::npos);
    EXPECT_NE(out.find("1.5000000000"), std::string::npos);
}

TEST(Molecule, MultiplicityPlurals) {
    struct Case { int mult; const char* text; };
    for (auto c : {Case{1, "Multiplicity: 1 (0 unpaired electrons)"}, Case{3, "Multiplicity: 3 (2 unpaired electrons)"}}) {
        Molecule m(0, c.mult);
        CaptureStream cap(std::cout);
        m.print();
        EXPECT_NE(cap.str().find(c.text), std::string::npos) << c.mult;
    }
}

// Z = 87 has no tabulated mass, so print() must finish the computations that can throw before it
// writes its first character.
TEST(Molecule, PrintWritesNothingBeforeThrowing) {
    Molecule m;
    m.add_atom(87, 0, 0, 0);
    CaptureStream cap(std::cout);
    EXPECT_THROW(m.print(), std::runtime_error);
    EXPECT_EQ(cap.str(), "");
}

// The atoms field is the count after the call, whether it succeeded or not; err is the complete
// std::cerr text, empty on success.
struct XyzCase {
    const char* file;
    bool ok;
    std::size_t atoms;
    const char* err;
};

class XyzReader : public ::testing::TestWithParam<XyzCase> {};

TEST_P(XyzReader, ReadsOrReports) {
    auto c = GetParam();
    // Starts from a charged doublet holding one carbon. Success replaces that atom, so
    // split_tokens.xyz ends with 2 atoms and not 3; charge and multiplicity survive either
    // outcome.
    Molecule m(1, 2);
    m.add_atom(6, 0, 0, 0);
    CaptureStream cap(std::cerr);
    bool ok = m.read_xyz(std::string("tests/data/xyz/") + c.file);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(m.n_atoms(), c.atoms);
    EXPECT_EQ(cap.str(), std::string(c.err));
    EXPECT_EQ(m.charge(), 1);
    EXPECT_EQ(m.multiplicity(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Files, XyzReader,
    ::testing::Values(XyzCase{"water_count_words.xyz", true, 3, ""},
                      XyzCase{"split_tokens.xyz", true, 2, ""},
                      // A failed read leaves the molecule's one carbon atom in place.
                      XyzCase{"lowercase_h.xyz", false, 1, "Error: Unknown element symbol h\n"},
                      XyzCase{"sodium.xyz", false, 1, "Error: Unknown element symbol Na\n"},
                      XyzCase{"truncated.xyz", false, 1, "Error: Cannot read atom 3\n"},
                      XyzCase{"no_count.xyz", false, 1, "Error: Cannot read number of atoms\n"},
                      XyzCase{"missing.xyz", false, 1, "Error: Cannot open file tests/data/xyz/missing.xyz\n"}),
    [](auto const& info) {
        // GoogleTest parameter names allow only letters, digits and underscores, so the extension
        // is cut off: sodium.xyz becomes sodium.
        std::string n = info.param.file;
        return n.substr(0, n.find('.'));
    });

// Exact equality pins every digit of the conversion factor, since one angstrom times the factor is
// the factor itself.
TEST(XyzReaderValues, AngstromConvertedWithFixedFactor) {
    Molecule m;
    ASSERT_TRUE(m.read_xyz("tests/data/xyz/one_angstrom.xyz"));
    EXPECT_EQ(m.atom(0).x, 1.88972612457);
    EXPECT_EQ(m.atom(0).atomic_number, 2);
    Molecule s;
    ASSERT_TRUE(s.read_xyz("tests/data/xyz/split_tokens.xyz"));
    EXPECT_EQ(s.atom(1).z, 1.88972612457);
}
