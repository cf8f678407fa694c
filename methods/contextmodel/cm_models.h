// Adaptive models of the context-model method: colour lists decoded with
// exclusion, five-symbol neighbour records, two-count binary counters and
// uniform values. Every function is a template over the coder (RangeDecoder
// or RangeEncoder): the decoder searches for the symbol, the encoder computes
// the interval of the symbol it is asked to code; the model changes are the
// same code in both directions.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "common/tqv_error.h"
#include "methods/contextmodel/cm_kernels.h"

namespace tqv::cm {

// Colour indices are below 8192; 8192 marks an empty pair or recent slot.
inline constexpr int kMaxColours = 8192;
inline constexpr std::uint16_t kNoColour = 8192;

// The encoder's refusal of an image that meets a state the models cannot
// code (the decoder refuses such a stream with "Read error!" instead).
[[noreturn]] inline void cannotCode(const char* why) {
    refuseToEncode(std::string("context model cannot code this image: ") + why);
}

// An adaptive list of symbols with 8-bit frequencies and an escape weight.
// Slots at and beyond `used` keep whatever was stored there last; the
// candidate stage reads them.
struct ColourList {
    std::uint32_t capacity = 0;
    std::uint32_t used = 0;
    std::uint32_t escape = 0;
    std::uint32_t weight = 0;
    std::uint32_t limit = 0;
    ListEntry* entries = nullptr;  // capacity slots, owned by the caller

    // Every slot i holds (i, 1); no escape.
    void makeFull(ListEntry* slots, std::uint32_t n) {
        capacity = used = n;
        escape = 0;
        weight = 12 * n;
        limit = 8 * n;
        entries = slots;
        for (std::uint32_t i = 0; i < n; ++i) entries[i] = {std::uint16_t(i), 1, 0};
    }
    // No entries, escape weight 2; the slots must already hold (0, 0).
    void makeEmpty(ListEntry* slots, std::uint32_t n) {
        capacity = n;
        used = 0;
        escape = 2;
        weight = 18 * n;
        limit = 20 * n;
        entries = slots;
    }
};

// Symbols 0 = none of the neighbours, 1 = N, 2 = W, 3 = NE, 4 = NW.
struct NeighbourRecord {
    std::uint16_t freq[5];
    std::uint16_t total;
    std::uint16_t limit;
    std::uint8_t countdown;
    std::uint8_t step;
};
static_assert(sizeof(NeighbourRecord) == 16);

struct BitCounter {
    std::uint16_t c[2];
    std::uint16_t limit;
};

// One byte per colour index 0..8191 and one for the empty mark 8192; a
// symbol is excluded while its byte equals the stamp (1..255). The symbols
// excluded since the last `next` are known: those `exclude` noted in order
// (beyond the log's room only that it overflowed), and the candidates
// `take` excluded that the candidate stage reports as kept excluded.
struct ExclusionTable {
    static constexpr int kLog = kMaxColours + 1;  // every symbol once
    std::uint8_t byte[kMaxColours + 1] = {};
    std::uint8_t stamp = 1;
    int logged = 0;
    std::uint16_t log[kLog + 1] = {};  // the last entry takes the notes beyond the room
    const std::uint16_t* taken = nullptr;  // the candidates
    std::uint32_t takenMask = 0;           // those of them excluded by take

