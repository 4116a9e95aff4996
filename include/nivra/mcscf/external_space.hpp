#pragma once
// The determinants one electron away from a set of complete-active-space references:
// active -> virtual (semi-internal), inactive -> active (semi-external) and
// inactive -> virtual (doubly external), merged into one sorted list without repeats.
// Orbital indices are absolute MO indices, inactive | active | virtual as ActiveSpace
// numbers them. Doubly external excitations are taken from the first reference only.

#include <vector>

#include "nivra/ci/determinant.hpp"
#include "nivra/mcscf/active_space.hpp"

#include "nivra/export.hpp"

namespace nivra::mcscf {

struct NIVRA_API ExternalSpaceStatistics {
    int n_semi_internal = 0;    // generated, repeats included
    int n_semi_external = 0;
    int n_doubly_external = 0;
    int n_total = 0;            // distinct determinants over the three classes
    int n_duplicates = 0;       // n_total + n_duplicates = sum of the three counts
};

class NIVRA_API ExternalSpaceGenerator {
public:
    // Codes of classify_excitation, by the spaces of the vacated and the filled orbital.
    enum ExcitationClass {
        kInternal = 0,          // active -> active
        kSemiInternal = 1,      // active -> virtual
        kSemiExternal = 2,      // inactive -> active
        kDoublyExternal = 3,    // inactive -> virtual
        kOther = 4              // any other pair of spaces (e.g. virtual -> active)
    };

    // std::runtime_error "Inconsistent orbital count in ExternalSpaceGenerator" unless
    // n_orbitals is the sum of the three blocks.
    ExternalSpaceGenerator(ActiveSpace const& space, int n_orbitals);

    // Append to out (nothing is cleared). A replacement whose source orbital is empty or
    // whose target is already filled in that spin is not a determinant of the space and
    // is skipped; for references with a full core and empty virtuals nothing is skipped.
    // A reference with an electron at or past n_orbitals throws std::invalid_argument
    // "ExternalSpaceGenerator: reference occupies orbital p, outside the n orbitals"; the
    // members are checked again on every call (the constructor's runtime_error when
    // edited out of step).
    void generate_semi_internal(ci::Determinant const& ref, std::vector<ci::Determinant>& out) const;
    void generate_semi_external(ci::Determinant const& ref, std::vector<ci::Determinant>& out) const;
    void generate_doubly_external(ci::Determinant const& ref,
                                  std::vector<ci::Determinant>& out) const;

    std::vector<int> get_occupied_active(ci::Determinant const& d) const;    // either spin
    std::vector<int> get_unoccupied_active(ci::Determinant const& d) const;  // both spins empty

    // Sorts with Determinant::operator< and drops adjacent repeats; returns how many went.
    int remove_duplicates(std::vector<ci::Determinant>& list) const;
    // The whole space, sorted, without repeats, after a three-line count report.
    std::vector<ci::Determinant> generate(std::vector<ci::Determinant> const& refs) const;
    ExternalSpaceStatistics get_statistics(std::vector<ci::Determinant> const& refs) const;

    // One of ExcitationClass; std::runtime_error "classify_excitation: not a single
    // excitation" unless d1 and d2 differ by exactly one electron of one spin.
    int classify_excitation(ci::Determinant const& d1, ci::Determinant const& d2) const;

    ActiveSpace active_space;
    int n_orbitals;
};

}  // namespace nivra::mcscf
