/*
 * Holds doubles amplitudes for three perturbation orders and three spin blocks, and derives norms,
 * ranked excitation lists, printed reports and a one-particle density from them. The four orbital
 * counts fix the index ranges of every block, and the loops take their bounds from these counts
 * rather than from the tensors, which may be larger. An empty tensor means that a block is not
 * stored, and readers skip it. Amplitudes therefore have to be set before the reports or the
 * correlated density say anything beyond the reference determinant. Natural orbitals come from
 * diagonalising that density, which uses first-order amplitudes alone.
 */
#include "nivra/properties/wavefunction.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace nivra::foundation {

namespace {

// A tensor with any zero dimension also has size 0 and so counts as not stored.
bool stored(Eigen::Tensor<double, 4> const& t) { return t.size() > 0; }

void write_ket(std::ostream& os, Excitation const& e) {
    os << "|Φ_{" << e.i << "," << e.j << "}^{" << e.a << "," << e.b << "}⟩(" << e.spin << ")";
}

}  // namespace

// Formats in a stream of its own, so the caller's flags and precision stay as they were. An
// amplitude of 0.01234 becomes "0.0123" padded on the left to eight characters.
std::string Excitation::to_string() const {
    std::ostringstream os;
    os << std::fixed << std::setprecision(4) << std::setw(8) << amplitude << "  ";
    write_ket(os, *this);
    return os.str();
}

Wavefunction::Wavefunction(int n_occ_alpha_in, int n_occ_beta_in, int n_virt_alpha_in,
                           int n_virt_beta_in)
    : n_occ_alpha(n_occ_alpha_in),
      n_occ_beta(n_occ_beta_in),
      n_virt_alpha(n_virt_alpha_in),
      n_virt_beta(n_virt_beta_in) {}

// Extents in the index order (i, j, a, b): two occupied, then two virtual. Any label other than
// "aa" or "bb" falls through to the mixed block, so a misspelt spin is not caught here; get_t2 is
// where it throws.
std::array<int, 4> Wavefunction::ranges(const std::string& spin) const {
    if (spin == "aa") return {n_occ_alpha, n_occ_alpha, n_virt_alpha, n_virt_alpha};
    if (spin == "bb") return {n_occ_beta, n_occ_beta, n_virt_beta, n_virt_beta};
    return {n_occ_alpha, n_occ_beta, n_virt_alpha, n_virt_beta};
}

void Wavefunction::set_order(Tensor4& aa, Tensor4& bb, Tensor4& ab, const Tensor4& new_aa,
                             const Tensor4& new_bb, const Tensor4& new_ab) {
    // A tensor smaller than its block would be read past its end by every loop that
    // takes its bounds from the counts: refuse it before anything is replaced.
    std::pair<const Tensor4*, const char*> const blocks[] = {
        {&new_aa, "aa"}, {&new_bb, "bb"}, {&new_ab, "ab"}};
    for (auto const& [t, spin] : blocks) {
        // An empty tensor passes unchecked, since it stands for a block that is not stored. For a
        // stored one, two occupied and three virtual alpha orbitals require at least 2 x 2 x 3 x 3
        // in "aa"; larger is accepted.
        if (!stored(*t)) continue;
        std::array<int, 4> const r = ranges(spin);
        for (int d = 0; d < 4; ++d)
            if (t->dimension(d) < r[d])
                throw std::invalid_argument("Wavefunction: amplitude tensor smaller than its block");
    }
    // All three blocks are replaced together: passing an empty tensor for one spin clears what
    // that block held before.
    aa = new_aa;
    bb = new_bb;
    ab = new_ab;
}

void Wavefunction::set_t2_order_1(const Tensor4& aa, const Tensor4& bb, const Tensor4& ab) {
    set_order(t2_order1_aa, t2_order1_bb, t2_order1_ab, aa, bb, ab);
}
void Wavefunction::set_t2_order_2(const Tensor4& aa, const Tensor4& bb, const Tensor4& ab) {
    set_order(t2_order2_aa, t2_order2_bb, t2_order2_ab, aa, bb, ab);
}
void Wavefunction::set_t2_order_3(const Tensor4& aa, const Tensor4& bb, const Tensor4& ab) {
    set_order(t2_order3_aa, t2_order3_bb, t2_order3_ab, aa, bb, ab);
}

