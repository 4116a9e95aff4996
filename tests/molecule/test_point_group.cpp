/*
 * Checks how PointGroup moves a molecule into its principal-axis frame and finds its symmetry
 * there, reporting D2h, C2v or C1. Construction alone yields the aligned molecule and allows
 * has_c2(), has_sigma(), has_inversion() and check_operation(); the symbol and operation list stay
 * empty until detect() runs. The parameterised test runs a table of molecules through detection
 * twice, and once more after a rigid motion. The remaining tests pin the operation table, the
 * handedness of the alignment, the tolerances, and degenerate input such as empty or ghost-only
 * molecules.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "nivra/molecule/point_group.hpp"
#include "symmetry_fixtures.hpp"

using namespace nivra;
using namespace nivra::testing_fixtures;

namespace {

// Keeps the list order, so comparing the result with an expected vector checks the order of the
// operations as well as their presence.
std::vector<std::string> op_names(PointGroup const& pg) {
    std::vector<std::string> names;
    for (auto const& op : pg.get_operations()) names.push_back(op.name);
    return names;
}

// Rotates about the origin first and shifts afterwards. Charge, multiplicity and atom order carry
// over, so atoms can be compared by index.
Molecule transformed(Molecule const& m, Eigen::Matrix3d const& R, Eigen::Vector3d const& shift) {
    Molecule out(m.charge(), m.multiplicity());
    for (auto const& a : m.atoms()) {
        Eigen::Vector3d r = R * Eigen::Vector3d(a.x, a.y, a.z) + shift;
        out.add_atom(a.atomic_number, r(0), r(1), r(2));
    }
    return out;
}

// Combines two rotations about skew axes, so no coordinate axis is left in place. The axes are
// normalised because AngleAxisd expects unit vectors.
Eigen::Matrix3d some_rotation() {
    return (Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()) *
            Eigen::AngleAxisd(-1.9, Eigen::Vector3d(-2, 0.5, 1).normalized()))
        .toRotationMatrix();
}

// The order matters: it is the order in which add_d2h_ops() appends, and the detection cases
// compare against it element by element.
const std::vector<std::string> kD2h = {"E", "C2(z)", "C2(y)", "C2(x)", "i", "s(xy)", "s(xz)", "s(yz)"};

}  // namespace

TEST(PointGroup, D2hOperationTable) {
    std::vector<SymmetryOperation> ops;
    ops.push_back({SymOpType::Rotation, 7, Eigen::Matrix3d::Zero(), "keep"});
    add_d2h_ops(ops);  // appends, never clears
    ASSERT_EQ(ops.size(), 9u);
    EXPECT_EQ(ops[0].name, "keep");
    struct Row { const char* name; SymOpType type; int order; double d[3]; };
    // The order field is -1 for the identity and 1 for inversion and reflections, so it does not
    // identify the kind of operation; the type does.
    const Row rows[8] = {
        {"E", SymOpType::Identity, -1, {1, 1, 1}},      {"C2(z)", SymOpType::Rotation, 2, {-1, -1, 1}},
        {"C2(y)", SymOpType::Rotation, 2, {-1, 1, -1}}, {"C2(x)", SymOpType::Rotation, 2, {1, -1, -1}},
        {"i", SymOpType::Inversion, 1, {-1, -1, -1}},   {"s(xy)", SymOpType::Reflection, 1, {1, 1, -1}},
        {"s(xz)", SymOpType::Reflection, 1, {1, -1, 1}}, {"s(yz)", SymOpType::Reflection, 1, {-1, 1, 1}}};
    for (int k = 0; k < 8; ++k) {
        // Entry 0 is the placeholder pushed before the call, which moves row k to index k + 1.
        auto const& op = ops[k + 1];
        EXPECT_EQ(op.name, rows[k].name);
        EXPECT_EQ(op.type, rows[k].type);
        EXPECT_EQ(op.order, rows[k].order);
        Eigen::Matrix3d expected = Eigen::Vector3d(rows[k].d[0], rows[k].d[1], rows[k].d[2]).asDiagonal();
        // Exact equality is fine here, as the entries are only 0, 1 and -1.
        EXPECT_EQ(op.matrix, expected) << op.name;
    }
    // None of the eight table rows has this type, so its numeric value is checked separately.
    EXPECT_EQ(static_cast<int>(SymOpType::ImproperRotation), 4);
}

// One row of the detection table. The label becomes part of the test name, so it has to be unique
// and made of letters, digits or underscores; ops lists the expected names in order.
struct GroupCase {
    const char* label;
    Molecule (*make)();
    const char* symbol;
    std::vector<std::string> ops;
};

class DetectedGroup : public ::testing::TestWithParam<GroupCase> {};

// Expected groups are the textbook point groups restricted to D2h and its C2v/C1 subgroups,
// with the axis convention x = smallest moment of inertia, z = largest.
TEST_P(DetectedGroup, SymbolAndOperationsInListOrder) {
    auto const& c = GetParam();
    PointGroup pg(c.make());
    // Before detect() the symbol is empty and the order 0, which is distinct from a detected C1
    // group with its single operation E.
    EXPECT_EQ(pg.get_symbol(), "");
    EXPECT_EQ(pg.get_order(), 0);
    pg.detect();
    EXPECT_EQ(pg.get_symbol(), c.symbol);
    EXPECT_EQ(op_names(pg), c.ops);
    EXPECT_EQ(pg.get_order(), static_cast<int>(c.ops.size()));
    pg.detect();  // rebuilt, not appended
    EXPECT_EQ(op_names(pg), c.ops);

    // The frame is intrinsic: any rigid motion of the input gives the same group.
    PointGroup moved(transformed(c.make(), some_rotation(), Eigen::Vector3d(1.5, -2.0, 0.25)));
    moved.detect();
    EXPECT_EQ(moved.get_symbol(), c.symbol);
    EXPECT_EQ(op_names(moved), c.ops);
}

Molecule single_atom() {
    Molecule m;
    // Placed away from the origin, so the atom is a fixed point of all eight operations only after
    // centring.
    m.add_atom(10, 1.0, 2.0, 3.0);
    return m;
}
Molecule empty_molecule() { return Molecule(1, 2); }
Molecule nitrogen() {
    Molecule m;
    // The bond runs along (1, 1, 1), so no coordinate axis follows it until the molecule is
    // aligned.
    m.add_atom(7, 0.2, 0.3, 0.4);
    m.add_atom(7, 1.2, 1.3, 1.4);
    return m;
}
// Planar trans H-C-C-H zigzag: C2h, which the library reports as C1.
Molecule trans_planar() {
    Molecule m;
    m.add_atom(6, 0.0, 0.0, 1.2);
    m.add_atom(6, 0.0, 0.0, -1.2);
    m.add_atom(1, 0.0, 1.7, 2.3);
    m.add_atom(1, 0.0, -1.7, -2.3);
    return m;
}
// Ethylene twisted by 30 degrees about the C=C axis: D2, reported as C1.
Molecule twisted_ethylene() {
    Molecule m = ethylene();
    // Turning one end by 0.25 rad and the other by -0.25 gives a relative twist of 0.5 rad, about
    // 29 degrees. The mirror planes and the inversion are lost, the three twofold axes remain.
    Eigen::Matrix3d R = Eigen::AngleAxisd(0.25, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    Molecule out;
    for (auto const& a : m.atoms()) {
        Eigen::Vector3d r(a.x, a.y, a.z);
        // The explicit Matrix3d gives both branches of the conditional the same type, since
        // transpose() returns an expression object.
        if (a.atomic_number == 1) r = (a.z > 0 ? R : Eigen::Matrix3d(R.transpose())) * r;
        out.add_atom(a.atomic_number, r(0), r(1), r(2));
    }
    return out;
}
// Three different atoms: only the molecular plane (Cs), reported as C1.
Molecule hocl() {
    Molecule m;
    m.add_atom(8, 0.0, 0.0, 0.0);
    m.add_atom(1, 1.83, 0.0, 0.0);
    m.add_atom(17, -0.8, 3.0, 0.0);
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    Molecules, DetectedGroup,
    ::testing::Values(GroupCase{"H2", h2, "D2h", kD2h}, GroupCase{"N2", nitrogen, "D2h", kD2h},
                      GroupCase{"HF", hydrogen_fluoride, "C2v", {"E", "C2(x)", "s(xy)", "s(xz)"}},
                      GroupCase{"water", water, "C2v", {"E", "C2(y)", "s(xy)", "s(yz)"}},
                      GroupCase{"ethylene", ethylene, "D2h", kD2h}, GroupCase{"atom", single_atom, "D2h", kD2h},
                      GroupCase{"empty", empty_molecule, "D2h", kD2h},
                      GroupCase{"C2h", trans_planar, "C1", {"E"}}, GroupCase{"D2", twisted_ethylene, "C1", {"E"}},
                      GroupCase{"Cs", hocl, "C1", {"E"}}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(PointGroup, AlignmentPutsPrincipalAxesOnXYZ) {
    PointGroup pg(transformed(water(), some_rotation(), Eigen::Vector3d(3, 2, 1)));
    Molecule const& al = pg.get_aligned_molecule();
    ASSERT_EQ(al.n_atoms(), 3u);
    // Centre of mass (alignment masses H 1.0078, O 15.999) at the origin.
    Eigen::Vector3d com = Eigen::Vector3d::Zero();
    // Rebuilt from the aligned coordinates as the sum of m (r² 1 - r rᵀ), independently of the
    // tensor used inside PointGroup.
    Eigen::Matrix3d I = Eigen::Matrix3d::Zero();
    for (auto const& a : al.atoms()) {
        double m = a.atomic_number == 1 ? 1.0078 : 15.999;
        Eigen::Vector3d r(a.x, a.y, a.z);
        com += m * r;
        I += m * (r.squaredNorm() * Eigen::Matrix3d::Identity() - r * r.transpose());
    }
    EXPECT_LT(com.norm(), 1e-12);
    // Inertia tensor diagonal and ascending: planar molecule in xy, C2 axis along y.
    EXPECT_LT(std::abs(I(0, 1)) + std::abs(I(0, 2)) + std::abs(I(1, 2)), 1e-10);
    EXPECT_LT(I(0, 0), I(1, 1));
    EXPECT_LT(I(1, 1), I(2, 2));
    // Exact zeros are expected because the alignment clears coordinates below its tolerance, which
    // removes rounding noise.
    for (auto const& a : al.atoms()) EXPECT_EQ(a.z, 0.0);
    EXPECT_EQ(al.atom(0).x, 0.0);
    EXPECT_NEAR(al.atom(1).x, -al.atom(2).x, 1e-12);
    EXPECT_NEAR(al.atom(1).y, al.atom(2).y, 1e-12);
    // Distances survive (1.809 bohr OH bond).
    Eigen::Vector3d oh(al.atom(1).x - al.atom(0).x, al.atom(1).y - al.atom(0).y, al.atom(1).z);
    EXPECT_NEAR(oh.norm(), 1.809, 1e-12);
    // The source copy is kept as given.
    EXPECT_DOUBLE_EQ(pg.get_molecule().atom(0).x, transformed(water(), some_rotation(), Eigen::Vector3d(3, 2, 1)).atom(0).x);
}

TEST(PointGroup, AlignmentIsAProperRotation) {
    // A chiral arrangement keeps its handedness: the triple product of bond vectors keeps its sign.
    Molecule m;
    m.add_atom(6, 0.1, 0.2, 0.3);
    m.add_atom(1, 2.0, 0.1, -0.2);
    m.add_atom(9, -0.5, 2.4, 0.3);
    m.add_atom(17, 0.2, -0.4, 3.1);
    // The triple product changes sign under a reflection but not under a rotation. Here it is
    // about 11.47 for the given molecule and -11.47 for its mirror image, so an alignment with
    // determinant -1 would show up as a flipped sign.
    auto triple = [](Molecule const& x) {
        auto v = [&](int i) {
            return Eigen::Vector3d(x.atom(i).x - x.atom(0).x, x.atom(i).y - x.atom(0).y, x.atom(i).z - x.atom(0).z);
        };
        return v(1).cross(v(2)).dot(v(3));
    };
    for (double sign : {1.0, -1.0}) {
        Molecule mm = m;
        for (auto& a : mm.atoms()) a.z *= sign;  // both enantiomers
        PointGroup pg(mm);
        EXPECT_NEAR(triple(pg.get_aligned_molecule()), triple(mm), 1e-9 * std::abs(triple(mm)));
    }
}

TEST(PointGroup, SmallCoordinatesAreZeroedStrictlyBelowTolerance) {
    // Inertia tensor already diagonal: the aligned coordinates are the input ones, permuted.
    for (double a : {1e-4, 0.99e-4}) {
        // The atoms come in opposite pairs, so the centre of mass is already at the origin. The
        // moments are about 0.5 around y, 72.0 around z and 72.5 around x, which sends the carbon
        // offset from input x to aligned z.
        Molecule m(-1, 2);
        m.add_atom(6, a, 0.0, 0.0);
        m.add_atom(6, -a, 0.0, 0.0);
        m.add_atom(8, 0.0, 1.5, 0.0);
        m.add_atom(8, 0.0, -1.5, 0.0);
        m.add_atom(1, 0.0, 0.0, 0.5);
        m.add_atom(1, 0.0, 0.0, -0.5);
        PointGroup pg(m);
        Molecule const& al = pg.get_aligned_molecule();
        EXPECT_EQ(al.charge(), -1);
        EXPECT_EQ(al.multiplicity(), 2);
        // Only one carbon coordinate is nonzero and the axes are permuted, so the sum gives its
        // size whichever axis it lands on.
        double carbon = std::abs(al.atom(0).x) + std::abs(al.atom(0).y) + std::abs(al.atom(0).z);
        if (a == 1e-4)
            EXPECT_EQ(carbon, 1e-4);
        else
            EXPECT_EQ(carbon, 0.0);
    }
}

TEST(PointGroup, EmptyMoleculeKeepsChargeAndMultiplicity) {
    PointGroup pg(Molecule(2, 3));
    EXPECT_EQ(pg.get_aligned_molecule().n_atoms(), 0u);
    EXPECT_EQ(pg.get_aligned_molecule().charge(), 2);
    EXPECT_EQ(pg.get_aligned_molecule().multiplicity(), 3);
    // With no atoms there is nothing to contradict an operation, so even a zero matrix passes; the
    // same reasoning makes the empty molecule D2h.
    EXPECT_TRUE(pg.check_operation(Eigen::Matrix3d::Zero()));
}

TEST(PointGroup, GhostOnlyMoleculeStaysFinite) {
    Molecule m;
    m.add_atom(0, 1.0, 0.0, 0.0);
    m.add_atom(0, -1.0, 0.0, 0.0);
    PointGroup pg(m);
    // A total mass of zero would turn the centre-of-mass division into NaN, and NaN would spread
    // to all coordinates.
    for (auto const& a : pg.get_aligned_molecule().atoms())
        EXPECT_TRUE(std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z));
    pg.detect();
    EXPECT_EQ(pg.get_symbol(), "D2h");
}

TEST(PointGroup, ElementaryTests) {
    PointGroup pg(water());  // C2 along y, plane xy
    EXPECT_FALSE(pg.has_inversion());
    EXPECT_FALSE(pg.has_c2(0));
    EXPECT_TRUE(pg.has_c2(1));
    EXPECT_FALSE(pg.has_c2(2));
    EXPECT_TRUE(pg.has_c2(7));  // not an axis: tests the identity
    // The index names the axis normal to the plane: 0 is yz, 1 is xz, 2 is xy. This differs from
    // the operation list, where s(xy) comes first. An index outside 0 to 2 throws, whereas
    // has_c2() accepts it.
    EXPECT_TRUE(pg.has_sigma(0));
    EXPECT_FALSE(pg.has_sigma(1));
    EXPECT_TRUE(pg.has_sigma(2));
    EXPECT_THROW(pg.has_sigma(3), std::out_of_range);
    EXPECT_THROW(pg.has_sigma(-1), std::out_of_range);
    // An atom must find a partner of the same element.
    Molecule m;
    m.add_atom(1, 1.0, 0.0, 0.0);
    m.add_atom(9, -1.0, 0.0, 0.0);
    EXPECT_FALSE(PointGroup(m).has_inversion());
    EXPECT_FALSE(PointGroup(m).has_sigma(0));
    // The bond has the smallest moment and so lies along x; a half turn about it leaves both atoms
    // where they are.
    EXPECT_TRUE(PointGroup(m).has_c2(0));
}

TEST(PointGroup, DetectionToleranceIsTenThousandthBohr) {
    // Displacing one hydrogen of H2 off the axis by 5e-5 bohr is within tolerance, 1e-2 is not.
    for (double d : {5e-5, 1e-2}) {
        Molecule m;
        m.add_atom(1, 0.0, 0.0, -0.7);
        m.add_atom(1, 0.0, 0.0, 0.7);
        m.add_atom(8, 0.0, 0.0, 0.0);
        // At 1e-2 the molecule is bent, yet its two O-H lengths, 0.70007 and 0.7, differ by only
        // 7e-5 bohr. The hydrogens still exchange within tolerance, so the result is C2v and not
        // C1.
        m.atom(1).y = d;
        PointGroup pg(m);
        pg.detect();
        EXPECT_EQ(pg.get_symbol(), d < 1e-4 ? "D2h" : "C2v") << d;
    }
}
