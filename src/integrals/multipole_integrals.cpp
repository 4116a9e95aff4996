/*
 * Builds Cartesian dipole and quadrupole matrices over the basis functions with libint2, and sums
 * the matching moments of the nuclei as point charges. Both matrix functions pick an operator and
 * a window of its components, then share one parallel loop over shell pairs. The matrices carry no
 * electron sign; the minus enters when quadrupole_moment contracts them with a density. Integrals
 * and nuclear sums must be given the same origin, or the total mixes two reference points.
 */
#include "nivra/integrals/multipole_integrals.hpp"
#include "foundation/detail/thread_policy.hpp"

#include <libint2.hpp>

#include "foundation/detail/error_trap.hpp"

namespace nivra {
namespace integrals {

namespace {

// Components [first, first + count) of libint2's Cartesian multipole set of the given order
// (component 0 is the overlap, 1-3 x, y, z, 4-9 xx, xy, xz, yy, yz, zz) about `origin`.
std::vector<Eigen::MatrixXd> multipole_matrices(IntegralEngine const& engine, std::array<double, 3> const& origin,
                                                libint2::Operator op, int first_component, int count) {
    BasisSet const& basis = engine.basis();
    auto const& shells = basis.shells();
    int const nsh = static_cast<int>(shells.size());
    int const nbf = static_cast<int>(engine.nbf());
    std::vector<int> const first = basis.shell_to_basis_function_map();

    // The very shells the plain one-electron integrals use, converted once.
    std::vector<libint2::Shell> ls(static_cast<std::size_t>(nsh));
    // An engine's scratch space is sized by these two maxima, so they must cover each shell before
    // any engine is built.
    std::size_t max_nprim = 1;
    int max_l = 0;
    for (int s = 0; s < nsh; ++s) {
        ls[s] = cint::libint_shell(s, engine.atm().data(), engine.bas().data(), engine.env().data(),
                                   !shells[s].pure);
        max_nprim = std::max(max_nprim, ls[s].nprim());
        max_l = std::max(max_l, ls[s].contr.empty() ? 0 : ls[s].contr[0].l);
    }

    std::vector<Eigen::MatrixXd> D(static_cast<std::size_t>(count), Eigen::MatrixXd::Zero(nbf, nbf));
    ErrorTrap trap;
#pragma omp parallel num_threads(utils::thread_budget())
    {
        // One engine per thread, because compute1 writes its results into buffers the engine owns.
        std::unique_ptr<libint2::Engine> eng;
        trap.run([&] {
            eng = std::make_unique<libint2::Engine>(op, max_nprim, max_l);
            eng->set_params(origin);
        });
#pragma omp for schedule(dynamic, 1)
        // Row s1 holds s1 + 1 pairs, so dynamic scheduling evens out the load.
        for (int s1 = 0; s1 < nsh; ++s1) {
            trap.run([&] {
                for (int s2 = 0; s2 <= s1; ++s2) {
                    if (ls[s1].nprim() == 0 || ls[s2].nprim() == 0) continue;
                    auto const& res = eng->compute1(ls[s1], ls[s2]);
                    int const n1 = engine.shell_size(s1), n2 = engine.shell_size(s2);
                    for (int c = 0; c < count; ++c) {
                        double const* buf = res[first_component + c];
                        // libint2 hands back a null buffer for a screened-out set; those elements
                        // keep their initial zero.
                        if (!buf) continue;
                        for (int f1 = 0; f1 < n1; ++f1)
                            for (int f2 = 0; f2 < n2; ++f2) {
                                // The buffer is row-major in (f1, f2): with n2 = 5, f1 = 1 and f2
                                // = 2 read element 7.
                                double const v = buf[f1 * n2 + f2];
                                // Each unordered shell pair belongs to one s1 iteration, so
                                // threads write disjoint elements and need no lock, mirror element
                                // included.
                                D[c](first[s1] + f1, first[s2] + f2) = v;
                                D[c](first[s2] + f2, first[s1] + f1) = v;
                            }
                    }
                }
            });
        }
    }
    trap.rethrow();
    return D;
}

}  // namespace

std::vector<Eigen::MatrixXd> dipole_integrals(IntegralEngine const& engine,
                                              std::array<double, 3> const& origin) {
    return multipole_matrices(engine, origin, libint2::Operator::emultipole1, 1, 3);
}

std::vector<Eigen::MatrixXd> quadrupole_integrals(IntegralEngine const& engine,
                                                  std::array<double, 3> const& origin) {
    return multipole_matrices(engine, origin, libint2::Operator::emultipole2, 4, 6);
}

Eigen::Vector3d nuclear_dipole(Molecule const& molecule, std::array<double, 3> const& origin) {
    Eigen::Vector3d mu = Eigen::Vector3d::Zero();
    for (auto const& a : molecule.atoms()) {
        mu += a.atomic_number * Eigen::Vector3d(a.x - origin[0], a.y - origin[1], a.z - origin[2]);
    }
    return mu;
}

Eigen::Matrix3d nuclear_quadrupole(Molecule const& molecule, std::array<double, 3> const& origin) {
    Eigen::Matrix3d q = Eigen::Matrix3d::Zero();
    for (auto const& a : molecule.atoms()) {
        Eigen::Vector3d const r(a.x - origin[0], a.y - origin[1], a.z - origin[2]);
        // Raw second moment, with no trace removed: charge 2 at (1, 0, 3) from the origin adds xx
        // = 2, xz = zx = 6, zz = 18.
        q += a.atomic_number * r * r.transpose();
    }
    return q;
}

Eigen::Matrix3d quadrupole_moment(Eigen::MatrixXd const& P, std::vector<Eigen::MatrixXd> const& Q,
                                  Molecule const& molecule, std::array<double, 3> const& origin) {
    Eigen::Matrix3d q = nuclear_quadrupole(molecule, origin);
    // Maps the order of quadrupole_integrals to the upper triangle; c = 4 is yz, at (1, 2).
    static constexpr int kRow[6] = {0, 0, 0, 1, 1, 2};
    static constexpr int kCol[6] = {0, 1, 2, 1, 2, 2};
    for (int c = 0; c < 6; ++c) {
        // Q[c] is symmetric, so the elementwise sum equals the trace of P Q[c].
        double const e = P.cwiseProduct(Q[c]).sum();
        q(kRow[c], kCol[c]) -= e;
        // Without this test the diagonal components would be subtracted twice.
        if (kRow[c] != kCol[c]) q(kCol[c], kRow[c]) -= e;
    }
    return q;
}

}  // namespace integrals
}  // namespace nivra
