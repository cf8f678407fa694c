// Encoder of the match method. A parse walks the area with the decoder's own
// model (literal contexts and rank tables, distance table, match levels) and
// chooses, step by step, between literals, match sequences at the levels the
// state machine allows, short and long copies and, in channel mode 2, zero
// runs; the symbols it produced then get prefix codes fitted to them when
// transmitting the code lengths pays off, and the parse is repeated once with
// the fitted code lengths as its costs.
#include <algorithm>
#include <cmath>
#include <bit>
#include <cstring>
#include <memory>
#include <queue>

#include "methods/match/match_codec.h"
#include "methods/match/match_model.h"

namespace tqv {
namespace match {
namespace {

// One coded symbol and its extra bits.
// One coded symbol in 32 bits: alphabet (5 bits), symbol (9), and either
// its extra bits (count 4, value 11) or, for the literal alphabets, the
// spread of the context (9 bits, spread + 1; 0 before the first).
class Token {
public:
    static Token coded(int a, int sym, int extraBits = 0, std::uint32_t extra = 0) {
        return Token(std::uint32_t(a) | std::uint32_t(sym) << 5 | std::uint32_t(extraBits) << 14 | extra << 18);
    }
    static Token literal(int a, int sym, int spread) {
        return Token(std::uint32_t(a) | std::uint32_t(sym) << 5 | std::uint32_t(spread + 1) << 14);
    }
    int alphabet() const { return int(v_ & 31); }
    int symbol() const { return int(v_ >> 5 & 511); }
    int extraBits() const { return alphabet() >= kLiteralAlphabet ? 0 : int(v_ >> 14 & 15); }
    std::uint32_t extra() const { return v_ >> 18; }
    int spread() const { return int(v_ >> 14 & 511) - 1; }
    void setAlphabet(int a) { v_ = (v_ & ~31u) | std::uint32_t(a); }

private:
    explicit Token(std::uint32_t v) : v_(v) {}
    std::uint32_t v_;
};
static_assert(sizeof(Token) == 4);


using Lengths = std::array<std::array<std::uint8_t, kMaxAlphabetSize>, kAlphabetCount>;
using Counts = std::array<std::array<std::uint32_t, kMaxAlphabetSize>, kAlphabetCount>;

Lengths defaultCodeLengths() {
    Lengths l{};
    for (int a = 0; a < kAlphabetCount; ++a)
        std::copy_n(defaultLengths(a), kAlphabetSize[std::size_t(a)], l[std::size_t(a)].begin());
    return l;
}

// Huffman code lengths limited to maxLength. Returns false when no symbol
// occurs. A single symbol gets a partner so that the code stays complete.
bool fitLengths(const std::uint32_t* freq, int n, int maxLength, std::uint8_t* lengths) {
    std::vector<std::uint64_t> f(freq, freq + n);
    int used = 0;
    for (int i = 0; i < n; ++i) used += f[std::size_t(i)] != 0;
    std::fill_n(lengths, n, 0);
    if (used == 0) return false;
    if (used == 1) {
        const int s = int(std::find_if(f.begin(), f.end(), [](std::uint64_t v) { return v != 0; }) - f.begin());
        lengths[s] = 1;
        lengths[s == 0 ? 1 : 0] = 1;
        return true;
    }
    for (;;) {
        // Nodes 0..n-1 are the symbols, later ones the merged pairs.
        std::vector<int> parent(std::size_t(2 * n), -1);
        using Item = std::pair<std::uint64_t, int>;
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
        for (int i = 0; i < n; ++i)
            if (f[std::size_t(i)]) heap.push({f[std::size_t(i)], i});
        int next = n;
        while (heap.size() > 1) {
            Item a = heap.top();
            heap.pop();
            Item b = heap.top();
            heap.pop();
            parent[std::size_t(a.second)] = parent[std::size_t(b.second)] = next;
            heap.push({a.first + b.first, next++});
        }
        int longest = 0;
        for (int i = 0; i < n; ++i) {
            if (!f[std::size_t(i)]) continue;
            int d = 0;
            for (int k = i; parent[std::size_t(k)] >= 0; k = parent[std::size_t(k)]) ++d;
            lengths[i] = std::uint8_t(d);
            longest = std::max(longest, d);
        }
        if (longest <= maxLength) return true;
        for (auto& v : f)
            if (v) v = (v + 1) / 2;
    }
}

// Class-map boundaries: fixed sets, finer near zero where the codes of
// predictive channels gather.
std::vector<int> presetClassBounds(int mode, std::size_t size) {
    const int count = classBoundaryCount(mode, size);
    switch (count) {
        case 9: return {1, 3, 8, 16, 30, 50, 80, 120, 200};
        case 7: return mode == 2 ? std::vector<int>{1, 3, 8, 16, 32, 64, 128}
                                 : std::vector<int>{4, 8, 16, 32, 64, 128, 250};
        default: return {2, 8, 24, 64, 160};
    }
}

// Boundaries that give the classes about equal shares of the area.
std::vector<int> balancedClassBounds(const std::uint8_t* src, std::size_t size, std::size_t stride, int mode) {
    const int count = classBoundaryCount(mode, size);
    std::vector<std::uint64_t> hist(256, 0);
    std::uint64_t total = 0;
    if (stride >= 5)
        for (std::size_t p = 2 * stride + 2; p < size; ++p, ++total) ++hist[fullActivity<false>(src + p, std::ptrdiff_t(stride))];
    else
        for (std::size_t p = 2 * stride + 2; p < size; ++p, ++total) ++hist[fullActivity<true>(src + p, std::ptrdiff_t(stride))];
    std::vector<int> bounds;
    std::uint64_t cum = 0;
    int v = 0;
    for (int f = 0; f < count; ++f) {
        const std::uint64_t want = total * std::uint64_t(f + 1) / std::uint64_t(count + 1);
        while (v < 255 && cum + hist[std::size_t(v)] <= want) cum += hist[std::size_t(v++)];
        const int e = std::max(v, bounds.empty() ? 0 : bounds.back() + 1);
        bounds.push_back(std::min(e, 255));
    }
    return bounds;
}

class Parser {
public:
    Parser(const std::uint8_t* src, std::size_t size, std::size_t stride, int mode, bool fast,
           const Thresholds& th, const std::uint8_t* classMap, const Lengths& costs)
        : src_(src), size_(size), stride_(stride), mode_(mode), fast_(fast), classMap_(classMap), cost_(costs) {
        distances_.build(stride);
        contexts_.init(fast, th, true);
        counts_ = std::make_unique<Counts>();
        for (auto& a : *counts_) a.fill(0);
        // Positions in 31 bits: larger areas go without the hash (no long
        // copies, every position tries the table).
        if (mode != 2 && size < (std::size_t(1) << 31)) {
            head_.assign(std::size_t(1) << kHashBits, -1);
            prev_.assign(kWindow, -1);
        }
    }