// Returns a reference to the member itself, not a copy, so a later set_t2 call for that order
// changes what the caller sees.
const Wavefunction::Tensor4& Wavefunction::get_t2(int order, const std::string& spin) const {
    Tensor4 const* const table[3][3] = {{&t2_order1_aa, &t2_order1_bb, &t2_order1_ab},
                                        {&t2_order2_aa, &t2_order2_bb, &t2_order2_ab},
                                        {&t2_order3_aa, &t2_order3_bb, &t2_order3_ab}};
    // Stays at -1 when no label matches, which the test below turns into an exception instead of
    // an index outside the table.
    int s = -1;
    if (spin == "aa") s = 0;
    if (spin == "bb") s = 1;
    if (spin == "ab") s = 2;
    if (order < 1 || order > 3 || s < 0)
        throw std::runtime_error("Invalid order or spin in get_t2");
    return *table[order - 1][s];
}

bool Wavefunction::has_amplitudes(int order) const {
    // Tested first because get_t2 throws for such orders, whereas this query answers false.
    if (order < 1 || order > 3) return false;
    return stored(get_t2(order, "aa")) || stored(get_t2(order, "bb")) ||
           stored(get_t2(order, "ab"));
}

std::vector<Excitation> Wavefunction::extract_from_tensor(const Tensor4& t,
                                                          const std::string& spin,
                                                          double threshold) const {
    std::vector<Excitation> out;
    if (!stored(t)) return out;
    std::array<int, 4> const r = ranges(spin);
    for (int i = 0; i < r[0]; ++i)
        for (int j = 0; j < r[1]; ++j)
            for (int a = 0; a < r[2]; ++a)
                for (int b = 0; b < r[3]; ++b) {
                    double const v = t(i, j, a, b);
                    // The comparison is strict, so a threshold of 0.0 still leaves out amplitudes
                    // that are exactly zero. The indices recorded are zero-based within their own
                    // occupied or virtual range.
                    if (std::abs(v) > threshold) out.push_back({i, j, a, b, v, spin});
                }
    return out;
}

double Wavefunction::norm_squared(int max_order) const {
    // With no order requested only the reference determinant remains, and it contributes exactly
    // 1.
    if (max_order < 1) return 1.0;
    double s = 1.0;
    // Three orders are held, so a max_order of 5 gives the same result as 3.
    for (int k = 1; k <= std::min(max_order, 3); ++k) {
        if (!has_amplitudes(k)) continue;
        for (const char* spin : {"aa", "bb", "ab"}) {
            Tensor4 const& t = get_t2(k, spin);
            if (!stored(t)) continue;
            std::array<int, 4> const r = ranges(spin);
            for (int i = 0; i < r[0]; ++i)
                for (int j = 0; j < r[1]; ++j)
                    for (int a = 0; a < r[2]; ++a)
                        for (int b = 0; b < r[3]; ++b) s += t(i, j, a, b) * t(i, j, a, b);
        }
    }
    return s;
}

// Ranks first-order amplitudes by magnitude, sign ignored. Everything above the threshold is
// collected and sorted before the cut to max_count, so a low threshold costs memory even when few
// entries are wanted.
std::vector<Excitation> Wavefunction::dominant_amplitudes(double threshold, int max_count) const {
    std::vector<Excitation> all;
    if (has_amplitudes(1)) {
        for (const char* spin : {"aa", "bb", "ab"}) {
            Tensor4 const& t = get_t2(1, spin);
            if (!stored(t)) continue;
            std::vector<Excitation> part = extract_from_tensor(t, spin, threshold);
            all.insert(all.end(), part.begin(), part.end());
        }
    }
    // std::sort is not stable: entries of equal magnitude may come out in any order.
    std::sort(all.begin(), all.end(), [](Excitation const& x, Excitation const& y) {
        return std::abs(x.amplitude) > std::abs(y.amplitude);
    });
    // A negative max_count means no limit and 0 gives an empty list. With 25 entries a limit of 10
    // keeps the 10 largest; with 4 entries it changes nothing.
    if (max_count >= 0 && static_cast<std::size_t>(max_count) < all.size())
        all.resize(static_cast<std::size_t>(max_count));
    return all;
}

