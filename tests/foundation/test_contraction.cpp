// The contraction layer against plain loops over every index.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "nivra/integrals/contraction.hpp"

using namespace nivra;

namespace {

// A tensor in memory with explicit strides. `pad` leaves gaps between
// consecutive positions of each index (a view of a sub-block of a bigger array);
// `order` lists which index is stored fastest, then next, and so on.
struct Strided {
    // Position k in labels, len and stride describes the same index, so the three stay equally
    // long; at() takes its positions in that label order whatever the storage order is.
    std::string labels;
    std::vector<len_type> len;
    std::vector<stride_type> stride;
    std::vector<double> mem;
    // The result of a contraction is later read from mem, so the descriptor refers to this
    // storage: the Strided has to outlive it and mem must not be resized meanwhile. On an input
    // the scalar is a factor of the product, on the output it is beta.
    tblis_tensor view(double scalar = 1.0) {
        tblis_tensor t;
        tblis_init_tensor_scaled_d(&t, scalar, static_cast<int>(len.size()), len.data(), mem.data(),
                                   stride.data());
        return t;
    }
    double& at(std::vector<len_type> const& i) {
        stride_type off = 0;
        for (std::size_t k = 0; k < i.size(); ++k) off += i[k] * stride[k];
        return mem[off];
    }
};

// Walks the indices from fastest to slowest, each stride being the product of the padded lengths
// before it. For "ebcd" with lengths 5, 9, 8, 6, order {2, 0, 3, 1} gives c 1, e 8, d 40, b 240;
// column-major with pad 1 gives 1, 6, 60, 540. A label without an entry in lens throws from at().
Strided make(std::string const& labels, std::map<char, len_type> const& lens, std::mt19937& rng,
             std::vector<int> order = {}, int pad = 0) {
    Strided t;
    t.labels = labels;
    int const r = static_cast<int>(labels.size());
    for (char c : labels) t.len.push_back(lens.at(c));
    if (order.empty())
        for (int i = 0; i < r; ++i) order.push_back(i);
    t.stride.assign(r, 0);
    stride_type s = 1;
    for (int k : order) {
        t.stride[k] = s;
        s *= t.len[k] + pad;
    }
    // A zero length makes s zero; one element is still allocated so that data() points at real
    // storage. A tensor without labels also gets one element, its scalar value.
    t.mem.resize(static_cast<std::size_t>(std::max<stride_type>(s, 1)));
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (auto& x : t.mem) x = u(rng);
    return t;
}

// Reference: C(labels of C) = alpha * sum over every other label of A * B + beta * C.
std::vector<double> naive(Strided const& A, Strided const& B, Strided const& C0, double alpha,
                          double beta, std::map<char, len_type> const& lens) {
    std::string all;
    for (auto const* t : {&A, &B, &C0})
        for (char c : t->labels)
            if (all.find(c) == std::string::npos) all += c;
    // Starting from a copy carries the padding of C over unchanged, since the loops below write
    // only offsets the view reaches.
    std::vector<double> out = C0.mem;
    // Scale the output once, then add every term.
    std::vector<len_type> ci(C0.labels.size(), 0);
    std::vector<bool> seen(out.size(), false);
    std::map<char, len_type> pos;
    std::function<void(std::size_t)> visit_c = [&](std::size_t k) {
        if (k == C0.labels.size()) {
            stride_type off = 0;
            for (std::size_t q = 0; q < ci.size(); ++q) off += ci[q] * C0.stride[q];
            // The explicit zero matters because run_case fills C with NaN when beta is 0, and 0 *
            // NaN would stay NaN. An output without labels arrives here at once and scales its
            // single element.
            out[off] = beta == 0.0 ? 0.0 : beta * C0.mem[off];
            return;
        }
        for (ci[k] = 0; ci[k] < C0.len[k]; ++ci[k]) visit_c(k + 1);
    };
    visit_c(0);
    // Visits every combination of all labels and adds one product per combination. A label missing
    // from C is thereby summed, even if just one input has it; a label found only in C repeats the
    // same sum at each of its positions. If any length is 0 no term is added and the beta scaling
    // stands alone.
    std::function<void(std::size_t)> visit = [&](std::size_t k) {
        if (k == all.size()) {
            // Looks positions up by label, so one assignment in pos addresses all three tensors
            // however their indices are ordered.
            auto off = [&](Strided const& t) {
                stride_type o = 0;
                for (std::size_t q = 0; q < t.labels.size(); ++q) o += pos[t.labels[q]] * t.stride[q];
                return o;
            };
            out[off(C0)] += alpha * A.mem[off(A)] * B.mem[off(B)];
            return;
        }
        for (pos[all[k]] = 0; pos[all[k]] < lens.at(all[k]); ++pos[all[k]]) visit(k + 1);
    };
    visit(0);
    return out;
}

struct Case {
    std::string a, b, c;
    std::vector<int> order_a, order_b, order_c;  // storage order (empty: column-major)
    int pad = 0;
};

// Runs one contraction on seeded random data and compares it with naive(). The tensors draw from
// one generator in the order A, B, C, so changing that order changes the data behind a given seed.
void run_case(Case const& cs, std::map<char, len_type> const& lens, double sa, double sb, double beta,
              unsigned seed) {
    std::mt19937 rng(seed);
    Strided A = make(cs.a, lens, rng, cs.order_a, cs.pad);
    Strided B = make(cs.b, lens, rng, cs.order_b, cs.pad);
    Strided C = make(cs.c, lens, rng, cs.order_c, cs.pad);
    if (beta == 0.0)  // must be overwritten, never read
        for (auto& x : C.mem) x = std::numeric_limits<double>::quiet_NaN();
    // Has to come before the library call, which overwrites C.mem. The factors of both input views
    // combine into one alpha, for example 0.5 * -2.0 = -1.
    auto ref = naive(A, B, C, sa * sb, beta, lens);
    // Keep the untouched padding identical in the reference.
    tblis_tensor ta = A.view(sa), tb = B.view(sb), tc = C.view(beta);
    tblis_tensor_mult(nullptr, nullptr, &ta, cs.a.c_str(), &tb, cs.b.c_str(), &tc, cs.c.c_str());
    // The tolerance is relative to the largest reference value. The tiny start keeps it positive
    // for an all-zero result, and NaN is skipped because padding keeps it when beta is 0.
    double scale = 1e-300;
    for (double x : ref)
        if (!std::isnan(x)) scale = std::max(scale, std::abs(x));
    // Compare only the elements the output view covers.
    std::vector<len_type> i(C.len.size(), 0);
    std::function<void(std::size_t)> cmp = [&](std::size_t k) {
        if (k == i.size()) {
            stride_type off = 0;
            for (std::size_t q = 0; q < i.size(); ++q) off += i[q] * C.stride[q];
            // A NaN here means the old output was read or the element was never written. A failing
            // ASSERT leaves only this innermost call, so the surrounding loops go on to the next
            // element.
            ASSERT_FALSE(std::isnan(C.mem[off])) << cs.a << "*" << cs.b << "->" << cs.c;
            ASSERT_NEAR(C.mem[off], ref[off], 1e-12 * scale) << cs.a << "*" << cs.b << "->" << cs.c;
            return;
        }
        for (i[k] = 0; i[k] < C.len[k]; ++i[k]) cmp(k + 1);
    };
    cmp(0);
}

// Needs an entry for each letter used in the cases below. Lengths mostly differ, so mixed-up
// indices tend to hit wrong elements; u has length 1 to cover a degenerate index.
std::map<char, len_type> const kLens = {{'a', 7},  {'b', 9}, {'c', 8}, {'d', 6}, {'e', 5},
                                         {'f', 4},  {'g', 3}, {'h', 6}, {'i', 5}, {'j', 4},
                                         {'k', 7},  {'x', 3}, {'y', 2}, {'z', 4}, {'u', 1},
                                         {'w', 11}};

}  // namespace