    void run() {
        if (size_ == 0) {
            emit(kLiteralAlphabet, 0);
            return;
        }
        const bool narrow = fast_ && stride_ < 5;
        if (!fast_) runWith<false, false, false>();
        else if (mode_ == 1) narrow ? runWith<true, true, true>() : runWith<true, true, false>();
        else narrow ? runWith<true, false, true>() : runWith<true, false, false>();
    }

    std::vector<Token>& tokens() { return tokens_; }
    Counts& counts() { return *counts_; }

private:
    static constexpr int kHashBits = 16;
    static constexpr std::size_t kWindow = 16384;
    static constexpr int kChainDepth = 24;
    static constexpr std::size_t kMaxCompare = 632;

    // A symbol of the literal alphabet of context h.
    void emitLiteral(unsigned h, int sym) {
        const int a = kLiteralAlphabet + contexts_.selector[h];
        tokens_.push_back(Token::literal(a, sym, contexts_.spread[h]));
        ++(*counts_)[std::size_t(a)][std::size_t(sym)];
    }
    void emit(int a, int sym, int extraBits = 0, std::uint32_t extra = 0) {
        tokens_.push_back(Token::coded(a, sym, extraBits, extra));
        ++(*counts_)[std::size_t(a)][std::size_t(sym)];
    }
    // Bits of a symbol under the costs of this parse (an impossible one is dear).
    double bits(int a, int sym) const {
        const int l = cost_[std::size_t(a)][std::size_t(sym)];
        return l ? double(l) : 24.0;
    }

    std::size_t matchLength(std::size_t p, std::size_t d, std::size_t limit) const {
        const std::uint8_t* a = src_ + p;
        const std::uint8_t* b = a - d;
        std::size_t n = 0;
        while (n < limit && a[n] == b[n]) ++n;
        return n;
    }