    bool excluded(std::uint16_t s) const { return byte[s] == stamp; }
    void exclude(std::uint16_t s) {
        const bool fresh = byte[s] != stamp;
        byte[s] = stamp;
        log[logged < kLog ? logged : kLog] = s;
        logged += fresh ? 1 : 0;
    }
    // Excludes s without a note (see takenMask); true when it was not
    // excluded before.
    bool take(std::uint16_t s) {
        const bool fresh = byte[s] != stamp;
        byte[s] = stamp;
        return fresh;
    }
    // Ends the exclusion of s.
    void release(std::uint16_t s) { byte[s] = 0; }
    bool logComplete() const { return logged <= kLog; }
    // Ends the exclusions of one pixel.
    void next(int colourCount) {
        logged = 0;
        taken = nullptr;
        takenMask = 0;
        if (stamp == 255) {
            stamp = 1;
            const int n = 16 * ((colourCount + 15) / 16);
            for (int i = 0; i < n && i < kMaxColours; ++i) byte[i] = 0;
        } else {
            ++stamp;
        }
    }
};

// ---- Colour lists ------------------------------------------------------------

// Beside a list that holds each symbol at most once and is scanned whole
// (the list of all colours; nothing is ever added to it): the frequency of
// every symbol (0 when absent; one byte per colour index and the empty mark)
// and their sum, so that the sum of the symbols not excluded comes from the
// few that are. Kept beside the list, so the many small lists stay small.
struct SymbolFreqs {
    std::uint8_t* of = nullptr;
    std::uint32_t sum = 0;
};

inline void rescaleList(ColourList& l, SymbolFreqs* sf = nullptr) {
    const std::uint32_t r = l.limit < 20 * l.capacity ? 1 : 0;
    ListEntry* e = l.entries;
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < l.used; ++i) {
        e[i].freq = std::uint8_t((e[i].freq + r) >> 1);
        sum += e[i].freq;
        if (sf) sf->of[e[i].symbol] = e[i].freq;
        for (std::uint32_t j = i; j > 0 && e[j - 1].freq < e[j].freq; --j) std::swap(e[j - 1], e[j]);
    }
    if (sf) sf->sum = sum;
    while (l.used > 0 && e[l.used - 1].freq == 0) {
        --l.used;
        if (sf) sf->of[e[l.used].symbol] = 0;
        ++l.escape;
    }
    l.escape -= l.escape / 2;
    l.weight -= l.weight / 2;
}

// Raises the entry in `slot` by k, swaps it once towards the front, lets it
// move on past strictly smaller frequencies, and rescales when due.
inline void promoteEntry(ColourList& l, std::uint32_t slot, std::uint32_t k, SymbolFreqs* sf = nullptr) {
    ListEntry* e = l.entries;
    e[slot].freq = std::uint8_t(e[slot].freq + k);
    l.weight += k;
    if (sf) {
        sf->of[e[slot].symbol] = e[slot].freq;
        sf->sum += k;
    }
    if (slot > 0) {
        std::swap(e[slot], e[slot - 1]);
        --slot;
        // On past the strictly smaller frequencies before it: one move of
        // the entries passed instead of a swap for each.
        const ListEntry moving = e[slot];
        const std::uint32_t to = kernels::passSmaller(e, slot, moving.freq);
        if (to < slot) {
            std::memmove(e + to + 1, e + to, (slot - to) * sizeof(ListEntry));
            e[to] = moving;
            slot = to;
        }
    }
    if (e[slot].freq > 251 || l.weight > l.limit) rescaleList(l, sf);
}

// Adds s (known to be absent) with frequency 2, giving up the last entry of
// a full list.
inline void addToList(ColourList& l, std::uint16_t s) {
    std::uint32_t c = 1;
    if (l.used == l.capacity) {
        --l.used;
        c = l.entries[l.used].freq;
    }
    l.escape += c + 1;
    l.entries[l.used] = {s, 2, 0};
    ++l.used;
    l.weight += 4;
    if (l.used > 1) std::swap(l.entries[l.used - 1], l.entries[l.used - 2]);
}

enum class Absent { evict, keep };

inline void bumpList(ColourList& l, std::uint16_t s, std::uint32_t k, Absent mode) {
    const std::uint32_t i = kernels::findSymbol(l.entries, l.used, s);
    if (i < l.used) promoteEntry(l, i, k);
    else if (mode == Absent::evict || l.used < l.capacity) addToList(l, s);
}

// True when s is in one of the first n storage slots (used or not). The
// vector kernel reads whole groups of four slots: the list must have at least
// 4 * ceil(n / 4) of them.
template <int n>
inline bool inFirstSlots(const ColourList& l, std::uint16_t s) {
    return kernels::inFirstSlots<n>(l.entries, s);
}

// The sum of the frequencies of the symbols of `l` not excluded: for a list
// with per-symbol frequencies `sf`, their sum less those of the excluded
// symbols; else a scan of the whole list.
inline std::uint32_t sumNotExcluded(const ColourList& l, const ExclusionTable& ex, const SymbolFreqs* sf) {
    if (sf && ex.logComplete()) {
        // The noted symbols and the kept candidates are distinct: a note is
        // made only of a symbol not excluded before, and a candidate is
        // kept only when it was not excluded before and stays so.
        std::uint32_t sum = sf->sum;
        for (int j = 0; j < ex.logged; ++j) sum -= sf->of[ex.log[j]];
        for (std::uint32_t t = ex.takenMask; t != 0; t &= t - 1) sum -= sf->of[ex.taken[__builtin_ctz(t)]];
        return sum;
    }
    std::uint32_t sum = 0;
    const ListEntry* e = l.entries;
    // Without a branch on the exclusions, which follow no pattern.
    for (std::uint32_t i = 0; i < l.used; ++i) sum += ex.excluded(e[i].symbol) ? 0 : e[i].freq;
    return sum;
}