// Contractions as the transforms and the orbital-optimised MP2 code issue them,
// and every kind of index pattern: batch, outer product, Hadamard, reductions,
// broadcast, permuted and padded layouts, row-major storage.
TEST(Contraction, MatchesNaiveLoops) {
    // Some patterns by example: "abx" * "bcx" keeps x as a batch index, "abc" * "abc" reduces to a
    // scalar, "abz" * "bc" sums z within A alone, and "ab" * "bc" -> "acz" writes the same values
    // for each z.
    std::vector<Case> cases = {
        {"abcd", "ae", "ebcd"},           {"ebcd", "bf", "efcd"},
        {"efcd", "cg", "efgd"},           {"efgd", "dh", "efgh"},
        {"ebcd", "cf", "ebfd"},           {"ebfd", "bg", "egfd"},
        {"ibjc", "jcab", "ia"},           {"jikb", "jakb", "ia"},
        {"ik", "kj", "ij"},               {"ki", "kj", "ij"},
        {"ik", "jk", "ji"},               {"ki", "jk", "ji"},
        {"abx", "bcx", "acx"},            {"xab", "xbc", "xca"},
        {"ab", "cd", "acbd"},             {"ab", "ab", "ab"},
        {"ab", "ab", "ba"},               {"abc", "abc", ""},
        {"abz", "bc", "ac"},              {"ab", "bcz", "ac"},
        {"ab", "bc", "acz"},              {"dcba", "ebad", "ce"},
        {"aub", "bc", "acu"},             {"wab", "bcw", "cwa"},
        {"abcd", "ae", "ebcd", {3, 2, 1, 0}, {}, {}},       // row-major input
        {"abcd", "ae", "ebcd", {}, {}, {2, 0, 3, 1}},       // scrambled output
        {"abcd", "ae", "ebcd", {}, {}, {}, 1},              // padded views
        {"ibjc", "jcab", "ia", {}, {}, {}, 2},
        {"efcd", "cg", "efgd", {}, {1, 0}, {}, 1},
    };
    unsigned seed = 1;
    for (auto const& cs : cases) {
        SCOPED_TRACE(cs.a + "*" + cs.b + "->" + cs.c);
        run_case(cs, kLens, 1.0, 1.0, 0.0, seed++);
        // Alpha is -1 and beta 0.75, so this run covers accumulation into existing values, where
        // the run before covers pure overwriting.
        run_case(cs, kLens, 0.5, -2.0, 0.75, seed++);
    }
}