    static std::uint32_t hashAt(const std::uint8_t* q) {
        const std::uint32_t v = std::uint32_t(q[0]) | std::uint32_t(q[1]) << 8 | std::uint32_t(q[2]) << 16 |
                                std::uint32_t(q[3]) << 24;
        return (v * 2654435761u) >> (32 - kHashBits);
    }
    // Makes every position before p findable by the long-copy search.
    void insertUpTo(std::size_t p) {
        if (head_.empty()) return;
        for (; hashed_ < p; ++hashed_) {
            if (hashed_ + 4 > size_) continue;
            const std::uint32_t h = hashAt(src_ + hashed_);
            prev_[hashed_ & (kWindow - 1)] = head_[h];
            head_[h] = std::int32_t(hashed_);
        }
    }
    // A distance of 4..16383 at which the next 12 bytes repeat, or 0.
    std::size_t findLongCopy(std::size_t p) {
        if (p + kLongCopyBytes > size_ || head_.empty()) return 0;
        insertUpTo(p);
        std::int64_t cand = head_[hashAt(src_ + p)];
        for (int k = 0; k < kChainDepth && cand >= 0; ++k) {
            const std::size_t d = p - std::size_t(cand);
            if (d > std::size_t(kMaxDistance)) break;
            if (d >= 4 && matchLength(p, d, kLongCopyBytes) == kLongCopyBytes) return d;
            cand = prev_[std::size_t(cand) & (kWindow - 1)];
            if (cand >= std::int64_t(p)) break;
        }
        return 0;
    }

    static std::uint32_t load32(const std::uint8_t* q) {
        std::uint32_t v;
        std::memcpy(&v, q, 4);
        return v;
    }

    // Lengths available at every entry of the distance table (lengths below
    // 3 may read as 0).
    void tableLengths(std::size_t p, std::size_t* len) const {
        const std::size_t limit = std::min(size_ - p, kMaxCompare);
        if (limit < 4) {
            for (int i = 0; i < DistanceTable::kEntries; ++i) {
                const std::size_t d = std::size_t(distances_.dist[i]);
                len[i] = d <= p ? matchLength(p, d, limit) : 0;
            }
            return;
        }
        // The first three bytes decide (a short copy of 3 bytes needs no more).
        constexpr std::uint32_t kFirst3 = std::endian::native == std::endian::little ? 0x00FFFFFFu : 0xFFFFFF00u;
        const std::uint32_t head = load32(src_ + p);
        for (int i = 0; i < DistanceTable::kEntries; ++i) {
            const std::size_t d = std::size_t(distances_.dist[i]);
            len[i] = 0;
            if (d <= p && ((load32(src_ + p - d) ^ head) & kFirst3) == 0) len[i] = 3 + matchLength(p + 3, d, limit - 3);
        }
    }

    void literal(unsigned h, std::size_t& p) {
        const int i = contexts_.position[h * 256 + src_[p]];
        const int a = kLiteralAlphabet + contexts_.selector[h];
        emitLiteral(h, i + 1);
        literalBits_ += (bits(a, i + 1) - literalBits_) / 16;
        contexts_.update<true>(h, i);
        ++p;
    }

    struct Option {
        double value = 0;
        int cont = -1;   // continuation symbol
        int symbol = 0;  // match symbol, or copy symbol
        int len = 0;     // bytes
        int idx = 0;
        std::size_t longDistance = 0;
    };

    // The best step of a sequence at level s (continuation c >= 1), or none.
    Option bestStep(std::size_t p, int s) {
        Option best;
        std::size_t len[DistanceTable::kEntries];
        tableLengths(p, len);
        const double lambda = literalBits_;
        const int contAlphabet = kContinueAlphabet + s - 1;
        std::size_t longestTable = 0;
        for (int c = 2; c <= s + 1; ++c) {
            const int d = c == s + 1 ? s : c;
            const int m = c == s + 1 ? 0 : 0x80 >> c;
            const int lo = m, hi = m ? 2 * m : 1 << (7 - d);
            const double contBits = bits(contAlphabet, c);
            for (int idx = lo; idx < hi; ++idx) {
                if (len[idx] < 5) continue;
                longestTable = std::max(longestTable, len[idx]);
                int k = (1 << d) - 1;
                while (std::size_t(kLengthTable[std::size_t(k)]) > len[idx]) --k;
                const int sym = ((idx - m) << d) | k;
                const double v = kLengthTable[std::size_t(k)] * lambda - contBits - bits(kMatchAlphabet + d, sym);
                if (v > best.value) best = {v, c, sym, kLengthTable[std::size_t(k)], idx, 0};
            }
        }
        const std::size_t unit = mode_ == 0 ? 3 : 4;
        const double copyCont = bits(contAlphabet, 1);
        for (int a = 0; a < kShortCopyEntries; ++a) {
            if (len[a] < unit) continue;
            const double v = double(unit) * lambda - copyCont - bits(kCopyAlphabet, a);
            if (v > best.value) best = {v, 1, a, int(unit), a, 0};
        }
        if (longestTable < kLongCopyBytes) {
            const std::size_t d = findLongCopy(p);
            if (d) {
                const int a = kShortCopyEntries + int(d >> 11);
                const double v = kLongCopyBytes * lambda - copyCont - bits(kCopyAlphabet, a) - 11;
                if (v > best.value) best = {v, 1, a, kLongCopyBytes, 0, d};
            }
        }
        return best;
    }

