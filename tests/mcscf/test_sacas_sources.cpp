// SA-CASSCF and CASPT2 over a two-electron source handed in: the same factor as a source or
// as a vector list gives the same numbers, and the canonical driver over a factor agrees with
// the Cholesky driver over it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "mcscf/mcscf_fixtures.hpp"
#include "nivra/integrals/cholesky_eri.hpp"
#include "nivra/integrals/two_electron_source.hpp"
#include "nivra/mcscf/canonical_sacasscf.hpp"
#include "nivra/mcscf/caspt2.hpp"
#include "nivra/mcscf/cholesky_sacasscf.hpp"

using namespace nivra;
using namespace nivra::mcscf;
using integrals::TwoElectronSource;
using mcscf_fixtures::quiet_config;
using mcscf_fixtures::System;

namespace {

System const& water() {
    static System const s(mcscf_fixtures::water_yz(), "6-31G");
    return s;
}

}  // namespace

TEST(SACASSources, OneFactorAsSourceOrAsVectorListGivesTheSameResults) {
    System const& w = water();
    integrals::CholeskyERI chol(1e-8);
    chol.set_print_level(0);
    chol.decompose(w.engine->compute_eri());
    TwoElectronSource const source =
        TwoElectronSource::factorised(TwoElectronSource::Kind::Cholesky, chol.get_L_mat(), 1e-8);
    std::vector<Eigen::VectorXd> list;
    for (Eigen::Index K = 0; K < chol.get_L_mat().cols(); ++K) list.push_back(chol.get_L_mat().col(K));

    ActiveSpace const cas(3, 4, w.nbf - 7, 4);
    SACASConfig const cfg = quiet_config(2, 1e-10, 1e-7);
    CholeskySACASSCF by_list(w.mol, *w.basis, w.engine, cas, cfg, list);
    CholeskySACASSCF by_source(w.mol, *w.basis, w.engine, cas, cfg, source);
    SACASResult const a = by_list.compute(w.rhf);
    SACASResult const b = by_source.compute(w.rhf);
    EXPECT_TRUE(b.converged);
    EXPECT_NEAR(b.e_avg, a.e_avg, 1e-12);  // threads may merge in another order
    EXPECT_TRUE(by_source.two_electron_source().shares_payload_with(source));

    // The canonical driver contracts the same factor through the same source.
    CanonicalSACASSCF canonical(w.mol, *w.basis, w.engine, source, cas, cfg);
    EXPECT_NEAR(canonical.compute(w.rhf).e_avg, b.e_avg, 1e-9);

    CASPT2Config pc;
    pc.print_level = 0;
    CASPT2Result const pa = CholeskySACASPT2(b, list, w.nbf, cas, pc).compute();
    CASPT2Result const pb = CholeskySACASPT2(b, source, cas, pc).compute();
    ASSERT_EQ(pb.e_total.size(), 2u);
    for (int s = 0; s < 2; ++s) EXPECT_NEAR(pb.e_total[s], pa.e_total[s], 1e-12);
    // And the canonical CASPT2 over the factor agrees with the Cholesky one over it.
    CASPT2Result const pc_can = CanonicalSACASPT2(b, w.engine, source, *w.basis, cas, pc).compute();
    for (int s = 0; s < 2; ++s) EXPECT_NEAR(pc_can.e_total[s], pb.e_total[s], 1e-9);
}

TEST(SACASSources, SourcesThatCannotServeAreRefused) {
    System const& w = water();
    ActiveSpace const cas(3, 4, w.nbf - 7, 4);
    SACASConfig const cfg = quiet_config(1, 1e-8, 1e-5);
    EXPECT_THROW(CanonicalSACASSCF(w.mol, *w.basis, w.engine, TwoElectronSource(), cas, cfg), std::invalid_argument);
    EXPECT_THROW(CholeskySACASSCF(w.mol, *w.basis, w.engine, cas, cfg, TwoElectronSource::exact(w.engine)),
                 std::invalid_argument);
    TwoElectronSource const small =
        TwoElectronSource::factorised(TwoElectronSource::Kind::Cholesky, Eigen::MatrixXd::Zero(4, 1), 1e-6);
    EXPECT_THROW(CanonicalSACASSCF(w.mol, *w.basis, w.engine, small, cas, cfg), std::invalid_argument);
}
