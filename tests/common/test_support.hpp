#pragma once
// Helpers shared by the test programs of several areas: the molecules many
// tests start from (coordinates in bohr), a stream capture, a temporary file
// name and the message of an expected exception. Each geometry keeps the
// orientation the tests' own reference values were computed in.

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "nivra/molecule/molecule.hpp"

namespace test_support {

// Water in the xy-plane with its C2 axis along y (r(OH) = 1.809 bohr); the
// geometry of the water reference energies of the integral, SCF and MP2 tests.
inline nivra::Molecule water_c2v_y() {
    nivra::Molecule m;
    m.add_atom(8, 0.0, -0.143225816552, 0.0);
    m.add_atom(1, 1.638036840407, 1.136548822547, 0.0);
    m.add_atom(1, -1.638036840407, 1.136548822547, 0.0);
    return m;
}

// H2 with the first atom at the origin and the second at z = bond; without
// an argument at the 1.4 bohr of the H2 reference energies.
inline nivra::Molecule h2_z(double bond) {
    nivra::Molecule m;
    m.add_atom(1, 0.0, 0.0, 0.0);
    m.add_atom(1, 0.0, 0.0, bond);
    return m;
}
inline nivra::Molecule h2_z() { return h2_z(1.4); }

// Ethylene (D2h), C 0 0 +-0.667480, H 0 +-0.922832 +-1.237695 (angstrom).
inline nivra::Molecule ethylene() {
    constexpr double a = nivra::units::angstrom_to_bohr;
    nivra::Molecule m;
    m.add_atom(6, 0.0, 0.0, 0.667480 * a);
    m.add_atom(6, 0.0, 0.0, -0.667480 * a);
    m.add_atom(1, 0.0, 0.922832 * a, 1.237695 * a);
    m.add_atom(1, 0.0, -0.922832 * a, 1.237695 * a);
    m.add_atom(1, 0.0, 0.922832 * a, -1.237695 * a);
    m.add_atom(1, 0.0, -0.922832 * a, -1.237695 * a);
    return m;
}

// Benzene, planar D6h ring with C-C 1.39 A and C-H 1.09 A, atoms on the x
// axis and every 60 degrees, in bohr (1.88972612457 bohr per angstrom).
inline nivra::Molecule benzene() {
    double const a = 1.39 * nivra::units::angstrom_to_bohr;
    double const h = (1.39 + 1.09) * nivra::units::angstrom_to_bohr;
    nivra::Molecule m;
    for (int k = 0; k < 6; ++k) {
        double const phi = k * 3.14159265358979323846 / 3.0;
        m.add_atom(6, a * std::cos(phi), a * std::sin(phi), 0.0);
        m.add_atom(1, h * std::cos(phi), h * std::sin(phi), 0.0);
    }
    return m;
}

// N2 on the z axis at R = 1.0977 angstrom (the SA-CASSCF reference and benchmark).
inline nivra::Molecule n2() {
    nivra::Molecule m;
    m.add_atom(7, 0.0, 0.0, 0.0);
    m.add_atom(7, 0.0, 0.0, 1.0977 * nivra::units::angstrom_to_bohr);
    return m;
}

// What a CaptureStream does to the stream's format when it ends: Leave keeps
// whatever the captured code set (tests check that state), Restore puts back
// the flags, precision and fill the stream had at the start.
enum class StreamFormat { Leave, Restore };

// Redirects a stream into a string for the lifetime of the object; the stream
// gets its buffer back afterwards.
class CaptureStream {
public:
    explicit CaptureStream(std::ostream& s, StreamFormat format = StreamFormat::Leave)
        : stream_(s),
          format_(format),
          flags_(s.flags()),
          precision_(s.precision()),
          fill_(s.fill()),
          old_(s.rdbuf(buf_.rdbuf())) {}
    ~CaptureStream() {
        stream_.rdbuf(old_);
        if (format_ == StreamFormat::Restore) {
            stream_.flags(flags_);
            stream_.precision(precision_);
            stream_.fill(fill_);
        }
    }
    CaptureStream(CaptureStream const&) = delete;
    CaptureStream& operator=(CaptureStream const&) = delete;

    std::string str() const { return buf_.str(); }

private:
    std::ostream& stream_;
    StreamFormat format_;
    std::ios::fmtflags flags_;
    std::streamsize precision_;
    char fill_;
    std::ostringstream buf_;  // constructed before the stream is redirected to it
    std::streambuf* old_;
};

// A file name of its own per test and process, <temp dir>/<stem>_<pid>.h5,
// removed on construction and again afterwards.
class TempFile {
public:
    explicit TempFile(std::string const& stem) {
        path_ = (std::filesystem::temp_directory_path() /
                 (stem + "_" + std::to_string(::getpid()) + ".h5"))
                    .string();
        std::remove(path_.c_str());
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(TempFile const&) = delete;
    TempFile& operator=(TempFile const&) = delete;
    std::string const& path() const { return path_; }

private:
    std::string path_;
};

// The what() text of the Ex that f throws, or a marker when it throws another
// type or nothing.
template <class Ex, class F>
std::string thrown_text(F&& f) {
    try {
        f();
    } catch (Ex const& e) {
        return e.what();
    } catch (...) {
        return "<other exception type>";
    }
    return "<no exception>";
}

// The whole content of a file as bytes ("" when it cannot be read).
inline std::string file_bytes(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A full disk for the lifetime of the object: files of this process cannot grow beyond
// `bytes` (writes beyond fail with EFBIG instead of raising SIGXFSZ). Restores both.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit lim = old_;
        lim.rlim_cur = bytes;
        active_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(FileSizeLimit const&) = delete;
    FileSizeLimit& operator=(FileSizeLimit const&) = delete;
    bool active() const { return active_; }

private:
    struct rlimit old_ {};
    void (*old_handler_)(int) = nullptr;
    bool active_ = false;
};

// Names in `dir` that begin with `prefix` (left-over temporary files).
inline int files_starting_with(std::string const& dir, std::string const& prefix) {
    int n = 0;
    for (auto const& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
    return n;
}

}  // namespace test_support