void Wavefunction::print_summary(std::ostream& os) const {
    os << "\n=== Wavefunction Summary ===\n";
    os << "Occupied α: " << n_occ_alpha << ", Virtual α: " << n_virt_alpha << "\n";
    os << "Occupied β: " << n_occ_beta << ", Virtual β: " << n_virt_beta << "\n";
    os << "\nAmplitudes stored:\n";
    if (has_amplitudes(1)) os << "  ✓ First-order (MP2)\n";
    if (has_amplitudes(2)) os << "  ✓ Second-order (MP3)\n";
    if (has_amplitudes(3)) os << "  ✓ Third-order (MP4)\n";
    // The norm and the excitation list below rest on first-order amplitudes, so without them the
    // report ends after the list of stored orders.
    if (!has_amplitudes(1)) return;
    double const n2 = norm_squared(1);
    os << std::fixed << std::setprecision(6);
    os << "\nWavefunction norm² (MP2): " << n2 << "\n";
    os << "Correlation contribution: " << n2 - 1.0 << "\n";
    os << "\nDominant excitations (|t| > 0.01):\n";
    os << "  Amplitude   Excitation\n";
    os << "  ---------   ----------\n";
    std::vector<Excitation> const dom = dominant_amplitudes(0.01, 10);
    for (Excitation const& e : dom) os << "  " << e.to_string() << "\n";
    if (dom.empty()) os << "  (None above threshold)\n";
}

void Wavefunction::print_latex(std::ostream& os, int max_terms) const {
    if (!has_amplitudes(1)) {
        os << "|Ψ⟩ = |Ψ_HF⟩  (no correlation)\n";
        return;
    }
    os << "|Ψ⟩ = |Ψ_HF⟩";
    // Threshold 0.0 admits every nonzero amplitude, leaving max_terms as the only limit.
    for (Excitation const& e : dominant_amplitudes(0.0, max_terms)) {
        // The sign is written as the joining operator and the magnitude after it: -0.05 prints as
        // " - 0.050 ".
        os << (e.amplitude >= 0.0 ? " + " : " - ");
        os << std::fixed << std::setprecision(3) << std::abs(e.amplitude) << " ";
        write_ket(os, e);
    }
    os << " + ...\n";
}

namespace {

// The block's own ranges copied out of a stored tensor (which may be larger); an unstored
// block gives an empty tensor. A stored tensor smaller than its ranges cannot be read.
Eigen::Tensor<double, 4> block_of(Eigen::Tensor<double, 4> const& t, std::array<int, 4> const& r,
                                  char const* spin) {
    if (!stored(t)) return Eigen::Tensor<double, 4>(0, 0, 0, 0);
    for (int k = 0; k < 4; ++k)
        if (t.dimension(k) < r[k])
            throw std::invalid_argument(std::string("compute_opdm: the first-order ") + spin +
                                        " amplitudes do not cover the block's ranges");
    Eigen::array<Eigen::Index, 4> const offsets{0, 0, 0, 0};
    // Keeps the leading part of each dimension. A spin without electrons has an extent of 0 here,
    // so the result has size 0 and compute_opdm skips the block.
    Eigen::array<Eigen::Index, 4> const extents{r[0], r[1], r[2], r[3]};
    return t.slice(offsets, extents);
}

// G(p, q) = sum over the other three indices of t(.., p, ..) t(.., q, ..), p and q at
// position `index` of the tensor.
Eigen::MatrixXd gram(Eigen::Tensor<double, 4> const& t, int index) {
    // Puts the wanted index first and keeps the others in order: index 2 gives {2, 0, 1, 3}.
    Eigen::array<int, 4> order{index, 0, 0, 0};
    for (int k = 0, m = 1; k < 4; ++k)
        if (k != index) order[m++] = k;
    Eigen::Tensor<double, 4> const s = t.shuffle(order);
    Eigen::Index const rows = s.dimension(0);
    // Guards the division when the leading dimension is empty.
    Eigen::Index const cols = rows > 0 ? s.size() / rows : 0;
    // Eigen tensors are column-major by default, so with the wanted index in front the data
    // already reads as a matrix with one row per p and one column per combination of the other
    // three. X only views s, and the product is evaluated into the returned matrix before s goes
    // away.
    Eigen::Map<Eigen::MatrixXd const> X(s.data(), rows, cols);
    return X * X.transpose();
}

}  // namespace

