/*
 * Second-order correlation energies from occupied-virtual repulsion integrals, with one tensor set
 * for RMP2 and three spin blocks for UMP2. Orbitals, occupation counts and the integral source
 * come from BaseMP2. The amplitude and energy steps take no integral arguments and work from
 * object state, so transform_integrals has to run before them.
 */
#pragma once
// Canonical (non-iterative) RMP2 and UMP2 on a finished SCF result.

#include <tuple>

#include <unsupported/Eigen/CXX11/Tensor>

#include "nivra/mp2/mp2_base.hpp"

#include "nivra/export.hpp"

namespace nivra {

namespace foundation {

class NIVRA_API RMP2 : public BaseMP2 {
public:
    // BaseMP2 holds mol and basis as plain pointers, so both must outlive this object; the engine,
    // pg and pl are shared.
    RMP2(Molecule const& mol, BasisSet const& basis, std::shared_ptr<IntegralEngine> integrals,
         SCFResult const& scf_guess, MP2Config const& config, std::shared_ptr<PointGroup> pg = nullptr,
         std::shared_ptr<PetiteList> pl = nullptr);
    // The same over the repulsion integrals of `source` (see BaseMP2).
    RMP2(Molecule const& mol, BasisSet const& basis, std::shared_ptr<IntegralEngine> integrals,
         SCFResult const& scf_guess, integrals::TwoElectronSource const& source, MP2Config const& config,
         std::shared_ptr<PointGroup> pg = nullptr, std::shared_ptr<PetiteList> pl = nullptr);

    void transform_integrals() override;
    void compute_amplitudes_and_energy();
    MP2Result compute() override;

    // A reference into the object: it must not outlive it, and a later recomputation shows
    // through.
    Eigen::Tensor<double, 4> const& get_t2() const { return t2; }
    double get_e_corr() const { return e_corr; }

private:
    // Eigen tensors are column-major by default, so i runs fastest in memory and b slowest.
    Eigen::Tensor<double, 4> eri_oovv;  // (ia|jb) at (i, j, a, b), exact path only
    Eigen::Tensor<double, 4> t2;
    double e_corr = 0.0;
    double e_ss = 0.0;
    double e_os = 0.0;
};

}  // namespace foundation

struct NIVRA_API UMP2Amplitudes {
    Eigen::Tensor<double, 4> t2_aa;
    Eigen::Tensor<double, 4> t2_bb;
    Eigen::Tensor<double, 4> t2_ab;
};

class NIVRA_API UMP2 : public BaseMP2 {
public:
    UMP2(Molecule const& mol, BasisSet const& basis, std::shared_ptr<IntegralEngine> integrals,
         SCFResult const& scf_guess, MP2Config const& config, std::shared_ptr<PointGroup> pg = nullptr,
         std::shared_ptr<PetiteList> pl = nullptr);
    // The same over the repulsion integrals of `source` (see BaseMP2).
    UMP2(Molecule const& mol, BasisSet const& basis, std::shared_ptr<IntegralEngine> integrals,
         SCFResult const& scf_guess, integrals::TwoElectronSource const& source, MP2Config const& config,
         std::shared_ptr<PointGroup> pg = nullptr, std::shared_ptr<PetiteList> pl = nullptr);

    void transform_integrals() override;
    double compute_ss_alpha();
    double compute_ss_beta();
    double compute_os();
    MP2Result compute() override;

    // Copies all three tensors on each call. With 10 occupied and 100 virtual orbitals per spin,
    // each full block has 10·10·100·100 = 1,000,000 doubles, about 8 MB.
    UMP2Amplitudes get_t2_amplitudes() const { return {t2_aa, t2_bb, t2_ab}; }

private:
    double compute_ss(bool beta);

    Eigen::Tensor<double, 4> eri_oovv_aa;
    Eigen::Tensor<double, 4> eri_oovv_bb;
    Eigen::Tensor<double, 4> eri_oovv_ab;
    Eigen::Tensor<double, 4> t2_aa;
    Eigen::Tensor<double, 4> t2_bb;
    Eigen::Tensor<double, 4> t2_ab;
};

}  // namespace nivra
