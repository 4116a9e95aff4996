#pragma once
// Abelian point groups (D2h and its subgroups C2v and C1) of a molecule placed on its
// principal axes of inertia. In that frame every operation is a diagonal +-1 matrix, which
// is what the petite list and the basis symmetriser rely on.

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "nivra/molecule/molecule.hpp"

#include "nivra/export.hpp"

namespace nivra {

enum class SymOpType : std::int32_t {
    Identity = 0,
    Rotation = 1,
    Reflection = 2,
    Inversion = 3,
    ImproperRotation = 4  // declared for completeness; detection never produces it
};

// One symmetry operation; image = matrix * r for a Cartesian column vector r.
struct NIVRA_API SymmetryOperation {
    SymOpType type;
    int order;  // -1 for the identity, 2 for the twofold rotations, 1 for i and the mirror planes
    Eigen::Matrix3d matrix;
    std::string name;
};

// Appends the eight operations of D2h in their fixed order:
// E, C2(z), C2(y), C2(x), i, s(xy), s(xz), s(yz). Does not clear ops.
NIVRA_API void add_d2h_ops(std::vector<SymmetryOperation>& ops);

class NIVRA_API PointGroup {
public:
    // Copies mol and aligns the copy; detect() must be called to find the group.
    explicit PointGroup(Molecule const& mol);

    // Fills the symbol ("D2h", "C2v" or "C1") and the operation list; repeatable.
    void detect();
    // Rebuilds the aligned molecule: centre of mass at the origin, principal axes along
    // x (smallest moment), y, z (largest moment), coordinates below the tolerance zeroed.
    void center_and_align();

    // True when R maps every atom of the aligned molecule onto an atom of the same element.
    bool check_operation(Eigen::Matrix3d const& R) const;
    bool has_inversion() const;
    bool has_c2(int axis) const;     // axis 0, 1, 2; any other value tests the identity
    bool has_sigma(int axis) const;  // plane perpendicular to axis 0, 1 or 2; else std::out_of_range
    void find_abelian_subgroup() {}

    std::string get_symbol() const { return symbol_; }
    int get_order() const { return static_cast<int>(operations_.size()); }
    Molecule const& get_molecule() const { return molecule_; }
    Molecule const& get_aligned_molecule() const { return aligned_molecule_; }
    std::vector<SymmetryOperation> const& get_operations() const { return operations_; }
    double get_tolerance() const { return tolerance_; }

private:
    Molecule molecule_;
    Molecule aligned_molecule_;
    std::string symbol_;
    std::vector<SymmetryOperation> operations_;
    double tolerance_ = 1e-4;  // bohr
};

}  // namespace nivra
