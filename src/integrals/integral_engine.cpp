#include "nivra/integrals/integral_engine.hpp"
#include "nivra/integrals/cint_layer.hpp"
#include "nivra/integrals/utils.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <iomanip>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include <omp.h>

#include "foundation/detail/error_trap.hpp"
#include "foundation/detail/memory.hpp"
#include "foundation/detail/thread_policy.hpp"

namespace nivra {

namespace {

// Per-thread shell-block buffer: grows to the largest block the thread asked for, never
// shrinks, so direct loops allocate nothing per quartet once it has grown.
thread_local std::vector<double> tl_block;

constexpr double kSchwarzCut = 1e-12;

struct LibcintArrays {
    std::vector<int> atm, bas;
    std::vector<double> env;
    std::vector<unsigned char> cart;
    std::vector<int> dims;
};

int nearest_atom(Molecule const& mol, std::array<double, 3> const& p) {
    const std::size_t natm = mol.n_atoms();
    if (natm == 0) return 0;
    auto dist = [&](std::size_t a) {
        Atom const& at = mol.atom(a);
        const double dx = at.x - p[0], dy = at.y - p[1], dz = at.z - p[2];
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    int best = 0;
    double best_d = std::min(dist(0), 1e10);
    for (std::size_t a = 1; a < natm; ++a) {
        const double d = dist(a);
        if (d < best_d) {
            best_d = d;
            best = static_cast<int>(a);
        }
    }
    return best;
}

// libcint arrays for mol + basis, with contraction coefficients renormalised so that every
// shell's first function has unit self-overlap.
void build_libcint_arrays(Molecule const& mol, BasisSet const& basis, LibcintArrays& A) {
    using namespace cint;
    const int natm = static_cast<int>(mol.n_atoms());
    const int nbas = static_cast<int>(basis.n_shells());
    A.env.assign(PTR_ENV_START, 0.0);
    A.atm.assign(static_cast<std::size_t>(ATM_SLOTS) * natm, 0);
    A.bas.assign(static_cast<std::size_t>(BAS_SLOTS) * nbas, 0);
    A.cart.assign(nbas, 0);
    A.dims.assign(nbas, 0);

    for (int a = 0; a < natm; ++a) {
        Atom const& at = mol.atom(a);
        A.atm[ATM_SLOTS * a + CHARGE_OF] = at.atomic_number;
        A.atm[ATM_SLOTS * a + PTR_COORD] = static_cast<int>(A.env.size());
        A.env.push_back(at.x);
        A.env.push_back(at.y);
        A.env.push_back(at.z);
    }
    for (int s = 0; s < nbas; ++s) {
        Shell const& sh = basis.shell(s);
        const int l = sh.l();
        int* b = &A.bas[static_cast<std::size_t>(BAS_SLOTS) * s];
        b[ATOM_OF] = nearest_atom(mol, sh.center_pos);
        b[ANG_OF] = l;
        b[NPRIM_OF] = static_cast<int>(sh.primitives.size());
        b[NCTR_OF] = 1;
        b[PTR_EXP] = static_cast<int>(A.env.size());
        for (auto const& p : sh.primitives) A.env.push_back(p.exponent);
        b[PTR_COEFF] = static_cast<int>(A.env.size());
        for (auto const& p : sh.primitives) A.env.push_back(p.coefficient * CINTgto_norm(l, p.exponent));
        A.cart[s] = sh.pure ? 0 : 1;
        A.dims[s] = CINTcgto_mixed(s, A.bas.data(), A.cart.data());
    }

    // The file's coefficients belong to normalised primitives but the contraction itself is
    // rarely normalised to 12 digits (STO-3G hydrogen is off by 1e-8); scale every shell so
    // that its first function (x^l for Cartesian shells) has unit norm.
    std::vector<double> scratch;
    for (int s = 0; s < nbas; ++s) {
        const int n = A.dims[s];
        if (n == 0) continue;
        scratch.assign(static_cast<std::size_t>(n) * n, 0.0);
        const int shls[2] = {s, s};
        cint1e_ovlp_mixed(scratch.data(), shls, A.atm.data(), natm, A.bas.data(), nbas, A.env.data(), nullptr,
                          A.cart.data());
        const double s00 = scratch[0];
        if (s00 > 1e-12 && s00 != 1.0) {
            const double f = 1.0 / std::sqrt(s00);
            const int* b = &A.bas[static_cast<std::size_t>(BAS_SLOTS) * s];
            for (int k = 0; k < b[NPRIM_OF]; ++k) A.env[b[PTR_COEFF] + k] *= f;
        }
    }
}

// FNV-1a over the bytes of the values that determine the integrals.
struct Fnv {
    std::uint64_t h = 1469598103934665603ull;
    template <class T>
    void add(T const& v) {
        unsigned char const* p = reinterpret_cast<unsigned char const*>(&v);
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            h ^= p[i];
            h *= 1099511628211ull;
        }
    }
};

std::vector<int> offsets_of(std::vector<int> const& dims) {
    std::vector<int> off(dims.size(), 0);
    int acc = 0;
    for (std::size_t s = 0; s < dims.size(); ++s) {
        off[s] = acc;
        acc += dims[s];
    }
    return off;
}

int max_dim(std::vector<int> const& dims) {
    int m = 0;
    for (int d : dims) m = std::max(m, d);
    return m;
}

// The quartet pass scatters short runs over the whole tensor; with 4 KiB pages nearly every
// run is a TLB miss. Ask for transparent huge pages before the pages are first touched
// (a no-op where the kernel does not offer them).
void advise_huge_pages(void* p, std::size_t bytes) {
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    if (bytes < 4 * huge) return;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Seen as the matrix M(pq, rs) = T(p + n q + n^2 (r + n s)), the tensor holds after the
// quartet pass and mirror_bra_pairs every element whose bra shell pair is not below its ket
// shell pair (pair index a(a+1)/2 + b, a >= b); this copies M(rs, pq) into the other
// elements, tile by tile so that reads and writes both run along memory.
void mirror_pair_halves(double* T, std::size_t n, std::vector<long> const& pidx) {
    const std::size_t N = n * n;
    if (N == 0) return;
    constexpr std::size_t tile = 64;
    const std::size_t ntiles = (N + tile - 1) / tile;
    std::vector<long> tmin(ntiles), tmax(ntiles);
    for (std::size_t t = 0; t < ntiles; ++t) {
        const std::size_t x0 = t * tile, x1 = std::min(N, x0 + tile);
        tmin[t] = *std::min_element(pidx.begin() + static_cast<std::ptrdiff_t>(x0), pidx.begin() + static_cast<std::ptrdiff_t>(x1));
        tmax[t] = *std::max_element(pidx.begin() + static_cast<std::ptrdiff_t>(x0), pidx.begin() + static_cast<std::ptrdiff_t>(x1));
    }
    const long long nt = static_cast<long long>(ntiles);
#pragma omp parallel for schedule(dynamic, 1) num_threads(utils::long_loop_team(static_cast<double>(N) * N))
    for (long long ty = 0; ty < nt; ++ty) {  // destination columns rs
        const std::size_t y0 = static_cast<std::size_t>(ty) * tile, y1 = std::min(N, y0 + tile);
        for (std::size_t tx = 0; tx < ntiles; ++tx) {  // destination rows pq
            if (tmin[tx] >= tmax[static_cast<std::size_t>(ty)]) continue;  // no row below any column
            const std::size_t x0 = tx * tile, x1 = std::min(N, x0 + tile);
            if (tmax[tx] < tmin[static_cast<std::size_t>(ty)]) {  // every row below every column
                for (std::size_t y = y0; y < y1; ++y) {
                    double* col = T + N * y;
                    for (std::size_t x = x0; x < x1; ++x) col[x] = T[y + N * x];
                }
                continue;
            }
            for (std::size_t y = y0; y < y1; ++y) {
                const long py = pidx[y];
                double* col = T + N * y;
                for (std::size_t x = x0; x < x1; ++x)
                    if (pidx[x] < py) col[x] = T[y + N * x];
            }
        }
    }
}

// Writes the canonical block (ij|kl), i fastest, to the places (pq|rs) and (pq|sr) of the n^4
// tensor (p in shell i, q in j, r in k, s in l). The (qp|..) and (rs|pq) places are filled
// afterwards by copies with good locality (mirror_bra_pairs, mirror_pair_halves). The block
// is first made exactly symmetric where shells coincide (i = j, k = l, ij = kl), so that the
// tensor's symmetry holds bit for bit.
void write_quartet(double* T, std::size_t n, double* blk, const int* sh, const int* dims, const int* offs) {
    const int d[4] = {dims[sh[0]], dims[sh[1]], dims[sh[2]], dims[sh[3]]};
    const std::size_t bs[4] = {1, static_cast<std::size_t>(d[0]), static_cast<std::size_t>(d[0]) * d[1],
                               static_cast<std::size_t>(d[0]) * d[1] * d[2]};
    auto at = [&](int a, int b, int c, int e) -> double& { return blk[a * bs[0] + b * bs[1] + c * bs[2] + e * bs[3]]; };
    const bool ij = sh[0] == sh[1], kl = sh[2] == sh[3], braket = sh[0] == sh[2] && sh[1] == sh[3];
    if (ij || kl || braket) {
        // Every element takes the value of its orbit's representative, which is its own
        // representative and so is never overwritten.
        for (int e = 0; e < d[3]; ++e)
            for (int c = 0; c < d[2]; ++c)
                for (int b = 0; b < d[1]; ++b)
                    for (int a = 0; a < d[0]; ++a) {
                        int r[4] = {a, b, c, e};
                        if (ij && r[0] < r[1]) std::swap(r[0], r[1]);
                        if (kl && r[2] < r[3]) std::swap(r[2], r[3]);
                        if (braket && (r[0] < r[2] || (r[0] == r[2] && r[1] < r[3]))) {
                            std::swap(r[0], r[2]);
                            std::swap(r[1], r[3]);
                        }
                        if (r[0] != a || r[1] != b || r[2] != c || r[3] != e) at(a, b, c, e) = at(r[0], r[1], r[2], r[3]);
                    }
    }

    const std::size_t n2 = n * n, n3 = n2 * n;
    double* base = T + static_cast<std::size_t>(offs[sh[0]]) + offs[sh[1]] * n;
    const std::size_t r0 = static_cast<std::size_t>(offs[sh[2]]), s0 = static_cast<std::size_t>(offs[sh[3]]);
    const double* in = blk;
    for (int e = 0; e < d[3]; ++e)
        for (int c = 0; c < d[2]; ++c) {
            double* out_rs = base + (r0 + c) * n2 + (s0 + e) * n3;
            double* out_sr = base + (s0 + e) * n2 + (r0 + c) * n3;
            for (int b = 0; b < d[1]; ++b, in += d[0]) {
                double* o1 = out_rs + b * n;
                for (int a = 0; a < d[0]; ++a) o1[a] = in[a];
                if (!kl) {  // for k = l the (pq|sr) places are (pq|rs) places of this block
                    double* o2 = out_sr + b * n;
                    for (int a = 0; a < d[0]; ++a) o2[a] = in[a];
                }
            }
        }
}

// Each column M(., rs) is an n x n matrix over (p, q). After the quartet pass it holds the
// elements with shell(p) >= shell(q) wherever the bra pair is not below the ket pair; this
// copies (qp|rs) into (pq|rs) for shell(p) < shell(q) there. A column fits in cache.
void mirror_bra_pairs(double* T, std::size_t n, std::vector<int> const& fn_shell, std::vector<long> const& pidx) {
    const std::size_t N = n * n;
    const long long NN = static_cast<long long>(N);
#pragma omp parallel for schedule(dynamic, 16) num_threads(utils::long_loop_team(static_cast<double>(N) * N))
    for (long long y = 0; y < NN; ++y) {
        double* col = T + N * static_cast<std::size_t>(y);
        const long py = pidx[static_cast<std::size_t>(y)];
        for (std::size_t q = 0; q < n; ++q)
            for (std::size_t p = 0; p < n; ++p)
                if (fn_shell[p] < fn_shell[q] && pidx[p + n * q] >= py) col[p + n * q] = col[q + n * p];
    }
}

std::vector<long> pair_indices(std::size_t n, std::vector<int> const& fn_shell) {
    std::vector<long> pidx(n * n);
    for (std::size_t q = 0; q < n; ++q)
        for (std::size_t p = 0; p < n; ++p) {
            const long a = std::max(fn_shell[p], fn_shell[q]), b = std::min(fn_shell[p], fn_shell[q]);
            pidx[p + n * q] = a * (a + 1) / 2 + b;
        }
    return pidx;
}

}  // namespace

// ------------------------------------------------------------------------------------------
// construction
// ------------------------------------------------------------------------------------------

IntegralEngine::IntegralEngine(Molecule const& mol, BasisSet const& basis)
    : molecule_(&mol), basis_(&basis), nbf_(basis.n_basis_functions()) {
    convert_basis_to_libcint();
}

IntegralEngine::~IntegralEngine() {
    if (opt_) cint::CINTdel_optimizer(&opt_);
}

void IntegralEngine::convert_basis_to_libcint() {
    // Every shell is evaluated on an atom; without atoms there is nothing to place it on.
    if (basis_->n_shells() > 0 && molecule_->n_atoms() == 0)
        throw std::invalid_argument("IntegralEngine: the basis set has shells but the molecule has no atoms");
    LibcintArrays A;
    build_libcint_arrays(*molecule_, *basis_, A);
    atm_ = std::move(A.atm);
    bas_ = std::move(A.bas);
    env_ = std::move(A.env);
    cart_ = std::move(A.cart);
    dims_ = std::move(A.dims);
    offsets_ = offsets_of(dims_);
    nbf_ = basis_->n_basis_functions();
    fn_shell_.assign(nbf_, 0);
    for (std::size_t s = 0; s < dims_.size(); ++s)
        for (int f = 0; f < dims_[s]; ++f) fn_shell_[static_cast<std::size_t>(offsets_[s] + f)] = static_cast<int>(s);
    built_atoms_ = molecule_->n_atoms();
    built_shells_ = basis_->n_shells();
    molecule_fp_ = molecule_fingerprint(*molecule_);
    basis_fp_ = basis_fingerprint(*basis_);
    // The optimizer caches the converted shells; build it from the final coefficients.
    cint::CINTmixed_optimizer(&opt_, atm_.data(), natm(), bas_.data(), nbas(), env_.data(), cart_.data());
}

std::uint64_t IntegralEngine::molecule_fingerprint(Molecule const& mol) {
    Fnv f;
    f.add(mol.n_atoms());
    for (Atom const& a : mol.atoms()) {
        f.add(a.atomic_number);
        f.add(a.x);
        f.add(a.y);
        f.add(a.z);
    }
    return f.h;
}

std::uint64_t IntegralEngine::basis_fingerprint(BasisSet const& basis) {
    Fnv f;
    f.add(basis.n_shells());
    for (Shell const& sh : basis.shells()) {
        f.add(sh.l());
        f.add(sh.pure);
        for (double c : sh.center_pos) f.add(c);
        f.add(sh.primitives.size());
        for (auto const& p : sh.primitives) {
            f.add(p.exponent);
            f.add(p.coefficient);
        }
    }
    return f.h;
}

void IntegralEngine::check_matches(Molecule const& mol, BasisSet const& basis, char const* who) const {
    check_unchanged();
    if (molecule_fingerprint(mol) != molecule_fp_ || basis_fingerprint(basis) != basis_fp_)
        throw std::invalid_argument(std::string(who) +
                                    ": the integral engine was built for another molecule or basis set "
                                    "(atoms, positions or shells differ)");
}

void IntegralEngine::check_matches(Molecule const& mol, char const* who) const {
    check_unchanged();
    if (molecule_fingerprint(mol) != molecule_fp_)
        throw std::invalid_argument(std::string(who) +
                                    ": the integral engine was built for another molecule "
                                    "(atoms or positions differ)");
}

void IntegralEngine::check_matches(BasisSet const& basis, char const* who) const {
    check_unchanged();
    if (basis_fingerprint(basis) != basis_fp_)
        throw std::invalid_argument(std::string(who) +
                                    ": the integral engine was built for another basis set or geometry "
                                    "(shells or their centres differ)");
}

int IntegralEngine::find_atom_index(std::array<double, 3> const& point) { return nearest_atom(*molecule_, point); }

void IntegralEngine::check_counts() const {
    if (molecule_->n_atoms() != built_atoms_ || basis_->n_shells() != built_shells_)
        throw std::logic_error("IntegralEngine: molecule or basis set changed after construction");
}

void IntegralEngine::check_unchanged() const {
    check_counts();
    // A moved atom or an edited shell keeps the counts; the fingerprint sees it.
    if (molecule_fingerprint(*molecule_) != molecule_fp_ || basis_fingerprint(*basis_) != basis_fp_)
        throw std::logic_error("IntegralEngine: molecule or basis set changed after construction");
}

void IntegralEngine::check_shell(int s, char const* who) const {
    if (s < 0 || s >= nbas())
        throw std::out_of_range(std::string("IntegralEngine::") + who + ": shell index " + std::to_string(s) +
                                " outside 0.." + std::to_string(nbas() - 1));
}

// ------------------------------------------------------------------------------------------
// one-electron matrices
// ------------------------------------------------------------------------------------------

Eigen::MatrixXd IntegralEngine::one_electron(int which) {
    check_unchanged();
    const Eigen::Index n = static_cast<Eigen::Index>(nbf_);
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n, n);
    const int nsh = nbas();
    const int na = natm();
    const std::size_t scratch_size = std::max<std::size_t>(10000, static_cast<std::size_t>(max_dim(dims_)) * max_dim(dims_));
    // A small basis takes microseconds here: no team for it.
    const int team = std::min(std::max(nsh, 1), utils::team_size(1e3 * nsh * nsh * (which == 2 ? na + 1 : 1)));
    ErrorTrap trap;
#pragma omp parallel num_threads(team)
    {
        std::vector<double> scratch;
        trap.run([&] { scratch.assign(scratch_size, 0.0); });
#pragma omp for schedule(dynamic, 1)
        for (int i = 0; i < nsh; ++i) {
            trap.run([&] {
                for (int j = 0; j <= i; ++j) {
                    const int shls[2] = {i, j};
                    int nz = 0;
                    switch (which) {
                        case 0:
                            nz = cint::cint1e_ovlp_mixed(scratch.data(), shls, atm_.data(), na, bas_.data(), nsh,
                                                         env_.data(), opt_, cart_.data());
                            break;
                        case 1:
                            nz = cint::cint1e_kin_mixed(scratch.data(), shls, atm_.data(), na, bas_.data(), nsh,
                                                        env_.data(), opt_, cart_.data());
                            break;
                        default:
                            nz = cint::cint1e_nuc_mixed(scratch.data(), shls, atm_.data(), na, bas_.data(), nsh,
                                                        env_.data(), opt_, cart_.data());
                            break;
                    }
                    if (!nz) continue;
                    const int di = dims_[i], dj = dims_[j];
                    const int oi = offsets_[i], oj = offsets_[j];
                    for (int b = 0; b < dj; ++b)
                        for (int a = 0; a < di; ++a) {
                            const double v = scratch[a + di * b];
                            M(oi + a, oj + b) = v;
                            M(oj + b, oi + a) = v;
                        }
                }
            });
        }
    }
    trap.rethrow();
    return M;
}

Eigen::MatrixXd IntegralEngine::compute_overlap() { return one_electron(0); }
Eigen::MatrixXd IntegralEngine::compute_kinetic() { return one_electron(1); }
Eigen::MatrixXd IntegralEngine::compute_nuclear() { return one_electron(2); }

Eigen::MatrixXd IntegralEngine::compute_core_hamiltonian() {
    Eigen::MatrixXd V = compute_nuclear();
    Eigen::MatrixXd T = compute_kinetic();
    return T + V;
}

// ------------------------------------------------------------------------------------------
// the process-wide four-index tensor
// ------------------------------------------------------------------------------------------

Eigen::Tensor<double, 4>& IntegralEngine::compute_eri() { return *eri_tensor(); }

std::shared_ptr<Eigen::Tensor<double, 4>> IntegralEngine::eri_tensor() {
    check_unchanged();
    // One fill per engine at a time; other engines fill their own tensors in parallel.
    std::lock_guard<std::mutex> lock(eri_mutex_);
    if (eri_) return eri_;  // the fingerprint check above keeps it this engine's
    // The fill's loops are long and dynamically scheduled: they take the caller's whole
    // limit even on a loaded machine (see long_loop_team).

    const std::size_t n = nbf_;
    const double n4 = static_cast<double>(n) * n * n * n;
    {
        const double need = 8.0 * n4;
        const double have = memory::physical_bytes();
        if (need > have) {
            std::ostringstream msg;
            msg << std::fixed << std::setprecision(2)
                << "IntegralEngine::compute_eri: the full repulsion tensor needs " << need / 1e9
                << " GB but only " << have / 1e9
                << " GB are available; use the direct, Cholesky or density-fitted mode";
            throw std::runtime_error(msg.str());
        }
    }
    // A new tensor every time: a tensor handed out earlier is never resized or overwritten.
    auto tensor = std::make_shared<Eigen::Tensor<double, 4>>();
    {
        const Eigen::Index m = static_cast<Eigen::Index>(n);
        tensor->resize(m, m, m, m);
    }
    Eigen::Tensor<double, 4>& T = *tensor;

    double* data = T.data();  // not zeroed: the quartet pass writes every element
    advise_huge_pages(data, static_cast<std::size_t>(T.size()) * sizeof(double));

    const int nsh = nbas();
    const int na = natm();
    const int dmax = max_dim(dims_);
    const std::size_t pair_scratch = std::max<std::size_t>(10000, static_cast<std::size_t>(dmax) * dmax * dmax * dmax);

    // Schwarz pass: Q(i,j) = sqrt(max |(ij|ij)|).
    std::vector<double> Q(static_cast<std::size_t>(nsh) * nsh, 0.0);
    ErrorTrap trap;
#pragma omp parallel num_threads(utils::long_loop_team(2e3 * nsh * nsh))
    {
        std::vector<double> scratch;
        trap.run([&] { scratch.assign(pair_scratch, 0.0); });
#pragma omp for schedule(dynamic, 1)
        for (int i = 0; i < nsh; ++i) {
            trap.run([&] {
                for (int j = 0; j <= i; ++j) {
                    const int shls[4] = {i, j, i, j};
                    if (!cint::cint2e_mixed(scratch.data(), shls, atm_.data(), na, bas_.data(), nsh, env_.data(),
                                            opt_, cart_.data()))
                        continue;
                    const std::size_t sz = static_cast<std::size_t>(dims_[i]) * dims_[j] * dims_[i] * dims_[j];
                    double m = 0.0;
                    for (std::size_t k = 0; k < sz; ++k) m = std::max(m, std::abs(scratch[k]));
                    Q[static_cast<std::size_t>(i) * nsh + j] = Q[static_cast<std::size_t>(j) * nsh + i] = std::sqrt(m);
                }
            });
        }
    }
    trap.rethrow();

    // Quartet pass over the canonical quartets (i >= j, k >= l, (ij) >= (kl) as pair indices),
    // each written once to its (pq|rs) and (pq|sr) places; screened quartets write zeros.
    // Threads take ket pairs (dynamic, chunk 1, largest share of work first): a thread then
    // owns its columns of the tensor, and with i running innermost it writes them in runs.
    std::vector<std::pair<int, int>> kets;
    kets.reserve(static_cast<std::size_t>(nsh) * (nsh + 1) / 2);
    for (int k = 0; k < nsh; ++k)
        for (int l = 0; l <= k; ++l) kets.emplace_back(k, l);
    const long long nkets = static_cast<long long>(kets.size());
#pragma omp parallel num_threads(utils::long_loop_team(n4))
    {
        std::vector<double> scratch;
        trap.run([&] { scratch.assign(pair_scratch, 0.0); });
#pragma omp for schedule(dynamic, 1)
        for (long long t = 0; t < nkets; ++t) {
            trap.run([&] {
                const int k = kets[static_cast<std::size_t>(t)].first, l = kets[static_cast<std::size_t>(t)].second;
                const double qkl = Q[static_cast<std::size_t>(k) * nsh + l];
                for (int j = 0; j < nsh; ++j) {
                    for (int i = std::max(j, k); i < nsh; ++i) {
                        if (i == k && j < l) continue;  // (ij) below (kl)
                        const int di = dims_[i], dj = dims_[j], dk = dims_[k], dl = dims_[l];
                        if (di <= 0 || dj <= 0 || dk <= 0 || dl <= 0) continue;
                        const std::size_t size = static_cast<std::size_t>(di) * dj * dk * dl;
                        const int shls[4] = {i, j, k, l};
                        const double qij = Q[static_cast<std::size_t>(i) * nsh + j];
                        if (qij < kSchwarzCut || qij * qkl < kSchwarzCut ||
                            !cint::cint2e_mixed(scratch.data(), shls, atm_.data(), na, bas_.data(), nsh, env_.data(),
                                                opt_, cart_.data()))
                            std::fill(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(size), 0.0);
                        write_quartet(data, n, scratch.data(), shls, dims_.data(), offsets_.data());
                    }
                }
            });
        }
    }
    trap.rethrow();
    cint::release_team_engines();
    const std::vector<long> pidx = pair_indices(n, fn_shell_);
    mirror_bra_pairs(data, n, fn_shell_, pidx);
    mirror_pair_halves(data, n, pidx);

    eri_ = tensor;
    return eri_;
}

// ------------------------------------------------------------------------------------------
// shell blocks
// ------------------------------------------------------------------------------------------

std::vector<double> const& IntegralEngine::compute_shell_block(int i, int j, int k, int l) {
    return compute_shell_block(i, j, k, l, 0.0);
}

std::vector<double> const& IntegralEngine::compute_shell_block(int i, int j, int k, int l, double precision) {
    // Called once per quartet by the direct builds: only the cheap checks here; the full
    // fingerprint is checked by every whole-matrix member a calculation starts with.
    check_counts();
    for (int s : {i, j, k, l}) check_shell(s, "compute_shell_block");
    const std::size_t size = static_cast<std::size_t>(dims_[i]) * dims_[j] * dims_[k] * dims_[l];
    std::vector<double>& buf = tl_block;
    if (buf.size() < size) buf.resize(size, 0.0);
    const int shls[4] = {i, j, k, l};
    const int nz = cint::cint2e_mixed_screened(buf.data(), shls, atm_.data(), natm(), bas_.data(), nbas(),
                                               env_.data(), opt_, cart_.data(), precision);
    if (!nz && size > 0) std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(size), 0.0);
    return buf;
}

