// The context-model method, written once for both directions. With a
// RangeDecoder the pixels come out of the stream; with a RangeEncoder the
// known image (as colour indices) drives every decision the decoder will
// take, and each model changes exactly as it does while decoding.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "methods/contextmodel/cm_models.h"
#include "methods/contextmodel/cm_state.h"

namespace tqv::cm {

// What the encoder codes: the colour table (ascending values) and, per row,
// the colour index of every pixel.
struct EncoderImage {
    bool bytePlane = false;
    std::vector<std::uint32_t> values;
    std::vector<std::uint16_t> indices;  // width x coded height
};

template <class Coder>
class CmCoder {
public:
    static constexpr bool kDecoding = Coder::kDecoding;

    CmCoder(ContextModelState& s, Coder& coder) : s_(s), c_(coder) {}

    // The colour table at the head of the section; switches to byte-plane
    // mode (height multiplied, depth 8) when it announces more than 8192
    // colours.
    void codeColourTable(const EncoderImage* enc) {
        std::uint32_t n = s_.depth <= 8 ? (1u << s_.depth) : 8193u;
        std::uint32_t want = 0;
        if constexpr (!kDecoding) want = enc->bytePlane ? 8192u : std::uint32_t(enc->values.size() - 1);
        s_.colourCount = int(codeUniform(c_, n, want)) + 1;
        if (s_.colourCount > kMaxColours) {
            s_.height *= (s_.depth + 7) / 8;
            s_.depth = 8;
            if constexpr (!kDecoding) want = std::uint32_t(enc->values.size() - 1);
            s_.colourCount = int(codeUniform(c_, 256, want)) + 1;
        }
        const int count = s_.colourCount;
        s_.reserveMemory(4 * std::uint64_t(count));
        s_.colourValues.assign(std::size_t(count), 0);
        std::uint32_t* values = s_.colourValues.data();
        ExclusionTable& ex = *s_.exclusion;
        if (s_.depth <= 8) {
            const int full = 1 << s_.depth;
            if (count >= full) {
                for (int i = 0; i < count; ++i) values[i] = std::uint32_t(i);
                return;
            }
            const std::uint32_t g = std::uint32_t(full - count + 1);
            ListEntry slots[256];
            ColourList gaps;
            gaps.makeFull(slots, g);
            gaps.limit = 19 * g;
            std::uint32_t prev = 0xFFFFFFFFu;
            for (int i = 0; i < count; ++i) {
                int gw = 0;
                if constexpr (!kDecoding) gw = int(enc->values[std::size_t(i)] - prev - 1);
                const int gap = codeList(c_, gaps, ex, gw);
                prev = prev + 1 + std::uint32_t(gap);
                values[i] = prev;
            }
            return;
        }
        const int b = (s_.depth + 7) / 8;
        std::vector<ListEntry> slots(std::size_t(4 * b) * 256);
        ColourList lists[16];
        for (int l = 0; l < 4 * b; ++l) lists[l].makeFull(slots.data() + std::size_t(l) * 256, 256);
        std::uint32_t prevByte0 = 0;
        for (int i = 0; i < count; ++i) {
            std::uint32_t wanted = 0;
            if constexpr (!kDecoding) wanted = enc->values[std::size_t(i)];
            std::uint32_t v = 0;
            std::uint32_t last = 0;
            for (int j = 0; j < b; ++j) {
                const std::uint32_t p = j == 0 ? (prevByte0 >> 7) & 1 : (last >> 6) & 3;
                const int byte = codeList(c_, lists[4 * j + p], ex, int((wanted >> (8 * j)) & 0xFF));
                last = std::uint32_t(byte);
                if (j == 0) prevByte0 = last;
                v |= last << (8 * j);
            }
            values[i] = v;
        }
    }

    // All rows. The decoder writes each finished row to `out` (rowBytes
    // apart); the encoder reads the wanted indices from `want`.
    void codeRows(std::uint8_t* out, std::size_t rowBytes, const std::uint16_t* want) {
        for (int y = 0; y < s_.height; ++y) {
            rowStart(y > 0);
            if constexpr (!kDecoding) want_ = want + std::size_t(y) * std::size_t(s_.width);
            int x = 0;
            while (x < s_.width) {
                const int n = step(x);
                finishPixel();
                x += n;
            }
            if constexpr (kDecoding) writeRow(out + std::size_t(y) * rowBytes);
        }
    }

private:
    ContextModelState& s_;
    Coder& c_;
    const std::uint16_t* want_ = nullptr;  // encoder: the current row's indices

