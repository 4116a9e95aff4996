#include "nivra/molecule/molecule.hpp"

#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace nivra {

namespace {

constexpr const char* kSymbols[19] = {"X",  "H",  "He", "Li", "Be", "B",  "C",
                                      "N",  "O",  "F",  "Ne", "Na", "Mg", "Al",
                                      "Si", "P",  "S",  "Cl", "Ar"};
constexpr double kMasses[19] = {0.0,    1.008,  4.0026, 6.94,   9.0122, 10.81,  12.011,
                                14.007, 15.999, 18.998, 20.18,  22.99,  24.305, 26.982,
                                28.085, 30.974, 32.06,  35.45,  39.948};

}  // namespace

void Molecule::add_atom(int Z, double x, double y, double z) { atoms_.emplace_back(Z, x, y, z); }

void Molecule::add_atom(Atom const& atom) { atoms_.push_back(atom); }

int Molecule::total_nuclear_charge() const {
    int total = 0;
    for (auto const& a : atoms_) total += a.atomic_number;
    return total;
}

double Molecule::nuclear_repulsion_energy() const {
    double e = 0.0;
    for (std::size_t i = 0; i < atoms_.size(); ++i) {
        for (std::size_t j = i + 1; j < atoms_.size(); ++j) {
            double dx = atoms_[i].x - atoms_[j].x;
            double dy = atoms_[i].y - atoms_[j].y;
            double dz = atoms_[i].z - atoms_[j].z;
            double r = std::sqrt(dx * dx + dy * dy + dz * dz);
            e += static_cast<double>(atoms_[i].atomic_number) *
                 static_cast<double>(atoms_[j].atomic_number) / r;
        }
    }
    return e;
}

void Molecule::translate(double dx, double dy, double dz) {
    for (auto& a : atoms_) {
        a.x += dx;
        a.y += dy;
        a.z += dz;
    }
}

double Molecule::get_atomic_mass(int Z) const {
    if (Z < 0 || Z > 18) throw std::runtime_error("Atomic number out of range: " + std::to_string(Z));
    return kMasses[Z];
}

double Molecule::total_mass() const {
    double m = 0.0;
    for (auto const& a : atoms_) m += get_atomic_mass(a.atomic_number);
    return m;
}

std::array<double, 3> Molecule::center_of_mass() const {
    std::array<double, 3> c{0.0, 0.0, 0.0};
    double m_total = 0.0;
    for (auto const& a : atoms_) {
        double m = get_atomic_mass(a.atomic_number);
        c[0] += m * a.x;
        c[1] += m * a.y;
        c[2] += m * a.z;
        m_total += m;
    }
    if (m_total > 0.0) {
        for (auto& v : c) v /= m_total;
    }
    return c;
}

void Molecule::move_to_com() {
    auto c = center_of_mass();
    translate(-c[0], -c[1], -c[2]);
}

std::string Molecule::get_element_symbol(int Z) const {
    if (Z < 0 || Z > 18) return "?";
    return kSymbols[Z];
}

bool Molecule::read_xyz(std::string const& filename) {
    std::ifstream in(filename);
    if (!in) {
        std::cerr << "Error: Cannot open file " << filename << std::endl;
        return false;
    }
    int n = 0;
    if (!(in >> n)) {
        std::cerr << "Error: Cannot read number of atoms" << std::endl;
        return false;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    atoms_.clear();
    for (int k = 1; k <= n; ++k) {
        std::string symbol;
        double x, y, z;
        if (!(in >> symbol >> x >> y >> z)) {
            std::cerr << "Error: Cannot read atom " << k << std::endl;
            return false;
        }
        x *= units::angstrom_to_bohr;
        y *= units::angstrom_to_bohr;
        z *= units::angstrom_to_bohr;
        int Z = 0;
        for (int t = 1; t <= 10; ++t) {
            if (symbol == kSymbols[t]) {
                Z = t;
                break;
            }
        }
        if (Z == 0) {
            std::cerr << "Error: Unknown element symbol " << symbol << std::endl;
            return false;
        }
        add_atom(Z, x, y, z);
    }
    return true;
}

void Molecule::print() const {
    auto& out = std::cout;
    const std::string rule(44, '=');
    out << "\n" << rule << "\n" << "           MOLECULAR GEOMETRY" << "\n" << rule << "\n";
    out << std::fixed << std::setprecision(8);
    out << "\n" << "Number of atoms: " << atoms_.size() << "\n";
    out << "Charge: " << charge_ << "\n";
    int unpaired = multiplicity_ - 1;
    out << "Multiplicity: " << multiplicity_ << " (" << unpaired << " unpaired electron"
        << (unpaired == 1 ? "" : "s") << ")" << "\n";
    out << "Number of electrons: " << (total_nuclear_charge() - charge_) << "\n" << "\n";

    auto table = [&](double factor) {
        out << "  Atom       X              Y              Z" << "\n";
        out << "  ----  -----------    -----------    -----------" << "\n";
        for (auto const& a : atoms_) {
            out << "  " << std::setw(2) << get_element_symbol(a.atomic_number) << "    "
                << std::setw(12) << a.x * factor << "   " << std::setw(12) << a.y * factor << "   "
                << std::setw(12) << a.z * factor << "\n";
        }
    };
    out << "Coordinates (Bohr):" << "\n";
    table(1.0);
    out << "\n" << "Coordinates (Angstrom):" << "\n";
    table(units::bohr_to_angstrom);

    out << std::setprecision(10);
    out << "\n" << "Nuclear repulsion energy: " << nuclear_repulsion_energy() << " Hartree" << "\n";
    out << "Total mass: ";
    out << total_mass() << " amu" << "\n";
    auto c = center_of_mass();
    out << "\n" << "Center of mass (Bohr): (" << c[0] << ", " << c[1] << ", " << c[2] << ")" << "\n";
    out << rule << "\n" << "\n";
}

}  // namespace nivra
