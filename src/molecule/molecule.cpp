/*
 * Holds a list of atoms in bohr, with charge and multiplicity, and derives nuclear charge,
 * repulsion energy, mass and centre of mass from it. Atoms enter through add_atom, which validates
 * each one, or through read_xyz, which parses angstrom coordinates into a separate list and swaps
 * it in once the whole file has been accepted. Atomic number 0 marks a ghost atom: it has a
 * position but neither charge nor mass, so the nuclear terms pass over it. The repulsion energy
 * first checks that no two nuclei coincide, and print gathers its derived numbers before writing.
 */
#include "nivra/molecule/molecule.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace nivra {

namespace {

// Symbols and standard atomic weights (IUPAC abridged values, five significant figures)
// for Z = 0 to 86, the elements the shipped basis sets cover. Elements without a stable
// isotope (Tc, Pm, Po, At, Rn) carry the mass number of their longest-lived isotope.
constexpr int kMaxZ = 86;
// Indexed by Z itself, so entry 0 is the ghost atom and kSymbols[8] is "O". kMasses has to keep
// the same order and length.
constexpr const char* kSymbols[kMaxZ + 1] = {
    "X",  "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si",
    "P",  "S",  "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu",
    "Zn", "Ga", "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru",
    "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr",
    "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",
    "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po", "At", "Rn"};
// The zero at index 0 is what lets ghost atoms drop out of total_mass and center_of_mass without a
// special case.
constexpr double kMasses[kMaxZ + 1] = {
    0.0,     1.008,   4.0026,  6.94,    9.0122,  10.81,   12.011,  14.007,  15.999,  18.998,
    20.18,   22.99,   24.305,  26.982,  28.085,  30.974,  32.06,   35.45,   39.948,  39.098,
    40.078,  44.956,  47.867,  50.942,  51.996,  54.938,  55.845,  58.933,  58.693,  63.546,
    65.38,   69.723,  72.630,  74.922,  78.971,  79.904,  83.798,  85.468,  87.62,   88.906,
    91.224,  92.906,  95.95,   98.0,    101.07,  102.91,  106.42,  107.87,  112.41,  114.82,
    118.71,  121.76,  127.60,  126.90,  131.29,  132.91,  137.33,  138.91,  140.12,  140.91,
    144.24,  145.0,   150.36,  151.96,  157.25,  158.93,  162.50,  164.93,  167.26,  168.93,
    173.05,  174.97,  178.49,  180.95,  183.84,  186.21,  190.23,  192.22,  195.08,  196.97,
    200.59,  204.38,  207.2,   208.98,  209.0,   210.0,   222.0};

// Two nuclei closer than this are one point: their repulsion is infinite.
constexpr double kCoincidentBohr = 1e-6;

// A whole token as a finite double; Fortran exponents (7.4D-1) and trailing characters
// (0.74xyz) are not numbers here.
bool parse_coordinate(std::string const& tok, double& out) {
    // For an empty string strtod converts nothing and leaves end at the start, which is also the
    // string's end, so the test below would accept it as 0.
    if (tok.empty()) return false;
    // strtod also reads hexadecimal, where D is a digit: 0x1D would come back as 29. Refusing the
    // letter up front closes that route as well as the Fortran one.
    for (char ch : tok)
        if (ch == 'D' || ch == 'd') return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    double const v = std::strtod(tok.c_str(), &end);
    // The end test demands that the whole token was used, ERANGE catches values such as 1e999, and
    // isfinite rejects the words inf and nan, which strtod accepts. The output is written only
    // after all three pass.
    if (end != tok.c_str() + tok.size() || errno == ERANGE || !std::isfinite(v)) return false;
    out = v;
    return true;
}

}  // namespace

void Molecule::add_atom(int Z, double x, double y, double z) { add_atom(Atom(Z, x, y, z)); }

// Both checks come before push_back, so a throw leaves the list unchanged. A Z above kMaxZ is
// accepted here; get_atomic_mass throws for it later, while get_element_symbol returns "?".
void Molecule::add_atom(Atom const& atom) {
    // A negative charge or a non-finite position has no physical meaning and would only
    // surface later as NaN energies.
    if (atom.atomic_number < 0)
        throw std::invalid_argument("Molecule::add_atom: negative atomic number " +
                                    std::to_string(atom.atomic_number));
    if (!std::isfinite(atom.x) || !std::isfinite(atom.y) || !std::isfinite(atom.z)) {
        std::ostringstream msg;
        // The message counts from 1 and names the place the atom would have taken: with two atoms
        // stored, the rejected one is atom 3.
        msg << "Molecule::add_atom: non-finite coordinate for atom " << atoms_.size() + 1 << " (Z="
            << atom.atomic_number << "): (" << atom.x << ", " << atom.y << ", " << atom.z << ")";
        throw std::invalid_argument(msg.str());
    }
    atoms_.push_back(atom);
}

