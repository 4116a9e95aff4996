#pragma once
// Schwarz bounds of shell pairs: |(ij|kl)| <= Q(i,j) Q(k,l) with Q(i,j) = sqrt(max |(ij|ij)|).

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_set.hpp"

#include "nivra/export.hpp"

namespace nivra {
namespace integrals {

struct NIVRA_API ShellPair {
    int sh_a = 0;  // the larger shell index
    int sh_b = 0;
    double max_val = 0.0;  // Q(sh_a, sh_b)
    std::array<double, 3> center{{0.0, 0.0, 0.0}};  // not filled
};

class NIVRA_API Screening {
public:
    // Keeps a reference to basis, which must outlive the object.
    explicit Screening(BasisSet const& basis);

    // Fills Q from the engine's (ij|ij) shell blocks (parallel over i). Throws
    // std::runtime_error "IntegralEngine null in Screening::compute" for a null engine.
    void compute(std::shared_ptr<IntegralEngine> integrals);
    void reset();

    // Pairs i >= j with Q(i,j) >= threshold / max_schwarz(), strongest first.
    std::vector<ShellPair> get_significant_pairs(double threshold) const;
    // threshold <= Q(a,b) Q(c,d); std::out_of_range for a shell index outside 0..nshell-1.
    bool is_significant(int sh_a, int sh_b, int sh_c, int sh_d, double threshold) const;
    // Q(a,b); 0.0 for an index outside 0..nshell-1.
    double get_schwarz_val(int sh_a, int sh_b) const;
    // "[Screening Stats]" block on stdout; leaves the stream fixed with precision 2.
    void print_stats(double threshold) const;
    double max_schwarz() const { return max_val; }

    // Re-reads the centre (bohr) of every shell from the basis set; the constructor calls it.
    void init_shell_centers();
    // Centres of the shells, in shell order (bohr).
    std::vector<std::array<double, 3>> const& shell_centers() const { return centers; }
    // Distance between the centres of two shells (bohr); std::out_of_range outside 0..nshell-1.
    double shell_distance(int sh_a, int sh_b) const;
    // Q(i, j) = sqrt(max |(pq|pq)|), p of shell i, q of shell j, from the diagonal of a given
    // tensor T(p, q, r, s) = (pq|rs) over this basis (n^4 for its n functions); by the Schwarz
    // inequality this is the maximum over the whole (ij|ij) block, so it equals compute()'s
    // bounds. max_schwarz() as after compute(). A tensor of other dimensions throws
    // std::invalid_argument and changes nothing.
    void build_from_eri_tensor(Eigen::Tensor<double, 4> const& eri);

    int n_shells() const { return nshell; }
    Eigen::MatrixXd const& schwarz_matrix() const { return Q; }

private:
    double cut(double threshold) const;

    BasisSet const& basis;
    int nshell;
    Eigen::MatrixXd Q;
    double max_val;
    std::vector<std::array<double, 3>> centers;
};

}  // namespace integrals
}  // namespace nivra