    // The step in progress.
    std::uint16_t n_ = 0, w_ = 0, ne_ = 0, nw_ = 0;
    std::uint16_t* recent_ = nullptr;  // stored colours (see storedColour)
    std::uint16_t* pair_ = nullptr;

    // 1..4 for the first of N, W, NE, NW holding v, else 0. Found from the
    // four equalities at once: which of them holds follows no pattern, and
    // the answer is on the way to the pixel's context tables.
    int match(std::uint16_t v) const {
        static constexpr std::uint8_t kFirstSet[16] = {0, 1, 2, 1, 3, 1, 2, 1, 4, 1, 2, 1, 3, 1, 2, 1};
        const unsigned equal = unsigned(v == n_) | unsigned(v == w_) << 1 | unsigned(v == ne_) << 2 |
                               unsigned(v == nw_) << 3;
        return kFirstSet[equal];
    }

    void rowStart(bool rowBefore) {
        const int w = s_.width;
        if (rowBefore) {
            RowCell& m = s_.row[0][w];
            m.sameW = s_.row[0][w - 1].colour == 0;
            m.sameNW = s_.row[1][w - 1].colour == 0;
        }
        RowCell* oldest = s_.row[4];
        for (int k = 4; k > 0; --k) s_.row[k] = s_.row[k - 1];
        s_.row[0] = oldest;
        RowCell* r0 = s_.row[0];
        const RowCell* r1 = s_.row[1];
        r0[-1].sameNE = r1[0].colour == 0;
        r0[-1].sameNEE = r1[1].colour == 0;
        r0[-1].sameNEEE = r1[2].colour == 0;
        r0[-2].sameNEE = r1[0].colour == 0;
        r0[-2].sameNEEE = r1[1].colour == 0;
        r0[-3].sameNEEE = r1[0].colour == 0;
        s_.pos = 0;
        int a1 = 0, a2 = 0;
        for (int k = 0; k < 5; ++k) {
            a1 += s_.row[1][k].sameN;
            a2 += s_.row[2][k].sameN;
        }
        s_.vertAbove1 = std::uint8_t(a1 - 5);
        s_.vertAbove2 = std::uint8_t(a2 - 5);
        s_.horizLeft = 0;
        s_.vertLeft = 0;
    }

    void completeCell() {
        const int x = s_.pos;
        RowCell* r0 = s_.row[0] + x;
        const RowCell* r1 = s_.row[1] + x;
        const RowCell* r2 = s_.row[2] + x;
        const std::uint16_t c = r0[0].colour;
        r0[0].sameN = c == r1[0].colour;
        r0[0].sameW = c == r0[-1].colour;
        r0[0].sameNE = c == r1[1].colour;
        r0[0].sameNW = c == r1[-1].colour;
        r0[0].sameNEE = c == r1[2].colour;
        r0[0].sameNEEE = c == r1[3].colour;
        s_.pos = x + 1;
        s_.vertAbove1 = std::uint8_t(s_.vertAbove1 + r1[5].sameN - r1[-3].sameN);
        s_.vertAbove2 = std::uint8_t(s_.vertAbove2 + r2[5].sameN - r2[-3].sameN);
        s_.horizLeft = std::uint8_t(s_.horizLeft + r0[0].sameW - r0[-4].sameW);
        s_.vertLeft = std::uint8_t(s_.vertLeft + r0[0].sameN - r0[-7].sameN);
    }

    // The hash of a pixel's recent colours and pairs: N against the first
    // of W, NE, NW that differs from it (else WW), picked by selects from
    // the last back.
    std::uint32_t hashOf(std::uint16_t n, std::uint16_t w, std::uint16_t ne, std::uint16_t nw,
                         std::uint16_t ww) const {
        std::uint16_t c = ww;
        c = nw != n ? nw : c;
        c = ne != n ? ne : c;
        c = w != n ? w : c;
        return (std::uint32_t(s_.bitReverse[n]) - c) & 0xFFFF;
    }

