// libcint-convention integrals computed with libint2.
//
// Three conventions have to be reconciled:
//  * Normalisation. libcint's env coefficients carry the radial factor CINTgto_norm(l, a);
//    the angular factor is applied by libcint itself: 1/sqrt(4 pi) for s, sqrt(3/(4 pi)) for p
//    (so s and p are unit-normalised) and, for spherical l >= 2, the real-solid-harmonic
//    factors that make every m unit-normalised. Cartesian l >= 2 functions get no angular
//    factor, so x^l then has norm^2 = 4 pi / (2l+1).
//    libint2, given coefficients "as is" (no renormalisation), integrates raw primitives
//    x^lx y^ly z^lz exp(-a r^2); its solid harmonics are unit-normalised exactly when x^l is.
//    With the radial factor in the coefficient, ||x^l|| = sqrt(4 pi / (2l+1)); multiplying by
//    sqrt((2l+1)/(4 pi)) therefore reproduces libcint for every spherical shell and for
//    Cartesian s and p shells, and a factor 1 reproduces Cartesian l >= 2.
//  * Order. libint2's spherical p shell is (y, z, x); libcint's is (x, y, z), the Cartesian
//    order, so p shells always go to libint2 as Cartesian. For l >= 2 both use m = -l..l of
//    the real solid harmonics without Condon-Shortley phase, and both order Cartesian
//    components xx, xy, xz, yy, yz, zz.
//  * Layout. libint2 returns row-major blocks (last shell fastest), libcint column-major
//    (first shell fastest). All operators here are symmetric under the permutations used, so
//    libint2 is asked for the shells in reverse order, e.g. (lk|ji) for (ij|kl), and its
//    block is already in libcint's layout.

#include "nivra/integrals/cint_layer.hpp"
#include "nivra/foundation/thread_policy.hpp"

#include <omp.h>

