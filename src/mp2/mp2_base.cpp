#include "nivra/mp2/mp2_base.hpp"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "foundation/detail/error_trap.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/integrals/utils.hpp"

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

BaseMP2::BaseMP2(Molecule const& mol, BasisSet const& basis_set, std::shared_ptr<IntegralEngine> engine,
                 SCFResult const& scf_guess, integrals::TwoElectronSource const& source, MP2Config const& cfg,
                 std::shared_ptr<PointGroup> pg, std::shared_ptr<PetiteList> pl)
    : BaseMP2(mol, basis_set, std::move(engine), scf_guess, cfg, std::move(pg), std::move(pl)) {
    if (source.empty()) return;
    if (source.n_basis() != nbf)
        throw std::invalid_argument("MP2: the two-electron source has " + std::to_string(source.n_basis()) +
                                    " basis functions, the orbitals " + std::to_string(nbf));
    bool const exact = config.eri_method == "exact";
    if (exact && !source.has_tensor())
        throw std::invalid_argument("MP2: eri_method \"exact\" needs a source with the AO tensor, got a " +
                                    source.kind_name() + " one");
    if (!exact && !source.is_factorised())
        throw std::invalid_argument("MP2: eri_method \"" + config.eri_method +
                                    "\" needs a factorised two-electron source, got a " + source.kind_name() + " one");
    two_electron_ = source;
    // The record's own copy of the factor is not needed beside the source.
    if (!exact) scf_result.L_mat.resize(0, 0);
}

integrals::TwoElectronSource const& BaseMP2::two_electron_source() {
    if (!two_electron_.empty()) return two_electron_;
    auto& r = scf_result;
    if (config.eri_method == "exact") {
        if (r.two_electron_source.has_tensor())
            two_electron_ = r.two_electron_source;
        else if (integrals)
            two_electron_ = integrals::TwoElectronSource::exact(integrals);
        return two_electron_;
    }
    integrals::TwoElectronSource const& shared = r.two_electron_source;
    // The record's source serves when its L_mat is that factor; an L_mat the caller
    // replaced is taken as given, and an emptied one means no factor.
    if (shared.is_factorised() && shared.n_basis() == nbf && r.L_mat.size() > 0 && r.L_mat == shared.factor()) {
        two_electron_ = shared;
        r.L_mat.resize(0, 0);
        return two_electron_;
    }
    if (r.L_mat.rows() * r.L_mat.cols() == 0)
        throw std::runtime_error("FATAL: L_mat kosong! Mode DF/Cholesky butuh tensor dari SCF.");
    using Kind = integrals::TwoElectronSource::Kind;
    two_electron_ = integrals::TwoElectronSource::factorised(config.use_df ? Kind::DensityFitted : Kind::Cholesky,
                                                             std::move(r.L_mat), 0.0);
    r.L_mat.resize(0, 0);
    return two_electron_;
}

void BaseMP2::validate_reference(std::string const& cls, bool check_beta) const {
    auto fail = [&](std::string const& what) { throw std::invalid_argument(cls + ": " + what); };
    auto const& r = scf_result;
    // OMP2 reads the overlap and core Hamiltonian from the engine, the exact paths the
    // repulsion tensor: without one the first integral would dereference null.
    if (!integrals && (cls == "OMP2" || config.eri_method == "exact")) fail("no integral engine");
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

    // Counts of another ion or spin state give that state's energy without a word.
    if (molecule) {
        int const n = molecule->n_electrons();
        int const m = molecule->multiplicity();
        if (nocc_a + nocc_b != n || nocc_a - nocc_b != m - 1)
            fail("the reference's occupied counts (alpha " + std::to_string(nocc_a) + ", beta " +
                 std::to_string(nocc_b) + ") contradict the molecule (" + std::to_string(n) +
                 " electrons, multiplicity " + std::to_string(m) + ")");
    }
    // NaN or infinity would run through every contraction (and crash OMP2's rotation).
    auto finite = [&](Eigen::MatrixXd const& M, char const* name) {
        for (Eigen::Index j = 0; j < M.cols(); ++j)
            for (Eigen::Index i = 0; i < M.rows(); ++i)
                if (!std::isfinite(M(i, j)))
                    fail(std::string(name) + " holds a non-finite element (" + utils::number_text(M(i, j)) + ") at row " +
                         std::to_string(i) + ", column " + std::to_string(j));
    };
    finite(r.C_alpha, "C_alpha");
    finite(r.orbital_energies_alpha.head(nmo), "orbital_energies_alpha");
    if (check_beta) {
        finite(r.C_beta, "C_beta");
        finite(r.orbital_energies_beta.head(nmo), "orbital_energies_beta");
    }
    // Orbitals of a neighbouring geometry, a unit matrix or scaled orbitals are not
    // orthonormal here, and the amplitudes built on them mean nothing.
    if (integrals) {
        Eigen::MatrixXd const S = integrals->compute_overlap();
        auto orthonormal = [&](Eigen::MatrixXd const& C, char const* name) {
            double const dev = (C.transpose() * S * C - Eigen::MatrixXd::Identity(C.cols(), C.cols()))
                                   .cwiseAbs()
                                   .maxCoeff();
            if (!(dev <= 1e-6)) {
                std::ostringstream os;
                os << name << " is not orthonormal in the overlap metric (largest |C^T S C - 1| = "
                   << std::scientific << std::setprecision(2) << dev << ", tolerance 1e-6)";
                fail(os.str());
            }
        };
        orthonormal(r.C_alpha, "C_alpha");
        if (check_beta) orthonormal(r.C_beta, "C_beta");
    }
    // (A record with no iterations was built by hand, not stopped early.)
    if (!r.converged && r.iterations > 0)
        std::cerr << "WARNING: " << cls << " starts from an unconverged SCF reference (stopped after "
                  << r.iterations << " iterations)\n";
}

void BaseMP2::fill_counts(MP2Result& r) const {
    r.n_occ_alpha = nocc_a;
    r.n_occ_beta = nocc_b;
    r.n_virt_alpha = nvir_a;
    r.n_virt_beta = nvir_b;
}

void BaseMP2::transform_3center_mo() { transform_3center_mo(scf_result.C_alpha, scf_result.C_beta); }

void BaseMP2::transform_3center_mo(Eigen::MatrixXd const& C_alpha, Eigen::MatrixXd const& C_beta) {
    integrals::TwoElectronSource const& source = two_electron_source();
    if (!source.is_factorised())
        throw std::runtime_error("FATAL: L_mat kosong! Mode DF/Cholesky butuh tensor dari SCF.");
    const bool beta = nocc_b > 0 && nvir_b > 0;
    // Row i*nvir + a (the virtual index runs fastest): the factors of Cv^T L_P Co.
    B_ov_alpha = source.mo_factors(C_alpha.rightCols(nvir_a), C_alpha.leftCols(nocc_a));
    if (beta) B_ov_beta = source.mo_factors(C_beta.rightCols(nvir_b), C_beta.leftCols(nocc_b));
}

}  // namespace nivra