    // A match sequence whose first match (level 1) is at entry idx.
    void sequence(std::size_t& p, int firstSymbol) {
        SequenceState seq;
        int sym = firstSymbol;
        for (;;) {
            const int d = seq.decodeLevel;
            emit(kMatchAlphabet + d, sym);
            const int idx = seq.prefix | (sym >> d);
            const int len = kLengthTable[std::size_t(sym & ((1 << d) - 1))];
            p += std::size_t(len);
            seq.matched(len, levels_);
            distances_.use(idx, len);
            for (;;) {
                const int contAlphabet = kContinueAlphabet + seq.level - 1;
                const Option o = p < size_ ? bestStep(p, seq.level) : Option{};
                if (o.cont < 0) {
                    emit(contAlphabet, 0);
                    seq.end(levels_);
                    return;
                }
                emit(contAlphabet, o.cont);
                if (o.cont == 1) {
                    if (o.longDistance) {
                        emit(kCopyAlphabet, o.symbol, 11, std::uint32_t(o.longDistance & 2047));
                        distances_.dist[63 - (longCopies_ & 3)] = std::int32_t(o.longDistance);
                        ++longCopies_;
                    } else {
                        emit(kCopyAlphabet, o.symbol);
                    }
                    p += std::size_t(o.len);
                    continue;
                }
                seq.next(o.cont, levels_);
                sym = o.symbol;
                break;
            }
        }
    }

    // Level-1 match that starts a sequence, if one pays off: its symbol.
    int startingMatch(std::size_t p, int literalAlphabet) {
        // Only where the next four bytes occurred within reach of the table.
        insertUpTo(p);
        if (!head_.empty()) {
            const std::int32_t seen = head_[hashAt(src_ + p)];
            if (seen < 0 || p - std::size_t(seen) > std::size_t(kMaxDistance)) return -1;
        }
        const std::size_t limit = std::min(size_ - p, kMaxCompare);
        const std::uint32_t next4 = load32(src_ + p);
        const double lambda = literalBits_;
        std::size_t longest = 0;
        int bestSym = -1;
        double bestValue = 0;
        for (int idx = 0; idx < DistanceTable::kEntries; ++idx) {
            const std::size_t d = std::size_t(distances_.dist[idx]);
            if (d > p || load32(src_ + p - d) != next4) continue;
            const std::size_t len = 4 + matchLength(p + 4, d, limit - 4);
            if (len < 5) continue;
            const int k = len >= 6 ? 1 : 0;
            const int sym = idx << 1 | k;
            const double v = (5 + k) * lambda - bits(kMatchAlphabet + 1, sym);
            if (bestSym < 0 || v > bestValue) {
                bestSym = sym;
                bestValue = v;
            }
            longest = std::max(longest, len);
        }
        if (bestSym < 0) return -1;
        // What the first match saves against literals, plus most of what the
        // rest of the run promises, less the symbols that open and close it.
        const double first = 5 + (bestSym & 1);
        const double rest = std::max(0.0, double(std::min<std::size_t>(longest, 64)) - first) * lambda * 0.75;
        const double value = bestValue + rest - bits(literalAlphabet, 0) - bits(kContinueAlphabet, 0);
        return value > 0 ? bestSym : -1;
    }