double const* IntegralEngine::compute_shell_block_ptr(int i, int j, int k, int l, unsigned long& n) {
    std::vector<double> const& buf = compute_shell_block(i, j, k, l);
    n = static_cast<unsigned long>(buf.size());
    return buf.data();
}

std::vector<double> IntegralEngine::compute_2c2e_block(int P, int Q) {
    check_counts();
    for (int s : {P, Q}) check_shell(s, "compute_2c2e_block");
    std::vector<double> out(static_cast<std::size_t>(dims_[P]) * dims_[Q], 0.0);
    const int shls[2] = {P, Q};
    if (!cint::cint2c2e_mixed(out.data(), shls, atm_.data(), natm(), bas_.data(), nbas(), env_.data(), opt_,
                              cart_.data()))
        std::fill(out.begin(), out.end(), 0.0);
    return out;
}

std::vector<double> IntegralEngine::compute_3c2e_block(int i, int j, int P) {
    check_counts();
    for (int s : {i, j, P}) check_shell(s, "compute_3c2e_block");
    std::vector<double> out(static_cast<std::size_t>(dims_[i]) * dims_[j] * dims_[P], 0.0);
    const int shls[3] = {i, j, P};
    if (!cint::cint3c2e_mixed(out.data(), shls, atm_.data(), natm(), bas_.data(), nbas(), env_.data(), opt_,
                              cart_.data()))
        std::fill(out.begin(), out.end(), 0.0);
    return out;
}

