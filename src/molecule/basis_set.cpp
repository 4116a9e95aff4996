/*
 * Finds a .gbs basis set file, reads it and builds the list of shells for the atoms of a molecule.
 * The constructor tries the search places in order, read_gbs scans the chosen file anew for each
 * atom, and parse_block turns the element's block into shells. Errors inside a block travel as
 * BlockError until a caller adds the context and throws a runtime_error. Shells are stored atom by
 * atom in file order, and the function offsets follow from that order and from each shell's
 * spherical or Cartesian flag.
 */
#include "nivra/molecule/basis_set.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>

#ifndef NIVRA_LIB_TO_BASIS_DIR
// Relative to the directory that holds the loaded library; the build may define another value. An
// absolute path would replace the library directory altogether when the two are joined.
#define NIVRA_LIB_TO_BASIS_DIR "../share/nivra/basis"
#endif

namespace nivra {

namespace {

// The index is the atomic number, with "X" at 0, which is why 118 elements need 119 entries.
constexpr const char* kElementSymbols[119] = {
    "X",  "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si",
    "P",  "S",  "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu",
    "Zn", "Ga", "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru",
    "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr",
    "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",
    "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac",
    "Th", "Pa", "U",  "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md", "No", "Lr", "Rf",
    "Db", "Sg", "Bh", "Hs", "Mt", "Ds", "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og"};

// Only a '!' in the first column marks a comment. A line of blanks passes this test and is dropped
// later, when the parsers find no token in it.
bool is_comment_or_empty(std::string const& line) { return line.empty() || line[0] == '!'; }

// A basis name becomes part of a file path; it must not be able to leave the basis directory.
void check_basis_name(std::string const& name) {
    // A leading dot rules out ".." as well as hidden files. A NUL is refused because the system
    // would end the path there and open a different name from the one checked.
    bool bad = name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
               name.find('\\') != std::string::npos || name.find('\0') != std::string::npos;
    if (bad) throw std::invalid_argument("Invalid basis set name: " + name);
}

}  // namespace

std::string get_element_symbol(int Z) {
    if (Z < 0 || Z > 118) return "?";
    return kElementSymbols[Z];
}

// Accepts either case. Any letter not listed falls back to S without an error, so parse_block
// checks the type with known_shell_type before calling this.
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

// Fortran writes exponents with a D, which C++ streams do not read: "1.5D-03" becomes "1.5E-03".
// Every d in the text is replaced, so pass only numeric text.
std::string sanitize_number(std::string s) {
    for (auto& ch : s)
        if (ch == 'D' || ch == 'd') ch = 'E';
    return s;
}

// Looks for the lower-cased name first: "cc-pVDZ" gives cc-pvdz.gbs. If neither spelling can be
// opened, the lower-cased path is returned all the same, so callers must test the file themselves.
// Throws invalid_argument for a name that fails the check.
std::string BasisSet::file_path(std::string const& name, std::string const& basis_dir) {
    check_basis_name(name);
    std::string lower = name;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string path = basis_dir + "/" + lower + ".gbs";
    // Files named with capitals (user sets copied from elsewhere) are found under their own
    // name when no lower-cased file exists.
    if (lower != name && !std::ifstream(path)) {
        std::string const as_given = basis_dir + "/" + name + ".gbs";
        if (std::ifstream(as_given)) path = as_given;
    }
    return path;
}

namespace {

constexpr char const* kDefaultBasisDir = "data/basis";

// The basis sets installed with the library: <prefix>/share/nivra/basis beside
// <prefix>/lib/libnivra.so, found from wherever this library was loaded, so an
// installed tree can be moved and a scratch install prefix works.
std::string installed_basis_dir() {
    // dladdr reports which loaded object contains this function's own address, so no install path
    // has to be compiled in. On failure the result is empty, and search_places then leaves the
    // place out.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void const*>(&installed_basis_dir), &info) == 0 || !info.dli_fname)
        return {};
    namespace fs = std::filesystem;
    fs::path const lib_dir = fs::absolute(fs::path(info.dli_fname)).parent_path();
    // The ".." is folded as text: /opt/x/lib joined with ../share/nivra/basis becomes
    // /opt/x/share/nivra/basis.
    return (lib_dir / NIVRA_LIB_TO_BASIS_DIR).lexically_normal().string();
}

struct SearchPlace {
    std::string dir;
    std::string label;  // how the place is named in an error
};

// Where a set is looked for. A directory the caller chose is the only place; the
// default one is followed by $NIVRA_BASIS_DIR and the installed sets.
std::vector<SearchPlace> search_places(std::string const& basis_dir, bool& env_unset) {
    std::vector<SearchPlace> places{{basis_dir, basis_dir}};
    env_unset = false;
    // The comparison is by text, so "./data/basis" counts as a directory the caller chose and
    // turns the further places off. env_unset then stays false, which keeps the hint about the
    // variable out of the error message.
    if (basis_dir != kDefaultBasisDir) return places;
    char const* env = std::getenv("NIVRA_BASIS_DIR");
    // A variable set to an empty string is treated like an unset one; otherwise the search would
    // look in "/".
    if (env && *env)
        places.push_back({env, std::string("$NIVRA_BASIS_DIR=") + env});
    else
        env_unset = true;
    std::string const installed = installed_basis_dir();
    if (!installed.empty()) places.push_back({installed, installed});
    return places;
}

std::string lower_case(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Counts the single-character insertions, deletions and replacements that turn a into b, keeping
// one row of the table. "sto3g" against "sto-3g" gives 1.
std::size_t edit_distance(std::string const& a, std::string const& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // row[j] still holds the value for the previous character of a. It is saved before
            // being overwritten because the next column needs it as its diagonal neighbour.
            std::size_t const up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// The three available set names nearest to `name` (case ignored), nearest first.
std::vector<std::string> closest_names(std::string const& name, std::vector<SearchPlace> const& places) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    for (auto const& place : places) {
        std::error_code ec;
        // The error_code forms make a missing or unreadable directory end the loop quietly. An
        // exception here would hide the error message that is being built.
        fs::directory_iterator it(place.dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            fs::path const p = it->path();
            if (p.extension() == ".gbs") names.push_back(p.stem().string());
        }
    }
    // The same set may lie in several places; sorting brings equal names together so that unique
    // can remove them.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string const wanted = lower_case(name);
    std::vector<std::pair<std::size_t, std::string>> ranked;
    for (auto const& n : names) ranked.emplace_back(edit_distance(wanted, lower_case(n)), n);
    // Pairs compare by distance first and then by name, so equally close names come out
    // alphabetically. Case is ignored for the distance, but the names are reported as spelled on
    // disk.
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ranked.size() && i < 3; ++i) out.push_back(ranked[i].second);
    return out;
}

}  // namespace

// The first place with a matching file wins, and later places are not consulted even if that file
// lacks an element. Throws invalid_argument for a bad name, and runtime_error when no file is
// found, a block is malformed or an atom ends up without shells.
BasisSet::BasisSet(std::string const& name, Molecule const& mol, std::string const& basis_dir)
    : name_(name), directory_(basis_dir), spherical_(true) {
    bool env_unset = false;
    std::vector<SearchPlace> const places = search_places(basis_dir, env_unset);
    // Kept for the error message, which names the path in the directory the caller passed, not in
    // the last place tried.
    std::string const first_path = file_path(name, basis_dir);
    std::string path;
    for (auto const& place : places) {
        std::string const candidate = file_path(name, place.dir);
        if (std::ifstream(candidate)) {
            path = candidate;
            directory_ = place.dir;
            break;
        }
    }
    if (path.empty()) {
        read_gbs(first_path, mol);  // reports the unopenable file on stderr
        std::string msg = "Failed to read basis set: " + first_path + " (searched: ";
        for (std::size_t i = 0; i < places.size(); ++i) msg += (i ? ", " : "") + places[i].label;
        if (env_unset) msg += "; $NIVRA_BASIS_DIR is not set";
        std::vector<std::string> const near = closest_names(name, places);
        if (near.empty()) {
            msg += "; no basis set files found there)";
        } else {
            msg += "; closest available names: ";
            for (std::size_t i = 0; i < near.size(); ++i) msg += (i ? ", " : "") + near[i];
            msg += ")";
        }
        throw std::runtime_error(msg);
    }
    // False means only that the file could not be opened, for instance because it vanished after
    // the probe above. Malformed content throws from inside read_gbs with its own message.
    if (!read_gbs(path, mol)) throw std::runtime_error("Failed to read basis set: " + path);

    // An atom without functions would silently drop out of every calculation.
    std::vector<bool> has_shell(mol.n_atoms(), false);
    for (auto const& sh : shells_)
        if (sh.center >= 0 && static_cast<std::size_t>(sh.center) < has_shell.size()) has_shell[sh.center] = true;
    for (std::size_t a = 0; a < mol.n_atoms(); ++a) {
        int Z = mol.atom(a).atomic_number;
        // Atoms with atomic number 0 are exempt and may stay without functions. For all others,
        // the warning from read_gbs about a missing element becomes an error here.
        if (Z >= 1 && !has_shell[a]) {
            throw std::runtime_error("Basis set " + name + " has no functions for element " +
                                     get_element_symbol(Z) + " (Z=" + std::to_string(Z) + ")");
        }
    }
}

namespace {

// A malformed element block: what is wrong and the file line (from 1) where it was seen.
struct BlockError {
    std::string reason;
    long line;
};

// Tells an element line such as "He 0" from a shell line such as "S 3 1.00", whose number is not
// zero. parse_block uses it to notice a primitive list that runs into the next element.
bool is_element_header(std::string const& line) {
    std::istringstream ls(line);
    std::string tok;
    int zero = -1;
    if (!(ls >> tok >> zero) || zero != 0) return false;
    // An element symbol: one capital letter, optionally one lower-case letter.
    if (tok.size() > 2 || !std::isupper(static_cast<unsigned char>(tok[0]))) return false;
    return tok.size() == 1 || std::islower(static_cast<unsigned char>(tok[1]));
}

std::string number_text(double v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// Keep this list in step with char_to_am: a letter accepted here but unknown there would be read
// as an S shell. "SP" is split by parse_block and does not reach char_to_am.
bool known_shell_type(std::string const& upper) {
    return upper == "S" || upper == "P" || upper == "D" || upper == "F" || upper == "G" || upper == "H" ||
           upper == "SP";
}

// True when the first `count` fields of a primitive line are all numbers and one of them
// is not finite (NaN, infinity, or too large for a double); the values are then stored.
bool non_finite_fields(std::string const& text, int count, double& e, double& c1, double& c2) {
    std::istringstream ps(text);
    double v[3] = {0.0, 0.0, 0.0};
    bool any = false;
    for (int i = 0; i < count; ++i) {
        std::string tok;
        if (!(ps >> tok)) return false;
        char* end = nullptr;
        // strtod accepts "nan" and "inf" and returns infinity for "1E999", cases where stream
        // extraction fails. A token it does not consume whole, such as "0.5x", is not judged here
        // and is left to the stream.
        v[i] = std::strtod(tok.c_str(), &end);
        if (end != tok.c_str() + tok.size()) return false;
        any = any || !std::isfinite(v[i]);
    }
    e = v[0];
    c1 = v[1];
    c2 = v[2];
    return any;
}

// Reads one element block from the stream's position. `line_no` is the number of the last
// line read before the block and is advanced line by line; problems throw BlockError.
template <class Stream>
int parse_block(Stream& file, long& line_no, int atom_index, std::array<double, 3> const& center,
                bool spherical, std::string const& element, std::vector<Shell>& out) {
    // Returns the number of shells added, an SP entry counting as two. The block ends at "****" or
    // at the end of the file. Shells finished before an error stay in out, so callers pass a
    // scratch list and keep it only on success.
    int count = 0;
    std::string line;
    while (std::getline(file, line)) {
        ++line_no;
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
        if (!known_shell_type(type))
            throw BlockError{"unsupported shell type " + type + " for element " + element, line_no};
        if (n <= 0)
            throw BlockError{"primitive count " + std::to_string(n) + " for element " + element, line_no};

        bool const sp = (type == "SP");
        // An SP entry shares its exponents between two shells: each line holds the exponent, the s
        // coefficient and the p coefficient. p_shell is built in either case but stored only for
        // SP.
        Shell s_shell(sp ? AngularMomentum::S : char_to_am(type[0]), atom_index, center);
        Shell p_shell(AngularMomentum::P, atom_index, center);
        s_shell.pure = spherical;
        p_shell.pure = spherical;
        // line_no moves on with the primitives, so the header's number is saved for the error
        // about an empty shell.
        long const header_line = line_no;
        for (int k = 0; k < n; ++k) {
            std::string pline;
            // A file that ends inside the count is cut short, not a shorter shell.
            if (!std::getline(file, pline))
                throw BlockError{"shell of element " + element + " declares " + std::to_string(n) +
                                     " primitives but the file ends after " + std::to_string(k),
                                 line_no};
            ++line_no;
            // Checked before parsing, because an unparsable line still counts as a primitive. With
            // "S 3 1.00", two primitives and then "****", the terminator would otherwise be
            // swallowed as the third, and the next element's shells would land on this atom.
            if (pline.find("****") != std::string::npos || is_element_header(pline))
                throw BlockError{"shell of element " + element + " declares " + std::to_string(n) +
                                     " primitives but has " + std::to_string(k),
                                 line_no};
            std::string const text = sanitize_number(pline);
            // The stream extraction fails on "nan", "inf" and out-of-range values, which
            // would make the line count and add nothing: such numbers are refused below.
            double e, c1, c2 = 0.0;
            // True means at least one field is not finite, so one of the two checks below will
            // throw. False leaves the three values unset, and the stream reads the line instead.
            bool ok = non_finite_fields(text, sp ? 3 : 2, e, c1, c2);
            if (!ok) {
                std::istringstream ps(text);
                ok = sp ? static_cast<bool>(ps >> e >> c1 >> c2) : static_cast<bool>(ps >> e >> c1);
            }
            if (!ok) continue;  // an unparsable line counts and adds nothing
            if (!std::isfinite(e) || !(e > 0.0))
                throw BlockError{"exponent " + number_text(e) + " of element " + element +
                                     " is not a finite positive number",
                                 line_no};
            // c2 stays 0 for a plain shell, so testing it there has no effect.
            if (!std::isfinite(c1) || !std::isfinite(c2))
                throw BlockError{"non-finite contraction coefficient for element " + element, line_no};
            s_shell.add_primitive(e, c1);
            if (sp) p_shell.add_primitive(e, c2);
        }
        // Testing s_shell is enough, since p_shell receives a primitive whenever s_shell does.
        if (s_shell.primitives.empty())
            throw BlockError{"shell of element " + element + " has no primitives", header_line};
        out.push_back(s_shell);
        ++count;
        if (sp) {
            out.push_back(p_shell);
            ++count;
        }
    }
    return count;
}

}  // namespace

// Returns false only if the file cannot be opened; a malformed block throws. An element that is
// not in the file merely produces a warning here. Members change at the very end, so a throw
// leaves the previous shells in place.
bool BasisSet::read_gbs(std::string const& path, Molecule const& mol) {
    std::ifstream file(path);
    if (!file) {
        std::cerr << "Error: Cannot open basis file: " << path << std::endl;
        return false;
    }
    std::string header;
    std::getline(file, header);
    // Only the first line is searched for the two words, in lower case. Without either, the
    // current setting stays.
    bool spherical = spherical_;
    if (header.find("spherical") != std::string::npos)
        spherical = true;
    else if (header.find("cartesian") != std::string::npos)
        spherical = false;

    // Shells are collected apart and take effect only when the whole file was good.
    std::vector<Shell> shells;
    for (std::size_t a = 0; a < mol.n_atoms(); ++a) {
        Atom const& atom = mol.atom(a);
        std::string symbol = get_element_symbol(atom.atomic_number);
        // The scan for the previous atom may have run to the end of the file, and seekg does
        // nothing while the fail flag is set, so the flags are cleared first. Rereading per atom
        // gives equal elements the same shells in the same order, which find_image_shell relies
        // on.
        file.clear();
        file.seekg(0);
        std::string line;
        std::getline(file, line);  // header
        long line_no = 1;
        bool found = false;
        while (std::getline(file, line)) {
            ++line_no;
            if (is_comment_or_empty(line)) continue;
            std::istringstream ls(line);
            std::string tok;
            int zero;
            if (!(ls >> tok >> zero)) continue;
            // The zero matters as much as the symbol: for sulfur, the shell line "S 3 1.00"
            // carries the same token but is not a header.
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
        try {
            // The stream now stands just after the element line, where parse_block expects to
            // begin.
            parse_block(file, line_no, static_cast<int>(a), atom.position(), spherical, symbol, shells);
        } catch (BlockError const& e) {
            throw std::runtime_error("Failed to read basis set: " + path + ": " + e.reason + " at line " +
                                     std::to_string(e.line));
        }
    }
    spherical_ = spherical;
    shells_ = std::move(shells);
    return true;
}

// The stream must already stand after the element line. Shells are appended to the existing ones
// only after the whole block parsed, and the return value counts the new ones.
int BasisSet::parse_atom_basis(std::ifstream& file, std::string const& symbol, int atom_index,
                               std::array<double, 3> const& center) {
    std::vector<Shell> shells;
    long line_no = 0;  // lines counted from the stream's position
    try {
        parse_block(file, line_no, atom_index, center, spherical_, symbol, shells);
    } catch (BlockError const& e) {
        throw std::runtime_error("BasisSet::parse_atom_basis: " + e.reason + " at line " +
                                 std::to_string(e.line) + " of the block");
    }
    shells_.insert(shells_.end(), shells.begin(), shells.end());
    return static_cast<int>(shells.size());
}

std::size_t BasisSet::n_basis_functions() const {
    std::size_t n = 0;
    for (auto const& s : shells_) n += static_cast<std::size_t>(s.n_functions());
    return n;
}

// Also changes the shells already loaded, and with them their function counts: a d shell has 5
// functions when pure and 6 when Cartesian. Offsets and matrix sizes taken earlier no longer fit.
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

// Gives the index of each shell's first function: shells s, p, s yield 0, 1, 4. The total is not
// appended, so take the end of the last shell from n_basis_functions.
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

// Shells are copied with their centre indices and pure flags unchanged, so both sets must number
// the atoms alike. The name and spherical_ of this set stay as they were.
void BasisSet::append(BasisSet const& other) {
    shells_.insert(shells_.end(), other.shells_.begin(), other.shells_.end());
}

}  // namespace nivra
