#pragma once
// The split of the molecular orbitals into inactive (doubly occupied), active
// and virtual blocks, in that stored order, with the number of electrons that
// the active block holds.

#include <string>
#include <vector>

#include "nivra/export.hpp"

namespace nivra {
namespace mcscf {

class NIVRA_API ActiveSpace {
public:
    // All four counts 0 (a valid, empty space).
    ActiveSpace() = default;
    // Throws std::runtime_error (validate()) unless every count is >= 0 and
    // the active electrons fit into twice the active orbitals.
    ActiveSpace(int n_inactive, int n_active, int n_virtual, int n_elec_active);

    // n_elec electrons in n_orb orbitals, every other electron in a closed-shell core.
    static ActiveSpace CAS(int n_elec, int n_orb, int n_total_orb, int n_total_elec);
    // n_frozen_orb doubly occupied orbitals, all remaining electrons active.
    static ActiveSpace CAS_Frozen(int n_frozen_orb, int n_active_orb, int n_total_orb,
                                  int n_total_elec);

    // The active block becomes indices.size() orbitals starting at indices[0]
    // (the orbitals are taken to be consecutive); n_virtual is kept. The fields
    // are assigned before validate(), so a rejected list stays in the object.
    void set_active_indices(std::vector<int> const& indices, int n_elec);

    bool is_valid() const;
    void validate() const;
    std::string to_string() const;  // "CAS(<electrons>,<orbitals>)"

    int n_inactive() const { return n_inactive_; }
    int n_active() const { return n_active_; }
    int n_virtual() const { return n_virtual_; }
    int n_elec_active() const { return n_elec_active_; }

    // Consecutive orbital (column) indices of each block, ascending; empty for
    // a block of size 0 or less.
    std::vector<int> inactive_indices() const;
    std::vector<int> active_indices() const;
    std::vector<int> virtual_indices() const;

private:
    int n_inactive_ = 0;
    int n_active_ = 0;
    int n_virtual_ = 0;
    int n_elec_active_ = 0;
};

}  // namespace mcscf
}  // namespace nivra