    // The encoder knows the colours ahead: it fetches the hashed block of
    // the pixel kAhead columns on, the first of that pixel's chain of table
    // reads and else a cache miss. (Forced inline: alone the function has no
    // effect the compiler keeps, and its calls would be dropped.)
    static constexpr int kAhead = 3;
    [[gnu::always_inline]] void prefetchBlockAhead(int x) {
        const int a = x + kAhead;
        if (a + 1 >= s_.width) return;
        const RowCell* r1 = s_.row[1] + a;
        const std::uint32_t h = hashOf(r1[0].colour, want_[a - 1], r1[1].colour, r1[-1].colour, want_[a - 2]);
        __builtin_prefetch(s_.recentColours(h));
    }

    // The decoder learns the next pixel's hash with this pixel's colour: the
    // next pixel's hashed block is fetched as soon as the colour is known,
    // ahead of the model updates that come before the next pixel's reads.
    // (Past the row's end the cells read are the margin; a fetch there is
    // only wasted. Forced inline for the reason given above.)
    [[gnu::always_inline]] void prefetchAfter(int x, std::uint16_t colour) {
        const RowCell* r1 = s_.row[1] + x;
        __builtin_prefetch(s_.recentColours(
            hashOf(r1[1].colour, colour, r1[2].colour, r1[0].colour, s_.row[0][x - 1].colour)));
    }

    // One pixel, or a run ending in one; returns the pixels produced.
    int step(int x) {
        const RowCell* r0 = s_.row[0] + x;
        const RowCell* r1 = s_.row[1] + x;
        const RowCell* r2 = s_.row[2] + x;
        const RowCell* r3 = s_.row[3] + x;
        const RowCell* r4 = s_.row[4] + x;
        n_ = r1[0].colour;
        w_ = r0[-1].colour;
        ne_ = r1[1].colour;
        nw_ = r1[-1].colour;
        if constexpr (!kDecoding) prefetchBlockAhead(x);
        const int pattern = r1[0].sameW | r0[-1].sameN << 1 | (ne_ == nw_) << 2 | r1[1].sameW << 3 |
                            r0[-1].sameNEE << 4 | r0[-1].sameNE << 5;
        const int cls = s_.classOfPattern[pattern];

        const std::uint32_t h = hashOf(n_, w_, ne_, nw_, r0[-2].colour);
        recent_ = s_.recentColours(h);
        pair_ = s_.lastTwo(cls, h);

        const int shared = s_.sharedIndex[cls + 15 * match(colourOf(pair_[0])) + 75 * match(colourOf(pair_[1]))];
        NeighbourRecord& base = s_.sharedRecord(shared);

        int c1 = shared * 1024 + r0[-1].sameW + 2 * r0[-2].sameNEE + 4 * r0[-2].sameNEEE + 8 * r0[-2].sameNE +
                 16 * (s_.vertAbove1 == 0) + 32 * (s_.vertAbove2 == 0) + 64 * (s_.horizLeft == 0) +
                 128 * (s_.vertLeft == 0) + 256 * (r1[0].sameW & r2[0].sameW & r3[0].sameW & r4[0].sameW) +
                 512 * (r1[0].sameN & r2[0].sameN & r3[0].sameN & r4[0].sameN);
        std::uint16_t& e1 = s_.idTable1[std::size_t(c1)];
        if (idOf(e1) == 0xFFFF) e1 = storedId(std::uint32_t(s_.nextId1++));
        const std::uint32_t id1 = idOf(e1);

        const std::uint32_t c2 = 8 * id1 + 4 * r1[1].sameNW + 2 * r1[0].sameN + r0[-1].sameNEEE;
        std::uint16_t& e2 = s_.idTable23[c2];
        if (idOf(e2) == 0xFFFF) e2 = storedId(std::uint32_t(s_.nextId2++));
        const std::uint32_t id2 = idOf(e2);

        std::uint32_t ctx;
        if (s_.colourCount >= 32) {
            ctx = id2;
        } else {
            if (id2 >= (kIdTable23Size - kSecondLevelSize) / 16) {
                if constexpr (kDecoding) throwReadError("context model: second-level id beyond the third-level table");
                else cannotCode("second-level ids exceed the third-level table");
            }
            std::size_t e = kSecondLevelSize + 16 * std::size_t(id2) + (w_ & 15);
            if (idOf(s_.idTable23[e]) == 0xFFFF && s_.nextId3 > kThirdLevelFallback)
                e = kSecondLevelSize + 16 * std::size_t(id2) + 15;
            if (int(idOf(s_.idTable23[e])) >= s_.nextId3) s_.idTable23[e] = storedId(std::uint32_t(s_.nextId3++));
            ctx = idOf(s_.idTable23[e]);
        }
        NeighbourRecord& rec = s_.contextRecord(int(ctx));

        const bool run = r0[-1].sameW & r0[-1].sameN & r1[-1].sameW & r1[0].sameN & r1[0].sameW & r1[1].sameW &
                         r1[2].sameW & r1[3].sameW & r2[0].sameW & r2[1].sameW & r2[2].sameW & r2[3].sameW;
        if (run) {
            const int r = runMode(x);
            if (s_.outcome == 1) return r;
            candidates();
            return r + 1;
        }

        unsigned acceptable = 0;
        if constexpr (!kDecoding) {
            const std::uint16_t cur = want_[x];
            acceptable = unsigned(cur == n_) << 1 | unsigned(cur == w_) << 2 | unsigned(cur == ne_) << 3 |
                         unsigned(cur == nw_) << 4;
            if (acceptable == 0) acceptable = 1;
        }
        int sym;
        if (rec.total == 0) {
            sym = codeNeighbour(c_, base, acceptable);
            if (rec.freq[sym] > 0) rec.total = 1;
            rec.freq[sym] = std::uint16_t(rec.freq[sym] + 1);
        } else {
            if (rec.total == 1) seedNeighbour(rec, base);
            sym = codeNeighbour(c_, rec, acceptable);
            // While the countdown lasts the shared record learns too; as a
            // factor rather than a branch, as it ends at no foreseeable pixel.
            const unsigned more = rec.countdown > 0 ? 1u : 0u;
            rec.countdown = std::uint8_t(rec.countdown - more);
            base.total = std::uint16_t(base.total + more);
            base.freq[sym] = std::uint16_t(base.freq[sym] + more);
        }
        s_.outcome = sym;
        if (sym == 0) {
            candidates();
        } else {
            const std::uint16_t by[5] = {0, n_, w_, ne_, nw_};
            s_.row[0][x].colour = by[sym];
            if constexpr (kDecoding) prefetchAfter(x, by[sym]);
        }
        return 1;
    }