// ------------------------------------------------------------------------------------------
// diagonal, column and single integrals
// ------------------------------------------------------------------------------------------

// Both vectors are indexed by the bra pair p*n+q and are symmetric in it, so only the shell
// pairs i >= j are computed: the block of each against the ket shells ket(i, j) is read at
// the bra element (a, b) by offset(a, b, di, dj).
template <class Ket, class Offset>
Eigen::VectorXd IntegralEngine::pair_vector(std::size_t scratch_size, Ket ket, Offset offset) {
    const std::size_t n = nbf_;
    Eigen::VectorXd out = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n * n));
    const int nsh = nbas();
    const int na = natm();
    // Called once per pivot by the factorisation: a small basis gets no team.
    const int team = std::min(std::max(nsh, 1), utils::team_size(2e3 * nsh * nsh));
    ErrorTrap trap;
#pragma omp parallel num_threads(team)
    {
        std::vector<double> scratch;
        trap.run([&] { scratch.assign(std::max<std::size_t>(scratch_size, 1), 0.0); });
#pragma omp for schedule(dynamic, 1)
        for (int i = 0; i < nsh; ++i) {
            trap.run([&] {
                for (int j = 0; j <= i; ++j) {
                    const int di = dims_[i], dj = dims_[j];
                    if (di <= 0 || dj <= 0) continue;
                    const std::array<int, 2> kl = ket(i, j);
                    const int shls[4] = {i, j, kl[0], kl[1]};
                    if (!cint::cint2e_mixed(scratch.data(), shls, atm_.data(), na, bas_.data(), nsh, env_.data(), opt_,
                                            cart_.data()))
                        continue;
                    for (int b = 0; b < dj; ++b)
                        for (int a = 0; a < di; ++a) {
                            const double v = scratch[offset(a, b, di, dj)];
                            const std::size_t p = offsets_[i] + a, q = offsets_[j] + b;
                            out(static_cast<Eigen::Index>(p * n + q)) = v;
                            out(static_cast<Eigen::Index>(q * n + p)) = v;
                        }
                }
            });
        }
    }
    trap.rethrow();
    cint::release_team_engines();
    return out;
}

