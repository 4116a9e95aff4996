/*
 * Reads an integral dump back into dense matrices. read() keeps the first four lines as header
 * text without parsing them, so the caller supplies norb, which must cover the largest index in
 * the file. Each later line is sorted by its zero indices into constant, one-electron or
 * two-electron value, and indices change from 1-based to 0-based.
 */
#pragma once
// A small FCIDUMP reader for the tests: it parses what an external CI code would
// read, independently of the writer, and rebuilds the full tensors from the
// 8-fold-unique lines.

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <unsupported/Eigen/CXX11/Tensor>

namespace fcidump_test {

struct Line {
    double value;
    int p, q, r, s;
};

struct Dump {
    std::vector<std::string> header;  // the four namelist lines
    std::vector<Line> lines;
    int norb = 0;
    Eigen::MatrixXd h;
    Eigen::Tensor<double, 4> g;
    double e_core = 0.0;
    int core_lines = 0;
};

inline std::string slurp(std::string const& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline Dump read(std::string const& file, int norb) {
    Dump d;
    d.norb = norb;
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot open " + file);
    std::string line;
    while (d.header.size() < 4 && std::getline(in, line)) d.header.push_back(line);
    d.h = Eigen::MatrixXd::Zero(norb, norb);
    d.g = Eigen::Tensor<double, 4>(norb, norb, norb, norb);
    d.g.setZero();
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        Line l{};
        // An empty line fails here as well, while text after the fifth field is ignored.
        if (!(ls >> l.value >> l.p >> l.q >> l.r >> l.s)) throw std::runtime_error("bad line: " + line);
        d.lines.push_back(l);
        // Tested before r, because a constant written with four zero indices would otherwise reach
        // h with index -1.
        if (l.p == 0) {
            d.e_core = l.value;
            ++d.core_lines;
        } else if (l.r == 0) {
            d.h(l.p - 1, l.q - 1) = d.h(l.q - 1, l.p - 1) = l.value;
        } else {
            int const p = l.p - 1, q = l.q - 1, r = l.r - 1, s = l.s - 1;
            // Indices that coincide just repeat a write: the line "2 1 1 1" gives p = 1, q = r = s
            // = 0 and sets (1,0,0,0), (0,1,0,0), (0,0,1,0) and (0,0,0,1) twice each.
            for (auto const& t : {std::array<int, 4>{p, q, r, s}, {q, p, r, s}, {p, q, s, r},
                                  {q, p, s, r}, {r, s, p, q}, {s, r, p, q}, {r, s, q, p},
                                  {s, r, q, p}})
                d.g(t[0], t[1], t[2], t[3]) = l.value;
        }
    }
    return d;
}

}  // namespace fcidump_test