    // A run of the colour N (= W) at column x; sets outcome to the run flag.
    int runMode(int x) {
        RowCell* r0 = s_.row[0];
        const RowCell* r1 = s_.row[1];
        const RowCell* r2 = s_.row[2];
        const int rem = s_.width - x;
        int j = 1;
        int b = r2[x].sameN;
        while (j < rem && r1[x + j + 2].sameN && r1[x + j + 2].sameW) {
            b &= r2[x + j].sameN;
            ++j;
        }
        const int l = s_.runBits[std::size_t(j)];
        const int f = r2[x + j + 2].sameW & r2[x + j + 3].sameW;
        std::uint8_t& memory = s_.runMemory[n_];

        int flagWant = 0, lengthWant = 0;
        if constexpr (!kDecoding) {
            while (lengthWant < j && want_[x + lengthWant] == n_) ++lengthWant;
            flagWant = lengthWant == j;
        }
        const int flag = decide(c_, s_.runFlagCounters[8 * l + 4 * f + 2 * b + memory], s_.runFallback, flagWant);
        memory = std::uint8_t(flag);
        s_.outcome = flag;

        int r;
        if (flag == 1) {
            r = j;
        } else if (j == 1) {
            r = 0;
        } else {
            int v = 0;
            for (int q = l; q >= 0; --q) {
                if (v + (1 << q) >= j) continue;
                const int sel = (q == l) + (v == 0);
                if (codeCounter(c_, s_.runLengthCounters[16 * sel + q], (lengthWant >> q) & 1)) v += 1 << q;
            }
            r = v;
        }
        if (r > 0) r0[x + r - 1].colour = w_;
        if (r <= flag) return r;

        const int m = r - flag;
        for (int i = 0; i < m; ++i) r0[x + i] = RowCell{n_, 1, 1, 1, 1, 1, 1};
        pair_[1] = pair_[0];
        pair_[0] = storedColour(n_);
        if (m > 1) pair_[1] = storedColour(n_);
        const int xp = x + m;
        s_.pos = xp;
        int a1 = 0, a2 = 0, hl = 0, vl = 0;
        for (int k = xp - 3; k <= xp + 4; ++k) {
            a1 += r1[k].sameN;
            a2 += r2[k].sameN;
        }
        for (int k = xp - 4; k < xp; ++k) hl += r0[k].sameW;
        for (int k = xp - 7; k < xp; ++k) vl += r0[k].sameN;
        s_.vertAbove1 = std::uint8_t(a1 - 8);
        s_.vertAbove2 = std::uint8_t(a2 - 8);
        s_.horizLeft = std::uint8_t(hl - 4);
        s_.vertLeft = std::uint8_t(vl - 7);
        r0[xp - 1].sameNEE = n_ == r1[xp + 1].colour;
        r0[xp - 1].sameNEEE = n_ == r1[xp + 2].colour;
        return r;
    }

