#include "nivra/molecule/basis_set.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace nivra {

namespace {

constexpr const char* kElementSymbols[119] = {
    "X",  "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si",
    "P",  "S",  "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu",
    "Zn", "Ga", "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru",
    "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr",
    "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",
    "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac",
    "Th", "Pa", "U",  "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md", "No", "Lr", "Rf",
    "Db", "Sg", "Bh", "Hs", "Mt", "Ds", "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og"};

bool is_comment_or_empty(std::string const& line) { return line.empty() || line[0] == '!'; }

// A basis name becomes part of a file path; it must not be able to leave the basis directory.
void check_basis_name(std::string const& name) {
    bool bad = name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
               name.find('\\') != std::string::npos || name.find('\0') != std::string::npos;
    if (bad) throw std::invalid_argument("Invalid basis set name: " + name);
}

}  // namespace

std::string get_element_symbol(int Z) {
    if (Z < 0 || Z > 118) return "?";
    return kElementSymbols[Z];
}

AngularMomentum char_to_am(char c) {
    switch (std::toupper(static_cast<unsigned char>(c))) {
        case 'P': return AngularMomentum::P;
        case 'D': return AngularMomentum::D;
        case 'F': return AngularMomentum::F;
        case 'G': return AngularMomentum::G;
        case 'H': return AngularMomentum::H;
        default: return AngularMomentum::S;
    }
}

std::string am_to_string(AngularMomentum am) {
    switch (static_cast<int>(am)) {
        case 0: return "s";
        case 1: return "p";
        case 2: return "d";
        case 3: return "f";
        case 4: return "g";
        case 5: return "h";
        default: return "?";
    }
}

std::string sanitize_number(std::string s) {
    for (auto& ch : s)
        if (ch == 'D' || ch == 'd') ch = 'E';
    return s;
}

BasisSet::BasisSet(std::string const& name, Molecule const& mol, std::string const& basis_dir)
    : name_(name), spherical_(true) {
    check_basis_name(name);
    std::string lower = name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string path = basis_dir + "/" + lower + ".gbs";
    if (!read_gbs(path, mol)) throw std::runtime_error("Failed to read basis set: " + path);

    // An atom without functions would silently drop out of every calculation.
    std::vector<bool> has_shell(mol.n_atoms(), false);
    for (auto const& sh : shells_)
        if (sh.center >= 0 && static_cast<std::size_t>(sh.center) < has_shell.size()) has_shell[sh.center] = true;
    for (std::size_t a = 0; a < mol.n_atoms(); ++a) {
        int Z = mol.atom(a).atomic_number;
        if (Z >= 1 && !has_shell[a]) {
            throw std::runtime_error("Basis set " + name + " has no functions for element " +
                                     get_element_symbol(Z) + " (Z=" + std::to_string(Z) + ")");
        }
    }
}

bool BasisSet::read_gbs(std::string const& path, Molecule const& mol) {
    std::ifstream file(path);
    if (!file) {
        std::cerr << "Error: Cannot open basis file: " << path << std::endl;
        return false;
    }
    std::string header;
    std::getline(file, header);
    if (header.find("spherical") != std::string::npos)
        spherical_ = true;
    else if (header.find("cartesian") != std::string::npos)
        spherical_ = false;

    shells_.clear();
    for (std::size_t a = 0; a < mol.n_atoms(); ++a) {
        Atom const& atom = mol.atom(a);
        std::string symbol = get_element_symbol(atom.atomic_number);
        file.clear();
        file.seekg(0);
        std::string line;
        std::getline(file, line);  // header
        bool found = false;
        while (std::getline(file, line)) {
            if (is_comment_or_empty(line)) continue;
            std::istringstream ls(line);
            std::string tok;
            int zero;
            if (!(ls >> tok >> zero)) continue;
            if (tok == symbol && zero == 0) {
                found = true;
                break;
            }
        }
        if (!found) {
            std::cerr << "Warning: Basis not found for element " << symbol << " (Z=" << atom.atomic_number
                      << ")" << std::endl;
            continue;
        }
        parse_atom_basis(file, symbol, static_cast<int>(a), atom.position());
    }
    return true;
}

int BasisSet::parse_atom_basis(std::ifstream& file, std::string const& /*symbol*/, int atom_index,
                               std::array<double, 3> const& center) {
    int count = 0;
    std::string line;
    while (std::getline(file, line)) {
        if (line.find("****") != std::string::npos) break;
        if (is_comment_or_empty(line)) continue;
        std::istringstream ls(line);
        std::string type;
        int n = 0;
        if (!(ls >> type)) continue;
        for (auto& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (!(ls >> n)) continue;
        double scale = 1.0;
        ls >> scale;  // read and not applied

        bool sp = (type == "SP");
        Shell s_shell(sp ? AngularMomentum::S : char_to_am(type[0]), atom_index, center);
        Shell p_shell(AngularMomentum::P, atom_index, center);
        s_shell.pure = spherical_;
        p_shell.pure = spherical_;
        for (int k = 0; k < n; ++k) {
            std::string pline;
            if (!std::getline(file, pline)) break;
            std::istringstream ps(sanitize_number(pline));
            double e, c1, c2;
            if (sp) {
                if (ps >> e >> c1 >> c2) {
                    s_shell.add_primitive(e, c1);
                    p_shell.add_primitive(e, c2);
                }
            } else if (ps >> e >> c1) {
                s_shell.add_primitive(e, c1);
            }
        }
        add_shell(s_shell);
        ++count;
        if (sp) {
            add_shell(p_shell);
            ++count;
        }
    }
    return count;
}

std::size_t BasisSet::n_basis_functions() const {
    std::size_t n = 0;
    for (auto const& s : shells_) n += static_cast<std::size_t>(s.n_functions());
    return n;
}

void BasisSet::set_spherical(bool value) {
    spherical_ = value;
    for (auto& s : shells_) s.pure = value;
}

void BasisSet::print() const {
    std::cout << "\n"
              << "Basis set: " << name_ << " (" << (spherical_ ? "Spherical" : "Cartesian") << ")" << "\n"
              << "Shells: " << shells_.size() << " | Functions: " << n_basis_functions() << "\n";
}

int BasisSet::max_angular_momentum() const {
    int l = 0;
    for (auto const& s : shells_) l = std::max(l, s.l());
    return l;
}

std::vector<int> BasisSet::shell_to_basis_function_map() const {
    std::vector<int> map;
    map.reserve(shells_.size());
    int offset = 0;
    for (auto const& s : shells_) {
        map.push_back(offset);
        offset += s.n_functions();
    }
    return map;
}

void BasisSet::append(BasisSet const& other) {
    shells_.insert(shells_.end(), other.shells_.begin(), other.shells_.end());
}

}  // namespace nivra