    template <bool kFast, bool kMode1, bool kNarrow>
    void runWith() {
        std::size_t p = 1;
        for (;;) {
            const unsigned h = literalContext<kFast, kMode1, kNarrow>(src_, p, stride_, classMap_);
            const int a = kLiteralAlphabet + contexts_.selector[h];
            if (p >= size_) {
                emitLiteral(h, 0);
                return;
            }
            if (mode_ == 2) {
                if (src_[p] == 0) {
                    std::size_t r = 1;
                    while (r < std::size_t(kMaxZeroRun) && p + r < size_ && src_[p + r] == 0) ++r;
                    if (r >= std::size_t(kMinZeroRun)) {
                        int z = 23;
                        while (z > 0 && zeroRunBase(z) > int(r)) --z;
                        const int extra = zeroRunExtraBits(z);
                        const double runBits = bits(a, 0) + bits(kZeroRunAlphabet, z) + extra;
                        const int i = contexts_.position[h * 256];
                        if (runBits < double(r) * bits(a, i + 1)) {
                            emitLiteral(h, 0);
                            emit(kZeroRunAlphabet, z, extra, std::uint32_t(int(r) - zeroRunBase(z)));
                            p += r;
                            continue;
                        }
                    }
                }
                literal(h, p);
                continue;
            }
            if (p + 5 <= size_) {
                const int sym = startingMatch(p, a);
                if (sym >= 0) {
                    emitLiteral(h, 0);
                    sequence(p, sym);
                    continue;
                }
            }
            literal(h, p);
        }
    }