// boost::container::small_vector (libint2::svector) trips a false -Wstringop-overread.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include <libint2.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nivra {
namespace cint {

namespace {

using Charges = std::vector<std::pair<double, std::array<double, 3>>>;

constexpr double kPi = 3.14159265358979323846;

void ensure_libint_initialized() {
    static std::once_flag flag;
    std::call_once(flag, [] {
        libint2::initialize();
        // Every engine takes the shared Boys-function table when it is built, and libint2
        // replaces that table by a larger one when an engine needs a higher order, an
        // unsynchronised swap of a shared pointer that other threads may be copying at that
        // moment (heap corruption when teams build engines of different orders at once).
        // Built here at the highest order any engine of ours asks for (l + 1 shells of the
        // derivative integrals, three-centre fitting shells), the table never changes again.
        libint2::FmEval_Chebyshev7<double>::instance(4 * (MAX_L_4C + 1));
    });
}

// Which form each shell takes in one call.
struct Forms {
    const unsigned char* mask = nullptr;
    bool all_cart = false;
    bool cart(int s) const { return mask ? mask[s] != 0 : all_cart; }
};

int n_cart(int l) { return (l + 1) * (l + 2) / 2; }

double angular_factor(int l, bool cart) {
    if (cart && l >= 2) return 1.0;
    return std::sqrt((2.0 * l + 1.0) / (4.0 * kPi));
}

libint2::Shell convert_shell(int s, const int* atm, const int* bas, const double* env, bool cart) {
    const int* b = bas + BAS_SLOTS * s;
    const int l = b[ANG_OF];
    const int nprim = b[NPRIM_OF];
    if (b[NCTR_OF] != 1)
        throw std::invalid_argument("cint: shell " + std::to_string(s) +
                                    " has more than one contraction; only single contractions are supported");
    const double* xyz = env + atm[ATM_SLOTS * b[ATOM_OF] + PTR_COORD];
    const double fac = angular_factor(l, cart);
    libint2::svector<double> alpha(nprim), coeff(nprim);
    for (int k = 0; k < nprim; ++k) {
        alpha[k] = env[b[PTR_EXP] + k];
        coeff[k] = env[b[PTR_COEFF] + k] * fac;
    }
    const bool pure = !cart && l >= 2;  // p stays Cartesian: libint2's pure p is (y, z, x)
    return libint2::Shell(std::move(alpha), {{l, pure, std::move(coeff)}}, {{xyz[0], xyz[1], xyz[2]}},
                          false);
}

Charges charges_from_atm(const int* atm, int natm, const double* env) {
    Charges q;
    q.reserve(natm);
    for (int a = 0; a < natm; ++a) {
        const int Z = atm[ATM_SLOTS * a + CHARGE_OF];
        if (Z == 0) continue;  // a ghost point attracts nothing
        const double* xyz = env + atm[ATM_SLOTS * a + PTR_COORD];
        q.push_back({static_cast<double>(Z), {{xyz[0], xyz[1], xyz[2]}}});
    }
    return q;
}

// Four-centre engines hold one record of about 900 bytes per primitive quartet, sized for the
// largest contraction: 8-primitive core shells (cc-pVXZ) make that 3.7 MB per thread, and
// 10-primitive ones 9 MB. Engines are therefore sized for shells of at most this many
// primitives, and a quartet with more primitive quartets than that is evaluated with its
// longest contractions in parts, coefficients unchanged: (ab|cd) is linear in each shell's
// contraction, so the parts' blocks add up to the block. The records a quartet writes then
// stay in the core's cache too (water/cc-pVDZ SCF runs take half the time).
constexpr std::size_t kPrimsPerPart = 5;

std::vector<libint2::Shell> split_shell(const libint2::Shell& sh) {
    const std::size_t n = sh.alpha.size();
    if (n <= kPrimsPerPart) return {sh};
    const std::size_t nparts = (n + kPrimsPerPart - 1) / kPrimsPerPart;
    const std::size_t chunk = (n + nparts - 1) / nparts;
    std::vector<libint2::Shell> parts;
    for (std::size_t first = 0; first < n; first += chunk) {
        const std::size_t last = std::min(n, first + chunk);
        libint2::Shell part = sh;  // origin, l and form as the shell's own
        part.alpha.assign(sh.alpha.begin() + first, sh.alpha.begin() + last);
        part.contr[0].coeff.assign(sh.contr[0].coeff.begin() + first, sh.contr[0].coeff.begin() + last);
        part.max_ln_coeff.assign(sh.max_ln_coeff.begin() + first, sh.max_ln_coeff.begin() + last);
        parts.push_back(std::move(part));
    }
    return parts;
}

}  // namespace

struct CINTOpt {
    int natm = 0;
    int nbas = 0;
    std::vector<libint2::Shell> shells;
    std::vector<unsigned char> cart;
    Charges charges;
    int max_l = 0;
    std::size_t max_nprim = 1;

    // Primitive-pair data (Gaussian product centres, prefactors, screening logs) of the
    // ordered shell pairs the repulsion calls have used: `pairs` indexed a * nbas + b,
    // `unit_pairs` the pair (P, unit shell) of a three-centre bra. Without it libint2 rebuilds
    // both pairs of every call. Filled lazily by whichever thread needs a pair first; a pair
    // is immutable once published, so readers take no lock.
    using PairSlot = std::atomic<const libint2::ShellPair*>;
    std::unique_ptr<PairSlot[]> pairs;
    std::unique_ptr<PairSlot[]> unit_pairs;

    // Shells split for four-centre calls (split_shell): the parts of shell s are numbered
    // part_first[s] .. part_first[s + 1] - 1 after the shells, so that `units` (shells, then
    // parts) and the pair cache share one numbering; an unsplit shell has no parts.
    std::vector<libint2::Shell> units;
    std::vector<int> part_first;
    std::size_t max_part_nprim = 1;  // longest contraction a four-centre engine must hold
    std::size_t nunits() const { return units.size(); }

