// Irrep-blocked (ia|jb) of water/cc-pVDZ in symmetry-labelled RHF orbitals: the
// blocks hold every integral that symmetry allows, and the integrals they leave
// out vanish.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <memory>
#include <numeric>
#include <set>
#include <vector>

#include "nivra/integrals/eri_transformer.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_set.hpp"
#include "nivra/molecule/petite_list.hpp"
#include "nivra/molecule/point_group.hpp"
#include "nivra/scf/rhf.hpp"
#include "common/test_support.hpp"

using nivra::IrrepSpace;
using nivra::integrals::ERITransformer;

namespace {

// Orbitals [first, first + count) reordered by irrep (stable), as columns of C,
// with their labels and the runs of equal labels.
struct Range {
    Eigen::MatrixXd C;
    std::vector<int> labels;
    // Offsets count from the start of this range, not from the first orbital of the molecule.
    std::vector<IrrepSpace> runs;
};

// For irreps 0 0 3 0 2 with first = 0 and count = 5, the column order becomes 0 1 3 4 2, the
// labels 0 0 0 2 3, and the runs (irrep, offset, length) are (0,0,3), (2,3,1) and (3,4,1).
Range sorted_range(Eigen::MatrixXd const& C, std::vector<int> const& irreps, int first, int count) {
    std::vector<int> idx(count);
    std::iota(idx.begin(), idx.end(), first);
    // idx holds absolute orbital numbers, so irreps is indexed directly. Stability keeps orbitals
    // of one irrep in their incoming order.
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return irreps[a] < irreps[b]; });
    Range r;
    r.C.resize(C.rows(), count);
    for (int k = 0; k < count; ++k) {
        r.C.col(k) = C.col(idx[k]);
        r.labels.push_back(irreps[idx[k]]);
        if (r.runs.empty() || r.runs.back().irrep != r.labels.back())
            r.runs.push_back({r.labels.back(), k, 0});
        // A run opens with length 0 and is counted up here, its first orbital included.
        ++r.runs.back().length;
    }
    return r;
}

}  // namespace

// Transforms the same integrals twice, blocked and dense, and compares them element by element.
// Forbidden elements of the dense result must vanish, and allowed ones must agree with their
// block.
TEST(BlockedTransformsOnSCF, WaterBlocksReproduceTheDenseIntegrals) {
    nivra::Molecule const water = test_support::water_c2v_y();
    auto group = std::make_shared<nivra::PointGroup>(water);
    group->detect();
    nivra::Molecule const& aligned = group->get_aligned_molecule();
    nivra::BasisSet basis("cc-pVDZ", aligned, "data/basis");
    auto petite = std::make_shared<nivra::PetiteList>(basis, *group);
    petite->build();
    auto engine = std::make_shared<nivra::IntegralEngine>(aligned, basis);
    nivra::SCFConfig cfg;
    cfg.scf_type = "incore";
    cfg.print_level = 0;
    nivra::SCFResult scf = nivra::RHF(aligned, basis, engine, group, petite, cfg).compute();
    ASSERT_TRUE(scf.converged);

    int const nbf = basis.n_basis_functions();
    int const no = scf.n_occ_alpha, nv = nbf - no;
    // The first no columns are occupied and the rest virtual. Sorting each part separately keeps
    // the two from mixing.
    Range occ = sorted_range(scf.C_alpha, scf.mo_irreps_alpha, 0, no);
    Range vir = sorted_range(scf.C_alpha, scf.mo_irreps_alpha, no, nv);
    // C2v: the occupied orbitals span three irreps (3a1, 1b1, 1b2), the virtual ones four.
    EXPECT_EQ(occ.runs.size(), 3u);
    EXPECT_EQ(vir.runs.size(), 4u);

    auto const& eri = engine->compute_eri();
    // Keeps whatever the blocked transform prints out of the test log.
    testing::internal::CaptureStdout();
    auto blocks = ERITransformer::transform_oovv_blocked(eri, occ.C, vir.C, occ.runs, vir.runs, nbf);
    testing::internal::GetCapturedStdout();
    // Puts the stream back to its default number format, in case the call above left another one
    // set.
    std::cout << std::defaultfloat << std::setprecision(6);
    // Uses the same reordered columns as the blocked call, so (i, a, j, b) names the same four
    // orbitals in both results.
    auto dense = ERITransformer::transform_ovov(eri, occ.C, vir.C, nbf, no, nv, false, "");

    // The runs cover the range without gaps, so the empty fallback is not reached for a valid k.
    auto run_of = [](Range const& r, int k) {
        for (auto const& run : r.runs)
            if (k >= run.offset && k < run.offset + run.length) return run;
        return IrrepSpace{};
    };
    double biggest_forbidden = 0.0, worst_allowed = 0.0, biggest = 0.0;
    std::size_t allowed = 0;
    for (int i = 0; i < no; ++i)
        for (int a = 0; a < nv; ++a)
            for (int j = 0; j < no; ++j)
                for (int b = 0; b < nv; ++b) {
                    double const v = dense(i, a, j, b);
                    biggest = std::max(biggest, std::abs(v));
                    IrrepSpace const I = run_of(occ, i), A = run_of(vir, a), J = run_of(occ, j),
                                     B = run_of(vir, b);
                    // The C2v irreps are one-dimensional and their product is the XOR of the
                    // labels. An integral can be nonzero only if all four multiply to label 0: for
                    // I = 2, A = 3, J = 1 the XOR is 0, so B must be 0.
                    if ((I.irrep ^ A.irrep ^ J.irrep) != B.irrep) {
                        biggest_forbidden = std::max(biggest_forbidden, std::abs(v));
                        continue;
                    }
                    ++allowed;
                    // Three bits per label hold the values 0 to 7. Labels 0, 2, 3, 1 give 128 + 24
                    // + 1 = 153. A block that is absent makes at() throw, which fails the test.
                    int const key = I.irrep << 9 | A.irrep << 6 | J.irrep << 3 | B.irrep;
                    auto const& blk = blocks.at(key);
                    // Each block is indexed from the start of its own runs, hence the offsets.
                    double const w = blk(i - I.offset, a - A.offset, j - J.offset, b - B.offset);
                    worst_allowed = std::max(worst_allowed, std::abs(w - v));
                }
    // Without this, integrals that were all zero would pass the two checks below.
    EXPECT_GT(biggest, 0.1);
    EXPECT_LT(biggest_forbidden, 1e-12);
    EXPECT_LT(worst_allowed, 1e-12);
    std::size_t stored = 0;
    for (auto const& kv : blocks) stored += kv.second.size();
    EXPECT_EQ(stored, allowed);  // nothing stored twice, nothing missing
}
