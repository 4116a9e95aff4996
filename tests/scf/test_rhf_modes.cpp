// RHF with point-group symmetry and with factorised integrals (Cholesky,
// density fitting), against the same reference energies as the plain runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"
#include "nivra/scf/rhf.hpp"
#include "scf_fixtures.hpp"

using namespace nivra;
using namespace scf_fixtures;

namespace {

std::array<int, 8> occupied_per_label(SCFResult const& r) {
    std::array<int, 8> n{};
    for (int i = 0; i < r.n_occ_alpha; ++i) ++n[r.mo_irreps_alpha[i]];
    return n;
}

struct ProbeRHF : RHF {
    using RHF::RHF;
    using BaseSCF::S;
    using BaseSCF::salc_irreps;
    using BaseSCF::X;
};

}  // namespace

struct WaterCase {
    char const* label;
    char const* basis;
    double reference;
};

class RHFWaterSymmetry
    : public ::testing::TestWithParam<std::tuple<WaterCase, char const*>> {};

TEST_P(RHFWaterSymmetry, MatchesReferenceWithC2v) {
    WaterCase const& c = std::get<0>(GetParam());
    SymmetricSystem sys(water_c2v_y(), c.basis);
    ASSERT_EQ(sys.group->get_symbol(), "C2v");
    SCFResult r = sys.run(quiet(std::get<1>(GetParam())));
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.energy_total, c.reference, 1e-8);
    // 3 a1, 1 b2 (in plane), 1 b1 (out of plane): labels 0, 1 and 3 in the
    // aligned frame, where C2 lies along y and the molecule in the xy plane.
    EXPECT_EQ(occupied_per_label(r), (std::array<int, 8>{3, 1, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(r.mo_irreps_beta, r.mo_irreps_alpha);
}

INSTANTIATE_TEST_SUITE_P(
    Acceptance, RHFWaterSymmetry,
    ::testing::Combine(::testing::Values(WaterCase{"sto3g", "STO-3G", kWaterSto3g},
                                         WaterCase{"ccpvdz", "cc-pVDZ", kWaterCcpvdz},
                                         WaterCase{"augccpvdz", "aug-cc-pVDZ", kWaterAugCcpvdz},
                                         WaterCase{"631gs", "6-31G*", kWater631gs}),
                       ::testing::Values("incore", "direct")),
    [](auto const& info) {
        return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param);
    });

TEST(RHFSymmetry, EthyleneD2h) {
    SymmetricSystem sys(ethylene(), "cc-pVDZ");
    ASSERT_EQ(sys.group->get_symbol(), "D2h");
    SCFResult r = sys.run(quiet("direct"));
    EXPECT_NEAR(r.energy_total, kEthyleneCcpvdz, 1e-8);
    // Occupied 3 ag, 2 b1u, 1 b2u, 1 b3u, 1 b3g (C=C along z, molecule in yz).
    // The aligned frame has C=C along x and the molecule in xy, so the bits
    // (C2(z), C2(y), i) read ag 0, b1u 7, b2u 5, b3u 6, b3g 2.
    std::array<int, 8> counts = occupied_per_label(r);
    EXPECT_EQ(counts, (std::array<int, 8>{3, 0, 1, 0, 0, 1, 1, 2}));
    std::sort(counts.rbegin(), counts.rend());
    EXPECT_EQ(counts, (std::array<int, 8>{3, 2, 1, 1, 1, 0, 0, 0}));
}

TEST(RHFSymmetry, OrthogonaliserIsSymmetryAdapted) {
    SymmetricSystem sys(water_c2v_y(), "cc-pVDZ");
    ProbeRHF rhf(sys.mol, sys.basis, sys.engine, sys.group, sys.petite, quiet("direct"));
    SCFResult r = rhf.compute();
    int const n = 24;
    EXPECT_TRUE((rhf.X.transpose() * rhf.S * rhf.X).isApprox(Eigen::MatrixXd::Identity(n, n), 1e-10));
    EXPECT_TRUE(std::is_sorted(rhf.salc_irreps.begin(), rhf.salc_irreps.end()));
    // Every orbital lies in one irrep block of the orthogonaliser.
    Eigen::MatrixXd Cp = rhf.X.transpose() * rhf.S * r.C_alpha;
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < n; ++i)
            if (rhf.salc_irreps[i] != r.mo_irreps_alpha[k]) EXPECT_LT(std::abs(Cp(i, k)), 1e-8);
}

TEST(RHFSymmetry, WithoutSymmetryTheOrthogonaliserIsSymmetric) {
    Molecule w = water_c2v_y();
    BasisSet basis("cc-pVDZ", w, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(w, basis);
    ProbeRHF rhf(w, basis, engine, nullptr, nullptr, quiet("direct"));
    SCFConfig c = quiet("direct");
    c.max_iterations = 0;
    ProbeRHF guess_only(w, basis, engine, nullptr, nullptr, c);
    guess_only.compute();
    EXPECT_EQ(guess_only.salc_irreps, std::vector<int>(24, 0));
    EXPECT_TRUE(guess_only.X.isApprox(guess_only.X.transpose(), 1e-12));
    Eigen::MatrixXd XSX = guess_only.X * guess_only.S * guess_only.X;
    EXPECT_TRUE(XSX.isApprox(Eigen::MatrixXd::Identity(24, 24), 1e-10));
}

TEST(RHFSymmetry, RefusesUndetectedGroupAndUnbuiltPetiteList) {
    Molecule w = water_c2v_y();
    auto group = std::make_shared<PointGroup>(w);
    Molecule const& aligned = group->get_aligned_molecule();
    BasisSet basis("STO-3G", aligned, "data/basis");
    auto engine = std::make_shared<IntegralEngine>(aligned, basis);
    auto petite = std::make_shared<PetiteList>(basis, *group);
    EXPECT_THROW(RHF(aligned, basis, engine, group, petite, quiet("direct")), std::invalid_argument);
    group->detect();
    EXPECT_THROW(RHF(aligned, basis, engine, group, petite, quiet("direct")), std::invalid_argument);
    petite->build();
    EXPECT_NO_THROW(RHF(aligned, basis, engine, group, petite, quiet("direct")));
}