    CINTOpt() = default;
    CINTOpt(const CINTOpt&) = delete;
    CINTOpt& operator=(const CINTOpt&) = delete;
    ~CINTOpt() {
        const std::size_t np = nunits() * nunits();
        if (pairs)
            for (std::size_t k = 0; k < np; ++k) delete pairs[k].load(std::memory_order_relaxed);
        if (unit_pairs)
            for (int k = 0; k < nbas; ++k) delete unit_pairs[k].load(std::memory_order_relaxed);
    }

    // The pair (a, b) in this order, with the primitive screening of engine e. Its precision is
    // the engine's own (machine epsilon: the pair keeps every primitive product libint2 keeps
    // when it builds the pair itself), so a cached pair changes no integral beyond the order
    // in which primitive contributions are summed.
    // Units a and b: shells, or parts of split shells (see `units`).
    const libint2::ShellPair& pair(int a, int b, const libint2::Engine& e) const {
        return cached(pairs[static_cast<std::size_t>(a) * nunits() + b], units[a], units[b], e);
    }
    const libint2::ShellPair& unit_pair(int a, const libint2::Engine& e) const {
        return cached(unit_pairs[a], shells[a], libint2::Shell::unit(), e);
    }

private:
    // Pairs keep every primitive product above machine epsilon, whatever precision the engine
    // that asks first works at: a quartet computed at a looser precision drops primitive
    // quartets itself, and a shared pair must serve the calls that want every digit.
    static const libint2::ShellPair& cached(PairSlot& slot, const libint2::Shell& s1, const libint2::Shell& s2,
                                            const libint2::Engine& e) {
        const libint2::ShellPair* p = slot.load(std::memory_order_acquire);
        if (p) return *p;
        auto fresh = std::make_unique<libint2::ShellPair>(
            s1, s2, std::log(std::numeric_limits<double>::epsilon()), e.screening_method());
        const libint2::ShellPair* expected = nullptr;
        if (slot.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            return *fresh.release();
        return *expected;  // another thread published the same pair first
    }
};

namespace {

// One engine per operator and thread: libint2 engines keep scratch and are not re-entrant.
struct EngineSlot {
    std::unique_ptr<libint2::Engine> engine;
    int l = -1;
    std::size_t nprim = 0;
};

struct ThreadEngines {
    // One four-centre engine serves screened and unscreened calls (precision is only a
    // setting), and a second would double the thread's largest scratch.
    EngineSlot overlap, kinetic, nuclear, eri4, eri3, eri2;
    Charges charges;  // the charges the nuclear engine currently holds
    bool charges_valid = false;
};

thread_local ThreadEngines tl_engines;

// Coulomb engines screen primitive quartets at `precision` (0: none at all).
libint2::Engine& engine_for(EngineSlot& slot, libint2::Operator op, libint2::BraKet braket, int l,
                            std::size_t nprim, bool* recreated = nullptr,
                            double precision = std::numeric_limits<double>::epsilon()) {
    if (!slot.engine || slot.l < l || slot.nprim < nprim) {
        const int new_l = std::max(slot.l, l);
        const std::size_t new_nprim = std::max<std::size_t>({slot.nprim, nprim, 1});
        slot.engine.reset();
        // The bra-ket goes to the constructor: two- and three-centre kinds allow a larger l
        // than the operator's default bra-ket, and Engine::set_max_l would keep the Boys
        // function table of the old l.
        if (op == libint2::Operator::coulomb)
            slot.engine = std::make_unique<libint2::Engine>(
                op, new_nprim, new_l, 0, precision,
                libint2::operator_traits<libint2::Operator::coulomb>::default_params(), braket);
        else
            slot.engine = std::make_unique<libint2::Engine>(op, new_nprim, new_l);
        slot.l = new_l;
        slot.nprim = new_nprim;
        if (recreated) *recreated = true;
    }
    return *slot.engine;
}

enum class Kind { Overlap, Kinetic, Nuclear, Eri4, Eri3, Eri2 };

// The shells of one call: cached in the optimizer where its form matches, converted otherwise.
struct CallShells {
    const libint2::Shell* sh[4] = {nullptr, nullptr, nullptr, nullptr};
    libint2::Shell own[4];
    bool cached[4] = {false, false, false, false};  // sh[k] is the optimizer's shell
    int dim[4] = {0, 0, 0, 0};
    int lmax = 0;
    std::size_t nprim = 1;
    bool empty = false;  // a shell without primitives or functions: the block is zero
};

void gather(CallShells& cs, int n, const int* shls, const int* atm, const int* bas, const double* env,
            const CINTOpt* opt, Forms forms, const int* lmax_of, const char* what) {
    for (int k = 0; k < n; ++k) {
        const int s = shls[k];
        const int* b = bas + BAS_SLOTS * s;
        const int l = b[ANG_OF];
        const int lmax_allowed = lmax_of[k];
        const bool cart = forms.cart(s);
        if (l < 0 || l > lmax_allowed)
            throw std::invalid_argument(std::string("cint: ") + what + " supports l <= " +
                                        std::to_string(lmax_allowed) + ", shell " +
                                        std::to_string(s) + " has l = " + std::to_string(l));
        cs.dim[k] = (cart ? n_cart(l) : 2 * l + 1) * b[NCTR_OF];
        cs.lmax = std::max(cs.lmax, l);
        cs.nprim = std::max<std::size_t>(cs.nprim, static_cast<std::size_t>(std::max(b[NPRIM_OF], 0)));
        if (b[NPRIM_OF] <= 0 || b[NCTR_OF] <= 0) {
            cs.empty = true;
            continue;
        }
        if (opt && s < opt->nbas && (opt->cart[s] != 0) == cart) {
            cs.sh[k] = &opt->shells[s];
            cs.cached[k] = true;
        } else {
            cs.own[k] = convert_shell(s, atm, bas, env, cart);
            cs.sh[k] = &cs.own[k];
        }
    }
}

// Copies a libint2 block (already in libcint layout) and reports whether it is non-zero.
int finish(double* out, const double* res, std::size_t size) {
    if (!res) {
        std::fill(out, out + size, 0.0);
        return 0;
    }
    std::memcpy(out, res, size * sizeof(double));
    for (std::size_t k = 0; k < size; ++k)
        if (out[k] != 0.0) return 1;
    return 0;
}

int zero_block(double* out, std::size_t size) {
    std::fill(out, out + size, 0.0);
    return 0;
}

int one_electron(Kind kind, double* out, const int* shls, const int* atm, int natm, const int* bas,
                 const double* env, const CINTOpt* opt, Forms forms) {
    ensure_libint_initialized();
    CallShells cs;
    static const int limits[2] = {MAX_L_4C, MAX_L_4C};
    gather(cs, 2, shls, atm, bas, env, opt, forms, limits, "one-electron integrals");
    const std::size_t size = static_cast<std::size_t>(cs.dim[0]) * cs.dim[1];
    if (cs.empty || size == 0) return zero_block(out, size);

    int l = cs.lmax;
    std::size_t nprim = cs.nprim;
    if (opt) {  // size the engine once for the whole basis
        l = std::max(l, std::min(opt->max_l, MAX_L_4C));
        nprim = std::max(nprim, opt->max_nprim);
    }
    libint2::Engine* engine = nullptr;
    switch (kind) {
        case Kind::Overlap:
            engine = &engine_for(tl_engines.overlap, libint2::Operator::overlap, libint2::BraKet::x_x, l, nprim);
            break;
        case Kind::Kinetic:
            engine = &engine_for(tl_engines.kinetic, libint2::Operator::kinetic, libint2::BraKet::x_x, l, nprim);
            break;
        case Kind::Nuclear: {
            bool recreated = false;
            engine = &engine_for(tl_engines.nuclear, libint2::Operator::nuclear, libint2::BraKet::x_x, l,
                                 nprim, &recreated);
            Charges fresh;
            const Charges* q = nullptr;
            if (opt && opt->natm == natm) {
                q = &opt->charges;
            } else {
                fresh = charges_from_atm(atm, natm, env);
                q = &fresh;
            }
            if (q->empty()) return zero_block(out, size);
            if (recreated || !tl_engines.charges_valid || tl_engines.charges != *q) {
                engine->set_params(*q);
                tl_engines.charges = *q;
                tl_engines.charges_valid = true;
            }
            break;
        }
        default:
            throw std::logic_error("cint: not a one-electron kind");
    }
    // <j|O|i> row-major is <i|O|j> with i fastest (O symmetric).
    const auto& res = engine->compute1(*cs.sh[1], *cs.sh[0]);
    return finish(out, res[0], size);
}

constexpr double kFullPrecision = std::numeric_limits<double>::epsilon();

int two_electron(Kind kind, double* out, const int* shls, const int* atm, int natm, const int* bas,
                 const double* env, const CINTOpt* opt, Forms forms, double precision = kFullPrecision) {
    ensure_libint_initialized();
    CallShells cs;
    const int nsh = kind == Kind::Eri4 ? 4 : kind == Kind::Eri3 ? 3 : 2;
    // The paired shells of (ij|P) share the four-centre limit; only P may go to l = 7.
    static const int limits4[4] = {MAX_L_4C, MAX_L_4C, MAX_L_4C, MAX_L_4C};
    static const int limits3[3] = {MAX_L_4C, MAX_L_4C, MAX_L_23C};
    static const int limits2[2] = {MAX_L_23C, MAX_L_23C};
    const int* limits = kind == Kind::Eri4 ? limits4 : kind == Kind::Eri3 ? limits3 : limits2;
    const int lmax_allowed = kind == Kind::Eri4 ? MAX_L_4C : MAX_L_23C;
    gather(cs, nsh, shls, atm, bas, env, opt, forms, limits,
           kind == Kind::Eri4 ? "four-centre repulsion integrals"
                              : kind == Kind::Eri3 ? "three-centre repulsion integrals"
                                                   : "two-centre repulsion integrals");
    std::size_t size = 1;
    for (int k = 0; k < nsh; ++k) size *= static_cast<std::size_t>(cs.dim[k]);
    if (cs.empty || size == 0) return zero_block(out, size);

    int l = cs.lmax;
    std::size_t nprim = cs.nprim;
    if (opt) {
        l = std::max(l, std::min(opt->max_l, lmax_allowed));
        nprim = std::max(nprim, opt->max_nprim);
    }
    switch (kind) {
        case Kind::Eri4: {
            // A diagonal block (ij|ij) is what Schwarz bounds are made of, and its magnitude
            // decides whether every quartet on the pair is computed at all. libint2 drops a
            // primitive quartet once its estimate falls below the engine precision, an
            // absolute cut: for a far-apart pair every primitive of (ij|ij) is ~1e-16 while
            // (kk|ij) with a compact kk is still ~1e-7, so a screened (ij|ij) would come
            // back exactly 0 and take the whole pair with it. These blocks are therefore
            // computed with no primitive screening (there are only n_shell^2 of them).
            bool const diagonal = shls[0] == shls[2] && shls[1] == shls[3];
            // The engine holds quartets of up to part_nprim^4 primitive quartets (see kPrimsPerPart).
            std::size_t part_nprim = std::min(cs.nprim, kPrimsPerPart);
            if (opt) part_nprim = std::max(part_nprim, opt->max_part_nprim);
            auto& e = engine_for(tl_engines.eri4, libint2::Operator::coulomb, libint2::BraKet::xx_xx, l,
                                 part_nprim);
            // The thread's engine serves every caller: each call states its own precision.
            double const wanted = diagonal ? 0.0 : precision;
            if (e.precision() != wanted) e.set_precision(wanted);

            // What each position evaluates: the shell itself (one unit), or its parts, the
            // longest contractions first, until the primitive quartets fit the engine.
            const libint2::Shell* unit[4];
            int first[4], count[4];  // unit ids in the optimizer's numbering (-1: converted here)
            std::vector<libint2::Shell> own[4];
            std::size_t n[4];
            for (int k = 0; k < 4; ++k) {
                unit[k] = cs.sh[k];
                first[k] = cs.cached[k] ? shls[k] : -1;
                count[k] = 1;
                n[k] = cs.sh[k]->alpha.size();
            }
            std::size_t const capacity = part_nprim * part_nprim * part_nprim * part_nprim;
            while (n[0] * n[1] * n[2] * n[3] > capacity) {
                int const k = static_cast<int>(std::max_element(n, n + 4) - n);
                if (cs.cached[k]) {
                    first[k] = opt->part_first[shls[k]];
                    count[k] = opt->part_first[shls[k] + 1] - first[k];
                    unit[k] = &opt->units[first[k]];
                } else {
                    own[k] = split_shell(*cs.sh[k]);
                    count[k] = static_cast<int>(own[k].size());
                    unit[k] = own[k].data();
                }
                n[k] = 0;
                for (int a = 0; a < count[k]; ++a) n[k] = std::max(n[k], unit[k][a].alpha.size());
            }
            // (lk|ji) row-major = (ij|kl) with i fastest. Pair data is cached only for shells
            // taken from the optimizer: an on-the-fly shell has other coefficients.
            bool const cached_pairs =
                opt && cs.cached[0] && cs.cached[1] && cs.cached[2] && cs.cached[3] && e.precision() > 0.0;
            bool any = false;
            for (int a3 = 0; a3 < count[3]; ++a3)
                for (int a2 = 0; a2 < count[2]; ++a2) {
                    const libint2::ShellPair* bra =
                        cached_pairs ? &opt->pair(first[3] + a3, first[2] + a2, e) : nullptr;
                    for (int a1 = 0; a1 < count[1]; ++a1)
                        for (int a0 = 0; a0 < count[0]; ++a0) {
                            const libint2::ShellPair* ket =
                                cached_pairs ? &opt->pair(first[1] + a1, first[0] + a0, e) : nullptr;
                            const auto& res = e.compute2<libint2::Operator::coulomb, libint2::BraKet::xx_xx, 0>(
                                unit[3][a3], unit[2][a2], unit[1][a1], unit[0][a0], bra, ket);
                            const double* block = res[0];
                            if (!block) continue;
                            if (!any)
                                std::memcpy(out, block, size * sizeof(double));
                            else
                                for (std::size_t k = 0; k < size; ++k) out[k] += block[k];
                            any = true;
                        }
                }
            if (!any) return zero_block(out, size);
            for (std::size_t k = 0; k < size; ++k)
                if (out[k] != 0.0) return 1;
            return 0;
        }
        case Kind::Eri3: {
            auto& e = engine_for(tl_engines.eri3, libint2::Operator::coulomb, libint2::BraKet::xs_xx, l, nprim);
            // (P|ji) row-major = (ij|P) with i fastest, then j, then P.
            const libint2::ShellPair* bra = nullptr;
            const libint2::ShellPair* ket = nullptr;
            if (opt && cs.cached[0] && cs.cached[1] && cs.cached[2] && e.precision() > 0.0) {
                bra = &opt->unit_pair(shls[2], e);
                ket = &opt->pair(shls[1], shls[0], e);
            }
            const auto& res = e.compute2<libint2::Operator::coulomb, libint2::BraKet::xs_xx, 0>(
                *cs.sh[2], libint2::Shell::unit(), *cs.sh[1], *cs.sh[0], bra, ket);
            return finish(out, res[0], size);
        }
        case Kind::Eri2: {
            auto& e = engine_for(tl_engines.eri2, libint2::Operator::coulomb, libint2::BraKet::xs_xs, l, nprim);
            const libint2::ShellPair* bra = nullptr;
            const libint2::ShellPair* ket = nullptr;
            if (opt && cs.cached[0] && cs.cached[1] && e.precision() > 0.0) {
                bra = &opt->unit_pair(shls[1], e);
                ket = &opt->unit_pair(shls[0], e);
            }
            const auto& res = e.compute2<libint2::Operator::coulomb, libint2::BraKet::xs_xs, 0>(
                *cs.sh[1], libint2::Shell::unit(), *cs.sh[0], libint2::Shell::unit(), bra, ket);
            return finish(out, res[0], size);
        }
        default:
            throw std::logic_error("cint: not a two-electron kind");
    }
}

}  // namespace

namespace {
void release_own_engines() {
    tl_engines.eri4 = EngineSlot{};
    tl_engines.eri3 = EngineSlot{};
    tl_engines.eri2 = EngineSlot{};
}
}  // namespace

void release_team_engines() {
    release_own_engines();
    if (omp_in_parallel()) return;  // the team's threads may be computing integrals
    // A team the load allows: one that waits for a thread parked behind another process costs
    // more than the memory is worth, and a thread left out frees its engines next time.
#pragma omp parallel num_threads(utils::thread_budget())
    release_own_engines();
}

namespace {

void build_optimizer(CINTOpt** opt, const int* atm, int natm, const int* bas, int nbas, const double* env,
                     Forms forms) {
    ensure_libint_initialized();
    auto o = std::make_unique<CINTOpt>();
    o->natm = natm;
    o->nbas = nbas;
    o->shells.resize(nbas);
    o->cart.resize(nbas);
    for (int s = 0; s < nbas; ++s) {
        const int* b = bas + BAS_SLOTS * s;
        const bool cart = forms.cart(s);
        o->cart[s] = cart ? 1 : 0;
        o->max_l = std::max(o->max_l, b[ANG_OF]);
        o->max_nprim = std::max<std::size_t>(o->max_nprim, static_cast<std::size_t>(std::max(b[NPRIM_OF], 0)));
        if (b[NPRIM_OF] > 0 && b[NCTR_OF] == 1) o->shells[s] = convert_shell(s, atm, bas, env, cart);
    }
    o->units = o->shells;
    o->part_first.assign(1, nbas);
    for (int s = 0; s < nbas; ++s) {
        const libint2::Shell& sh = o->shells[s];
        o->max_part_nprim = std::max(o->max_part_nprim, std::min(sh.alpha.size(), kPrimsPerPart));
        if (sh.alpha.size() > kPrimsPerPart)
            for (auto& part : split_shell(sh)) o->units.push_back(std::move(part));
        o->part_first.push_back(static_cast<int>(o->units.size()));
    }
    o->charges = charges_from_atm(atm, natm, env);
    const std::size_t npairs = o->nunits() * o->nunits();
    o->pairs = std::make_unique<CINTOpt::PairSlot[]>(npairs);
    for (std::size_t k = 0; k < npairs; ++k) o->pairs[k].store(nullptr, std::memory_order_relaxed);
    o->unit_pairs = std::make_unique<CINTOpt::PairSlot[]>(static_cast<std::size_t>(nbas));
    for (int k = 0; k < nbas; ++k) o->unit_pairs[k].store(nullptr, std::memory_order_relaxed);
    if (*opt) CINTdel_optimizer(opt);
    *opt = o.release();
}

constexpr Forms kSpherical{nullptr, false};
constexpr Forms kCartesian{nullptr, true};

}  // namespace

libint2::Shell libint_shell(int s, const int* atm, const int* bas, const double* env, bool cart) {
    ensure_libint_initialized();
    return convert_shell(s, atm, bas, env, cart);
}

double CINTgto_norm(int n, double a) {
    // int_0^inf r^(2n+2) exp(-2 a r^2) dr = Gamma(n + 3/2) / (2 (2a)^(n + 3/2))
    const double e = n + 1.5;
    return 1.0 / std::sqrt(std::tgamma(e) / (2.0 * std::pow(2.0 * a, e)));
}

int CINTcgto_spheric(int bas_id, const int* bas) {
    const int* b = bas + BAS_SLOTS * bas_id;
    return (2 * b[ANG_OF] + 1) * b[NCTR_OF];
}

int CINTcgto_cart(int bas_id, const int* bas) {
    const int* b = bas + BAS_SLOTS * bas_id;
    return n_cart(b[ANG_OF]) * b[NCTR_OF];
}

int CINTcgto_mixed(int bas_id, const int* bas, const unsigned char* cart) {
    return (cart && cart[bas_id]) ? CINTcgto_cart(bas_id, bas) : CINTcgto_spheric(bas_id, bas);
}

#define NIVRA_CINT_1E(name, kind)                                                                    \
    int name##_sph(double* out, const int* shls, const int* atm, int natm, const int* bas, int,       \
                   const double* env) {                                                              \
        return one_electron(kind, out, shls, atm, natm, bas, env, nullptr, kSpherical);              \
    }                                                                                                \
    int name##_cart(double* out, const int* shls, const int* atm, int natm, const int* bas, int,      \
                    const double* env) {                                                             \
        return one_electron(kind, out, shls, atm, natm, bas, env, nullptr, kCartesian);              \
    }                                                                                                \
    int name##_mixed(double* out, const int* shls, const int* atm, int natm, const int* bas, int,     \
                     const double* env, const CINTOpt* opt, const unsigned char* cart) {             \
        return one_electron(kind, out, shls, atm, natm, bas, env, opt, Forms{cart, false});          \
    }

