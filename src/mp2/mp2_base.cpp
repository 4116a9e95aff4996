#include "nivra/mp2/mp2_base.hpp"

#include <stdexcept>

#include "nivra/integrals/error_trap.hpp"
#include "nivra/integrals/integral_engine.hpp"

namespace nivra {

BaseMP2::BaseMP2(Molecule const& mol, BasisSet const& basis_set, std::shared_ptr<IntegralEngine> engine,
                 SCFResult const& scf_guess, MP2Config const& cfg, std::shared_ptr<PointGroup> pg,
                 std::shared_ptr<PetiteList> pl)
    : molecule(&mol),
      basis(&basis_set),
      integrals(std::move(engine)),
      scf_result(scf_guess),
      config(cfg),
      point_group(std::move(pg)),
      petite_list(std::move(pl)) {
    nbf = static_cast<int>(scf_result.C_alpha.rows());
    // Orbitals are the columns: fewer than nbf when the SCF dropped linearly dependent
    // directions.
    nmo = static_cast<int>(scf_result.C_alpha.cols());
    nocc_a = scf_result.n_occ_alpha;
    nocc_b = scf_result.n_occ_beta;
    nvir_a = nmo - nocc_a;
    nvir_b = nmo - nocc_b;
    n_frozen = 0;
    if (config.eri_method == "df") config.use_df = true;
}

void BaseMP2::validate_reference(std::string const& cls, bool check_beta) const {
    auto fail = [&](std::string const& what) { throw std::invalid_argument(cls + ": " + what); };
    auto const& r = scf_result;
    // Another molecule's engine of the same basis size gives plausible, wrong integrals.
    if (integrals && molecule && basis) integrals->check_matches(*molecule, *basis, cls.c_str());
    if (r.C_alpha.cols() > r.C_alpha.rows() || r.C_alpha.cols() == 0)
        fail("C_alpha must be a non-empty nbf x n_mo matrix with n_mo <= nbf");
    if (r.n_mo > 0 && r.n_mo != nmo)
        fail("C_alpha has " + std::to_string(nmo) + " columns but the record has n_mo = " + std::to_string(r.n_mo));
    if (cls == "OMP2" && nmo != nbf)
        fail("orbitals with linearly dependent directions dropped (n_mo " + std::to_string(nmo) + " < nbf " +
             std::to_string(nbf) + ") are not supported");
    if (basis && static_cast<std::size_t>(nbf) != basis->n_basis_functions())
        fail("C_alpha has " + std::to_string(nbf) + " rows but the basis set has " +
             std::to_string(basis->n_basis_functions()) + " functions");
    if (nocc_a < 0 || nocc_a > nmo) fail("n_occ_alpha out of range 0..n_mo");
    if (nocc_b < 0 || nocc_b > nmo) fail("n_occ_beta out of range 0..n_mo");
    if (r.orbital_energies_alpha.size() < nmo) fail("orbital_energies_alpha shorter than n_mo");
    if (check_beta) {
        if (r.C_beta.rows() != nbf || r.C_beta.cols() != nmo) fail("C_beta must be nbf x n_mo");
        if (r.orbital_energies_beta.size() < nmo) fail("orbital_energies_beta shorter than n_mo");
    }
    if (r.L_mat.size() > 0 && r.L_mat.rows() != static_cast<Eigen::Index>(nbf) * nbf)
        fail("L_mat must have nbf^2 rows");
}

void BaseMP2::fill_counts(MP2Result& r) const {
    r.n_occ_alpha = nocc_a;
    r.n_occ_beta = nocc_b;
    r.n_virt_alpha = nvir_a;
    r.n_virt_beta = nvir_b;
}

void BaseMP2::transform_3center_mo() {
    Eigen::MatrixXd const& L = scf_result.L_mat;
    if (L.rows() * L.cols() == 0)
        throw std::runtime_error("FATAL: L_mat kosong! Mode DF/Cholesky butuh tensor dari SCF.");
    const Eigen::Index naux = L.cols();
    const bool beta = nocc_b > 0 && nvir_b > 0;

    B_ov_alpha.setZero(static_cast<Eigen::Index>(nocc_a) * nvir_a, naux);
    if (beta) B_ov_beta.setZero(static_cast<Eigen::Index>(nocc_b) * nvir_b, naux);

    const Eigen::MatrixXd Co_a = scf_result.C_alpha.leftCols(nocc_a);
    const Eigen::MatrixXd Cv_a = scf_result.C_alpha.rightCols(nvir_a);
    Eigen::MatrixXd Co_b, Cv_b;
    if (beta) {
        Co_b = scf_result.C_beta.leftCols(nocc_b);
        Cv_b = scf_result.C_beta.rightCols(nvir_b);
    }

    ErrorTrap trap;
#pragma omp parallel for schedule(dynamic, 1)
    for (Eigen::Index P = 0; P < naux; ++P) {
        trap.run([&] {
            Eigen::Map<const Eigen::MatrixXd> LP(L.col(P).data(), nbf, nbf);
            Eigen::MatrixXd X = Co_a.transpose() * LP * Cv_a;
            // row i*nvir + a: the virtual index runs fastest.
            Eigen::Map<Eigen::MatrixXd>(B_ov_alpha.col(P).data(), nvir_a, nocc_a) = X.transpose();
            if (beta) {
                Eigen::MatrixXd Xb = Co_b.transpose() * LP * Cv_b;
                Eigen::Map<Eigen::MatrixXd>(B_ov_beta.col(P).data(), nvir_b, nocc_b) = Xb.transpose();
            }
        });
    }
    trap.rethrow();
}

}  // namespace nivra
