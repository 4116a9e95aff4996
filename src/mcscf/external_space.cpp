/*
 * Builds the determinants reached from reference determinants by moving one electron between the
 * inactive, active and virtual orbital ranges, and names the class of such a move. The list
 * builder and the statistics run the same three generators, which re-check the orbital counts and
 * the reference, then append to a list the caller owns; sorting and thinning come afterwards.
 * Moves out of or into the active range are taken from every reference, but inactive-to-virtual
 * moves from the first one alone, so the order of the references matters.
 */
#include "nivra/mcscf/external_space.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>

namespace nivra::mcscf {

namespace {

// Moves one electron of the given spin from `from` to `to` when that is a real
// replacement in ref (source filled, target empty).
void push_if_valid(ci::Determinant const& ref, int from, int to, bool alpha,
                   std::vector<ci::Determinant>& out) {
    if (!ref.is_occupied(from, alpha) || ref.is_occupied(to, alpha)) return;
    out.push_back(ref.single_excite(from, to, alpha));
}

// The settings are public: a space edited after construction, or a reference with an
// electron past the last orbital, produced determinants outside the orbital space.
void check_generator(ActiveSpace const& space, int n_orbitals) {
    if (n_orbitals != space.n_inactive() + space.n_active() + space.n_virtual())
        throw std::runtime_error("Inconsistent orbital count in ExternalSpaceGenerator");
}

// Finds the highest orbital filled in either spin and refuses the reference when it lies at or
// past n_orbitals. A determinant without electrons yields -1 and passes.
void check_reference(ci::Determinant const& ref, int n_orbitals) {
    auto highest = [](std::vector<uint64_t> const& w) {
        // Testing before decrementing lets the unsigned index run down to word 0 without wrapping.
        // Zero words are skipped because __builtin_clzll(0) is undefined. For w = {0, 0b101} the
        // hit is k = 1 with 61 leading zeros, giving 64 + 63 - 61 = 66.
        for (std::size_t k = w.size(); k-- > 0;)
            if (w[k]) return static_cast<long>(k * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(w[k])));
        return -1L;
    };
    long const top = std::max(highest(ref.alpha_bits()), highest(ref.beta_bits()));
    if (top >= n_orbitals)
        throw std::invalid_argument("ExternalSpaceGenerator: reference occupies orbital " +
                                    std::to_string(top) + ", outside the " +
                                    std::to_string(n_orbitals) + " orbitals");
}

}  // namespace

ExternalSpaceGenerator::ExternalSpaceGenerator(ActiveSpace const& space, int n)
    : active_space(space), n_orbitals(n) {
    if (n_orbitals != space.n_inactive() + space.n_active() + space.n_virtual()) {
        throw std::runtime_error("Inconsistent orbital count in ExternalSpaceGenerator");
    }
}

// Appends without clearing out, so calls for several references accumulate. Toward an empty
// virtual orbital, a doubly occupied active orbital gives two determinants, a singly occupied one
// gives one and an empty one gives none.
void ExternalSpaceGenerator::generate_semi_internal(ci::Determinant const& ref,
                                                    std::vector<ci::Determinant>& out) const {
    check_generator(active_space, n_orbitals);
    check_reference(ref, n_orbitals);
    std::vector<int> const virt = active_space.virtual_indices();
    for (int t : active_space.active_indices()) {
        for (int a : virt) {
            push_if_valid(ref, t, a, true, out);
            push_if_valid(ref, t, a, false, out);
        }
    }
}

// The active occupation limits the yield here: an active orbital accepts an electron only in a
// spin it does not hold yet, so doubly occupied ones contribute nothing.
void ExternalSpaceGenerator::generate_semi_external(ci::Determinant const& ref,
                                                    std::vector<ci::Determinant>& out) const {
    check_generator(active_space, n_orbitals);
    check_reference(ref, n_orbitals);
    std::vector<int> const act = active_space.active_indices();
    for (int i : active_space.inactive_indices()) {
        for (int t : act) {
            push_if_valid(ref, i, t, true, out);
            push_if_valid(ref, i, t, false, out);
        }
    }
}

// The active occupation plays no part, so a reference with filled inactive and empty virtual
// orbitals gives 2 * n_inactive * n_virtual determinants.
void ExternalSpaceGenerator::generate_doubly_external(ci::Determinant const& ref,
                                                      std::vector<ci::Determinant>& out) const {
    check_generator(active_space, n_orbitals);
    check_reference(ref, n_orbitals);
    std::vector<int> const virt = active_space.virtual_indices();
    for (int i : active_space.inactive_indices()) {
        for (int a : virt) {
            push_if_valid(ref, i, a, true, out);
            push_if_valid(ref, i, a, false, out);
        }
    }
}

// One electron of either spin is enough to count as occupied, so this list and
// get_unoccupied_active split the active range without overlap.
std::vector<int> ExternalSpaceGenerator::get_occupied_active(ci::Determinant const& d) const {
    std::vector<int> out;
    for (int t : active_space.active_indices())
        if (d.is_occupied(t, true) || d.is_occupied(t, false)) out.push_back(t);
    return out;
}