    const std::uint8_t* src_;
    std::size_t size_, stride_;
    int mode_;
    bool fast_;
    const std::uint8_t* classMap_;
    const Lengths& cost_;
    DistanceTable distances_;
    LevelStack levels_;
    LiteralContexts contexts_;
    std::uint32_t longCopies_ = 0;
    double literalBits_ = 6.0;
    std::vector<Token> tokens_;
    std::unique_ptr<Counts> counts_;
    std::vector<std::int32_t> head_, prev_;
    std::size_t hashed_ = 0;
};

// Chooses the thresholds for the literals of a parse and moves every literal
// symbol to the alphabet they select. Only the alphabet of each literal
// depends on the thresholds (rank tables learn the same either way), so the
// choice is exact: a split of the spreads 0..63 into six ranges, by dynamic
// programming over the ranges' empirical code lengths.
Thresholds chooseThresholds(const std::vector<Token>& tokens) {
    constexpr int kBins = 64;  // spreads 0..62, and 63 or more
    constexpr int kSyms = kMaxAlphabetSize;
    // Symbol counts by spread bin, each bin as a list of (symbol, count).
    std::vector<std::uint32_t> counts(std::size_t(kBins) * kSyms, 0);
    std::vector<std::uint32_t> initial(kSyms, 0);  // before a context's first spread
    for (const Token& t : tokens) {
        if (t.alphabet() < kLiteralAlphabet) continue;
        if (t.spread() < 0) ++initial[std::size_t(t.symbol())];
        else ++counts[std::size_t(std::min<int>(t.spread(), kBins - 1)) * kSyms + std::size_t(t.symbol())];
    }
    std::vector<std::vector<std::pair<int, std::uint32_t>>> bins(kBins);
    for (int b = 0; b < kBins; ++b)
        for (int s = 0; s < kSyms; ++s)
            if (const std::uint32_t c = counts[std::size_t(b) * kSyms + std::size_t(s)]) bins[std::size_t(b)].push_back({s, c});
    // c log2 c, from a table for the counts that are common.
    static const std::vector<double> kClog = [] {
        std::vector<double> t(1 << 16);
        for (std::size_t c = 1; c < t.size(); ++c) t[c] = double(c) * std::log2(double(c));
        return t;
    }();
    auto clog = [](double c) {
        return c < double(kClog.size()) ? kClog[std::size_t(c)] : c * std::log2(c);
    };
    // Empirical code length of a histogram, plus what transmitting its code
    // lengths costs; kept up to date as bins are added.
    struct Running {
        std::vector<double> c = std::vector<double>(kSyms, 0);
        double total = 0, sumClog = 0;
        double bits() const { return total > 0 ? total * std::log2(total) - sumClog + 200 : 0.0; }
    };
    auto add = [&](Running& r, int s, double n) {
        r.sumClog += clog(r.c[std::size_t(s)] + n) - clog(r.c[std::size_t(s)]);
        r.c[std::size_t(s)] += n;
        r.total += n;
    };
    // range[lo][hi]: the bits of spreads lo..hi-1 in one alphabet.
    std::vector<double> range(std::size_t(kBins + 1) * (kBins + 1), 0);
    for (int lo = 0; lo <= kBins; ++lo) {
        Running r;
        for (int hi = lo; hi <= kBins; ++hi) {
            if (hi > lo)
                for (const auto& [sym, n] : bins[std::size_t(hi - 1)]) add(r, sym, double(n));
            range[std::size_t(lo) * (kBins + 1) + std::size_t(hi)] = r.bits();
        }
    }
    // The selector-0 range t0..63 also takes the literals of contexts that
    // have no spread yet.
    std::vector<double> top(kBins + 1, 0);
    {
        Running r;
        for (int s = 0; s < kSyms; ++s)
            if (initial[std::size_t(s)]) add(r, s, double(initial[std::size_t(s)]));
        for (int t0 = kBins; t0 >= 0; --t0) {
            if (t0 < kBins)
                for (const auto& [sym, n] : bins[std::size_t(t0)]) add(r, sym, double(n));
            top[std::size_t(t0)] = r.bits();
        }
    }
    auto cost = [&](int lo, int hi) { return range[std::size_t(lo) * (kBins + 1) + std::size_t(hi)]; };
    // best[k][t]: spreads 0..t-1 split into k ranges (selectors 5, 4, ...).
    double best[6][kBins] = {};
    int from[6][kBins] = {};
    for (int t = 0; t < kBins; ++t) best[1][t] = cost(0, t);
    for (int k = 2; k <= 5; ++k)
        for (int t = 0; t < kBins; ++t) {
            best[k][t] = 1e300;
            for (int s = 0; s <= t; ++s) {
                const double v = best[k - 1][s] + cost(s, t);
                if (v < best[k][t]) {
                    best[k][t] = v;
                    from[k][t] = s;
                }
            }
        }
    Thresholds th;
    double bestTotal = 1e300;
    for (int t0 = 0; t0 < kBins; ++t0) {
        const double v = best[5][t0] + top[std::size_t(t0)];
        if (v < bestTotal) {
            bestTotal = v;
            th.t[0] = t0;
        }
    }
    for (int k = 5, t = th.t[0]; k >= 2; --k) {
        t = from[k][t];
        th.t[6 - k] = t;
    }
    th.t[5] = 0;
    return th;
}

inline int literalAlphabetFor(const Token& t, const Thresholds& th) {
    return kLiteralAlphabet + (t.spread() < 0 ? 0 : selectorFor(t.spread(), th));
}

// The counts of the literal alphabets when the thresholds select them.
void countLiteralAlphabets(const std::vector<Token>& tokens, Counts& counts, const Thresholds& th) {
    for (int a = kLiteralAlphabet; a < kAlphabetCount; ++a) counts[std::size_t(a)].fill(0);
    for (const Token& t : tokens)
        if (t.alphabet() >= kLiteralAlphabet) ++counts[std::size_t(literalAlphabetFor(t, th))][std::size_t(t.symbol())];
}

// Moves every literal symbol to the alphabet that the thresholds select.
void selectLiteralAlphabets(std::vector<Token>& tokens, const Thresholds& th) {
    for (Token& t : tokens)
        if (t.alphabet() >= kLiteralAlphabet) t.setAlphabet(literalAlphabetFor(t, th));
}

// The code-length code's symbols for one alphabet's lengths.
void lengthSymbols(const std::uint8_t* lengths, int a, int& delta, std::vector<Token>& out) {
    const int n = kAlphabetSize[std::size_t(a)];
    const std::uint8_t* def = defaultLengths(a);
    int j = 0;
    while (j < n) {
        const int d = (def[j] - lengths[j]) & 15;
        if (d != delta) {
            out.push_back(Token::coded(0, d));
            delta = d;
            ++j;
            continue;
        }
        int r = 1;
        while (j + r < n && ((def[j + r] - lengths[j + r]) & 15) == delta) ++r;
        j += r;
        while (r >= 2) {
            int take;
            if (r >= 14) {
                take = 14;
                out.push_back(Token::coded(0, 20));
            } else if (r >= 6) {
                take = std::min(r, 13);
                out.push_back(Token::coded(0, 19, 3, std::uint32_t(take - 6)));
            } else if (r >= 4) {
                take = std::min(r, 5);
                out.push_back(Token::coded(0, 18, 1, std::uint32_t(take - 4)));
            } else {
                take = r;
                out.push_back(Token::coded(0, r == 3 ? 17 : 16));
            }
            r -= take;
        }
        if (r == 1) out.push_back(Token::coded(0, delta));
    }
}

struct CodePlan {
    std::uint32_t mask = 0;  // bit a: alphabet a transmitted
    Lengths lengths;
    std::uint8_t clLengths[kCodeLengthAlphabetSize] = {};
    std::vector<Token> clSymbols;
    double bits = 0;  // of the code lengths and of every symbol
};

// Plans the code lengths for the counted symbols: each alphabet with its
// defaults or with fitted lengths, whichever costs less overall.
CodePlan planCodes(const Counts& counts, int mode) {
    const int first = mode == 2 ? kZeroRunAlphabet : 0;
    const Lengths defaults = defaultCodeLengths();
    Lengths fitted = defaults;
    double gain[kAlphabetCount] = {};
    double symbolBits = 0;
    for (int a = first; a < kAlphabetCount; ++a) {
        const int n = kAlphabetSize[std::size_t(a)];
        const auto& c = counts[std::size_t(a)];
        double withDefault = 0;
        for (int s = 0; s < n; ++s) withDefault += double(c[std::size_t(s)]) * defaults[std::size_t(a)][std::size_t(s)];
        symbolBits += withDefault;
        std::uint8_t l[kMaxAlphabetSize];
        if (!fitLengths(c.data(), n, kMaxCodeLength, l)) continue;
        double withFitted = 0;
        for (int s = 0; s < n; ++s) withFitted += double(c[std::size_t(s)]) * l[s];
        std::copy_n(l, n, fitted[std::size_t(a)].begin());
        gain[a] = withDefault - withFitted;
    }
    CodePlan best;
    best.lengths = defaults;
    best.bits = 18 + symbolBits;

    std::uint32_t mask = 0;
    for (int a = first; a < kAlphabetCount; ++a)
        if (gain[a] > 24) mask |= 1u << a;
    for (int round = 0; round < 8 && mask; ++round) {
        // Symbols of the code-length code for the alphabets in the mask.
        std::vector<Token> syms;
        std::vector<std::size_t> startOf(kAlphabetCount + 1, 0);
        int delta = 0;
        for (int a = first; a < kAlphabetCount; ++a) {
            startOf[std::size_t(a)] = syms.size();
            if (mask >> a & 1) lengthSymbols(fitted[std::size_t(a)].data(), a, delta, syms);
        }
        startOf[kAlphabetCount] = syms.size();
        std::uint32_t freq[kCodeLengthAlphabetSize] = {};
        for (const Token& t : syms) ++freq[t.symbol()];
        CodePlan plan;
        plan.mask = mask;
        fitLengths(freq, kCodeLengthAlphabetSize, kMaxCodeLength, plan.clLengths);
        double total = 18 + 4 * kCodeLengthAlphabetSize + symbolBits;
        std::uint32_t drop = 0;
        for (int a = first; a < kAlphabetCount; ++a) {
            if (!(mask >> a & 1)) continue;
            double cost = 0;
            for (std::size_t k = startOf[std::size_t(a)]; k < startOf[std::size_t(a) + 1]; ++k)
                cost += plan.clLengths[syms[k].symbol()] + syms[k].extraBits();
            total += cost - gain[a];
            if (cost >= gain[a]) drop |= 1u << a;
        }
        if (drop) {
            mask &= ~drop;
            continue;
        }
        if (total < best.bits) {
            plan.lengths = defaults;
            for (int a = first; a < kAlphabetCount; ++a)
                if (mask >> a & 1) plan.lengths[std::size_t(a)] = fitted[std::size_t(a)];
            plan.clSymbols = std::move(syms);
            plan.bits = total;
            best = std::move(plan);
        }
        break;
    }
    return best;
}

// One encoding of an area with a given class map: the parse, the
// thresholds and the code plan.
struct Attempt {
    std::vector<int> bounds;
    std::array<std::uint8_t, 256> classMap{};
    Thresholds thresholds;
    std::unique_ptr<Parser> parser;
    CodePlan plan;