    // The candidate colours, then the escape chain, for the pixel at the
    // working position.
    void candidates() {
        const int x = s_.pos;
        RowCell* r0 = s_.row[0] + x;
        const RowCell* r1 = s_.row[1] + x;
        const RowCell* r2 = s_.row[2] + x;
        const RowCell* r3 = s_.row[3] + x;
        const RowCell* r4 = s_.row[4] + x;
        ExclusionTable& ex = *s_.exclusion;
        ex.takenMask = 0;
        ex.exclude(n_);
        ex.exclude(w_);
        ex.exclude(ne_);
        ex.exclude(nw_);
        ex.exclude(kNoColour);
        s_.escapeChain[0] = nullptr;

        std::uint16_t cur = 0;
        if constexpr (!kDecoding) cur = want_[x];

        alignas(16) const std::uint16_t cand[32] = {
            colourOf(pair_[0]),   colourOf(pair_[1]),   colourOf(recent_[0]), colourOf(recent_[1]),
            colourOf(recent_[2]), colourOf(recent_[3]), colourOf(recent_[4]), colourOf(recent_[5]),
            colourOf(recent_[6]), colourOf(recent_[7]), r0[-2].colour, r1[2].colour,  r2[1].colour,  r2[0].colour,
            r1[-2].colour, r2[-1].colour, r0[-3].colour, r1[3].colour,  r1[4].colour,  r0[-4].colour, r1[-3].colour,
            r2[2].colour,  r3[0].colour,  r2[-2].colour, r0[-5].colour, r3[1].colour,  r1[5].colour,  r4[0].colour,
            r0[-7].colour, r3[-1].colour, r1[7].colour,  r2[3].colour,
        };
        // Whether each candidate stands early in the lists of N, NE and W.
        const CandidateSlots early = s_.slotMasks(s_.adjacentColours[n_].entries, s_.adjacentColours[ne_].entries,
                                                  s_.adjacentColours[w_].entries, cand);
        // The candidates tested, in order, are the first of each colour that
        // is not excluded yet, less those the filters below leave out: a
        // later candidate of a colour that was left out (or tested and
        // refused) is left out too, as the filters depend on the colour and
        // only grow stricter along the list. So the set is known before the
        // first decision. Every candidate's colour is excluded on the way;
        // those left out are released again if the decisions escape.
        std::uint32_t fresh = 0;
#pragma GCC unroll 32
        for (int i = 0; i < 32; ++i) fresh |= std::uint32_t(ex.take(cand[i])) << i;
        std::uint32_t tested = fresh;
        // Candidates 7..9 need a repeat (from 10 on each has one: itself).
        for (int i = 7; i <= 9; ++i) tested &= ~(std::uint32_t(kernels::repeatWeight(cand, cand[i]) == 0) << i);
        // From 15 on, one of three list tests must hold: the candidate early
        // in the lists of N or NE, or W early in the candidate's own list.
        std::uint32_t wInJs = 0;
        for (std::uint32_t t = tested & ~(0x7FFFu | early.n | early.ne); t != 0; t &= t - 1) {
            const int i = __builtin_ctz(t);
            wInJs |= std::uint32_t(inFirstSlots<10>(s_.adjacentColours[cand[i]], w_)) << i;
        }
        tested &= 0x7FFFu | early.n | early.ne | wInJs;

        for (std::uint32_t t = tested; t != 0; t &= t - 1) {
            const int i = __builtin_ctz(t);
            const std::uint16_t jc = cand[i];
            const int k = kernels::repeatWeight(cand, jc) + 8 * int((early.n >> i) & 1);
            const bool wInJ = inFirstSlots<10>(s_.adjacentColours[jc], w_);
            const int m = int((early.ne >> i) & 1) + 2 * int(wInJ) + 4 * int((early.w >> i) & 1);
            const int bit = decide(c_, s_.candidateCounters[std::size_t(128 * i + k + m)],
                                   s_.candidateFallbacks[m + 8 * (i > 9)], int(jc == cur));
            if (bit) {
                r0[0].colour = jc;
                if constexpr (kDecoding) prefetchAfter(x, jc);
                s_.hitIndex = i;
                return;
            }
        }
        for (std::uint32_t t = fresh & ~tested; t != 0; t &= t - 1) ex.release(cand[__builtin_ctz(t)]);
        ex.taken = cand;
        ex.takenMask = tested;
        s_.hitIndex = 32;

        s_.escapeChain[0] = &s_.adjacentColours[w_];
        s_.escapeChain[1] = &s_.verticalColours[n_];
        for (int p = s_.chainPosition;; ++p) {
            s_.chainPosition = p;
            if (p >= 3) {
                if constexpr (kDecoding) throwReadError("context model: every colour list escaped");
                else cannotCode("every colour list escaped");
            }
            ColourList& list = *s_.escapeChain[p];
            if (list.used == 0) continue;
            const int v = codeList(c_, list, ex, cur, &list == &s_.allColours ? &s_.allColourFreqs : nullptr);
            if (v >= 0) {
                r0[0].colour = std::uint16_t(v);
                if constexpr (kDecoding) prefetchAfter(x, std::uint16_t(v));
                return;
            }
        }
    }

