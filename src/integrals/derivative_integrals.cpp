/*
 * Builds first derivatives of the one-electron matrices with respect to nuclear positions, and
 * contracts one- and two-electron derivatives with density matrices into a gradient laid out as x,
 * y, z per atom. The public functions first turn the engine's basis into a shell set, either
 * themselves or through a helper. One-electron terms are then assembled from plain integrals over
 * shells of raised and lowered angular momentum, with the bra differentiated and the ket recovered
 * by symmetry. Two-electron terms use libint2's own first-derivative engine over unique shell
 * quartets. Parallel loops pass exceptions through an ErrorTrap, which is rethrown once the region
 * has ended.
 */
#include "nivra/integrals/derivative_integrals.hpp"
#include "foundation/detail/thread_policy.hpp"

// boost::container::small_vector (libint2::svector) trips a false -Wstringop-overread.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include <libint2.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "nivra/integrals/cint_layer.hpp"
#include "foundation/detail/error_trap.hpp"

namespace nivra {
namespace integrals {

namespace {

using Charges = std::vector<std::pair<double, std::array<double, 3>>>;

// build_shells rejects anything higher for every caller, so the one-electron derivatives obey this
// limit too, although they only use undifferentiated integrals.
constexpr int kMaxL = 4;  // g: libint2's first-derivative repulsion integrals stop there

// l = 2 gives 6 and l = 3 gives 10. It is also called with l + 1 to size the raised block.
int n_cart(int l) { return (l + 1) * (l + 2) / 2; }

// Position of x^lx y^ly z^lz among the Cartesian functions of l = lx + ly + lz
// (xx, xy, xz, yy, yz, zz, ...).
int cart_index(int l, int lx, int lz) { return (l - lx) * (l - lx + 1) / 2 + lz; }

// One shell as the derivative integrals see it: the function the plain integrals use (its
// contraction already carries the engine's normalisation), and the Cartesian l+1 and l-1
// shells of its centre derivative.
struct DerivShell {
    libint2::Shell parent;
    // Differentiating x^n exp(-a x^2) by its centre gives 2a x^(n+1) exp(-a x^2) - n x^(n-1)
    // exp(-a x^2). The factor 2a differs per primitive, so it must sit in the coefficients; n
    // differs per Cartesian component, so bra_derivatives applies it later.
    libint2::Shell up;    // coefficients 2 a c
    libint2::Shell down;  // coefficients c; empty for l = 0
    int l = 0;
    // Stays false for s and p even when the shell is pure: their Cartesian rows are then copied
    // without a transformation.
    bool solid = false;   // the engine's functions are solid harmonics of the Cartesian ones
    // Atom that receives this shell's derivative; build_shells may change it from the engine's
    // choice when two atoms coincide.
    int atom = 0;
    int size = 0;
    // First row of the shell in every nbf x nbf matrix, the running sum of the sizes before it.
    int offset = 0;
};

// Filled once by build_shells and only read afterwards, so the threads share it without locking.
struct ShellSet {
    std::vector<DerivShell> shells;
    int natm = 0;
    int nbf = 0;
    // Highest l of the parent shells. The one-electron engines must be sized for max_l + 1 because
    // of the raised shells.
    int max_l = 0;
    std::size_t max_nprim = 1;
    Charges charges;  // every nucleus with Z != 0, in atom order
    // Runs parallel to charges. Atoms without charge leave gaps: for nuclear charges 8, 0, 1 it
    // holds 0, 2.
    std::vector<int> charge_atom;
};

// Shell s has the same index in the engine's integer table and in the BasisSet: the first gives l
// and the atom, the second the pure flag and the centre. Throws if a shell exceeds kMaxL.
ShellSet build_shells(IntegralEngine const& engine) {
    using namespace cint;
    ShellSet set;
    BasisSet const& basis = engine.basis();
    Molecule const& mol = engine.molecule();
    const int nsh = static_cast<int>(basis.n_shells());
    set.natm = static_cast<int>(mol.n_atoms());
    set.nbf = static_cast<int>(engine.nbf());
    std::vector<int> const& bas = engine.bas();
    set.shells.resize(static_cast<std::size_t>(nsh));
    int offset = 0;
    for (int s = 0; s < nsh; ++s) {
        const int l = bas[static_cast<std::size_t>(BAS_SLOTS * s + ANG_OF)];
        if (l > kMaxL) throw std::runtime_error("Analytical gradient: angular momentum above g not supported");
        DerivShell& d = set.shells[static_cast<std::size_t>(s)];
        const bool cart = !basis.shell(static_cast<std::size_t>(s)).pure;
        d.parent = libint_shell(s, engine.atm().data(), bas.data(), engine.env().data(), cart);
        d.l = l;
        d.solid = !cart && l >= 2;
        d.atom = bas[static_cast<std::size_t>(BAS_SLOTS * s + ATOM_OF)];
        // The engine places a shell on the first atom at its position; when two atoms share
        // a point (a ghost atom on a real one, as in counterpoise runs) the shell's own
        // centre decides, so each atom receives the derivative of its own functions.
        Shell const& sh = basis.shell(static_cast<std::size_t>(s));
        if (sh.center >= 0 && sh.center < set.natm && sh.center != d.atom) {
            Atom const& own = mol.atom(static_cast<std::size_t>(sh.center));
            Atom const& placed = mol.atom(static_cast<std::size_t>(d.atom));
            // The comparison is exact, so the shell's own centre wins only if both atoms hold
            // identical coordinates; otherwise the engine's atom stands.
            if (own.x == placed.x && own.y == placed.y && own.z == placed.z) d.atom = sh.center;
        }
        d.size = engine.shell_size(s);
        d.offset = offset;
        offset += d.size;
        libint2::svector<double> const& alpha = d.parent.alpha;
        // Only the first contraction is read, so a shell is taken to carry a single one.
        libint2::svector<double> const& c = d.parent.contr[0].coeff;
        libint2::svector<double> c_up(c.size());
        for (std::size_t k = 0; k < c.size(); ++k) c_up[k] = 2.0 * alpha[k] * c[k];
        // The final false stops libint2 from embedding a normalisation of its own. That would be
        // the one of an l + 1 function, and the result would no longer be the derivative of the
        // parent.
        d.up = libint2::Shell(alpha, {{l + 1, false, c_up}}, d.parent.O, false);
        // For l = 0 the shell stays default-constructed and must not reach the engine;
        // bra_derivatives checks l before using it.
        if (l > 0) d.down = libint2::Shell(alpha, {{l - 1, false, c}}, d.parent.O, false);
        set.max_l = std::max(set.max_l, l);
        set.max_nprim = std::max(set.max_nprim, alpha.size());
    }
    for (int a = 0; a < set.natm; ++a) {
        Atom const& at = mol.atom(static_cast<std::size_t>(a));
        // A ghost atom attracts no electrons, but its basis functions are already among the shells
        // and still contribute derivatives.
        if (at.atomic_number == 0) continue;
        set.charges.push_back({static_cast<double>(at.atomic_number), {{at.x, at.y, at.z}}});
        set.charge_atom.push_back(a);
    }
    return set;
}

// Needs a built ShellSet because the atom count comes from there. Coordinates 0, 1, 2 are x, y, z.
void check_indices(ShellSet const& set, int atom, int coord) {
    if (atom < 0 || atom >= set.natm) throw std::out_of_range("Atom index out of range");
    if (coord < 0 || coord > 2) throw std::out_of_range("Coordinate index must be 0, 1, or 2");
}

using Triple = std::array<Eigen::MatrixXd, 3>;

// D[k](mu, nu) = <d/dA_k mu | O | nu>, A the centre of mu: every ordered shell pair, one
// OpenMP region (dynamic over pairs, one engine per thread).
Triple bra_derivatives(ShellSet const& set, libint2::Operator op, Charges const* charges) {
    Triple D;
    for (auto& m : D) m = Eigen::MatrixXd::Zero(set.nbf, set.nbf);
    const long long nsh = static_cast<long long>(set.shells.size());
    // A null charges pointer means an operator without charges, while an empty list means no
    // attraction at all, for which the zero matrices are already the answer.
    if (nsh == 0 || (charges && charges->empty())) return D;
    ErrorTrap trap;
#pragma omp parallel num_threads(utils::team_size(2e3 * static_cast<double>(nsh) * static_cast<double>(nsh)))
    {
        // A libint2 engine owns its scratch space and result buffers, so threads cannot share one.
        // Its construction is trapped because an exception must not leave an OpenMP region.
        std::unique_ptr<libint2::Engine> engine;
        trap.run([&] {
            // Derivative order 0: the derivative is put together below from ordinary integrals
            // over the up and down shells.
            engine = std::make_unique<libint2::Engine>(op, set.max_nprim, set.max_l + 1, 0);
            if (charges) engine->set_params(*charges);
        });
        std::vector<double> cart;
#pragma omp for schedule(dynamic, 1)
        // With nsh = 3, ij = 5 means bra shell 1 and ket shell 2. Both orders of a pair are needed
        // since only the bra is differentiated, and each ordered pair writes its own block of D,
        // so no lock is needed.
        for (long long ij = 0; ij < nsh * nsh; ++ij) {
            trap.run([&] {
                DerivShell const& si = set.shells[static_cast<std::size_t>(ij / nsh)];
                DerivShell const& sj = set.shells[static_cast<std::size_t>(ij % nsh)];
                const int l = si.l, nj = sj.size, nc = n_cart(l);
                const auto& up_res = engine->compute1(si.up, sj.parent);
                const double* up = up_res[0];
                // The next compute1 call reuses the engine's result buffer, so the raised
                // integrals must be copied before the lowered ones are computed.
                std::vector<double> up_copy;
                if (up) up_copy.assign(up, up + static_cast<std::size_t>(n_cart(l + 1)) * nj);
                const double* down = nullptr;
                if (l > 0) down = engine->compute1(si.down, sj.parent)[0];
                // A null result means libint2 screened the integrals out. If neither part
                // survives, the block keeps its initial zeros.
                if (!up && !down) return;
                // Indexed as (k * nc + c) * nj + b: direction, Cartesian bra function, ket
                // function. For a p bra and nj = 3, the y derivative of the z function starts at
                // (3 + 2) * 3 = 15.
                cart.assign(static_cast<std::size_t>(3 * nc * nj), 0.0);
                // This loop order must agree with cart_index, so that c counts xx, xy, xz, yy, yz,
                // zz for l = 2.
                for (int lx = l, c = 0; lx >= 0; --lx)
                    for (int lz = 0; lz <= l - lx; ++lz, ++c) {
                        const int ly = l - lx - lz;
                        const int n[3] = {lx, ly, lz};
                        for (int k = 0; k < 3; ++k) {
                            double* out = &cart[static_cast<std::size_t>((k * nc + c) * nj)];
                            if (up) {
                                // The power of y is implied by what lx and lz leave over, so k = 1
                                // changes neither argument. For the y function of a p shell, k = 0
                                // gives cart_index(2, 1, 0) = 1, which is xy.
                                const int u = cart_index(l + 1, lx + (k == 0), lz + (k == 2));
                                const double* row = &up_copy[static_cast<std::size_t>(u * nj)];
                                for (int b = 0; b < nj; ++b) out[b] += row[b];
                            }
                            // With a zero exponent the lowering term vanishes, and its index would
                            // refer to a negative power. For xx and k = 0 the x row is subtracted
                            // twice.
                            if (down && n[k] > 0) {
                                const int d = cart_index(l - 1, lx - (k == 0), lz - (k == 2));
                                const double* row = down + static_cast<std::size_t>(d * nj);
                                for (int b = 0; b < nj; ++b) out[b] -= n[k] * row[b];
                            }
                        }
                    }
                for (int k = 0; k < 3; ++k) {
                    Eigen::MatrixXd& M = D[static_cast<std::size_t>(k)];
                    const double* ck = &cart[static_cast<std::size_t>(k * nc * nj)];
                    if (!si.solid) {
                        for (int a = 0; a < nc; ++a)
                            for (int b = 0; b < nj; ++b) M(si.offset + a, sj.offset + b) = ck[a * nj + b];
                        continue;
                    }
                    // The solid harmonics are fixed linear combinations of the Cartesian
                    // functions, so transforming after differentiation gives the same result as
                    // before it. Only the nonzero coefficients of each row are visited.
                    auto const& T = libint2::solidharmonics::SolidHarmonicsCoefficients<double>::instance(
                        static_cast<unsigned int>(l));
                    for (int m = 0; m < 2 * l + 1; ++m) {
                        const auto nnz = T.nnz(static_cast<std::size_t>(m));
                        const double* val = T.row_values(static_cast<std::size_t>(m));
                        const unsigned char* idx = T.row_idx(static_cast<std::size_t>(m));
                        for (int b = 0; b < nj; ++b) {
                            double acc = 0.0;
                            for (unsigned t = 0; t < nnz; ++t) acc += val[t] * ck[idx[t] * nj + b];
                            M(si.offset + m, sj.offset + b) = acc;
                        }
                    }
                }
            });
        }
    }
    // Has to come after the region, where a stored exception can be thrown again without crossing
    // the threads.
    trap.rethrow();
    return D;
}

// Returns an empty list for an atom without charge, which nuclear_derivative takes as having no
// nucleus to move.
Charges single_charge(ShellSet const& set, int atom) {
    for (std::size_t c = 0; c < set.charge_atom.size(); ++c)
        if (set.charge_atom[c] == atom) return {set.charges[c]};
    return {};
}

// Rows of the functions on atom, others zero.
Eigen::MatrixXd rows_of_atom(ShellSet const& set, Eigen::MatrixXd const& D, int atom) {
    // Moving an atom shifts only the functions centred on it, so the bra derivative of every other
    // row is zero.
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(D.rows(), D.cols());
    for (DerivShell const& s : set.shells)
        if (s.atom == atom) M.middleRows(s.offset, s.size) = D.middleRows(s.offset, s.size);
    return M;
}

// By the product rule, the ket derivative is added to the bra derivative. For a symmetric operator
// it is the transpose, so elements with both functions on the atom receive both contributions.
Eigen::MatrixXd symmetric_sum(Eigen::MatrixXd const& M) { return M + M.transpose(); }

// Holds only for operators that do not themselves depend on nuclear positions. All three
// directions are computed and one is kept.
Eigen::MatrixXd basis_centre_derivative(IntegralEngine const& engine, libint2::Operator op, int atom,
                                        int coord) {
    ShellSet set = build_shells(engine);
    check_indices(set, atom, coord);
    Triple D = bra_derivatives(set, op, nullptr);
    return symmetric_sum(rows_of_atom(set, D[static_cast<std::size_t>(coord)], atom));
}

}  // namespace

Eigen::MatrixXd overlap_derivative(IntegralEngine const& engine, int atom, int coord) {
    return basis_centre_derivative(engine, libint2::Operator::overlap, atom, coord);
}

Eigen::MatrixXd kinetic_derivative(IntegralEngine const& engine, int atom, int coord) {
    return basis_centre_derivative(engine, libint2::Operator::kinetic, atom, coord);
}

// The atom enters twice: through its basis functions and through its nucleus, which is part of the
// operator.
Eigen::MatrixXd nuclear_derivative(IntegralEngine const& engine, int atom, int coord) {
    ShellSet set = build_shells(engine);
    check_indices(set, atom, coord);
    const std::size_t k = static_cast<std::size_t>(coord);
    Triple all = bra_derivatives(set, libint2::Operator::nuclear, &set.charges);
    Eigen::MatrixXd M = rows_of_atom(set, all[k], atom);
    const Charges own = single_charge(set, atom);
    // Shifting both functions and the nucleus together leaves an integral unchanged, so the
    // nucleus derivative is minus the sum of the bra and ket derivatives for that charge alone. It
    // covers all rows, not just those of the atom, and symmetric_sum supplies the ket half.
    if (!own.empty()) M -= bra_derivatives(set, libint2::Operator::nuclear, &own)[k];
    return symmetric_sum(M);
}

// Each call recomputes the derivative matrices for one coordinate; one_electron_gradient shares
// them among all atoms instead.
Eigen::MatrixXd core_hamiltonian_derivative(IntegralEngine const& engine, int atom, int coord) {
    return kinetic_derivative(engine, atom, coord) + nuclear_derivative(engine, atom, coord);
}

// Contracts P with the kinetic and nuclear derivatives and subtracts W contracted with the overlap
// derivative. P and W must be symmetric, since the ket terms are counted by doubling the bra
// terms. Repulsion between nuclei is not included.
Eigen::VectorXd one_electron_gradient(IntegralEngine const& engine, Eigen::MatrixXd const& P,
                                      Eigen::MatrixXd const& W) {
    ShellSet set = build_shells(engine);
    if (P.rows() != set.nbf || P.cols() != set.nbf || W.rows() != set.nbf || W.cols() != set.nbf)
        throw std::invalid_argument("one_electron_gradient: density and basis sizes differ");
    Eigen::VectorXd g = Eigen::VectorXd::Zero(3 * set.natm);
    // These matrices hold the bra derivative for every function at once, so one pass serves all
    // atoms and the rows are sorted to their atoms below.
    Triple S = bra_derivatives(set, libint2::Operator::overlap, nullptr);
    Triple T = bra_derivatives(set, libint2::Operator::kinetic, nullptr);
    Triple V = bra_derivatives(set, libint2::Operator::nuclear, &set.charges);
    // d/dA of a symmetric matrix element touches bra and ket alike: twice the bra term.
    for (DerivShell const& s : set.shells)
        for (int k = 0; k < 3; ++k) {
            const std::size_t kk = static_cast<std::size_t>(k);
            const auto rows = [&](Eigen::MatrixXd const& M) { return M.middleRows(s.offset, s.size); };
            g[3 * s.atom + k] += 2.0 * (rows(P).cwiseProduct(rows(T[kk]) + rows(V[kk])).sum() -
                                        rows(W).cwiseProduct(rows(S[kk])).sum());
        }
    // The attracting nuclei themselves move too.
    for (std::size_t c = 0; c < set.charges.size(); ++c) {
        // One pass over all shell pairs per nucleus, as the force on each needs its own operator.
        // The minus sign follows from translation as in nuclear_derivative, so the attraction
        // terms cancel when summed over all atoms.
        const Charges own = {set.charges[c]};
        Triple Vc = bra_derivatives(set, libint2::Operator::nuclear, &own);
        for (int k = 0; k < 3; ++k)
            g[3 * set.charge_atom[c] + k] -= 2.0 * P.cwiseProduct(Vc[static_cast<std::size_t>(k)]).sum();
    }
    return g;
}

// Visits each unique shell quartet once and weights it by its number of permutations, which
// requires symmetric densities. schwarz holds one factor per shell pair, in the same shell order
// as the basis.
Eigen::VectorXd two_electron_gradient(IntegralEngine const& engine, Eigen::MatrixXd const& P_alpha,
                                      Eigen::MatrixXd const& P_beta, Eigen::MatrixXd const& schwarz) {
    ShellSet set = build_shells(engine);
    const int n = set.nbf;
    if (P_alpha.rows() != n || P_alpha.cols() != n || P_beta.rows() != n || P_beta.cols() != n)
        throw std::invalid_argument("two_electron_gradient: density and basis sizes differ");
    const int nsh = static_cast<int>(set.shells.size());
    if (schwarz.rows() != nsh || schwarz.cols() != nsh)
        throw std::invalid_argument("two_electron_gradient: Schwarz matrix and shell count differ");
    Eigen::VectorXd g = Eigen::VectorXd::Zero(3 * set.natm);
    if (nsh == 0) return g;

    // The Coulomb part sees the total density, while exchange acts within each spin separately.
    const Eigen::MatrixXd Pt = P_alpha + P_beta;
    // Largest density element of every shell pair, for the screening.
    Eigen::MatrixXd dmax(nsh, nsh);
    for (int i = 0; i < nsh; ++i)
        for (int j = 0; j < nsh; ++j) {
            DerivShell const& a = set.shells[static_cast<std::size_t>(i)];
            DerivShell const& b = set.shells[static_cast<std::size_t>(j)];
            auto blk = [&](Eigen::MatrixXd const& M) {
                return M.block(a.offset, b.offset, a.size, b.size).cwiseAbs().maxCoeff();
            };
            // The spin densities are included because they can cancel in the total: 0.5 and -0.5
            // give 0 there, yet exchange still contributes.
            dmax(i, j) = std::max({blk(Pt), blk(P_alpha), blk(P_beta)});
        }

    const long long npairs = static_cast<long long>(nsh) * (nsh + 1) / 2;
    // One column per bra pair, summed in pair order afterwards: the result does not depend
    // on how the pairs were spread over the threads.
    Eigen::MatrixXd per_pair = Eigen::MatrixXd::Zero(g.size(), npairs);
    ErrorTrap trap;
    // The cores the load leaves, but at least half the long-loop team: a thread that shares its
    // core with another process holds up the end of a small molecule's few bra pairs (water at
    // 15 threads beside one busy process: 1.3x), while on a crowded machine the free-core
    // estimate alone would leave a large gradient one or two threads.
    int const full_team = utils::long_loop_team(1e3 * static_cast<double>(npairs) * static_cast<double>(npairs));
    // With full_team = 15, a budget of 4 gives max(4, 8) = 8 threads, a budget of 14 gives 14, and
    // a budget of 20 is capped at 15.
    int const team = std::min(full_team, std::max(utils::thread_budget(), (full_team + 1) / 2));
#pragma omp parallel num_threads(team)
    {
        std::unique_ptr<libint2::Engine> engine_d1;
        trap.run([&] {
            // Here max_l needs no extra unit: derivative order 1 makes libint2 handle the raised
            // shells internally.
            engine_d1 = std::make_unique<libint2::Engine>(libint2::Operator::coulomb, set.max_nprim, set.max_l, 1);
        });
#pragma omp for schedule(dynamic, 1)
        for (long long task = 0; task < npairs; ++task) {
            trap.run([&] {
                // The heaviest bra pairs (largest s1, the most ket quartets) go out first.
                const long long ij = npairs - 1 - task;
                // ij = s1 (s1 + 1) / 2 + s2, s1 >= s2
                int s1 = static_cast<int>((std::sqrt(8.0 * static_cast<double>(ij) + 1.0) - 1.0) / 2.0);
                while (static_cast<long long>(s1) * (s1 + 1) / 2 > ij) --s1;
                while (static_cast<long long>(s1 + 1) * (s1 + 2) / 2 <= ij) ++s1;
                // For ij = 4 the root formula gives 2.37, so s1 = 2 and s2 = 4 - 3 = 1. The two
                // loops above correct s1 if floating-point rounding lands it on a neighbour.
                const int s2 = static_cast<int>(ij - static_cast<long long>(s1) * (s1 + 1) / 2);
                DerivShell const& A = set.shells[static_cast<std::size_t>(s1)];
                DerivShell const& B = set.shells[static_cast<std::size_t>(s2)];
                // A view of the column, not a copy. Each ij belongs to one task, so threads
                // accumulate without locks.
                auto acc = per_pair.col(ij);
                for (int s3 = 0; s3 <= s1; ++s3) {
                    // Keeps the ket pair from passing the bra pair, so swapping bra and ket is not
                    // counted twice. For (2, 1) the kets are (0, 0), (1, 0), (1, 1), (2, 0) and
                    // (2, 1).
                    const int s4_max = s3 == s1 ? s2 : s3;
                    for (int s4 = 0; s4 <= s4_max; ++s4) {
                        // The first product covers the Coulomb term, the other two the exchange
                        // pairings; dropping those could screen out quartets that matter only to
                        // exchange.
                        const double dens = std::max({dmax(s1, s2) * dmax(s3, s4), dmax(s1, s3) * dmax(s2, s4),
                                                      dmax(s1, s4) * dmax(s2, s3)});
                        if (schwarz(s1, s2) * schwarz(s3, s4) * dens < 1e-14) continue;
                        DerivShell const& C = set.shells[static_cast<std::size_t>(s3)];
                        DerivShell const& D = set.shells[static_cast<std::size_t>(s4)];
                        // Four shells on one atom: the derivatives cancel exactly.
                        if (A.atom == B.atom && A.atom == C.atom && A.atom == D.atom) continue;
                        // The buffer holds twelve pointers, x, y, z for each of the four centres
                        // in the order A, B, C, D.
                        const auto& buf = engine_d1->compute2<libint2::Operator::coulomb, libint2::BraKet::xx_xx, 1>(
                            A.parent, B.parent, C.parent, D.parent);
                        if (buf[0] == nullptr) continue;
                        // Permutational degeneracy of the unique quartet.
                        const double deg = (s1 == s2 ? 1.0 : 2.0) * (s3 == s4 ? 1.0 : 2.0) *
                                           (s1 == s3 ? (s2 == s4 ? 1.0 : 2.0) : 2.0);
                        double v[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
                        // Follows libint2's storage order, where the last shell's index runs
                        // fastest, so it must advance once per innermost step.
                        std::size_t idx = 0;
                        for (int a = 0; a < A.size; ++a) {
                            const int p = A.offset + a;
                            for (int b = 0; b < B.size; ++b) {
                                const int q = B.offset + b;
                                for (int c = 0; c < C.size; ++c) {
                                    const int r = C.offset + c;
                                    for (int d = 0; d < D.size; ++d, ++idx) {
                                        const int s = D.offset + d;
                                        // Coulomb minus exchange, averaged over the eight
                                        // permutations that leave (pq|rs) unchanged.
                                        const double G =
                                            Pt(p, q) * Pt(r, s) -
                                            0.5 * (P_alpha(p, r) * P_alpha(q, s) + P_alpha(p, s) * P_alpha(q, r) +
                                                   P_beta(p, r) * P_beta(q, s) + P_beta(p, s) * P_beta(q, r));
                                        // The densities are held fixed, so one factor G serves all
                                        // twelve derivatives of the integral.
                                        for (int t = 0; t < 12; ++t) v[t] += G * buf[static_cast<std::size_t>(t)][idx];
                                    }
                                }
                            }
                        }
                        const int atoms[4] = {A.atom, B.atom, C.atom, D.atom};
                        // Shells on the same atom add into the same entries. The 0.5 is the usual
                        // prefactor of the two-electron energy, and deg stands in for the skipped
                        // permutations: 8 for (2 1|1 0), 4 for (2 1|2 1), 2 for (1 1|0 0).
                        for (int c = 0; c < 4; ++c)
                            for (int k = 0; k < 3; ++k) acc[3 * atoms[c] + k] += 0.5 * deg * v[3 * c + k];
                    }
                }
            });
        }
    }
    // Comes before the summation, so a failed task raises an error instead of yielding a partial
    // gradient.
    trap.rethrow();
    for (long long ij = 0; ij < npairs; ++ij) g += per_pair.col(ij);
    return g;
}

}  // namespace integrals
}  // namespace nivra