// Decodes one symbol of `l` with the excluded symbols left out, or -1 for an
// escape (which excludes every entry taken part). The encoder codes `want`,
// or an escape when `want` is not among the entries taken part. The search
// stops at the symbol: the adaptive lists hold their likely symbols first.
// `sf`: the list's per-symbol frequencies, if it keeps them.
template <class Coder>
int codeList(Coder& coder, ColourList& l, ExclusionTable& ex, int want = -1, SymbolFreqs* sf = nullptr) {
    const std::uint32_t sum = sumNotExcluded(l, ex, sf);
    if (sum == 0) return -1;
    const std::uint32_t total = sum + l.escape;
    const ListEntry* e = l.entries;
    std::uint32_t lo = 0;
    std::uint32_t slot = 0;
    if constexpr (Coder::kDecoding) {
        // An excluded entry counts 0 and so never ends the search (lo stays
        // at most v): no branch on the exclusions, which follow no pattern.
        const std::uint32_t v = coder.target(total);
        for (; slot < l.used; ++slot) {
            const std::uint32_t f = ex.excluded(e[slot].symbol) ? 0 : e[slot].freq;
            if (lo + f > v) break;
            lo += f;
        }
    } else {
        for (; slot < l.used; ++slot) {
            const std::uint32_t f = ex.excluded(e[slot].symbol) ? 0 : e[slot].freq;
            if (e[slot].symbol == want && f > 0) break;
            lo += f;
        }
        if (slot == l.used && l.escape == 0) cannotCode("a colour is missing from a list without escape");
    }
    if (slot < l.used) {
        const std::uint32_t f = e[slot].freq;
        const int symbol = e[slot].symbol;
        promoteEntry(l, slot, 4, sf);
        coder.update(lo, f, total);
        return symbol;
    }
    // The entries taken part, excluded; entries already excluded stay so.
    for (std::uint32_t i = 0; i < l.used; ++i) ex.exclude(e[i].symbol);
    coder.update(sum, l.escape, total);
    return -1;
}

// ---- Neighbour records -----------------------------------------------------

inline void rescaleNeighbour(NeighbourRecord& r) {
    std::uint32_t sum = 0;
    for (auto& f : r.freq) {
        f = std::uint16_t(f - f / 2);
        sum += f;
    }
    r.total = std::uint16_t(sum);
    if (r.limit < 256 && r.countdown == 0) r.limit = 256;
    if (r.total > r.limit && r.step < 15) r.step = 15;
}

// `r` holds the plain counts gathered while it was new; it becomes its
// shared record's distribution scaled to about 21 plus the counts weighted
// by the step.
inline void seedNeighbour(NeighbourRecord& r, const NeighbourRecord& b) {
    std::uint32_t counts[5];
    for (int i = 0; i < 5; ++i) counts[i] = r.freq[i];
    const std::uint32_t k = b.step;
    r = b;
    r.countdown = std::uint8_t(8 * b.countdown);
    std::uint32_t sum = 0;
    for (int i = 0; i < 5; ++i) {
        const std::uint32_t share = b.total ? (21 * std::uint32_t(b.freq[i]) + b.total - 1) / b.total : 0;
        r.freq[i] = std::uint16_t(counts[i] * k + share);
        sum += r.freq[i];
    }
    r.total = std::uint16_t(sum);
}