    void finishPixel() {
        const std::uint16_t cur = s_.row[0][s_.pos].colour;
        auto& adj = s_.adjacentColours;
        auto& vert = s_.verticalColours;
        const int outcome = s_.outcome;
        if (outcome != 1 && outcome != 2) {
            if (outcome >= 3) {
                if (ne_ != nw_) bumpList(adj[w_], cur, 1, Absent::keep);
            } else {
                if (s_.chainPosition == 0 && s_.escapeChain[0] == nullptr) {
                    bumpList(adj[w_], cur, 2 + (s_.hitIndex > 3), Absent::evict);
                } else if (s_.chainPosition == 0) {
                    bumpList(adj[n_], cur, 3, Absent::evict);
                    bumpList(adj[cur], w_, 2, Absent::evict);
                    bumpList(vert[n_], cur, 4, Absent::evict);
                    bumpList(vert[cur], n_, 2, Absent::evict);
                } else {
                    bumpList(adj[n_], cur, 3, Absent::evict);
                    bumpList(adj[cur], w_, 2, Absent::evict);
                    bumpList(adj[cur], n_, 1, Absent::keep);
                    bumpList(vert[cur], n_, 2, Absent::evict);
                    for (int p = s_.chainPosition - 1; p >= 0; --p) addToList(*s_.escapeChain[p], cur);
                    s_.chainPosition = 0;
                }
                s_.exclusion->next(s_.colourCount);
            }
            kernels::moveToFront(recent_, storedColour(cur));
        }
        pair_[1] = pair_[0];
        pair_[0] = storedColour(cur);
        completeCell();
    }

    void writeRow(std::uint8_t* out) const {
        if (s_.width == 0) return;  // no pixels, and no row to write into
        const RowCell* r0 = s_.row[0];
        const std::uint32_t* values = s_.colourValues.data();
        const int w = s_.width;
        const int depth = s_.depth;
        if (depth < 8) {
            const std::uint32_t mask = (1u << depth) - 1;
            int p = 0;
            std::uint8_t* o = out - 1;
            for (int x = 0; x < w; ++x) {
                const std::uint32_t v = values[r0[x].colour] & mask;
                p -= depth;
                if (p < 0) {
                    p = 8 - depth;
                    *++o = std::uint8_t(v << p);
                } else {
                    *o = std::uint8_t(*o | (v << p));
                }
            }
            return;
        }
        const int bytes = (depth + 7) / 8;
        for (int x = 0; x < w; ++x) {
            const std::uint32_t v = values[r0[x].colour];
            for (int k = 0; k < bytes; ++k) *out++ = std::uint8_t(v >> (8 * k));
        }
    }
};

}  // namespace tqv::cm