NIVRA_CINT_1E(cint1e_ovlp, Kind::Overlap)
NIVRA_CINT_1E(cint1e_kin, Kind::Kinetic)
NIVRA_CINT_1E(cint1e_nuc, Kind::Nuclear)
#undef NIVRA_CINT_1E

#define NIVRA_CINT_2E(name, kind)                                                                    \
    int name##_sph(double* out, const int* shls, const int* atm, int natm, const int* bas, int,       \
                   const double* env, const CINTOpt* opt) {                                          \
        return two_electron(kind, out, shls, atm, natm, bas, env, opt, kSpherical);                  \
    }                                                                                                \
    int name##_cart(double* out, const int* shls, const int* atm, int natm, const int* bas, int,      \
                    const double* env, const CINTOpt* opt) {                                         \
        return two_electron(kind, out, shls, atm, natm, bas, env, opt, kCartesian);                  \
    }                                                                                                \
    int name##_mixed(double* out, const int* shls, const int* atm, int natm, const int* bas, int,     \
                     const double* env, const CINTOpt* opt, const unsigned char* cart) {             \
        return two_electron(kind, out, shls, atm, natm, bas, env, opt, Forms{cart, false});          \
    }

int cint2e_mixed_screened(double* out, const int* shls, const int* atm, int natm, const int* bas, int,
                          const double* env, const CINTOpt* opt, const unsigned char* cart, double precision) {
    return two_electron(Kind::Eri4, out, shls, atm, natm, bas, env, opt, Forms{cart, false},
                        std::max(precision, kFullPrecision));
}

NIVRA_CINT_2E(cint2e, Kind::Eri4)
NIVRA_CINT_2E(cint2c2e, Kind::Eri2)
NIVRA_CINT_2E(cint3c2e, Kind::Eri3)
#undef NIVRA_CINT_2E

void cint2e_sph_optimizer(CINTOpt** opt, const int* atm, int natm, const int* bas, int nbas,
                          const double* env) {
    build_optimizer(opt, atm, natm, bas, nbas, env, kSpherical);
}

void cint2e_cart_optimizer(CINTOpt** opt, const int* atm, int natm, const int* bas, int nbas,
                           const double* env) {
    build_optimizer(opt, atm, natm, bas, nbas, env, kCartesian);
}

void CINTmixed_optimizer(CINTOpt** opt, const int* atm, int natm, const int* bas, int nbas,
                         const double* env, const unsigned char* cart) {
    build_optimizer(opt, atm, natm, bas, nbas, env, Forms{cart, false});
}

void CINTdel_optimizer(CINTOpt** opt) {
    if (!opt || !*opt) return;
    delete *opt;
    *opt = nullptr;
}

}  // namespace cint
}  // namespace nivra
