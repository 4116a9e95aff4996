#pragma once
// Test-only FCIDUMP reader: fills a ci::CIIntegrals from a restricted FCIDUMP file
// (chemists' (ij|kl) with eightfold symmetry, 1-based indices, (ij|00) one-electron
// integrals, (00|00) the core energy; (i0|00) orbital energies are skipped).
// The CI tests take their integrals from such files so that they do not depend on
// the library's own SCF.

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

inline FcidumpData read_fcidump(std::string const& path) {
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

    auto& ints = data.ints;
    ints.h_alpha = h;
    ints.h_beta = h;
    ints.eri_aa.resize(n, n, n, n);
    ints.eri_bb.resize(n, n, n, n);
    ints.eri_ab.resize(n, n, n, n);
    for (int s = 0; s < n; ++s)
        for (int r = 0; r < n; ++r)
            for (int q = 0; q < n; ++q)
                for (int p = 0; p < n; ++p) {
                    double const direct = g(p, r, q, s);    // <pq|rs>
                    double const exchange = g(p, s, q, r);  // <pq|sr>
                    ints.eri_ab(p, q, r, s) = direct;
                    ints.eri_aa(p, q, r, s) = direct - exchange;
                    ints.eri_bb(p, q, r, s) = direct - exchange;
                }
    ints.e_nuc = ecore;
    return data;
}

}  // namespace nivra_test