Eigen::VectorXd IntegralEngine::compute_eri_diagonal() {
    check_unchanged();
    const int dmax = max_dim(dims_);
    return pair_vector(
        static_cast<std::size_t>(dmax) * dmax * dmax * dmax,
        [](int i, int j) { return std::array<int, 2>{i, j}; },
        [](int a, int b, int di, int dj) { return a + di * (b + dj * (a + di * b)); });
}

Eigen::VectorXd IntegralEngine::compute_eri_column(int pivot_index) {
    check_unchanged();
    const std::size_t n = nbf_;
    if (pivot_index < 0 || static_cast<std::size_t>(pivot_index) >= n * n)
        throw std::out_of_range("IntegralEngine::compute_eri_column: pivot index out of range");
    const std::size_t P = static_cast<std::size_t>(pivot_index) / n;
    const std::size_t Qf = static_cast<std::size_t>(pivot_index) % n;
    const int sP = fn_shell_[P], sQ = fn_shell_[Qf];
    const int c0 = static_cast<int>(P) - offsets_[sP], d0 = static_cast<int>(Qf) - offsets_[sQ];
    const int dk = dims_[sP], dl = dims_[sQ];
    const int dmax = max_dim(dims_);
    return pair_vector(
        static_cast<std::size_t>(dmax) * dmax * dk * dl,
        [sP, sQ](int, int) { return std::array<int, 2>{sP, sQ}; },
        [c0, d0, dk](int a, int b, int di, int dj) { return a + di * (b + dj * (c0 + dk * d0)); });
}

