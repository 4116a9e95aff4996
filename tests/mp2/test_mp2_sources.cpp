// The MP2 family over a two-electron source handed in: the SCF record's factor, shared, gives
// the numbers the record gives; a source of the wrong kind is refused.
#include <gtest/gtest.h>

#include <stdexcept>

#include "mp2/mp2_fixtures.hpp"
#include "nivra/integrals/two_electron_source.hpp"
#include "nivra/mp2/canonical_mp2.hpp"
#include "nivra/mp2/omp2.hpp"

using namespace nivra;
using integrals::TwoElectronSource;
using mp2_fixtures::nh2;
using mp2_fixtures::quiet;
using mp2_fixtures::Reference;
using mp2_fixtures::tight;
using mp2_fixtures::water;

TEST(MP2Sources, TheRecordsFactorHandedInGivesTheRecordsEnergies) {
    SCFConfig cfg = tight();
    cfg.eri_method = "cholesky";
    Reference closed(water(), "6-31G", false, cfg);
    Reference open(nh2(), "6-31G", true, cfg);
    // The record carries a factorised run's factor as L_mat; a caller wraps it into a source.
    TwoElectronSource const sc =
        TwoElectronSource::factorised(TwoElectronSource::Kind::Cholesky, closed.scf.L_mat, cfg.cholesky_threshold);
    TwoElectronSource const so =
        TwoElectronSource::factorised(TwoElectronSource::Kind::Cholesky, open.scf.L_mat, cfg.cholesky_threshold);
    ASSERT_TRUE(sc.is_factorised());
    // Beside a source the record's L_mat is not needed: an emptied one is not read.
    SCFResult bare = closed.scf;
    bare.L_mat.resize(0, 0);

    double const from_record =
        foundation::RMP2(closed.mol, closed.basis, closed.engine, closed.scf, quiet("cholesky")).compute().energy_total;
    double const from_source =
        foundation::RMP2(closed.mol, closed.basis, closed.engine, bare, sc, quiet("cholesky")).compute().energy_total;
    EXPECT_NEAR(from_source, from_record, 1e-12);  // threads may merge in another order

    double const u_record = UMP2(open.mol, open.basis, open.engine, open.scf, quiet("cholesky")).compute().energy_total;
    double const u_source =
        UMP2(open.mol, open.basis, open.engine, open.scf, so, quiet("cholesky")).compute().energy_total;
    EXPECT_NEAR(u_source, u_record, 1e-12);

    MP2Config oc = quiet("cholesky");
    oc.max_iterations = 3;
    OMP2 a(closed.mol, closed.basis, closed.engine, closed.scf, oc);
    OMP2 b(closed.mol, closed.basis, closed.engine, bare, sc, oc);
    EXPECT_NEAR(b.compute().energy_total, a.compute().energy_total, 1e-12);
}

TEST(MP2Sources, ASourceOfTheWrongKindIsRefused) {
    Reference ref(water(), "6-31G", false);
    TwoElectronSource const exact = TwoElectronSource::exact(ref.engine);
    EXPECT_THROW(foundation::RMP2(ref.mol, ref.basis, ref.engine, ref.scf, exact, quiet("cholesky")),
                 std::invalid_argument);
    Eigen::MatrixXd const L = Eigen::MatrixXd::Zero(49, 2);  // a factor of 7 functions
    TwoElectronSource const small = TwoElectronSource::factorised(TwoElectronSource::Kind::Cholesky, L, 1e-6);
    EXPECT_THROW(UMP2(ref.mol, ref.basis, ref.engine, ref.scf, small, quiet("cholesky")), std::invalid_argument);
}
