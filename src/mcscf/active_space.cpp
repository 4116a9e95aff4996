/*
 * Divides the molecular orbitals into consecutive inactive, active and virtual blocks and records
 * how many electrons the active block holds. The two factories derive the block sizes from total
 * counts and pass them to the constructor, which rejects inconsistent values by throwing. The
 * index lists are not stored but rebuilt from the counts on request.
 */
#include "nivra/mcscf/active_space.hpp"

#include <stdexcept>

namespace nivra {
namespace mcscf {

namespace {
// index_range(3, 2) gives 3, 4; a zero or negative count gives an empty list.
std::vector<int> index_range(int first, int count) {
    std::vector<int> out;
    if (count <= 0) return out;
    out.reserve(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) out.push_back(first + k);
    return out;
}
}  // namespace

ActiveSpace::ActiveSpace(int n_inactive, int n_active, int n_virtual, int n_elec_active)
    : n_inactive_(n_inactive),
      n_active_(n_active),
      n_virtual_(n_virtual),
      n_elec_active_(n_elec_active) {
    validate();
}

// Starts from the active electrons and derives the core. With 6 electrons in 6 orbitals, 20
// orbitals and 10 electrons in total, (10 - 6) / 2 = 2 orbitals are inactive and 20 - 2 - 6 = 12
// are virtual.
ActiveSpace ActiveSpace::CAS(int n_elec, int n_orb, int n_total_orb, int n_total_elec) {
    if (n_elec > n_total_elec) throw std::runtime_error("CAS electrons > total electrons");
    if (n_orb > n_total_orb) throw std::runtime_error("CAS orbitals > total orbitals");
    if ((n_total_elec - n_elec) % 2 != 0)
        throw std::runtime_error("CAS: core electrons must be even (closed-shell core)");
    int const n_inactive = (n_total_elec - n_elec) / 2;
    int const n_virtual = n_total_orb - n_inactive - n_orb;
    if (n_virtual < 0)
        throw std::runtime_error("CAS: not enough orbitals for requested active space");
    return ActiveSpace(n_inactive, n_orb, n_virtual, n_elec);
}

// Works the other way round from CAS: the doubly occupied orbitals are given and the active
// electrons follow. Two frozen orbitals out of 10 electrons leave 10 - 4 = 6.
ActiveSpace ActiveSpace::CAS_Frozen(int n_frozen_orb, int n_active_orb, int n_total_orb,
                                    int n_total_elec) {
    if (2 * n_frozen_orb > n_total_elec)
        throw std::runtime_error("CAS_Frozen: Frozen electrons exceed total electrons");
    int const n_virtual = n_total_orb - n_frozen_orb - n_active_orb;
    if (n_virtual < 0)
        throw std::runtime_error("CAS_Frozen: Not enough orbitals for requested active space");
    return ActiveSpace(n_frozen_orb, n_active_orb, n_virtual, n_total_elec - 2 * n_frozen_orb);
}

void ActiveSpace::set_active_indices(std::vector<int> const& indices, int n_elec) {
    if (indices.empty()) throw std::runtime_error("Active indices cannot be empty");
    n_elec_active_ = n_elec;
    n_active_ = static_cast<int>(indices.size());
    n_inactive_ = indices.front();
    validate();
}

bool ActiveSpace::is_valid() const {
    // An orbital holds at most two electrons, so 6 electrons in 2 orbitals fail because 6 > 4. An
    // empty space with no electrons passes.
    return n_inactive_ >= 0 && n_active_ >= 0 && n_virtual_ >= 0 && n_elec_active_ >= 0 &&
           n_elec_active_ <= 2 * n_active_;
}

void ActiveSpace::validate() const {
    if (is_valid()) return;
    throw std::runtime_error("Invalid active space: " + to_string() +
                             " (n_inact=" + std::to_string(n_inactive_) +
                             ", n_virt=" + std::to_string(n_virtual_) + ")");
}

std::string ActiveSpace::to_string() const {
    return "CAS(" + std::to_string(n_elec_active_) + "," + std::to_string(n_active_) + ")";
}

std::vector<int> ActiveSpace::inactive_indices() const { return index_range(0, n_inactive_); }
std::vector<int> ActiveSpace::active_indices() const {
    return index_range(n_inactive_, n_active_);
}
std::vector<int> ActiveSpace::virtual_indices() const {
    return index_range(n_inactive_ + n_active_, n_virtual_);
}

}  // namespace mcscf
}  // namespace nivra
