/*
 * Keeps a determinant as two bit strings, one per spin, where bit p % 64 of word p / 64 marks
 * orbital p as occupied. Strings grow when a high orbital is set, and the bit tests, counts and
 * hash here treat words past the end as empty, so strings of different length can describe the
 * same occupations. Equality and ordering instead compare the stored vectors, length included;
 * canonical_words gives the trimmed form. Replacements return changed copies without a sign, which
 * comes separately from phase. The list check combines the hash with a word comparison to find
 * repeats.
 */
#include "nivra/ci/determinant.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace nivra::ci {

namespace {

// Number of set bits strictly between lo and hi (lo < hi); words past the end are empty.
int count_between(std::vector<uint64_t> const& bits, int lo, int hi) {
    // Both ends are excluded: lo = 62, hi = 66 counts orbitals 63 to 65, that is bit 63 of word 0
    // and bits 0 and 1 of word 1.
    int first = lo + 1;
    int last = hi - 1;  // inclusive
    if (last < first) return 0;
    int count = 0;
    int w0 = first >> 6;
    int w1 = last >> 6;
    int nw = static_cast<int>(bits.size());
    for (int w = w0; w <= w1 && w < nw; ++w) {
        uint64_t mask = ~uint64_t(0);
        // When the range lies in one word, this mask and the next both apply. The shift amounts
        // stay within 0 to 63, so neither shift is undefined.
        if (w == w0) mask &= ~uint64_t(0) << (first & 63);
        if (w == w1) mask &= ~uint64_t(0) >> (63 - (last & 63));
        count += __builtin_popcountll(bits[w] & mask);
    }
    return count;
}

// Counts orbitals occupied in exactly one of the two strings. A replaced orbital therefore counts
// twice, once where it was emptied and once where it was filled, which is why callers halve the
// result.
int xor_popcount(std::vector<uint64_t> const& a, std::vector<uint64_t> const& b) {
    std::size_t n = std::max(a.size(), b.size());
    int count = 0;
    for (std::size_t w = 0; w < n; ++w) {
        uint64_t x = w < a.size() ? a[w] : 0;
        uint64_t y = w < b.size() ? b[w] : 0;
        count += __builtin_popcountll(x ^ y);
    }
    return count;
}

// Orbitals come out ascending because words and the bits within them are read from the low end.
// reserve is only a capacity hint and does not limit the result.
std::vector<int> occupations(std::vector<uint64_t> const& bits, int reserve) {
    std::vector<int> occ;
    occ.reserve(static_cast<std::size_t>(std::max(reserve, 0)));
    for (std::size_t w = 0; w < bits.size(); ++w) {
        uint64_t word = bits[w];
        while (word) {
            int b = __builtin_ctzll(word);
            occ.push_back(static_cast<int>(64 * w) + b);
            // Clears the lowest set bit, so the loop runs once per electron rather than once per
            // orbital.
            word &= word - 1;
        }
    }
    return occ;
}

int total_popcount(std::vector<uint64_t> const& bits) {
    int n = 0;
    for (uint64_t w : bits) n += __builtin_popcountll(w);
    return n;
}

// The result depends on the order of the values fed in, so equal occupations must be fed in the
// same order to hash alike.
inline void hash_step(uint64_t& seed, uint64_t v) {
    seed ^= v + 0x9e3779b9ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

Determinant::Determinant() : alpha_bits_(1, 0), beta_bits_(1, 0) {}

// The order of the lists does not matter, but each orbital must appear once: the electron counts
// are taken from the list lengths, not from the bits set.
Determinant::Determinant(std::vector<int> const& alpha_occ, std::vector<int> const& beta_occ)
    : alpha_bits_(1, 0),
      beta_bits_(1, 0),
      n_alpha_(static_cast<int>(alpha_occ.size())),
      n_beta_(static_cast<int>(beta_occ.size())) {
    for (int p : alpha_occ) set_bit(alpha_bits_, p);
    for (int p : beta_occ) set_bit(beta_bits_, p);
}

// The words are kept as given, trailing zero words included, and the counts come from the bits
// themselves.
Determinant::Determinant(std::vector<uint64_t> const& alpha_bits,
                         std::vector<uint64_t> const& beta_bits)
    : alpha_bits_(alpha_bits),
      beta_bits_(beta_bits),
      n_alpha_(total_popcount(alpha_bits)),
      n_beta_(total_popcount(beta_bits)) {}

void Determinant::set_bit(std::vector<uint64_t>& bits, int p) {
    // A negative index would otherwise become a word position near 2^58.
    if (p < 0)
        throw std::invalid_argument("Determinant: negative orbital index " + std::to_string(p));
    std::size_t w = static_cast<std::size_t>(p) / 64;
    if (w >= bits.size()) bits.resize(w + 1, 0);
    bits[w] |= uint64_t(1) << (p % 64);
}

// An orbital past the stored words is already empty, so nothing happens. The vector is not
// shortened, so a zero word can remain at the end.
void Determinant::clear_bit(std::vector<uint64_t>& bits, int p) {
    std::size_t w = static_cast<std::size_t>(p) / 64;
    if (w < bits.size()) bits[w] &= ~(uint64_t(1) << (p % 64));
}

bool Determinant::check_bit(std::vector<uint64_t> const& bits, int p) const {
    std::size_t w = static_cast<std::size_t>(p) / 64;
    return w < bits.size() && ((bits[w] >> (p % 64)) & 1u);
}

bool Determinant::is_occupied(int p, bool alpha) const {
    return check_bit(alpha ? alpha_bits_ : beta_bits_, p);
}

// Sign of moving an electron between i and a: each occupied orbital strictly between them
// contributes a factor -1. With orbitals 0 and 1 occupied, 0 -> 2 passes one electron and gives
// -1; with 0, 1 and 2 occupied, 0 -> 3 passes two and gives 1. The occupation of i and a
// themselves is not examined.
int Determinant::phase(int i, int a, bool alpha) const {
    int lo = std::min(i, a);
    int hi = std::max(i, a);
    if (hi - lo <= 1) return 1;
    return (count_between(alpha ? alpha_bits_ : beta_bits_, lo, hi) & 1) ? -1 : 1;
}

// Word counts matter here: the same occupations with an extra zero word compare unequal.
bool Determinant::operator==(Determinant const& other) const {
    return alpha_bits_ == other.alpha_bits_ && beta_bits_ == other.beta_bits_;
}

// Alpha strings decide and beta strings only break ties. The word of the lowest orbitals is
// compared first, so beyond 64 orbitals this is not the numeric order of the whole string.
bool Determinant::operator<(Determinant const& other) const {
    // std::vector's < is the lexicographic comparison of unsigned words.
    if (alpha_bits_ != other.alpha_bits_) return alpha_bits_ < other.alpha_bits_;
    return beta_bits_ < other.beta_bits_;
}

// Halves the sum over both spins, so one electron moved from alpha to beta counts as one
// difference, while excitation_level halves each spin separately and gives {0, 0} for it.
int Determinant::count_differences(Determinant const& other) const {
    return (xor_popcount(alpha_bits_, other.alpha_bits_) +
            xor_popcount(beta_bits_, other.beta_bits_)) /
           2;
}

std::pair<int, int> Determinant::excitation_level(Determinant const& other) const {
    return {xor_popcount(alpha_bits_, other.alpha_bits_) / 2,
            xor_popcount(beta_bits_, other.beta_bits_) / 2};
}

// Expects i occupied and a empty, or a == i, because the electron counts are copied unchanged.
// Clearing before setting makes i == a return the same occupations.
Determinant Determinant::single_excite(int i, int a, bool alpha) const {
    Determinant d(*this);
    auto& bits = alpha ? d.alpha_bits_ : d.beta_bits_;
    d.clear_bit(bits, i);
    d.set_bit(bits, a);
    return d;
}

Determinant Determinant::double_excite(int i, int j, int a, int b, bool alpha1,
                                       bool alpha2) const {
    Determinant d(*this);
    auto& bits1 = alpha1 ? d.alpha_bits_ : d.beta_bits_;
    d.clear_bit(bits1, i);
    d.set_bit(bits1, a);
    // For equal spins this is the same string as bits1, already holding i -> a, so the second
    // replacement acts on the result of the first. The reference is to the vector, not its words,
    // so growth in set_bit does not invalidate it.
    auto& bits2 = alpha2 ? d.alpha_bits_ : d.beta_bits_;
    d.clear_bit(bits2, j);
    d.set_bit(bits2, b);
    return d;
}

std::vector<int> Determinant::alpha_occupations() const {
    return occupations(alpha_bits_, n_alpha_);
}

std::vector<int> Determinant::beta_occupations() const {
    return occupations(beta_bits_, n_beta_);
}

// Each orbital is followed by a space, so alpha 0, 1 and beta 0 print as "|A:0 1  B:0 >".
std::string Determinant::to_string() const {
    std::string s = "|A:";
    for (int p : alpha_occupations()) {
        s += std::to_string(p);
        s += ' ';
    }
    s += " B:";
    for (int p : beta_occupations()) {
        s += std::to_string(p);
        s += ' ';
    }
    s += '>';
    return s;
}

std::vector<uint64_t> canonical_words(std::vector<uint64_t> const& bits) {
    std::size_t n = bits.size();
    while (n > 1 && bits[n - 1] == 0) --n;
    // An empty input becomes a single zero word, the same form as a string of only zero words; the
    // min in the copy below then copies nothing.
    if (n == 0) n = 1;
    std::vector<uint64_t> out(n, 0);
    std::copy(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(std::min(n, bits.size())),
              out.begin());
    return out;
}

// Hashes orbital numbers in ascending order instead of whole words, so trailing zero words leave
// the value unchanged. Different determinants may still collide, so equal hashes need a comparison
// of the strings.
uint64_t determinant_hash(Determinant const& d) {
    uint64_t seed = 0;
    auto const& a = d.alpha_bits();
    for (std::size_t w = 0; w < a.size(); ++w) {
        uint64_t word = a[w];
        while (word) {
            hash_step(seed, 64 * w + static_cast<uint64_t>(__builtin_ctzll(word)));
            word &= word - 1;
        }
    }
    auto const& b = d.beta_bits();
    for (std::size_t w = 0; w < b.size(); ++w) {
        uint64_t word = b[w];
        while (word) {
            // The offset makes beta orbital p enter as a different value than alpha orbital p;
            // without it, moving all electrons to the other spin would give the same hash.
            hash_step(seed, 64 * w + static_cast<uint64_t>(__builtin_ctzll(word)) + 10000);
            word &= word - 1;
        }
    }
    return seed;
}

void check_determinant_list(std::vector<Determinant> const& dets, int n_orbitals,
                            std::string const& where) {
    // An electron beyond the orbitals was dropped from every density (a trace short of
    // the electron count), and a repeated pattern counted its coefficient twice on the
    // diagonal but never as one amplitude: both are mistakes in the list, not states.
    auto highest = [](std::vector<uint64_t> const& w) {
        // Scans from the top word down, testing k before the decrement so the unsigned index stops
        // at zero. A top word 1 holding the value 4 has 61 leading zeros and gives 64 + 63 - 61 =
        // 66.
        for (std::size_t k = w.size(); k-- > 0;)
            if (w[k]) return static_cast<long>(k * 64 + 63 - static_cast<std::size_t>(__builtin_clzll(w[k])));
        // With no electrons the result is below every orbital index, so an empty determinant
        // passes even when n_orbitals is 0.
        return -1L;
    };
    for (std::size_t k = 0; k < dets.size(); ++k) {
        long const top = std::max(highest(dets[k].alpha_bits()), highest(dets[k].beta_bits()));
        if (top >= n_orbitals)
            throw std::invalid_argument(where + ": determinant " + std::to_string(k) + " occupies orbital " +
                                        std::to_string(top) + ", outside the " +
                                        std::to_string(n_orbitals) + " orbitals");
    }
    // Repeats: determinants grouped by the occupation hash (which ignores the word count),
    // then compared within each group; no copy of any bit string is made.
    auto same_words = [](std::vector<uint64_t> const& a, std::vector<uint64_t> const& b) {
        std::size_t const n = std::max(a.size(), b.size());
        for (std::size_t w = 0; w < n; ++w)
            if ((w < a.size() ? a[w] : 0) != (w < b.size() ? b[w] : 0)) return false;
        return true;
    };
    std::vector<std::pair<uint64_t, std::size_t>> order(dets.size());
    for (std::size_t k = 0; k < dets.size(); ++k) order[k] = {determinant_hash(dets[k]), k};
    // Pairs sort by hash and then by position, so within a group the positions ascend and the
    // error names the later determinant as repeating the earlier one.
    std::sort(order.begin(), order.end());
    for (std::size_t start = 0; start < order.size();) {
        std::size_t end = start + 1;
        while (end < order.size() && order[end].first == order[start].first) ++end;
        // Every pair of a group is compared, since a shared hash may be a mere collision; the
        // quadratic cost is confined to the group.
        for (std::size_t j = start + 1; j < end; ++j)
            for (std::size_t i = start; i < j; ++i) {
                Determinant const& a = dets[order[i].second];
                Determinant const& b = dets[order[j].second];
                if (same_words(a.alpha_bits(), b.alpha_bits()) && same_words(a.beta_bits(), b.beta_bits()))
                    throw std::invalid_argument(where + ": determinant " + std::to_string(order[j].second) +
                                                " repeats determinant " + std::to_string(order[i].second));
            }
        start = end;
    }
}

}  // namespace nivra::ci
