/*
 * Answers requests for Coulomb and exchange matrices and for transformed integrals from one of two
 * representations: a dense AO tensor, or a factor L with (pq|rs) = sum_K L(pq, K) L(rs, K). The
 * named constructors check shapes, fix the kind and store either an engine or a payload; the later
 * calls branch on that kind. Coulomb and exchange builds, the general transform and the active
 * columns have a route for each representation, while the blocked transform insists on a tensor
 * and mo_factors on a factor. Copies share one payload through a shared pointer, so it is treated
 * as read-only until a sole holder releases it.
 */
#include "nivra/integrals/two_electron_source.hpp"


#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "foundation/detail/error_trap.hpp"
#include "integrals/detail/jk_build.hpp"
#include "nivra/integrals/integral_engine.hpp"
#include "nivra/foundation/thread_policy.hpp"

namespace nivra {
namespace integrals {

using Eigen::MatrixXd;
using Tensor4 = TwoElectronSource::Tensor4;

// One immutable block of integrals, shared by every copy of a source: a factor or a tensor
// the caller handed in. (The engine's own tensor belongs to the engine.)
struct TwoElectronSource::Payload {
    // nbf^2 rows and one column per vector; a column read as an nbf x nbf matrix is one L_K. It
    // stays empty when the source was built from a tensor.
    MatrixXd factor;
    Tensor4 tensor;
};

namespace {

// Recovers nbf from the row count by rounding the root and squaring it back: 49 rows give 7, while
// 50 also round to 7 but fail because 7 * 7 is 49. Zero rows are accepted and give 0.
int root_of_square(Eigen::Index rows) {
    auto n = static_cast<Eigen::Index>(std::llround(std::sqrt(static_cast<double>(rows))));
    if (n * n != rows)
        throw std::invalid_argument("TwoElectronSource: a factor needs nbf^2 rows, got " + std::to_string(rows));
    return static_cast<int>(n);
}

void check_rows(MatrixXd const& C, int nbf, char const* who) {
    if (C.rows() != nbf)
        throw std::invalid_argument(std::string("TwoElectronSource::") + who + ": a coefficient matrix has " +
                                    std::to_string(C.rows()) + " rows, expected " + std::to_string(nbf));
}

// J[D_J] and K[D_K] over the dense AO tensor; either density may be null. Density elements
// with |D(l, s)| <= skip are left out of both (skip < 0 keeps all). Both matrices are
// symmetric: row m computes the elements (m, q >= m) and mirrors them, so every element is
// written by one iteration only and the threads share the output without a reduction.
void dense_jk(Tensor4 const& eri, MatrixXd const* D_J, MatrixXd const* D_K, double skip, MatrixXd* J_out,
              MatrixXd* K_out) {
    // Used for the dimension only. At least one of the two densities must be non-null, or this
    // dereferences null.
    MatrixXd const& P = D_J ? *D_J : *D_K;
    int const n = static_cast<int>(P.rows());
    std::int64_t const n2 = std::int64_t(n) * n;
    std::vector<std::pair<int, int>> kept;
    for (int s = 0; s < n; ++s)
        for (int l = 0; l < n; ++l) {
            // An element stays if either density needs it, and both sums then use it. With skip =
            // 1e-10, D_J = 1e-12 and D_K = 1e-3 the element is kept for J as well. Listing the
            // survivors once spares the inner loop these tests.
            bool keep = skip < 0.0;
            if (!keep && D_J && std::abs((*D_J)(l, s)) > skip) keep = true;
            if (!keep && D_K && std::abs((*D_K)(l, s)) > skip) keep = true;
            if (keep) kept.emplace_back(l, s);
        }
    // The outputs get their size before the parallel region because the threads write straight
    // into them.
    if (D_J) J_out->resize(n, n);
    if (D_K) K_out->resize(n, n);
    double const* E = eri.data();
    int const n_threads = utils::team_size(static_cast<double>(n2) * static_cast<double>(kept.size()));
    ErrorTrap trap;
#pragma omp parallel for schedule(dynamic, 1) num_threads(n_threads)
    for (int m = 0; m < n; ++m) {
        trap.run([&] {
            for (int q = m; q < n; ++q) {
                // The tensor is column-major, so fixing two indices leaves a base pointer plus
                // strides. For J the free indices l and s come first, with strides 1 and n; for K
                // they are the first and third, with strides 1 and n^2. The 64-bit casts keep the
                // offsets from overflowing int.
                double const* coul = E + n2 * (m + std::int64_t(n) * q);   // (ls|mq)
                double const* exch = E + std::int64_t(n) * m + n2 * n * q;  // (lm|sq)
                double j = 0.0, k = 0.0;
                for (auto const& [l, s] : kept) {
                    if (D_J) j += (*D_J)(l, s) * coul[l + std::int64_t(n) * s];
                    if (D_K) k += (*D_K)(l, s) * exch[l + n2 * s];
                }
                if (D_J) (*J_out)(m, q) = (*J_out)(q, m) = j;
                // Mirroring K is valid only for a symmetric density: K(q, m) needs D(s, l) where
                // K(m, q) used D(l, s). J needs no such condition, because (ls|mq) equals (ls|qm).
                if (D_K) (*K_out)(m, q) = (*K_out)(q, m) = k;
            }
        });
    }
    trap.rethrow();
}

}  // namespace

// ---- construction ---------------------------------------------------------------------

TwoElectronSource TwoElectronSource::exact(std::shared_ptr<IntegralEngine> engine) {
    if (!engine) throw std::invalid_argument("TwoElectronSource::exact: no integral engine");
    TwoElectronSource s;
    s.kind_ = Kind::Exact;
    // Has to be read before the move below empties the engine pointer.
    s.nbf_ = static_cast<int>(engine->nbf());
    s.engine_ = std::move(engine);
    return s;
}

TwoElectronSource TwoElectronSource::exact(Tensor4 tensor) {
    Eigen::Index const n = tensor.dimension(0);
    // The shape is checked before the tensor is moved into the payload; the first dimension then
    // serves as nbf.
    for (int i = 1; i < 4; ++i)
        if (tensor.dimension(i) != n)
            throw std::invalid_argument("TwoElectronSource::exact: the tensor is not n x n x n x n");
    auto payload = std::make_shared<Payload>();
    payload->tensor = std::move(tensor);
    TwoElectronSource s;
    s.kind_ = Kind::Exact;
    s.nbf_ = static_cast<int>(n);
    s.payload_ = std::move(payload);
    return s;
}

TwoElectronSource TwoElectronSource::direct(std::shared_ptr<IntegralEngine> engine) {
    // Goes through exact() for the null check and the basis size, then changes nothing but the
    // kind.
    TwoElectronSource s = exact(std::move(engine));
    s.kind_ = Kind::Direct;
    return s;
}

TwoElectronSource TwoElectronSource::factorised(Kind kind, MatrixXd factor, double threshold) {
    if (kind != Kind::Cholesky && kind != Kind::DensityFitted)
        throw std::invalid_argument("TwoElectronSource::factorised: the kind must be Cholesky or DensityFitted");
    // Taken before the move on the way into the payload, and throws if the row count is no perfect
    // square.
    int const n = root_of_square(factor.rows());
    auto payload = std::make_shared<Payload>();
    payload->factor = std::move(factor);
    TwoElectronSource s;
    s.kind_ = kind;
    s.nbf_ = n;
    s.threshold_ = threshold;
    s.payload_ = std::move(payload);
    return s;
}

// Stacks the vectors as the columns of one factor: three vectors of length 49 become a 49 x 3
// matrix with nbf = 7. An empty list gives a 0 x 0 factor and a source with nbf = 0.
TwoElectronSource TwoElectronSource::from_vectors(std::vector<Eigen::VectorXd> const& vectors, double threshold) {
    Eigen::Index const rows = vectors.empty() ? 0 : vectors.front().size();
    MatrixXd L(rows, static_cast<Eigen::Index>(vectors.size()));
    for (std::size_t k = 0; k < vectors.size(); ++k) {
        if (vectors[k].size() != rows)
            throw std::invalid_argument("TwoElectronSource::from_vectors: the vectors differ in length");
        L.col(static_cast<Eigen::Index>(k)) = vectors[k];
    }
    return factorised(Kind::Cholesky, std::move(L), threshold);
}

// ---- queries --------------------------------------------------------------------------

int TwoElectronSource::n_vectors() const {
    return is_factorised() ? static_cast<int>(payload_->factor.cols()) : 0;
}

std::string TwoElectronSource::kind_name() const {
    switch (kind_) {
        case Kind::Exact: return "exact";
        case Kind::Cholesky: return "cholesky";
        case Kind::DensityFitted: return "density-fitted";
        case Kind::Direct: return "direct";
        default: return "none";
    }
}

void TwoElectronSource::require_factor(char const* who) const {
    if (!is_factorised())
        throw std::logic_error(std::string("TwoElectronSource::") + who + ": needs a factorised source, this one is " +
                               kind_name());
}

void TwoElectronSource::require_tensor(char const* who) const {
    if (!has_tensor())
        throw std::logic_error(std::string("TwoElectronSource::") + who + ": needs the AO tensor, this source is " +
                               kind_name());
}

// The reference points into the shared payload, so it needs some source to keep holding that
// payload. Releasing the factor from a sole holder ends its use.
MatrixXd const& TwoElectronSource::factor() const {
    require_factor("factor");
    return payload_->factor;
}

MatrixXd TwoElectronSource::release_factor() {
    require_factor("release_factor");
    MatrixXd out;
    // A sole holder can hand over its storage without a copy. If another source shares the
    // payload, the matrix is copied so that the other one keeps its integrals.
    if (payload_.use_count() == 1)
        // Sole holder: the payload is only const to the sources that share it.
        out = std::move(const_cast<Payload&>(*payload_).factor);
    else
        out = payload_->factor;
    *this = TwoElectronSource();
    // In either case this source is now empty, and calls that need integrals throw.
    return out;
}

TwoElectronSource::Tensor4 const& TwoElectronSource::ao_tensor() const {
    require_tensor("ao_tensor");
    // A source built from a tensor has no engine, so the payload is tested first.
    if (payload_) return payload_->tensor;
    return engine_->compute_eri();
}

// Compares identity, not contents: two sources built separately from equal tensors do not share.
// Two empty sources do not count as sharing either, although their pointers are both null.
bool TwoElectronSource::shares_payload_with(TwoElectronSource const& other) const {
    if (kind_ == Kind::None || other.kind_ == Kind::None) return false;
    if (payload_) return payload_ == other.payload_;
    return engine_ && engine_ == other.engine_;
}

// ---- Coulomb and exchange -------------------------------------------------------------

JKMatrices TwoElectronSource::jk(MatrixXd const& D_J, std::vector<MatrixXd> const& exchange,
                                 bool exchange_from_orbitals, double density_cutoff) const {
    if (empty()) throw std::logic_error("TwoElectronSource::jk: the source holds no integrals");
    if (D_J.rows() != nbf_ || D_J.cols() != nbf_)
        throw std::invalid_argument("TwoElectronSource::jk: the Coulomb density is not nbf x nbf");
    // Orbital matrices may have any number of columns, since X X^T is square again; densities must
    // be nbf x nbf.
    for (MatrixXd const& X : exchange)
        if (X.rows() != nbf_ || (!exchange_from_orbitals && X.cols() != nbf_))
            throw std::invalid_argument("TwoElectronSource::jk: an exchange matrix does not fit the basis");
    // The factor route does not receive density_cutoff, which therefore acts only on the tensor
    // route below.
    if (is_factorised()) return factorised_jk(payload_->factor, nbf_, D_J, exchange, exchange_from_orbitals);

    Tensor4 const& eri = ao_tensor();
    JKMatrices out;
    out.K.resize(exchange.size());
    for (std::size_t x = 0; x < exchange.size(); ++x) {
        // Declared outside the conditional so that the reference D can bind to it and stay valid
        // through the call. The product carries no occupation factor; any such weight must already
        // be in the orbitals.
        MatrixXd D_K;
        if (exchange_from_orbitals) D_K.noalias() = exchange[x] * exchange[x].transpose();
        MatrixXd const& D = exchange_from_orbitals ? D_K : exchange[x];
        // The first pass forms J beside the first exchange matrix: one sweep of the tensor.
        dense_jk(eri, x == 0 ? &D_J : nullptr, &D, density_cutoff, &out.J, &out.K[x]);
    }
    // Without exchange matrices the loop above never runs, so J is formed here on its own.
    if (exchange.empty()) dense_jk(eri, &D_J, nullptr, density_cutoff, &out.J, nullptr);
    return out;
}

// ---- MO factors and transforms --------------------------------------------------------

MatrixXd TwoElectronSource::mo_factors(MatrixXd const& A, MatrixXd const& B) const {
    require_factor("mo_factors");
    check_rows(A, nbf_, "mo_factors");
    check_rows(B, nbf_, "mo_factors");
    MatrixXd const& L = payload_->factor;
    Eigen::Index const nA = A.cols(), nB = B.cols(), n = nbf_;
    int const M = static_cast<int>(L.cols());
    MatrixXd out(nA * nB, M);
    // Multiplication count per vector: n * n * nB for L_K B plus nA * n * nB for the second
    // product. With n = 10, nA = 2, nB = 3 that is 300 + 60 = 360. It is evaluated in double,
    // where large bases cannot overflow.
    double const work = static_cast<double>(M) * n * nB * (n + nA);
    ErrorTrap trap;
    // Each vector owns its own column: no merge is needed.
#pragma omp parallel for schedule(dynamic, 1) num_threads(utils::team_size(work))
    for (int K = 0; K < M; ++K) {
        trap.run([&] {
            // Views the column of n^2 numbers as a matrix in place, without a copy. The result
            // column is mapped likewise, so element (a, b) lands in row a + nA * b.
            Eigen::Map<MatrixXd const> LK(L.col(K).data(), n, n);
            MatrixXd LB;
            LB.noalias() = LK * B;
            Eigen::Map<MatrixXd>(out.col(K).data(), nA, nB).noalias() = A.transpose() * LB;
        });
    }
    trap.rethrow();
    return out;
}

TwoElectronSource::Tensor4 TwoElectronSource::mo_transform(MatrixXd const& C1, MatrixXd const& C2,
                                                           MatrixXd const& C3, MatrixXd const& C4) const {
    if (empty()) throw std::logic_error("TwoElectronSource::mo_transform: the source holds no integrals");
    for (MatrixXd const* C : {&C1, &C2, &C3, &C4}) check_rows(*C, nbf_, "mo_transform");
    int const n1 = static_cast<int>(C1.cols()), n2 = static_cast<int>(C2.cols());
    int const n3 = static_cast<int>(C3.cols()), n4 = static_cast<int>(C4.cols());
    if (has_tensor())
        return ERITransformer::transform_custom(ao_tensor(), C1, C2, C3, C4, nbf_, n1, n2, n3, n4);
    // (pq|rs) = sum_K B12(p + n1 q, K) B34(r + n3 s, K): one product, already in the
    // tensor's column-major order.
    MatrixXd const B12 = mo_factors(C1, C2);
    // The addresses are compared, not the values: passing the same two objects twice saves the
    // second half-transform. Equal matrices at other addresses are simply transformed again.
    MatrixXd const B34 = &C1 == &C3 && &C2 == &C4 ? B12 : mo_factors(C3, C4);
    Tensor4 out(n1, n2, n3, n4);
    Eigen::Map<MatrixXd>(out.data(), static_cast<Eigen::Index>(n1) * n2, static_cast<Eigen::Index>(n3) * n4)
        .noalias() = B12 * B34.transpose();
    return out;
}

ERITransformer::BlockMap TwoElectronSource::mo_transform_blocked(std::string const& type, MatrixXd const& Co,
                                                                 MatrixXd const& Cv,
                                                                 std::vector<IrrepSpace> const& occ,
                                                                 std::vector<IrrepSpace> const& vir) const {
    // A factorised source is refused here, before the block type is looked at.
    require_tensor("mo_transform_blocked");
    Tensor4 const& eri = ao_tensor();
    // The request "ovov" is served by the routine named oovv; for the other two the names agree.
    if (type == "ovov") return ERITransformer::transform_oovv_blocked(eri, Co, Cv, occ, vir, nbf_);
    if (type == "ovvv") return ERITransformer::transform_ovvv_blocked(eri, Co, Cv, occ, vir, nbf_);
    if (type == "ooov") return ERITransformer::transform_ooov_blocked(eri, Co, Cv, occ, vir, nbf_);
    throw std::invalid_argument("TwoElectronSource::mo_transform_blocked: unknown block type '" + type +
                                "' (expected \"ovov\", \"ovvv\" or \"ooov\")");
}

// Returns (q a|b c) with q over the columns of C and a, b, c over the active orbitals. Rows run
// over q and the column is (a na + b) na + c; for na = 2, a = 1, b = 0, c = 1 that is column 5.
// Both routes below deliver this layout.
MatrixXd TwoElectronSource::active_columns(MatrixXd const& C, MatrixXd const& C_act) const {
    if (empty()) throw std::logic_error("TwoElectronSource::active_columns: the source holds no integrals");
    check_rows(C, nbf_, "active_columns");
    check_rows(C_act, nbf_, "active_columns");
    std::int64_t const n = nbf_;
    std::int64_t const na = C_act.cols();
    // Without active orbitals the result keeps its row count and has no columns.
    if (na == 0) return MatrixXd(C.cols(), 0);

    if (is_factorised()) {
        // X(q + n t, K) = (C^T L_K C_act)(q, t), B(u + na w, K) = (C_act^T L_K C_act)(u, w);
        // Y = X B^T holds (q t|u w), reordered to (q a|b c) at column (a na + b) na + c.
        Eigen::Index const nq = C.cols();
        MatrixXd const X = mo_factors(C, C_act);
        MatrixXd const B = mo_factors(C_act, C_act);
        MatrixXd Y;
        Y.noalias() = X * B.transpose();
        MatrixXd puvw(nq, na * na * na);
        // Each copy moves one run of nq numbers. With nq = 5, na = 2 and a = 1, b = 0, c = 1, rows
        // 5 to 9 of column 2 of Y go to column 5 of the result.
        for (std::int64_t a = 0; a < na; ++a)
            for (std::int64_t b = 0; b < na; ++b)
                for (std::int64_t c = 0; c < na; ++c)
                    puvw.col((a * na + b) * na + c) = Y.col(b + na * c).segment(nq * a, nq);
        return puvw;
    }

    Tensor4 const& eri = ao_tensor();
    std::int64_t const n2 = n * n;
    // Four quarter transforms; every buffer column is written by one thread.
    // (1) B1(t, r + n q + n^2 p) = (pq|rt): the tensor read as (s, r q p).
    Eigen::Map<MatrixXd const> E(eri.data(), n, n2 * n);
    // The largest buffer, with na * n^3 numbers: for n = 100 and na = 10 it is a tenth of the
    // tensor.
    MatrixXd B1(na, n2 * n);
    // Estimated from the first and most expensive step, then reused for the next two.
    int const threads = utils::team_size(static_cast<double>(n2) * n2 * na);
    // One trap serves the three loops. The rethrow after each loop stops the work before a later
    // step can read a partly filled buffer.
    ErrorTrap trap;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t p = 0; p < n; ++p)
        trap.run([&] { B1.middleCols(p * n2, n2).noalias() = C_act.transpose() * E.middleCols(p * n2, n2); });
    trap.rethrow();
    // (2) B2(t + na u, q + n p) = (pq|ut).
    MatrixXd B2(na * na, n2);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t pq = 0; pq < n2; ++pq)
        trap.run([&] {
            // Columns pq * n onward hold (t, r) for a fixed pair pq = q + n p, because r + n q +
            // n^2 p equals r + n * pq. Multiplying by C_act sums over r.
            Eigen::Map<MatrixXd> out(B2.col(pq).data(), na, na);
            out.noalias() = B1.middleCols(pq * n, n) * C_act;
        });
    trap.rethrow();
    // Freed before the next buffer is allocated, to hold down the peak memory.
    B1.resize(0, 0);
    // (3) B3((t + na u) + na^2 v, p) = (pv|ut).
    MatrixXd B3(na * na * na, n);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t p = 0; p < n; ++p)
        trap.run([&] {
            // For a fixed p the n columns of B2 run over q, so this product replaces q by the
            // active index v.
            Eigen::Map<MatrixXd> out(B3.col(p).data(), na * na, na);
            out.noalias() = B2.middleCols(p * n, n) * C_act;
        });
    trap.rethrow();
    B2.resize(0, 0);
    // (4) (q v|u t) at column t + na u + na^2 v, which is (q a|b c) at
    // column (a na + b) na + c because (ut) = (tu).
    MatrixXd puvw(C.cols(), B3.rows());
    // Sums over the last AO index p. B3 is transposed to put p in the rows, which turns its row
    // index into the column index of the result.
    puvw.noalias() = C.transpose() * B3.transpose();
    return puvw;
}

}  // namespace integrals
}  // namespace nivra