// Decodes a symbol 0..4. The encoder is given the set of symbols that would
// do (bit s for symbol s) and codes the first of them with a non-zero
// frequency.
template <class Coder>
int codeNeighbour(Coder& coder, NeighbourRecord& r, unsigned acceptable = 0) {
    const std::uint32_t total = r.total;
    std::uint32_t lo = 0;
    int s = 0;
    if constexpr (Coder::kDecoding) {
        if (total == 0) throwReadError("context model: empty neighbour record");
        const std::uint32_t v = coder.target(total);
        // The symbol is the number of cumulative frequencies at or below v
        // (they only grow): counted without a branch on the search.
        const std::uint32_t c1 = r.freq[0], c2 = c1 + r.freq[1], c3 = c2 + r.freq[2], c4 = c3 + r.freq[3];
        s = int(c1 <= v) + int(c2 <= v) + int(c3 <= v) + int(c4 <= v);
        const std::uint32_t cum[5] = {0, c1, c2, c3, c4};
        lo = cum[s];
    } else {
        while (s < 5 && !((acceptable >> s) & 1 && r.freq[s] > 0)) lo += r.freq[s++];
        if (s == 5) cannotCode("the pixel's neighbour symbol has frequency 0 in its context");
    }
    const std::uint32_t f = r.freq[s];
    if (r.limit < total && (f + r.step + 8 < total || total > 16384)) rescaleNeighbour(r);
    r.freq[s] = std::uint16_t(r.freq[s] + r.step);
    r.total = std::uint16_t(r.total + r.step);
    coder.update(lo, f, total);
    return s;
}

// ---- Binary counters -----------------------------------------------------

inline void halveCounter(BitCounter& q) {
    q.c[0] = std::uint16_t(q.c[0] - q.c[0] / 2);
    q.c[1] = std::uint16_t(q.c[1] - q.c[1] / 2);
    if (q.limit < 16384) q.limit = std::uint16_t(q.limit + 64);
}

template <class Coder>
int codeBit(Coder& coder, std::uint32_t c0, std::uint32_t c1, int want) {
    if constexpr (!Coder::kDecoding) {
        if ((want ? c1 : c0) == 0) cannotCode("a decision of count 0");
    }
    return coder.bit(c0, c1, want);
}

template <class Coder>
int codeCounter(Coder& coder, BitCounter& q, int want = 0) {
    const std::uint32_t t = std::uint32_t(q.c[0]) + q.c[1];
    const int b = codeBit(coder, q.c[0], q.c[1], want);
    if (q.limit < t) halveCounter(q);
    q.c[b] = std::uint16_t(q.c[b] + 8);
    return b;
}

// x was used once (x.c[0] = first decision + 1, x.c[1] = 0): it takes the
// fallback's distribution scaled to 64.
inline void seedCounter(BitCounter& x, BitCounter& f) {
    const int i = x.c[0] == 2 ? 2 : 1;
    const std::uint32_t t = std::uint32_t(f.c[0]) + f.c[1];
    x.c[0] = std::uint16_t((64 * std::uint32_t(f.c[0]) + t - 64) / t);
    x.c[1] = std::uint16_t((64 * std::uint32_t(f.c[1]) + t - 64) / t);
    x.c[i - 1] = std::uint16_t(x.c[i - 1] + 4);
    x.limit = 512;
    if (f.c[i - 1] > 3) f.c[i - 1] = std::uint16_t(f.c[i - 1] - 3);
}

// A context counter x backed by a fallback counter f.
template <class Coder>
[[gnu::always_inline]] inline int decide(Coder& coder, BitCounter& x, BitCounter& f, int want = 0) {
    if (x.c[0] == 0) {
        const std::uint32_t t = std::uint32_t(f.c[0]) + f.c[1];
        const int b = codeBit(coder, f.c[0], f.c[1], want);
        if (f.limit < t) halveCounter(f);
        f.c[b] = std::uint16_t(f.c[b] + 8);
        x.c[0] = std::uint16_t(b + 1);
        return b;
    }
    if (x.c[1] == 0) seedCounter(x, f);
    const std::uint32_t t = std::uint32_t(x.c[0]) + x.c[1];
    const int b = codeBit(coder, x.c[0], x.c[1], want);
    if (x.limit < t) halveCounter(x);
    x.c[b] = std::uint16_t(x.c[b] + 8);
    f.c[b] = std::uint16_t(f.c[b] + (t < 136 ? 1 : 0));
    return b;
}

template <class Coder>
std::uint32_t codeUniform(Coder& coder, std::uint32_t n, std::uint32_t want = 0) {
    std::uint32_t v = want;
    if constexpr (Coder::kDecoding) v = coder.target(n);
    coder.update(v, 1, n);
    return v;
}

}  // namespace tqv::cm
