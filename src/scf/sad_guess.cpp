#include "nivra/scf/sad_guess.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace nivra {

namespace {

struct Subshell {
    int m;         // functions per subshell: 1 s, 3 p, 5 d, 7 f
    int capacity;  // 2m
    int z_min;     // split for SplitValence when z_min <= Z <= z_max
    int z_max;
};

constexpr int kNoLimit = 1 << 30;

// Aufbau order; the split conditions mark the valence subshells of each row.
constexpr Subshell kSubshells[20] = {
    {1, 2, 0, 2},           // 1s
    {1, 2, 0, 10},          // 2s
    {3, 6, 0, 10},          // 2p
    {1, 2, 0, 18},          // 3s
    {3, 6, 0, 18},          // 3p
    {1, 2, 0, 36},          // 4s
    {5, 10, 21, 36},        // 3d
    {3, 6, 31, 36},         // 4p
    {1, 2, 0, 54},          // 5s
    {5, 10, 39, kNoLimit},  // 4d
    {3, 6, 49, 54},         // 5p
    {1, 2, 0, 86},          // 6s
    {7, 14, 58, kNoLimit},  // 4f
    {5, 10, 72, kNoLimit},  // 5d
    {3, 6, 81, kNoLimit},   // 6p
    {1, 2, 0, 118},         // 7s
    {7, 14, 90, kNoLimit},  // 5f
    {5, 10, 104, kNoLimit}, // 6d
    {3, 6, 113, kNoLimit},  // 7p
    {1, 2, 0, kNoLimit},    // 8s
};

// Rows end at the noble gases: [first slot, last slot], last element of the row.
struct Row {
    int first, last, z_end;
};
constexpr Row kRows[8] = {{0, 0, 2},    {1, 2, 10},    {3, 4, 18},    {5, 7, 36},
                          {8, 10, 54},  {11, 14, 86},  {15, 18, 118}, {19, 19, kNoLimit}};

}  // namespace

std::array<double, 20> get_config(int Z) {
    std::array<double, 20> occ{};
    int left = Z;
    for (int s = 0; s < 20 && left > 0; ++s) {
        int put = std::min(left, kSubshells[s].capacity);
        occ[s] = put;
        left -= put;
    }
    return occ;
}

Eigen::MatrixXd SADGuess::get_atomic_density(int Z, SadBasisType type, int n) {
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(std::max(n, 0), std::max(n, 0));
    if (n <= 0) return D;
    std::array<double, 20> const occ = get_config(Z);
    bool const split_allowed = (type == SadBasisType::SplitValence);

    int p = 0;
    for (int r = 0; r < 8; ++r) {
        // A row is visited only when the atom goes beyond the previous noble gas.
        if (r > 0 && !(Z > kRows[r - 1].z_end)) break;
        for (int s = kRows[r].first; s <= kRows[r].last; ++s) {
            Subshell const& sub = kSubshells[s];
            bool const split = split_allowed && Z >= sub.z_min && Z <= sub.z_max;
            double const o = occ[s];
            int const m = sub.m;
            if (split && p + 2 * m <= n) {
                for (int k = p; k < p + m; ++k) D(k, k) = 0.8 * o / m;
                for (int k = p + m; k < p + 2 * m; ++k) D(k, k) = 0.2 * o / m;
                p += 2 * m;
            } else if (p + m <= n) {
                for (int k = p; k < p + m; ++k) D(k, k) = o / m;
                p += m;
            }
            // else: no room; a later, smaller subshell may still fit.
        }
    }
    return D;
}

SadBasisType SADGuess::classify(std::string const& basis_name) {
    std::string name = basis_name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto has = [&](char const* s) { return name.find(s) != std::string::npos; };
    if (has("sto") || has("min") || has("3-21g")) return SadBasisType::Minimal;
    if (has("dz") || has("6-31g") || has("def2-sv")) return SadBasisType::SplitValence;
    return SadBasisType::Other;
}

Eigen::MatrixXd SADGuess::build(Molecule const& molecule, BasisSet const& basis) {
    int const nbf = static_cast<int>(basis.n_basis_functions());
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(nbf, nbf);
    SadBasisType const type = classify(basis.name());

    std::size_t const nshell = basis.n_shells();
    std::size_t s = 0;
    int f = 0;
    for (std::size_t i = 0; i < molecule.n_atoms(); ++i) {
        if (s >= nshell) break;
        if (basis.shell(s).center != static_cast<int>(i)) continue;
        int n = 0;
        while (s < nshell && basis.shell(s).center == static_cast<int>(i)) {
            n += basis.shell(s).n_functions();
            ++s;
        }
        if (n > 0) {
            P.block(f, f, n, n) =
                get_atomic_density(molecule.atom(i).atomic_number, type, n);
            f += n;
        }
    }

    if (P.norm() < 1e-6) return Eigen::MatrixXd();
    return P;
}

}  // namespace nivra
