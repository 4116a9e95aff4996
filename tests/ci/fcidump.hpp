#pragma once
// Test-only FCIDUMP reader: fills a ci::CIIntegrals from a restricted FCIDUMP file
// (chemists' (ij|kl) with eightfold symmetry, 1-based indices, (ij|00) one-electron
// integrals, (00|00) the core energy; (i0|00) orbital energies are skipped).
// The CI tests take their integrals from such files so that they do not depend on
// the library's own SCF. read_fcidump(path, n_core) folds the first n_core orbitals
// in as a doubly occupied frozen core (h + 2J - K, and their energy into e_nuc).

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "nivra/ci/slater_condon.hpp"

namespace nivra_test {

struct FcidumpData {
    int norb = 0;
    int nelec = 0;
    int ms2 = 0;
    nivra::ci::CIIntegrals ints;
};

inline int fcidump_header_value(std::string const& header, std::string const& key) {
    std::size_t pos = 0;
    while ((pos = header.find(key, pos)) != std::string::npos) {
        bool start_ok = pos == 0 || !std::isalnum(static_cast<unsigned char>(header[pos - 1]));
        std::size_t eq = pos + key.size();
        while (eq < header.size() && header[eq] == ' ') ++eq;
        if (start_ok && eq < header.size() && header[eq] == '=')
            return std::stoi(header.substr(eq + 1));
        pos += key.size();
    }
    throw std::runtime_error("FCIDUMP header lacks " + key);
}

inline FcidumpData read_fcidump(std::string const& path, int n_core = 0) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string header, line;
    while (std::getline(in, line)) {
        header += line + "\n";
        std::string t = line;
        t.erase(0, t.find_first_not_of(" \t"));
        if (t.rfind("&END", 0) == 0 || t.rfind("/", 0) == 0) break;
    }
    FcidumpData data;
    data.norb = fcidump_header_value(header, "NORB");
    data.nelec = fcidump_header_value(header, "NELEC");
    data.ms2 = fcidump_header_value(header, "MS2");
    int const n = data.norb;

    Eigen::MatrixXd h = Eigen::MatrixXd::Zero(n, n);
    Eigen::Tensor<double, 4> g(n, n, n, n);  // chemists' (pq|rs) at (p, q, r, s)
    g.setZero();
    double ecore = 0.0;
    double v;
    int i, j, k, l;
    while (in >> v >> i >> j >> k >> l) {
        if (i > 0 && j > 0 && k > 0 && l > 0) {
            --i, --j, --k, --l;
            g(i, j, k, l) = g(j, i, k, l) = g(i, j, l, k) = g(j, i, l, k) = v;
            g(k, l, i, j) = g(l, k, i, j) = g(k, l, j, i) = g(l, k, j, i) = v;
        } else if (i > 0 && j > 0) {
            h(i - 1, j - 1) = h(j - 1, i - 1) = v;
        } else if (i == 0 && j == 0 && k == 0 && l == 0) {
            ecore = v;
        }
    }

    // Frozen core: e += sum_c 2 h_cc + sum_cd [2 (cc|dd) - (cd|dc)],
    // h_pq += sum_c [2 (pq|cc) - (pc|cq)].
    int const nc = n_core;
    for (int c = 0; c < nc; ++c) {
        ecore += 2.0 * h(c, c);
        for (int d = 0; d < nc; ++d) ecore += 2.0 * g(c, c, d, d) - g(c, d, d, c);
    }
    int const m = n - nc;
    Eigen::MatrixXd hact(m, m);
    for (int p = 0; p < m; ++p)
        for (int q = 0; q < m; ++q) {
            double v = h(p + nc, q + nc);
            for (int c = 0; c < nc; ++c) v += 2.0 * g(p + nc, q + nc, c, c) - g(p + nc, c, c, q + nc);
            hact(p, q) = v;
        }
    data.norb = m;
    data.nelec -= 2 * nc;

    auto& ints = data.ints;
    ints.h_alpha = hact;
    ints.h_beta = hact;
    ints.eri_aa.resize(m, m, m, m);
    ints.eri_bb.resize(m, m, m, m);
    ints.eri_ab.resize(m, m, m, m);
    for (int s = 0; s < m; ++s)
        for (int r = 0; r < m; ++r)
            for (int q = 0; q < m; ++q)
                for (int p = 0; p < m; ++p) {
                    double const direct = g(p + nc, r + nc, q + nc, s + nc);    // <pq|rs>
                    double const exchange = g(p + nc, s + nc, q + nc, r + nc);  // <pq|sr>
                    ints.eri_ab(p, q, r, s) = direct;
                    ints.eri_aa(p, q, r, s) = direct - exchange;
                    ints.eri_bb(p, q, r, s) = direct - exchange;
                }
    ints.e_nuc = ecore;
    return data;
}

}  // namespace nivra_test