double IntegralEngine::compute_single_eri(int p, int q, int r, int s) {
    check_counts();
    const long n = static_cast<long>(nbf_);
    for (int x : {p, q, r, s})
        if (x < 0 || x >= n) throw std::out_of_range("IntegralEngine::compute_single_eri: index out of range");
    const int sh[4] = {fn_shell_[p], fn_shell_[q], fn_shell_[r], fn_shell_[s]};
    const int di = dims_[sh[0]], dj = dims_[sh[1]], dk = dims_[sh[2]];
    std::vector<double> block(static_cast<std::size_t>(di) * dj * dk * dims_[sh[3]]);
    if (!cint::cint2e_mixed(block.data(), sh, atm_.data(), natm(), bas_.data(), nbas(), env_.data(), opt_,
                            cart_.data()))
        return 0.0;
    const int a = p - offsets_[sh[0]], b = q - offsets_[sh[1]], c = r - offsets_[sh[2]], d = s - offsets_[sh[3]];
    return block[static_cast<std::size_t>(a + di * (b + dj * (c + dk * d)))];
}

// ------------------------------------------------------------------------------------------
// auxiliary-basis matrices, built on local arrays (no engine is constructed, so the
// process-wide tensor stays valid)
// ------------------------------------------------------------------------------------------

