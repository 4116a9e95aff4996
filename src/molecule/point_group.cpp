/*
 * Finds which of the eight axis-aligned operations of D2h a molecule has and reduces the answer to
 * D2h, C2v or C1. Construction moves the molecule to its centre of mass and turns it onto its
 * principal axes; detect, a separate call, then tests operations on that aligned copy and fills
 * the symbol and the operation list. Each test applies a matrix to the atoms and looks for an atom
 * of the same element within tolerance_ of each image.
 */
#include "nivra/molecule/point_group.hpp"

#include <cmath>
#include <stdexcept>

namespace nivra {

namespace {

// Each operation here is a diagonal matrix of signs, hence its own inverse: C2(z) takes (1, 2, 3)
// to (-1, -2, 3). It describes symmetry only about the origin and the coordinate axes, which is
// why alignment comes first.
SymmetryOperation make_op(SymOpType type, int order, double dx, double dy, double dz, const char* name) {
    SymmetryOperation op;
    op.type = type;
    op.order = order;
    op.matrix = Eigen::Vector3d(dx, dy, dz).asDiagonal();
    op.name = name;
    return op;
}

// The eight rows every detected list is copied from, in D2h order.
SymmetryOperation op_E() { return make_op(SymOpType::Identity, -1, 1, 1, 1, "E"); }
SymmetryOperation op_C2z() { return make_op(SymOpType::Rotation, 2, -1, -1, 1, "C2(z)"); }
SymmetryOperation op_C2y() { return make_op(SymOpType::Rotation, 2, -1, 1, -1, "C2(y)"); }
SymmetryOperation op_C2x() { return make_op(SymOpType::Rotation, 2, 1, -1, -1, "C2(x)"); }
SymmetryOperation op_i() { return make_op(SymOpType::Inversion, 1, -1, -1, -1, "i"); }
SymmetryOperation op_sxy() { return make_op(SymOpType::Reflection, 1, 1, 1, -1, "s(xy)"); }
SymmetryOperation op_sxz() { return make_op(SymOpType::Reflection, 1, 1, -1, 1, "s(xz)"); }
SymmetryOperation op_syz() { return make_op(SymOpType::Reflection, 1, -1, 1, 1, "s(yz)"); }

// Masses used only to find the principal axes: hydrogen and oxygen get their standard
// masses, every other element its atomic number, so that the frame is reproducible.
double alignment_mass(int Z) {
    if (Z == 1) return 1.0078;
    if (Z == 8) return 15.999;
    return static_cast<double>(Z);
}

}  // namespace

// Appends without clearing; detect empties the list beforehand.
void add_d2h_ops(std::vector<SymmetryOperation>& ops) {
    ops.push_back(op_E());
    ops.push_back(op_C2z());
    ops.push_back(op_C2y());
    ops.push_back(op_C2x());
    ops.push_back(op_i());
    ops.push_back(op_sxy());
    ops.push_back(op_sxz());
    ops.push_back(op_syz());
}

PointGroup::PointGroup(Molecule const& mol) : molecule_(mol) { center_and_align(); }

// Centres the atoms, diagonalises the inertia tensor and stores the coordinates along its
// eigenvectors. Eigen returns eigenvalues in increasing order, so x becomes the axis of smallest
// moment and z that of largest. Water therefore lies in the xy plane with its twofold axis along
// y, and a linear molecule lies along x.
void PointGroup::center_and_align() {
    std::vector<Atom> atoms = molecule_.atoms();
    std::vector<double> mass(atoms.size());
    double M = 0.0;
    Eigen::Vector3d weighted = Eigen::Vector3d::Zero();
    for (std::size_t a = 0; a < atoms.size(); ++a) {
        mass[a] = alignment_mass(atoms[a].atomic_number);
        M += mass[a];
        weighted += mass[a] * Eigen::Vector3d(atoms[a].x, atoms[a].y, atoms[a].z);
    }
    // Massless input (only ghost atoms, or none) has no centre of mass; keep the origin
    // instead of dividing by zero.
    Eigen::Vector3d centre = M > 0.0 ? Eigen::Vector3d(weighted / M) : weighted;
    for (auto& at : atoms) {
        at.x -= centre(0);
        at.y -= centre(1);
        at.z -= centre(2);
    }

    Eigen::Matrix3d I = Eigen::Matrix3d::Zero();
    for (std::size_t a = 0; a < atoms.size(); ++a) {
        double m = mass[a], x = atoms[a].x, y = atoms[a].y, z = atoms[a].z;
        I(0, 0) += m * (y * y + z * z);
        I(1, 1) += m * (x * x + z * z);
        I(2, 2) += m * (x * x + y * y);
        I(0, 1) -= m * x * y;
        I(0, 2) -= m * x * z;
        I(1, 2) -= m * y * z;
    }
    // Eigen's self-adjoint solver reads only the lower triangle, while the loop fills the upper
    // one. Without this copy the off-diagonal terms would be taken as zero.
    I(1, 0) = I(0, 1);
    I(2, 0) = I(0, 2);
    I(2, 1) = I(1, 2);

    // The iterative solver, not computeDirect: the closed-form 3x3 path returns other
    // eigenvector signs and would change the frame (and so every orbital phase downstream).
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
    solver.compute(I);
    Eigen::Matrix3d axes = solver.eigenvectors();
    // Eigenvectors can form a left-handed set, which would turn a chiral molecule into its mirror
    // image. Flipping one column makes the change of frame a proper rotation.
    if (axes.determinant() < 0.0) axes.col(2) = -axes.col(2);

    Molecule aligned(molecule_.charge(), molecule_.multiplicity());
    for (auto const& at : atoms) {
        Eigen::Vector3d r(at.x, at.y, at.z);
        double c[3];
        for (int k = 0; k < 3; ++k) {
            c[k] = axes.col(k).dot(r);
            // Turns round-off into an exact zero, so atoms meant to lie on an axis or plane do so
            // exactly.
            if (std::abs(c[k]) < tolerance_) c[k] = 0.0;
        }
        aligned.add_atom(at.atomic_number, c[0], c[1], c[2]);
    }
    aligned_molecule_ = aligned;
}

// True if each atom's image falls within tolerance_ of an atom with the same atomic number; with
// no atoms it holds trivially. Ghost atoms have to match ghost atoms, so they can lower the
// symmetry although they carry no weight in the alignment.
bool PointGroup::check_operation(Eigen::Matrix3d const& R) const {
    auto const& atoms = aligned_molecule_.atoms();
    for (auto const& a : atoms) {
        Eigen::Vector3d image = R * Eigen::Vector3d(a.x, a.y, a.z);
        bool found = false;
        for (auto const& b : atoms) {
            if (b.atomic_number != a.atomic_number) continue;
            if ((image - Eigen::Vector3d(b.x, b.y, b.z)).norm() < tolerance_) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

bool PointGroup::has_inversion() const { return check_operation(op_i().matrix); }

bool PointGroup::has_c2(int axis) const {
    switch (axis) {
        case 0: return check_operation(op_C2x().matrix);
        case 1: return check_operation(op_C2y().matrix);
        case 2: return check_operation(op_C2z().matrix);
        default: return check_operation(Eigen::Matrix3d::Identity());
    }
}

// The axis is the normal of the mirror, so its sign flips: axis 1 tests the operation named s(xz).
bool PointGroup::has_sigma(int axis) const {
    if (axis < 0 || axis > 2)
        throw std::out_of_range("PointGroup::has_sigma: axis must be 0, 1 or 2, got " + std::to_string(axis));
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    R(axis, axis) = -1.0;
    return check_operation(R);
}

// Works on the aligned copy and replaces any earlier result. Each branch sets the symbol and puts
// E first in the list.
void PointGroup::detect() {
    operations_.clear();
    auto const& atoms = aligned_molecule_.atoms();

    bool on_z_axis = true;
    for (auto const& a : atoms)
        if (std::abs(a.x) > tolerance_ || std::abs(a.y) > tolerance_) on_z_axis = false;

    // For points on z, the operations E, C2(z), s(xz) and s(yz) hold automatically, and the other
    // four all reverse z. One inversion test therefore decides between D2h and C2v.
    if (on_z_axis) {
        bool inversion = has_inversion();
        if (atoms.size() == 1 || inversion) {
            symbol_ = "D2h";
            add_d2h_ops(operations_);
        } else {
            symbol_ = "C2v";
            operations_ = {op_E(), op_C2z(), op_sxz(), op_syz()};
        }
        return;
    }

    bool inversion = has_inversion();
    bool c2x = has_c2(0), c2y = has_c2(1), c2z = has_c2(2);
    bool sx = has_sigma(0), sy = has_sigma(1), sz = has_sigma(2);
    int u = int(c2x) + int(c2y) + int(c2z);
    int w = int(sx) + int(sy) + int(sz);

    // Three mirrors multiply to the inversion, so exact symmetry implies it. Each test applies its
    // tolerance separately, though, so i can still fail near the limit and is tested on its own.
    if (u == 3 && w == 3) {
        if (inversion) {
            symbol_ = "D2h";
            add_d2h_ops(operations_);
        } else {
            symbol_ = "C1";
            operations_.push_back(op_E());
        }
        return;
    }
    // One twofold axis and two mirrors containing it. Water has its axis along y and mirrors
    // normal to z and x, which gives E, C2(y), s(xy), s(yz).
    if (u == 1 && w == 2) {
        symbol_ = "C2v";
        operations_.push_back(op_E());
        if (c2z) {
            operations_.push_back(op_C2z());
            if (sy) operations_.push_back(op_sxz());
            if (sx) operations_.push_back(op_syz());
        } else if (c2y) {
            operations_.push_back(op_C2y());
            if (sz) operations_.push_back(op_sxy());
            if (sx) operations_.push_back(op_syz());
        } else {
            // The axis is x here, as for HF, whose two atoms lie along x: the list becomes E,
            // C2(x), s(xy), s(xz).
            operations_.push_back(op_C2x());
            if (sz) operations_.push_back(op_sxy());
            if (sy) operations_.push_back(op_sxz());
        }
        return;
    }
    // C2h, D2, C2, Cs and Ci are not used by the rest of the library: treat them as C1.
    symbol_ = "C1";
    operations_.push_back(op_E());
}

}  // namespace nivra
