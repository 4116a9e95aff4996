// End-to-end check of the UMP3 kernels: the spin-orbital MP3 energy of water
// 6-31G from RHF molecular-orbital integrals.
//
// The integrals come from tests/data/water_631g.fcidump, written by Debian's
// psi4 1.3.2 (input in tests/reference/water_631g_fcidump.in), so this test
// does not depend on the library's own SCF. Reference correlation energies from
// the same program: MP2 -0.128870145884, MP3 -0.130443666286, so the third-order
// term is -0.001573520402.

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "nivra/mp2/ump3.hpp"

using Tensor4 = Eigen::Tensor<double, 4>;
namespace kernels = nivra::kernels;

namespace {

// Just enough of an FCIDUMP reader for the fixture: NORB and NELEC from the
// namelist header, then "value i j k l" lines with 1-based indices: (ij|kl)
// when all four are set, h_ij when k = l = 0, the core energy when all are 0.
struct FcidumpIntegrals {
    int norb = 0;
    int nelec = 0;
    Eigen::MatrixXd h;
    std::vector<double> eri;  // (pq|rs) at p + n*(q + n*(r + n*s)), all 8 permutations filled
    double core = 0.0;

    double operator()(int p, int q, int r, int s) const {
        const std::size_t n = static_cast<std::size_t>(norb);
        return eri[p + n * (q + n * (r + n * s))];
    }
};

int namelist_int(const std::string& header, const std::string& key) {
    // Keys are matched as whole words, so NORB does not match inside another key.
    std::size_t pos = 0;
    while ((pos = header.find(key, pos)) != std::string::npos) {
        const bool word_start = pos == 0 || !std::isalnum(static_cast<unsigned char>(header[pos - 1]));
        std::size_t after = pos + key.size();
        while (after < header.size() && header[after] == ' ') ++after;
        if (word_start && after < header.size() && header[after] == '=')
            return std::stoi(header.substr(after + 1));
        pos += key.size();
    }
    throw std::runtime_error("FCIDUMP header has no " + key);
}

FcidumpIntegrals read_fcidump(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string header, line;
    while (std::getline(in, line)) {
        header += line + " ";
        if (line.find("&END") != std::string::npos || line.find('/') != std::string::npos) break;
    }
    FcidumpIntegrals f;
    f.norb = namelist_int(header, "NORB");
    f.nelec = namelist_int(header, "NELEC");
    const int n = f.norb;
    f.h = Eigen::MatrixXd::Zero(n, n);
    f.eri.assign(static_cast<std::size_t>(n) * n * n * n, 0.0);
    auto at = [&](int p, int q, int r, int s) -> double& {
        return f.eri[p + static_cast<std::size_t>(n) * (q + n * (r + static_cast<std::size_t>(n) * s))];
    };
    double v;
    int i, j, k, l;
    while (in >> v >> i >> j >> k >> l) {
        if (i > 0 && j > 0 && k > 0 && l > 0) {
            const int p = i - 1, q = j - 1, r = k - 1, s = l - 1;
            for (const auto& [a, b, c, d] :
                 {std::array<int, 4>{p, q, r, s}, {q, p, r, s}, {p, q, s, r}, {q, p, s, r},
                  {r, s, p, q}, {s, r, p, q}, {r, s, q, p}, {s, r, q, p}})
                at(a, b, c, d) = v;
        } else if (i > 0 && j > 0) {
            f.h(i - 1, j - 1) = f.h(j - 1, i - 1) = v;
        } else if (i == 0 && j == 0 && k == 0 && l == 0) {
            f.core = v;
        }
    }
    return f;
}

}  // namespace

TEST(UMP3Water, SpinOrbitalMP3FromThreeKernels) {
    const FcidumpIntegrals f = read_fcidump("tests/data/water_631g.fcidump");
    ASSERT_EQ(f.norb, 13);
    ASSERT_EQ(f.nelec, 10);
    const int n = f.norb, nocc = f.nelec / 2;

    // Canonical RHF orbital energies: the diagonal of the Fock operator.
    Eigen::VectorXd eps(n);
    for (int p = 0; p < n; ++p) {
        double fpp = f.h(p, p);
        for (int i = 0; i < nocc; ++i) fpp += 2.0 * f(p, p, i, i) - f(p, i, i, p);
        eps(p) = fpp;
    }
    // Sanity of the fixture itself: occupied below virtual.
    ASSERT_LT(eps(nocc - 1), eps(nocc));

    // Spin orbitals P = 2p + spin; the first 2*nocc are occupied.
    const int no = 2 * nocc, nv = 2 * (n - nocc);
    auto spatial = [](int P) { return P / 2; };
    auto spin = [](int P) { return P % 2; };
    // <PQ||RS> = (pr|qs) d(sP,sR) d(sQ,sS) - (ps|qr) d(sP,sS) d(sQ,sR)
    auto asym = [&](int P, int Q, int R, int S) {
        double v = 0.0;
        if (spin(P) == spin(R) && spin(Q) == spin(S))
            v += f(spatial(P), spatial(R), spatial(Q), spatial(S));
        if (spin(P) == spin(S) && spin(Q) == spin(R))
            v -= f(spatial(P), spatial(S), spatial(Q), spatial(R));
        return v;
    };
    auto occ = [](int i) { return i; };
    auto vir = [&](int a) { return no + a; };
    auto e = [&](int P) { return eps(spatial(P)); };

    Tensor4 T(no, no, nv, nv), V(nv, nv, nv, nv), W(no, no, no, no), X(no, nv, no, nv);
    double e2 = 0.0;
    for (int b = 0; b < nv; ++b)
        for (int a = 0; a < nv; ++a)
            for (int j = 0; j < no; ++j)
                for (int i = 0; i < no; ++i) {
                    const double g = asym(occ(i), occ(j), vir(a), vir(b));
                    T(i, j, a, b) = g / (e(occ(i)) + e(occ(j)) - e(vir(a)) - e(vir(b)));
                    e2 += 0.25 * T(i, j, a, b) * g;
                }
    for (int b = 0; b < nv; ++b)
        for (int a = 0; a < nv; ++a)
            for (int d = 0; d < nv; ++d)
                for (int c = 0; c < nv; ++c) V(c, d, a, b) = asym(vir(c), vir(d), vir(a), vir(b));
    for (int j = 0; j < no; ++j)
        for (int i = 0; i < no; ++i)
            for (int l = 0; l < no; ++l)
                for (int k = 0; k < no; ++k) W(k, l, i, j) = asym(occ(k), occ(l), occ(i), occ(j));
    for (int b = 0; b < nv; ++b)
        for (int j = 0; j < no; ++j)
            for (int c = 0; c < nv; ++c)
                for (int k = 0; k < no; ++k) X(k, c, j, b) = asym(occ(k), vir(b), vir(c), occ(j));

    EXPECT_NEAR(e2, -0.128870145884, 1e-9);

    const double e3 = kernels::contract_ladder_pp(T, V, 1.0 / 8.0) +
                      kernels::contract_ladder_hh(T, W, 1.0 / 8.0) +
                      kernels::contract_ring_ph(T, X, 1.0);
    EXPECT_NEAR(e3, -0.001573520402, 1e-9);
    EXPECT_NEAR(e2 + e3, -0.130443666286, 1e-9);
}
