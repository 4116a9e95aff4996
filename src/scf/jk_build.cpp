#include "nivra/scf/jk_build.hpp"

#include <cmath>

#include "nivra/integrals/error_trap.hpp"

namespace nivra {

JKMatrices factorised_jk(Eigen::MatrixXd const& L, int nbf, Eigen::MatrixXd const& D_J,
                         std::vector<Eigen::MatrixXd> const& exchange, bool exchange_from_orbitals) {
    std::size_t const nk = exchange.size();
    JKMatrices out;
    out.J = Eigen::MatrixXd::Zero(nbf, nbf);
    out.K.assign(nk, Eigen::MatrixXd::Zero(nbf, nbf));
    int const M = static_cast<int>(L.cols());

    ErrorTrap trap;

#pragma omp parallel
    {
        Eigen::MatrixXd Jt;
        std::vector<Eigen::MatrixXd> Kt;
        Eigen::MatrixXd T;
        trap.run([&] {
            Jt = Eigen::MatrixXd::Zero(nbf, nbf);
            Kt.assign(nk, Eigen::MatrixXd::Zero(nbf, nbf));
        });
#pragma omp for schedule(dynamic, 1)
        for (int Q = 0; Q < M; ++Q) {
            trap.run([&] {
                // Column Q read column-major is L_Q transposed; L_Q is symmetric.
                Eigen::Map<Eigen::MatrixXd const> LQ(L.col(Q).data(), nbf, nbf);
                Jt.noalias() += LQ.cwiseProduct(D_J).sum() * LQ;
                for (std::size_t k = 0; k < nk; ++k) {
                    if (exchange[k].cols() == 0) continue;
                    T.noalias() = LQ * exchange[k];
                    if (exchange_from_orbitals)
                        Kt[k].noalias() += T * T.transpose();
                    else
                        Kt[k].noalias() += T * LQ;
                }
            });
        }
        if (!trap.failed()) {
#pragma omp critical(nivra_factorised_jk_merge)
            {
                out.J += Jt;
                for (std::size_t k = 0; k < nk; ++k) out.K[k] += Kt[k];
            }
        }
    }
    trap.rethrow();
    return out;
}

Eigen::MatrixXd occupied_factor(Eigen::MatrixXd const& C, Eigen::VectorXd const& occ) {
    std::vector<Eigen::Index> cols;
    for (Eigen::Index i = 0; i < occ.size() && i < C.cols(); ++i)
        if (occ(i) > 1e-12) cols.push_back(i);
    Eigen::MatrixXd F(C.rows(), static_cast<Eigen::Index>(cols.size()));
    for (std::size_t k = 0; k < cols.size(); ++k) F.col(k) = std::sqrt(occ(cols[k])) * C.col(cols[k]);
    return F;
}

}  // namespace nivra