Eigen::MatrixXd IntegralEngine::compute_2center_eri(BasisSet const& aux) {
    check_unchanged();
    LibcintArrays A;
    build_libcint_arrays(*molecule_, aux, A);
    const std::vector<int> off = offsets_of(A.dims);
    const int nsh = static_cast<int>(aux.n_shells());
    const int na = natm();
    const Eigen::Index naux = static_cast<Eigen::Index>(aux.n_basis_functions());
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(naux, naux);
    CINTOpt* o = nullptr;
    cint::CINTmixed_optimizer(&o, A.atm.data(), na, A.bas.data(), nsh, A.env.data(), A.cart.data());
    const int dmax = max_dim(A.dims);
    ErrorTrap trap;
#pragma omp parallel
    {
        std::vector<double> scratch;
        trap.run([&] { scratch.assign(std::max<std::size_t>(static_cast<std::size_t>(dmax) * dmax, 1), 0.0); });
#pragma omp for schedule(dynamic, 1)
        for (int P = 0; P < nsh; ++P) {
            trap.run([&] {
                for (int Q = 0; Q <= P; ++Q) {
                    const int shls[2] = {P, Q};
                    if (!cint::cint2c2e_mixed(scratch.data(), shls, A.atm.data(), na, A.bas.data(), nsh, A.env.data(),
                                              o, A.cart.data()))
                        continue;
                    for (int b = 0; b < A.dims[Q]; ++b)
                        for (int a = 0; a < A.dims[P]; ++a) {
                            const double v = scratch[a + A.dims[P] * b];
                            J(off[P] + a, off[Q] + b) = v;
                            J(off[Q] + b, off[P] + a) = v;
                        }
                }
            });
        }
    }
    cint::CINTdel_optimizer(&o);
    trap.rethrow();
    cint::release_team_engines();
    return J;
}

