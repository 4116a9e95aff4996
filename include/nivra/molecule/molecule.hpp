#pragma once
// Geometry model: atoms in Bohr, net charge and spin multiplicity.

#include <array>
#include <string>
#include <vector>

#include "nivra/export.hpp"

namespace nivra {

namespace units {
// Used exactly as stated; the two are deliberately not reciprocals of each other.
constexpr double angstrom_to_bohr = 1.88972612457;
constexpr double bohr_to_angstrom = 0.529177210903;
constexpr double hartree_to_ev = 27.211386245988;
constexpr double hartree_to_kcal = 627.5094740631;
}  // namespace units

struct NIVRA_API Atom {
    int atomic_number = 0;
    double x = 0.0, y = 0.0, z = 0.0;

    Atom() = default;
    Atom(int atomic_number, double x, double y, double z)
        : atomic_number(atomic_number), x(x), y(y), z(z) {}

    std::array<double, 3> position() const { return {x, y, z}; }
};

class NIVRA_API Molecule {
public:
    Molecule() = default;
    Molecule(int charge, int multiplicity) : charge_(charge), multiplicity_(multiplicity) {}

    // std::invalid_argument for Z < 0 or a non-finite coordinate; the molecule is unchanged.
    void add_atom(int Z, double x, double y, double z);
    void add_atom(Atom const& atom);

    int total_nuclear_charge() const;
    // Ghost atoms (Z = 0) do not enter. Two charged nuclei closer than 1e-6 bohr throw
    // std::invalid_argument naming both (see check_distinct_nuclei).
    double nuclear_repulsion_energy() const;
    void check_distinct_nuclei() const;
    void translate(double dx, double dy, double dz);

    double get_atomic_mass(int Z) const;
    double total_mass() const;
    std::array<double, 3> center_of_mass() const;
    void move_to_com();

    std::string get_element_symbol(int Z) const;

    // Reads an XYZ file (Angstrom). Problems go to std::cerr and give false; the atoms are
    // replaced only when the whole file was read.
    bool read_xyz(std::string const& filename);

    // Geometry report on std::cout; leaves the stream fixed with precision 10. Masses and the
    // nuclear repulsion are checked first: on error nothing is written.
    void print() const;

    std::size_t n_atoms() const { return atoms_.size(); }
    Atom const& atom(std::size_t i) const { return atoms_[i]; }
    Atom& atom(std::size_t i) { return atoms_[i]; }
    std::vector<Atom> const& atoms() const { return atoms_; }
    std::vector<Atom>& atoms() { return atoms_; }
    int charge() const { return charge_; }
    void set_charge(int c) { charge_ = c; }
    int multiplicity() const { return multiplicity_; }
    void set_multiplicity(int m) { multiplicity_ = m; }
    int n_electrons() const { return total_nuclear_charge() - charge_; }

private:
    std::vector<Atom> atoms_;
    int charge_ = 0;
    int multiplicity_ = 1;
};

}  // namespace nivra
