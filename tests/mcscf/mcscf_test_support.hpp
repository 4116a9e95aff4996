#pragma once
// Small helpers of the multiconfigurational tests: an RHF run that prints nothing and
// a plain four-quarter MO transform of the repulsion tensor, written out in loops so
// that it checks the library's own transforms rather than repeating them.

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

#include <iostream>
#include <memory>

#include "common/test_support.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/scf/rhf.hpp"

namespace mcscf_test {

inline nivra::SCFResult quiet_rhf(nivra::Molecule const& mol, nivra::BasisSet const& basis,
                                  std::shared_ptr<nivra::IntegralEngine> const& engine) {
    nivra::SCFConfig cfg;
    cfg.print_level = 0;
    cfg.scf_type = "incore";
    cfg.energy_threshold = 1e-12;
    cfg.density_threshold = 1e-10;
    test_support::CaptureStream quiet(std::cout, test_support::StreamFormat::Restore);
    nivra::RHF rhf(mol, basis, engine, nullptr, nullptr, cfg);
    return rhf.compute();
}

// (pq|rs) over the columns of C, chemists' order.
inline Eigen::Tensor<double, 4> mo_eri(Eigen::Tensor<double, 4> const& ao, Eigen::MatrixXd const& C) {
    int const n = static_cast<int>(C.rows());
    int const m = static_cast<int>(C.cols());
    auto quarter = [&](Eigen::Tensor<double, 4> const& in, int which) {
        Eigen::array<Eigen::Index, 4> dims = in.dimensions();
        dims[which] = m;
        Eigen::Tensor<double, 4> out(dims);
        out.setZero();
        for (Eigen::Index s = 0; s < dims[3]; ++s)
            for (Eigen::Index r = 0; r < dims[2]; ++r)
                for (Eigen::Index q = 0; q < dims[1]; ++q)
                    for (Eigen::Index p = 0; p < dims[0]; ++p) {
                        Eigen::array<Eigen::Index, 4> idx{p, q, r, s};
                        Eigen::Index const o = idx[which];
                        double v = 0.0;
                        for (int mu = 0; mu < n; ++mu) {
                            idx[which] = mu;
                            v += C(mu, o) * in(idx);
                        }
                        out(p, q, r, s) = v;
                    }
        return out;
    };
    Eigen::Tensor<double, 4> t = quarter(ao, 0);
    t = quarter(t, 1);
    t = quarter(t, 2);
    return quarter(t, 3);
}

}  // namespace mcscf_test
