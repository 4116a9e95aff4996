#include "nivra/scf/fcidump.hpp"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <stdexcept>

#include "nivra/integrals/eri_transformer.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/integrals/utils.hpp"

namespace nivra {
namespace {

using Tensor4 = Eigen::Tensor<double, 4>;

// Removes the temporary file unless the write was committed.
class TempGuard {
public:
    explicit TempGuard(std::string name) : name_(std::move(name)) {}
    ~TempGuard() {
        if (!name_.empty()) std::remove(name_.c_str());
    }
    TempGuard(TempGuard const&) = delete;
    TempGuard& operator=(TempGuard const&) = delete;
    void release() { name_.clear(); }

private:
    std::string name_;
};

[[noreturn]] void non_finite(char const* what, std::initializer_list<int> labels) {
    std::string msg = std::string("write_fcidump: non-finite ") + what + " (";
    bool first = true;
    for (int l : labels) {
        msg += (first ? "" : " ") + std::to_string(l);
        first = false;
    }
    throw std::runtime_error(msg + ")");
}

// The integrals are produced only after the file is known to be writable, and
// each class just after its progress line, so a caller's expensive transform is
// never run for a file that cannot be written. Everything goes to a temporary
// file beside the target that replaces it only when complete: a failure (no
// integrals, a full disk) leaves an existing file as it was, and throws.
template <class TwoElectron, class OneElectron>
void write_impl(std::string const& filename, int N, int n_alpha, int n_beta, double e_core,
                double tol, TwoElectron&& two_electron, OneElectron&& one_electron) {
    bool const by_rename = utils::replaceable_by_rename(filename);
    std::string const target = by_rename ? utils::temporary_file_beside(filename) : filename;
    TempGuard guard(by_rename ? target : std::string());
    std::ofstream out;
    if (!target.empty()) out.open(target);
    if (!out.is_open()) {
        std::cerr << "[ERROR] Gagal membuka file untuk menulis FCIDUMP: " << filename << "\n";
        throw std::runtime_error("write_fcidump: cannot open " + filename + " for writing");
    }
    if (!std::isfinite(e_core)) non_finite("core energy", {0, 0, 0, 0});

    out << "&FCI NORB= " << std::setw(3) << N << ", NELEC= " << std::setw(3) << n_alpha + n_beta
        << ", MS2= " << n_alpha - n_beta << ",\n";
    out << " ORBSYM=";
    for (int i = 0; i < N; ++i) out << (i ? "," : "") << "1";
    out << ",\n ISYM=1,\n&END\n";

    out << std::scientific << std::setprecision(12);
    auto value = [&](double v) { out << std::setw(22) << v; };
    auto label = [&](int l) { out << " " << std::setw(4) << l; };

    std::cout << "[FCIDUMP] Mengekspor integral 2-elektron...\n";
    {
        auto const& g = two_electron();
        if (g.dimension(0) != N || g.dimension(1) != N || g.dimension(2) != N || g.dimension(3) != N)
            throw std::invalid_argument("write_fcidump: two-electron tensor is not NORB^4");
        for (int p = 0; p < N; ++p)
            for (int q = 0; q <= p; ++q)
                for (int r = 0; r < N; ++r)
                    for (int s = 0; s <= r; ++s) {
                        // Pair indices pq >= rs: each 8-fold-unique quartet once.
                        if (p * (p + 1) / 2 + q < r * (r + 1) / 2 + s) continue;
                        double const v = g(p, q, r, s);
                        // NaN fails every comparison and would silently drop out below.
                        if (!std::isfinite(v)) non_finite("two-electron integral", {p + 1, q + 1, r + 1, s + 1});
                        if (!(std::abs(v) > tol)) continue;
                        value(v);
                        label(p + 1);
                        label(q + 1);
                        label(r + 1);
                        label(s + 1);
                        out << "\n";
                    }
    }

    std::cout << "[FCIDUMP] Mengekspor integral 1-elektron (Core Hamiltonian)...\n";
    {
        auto const& h = one_electron();
        for (int i = 0; i < N; ++i)
            for (int j = 0; j <= i; ++j) {
                if (!std::isfinite(h(i, j))) non_finite("one-electron integral", {i + 1, j + 1, 0, 0});
                if (!(std::abs(h(i, j)) > tol)) continue;
                value(h(i, j));
                label(i + 1);
                label(j + 1);
                out << "    0    0\n";
            }
    }

    value(e_core);
    out << "    0    0    0    0\n";
    out.close();
    // A full disk or a vanished directory shows only now; never claim success then.
    bool ok = static_cast<bool>(out);
    if (ok && by_rename) ok = utils::replace_by_rename(target, filename);
    if (!ok) {
        std::cerr << "[ERROR] Gagal menulis FCIDUMP: " << filename << "\n";
        throw std::runtime_error("write_fcidump: writing " + filename + " failed" +
                                 (by_rename ? "; an existing file was left as it was" : ""));
    }
    guard.release();
    std::cout << "[FCIDUMP] Ekspor sukses! File tersimpan di: " << filename << "\n";
}

}  // namespace

void write_fcidump(std::string const& filename, Eigen::MatrixXd const& h,
                   Eigen::Tensor<double, 4> const& g, double e_core, int n_alpha, int n_beta,
                   double tol) {
    int const N = static_cast<int>(h.cols());
    if (h.rows() != N) throw std::invalid_argument("write_fcidump: one-electron matrix is not square");
    for (int i = 0; i < 4; ++i)
        if (g.dimension(i) != N)
            throw std::invalid_argument("write_fcidump: two-electron tensor is not NORB^4");
    write_impl(
        filename, N, n_alpha, n_beta, e_core, tol, [&]() -> Tensor4 const& { return g; },
        [&]() -> Eigen::MatrixXd const& { return h; });
}

void export_fcidump(std::string const& filename, Molecule const& mol, SCFResult const& scf,
                    std::shared_ptr<IntegralEngine> integrals, double tol) {
    if (!integrals) throw std::invalid_argument("export_fcidump: no integral engine");
    integrals->check_matches(mol, "export_fcidump");
    Eigen::MatrixXd const& C = scf.C_alpha;
    int const nbf = static_cast<int>(C.rows());
    if (static_cast<std::size_t>(nbf) != integrals->nbf())
        throw std::invalid_argument("export_fcidump: the orbitals have " + std::to_string(nbf) +
                                    " rows, the engine's basis has " + std::to_string(integrals->nbf()) +
                                    " functions");
    int const N = static_cast<int>(C.cols());
    write_impl(
        filename, N, scf.n_occ_alpha, scf.n_occ_beta, mol.nuclear_repulsion_energy(), tol,
        [&] {
            // (pq|rs) at (p, q, r, s): the physicists' transform with one matrix
            // four times puts the indices in chemists' order.
            Tensor4 const& eri = integrals->compute_eri();
            return integrals::ERITransformer::transform_oovv_mixed(eri, C, C, C, C, nbf, N, N, N, N);
        },
        [&] {
            Eigen::MatrixXd const H = integrals->compute_core_hamiltonian();
            return Eigen::MatrixXd(C.transpose() * H * C);
        });
}

}  // namespace nivra