TEST(Contraction, LargeTransformStepsUseBlasAndThreads) {
    // Big enough that the products, loops and permutations all run in parallel.
    std::map<char, len_type> lens = {{'a', 18}, {'b', 17}, {'c', 16}, {'d', 15},
                                     {'e', 14}, {'f', 13}, {'g', 12}, {'h', 11}};
    // The last two cases sum over three indices at once (17 * 16 * 15 = 4080 terms per element)
    // and over one in the middle of A.
    std::vector<Case> cases = {
        {"abcd", "ae", "ebcd"}, {"ebcd", "bf", "efcd"}, {"efcd", "cg", "efgd"},
        {"efgd", "dh", "efgh"}, {"ebcd", "cf", "ebfd"}, {"ebfd", "bg", "egfd"},
        {"abcd", "dcbe", "ae"}, {"abcd", "ce", "aebd"},
    };
    unsigned seed = 100;
    for (auto const& cs : cases) {
        SCOPED_TRACE(cs.a + "*" + cs.b + "->" + cs.c);
        run_case(cs, lens, 1.0, 1.0, 0.0, seed++);
        run_case(cs, lens, 1.5, 1.0, -1.0, seed++);
    }
}

TEST(Contraction, ZeroLengthIndices) {
    std::map<char, len_type> lens = {{'a', 0}, {'b', 4}, {'c', 5}};
    std::mt19937 rng(7);
    // A summed index of length 0: the output is beta * C.
    Strided A = make("ab", lens, rng), B = make("ac", lens, rng), C = make("bc", lens, rng);
    auto before = C.mem;
    tblis_tensor ta = A.view(), tb = B.view(), tc = C.view(0.5);
    tblis_tensor_mult(nullptr, nullptr, &ta, "ab", &tb, "ac", &tc, "bc");
    // Comparing mem linearly works because these tensors have no padding: all 20 elements belong
    // to the view.
    for (std::size_t k = 0; k < C.mem.size(); ++k) EXPECT_DOUBLE_EQ(C.mem[k], 0.5 * before[k]);
    for (auto& x : C.mem) x = std::numeric_limits<double>::quiet_NaN();
    // A new view is needed to change beta to 0; the NaN values must then become exact zeros
    // although no product is ever formed.
    tc = C.view(0.0);
    tblis_tensor_mult(nullptr, nullptr, &ta, "ab", &tb, "ac", &tc, "bc");
    for (double x : C.mem) EXPECT_EQ(x, 0.0);
    // An output of length 0 is left alone.
    Strided D = make("ab", lens, rng);
    tblis_tensor td = D.view();
    // D has no elements to compare, so the check is that the call returns normally.
    tblis_tensor_mult(nullptr, nullptr, &tb, "ac", &tc, "bc", &td, "ab");
}

