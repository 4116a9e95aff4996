#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_symmetrizer.hpp"
#include "nivra/molecule/salc_builder.hpp"
#include "symmetry_fixtures.hpp"

using namespace nivra;
using namespace nivra::testing_fixtures;

namespace {

struct SymmetricSystem {
    PointGroup pg;
    Molecule mol;
    BasisSet basis;
    PetiteList pl;
    BasisSymmetrizer sym;
    Eigen::MatrixXd S, H;
    static PointGroup detected(Molecule const& m) {
        PointGroup pg(m);
        pg.detect();
        return pg;
    }
    SymmetricSystem(Molecule const& m, std::string const& name)
        : pg(detected(m)),
          mol(pg.get_aligned_molecule()),
          basis(name, mol, "data/basis"),
          pl(basis, pg),
          sym(basis, pg, pl) {
        IntegralEngine engine(mol, basis);
        S = engine.compute_overlap();
        H = engine.compute_core_hamiltonian();
    }
};

double max_abs(Eigen::MatrixXd const& A) { return A.size() ? A.cwiseAbs().maxCoeff() : 0.0; }

Molecule mirrored(Molecule const& m, double const s[3]) {
    Molecule out(m.charge(), m.multiplicity());
    for (auto const& a : m.atoms()) out.add_atom(a.atomic_number, s[0] * a.x, s[1] * a.y, s[2] * a.z);
    return out;
}

}  // namespace

struct SalcCase {
    const char* label;
    Molecule (*make)();
    const char* basis;
    std::size_t nbf;
    std::vector<int> counts;  // per label 0..7
};

void PrintTo(SalcCase const& c, std::ostream* os) { *os << c.label; }

class SymmetryWithIntegrals : public ::testing::TestWithParam<SalcCase> {};

// Irrep dimensions per label as worked out from the character tables; they match the
// dimensions an established code reports (water cc-pVDZ A1 11, A2 2, B1 4, B2 7; 6-31G*
// A1 10, A2 1, B1 3, B2 5; ethylene cc-pVDZ {11, 11, 7, 7, 4, 4, 2, 2}). Labels here follow
// the aligned frame: water C2 along y, plane xy; ethylene C=C along x, plane xy.
TEST_P(SymmetryWithIntegrals, OneElectronMatricesAndOrthogonaliser) {
    auto const& c = GetParam();
    SymmetricSystem s(c.make(), c.basis);
    std::size_t const n = s.basis.n_basis_functions();
    ASSERT_EQ(n, c.nbf);

    // The exact integrals are invariant under the group.
    Eigen::MatrixXd S2 = s.S, H2 = s.H;
    s.sym.symmetrize(S2);
    s.sym.symmetrize(H2);
    EXPECT_LT(max_abs(S2 - s.S), 1e-12);
    EXPECT_LT(max_abs(H2 - s.H), 1e-12);

    auto [X, labels] = SalcBuilder(&s.sym).build_salc(s.S);
    std::vector<int> counts(8, 0);
    for (int l : labels) ++counts[l];
    EXPECT_EQ(counts, c.counts);
    EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end()));
    EXPECT_LT(max_abs(X.transpose() * s.S * X - Eigen::MatrixXd::Identity(n, n)), 1e-10);

    Eigen::MatrixXd Hx = X.transpose() * s.H * X;
    double coupling = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (labels[i] != labels[j]) coupling = std::max(coupling, std::abs(Hx(i, j)));
    EXPECT_LT(coupling, 1e-10);

    // Diagonalising irrep by irrep gives the full generalised spectrum of (H, S).
    std::vector<double> blocked;
    for (std::size_t start = 0; start < n;) {
        std::size_t end = start;
        while (end < n && labels[end] == labels[start]) ++end;
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(Hx.block(start, start, end - start, end - start));
        for (Eigen::Index k = 0; k < es.eigenvalues().size(); ++k) blocked.push_back(es.eigenvalues()(k));
        start = end;
    }
    std::sort(blocked.begin(), blocked.end());
    Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> full(s.H, s.S);
    ASSERT_EQ(blocked.size(), n);
    for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(blocked[k], full.eigenvalues()(k), 1e-9) << k;

    // The core-Hamiltonian orbitals carry the labels of the blocks they come from.
    Eigen::MatrixXd C = full.eigenvectors();
    std::vector<int> mo = s.sym.assign_mo_irreps(C);
    std::vector<int> mo_counts(8, 0);
    for (int l : mo) ++mo_counts[l];
    EXPECT_EQ(mo_counts, c.counts);
}

INSTANTIATE_TEST_SUITE_P(
    Molecules, SymmetryWithIntegrals,
    ::testing::Values(SalcCase{"water_ccpvdz", water, "cc-pVDZ", 24, {11, 7, 2, 4, 0, 0, 0, 0}},
                      SalcCase{"water_631gs_cartesian", water, "6-31G*", 19, {10, 5, 1, 3, 0, 0, 0, 0}},
                      SalcCase{"ethylene_ccpvdz", ethylene, "cc-pVDZ", 48, {11, 4, 7, 2, 2, 7, 4, 11}}),
    [](auto const& info) { return std::string(info.param.label); });

// Reversing axes of the whole molecule turns each basis function into itself times its
// universal phase, so S, T and V of the mirrored molecule are P S P, P T P, P V P with
// P = diag(phase). This ties the phase table to the engine's component order and signs.
TEST(UniversalPhaseAgainstEngine, MirroredMoleculeIntegrals) {
    Molecule m;  // no symmetry at all
    m.add_atom(9, 0.3, -0.2, 0.1);
    m.add_atom(8, 2.1, 0.9, -0.4);
    m.add_atom(1, -0.7, 1.6, 1.1);
    for (bool pure : {true, false}) {
        BasisSet basis("cc-pVTZ", m, "data/basis");  // s to f
        basis.set_spherical(pure);
        IntegralEngine engine(m, basis);
        Eigen::MatrixXd S = engine.compute_overlap(), T = engine.compute_kinetic(), V = engine.compute_nuclear();
        std::vector<int> off = basis.shell_to_basis_function_map();
        for (int mask = 1; mask < 8; ++mask) {
            double s[3] = {mask & 1 ? -1.0 : 1.0, mask & 2 ? -1.0 : 1.0, mask & 4 ? -1.0 : 1.0};
            Molecule mm = mirrored(m, s);
            BasisSet mb("cc-pVTZ", mm, "data/basis");
            mb.set_spherical(pure);
            IntegralEngine me(mm, mb);
            Eigen::VectorXd p(basis.n_basis_functions());
            for (std::size_t i = 0; i < basis.n_shells(); ++i)
                for (int f = 0; f < basis.shell(i).n_functions(); ++f)
                    p(off[i] + f) = get_universal_phase(pure, basis.shell(i).l(), f, s[0], s[1], s[2]);
            Eigen::MatrixXd P = p.asDiagonal();
            EXPECT_LT(max_abs(me.compute_overlap() - P * S * P), 1e-10) << "pure " << pure << " mask " << mask;
            EXPECT_LT(max_abs(me.compute_kinetic() - P * T * P), 1e-9) << "pure " << pure << " mask " << mask;
            EXPECT_LT(max_abs(me.compute_nuclear() - P * V * P), 1e-9) << "pure " << pure << " mask " << mask;
        }
    }
}