Eigen::Tensor<double, 3> IntegralEngine::compute_3center_eri(BasisSet const& aux) {
    check_unchanged();
    BasisSet combined = *basis_;
    combined.append(aux);
    LibcintArrays A;
    build_libcint_arrays(*molecule_, combined, A);
    const std::vector<int> off = offsets_of(A.dims);
    const int nprim_sh = nbas();
    const int nsh = static_cast<int>(combined.n_shells());
    const int naux_sh = nsh - nprim_sh;
    const int na = natm();
    const Eigen::Index n = static_cast<Eigen::Index>(nbf_);
    const Eigen::Index naux = static_cast<Eigen::Index>(aux.n_basis_functions());
    Eigen::Tensor<double, 3> T(n, n, naux);
    T.setZero();
    CINTOpt* o = nullptr;
    cint::CINTmixed_optimizer(&o, A.atm.data(), na, A.bas.data(), nsh, A.env.data(), A.cart.data());
    const int dmax = max_dim(A.dims);
    const Eigen::Index aux0 = off.empty() ? 0 : static_cast<Eigen::Index>(nbf_);
    ErrorTrap trap;
#pragma omp parallel
    {
        std::vector<double> scratch;
        trap.run([&] { scratch.assign(std::max<std::size_t>(static_cast<std::size_t>(dmax) * dmax * dmax, 1), 0.0); });
#pragma omp for schedule(dynamic, 1)
        for (int i = 0; i < nprim_sh; ++i) {
            trap.run([&] {
                for (int j = 0; j <= i; ++j) {
                    for (int P = 0; P < naux_sh; ++P) {
                        const int sP = nprim_sh + P;
                        const int shls[3] = {i, j, sP};
                        if (!cint::cint3c2e_mixed(scratch.data(), shls, A.atm.data(), na, A.bas.data(), nsh,
                                                  A.env.data(), o, A.cart.data()))
                            continue;
                        const int di = A.dims[i], dj = A.dims[j], dp = A.dims[sP];
                        for (int c = 0; c < dp; ++c)
                            for (int b = 0; b < dj; ++b)
                                for (int a = 0; a < di; ++a) {
                                    const double v = scratch[a + di * (b + dj * c)];
                                    const Eigen::Index pp = off[sP] + c - aux0;
                                    T(off[i] + a, off[j] + b, pp) = v;
                                    T(off[j] + b, off[i] + a, pp) = v;
                                }
                    }
                }
            });
        }
    }
    cint::CINTdel_optimizer(&o);
    trap.rethrow();
    cint::release_team_engines();
    return T;
}

}  // namespace nivra