// Spin-summed density in the orbital basis, occupied orbitals first. Each block takes from the
// occupied part what it adds to the virtual part, so the trace stays at oa + ob. With one occupied
// and one virtual orbital per spin and a single alpha-beta amplitude of 0.1, the diagonal becomes
// 1.98 and 0.02.
Eigen::MatrixXd compute_opdm(const Wavefunction& w) {
    int const oa = w.n_occ_alpha, ob = w.n_occ_beta, va = w.n_virt_alpha, vb = w.n_virt_beta;
    if (oa < 0 || ob < 0 || va < 0 || vb < 0)
        throw std::invalid_argument("compute_opdm: negative orbital count");
    int const n = oa + va;
    if (ob + vb != n)
        throw std::invalid_argument("compute_opdm: " + std::to_string(n) + " alpha and " +
                                    std::to_string(ob + vb) +
                                    " beta orbitals; the spin-summed density needs one orbital set");

    // Reference determinant: one electron of each spin in each occupied orbital.
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(n, n);
    // Separate loops let the spins differ: oa = 2 and ob = 1 start the diagonal as 2, 1, 0 and so
    // on.
    for (int i = 0; i < oa; ++i) D(i, i) += 1.0;
    for (int i = 0; i < ob; ++i) D(i, i) += 1.0;

    Eigen::Tensor<double, 4> const aa = block_of(w.t2_order1_aa, {oa, oa, va, va}, "aa");
    Eigen::Tensor<double, 4> const bb = block_of(w.t2_order1_bb, {ob, ob, vb, vb}, "bb");
    Eigen::Tensor<double, 4> const ab = block_of(w.t2_order1_ab, {oa, ob, va, vb}, "ab");

    // Same-spin blocks are antisymmetric over their whole ranges, so each pair of indices is
    // counted twice: the factor 1/2. The alpha-beta block holds each excitation once.
    if (aa.size() > 0) {
        D.topLeftCorner(oa, oa) -= 0.5 * gram(aa, 0);
        D.block(oa, oa, va, va) += 0.5 * gram(aa, 2);
    }
    if (bb.size() > 0) {
        D.topLeftCorner(ob, ob) -= 0.5 * gram(bb, 0);
        // Beta virtuals start at ob, not oa. With oa = 2 and ob = 1 this block covers the second
        // alpha-occupied orbital too, which is why contributions are added to D and not assigned.
        D.block(ob, ob, vb, vb) += 0.5 * gram(bb, 2);
    }
    if (ab.size() > 0) {
        // Positions 0 to 3 of this tensor are alpha occupied, beta occupied, alpha virtual and
        // beta virtual, so each needs its own contraction.
        D.topLeftCorner(oa, oa) -= gram(ab, 0);
        D.topLeftCorner(ob, ob) -= gram(ab, 1);
        D.block(oa, oa, va, va) += gram(ab, 2);
        D.block(ob, ob, vb, vb) += gram(ab, 3);
    }
    return D;
}

// Column k of the returned matrix belongs to occupation k and is expressed in the orbitals that
// index compute_opdm's density, not in basis functions. The occupations add up to the electron
// count, apart from rounding.
std::pair<Eigen::MatrixXd, Eigen::VectorXd> compute_natural_orbitals(const Wavefunction& w) {
    Eigen::MatrixXd const D = compute_opdm(w);
    int const n = static_cast<int>(D.rows());
    if (n == 0) return {Eigen::MatrixXd(0, 0), Eigen::VectorXd(0)};
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(D);
    if (es.info() != Eigen::Success)
        throw std::runtime_error("compute_natural_orbitals: diagonalisation failed");
    // Ascending from the solver: reverse for the most occupied first.
    Eigen::MatrixXd U(n, n);
    Eigen::VectorXd occ(n);
    for (int k = 0; k < n; ++k) {
        // Vector and value must be reversed with the same index to stay paired: for n = 3, k = 0
        // takes solver column 2.
        U.col(k) = es.eigenvectors().col(n - 1 - k);
        occ(k) = es.eigenvalues()(n - 1 - k);
    }
    return {U, occ};
}

}  // namespace nivra::foundation
