#include "nivra/mp2/ump3.hpp"
#include "nivra/integrals/utils.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include <Eigen/Dense>

namespace nivra {

namespace kernels {

namespace {

using Index = Eigen::Index;
using Matrix = Eigen::MatrixXd;
using ConstMap = Eigen::Map<const Matrix>;

// a*b, or -1 when it does not fit in an Index (such a view can be held by no tensor).
Index checked_mul(Index a, Index b) {
    if (a < 0 || b < 0) return -1;
    Index out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return -1;
    return out;
}

// The tensor's storage read as a rows x cols matrix, after checking that it holds
// exactly that many elements; a wrong count would read past the end or silently
// drop elements.
ConstMap view(const Tensor4& t, Index rows, Index cols, const char* kernel, const char* name) {
    const Index count = checked_mul(rows, cols);
    if (rows < 0 || cols < 0 || count < 0 || t.size() != count)
        throw std::invalid_argument(std::string("kernels::") + kernel + ": " + name +
                                    " size mismatch");
    return ConstMap(t.data(), rows, cols);
}

// X'(i,k,j,l) = X(i,j,k,l): a copy of extents (w,y,x,z). The innermost index is
// contiguous in both, so whole runs of w elements move at a time.
Tensor4 swap_middle(const Tensor4& t) {
    const Index w = t.dimension(0), x = t.dimension(1), y = t.dimension(2), z = t.dimension(3);
    Tensor4 out(w, y, x, z);
    if (out.size() == 0) return out;
    const double* src = t.data();
    double* dst = out.data();
    for (Index l = 0; l < z; ++l)
        for (Index k = 0; k < y; ++k)
            for (Index j = 0; j < x; ++j)
                std::memcpy(dst + w * (k + y * (j + x * l)), src + w * (j + x * (k + y * l)),
                            sizeof(double) * static_cast<std::size_t>(w));
    return out;
}

// <A, B>: sum of the elementwise product of two matrices of equal size.
double frobenius(const Eigen::Ref<const Matrix>& a, const Eigen::Ref<const Matrix>& b) {
    if (a.size() == 0) return 0.0;
    return a.cwiseProduct(b).sum();
}

}  // namespace

double contract_ladder_pp(const Tensor4& T, const Tensor4& V, double s) {
    utils::SteadyTeam team;  // teams (and BLAS threads) follow the cores other processes leave free
    const Index p = checked_mul(T.dimension(0), T.dimension(1));
    const Index q = checked_mul(T.dimension(2), T.dimension(3));
    const ConstMap Vq = view(V, q, q, "contract_ladder_pp", "V");
    if (T.size() == 0) return 0.0 * s;
    const ConstMap Tm(T.data(), p, q);

    Matrix P(p, q);
    P.noalias() = Tm * Vq;
    return s * frobenius(Tm, P);
}

double contract_ladder_hh(const Tensor4& T, const Tensor4& W, double s) {
    utils::SteadyTeam team;  // teams (and BLAS threads) follow the cores other processes leave free
    const Index p = checked_mul(T.dimension(0), T.dimension(1));
    const Index q = checked_mul(T.dimension(2), T.dimension(3));
    const ConstMap Wp = view(W, p, p, "contract_ladder_hh", "W");
    if (T.size() == 0) return 0.0 * s;
    const ConstMap Tm(T.data(), p, q);

    // W^T on the left: the sum runs over W(k,l,i,j) with (kl) as the row pair.
    Matrix P(p, q);
    P.noalias() = Wp.transpose() * Tm;
    return s * frobenius(Tm, P);
}

double contract_ring_ph(const Tensor4& T, const Tensor4& X, double s) {
    utils::SteadyTeam team;  // teams (and BLAS threads) follow the cores other processes leave free
    const Index m = checked_mul(T.dimension(0), T.dimension(2));
    // The swapped amplitudes are used as a square m x m matrix, so T itself must
    // hold m*m elements (x*z == w*y).
    view(T, m, m, "contract_ring_ph", "T");
    const ConstMap Xm = view(X, m, m, "contract_ring_ph", "X");
    if (T.size() == 0) return 0.0 * s;

    const Tensor4 Ts = swap_middle(T);
    const ConstMap Tsm(Ts.data(), m, m);
    Matrix P(m, m);
    P.noalias() = Tsm * Xm;
    return s * frobenius(Tsm, P);
}

double contract_ring_mixed_exchange(const Tensor4& X1, const Tensor4& X2, const Tensor4& X3,
                                    const Tensor4& X4, const Tensor4& X5, double s) {
    utils::SteadyTeam team;  // teams (and BLAS threads) follow the cores other processes leave free
    const char* const name = "contract_ring_mixed_exchange";
    const Index r = checked_mul(X5.dimension(0), X5.dimension(2));
    const Index c = checked_mul(X5.dimension(1), X5.dimension(3));
    // Every operand is checked before anything is allocated.
    view(X1, r, r, name, "X1");
    view(X2, c, c, name, "X2");
    const ConstMap X3m = view(X3, r, c, name, "X3");
    view(X4, r, c, name, "X4");
    if (X5.size() == 0) return 0.0 * s;

    Matrix M = Matrix::Zero(r, c);
    {
        // M -= X1' X3; the swapped copy goes as soon as its product is in M.
        const Tensor4 X1s = swap_middle(X1);
        M.noalias() -= ConstMap(X1s.data(), r, r) * X3m;
    }
    {
        // M += X4' X2'.
        const Tensor4 X4s = swap_middle(X4);
        const Tensor4 X2s = swap_middle(X2);
        M.noalias() += ConstMap(X4s.data(), r, c) * ConstMap(X2s.data(), c, c);
    }
    // X5' is needed only for the final reduction; forming it last keeps at most
    // two swapped copies alive at any time.
    const Tensor4 X5s = swap_middle(X5);
    return s * frobenius(ConstMap(X5s.data(), r, c), M);
}

}  // namespace kernels

Eigen::Tensor<double, 4>& UMP3Workspace::allocate(const std::string& name, long d0, long d1,
                                                  long d2, long d3) {
    if (d0 < 0 || d1 < 0 || d2 < 0 || d3 < 0)
        throw std::invalid_argument("UMP3Workspace::allocate: negative extent for tensor '" +
                                    name + "'");

    Eigen::Tensor<double, 4>& t = tensors[name];
    long count = 0;
    const bool overflow = __builtin_mul_overflow(d0, d1, &count) ||
                          __builtin_mul_overflow(count, d2, &count) ||
                          __builtin_mul_overflow(count, d3, &count);
    if (!overflow && count == t.size()) {
        // Same element count: keep storage and values, change only the shape.
        t.resize(d0, d1, d2, d3);
        return t;
    }
    // Release first, so that a failed allocation leaves an empty entry with
    // extents 0 instead of a tensor whose storage is already gone.
    t = Eigen::Tensor<double, 4>();
    if (overflow) throw std::bad_alloc();
    t.resize(d0, d1, d2, d3);
    return t;
}

Eigen::Tensor<double, 4>& UMP3Workspace::get(const std::string& name) {
    auto it = tensors.find(name);
    if (it == tensors.end())
        throw std::runtime_error("UMP3Workspace: Tensor '" + name + "' not found (maybe freed?).");
    return it->second;
}

void UMP3Workspace::free(const std::string& name) { tensors.erase(name); }

void UMP3Workspace::clear_all() { tensors.clear(); }

double UMP3Workspace::get_memory_usage_mb() const {
    double bytes = 0.0;
    for (const auto& entry : tensors)
        bytes += static_cast<double>(static_cast<std::uint64_t>(8) *
                                     static_cast<std::uint64_t>(entry.second.size()));
    return bytes / 1024.0 / 1024.0;
}

}  // namespace nivra
