#include "nivra/properties/wavefunction.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace nivra::foundation {

namespace {

bool stored(Eigen::Tensor<double, 4> const& t) { return t.size() > 0; }

void write_ket(std::ostream& os, Excitation const& e) {
    os << "|Φ_{" << e.i << "," << e.j << "}^{" << e.a << "," << e.b << "}⟩(" << e.spin << ")";
}

}  // namespace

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
        if (!stored(*t)) continue;
        std::array<int, 4> const r = ranges(spin);
        for (int d = 0; d < 4; ++d)
            if (t->dimension(d) < r[d])
                throw std::invalid_argument("Wavefunction: amplitude tensor smaller than its block");
    }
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

const Wavefunction::Tensor4& Wavefunction::get_t2(int order, const std::string& spin) const {
    Tensor4 const* const table[3][3] = {{&t2_order1_aa, &t2_order1_bb, &t2_order1_ab},
                                        {&t2_order2_aa, &t2_order2_bb, &t2_order2_ab},
                                        {&t2_order3_aa, &t2_order3_bb, &t2_order3_ab}};
    int s = -1;
    if (spin == "aa") s = 0;
    if (spin == "bb") s = 1;
    if (spin == "ab") s = 2;
    if (order < 1 || order > 3 || s < 0)
        throw std::runtime_error("Invalid order or spin in get_t2");
    return *table[order - 1][s];
}

bool Wavefunction::has_amplitudes(int order) const {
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
                    if (std::abs(v) > threshold) out.push_back({i, j, a, b, v, spin});
                }
    return out;
}

double Wavefunction::norm_squared(int max_order) const {
    if (max_order < 1) return 1.0;
    double s = 1.0;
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
    std::sort(all.begin(), all.end(), [](Excitation const& x, Excitation const& y) {
        return std::abs(x.amplitude) > std::abs(y.amplitude);
    });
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
    for (Excitation const& e : dominant_amplitudes(0.0, max_terms)) {
        os << (e.amplitude >= 0.0 ? " + " : " - ");
        os << std::fixed << std::setprecision(3) << std::abs(e.amplitude) << " ";
        write_ket(os, e);
    }
    os << " + ...\n";
}

Eigen::MatrixXd compute_opdm(const Wavefunction& w) {
    std::cerr << "WARNING: compute_opdm using placeholder (returns identity)\n";
    int const n = w.n_occ_alpha + w.n_virt_alpha;
    return Eigen::MatrixXd::Identity(n, n);
}

std::pair<Eigen::MatrixXd, Eigen::VectorXd> compute_natural_orbitals(const Wavefunction& w) {
    std::cerr << "WARNING: compute_natural_orbitals using placeholder (returns identity)\n";
    int const n = w.n_occ_alpha + w.n_virt_alpha;
    return {Eigen::MatrixXd::Identity(n, n), Eigen::VectorXd::Ones(n)};
}

}  // namespace nivra::foundation