// Compares each unordered pair once and throws at the first one that is too close, naming both
// atoms counted from 1.
void Molecule::check_distinct_nuclei() const {
    for (std::size_t i = 0; i < atoms_.size(); ++i) {
        // Ghost atoms may sit on a nucleus or on each other, because they add no term to the
        // repulsion sum.
        if (atoms_[i].atomic_number == 0) continue;
        for (std::size_t j = i + 1; j < atoms_.size(); ++j) {
            if (atoms_[j].atomic_number == 0) continue;
            double const dx = atoms_[i].x - atoms_[j].x;
            double const dy = atoms_[i].y - atoms_[j].y;
            double const dz = atoms_[i].z - atoms_[j].z;
            double const r = std::sqrt(dx * dx + dy * dy + dz * dz);
            // Written as a negated >= so that a NaN distance is caught too; r < kCoincidentBohr
            // would be false for NaN and let it through.
            if (!(r >= kCoincidentBohr)) {
                std::ostringstream msg;
                msg << "Molecule: atoms " << i + 1 << " (" << get_element_symbol(atoms_[i].atomic_number)
                    << ") and " << j + 1 << " (" << get_element_symbol(atoms_[j].atomic_number)
                    << ") coincide (distance " << std::scientific << std::setprecision(3) << r
                    << " bohr)";
                throw std::invalid_argument(msg.str());
            }
        }
    }
}

// Ghost atoms add 0. Print subtracts the molecular charge from this sum to get the electron count.
int Molecule::total_nuclear_charge() const {
    int total = 0;
    for (auto const& a : atoms_) total += a.atomic_number;
    return total;
}

// Sums Z_i * Z_j / r over pairs with j > i, so each pair counts once. Two hydrogens 1.4 bohr apart
// give 1 * 1 / 1.4 = 0.714286 Hartree. Fewer than two charged nuclei give 0.
double Molecule::nuclear_repulsion_energy() const {
    // Has to run before the sum: it guarantees that each r used as a divisor below is at least
    // kCoincidentBohr.
    check_distinct_nuclei();
    double e = 0.0;
    for (std::size_t i = 0; i < atoms_.size(); ++i) {
        if (atoms_[i].atomic_number == 0) continue;  // ghost atoms carry no charge
        for (std::size_t j = i + 1; j < atoms_.size(); ++j) {
            if (atoms_[j].atomic_number == 0) continue;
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
    // The bounds check protects the table access, and its exception passes on through total_mass
    // and center_of_mass to their callers.
    if (Z < 0 || Z > kMaxZ) throw std::runtime_error("Atomic number out of range: " + std::to_string(Z));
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
    // With no atoms, or only ghosts, the total mass is 0. The division is skipped and the origin
    // is returned, so move_to_com then shifts nothing.
    if (m_total > 0.0) {
        for (auto& v : c) v /= m_total;
    }
    return c;
}

void Molecule::move_to_com() {
    // The centre is taken as a copy before any atom moves, since translate changes the positions
    // it was computed from.
    auto c = center_of_mass();
    translate(-c[0], -c[1], -c[2]);
}

std::string Molecule::get_element_symbol(int Z) const {
    // Returns a placeholder instead of throwing, so check_distinct_nuclei can still build its
    // message for an atom outside the table.
    if (Z < 0 || Z > kMaxZ) return "?";
    return kSymbols[Z];
}

// Reports each failure on cerr and returns false without touching the atoms. Success replaces the
// whole atom list but leaves charge and multiplicity as they were.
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
    if (n < 0) {
        std::cerr << "Error: Invalid number of atoms " << n << std::endl;
        return false;
    }
    // Extracting the count stops right after the digits. The first ignore drops the rest of that
    // line and the second drops the title line, which has to be present even if blank.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    // Read into a scratch list: a file that fails halfway leaves the molecule as it was.
    std::vector<Atom> read;
    for (int k = 1; k <= n; ++k) {
        std::string symbol, tx, ty, tz;
        double x = 0.0, y = 0.0, z = 0.0;
        // Coordinates are read as words so that parse_coordinate sees each token whole. Extracting
        // doubles directly would take 0.74 from 0.74xyz and leave the letters to be read as the
        // next field.
        if (!(in >> symbol >> tx >> ty >> tz) || !parse_coordinate(tx, x) || !parse_coordinate(ty, y) ||
            !parse_coordinate(tz, z)) {
            std::cerr << "Error: Cannot read atom " << k << std::endl;
            return false;
        }
        // The file is in angstrom and the stored atoms are in bohr: 0.74 becomes about 1.398.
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
        read.emplace_back(Z, x, y, z);
    }
    // The only change to the molecule, reached after all n atoms have parsed.
    atoms_.swap(read);
    return true;
}

void Molecule::print() const {
    // Everything that can fail is evaluated before the first line is written, so a report
    // is either complete or absent.
    double const e_nuc = nuclear_repulsion_energy();
    double const mass = total_mass();
    auto const c = center_of_mass();
    auto& out = std::cout;
    const std::string rule(44, '=');
    out << "\n" << rule << "\n" << "           MOLECULAR GEOMETRY" << "\n" << rule << "\n";
    out << std::fixed << std::setprecision(8);
    out << "\n" << "Number of atoms: " << atoms_.size() << "\n";
    out << "Charge: " << charge_ << "\n";
    // Multiplicity is 2S + 1, so a triplet (3) has 2 unpaired electrons and a singlet none.
    int unpaired = multiplicity_ - 1;
    out << "Multiplicity: " << multiplicity_ << " (" << unpaired << " unpaired electron"
        << (unpaired == 1 ? "" : "s") << ")" << "\n";
    out << "Number of electrons: " << (total_nuclear_charge() - charge_) << "\n" << "\n";

    // Stored coordinates are in bohr; the factor converts them on output, so both tables come from
    // the same atoms.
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
    out << "\n" << "Nuclear repulsion energy: " << e_nuc << " Hartree" << "\n";
    out << "Total mass: ";
    out << mass << " amu" << "\n";
    out << "\n" << "Center of mass (Bohr): (" << c[0] << ", " << c[1] << ", " << c[2] << ")" << "\n";
    out << rule << "\n" << "\n";
}

}  // namespace nivra