    Attempt(const std::uint8_t* area, std::size_t size, std::size_t stride, int mode, bool fast,
            const std::vector<int>& classBounds)
        : bounds(classBounds) {
        if (fast) buildClassMap(bounds.data(), int(bounds.size()), classMap.data());
        // The parse's costs are the default code lengths; fitting the lengths
        // afterwards and parsing again with them changes the size by
        // hundredths of a percent, so one parse is enough.
        static const Lengths defaults = defaultCodeLengths();
        parser = std::make_unique<Parser>(area, size, stride, mode, fast, thresholds, classMap.data(), defaults);
        parser->run();
        plan = planCodes(parser->counts(), mode);
        // Thresholds fitted to the parse, if they beat those it ran with.
        const Thresholds fitted = chooseThresholds(parser->tokens());
        auto counts = std::make_unique<Counts>(parser->counts());
        countLiteralAlphabets(parser->tokens(), *counts, fitted);
        CodePlan withFitted = planCodes(*counts, mode);
        if (withFitted.bits < plan.bits) {
            thresholds = fitted;
            plan = std::move(withFitted);
            selectLiteralAlphabets(parser->tokens(), fitted);
            parser->counts() = *counts;
        }
    }
};

}  // namespace
}  // namespace match

void encodeMatchStream(EncodeContext& ctx, std::uint32_t stride, std::size_t size, const std::uint8_t* area,
                       MatchStreamStats* stats) {
    using namespace match;
    const int mode = ctx.params.channelMode & 3;
    const bool fast = ctx.params.fastFlag;
    TQV_ASSERT(size == 0 || stride > 0);  // an area with bytes has rows
    // At most one symbol per byte, for two parses at a time.
    checkMemory(std::uint64_t(size) * 2 * sizeof(Token) + 4 * sizeof(LiteralContexts), ctx.memoryCap,
                "match encoder symbols");
    BitWriter& w = ctx.writer;

    // With the fast flag, the class map that codes smaller of two.
    std::vector<std::vector<int>> candidates(1);
    if (fast) {
        candidates[0] = presetClassBounds(mode, size);
        candidates.push_back(balancedClassBounds(area, size, stride, mode));
    }
    // Large areas try the candidates on their first quarter only.
    std::size_t trial = size;
    if (candidates.size() > 1 && size > (std::size_t(1) << 20)) trial = size / 4;
    std::unique_ptr<Attempt> best;
    for (const auto& bounds : candidates) {
        auto attempt = std::make_unique<Attempt>(area, trial, stride, mode, fast, bounds);
        if (!best || attempt->plan.bits < best->plan.bits) best = std::move(attempt);
    }
    if (trial != size) {
        const std::vector<int> chosen = best->bounds;
        best.reset();
        best = std::make_unique<Attempt>(area, size, stride, mode, fast, chosen);
    }
    const std::vector<int>& bounds = best->bounds;
    const Thresholds& th = best->thresholds;
    const CodePlan& plan = best->plan;
    Parser* parser = best->parser.get();

    if (stats) {
        stats->symbols = parser->counts();
        stats->transmittedMask = plan.mask;
    }

    std::array<PrefixCode, kAlphabetCount> codes;
    for (int a = 0; a < kAlphabetCount; ++a)
        buildPrefixCode(plan.lengths[std::size_t(a)].data(), kAlphabetSize[std::size_t(a)], codes[std::size_t(a)]);

    for (int e : bounds) w.writeBits(std::uint32_t(e), 8);
    std::uint32_t t = 0;
    for (int k = 0; k < 5; ++k) t |= std::uint32_t(th.t[k]) << (6 * k);
    w.writeBits(t, 30);
    // Mask bit a stands for alphabet a (mode 2 takes only bits 11..17).
    w.writeBits(plan.mask, 18);
    if (plan.mask) {
        for (std::uint8_t l : plan.clLengths) w.writeBits(l, 4);
        PrefixCode cl;
        buildPrefixCode(plan.clLengths, kCodeLengthAlphabetSize, cl);
        for (const Token& s : plan.clSymbols) {
            w.writeBits(cl.code[std::size_t(s.symbol())], cl.length[std::size_t(s.symbol())]);
            if (s.extraBits()) w.writeBits(s.extra(), s.extraBits());
        }
    }
    w.writeBits(size ? area[0] : 0, 8);
    for (const Token& s : parser->tokens()) {
        const PrefixCode& pc = codes[std::size_t(s.alphabet())];
        w.writeBits(pc.code[std::size_t(s.symbol())], pc.length[std::size_t(s.symbol())]);
        if (s.extraBits()) w.writeBits(s.extra(), s.extraBits());
    }
}

}  // namespace tqv
