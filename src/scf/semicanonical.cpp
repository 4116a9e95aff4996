#include "nivra/scf/semicanonical.hpp"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

namespace nivra {

namespace {

// Diagonalises the square block [first, first + len) of the orbital-basis Fock
// matrix Fmo and rotates the same columns of C; the eigenvalues (ascending)
// replace the same entries of eps.
Eigen::VectorXd rotate_block(Eigen::MatrixXd const& Fmo, Eigen::MatrixXd const& C_in, int first,
                             int len, Eigen::MatrixXd& C_out, Eigen::VectorXd& eps) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(Fmo.block(first, first, len, len));
    C_out.middleCols(first, len) = C_in.middleCols(first, len) * es.eigenvectors();
    eps.segment(first, len) = es.eigenvalues();
    return es.eigenvalues();
}

void print_energies(char const* label, Eigen::VectorXd const& e, int count) {
    std::cout << label;
    for (int i = 0; i < count; ++i) std::cout << ' ' << std::fixed << std::setprecision(6) << e(i);
    std::cout << "\n";
}

// The blocks below are taken by index; a record whose counts or shapes do not
// fit would read out of bounds, so it is refused before anything is printed.
void check_record(SCFResult const& r) {
    auto const n = r.C_alpha.rows();
    bool ok = r.n_occ_beta >= 0 && r.n_occ_beta <= r.n_occ_alpha && r.n_occ_alpha <= n &&
              r.C_alpha.cols() == n && r.F_alpha.rows() == n && r.F_alpha.cols() == n &&
              r.orbital_energies_alpha.size() == n;
    if (ok && r.n_occ_alpha < n)  // the beta virtual block is used as well
        ok = r.C_beta.rows() == n && r.C_beta.cols() == n && r.F_beta.rows() == n &&
             r.F_beta.cols() == n && r.orbital_energies_beta.size() == n;
    if (!ok)
        throw std::invalid_argument(
            "semicanonicalize: the record needs 0 <= n_occ_beta <= n_occ_alpha <= nbf and square "
            "nbf x nbf orbitals and Fock matrices with nbf orbital energies per spin");
}

}  // namespace

SCFResult semicanonicalize(SCFResult const& rohf) {
    check_record(rohf);
    std::cout << "\n=== Semi-Canonical Transformation ===\n";
    std::cout << "REFERENCE: Chem. Phys. Lett. 186, 130 (1991)\n";
    std::cout << "\n";

    SCFResult result = rohf;

    int const n = static_cast<int>(rohf.C_alpha.rows());
    int const n_a = rohf.n_occ_alpha;
    int const n_b = rohf.n_occ_beta;
    int const n_open = n_a - n_b;
    int const n_virt = n - n_a;

    std::cout << "Orbital subspaces:\n";
    std::cout << "  Closed-shell: " << n_b << " (doubly occ)\n";
    std::cout << "  Open-shell:   " << n_open << " (singly occ)\n";
    std::cout << "  Virtual:      " << n_virt << "\n\n";

    Eigen::MatrixXd const Fa = rohf.C_alpha.transpose() * rohf.F_alpha * rohf.C_alpha;

    if (n_open > 0) {
        std::cout << "Diagonalizing α open-shell Fock block...\n";
        Eigen::VectorXd const e =
            rotate_block(Fa, rohf.C_alpha, n_b, n_open, result.C_alpha, result.orbital_energies_alpha);
        print_energies("  ✓ Open-shell α energies:", e, n_open);
    }

    if (n_virt > 0) {
        std::cout << "Diagonalizing α virtual Fock block...\n";
        Eigen::VectorXd const ea =
            rotate_block(Fa, rohf.C_alpha, n_a, n_virt, result.C_alpha, result.orbital_energies_alpha);
        print_energies("  ✓ First 3 virtual α energies:", ea, std::min(3, n_virt));

        // Beta electrons occupy only the closed shells, so the beta virtual
        // space is everything from n_b on, open shells included.
        std::cout << "Diagonalizing β virtual Fock block...\n";
        Eigen::MatrixXd const Fb = rohf.C_beta.transpose() * rohf.F_beta * rohf.C_beta;
        int const n_virt_beta = n - n_b;
        Eigen::VectorXd const eb = rotate_block(Fb, rohf.C_beta, n_b, n_virt_beta, result.C_beta,
                                                result.orbital_energies_beta);
        print_energies("  ✓ First 3 virtual β energies:", eb, std::min(3, n_virt_beta));
    }

    double max_ov = 0.0;
    if (n_open > 0 && n_virt > 0) {
        Eigen::MatrixXd const Fa_new = result.C_alpha.transpose() * rohf.F_alpha * result.C_alpha;
        max_ov = Fa_new.block(n_b, n_a, n_open, n_virt).cwiseAbs().maxCoeff();
    }
    std::cout << "\nVerification:\n";
    std::cout << "  Max off-diagonal F(open,virt): " << std::scientific << std::setprecision(3)
              << max_ov << "\n";
    std::cout << "  (should be ~0 if transformation correct)\n";
    std::cout << "\n✓ Semi-canonical transformation complete.\n";
    std::cout << std::string(37, '=') << "\n\n";

    return result;
}

}  // namespace nivra
