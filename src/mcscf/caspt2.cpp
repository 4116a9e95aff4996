#include "nivra/mcscf/caspt2.hpp"
#include "nivra/integrals/utils.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/detail/error_trap.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/molecule/basis_set.hpp"

namespace nivra::mcscf {

namespace {

// ---------------------------------------------------------------- the four classes
//
// Both routes feed one kernel. An integral source answers two questions for
// absolute orbital indices: the virtual-virtual block G(a, b) = (p a|q b) of a
// pair (p, q), and the vector g(a) = (i a|j t). It must be safe to call from
// several threads at once.
struct IntegralSource {
    std::function<void(int p, int q, Eigen::MatrixXd& G)> pair_block;
    std::function<void(int i, int j, int t, Eigen::VectorXd& g)> semi_vector;
};

struct Spaces {
    int ni, na, nv;
    int act(int t) const { return ni + t; }
    int vir(int a) const { return ni + na + a; }
};

// The state's active 1-RDM. A missing one is refused: any stand-in (a unit matrix, say)
// would give a plausible number for a state that was never described.
Eigen::MatrixXd state_density(SACASResult const& r, int state, int na) {
    if (state >= 0 && state < static_cast<int>(r.rdm1_states.size()))
        return r.rdm1_states[static_cast<std::size_t>(state)];
    if (na == 0) return Eigen::MatrixXd(0, 0);  // an empty active space has nothing to describe
    throw std::invalid_argument("CASPT2: no active density (rdm1_states) for state " + std::to_string(state) +
                                " in the SA-CASSCF result");
}

// What the energy expressions read besides the integrals, checked once per compute:
// a density for every state, and finite orbitals, orbital energies and densities (a NaN
// anywhere would come out as a NaN energy).
void check_reference(char const* who, SACASResult const& r, int n_orb, int n_act) {
    auto fail = [&](std::string const& what) { throw std::invalid_argument(std::string(who) + what); };
    if (n_act > 0 && r.rdm1_states.size() < r.state_energies.size())
        fail(std::to_string(r.state_energies.size()) + " states but " + std::to_string(r.rdm1_states.size()) +
             " active densities (rdm1_states) in the SA-CASSCF result");
    if (!r.C_mo.allFinite()) fail("C_mo holds a non-finite element");
    for (int p = 0; p < n_orb && p < static_cast<int>(r.orbital_energies.size()); ++p)
        if (!std::isfinite(r.orbital_energies[static_cast<std::size_t>(p)]))
            fail("orbital energy " + std::to_string(p) + " is not finite (" +
                 utils::number_text(r.orbital_energies[static_cast<std::size_t>(p)]) + ")");
    for (std::size_t k = 0; k < r.rdm1_states.size(); ++k)
        if (!r.rdm1_states[k].allFinite()) fail("the active density of state " + std::to_string(k) + " is not finite");
    for (std::size_t k = 0; k < r.state_energies.size(); ++k)
        if (!std::isfinite(r.state_energies[k]))
            fail("the energy of state " + std::to_string(k) + " is not finite (" + utils::number_text(r.state_energies[k]) +
                 ")");
}

// Once per object: the shift must be a number, and an unconverged reference is named.
void check_settings(char const* who, CASPT2Config const& c, SACASResult const& r) {
    if (!std::isfinite(c.shift))
        throw std::invalid_argument(std::string(who) + ": shift must be finite, got " + utils::number_text(c.shift));
    if (!r.converged && r.n_iterations > 0)  // none: built by hand, not stopped early
        std::cerr << "WARNING: " << who << " starts from an unconverged SA-CASSCF reference (stopped after "
                  << r.n_iterations << " macro-iterations)\n";
}

// ---------------------------------------------------------------- natural frame
//
// The active class weights the phase-even product (ta|ub)(2(ta|ub) - (tb|ua))
// by D_tu, which changes sign with either orbital: evaluated over arbitrary
// active orbitals the energy would follow the signs an eigensolver happened to
// return. Over the state's natural active orbitals D is diagonal, every class
// reads only occupations and phase-even products, and the energy is the same
// for either sign of any orbital.

// Off-diagonal elements smaller than kCoupling do not couple two active
// orbitals (the pair threshold of the active class); natural occupations
// closer than kDegenerate form one degenerate set.
constexpr double kCoupling = 1e-9;
constexpr double kDegenerate = 1e-8;

struct NaturalFrame {
    Eigen::MatrixXd U;    // active position x natural orbital: natural orbital k is
                          // sum_t U(t, k) times active orbital t
    Eigen::VectorXd occ;  // occupation of natural orbital k
    bool rotated = false; // false: U is the identity and occ the diagonal of D
};

// An orthonormal basis of the span of the columns of V (m x k) fixed by the
// span alone: the projected unit vectors of the k active orbitals that the
// span holds best (pivoted on the projector's diagonal), made orthonormal with
// the least change (Loewdin). A sign change of active orbital t turns the
// projector into S P S and the result into S W up to column signs, so every
// phase-even quantity over W is unchanged; any eigensolver basis of a
// degenerate set gives the same W.
Eigen::MatrixXd span_basis(Eigen::MatrixXd const& V) {
    Eigen::Index const m = V.rows(), k = V.cols();
    Eigen::MatrixXd const P = V * V.transpose();
    Eigen::MatrixXd R = P;
    std::vector<Eigen::Index> chosen;
    for (Eigen::Index step = 0; step < k; ++step) {
        double best = -1.0;
        for (Eigen::Index t = 0; t < m; ++t) best = std::max(best, R(t, t));
        Eigen::Index pick = 0;
        while (R(pick, pick) < best - 1e-10) ++pick;  // near-ties go to the lower index
        chosen.push_back(pick);
        Eigen::VectorXd const col = R.col(pick) / std::sqrt(R(pick, pick));
        R -= col * col.transpose();
    }
    Eigen::MatrixXd X(m, k);
    for (Eigen::Index c = 0; c < k; ++c) X.col(c) = P.col(chosen[static_cast<std::size_t>(c)]);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> const metric(X.transpose() * X);
    return X * metric.operatorInverseSqrt();
}

// Natural active orbitals of a state density. Orbitals that D couples by no
// element of kCoupling or more keep their own axis and occupation D(t, t), exactly,
// so a diagonal D gives the identity. Each coupled set is diagonalised; its
// natural orbitals are laid onto its positions so that natural orbital k is
// the one closest to active orbital k (greedy on |U(t, k)|) with a positive
// component along it.
NaturalFrame natural_frame(Eigen::MatrixXd const& D) {
    int const na = static_cast<int>(D.rows());
    NaturalFrame f;
    f.U = Eigen::MatrixXd::Identity(na, na);
    f.occ = D.diagonal();
    if (na == 0) return f;
    Eigen::MatrixXd const Ds = 0.5 * (D + D.transpose());

    // Coupled sets: connected components of the pairs above kCoupling.
    std::vector<int> root(static_cast<std::size_t>(na));
    for (int t = 0; t < na; ++t) root[static_cast<std::size_t>(t)] = t;
    auto find = [&](int t) {
        while (root[static_cast<std::size_t>(t)] != t) t = root[static_cast<std::size_t>(t)];
        return t;
    };
    for (int t = 0; t < na; ++t)
        for (int u = t + 1; u < na; ++u)
            if (std::abs(Ds(t, u)) >= kCoupling) {
                int const a = find(t), b = find(u);
                root[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
            }

    for (int lead = 0; lead < na; ++lead) {
        if (find(lead) != lead) continue;
        std::vector<int> pos;
        for (int t = lead; t < na; ++t)
            if (find(t) == lead) pos.push_back(t);
        auto const m = static_cast<Eigen::Index>(pos.size());
        if (m == 1) continue;
        f.rotated = true;
        Eigen::MatrixXd sub(m, m);
        for (Eigen::Index r = 0; r < m; ++r)
            for (Eigen::Index c = 0; c < m; ++c)
                sub(r, c) = Ds(pos[static_cast<std::size_t>(r)], pos[static_cast<std::size_t>(c)]);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> const eig(sub);
        Eigen::VectorXd const& lambda = eig.eigenvalues();  // ascending
        Eigen::MatrixXd W(m, m);
        for (Eigen::Index first = 0, last = 0; first < m; first = last) {
            last = first + 1;
            while (last < m && lambda(last) - lambda(last - 1) < kDegenerate) ++last;
            W.middleCols(first, last - first) =
                last - first == 1 ? Eigen::MatrixXd(eig.eigenvectors().col(first))
                                  : span_basis(eig.eigenvectors().middleCols(first, last - first));
        }
        // Greedy matching of natural orbitals to positions, largest |W(t, k)| first.
        std::vector<std::pair<Eigen::Index, Eigen::Index>> pairs;
        for (Eigen::Index t = 0; t < m; ++t)
            for (Eigen::Index k = 0; k < m; ++k) pairs.emplace_back(t, k);
        std::stable_sort(pairs.begin(), pairs.end(), [&](auto const& x, auto const& y) {
            return std::abs(W(x.first, x.second)) > std::abs(W(y.first, y.second));
        });
        std::vector<bool> used_t(static_cast<std::size_t>(m)), used_k(static_cast<std::size_t>(m));
        for (auto const& [t, k] : pairs) {
            if (used_t[static_cast<std::size_t>(t)] || used_k[static_cast<std::size_t>(k)])
                continue;
            used_t[static_cast<std::size_t>(t)] = used_k[static_cast<std::size_t>(k)] = true;
            Eigen::VectorXd w = W.col(k);
            if (w(t) < 0.0) w = -w;
            int const target = pos[static_cast<std::size_t>(t)];
            f.occ(target) = w.dot(sub * w);
            for (Eigen::Index r = 0; r < m; ++r)
                f.U(pos[static_cast<std::size_t>(r)], target) = w(r);
        }
    }
    return f;
}

// Orbital energies over the natural frame: active natural orbital k gets the
// diagonal sum_t U(t, k)^2 e_t, the others keep theirs.
Eigen::VectorXd frame_energies(Eigen::VectorXd const& eps, Spaces const& sp,
                               NaturalFrame const& f) {
    Eigen::VectorXd out = eps;
    if (!f.rotated) return out;
    Eigen::VectorXd const e_act = eps.segment(sp.ni, sp.na);
    out.segment(sp.ni, sp.na) = f.U.cwiseAbs2().transpose() * e_act;
    return out;
}

// A source over the natural frame: every block with an active index is the
// U-weighted sum of the source's blocks over the original active orbitals
// (zero weights, as between uncoupled orbitals, cost nothing). U must outlive
// the returned source.
IntegralSource in_frame(IntegralSource const& base, Spaces const& sp, Eigen::MatrixXd const& U) {
    auto expand = [sp, &U](int p) {
        std::vector<std::pair<int, double>> terms;
        if (p < sp.ni || p >= sp.ni + sp.na) {
            terms.emplace_back(p, 1.0);
            return terms;
        }
        for (int t = 0; t < sp.na; ++t)
            if (U(t, p - sp.ni) != 0.0) terms.emplace_back(sp.act(t), U(t, p - sp.ni));
        return terms;
    };
    IntegralSource out;
    out.pair_block = [base, expand](int p, int q, Eigen::MatrixXd& G) {
        Eigen::MatrixXd H(G.rows(), G.cols());
        G.setZero();
        for (auto const& [pp, wp] : expand(p))
            for (auto const& [qq, wq] : expand(q)) {
                base.pair_block(pp, qq, H);
                G += (wp * wq) * H;
            }
    };
    out.semi_vector = [base, expand](int i, int j, int t, Eigen::VectorXd& g) {
        Eigen::VectorXd h(g.size());
        g.setZero();
        for (auto const& [tt, w] : expand(t)) {
            base.semi_vector(i, j, tt, h);
            g += w * h;
        }
    };
    return out;
}

void size_amplitudes(PT2Amplitudes& t, Spaces const& s) {
    std::size_t const ni = static_cast<std::size_t>(s.ni), na = static_cast<std::size_t>(s.na),
                      nv = static_cast<std::size_t>(s.nv);
    t.n_inact = s.ni;
    t.n_act = s.na;
    t.n_virt = s.nv;
    t.t2_core.assign(ni * ni * nv * nv, 0.0);
    t.t2_active.assign(na * na * nv * nv, 0.0);
    t.t2_semi1.assign(ni * na * nv * nv, 0.0);
    t.t2_semi2.assign(ni * ni * na * nv, 0.0);
}

// One class: an OpenMP loop over its outermost index, static (canonical) or
// dynamic with chunk 1 (Cholesky); each thread adds its partial sum once.
template <class Body>
double class_sum(int n_outer, bool dynamic, Body const& body) {
    double total = 0.0;
    ErrorTrap trap;
#pragma omp parallel
    {
        double partial = 0.0;
        if (dynamic) {
#pragma omp for schedule(dynamic, 1) nowait
            for (int o = 0; o < n_outer; ++o) trap.run([&] { body(o, partial); });
        } else {
#pragma omp for schedule(static) nowait
            for (int o = 0; o < n_outer; ++o) trap.run([&] { body(o, partial); });
        }
#pragma omp atomic
        total += partial;
    }
    trap.rethrow();
    return total;
}

// Refuses what the class loops would read out of range: fewer integrals
// (n_mo orbitals available), orbital energies or density entries than the
// active space needs.
void check_state_inputs(char const* who, Spaces const& sp, long n_mo, Eigen::VectorXd const& eps,
                        Eigen::MatrixXd const& D) {
    long const n_orb = static_cast<long>(sp.ni) + sp.na + sp.nv;
    if (n_mo < n_orb)
        throw std::invalid_argument(std::string(who) + ": fewer MO integrals than orbitals");
    if (eps.size() < n_orb)
        throw std::invalid_argument(std::string(who) + ": fewer orbital energies than orbitals");
    if (D.rows() != sp.na || D.cols() != sp.na)
        throw std::invalid_argument(std::string(who) +
                                    ": the state density is not n_active x n_active");
}

constexpr double kSmallestDenominator = 1e-10;

[[noreturn]] void throw_vanishing_denominator(int p, int q, int r, int s, double d, double shift) {
    std::ostringstream os;
    os << "CASPT2: the denominator e_p + e_q - e_r - e_s - shift of orbitals (" << p << ", " << q << ", " << r
       << ", " << s << ") is " << std::scientific << std::setprecision(2) << d << " with shift " << shift
       << ", below 1e-10 in magnitude; choose another shift";
    throw std::invalid_argument(os.str());
}

double state_pt2(IntegralSource const& src, Spaces const& sp, Eigen::VectorXd const& eps,
                 Eigen::MatrixXd const& D, double shift, PT2Amplitudes* amps, bool dynamic) {
    if (amps) size_amplitudes(*amps, sp);
    int const ni = sp.ni, na = sp.na, nv = sp.nv;
    auto const NV = static_cast<std::int64_t>(nv);

    auto denom = [&](int p, int q, int r, int s) {
        double const d = ((eps(p) + eps(q)) - eps(r)) - eps(s) - shift;
        // A vanishing denominator has no finite amplitude; any clamp would turn it into an
        // arbitrary, huge energy. Refused instead (a level shift moves it away).
        if (std::abs(d) < kSmallestDenominator) throw_vanishing_denominator(p, q, r, s, d, shift);
        return d;
    };

    double const e_core = class_sum(ni, dynamic, [&](int i, double& sum) {
        Eigen::MatrixXd G(nv, nv);
        for (int j = 0; j < ni; ++j) {
            src.pair_block(i, j, G);
            std::int64_t const base = (static_cast<std::int64_t>(i) * ni + j) * NV;
            for (int a = 0; a < nv; ++a)
                for (int b = 0; b < nv; ++b) {
                    double const K = G(a, b), X = G(b, a);
                    double const tau = K / denom(i, j, sp.vir(a), sp.vir(b));
                    sum += tau * (2.0 * K - X);
                    if (amps) amps->t2_core[static_cast<std::size_t>((base + a) * NV + b)] = tau;
                }
        }
    });

    double const e_active = class_sum(na, dynamic, [&](int t, double& sum) {
        Eigen::MatrixXd G(nv, nv);
        for (int u = 0; u < na; ++u) {
            double const d = D(t, u);
            if (std::abs(d) < 1e-9) continue;
            src.pair_block(sp.act(t), sp.act(u), G);
            std::int64_t const base = (static_cast<std::int64_t>(t) * na + u) * NV;
            for (int a = 0; a < nv; ++a)
                for (int b = 0; b < nv; ++b) {
                    double const P = G(a, b), S = G(b, a);
                    double const delta = denom(sp.act(t), sp.act(u), sp.vir(a), sp.vir(b));
                    if (amps)
                        amps->t2_active[static_cast<std::size_t>((base + a) * NV + b)] = P / delta;
                    sum += (d > 1.5) ? d * P * (2.0 * P - S) / delta : d * (P * P - P * S) / delta;
                }
        }
    });

    double const e_semi1 = class_sum(ni, dynamic, [&](int i, double& sum) {
        Eigen::MatrixXd G(nv, nv);
        for (int t = 0; t < na; ++t) {
            double const m = D(t, t);
            if (m < 1e-9) continue;
            src.pair_block(i, sp.act(t), G);
            std::int64_t const base = (static_cast<std::int64_t>(i) * na + t) * NV;
            for (int a = 0; a < nv; ++a)
                for (int b = 0; b < nv; ++b) {
                    double const S = G(a, b), R = G(b, a);
                    double const tau = S / denom(i, sp.act(t), sp.vir(a), sp.vir(b));
                    if (amps) amps->t2_semi1[static_cast<std::size_t>((base + a) * NV + b)] = tau;
                    double const f = (m > 1.5) ? 2.0 * S - R : (m == 1.5) ? S - R : S - 0.5 * R;
                    sum += m * tau * f;
                }
        }
    });

    double const e_semi2 = class_sum(ni, dynamic, [&](int i, double& sum) {
        Eigen::VectorXd g(nv);
        for (int j = 0; j < ni; ++j)
            for (int t = 0; t < na; ++t) {
                double const h = 2.0 - D(t, t);
                if (h < 1e-9) continue;
                src.semi_vector(i, j, sp.act(t), g);
                for (int a = 0; a < nv; ++a)
                    sum += 2.0 * g(a) * g(a) * h / denom(i, j, sp.act(t), sp.vir(a));
            }
    });

    return ((e_core + e_active) + e_semi1) + e_semi2;
}

// Every state of the reference in order: its energy from energy(state,
// amplitudes or null), the three energy lists, and report(state) after each.
template <class Energy, class Report>
void run_states(SACASResult const& r, bool export_amplitudes, CASPT2Result& result,
                Energy const& energy, Report const& report) {
    std::size_t const n_states = r.state_energies.size();
    if (export_amplitudes) result.amplitudes.resize(n_states);
    for (std::size_t i = 0; i < n_states; ++i) {
        double const e =
            energy(static_cast<int>(i), export_amplitudes ? &result.amplitudes[i] : nullptr);
        result.e_cas.push_back(r.state_energies[i]);
        result.e_pt2.push_back(e);
        result.e_total.push_back(e + r.state_energies[i]);
        report(i);
    }
}

std::string const kDashes(70, '-');
std::string const kEquals(70, '=');

}  // namespace

// ---------------------------------------------------------------- canonical

CanonicalSACASPT2::CanonicalSACASPT2(SACASResult const& sacas_result,
                                     std::shared_ptr<IntegralEngine> integrals,
                                     BasisSet const& basis, ActiveSpace const& active_space,
                                     CASPT2Config const& config)
    : sacas_result_(sacas_result),
      engine_(std::move(integrals)),
      basis_(basis),
      active_space_(active_space),
      config_(config),
      n_inact_(active_space.n_inactive()),
      n_act_(active_space.n_active()),
      n_virt_(active_space.n_virtual()),
      n_basis_(static_cast<int>(basis.n_basis_functions())) {
    check_settings("CanonicalSACASPT2", config_, sacas_result_);
    if (engine_) source_ = integrals::TwoElectronSource::exact(engine_);
}

CanonicalSACASPT2::CanonicalSACASPT2(SACASResult const& sacas_result, std::shared_ptr<IntegralEngine> integrals,
                                     integrals::TwoElectronSource const& source, BasisSet const& basis,
                                     ActiveSpace const& active_space, CASPT2Config const& config)
    : CanonicalSACASPT2(sacas_result, std::move(integrals), basis, active_space, config) {
    if (source.empty()) throw std::invalid_argument("CanonicalSACASPT2: the two-electron source is empty");
    if (source.n_basis() != n_basis_)
        throw std::invalid_argument("CanonicalSACASPT2: the two-electron source has " +
                                    std::to_string(source.n_basis()) + " basis functions, the basis set " +
                                    std::to_string(n_basis_));
    source_ = source;
}

Eigen::Tensor<double, 4> CanonicalSACASPT2::transform_integrals_to_mo() const {
    if (config_.print_level > 0)
        std::cout << "  [Canonical PT2] Transforming AO Integrals to MO (Stepwise O(N^5))...\n";
    if (!engine_)
        throw std::invalid_argument("CanonicalSACASPT2::compute: integral engine is null");
    if (static_cast<long>(engine_->nbf()) != n_basis_)
        throw std::invalid_argument(
            "CanonicalSACASPT2::compute: the engine's basis size differs from the basis set");
    engine_->check_matches(basis_, "CanonicalSACASPT2::compute");
    int const n = n_basis_;
    if (sacas_result_.C_mo.rows() < n || sacas_result_.C_mo.cols() < n)
        throw std::invalid_argument("CanonicalSACASPT2::compute: C_mo is smaller than n x n");
    Eigen::MatrixXd const c = sacas_result_.C_mo.topLeftCorner(n, n);
    return source_.mo_transform(c, c, c, c);
}

void CanonicalSACASPT2::check_inputs() const {
    char const* const who = "CanonicalSACASPT2::compute: ";
    if (static_cast<int>(sacas_result_.orbital_energies.size()) < n_basis_)
        throw std::invalid_argument(std::string(who) + "fewer orbital energies than n_basis");
    if (static_cast<long>(n_inact_) + n_act_ + n_virt_ > n_basis_)
        throw std::invalid_argument(std::string(who) +
                                    "inactive + active + virtual orbitals exceed n_basis");
    for (Eigen::MatrixXd const& D : sacas_result_.rdm1_states)
        if (D.rows() != n_act_ || D.cols() != n_act_)
            throw std::invalid_argument(std::string(who) +
                                        "an rdm1_states entry is not n_active x n_active");
    check_reference(who, sacas_result_, n_basis_, n_act_);
    // Orbitals of another geometry (or no orbitals at all) are not orthonormal in this
    // engine's overlap metric.
    Eigen::MatrixXd const C = sacas_result_.C_mo.topLeftCorner(n_basis_, n_basis_);
    double const dev =
        (C.transpose() * engine_->compute_overlap() * C - Eigen::MatrixXd::Identity(n_basis_, n_basis_))
            .cwiseAbs()
            .maxCoeff();
    if (!(dev <= 1e-6)) {
        std::ostringstream os;
        os << who << "C_mo is not orthonormal in the overlap metric (largest |C^T S C - 1| = " << std::scientific
           << std::setprecision(2) << dev << ", tolerance 1e-6); a result of another molecule or geometry?";
        throw std::invalid_argument(os.str());
    }
}

double CanonicalSACASPT2::compute_state_pt2(int state, Eigen::Tensor<double, 4> const& mo_eri,
                                            Eigen::VectorXd const& orbital_energies,
                                            PT2Amplitudes* amplitudes) const {
    Spaces const sp{n_inact_, n_act_, n_virt_};
    Eigen::Index const n = mo_eri.dimension(0);
    Eigen::Index const n2 = n * n, n3 = n2 * n;
    double const* T = mo_eri.data();
    auto at = [&](int p, int q, int r, int s) { return T[p + q * n + r * n2 + s * n3]; };
    IntegralSource src;
    src.pair_block = [&](int p, int q, Eigen::MatrixXd& G) {
        for (int b = 0; b < sp.nv; ++b)
            for (int a = 0; a < sp.nv; ++a) G(a, b) = at(p, sp.vir(a), q, sp.vir(b));
    };
    src.semi_vector = [&](int i, int j, int t, Eigen::VectorXd& g) {
        for (int a = 0; a < sp.nv; ++a) g(a) = at(i, sp.vir(a), j, t);
    };
    Eigen::MatrixXd const D = state_density(sacas_result_, state, n_act_);
    long const n_mo = std::min(
        {mo_eri.dimension(0), mo_eri.dimension(1), mo_eri.dimension(2), mo_eri.dimension(3)});
    check_state_inputs("CanonicalSACASPT2::compute_state_pt2", sp, n_mo, orbital_energies, D);
    NaturalFrame const frame = natural_frame(D);
    Eigen::MatrixXd const occ = frame.occ.asDiagonal();
    if (!frame.rotated)
        return state_pt2(src, sp, orbital_energies, occ, config_.shift, amplitudes, false);
    return state_pt2(in_frame(src, sp, frame.U), sp, frame_energies(orbital_energies, sp, frame),
                     occ, config_.shift, amplitudes, false);
}

CASPT2Result CanonicalSACASPT2::compute() {
    utils::SteadyTeam team;  // teams follow the cores other processes leave free
    CASPT2Result result;
    if (config_.print_level > 0)
        std::cout << "\n"
                  << kDashes << "\n"
                  << "  Canonical SA-CASPT2 Calculation (O(N^5) Optimized)\n"
                  << "  Shift: " << std::fixed << std::setprecision(10) << config_.shift << " Ha\n"
                  << kDashes << "\n";
    Eigen::Tensor<double, 4> const mo = transform_integrals_to_mo();
    if (sacas_result_.orbital_energies.empty()) {
        std::cerr << "Error: Orbital energies missing in SACASResult.\n";
        return result;
    }
    check_inputs();
    Eigen::VectorXd const eps =
        Eigen::Map<Eigen::VectorXd const>(sacas_result_.orbital_energies.data(), n_basis_);
    run_states(
        sacas_result_, config_.export_amplitudes, result,
        [&](int state, PT2Amplitudes* t) { return compute_state_pt2(state, mo, eps, t); },
        [&](std::size_t i) {
            if (config_.print_level > 0)
                std::cout << "  > State " << i << ": E_PT2 = " << std::fixed << std::setprecision(8)
                          << result.e_pt2[i] << " | E_Total = " << result.e_total[i] << "\n";
        });
    return result;
}

// ---------------------------------------------------------------- Cholesky

CholeskySACASPT2::CholeskySACASPT2(SACASResult const& sacas_result,
                                   std::vector<Eigen::VectorXd> const& cholesky_vectors,
                                   int n_basis, ActiveSpace const& active_space,
                                   CASPT2Config const& config)
    : sacas_result_(sacas_result),
      n_basis_(n_basis),
      active_space_(active_space),
      config_(config),
      n_inact_(active_space.n_inactive()),
      n_act_(active_space.n_active()),
      n_virt_(active_space.n_virtual()) {
    check_settings("CholeskySACASPT2", config_, sacas_result_);
    // Gathered once into the factor; a list that cannot be one is reported by compute().
    Eigen::Index const n2 = static_cast<Eigen::Index>(n_basis) * n_basis;
    vectors_fit_ = true;
    for (Eigen::VectorXd const& L : cholesky_vectors)
        if (L.size() != n2) vectors_fit_ = false;
    if (vectors_fit_ && !cholesky_vectors.empty())
        source_ = integrals::TwoElectronSource::from_vectors(cholesky_vectors, 0.0);
}

CholeskySACASPT2::CholeskySACASPT2(SACASResult const& sacas_result, integrals::TwoElectronSource const& source,
                                   ActiveSpace const& active_space, CASPT2Config const& config)
    : CholeskySACASPT2(sacas_result, std::vector<Eigen::VectorXd>{}, source.n_basis(), active_space, config) {
    if (!source.is_factorised())
        throw std::invalid_argument("CholeskySACASPT2: the two-electron source must hold a factor, got a " +
                                    source.kind_name() + " one");
    source_ = source;
}

void CholeskySACASPT2::check_inputs() const {
    char const* const who = "CholeskySACASPT2::compute: ";
    if (!vectors_fit_)
        throw std::invalid_argument(std::string(who) +
                                    "a Cholesky vector is not n_basis^2 long");
    if (sacas_result_.C_mo.rows() != n_basis_)
        throw std::invalid_argument(std::string(who) + "C_mo does not have n_basis rows");
    if (static_cast<int>(sacas_result_.orbital_energies.size()) < n_basis_)
        throw std::invalid_argument(std::string(who) + "fewer orbital energies than n_basis");
    if (static_cast<long>(n_inact_) + n_act_ + n_virt_ > sacas_result_.C_mo.cols() ||
        static_cast<long>(n_inact_) + n_act_ + n_virt_ > n_basis_)
        throw std::invalid_argument(std::string(who) +
                                    "inactive + active + virtual orbitals exceed the orbitals");
    for (Eigen::MatrixXd const& D : sacas_result_.rdm1_states)
        if (D.rows() != n_act_ || D.cols() != n_act_)
            throw std::invalid_argument(std::string(who) +
                                        "an rdm1_states entry is not n_active x n_active");
    check_reference(who, sacas_result_, n_basis_, n_act_);
    if (source_.n_vectors() > 0 && !source_.factor().allFinite())
        throw std::invalid_argument(std::string(who) + "a Cholesky vector is not finite");
}

double CholeskySACASPT2::compute_state_pt2_loops(int state,
                                                 std::vector<Eigen::MatrixXd> const& mo_cholesky,
                                                 Eigen::VectorXd const& orbital_energies,
                                                 PT2Amplitudes* amplitudes) const {
    Spaces const sp{n_inact_, n_act_, n_virt_};
    int const n_vec = static_cast<int>(mo_cholesky.size());
    Eigen::MatrixXd const D = state_density(sacas_result_, state, n_act_);
    long n_mo = static_cast<long>(sp.ni) + sp.na + sp.nv;
    for (Eigen::MatrixXd const& M : mo_cholesky) n_mo = std::min<long>({n_mo, M.rows(), M.cols()});
    check_state_inputs("CholeskySACASPT2::compute_state_pt2_loops", sp, n_mo, orbital_energies, D);
    // B_p(a, K) = M_K(p, a) over the virtuals, for every inactive and active p:
    // each pair block is then one product B_p B_q^T.
    int const n_occ = sp.ni + sp.na;
    std::vector<Eigen::MatrixXd> B(static_cast<std::size_t>(n_occ));
    {
        ErrorTrap trap;
#pragma omp parallel for schedule(dynamic, 1)
        for (int p = 0; p < n_occ; ++p)
            trap.run([&] {
                Eigen::MatrixXd& Bp = B[static_cast<std::size_t>(p)];
                Bp.resize(sp.nv, n_vec);
                for (int K = 0; K < n_vec; ++K)
                    Bp.col(K) = mo_cholesky[static_cast<std::size_t>(K)]
                                    .row(p)
                                    .segment(sp.vir(0), sp.nv)
                                    .transpose();
            });
        trap.rethrow();
    }
    // Over the natural frame the active B_t are the U-weighted sums of the
    // original ones, and (i a|j t) takes the same weights on M_K(j, t).
    NaturalFrame const frame = natural_frame(D);
    if (frame.rotated) {
        std::vector<Eigen::MatrixXd> B_nat(static_cast<std::size_t>(sp.na));
        ErrorTrap trap;
#pragma omp parallel for schedule(dynamic, 1)
        for (int k = 0; k < sp.na; ++k)
            trap.run([&] {
                Eigen::MatrixXd& Bk = B_nat[static_cast<std::size_t>(k)];
                Bk = Eigen::MatrixXd::Zero(sp.nv, n_vec);
                for (int t = 0; t < sp.na; ++t)
                    if (frame.U(t, k) != 0.0)
                        Bk += frame.U(t, k) * B[static_cast<std::size_t>(sp.act(t))];
            });
        trap.rethrow();
        for (int k = 0; k < sp.na; ++k)
            B[static_cast<std::size_t>(sp.act(k))] = std::move(B_nat[static_cast<std::size_t>(k)]);
    }
    IntegralSource src;
    src.pair_block = [&](int p, int q, Eigen::MatrixXd& G) {
        if (n_vec == 0) {
            G.setZero();
            return;
        }
        G.noalias() = B[static_cast<std::size_t>(p)] * B[static_cast<std::size_t>(q)].transpose();
    };
    src.semi_vector = [&](int i, int j, int t, Eigen::VectorXd& g) {
        Eigen::VectorXd w(n_vec);
        for (int K = 0; K < n_vec; ++K) {
            Eigen::MatrixXd const& M = mo_cholesky[static_cast<std::size_t>(K)];
            w(K) = frame.rotated
                       ? M.row(j).segment(sp.ni, sp.na).dot(frame.U.col(t - sp.ni).transpose())
                       : M(j, t);
        }
        if (n_vec == 0)
            g.setZero();
        else
            g.noalias() = B[static_cast<std::size_t>(i)] * w;
    };
    Eigen::MatrixXd const occ = frame.occ.asDiagonal();
    return state_pt2(src, sp, frame_energies(orbital_energies, sp, frame), occ, config_.shift,
                     amplitudes, true);
}

CASPT2Result CholeskySACASPT2::compute(std::shared_ptr<MOIntegrals> /*mo_integrals*/) {
    utils::SteadyTeam team;  // teams follow the cores other processes leave free
    CASPT2Result result;
    if (config_.print_level > 0)
        std::cout << "\n"
                  << kEquals << "\n"
                  << "  Cholesky SA-CASPT2 Calculation (Full Implementation)\n"
                  << "  Shift: " << std::fixed << std::setprecision(8) << config_.shift << " Ha\n"
                  << kEquals << "\n";
    if (sacas_result_.orbital_energies.empty())
        throw std::runtime_error("Error: Orbital energies not found in SACASResult.");
    check_inputs();
    Eigen::VectorXd const eps =
        Eigen::Map<Eigen::VectorXd const>(sacas_result_.orbital_energies.data(), n_basis_);

    if (config_.print_level > 0)
        std::cout << "  [Init] Transforming Cholesky vectors to MO basis...\n";
    Eigen::MatrixXd const& c = sacas_result_.C_mo;
    std::vector<Eigen::MatrixXd> mo;
    if (source_.n_vectors() > 0) {
        Eigen::MatrixXd const L = source_.mo_factors(c, c);
        Eigen::Index const n_mo = c.cols();
        mo.resize(static_cast<std::size_t>(L.cols()));
        for (Eigen::Index K = 0; K < L.cols(); ++K)
            mo[static_cast<std::size_t>(K)] = Eigen::Map<Eigen::MatrixXd const>(L.col(K).data(), n_mo, n_mo);
    }

    run_states(
        sacas_result_, config_.export_amplitudes, result,
        [&](int state, PT2Amplitudes* t) { return compute_state_pt2_loops(state, mo, eps, t); },
        [&](std::size_t i) {
            if (config_.print_level > 0)
                std::cout << "  > State " << std::setw(2) << i << ": E_CAS=" << std::fixed
                          << std::setprecision(8) << result.e_cas[i]
                          << " | E_PT2=" << result.e_pt2[i] << " | E_Total=" << result.e_total[i]
                          << " Ha (Exc: " << std::setprecision(6)
                          << (result.e_total[i] - result.e_total[0]) << " Ha)" << std::endl;
        });
    std::cout << kEquals << "\n\n";
    return result;
}

std::shared_ptr<MOIntegrals> CholeskySACASPT2::compute_mo_integrals(Eigen::MatrixXd const&) {
    return std::make_shared<MOIntegrals>();
}

std::vector<Eigen::MatrixXd> CholeskySACASPT2::transform_cholesky_to_mo(
    Eigen::MatrixXd const&) const {
    return {};
}

}  // namespace nivra::mcscf