TEST(Contraction, RefusesInconsistentLabels) {
    std::map<char, len_type> lens = {{'a', 3}, {'b', 4}, {'c', 5}};
    std::mt19937 rng(3);
    // Labels are passed to the call separately from the views, which lets the same tensors be
    // given wrong labels below.
    Strided A = make("ab", lens, rng), B = make("bc", lens, rng), C = make("ac", lens, rng);
    Strided Bad = make("cc", lens, rng);
    tblis_tensor ta = A.view(), tb = B.view(), tc = C.view(), tbad = Bad.view();
    EXPECT_THROW(tblis_tensor_mult(nullptr, nullptr, &ta, "ab", &tbad, "bb", &tc, "ac"),
                 std::invalid_argument);  // repeated label
    EXPECT_THROW(tblis_tensor_mult(nullptr, nullptr, &ta, "ab", &tb, "cb", &tc, "ac"),
                 std::invalid_argument);  // b has lengths 4 and 5
    // The arrays hold one entry while the rank claims more than the maximum, so the refusal has to
    // come before they are read to that rank.
    len_type len[1] = {1};
    stride_type st[1] = {1};
    tblis_tensor t;
    EXPECT_THROW(tblis_init_tensor_d(&t, tblis_max_ndim + 1, len, A.mem.data(), st),
                 std::invalid_argument);
}

TEST(Contraction, SafeInsideParallelRegions) {
    // Callers contract small blocks from many threads at once.
    std::map<char, len_type> lens = {{'i', 6}, {'a', 7}, {'b', 8}, {'j', 5}, {'c', 9}};
    // Threads only count mismatches, and the reduction sums the counts for a single assertion
    // after the region.
    int failures = 0;
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : failures)
    for (int t = 0; t < 16; ++t) {
        // A generator per iteration avoids sharing its state between threads and makes the data
        // independent of the schedule.
        std::mt19937 rng(500 + t);
        Strided A = make("ibjc", lens, rng), B = make("jcab", lens, rng), C = make("ia", lens, rng);
        auto ref = naive(A, B, C, 1.0, 0.0, lens);
        tblis_tensor ta = A.view(), tb = B.view(), tc = C.view(0.0);
        tblis_tensor_mult(nullptr, nullptr, &ta, "ibjc", &tb, "jcab", &tc, "ia");
        for (std::size_t k = 0; k < ref.size(); ++k)
            if (std::abs(ref[k] - C.mem[k]) > 1e-12 * 100) ++failures;
    }
    EXPECT_EQ(failures, 0);
}

TEST(Contraction, AddPermutesScalesAndBroadcasts) {
    std::map<char, len_type> lens = {{'a', 40}, {'b', 37}, {'c', 30}, {'z', 3}};
    std::mt19937 rng(11);
    Strided A = make("abc", lens, rng), B = make("cazb", lens, rng);
    // The addition updates B in place, so the expected values need the old contents.
    auto before = B.mem;
    tblis_tensor ta = A.view(2.0), tb = B.view(-0.5);
    tblis_tensor_add(nullptr, nullptr, &ta, "abc", &tb, "cazb");
    for (len_type a = 0; a < 40; ++a)
        for (len_type b = 0; b < 37; ++b)
            for (len_type c = 0; c < 30; ++c)
                for (len_type z = 0; z < 3; ++z) {
                    // The strides follow "cazb": 1, 30, 1200, 3600. For a = 1, b = 0, c = 2, z = 1
                    // the offset is 2 + 30 + 1200 = 1232, while A is read at 1 + 2 * 1480 = 2961
                    // for every z.
                    stride_type ob = c * B.stride[0] + a * B.stride[1] + z * B.stride[2] + b * B.stride[3];
                    double expect = 2.0 * A.at({a, b, c}) - 0.5 * before[ob];
                    ASSERT_NEAR(B.mem[ob], expect, 1e-14);
                }
    Strided C = make("ab", lens, rng);
    tblis_tensor tc = C.view();
    // Label c is in A but not in the output. The multiplication sums over such a label, whereas
    // the addition must refuse it.
    EXPECT_THROW(tblis_tensor_add(nullptr, nullptr, &ta, "abc", &tc, "ab"), std::invalid_argument);
}
