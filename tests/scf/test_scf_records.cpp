// Defaults of the SCF settings are part of the interface (the Python
// constructors use them).

#include <gtest/gtest.h>

#include "nivra/scf/scf_records.hpp"

TEST(SCFRecords, ConfigDefaults) {
    nivra::SCFConfig c;
    EXPECT_EQ(c.max_iterations, 100);
    // Exact comparison of doubles works here because the same decimal literal always converts to
    // the same value.
    EXPECT_EQ(c.energy_threshold, 1e-10);
    EXPECT_EQ(c.density_threshold, 1e-8);
    EXPECT_EQ(c.print_level, 1);
    EXPECT_EQ(c.diis_threshold, 0.01);
    EXPECT_EQ(c.diis_max_vectors, 8);
    EXPECT_EQ(c.scf_type, "direct");
    EXPECT_EQ(c.eri_method, "exact");
    EXPECT_EQ(c.df_threshold, 1e-10);
    EXPECT_EQ(c.cholesky_threshold, 1e-9);
    EXPECT_FALSE(c.use_df);
    // A name is set even though use_df is off, so the two defaults are independent.
    EXPECT_EQ(c.aux_basis_name, "cc-pVDZ-JKFIT");
}

TEST(SCFRecords, ResultStartsEmpty) {
    nivra::SCFResult r;
    EXPECT_EQ(r.energy_total, 0.0);
    EXPECT_EQ(r.energy_electronic, 0.0);
    EXPECT_EQ(r.energy_nuclear, 0.0);
    EXPECT_EQ(r.iterations, 0);
    EXPECT_FALSE(r.converged);
    // Tests for no elements at all, which a matrix filled with zeros would not pass.
    EXPECT_EQ(r.C_alpha.size(), 0);
    EXPECT_EQ(r.L_mat.size(), 0);
    EXPECT_TRUE(r.mo_irreps_alpha.empty());
    EXPECT_EQ(r.n_occ_alpha + r.n_occ_beta, 0);
}
