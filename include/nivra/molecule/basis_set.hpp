#pragma once
// Contracted Gaussian shells and basis sets read from Gaussian ".gbs" files.

#include <array>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "nivra/molecule/molecule.hpp"

#include "nivra/export.hpp"

namespace nivra {

enum class AngularMomentum : int { S = 0, P = 1, D = 2, F = 3, G = 4, H = 5 };

struct NIVRA_API GaussianPrimitive {
    double exponent = 0.0;
    double coefficient = 0.0;  // coefficient of the normalised primitive, as in the file

    GaussianPrimitive() = default;
    GaussianPrimitive(double exponent, double coefficient)
        : exponent(exponent), coefficient(coefficient) {}
};

struct NIVRA_API Shell {
    AngularMomentum angular_momentum = AngularMomentum::S;
    int center = 0;                           // atom index (informational)
    std::array<double, 3> center_pos{0, 0, 0};  // Bohr
    std::vector<GaussianPrimitive> primitives;
    bool pure = true;                          // spherical harmonics when true

    Shell() = default;
    Shell(AngularMomentum am, int center, std::array<double, 3> const& center_pos)
        : angular_momentum(am), center(center), center_pos(center_pos) {}

    void add_primitive(double exponent, double coefficient) {
        primitives.emplace_back(exponent, coefficient);
    }
    int l() const { return static_cast<int>(angular_momentum); }
    int n_functions() const {
        int L = l();
        return pure ? 2 * L + 1 : (L + 1) * (L + 2) / 2;
    }
    // Normalisation belongs to the integral engine.
    void normalize() {}

    AngularMomentum get_angular_momentum() const { return angular_momentum; }
    int get_center() const { return center; }
    std::vector<GaussianPrimitive> const& get_primitives() const { return primitives; }
};

class NIVRA_API BasisSet {
public:
    BasisSet() = default;
    // Reads basis_dir + "/" + lower-cased name + ".gbs". With the default directory the set
    // is looked for in "data/basis" (relative to the working directory), then in
    // $NIVRA_BASIS_DIR, then among the sets installed with the library; a directory the
    // caller names is the only place searched. std::runtime_error naming every place
    // searched and the closest available names when no file is found.
    BasisSet(std::string const& name, Molecule const& mol, std::string const& basis_dir = "data/basis");

    bool read_gbs(std::string const& path, Molecule const& mol);
    int parse_atom_basis(std::ifstream& file, std::string const& symbol, int atom_index,
                         std::array<double, 3> const& center);

    void add_shell(Shell const& shell) { shells_.push_back(shell); }
    std::size_t n_basis_functions() const;
    void set_spherical(bool value);
    void print() const;
    int max_angular_momentum() const;
    std::vector<int> shell_to_basis_function_map() const;
    void append(BasisSet const& other);

    std::size_t n_shells() const { return shells_.size(); }
    Shell const& shell(std::size_t i) const { return shells_[i]; }
    std::vector<Shell> const& shells() const { return shells_; }
    std::string const& name() const { return name_; }
    // The directory the set was read from ("" for sets built by hand).
    std::string const& directory() const { return directory_; }

    // The file a set of this name is read from in `basis_dir`: the lower-cased name with
    // ".gbs", or the name as given when only that file exists. std::invalid_argument for a
    // name that could leave the directory.
    static std::string file_path(std::string const& name, std::string const& basis_dir);
    bool spherical() const { return spherical_; }

private:
    std::string name_ = "unknown";
    std::string directory_;
    std::vector<Shell> shells_;
    bool spherical_ = true;
};

NIVRA_API AngularMomentum char_to_am(char c);
NIVRA_API std::string am_to_string(AngularMomentum am);
NIVRA_API std::string sanitize_number(std::string s);
// IUPAC symbol for Z = 1..118, "X" for 0, "?" otherwise.
NIVRA_API std::string get_element_symbol(int Z);

}  // namespace nivra
