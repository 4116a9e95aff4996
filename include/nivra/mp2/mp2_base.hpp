#pragma once
// Settings, result record and common base of the MP2 family.

#include <memory>
#include <string>

#include <Eigen/Dense>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/integrals/two_electron_source.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/molecule.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"
#include "nivra/scf/scf_records.hpp"

#include "nivra/export.hpp"

namespace nivra {

struct NIVRA_API MP2Config {
    std::string scf_type = "incore";
    std::string eri_method = "exact";  // "exact": four-index AO integrals; anything else: the SCF's factor
    bool use_df = false;
    std::string aux_basis_name = "";
    double df_threshold = 1e-9;
    // Not read: the MP2 family never factorises the integrals itself; the factor (and the
    // threshold it was made with) come from the SCF's record or the source handed in.
    double cholesky_threshold = 1e-9;
    int max_iterations = 50;
    double energy_threshold = 1e-9;
    double gradient_threshold = -1.0;
    int print_level = 1;
    bool reserved_flag = true;
    double reserved_value = 4.0;
};

struct NIVRA_API MP2Result {
    double energy_scf = 0.0;
    double energy_mp2_corr = 0.0;
    double energy_mp2_ss = 0.0;  // alpha-alpha + beta-beta
    double energy_mp2_os = 0.0;  // alpha-beta
    double energy_total = 0.0;
    Eigen::MatrixXd C_alpha;
    Eigen::MatrixXd C_beta;
    Eigen::VectorXd orbital_energies_alpha;
    Eigen::VectorXd orbital_energies_beta;
    int n_occ_alpha = 0;
    int n_occ_beta = 0;
    int n_virt_alpha = 0;
    int n_virt_beta = 0;
    bool converged = false;
    int iterations = 0;
};

class NIVRA_API BaseMP2 {
public:
    BaseMP2(Molecule const& mol, BasisSet const& basis, std::shared_ptr<IntegralEngine> integrals,
            SCFResult const& scf_guess, MP2Config const& config, std::shared_ptr<PointGroup> pg = nullptr,
            std::shared_ptr<PetiteList> pl = nullptr);
    // The same over the repulsion integrals of `source`: a factorised source serves the
    // factorised modes (instead of the record's L_mat), one with the AO tensor the exact one.
    BaseMP2(Molecule const& mol, BasisSet const& basis, std::shared_ptr<IntegralEngine> integrals,
            SCFResult const& scf_guess, integrals::TwoElectronSource const& source, MP2Config const& config,
            std::shared_ptr<PointGroup> pg = nullptr, std::shared_ptr<PetiteList> pl = nullptr);
    virtual ~BaseMP2() = default;

    virtual MP2Result compute() = 0;
    virtual void transform_integrals() = 0;

    // Occupied-virtual three-index factors in the MO basis from the SCF's factor.
    void transform_3center_mo();
    // The same for the given orbitals instead of the SCF record's.
    void transform_3center_mo(Eigen::MatrixXd const& C_alpha, Eigen::MatrixXd const& C_beta);

    // The repulsion integrals the run reads: the source handed in, else for the factorised
    // modes the record's source (or its L_mat, taken over), for the exact mode the engine's
    // tensor. Resolved on first use.
    integrals::TwoElectronSource const& two_electron_source();

    Eigen::MatrixXd const& get_B_ov_alpha() const { return B_ov_alpha; }
    Eigen::MatrixXd const& get_B_ov_beta() const { return B_ov_beta; }
    MP2Config const& get_config() const { return config; }

protected:
    // Throws std::invalid_argument ("<cls>: ...") when the SCF record cannot be read safely.
    void validate_reference(std::string const& cls, bool check_beta) const;
    // Fills the counts of a result from the ones used.
    void fill_counts(MP2Result& r) const;

    Molecule const* molecule;
    BasisSet const* basis;
    std::shared_ptr<IntegralEngine> integrals;
    SCFResult scf_result;
    MP2Config config;
    std::shared_ptr<PointGroup> point_group;
    std::shared_ptr<PetiteList> petite_list;
    int nbf = 0;
    int nmo = 0;  // orbital count (columns of C_alpha), nbf unless the SCF dropped directions
    int nocc_a = 0;
    int nocc_b = 0;
    int nvir_a = 0;
    int nvir_b = 0;
    int n_frozen = 0;
    Eigen::MatrixXd B_ov_alpha;
    Eigen::MatrixXd B_ov_beta;

private:
    integrals::TwoElectronSource two_electron_;
};

}  // namespace nivra