std::vector<int> ExternalSpaceGenerator::get_unoccupied_active(ci::Determinant const& d) const {
    std::vector<int> out;
    for (int t : active_space.active_indices())
        if (!d.is_occupied(t, true) && !d.is_occupied(t, false)) out.push_back(t);
    return out;
}

int ExternalSpaceGenerator::remove_duplicates(std::vector<ci::Determinant>& list) const {
    std::size_t const before = list.size();
    // std::unique drops only neighbouring equals, so the sort must come first; the order of
    // generation is lost.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return static_cast<int>(before - list.size());
}

std::vector<ci::Determinant> ExternalSpaceGenerator::generate(
    std::vector<ci::Determinant> const& refs) const {
    std::vector<ci::Determinant> list;
    // Negative counts are clamped before use, because cast to size_t they would become huge and
    // make reserve throw.
    std::size_t const ni = static_cast<std::size_t>(std::max(active_space.n_inactive(), 0));
    std::size_t const na = static_cast<std::size_t>(std::max(active_space.n_active(), 0));
    std::size_t const nv = static_cast<std::size_t>(std::max(active_space.n_virtual(), 0));
    // Upper bound with both spins counted: ni = 2, na = 2, nv = 3 and two references give 2 * (5 *
    // 2 * 2 + 6) = 52.
    list.reserve(2 * ((ni + nv) * na * refs.size() + ni * nv));
    for (auto const& ref : refs) {
        generate_semi_internal(ref, list);
        generate_semi_external(ref, list);
    }
    // The guard is needed because front() on an empty vector is undefined. get_statistics makes
    // the same choice of reference, so its total agrees with the size of this list.
    if (!refs.empty()) generate_doubly_external(refs.front(), list);
    int const removed = remove_duplicates(list);
    std::cout << "External space generated:\n"
              << "  Before deduplication: " << list.size() + removed << "\n"
              << "  Duplicates removed:   " << removed << "\n"
              << "  Final count:          " << list.size() << "\n";
    return list;
}

// The class counts are taken before duplicates go, so their sum equals n_total + n_duplicates.
// Duplicates arise between references: two that differ only in holding an alpha electron in t or
// in u become equal after t -> a and u -> a.
ExternalSpaceStatistics ExternalSpaceGenerator::get_statistics(
    std::vector<ci::Determinant> const& refs) const {
    std::vector<ci::Determinant> semi_int, semi_ext, doubly;
    for (auto const& ref : refs) {
        generate_semi_internal(ref, semi_int);
        generate_semi_external(ref, semi_ext);
    }
    if (!refs.empty()) generate_doubly_external(refs.front(), doubly);
    ExternalSpaceStatistics st;
    st.n_semi_internal = static_cast<int>(semi_int.size());
    st.n_semi_external = static_cast<int>(semi_ext.size());
    st.n_doubly_external = static_cast<int>(doubly.size());
    std::vector<ci::Determinant> all;
    all.reserve(semi_int.size() + semi_ext.size() + doubly.size());
    all.insert(all.end(), semi_int.begin(), semi_int.end());
    all.insert(all.end(), semi_ext.begin(), semi_ext.end());
    all.insert(all.end(), doubly.begin(), doubly.end());
    st.n_duplicates = remove_duplicates(all);
    st.n_total = static_cast<int>(all.size());
    return st;
}

int ExternalSpaceGenerator::classify_excitation(ci::Determinant const& d1,
                                                ci::Determinant const& d2) const {
    auto const [la, lb] = d1.excitation_level(d2);
    if (la + lb != 1) throw std::runtime_error("classify_excitation: not a single excitation");
    bool const alpha = la == 1;
    int from = -1, to = -1;
    // Only the spin that changed is scanned: from is filled in d1 alone, to in d2 alone. An end
    // not found within n_orbitals stays -1 and leads to kOther.
    for (int p = 0; p < n_orbitals; ++p) {
        bool const o1 = d1.is_occupied(p, alpha), o2 = d2.is_occupied(p, alpha);
        if (o1 && !o2) from = p;
        if (!o1 && o2) to = p;
    }
    int const n_i = active_space.n_inactive();
    int const n_a = active_space.n_active();
    // Relies on orbitals numbered inactive, then active, then virtual. With n_i = 2 and n_a = 3,
    // orbitals 0-1 map to 0, 2-4 to 1 and 5 upward to 2.
    auto space = [&](int p) { return p < 0 ? -1 : p < n_i ? 0 : p < n_i + n_a ? 1 : 2; };
    int const s_from = space(from), s_to = space(to);
    if (s_from == 1 && s_to == 1) return kInternal;
    if (s_from == 1 && s_to == 2) return kSemiInternal;
    if (s_from == 0 && s_to == 1) return kSemiExternal;
    if (s_from == 0 && s_to == 2) return kDoublyExternal;
    // Direction matters: swapping d1 and d2 turns a kSemiInternal move into a virtual-to-active
    // one, which lands here, as do moves within the inactive or the virtual range.
    return kOther;
}

}  // namespace nivra::mcscf
