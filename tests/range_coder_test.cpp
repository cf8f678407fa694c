/*
 * Runs the range coder and the bit fields around its sections through encoder and decoder and
 * checks that both ends stay in step. The template traffic serves both sides: encoding records the
 * values it draws, and decoding replays the same random sequence and compares with that record.
 * extremeOps instead lists its operations beforehand, and its test calls the coder directly and
 * also checks where sections end. In both tests the reader must repeat the writer's calls in the
 * same order with the same counts, because these are not stored in the bytes.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/decode_context.h"
#include "entropy/adaptive_models.h"

namespace tqv {
namespace {

// Mixed traffic through one section: frequency-table symbols of many shapes,
// binary decisions with extreme counts, bucket values with training, and
// seven-symbol models through rescales; then bit fields behind the section.
template <class Ctx>
void traffic(Ctx& ctx, std::mt19937& rng, std::vector<int>& values, std::size_t& k) {
    auto& c = ctx.coder();
    // The argument is evaluated on both sides, so the decoder makes the same rng draws and stays
    // in step. It then gets 0 instead of the value, so a right answer has to come from the coded
    // bytes.
    auto next = [&](int v) -> int {
        if constexpr (Ctx::kDecoding) {
            (void)v;
            return 0;
        } else {
            values.push_back(v);
            return v;
        }
    };
    // A failed ASSERT leaves just this lambda: traffic goes on, and k is not advanced.
    auto check = [&](int got) {
        if constexpr (Ctx::kDecoding) {
            ASSERT_LT(k, values.size());
            ASSERT_EQ(got, values[k]) << "symbol " << k;
        }
        ++k;
    };
    ctx.params.fastFlag = true;
    ctx.params.channelMode = 1;
    ctx.openSection();
    // These models adapt as they code, so encoder and decoder must start them alike and use them
    // in the same order.
    SevenSymbolModel seven[4];
    for (auto& m : seven) m.init();
    for (int i = 0; i < 20000; ++i) {
        int kind = int(rng() % 4);
        if (kind == 0) {
            std::uint32_t c0 = 1 + rng() % 65535, c1 = 1 + (rng() % 3 == 0 ? rng() % 3 : rng() % 65535);
            // The modulus runs from 2 to 4, so unlikely bits turn up often: c0 = 60000 and c1 = 1
            // give 3 / 60002 = 0 and a modulus of 2, and the bit is 1 half the time.
            int want = next(int(rng() % (1 + c1 * 3 / (c0 + c1 + 1) + 1)) & 1);
            check(c.bit(c0, c1, want));
        } else if (kind == 1) {
            int idx = int(rng() % 1024);
            int want = next(int(rng() % 128) >> (rng() % 7));
            check(codeValue(c, ctx.buckets[idx], ctx.buckets.params(), want));
            // Trains a neighbouring bucket, with index 1023 wrapping to 0, on a value that is not
            // coded; both sides draw it from rng, so their tables stay equal.
            trainValue(ctx.buckets[(idx + 1) % 1024], int(rng() % 128), ctx.buckets.params());
        } else if (kind == 2) {
            SevenSymbolModel& m = seven[rng() % 4];
            // Symbol 0 comes about 5 times in 7 (2/3 + 1/3 * 1/7), which skews the model.
            int want = next(rng() % 3 == 0 ? int(rng() % 7) : 0);
            check(codeSymbol(c, m, want));
        } else {
            // A flat table with a large total.
            std::uint32_t total = 1 + rng() % 60000;
            std::uint32_t sym = std::uint32_t(next(int(rng() % total)));
            if constexpr (Ctx::kDecoding) {
                // With a frequency of 1 per symbol the target is the symbol itself, so it also
                // serves as the low bound for update.
                std::uint32_t t = c.target(total);
                c.update(t, 1, total);
                check(int(t));
            } else {
                c.update(sym, 1, total);
                check(int(sym));
            }
        }
    }
    ctx.closeSection();
}

TEST(RangeCoder, RoundTripThroughSections) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        std::vector<std::uint8_t> bytes;
        std::vector<int> values;
        std::size_t ke = 0, kd = 0;
        {
            EncodeContext enc(bytes);
            // Three bits first, so the section does not open on a byte boundary.
            enc.writer.writeBits(5, 3);
            std::mt19937 rng(seed);
            traffic(enc, rng, values, ke);
            enc.writer.writeBits(0x2AB, 10);
            std::mt19937 rng2(seed + 100);
            traffic(enc, rng2, values, ke);
            enc.writer.writeBits(0x3FFFFFFF, 30);
            enc.writer.finish();
        }
        DecodeContext dec;
        dec.reader.reset(bytes.data(), bytes.size());
        EXPECT_EQ(dec.reader.readBits(3), 5u);
        std::mt19937 rng(seed);
        traffic(dec, rng, values, kd);
        EXPECT_EQ(dec.reader.readBits(10), 0x2ABu);
        std::mt19937 rng2(seed + 100);
        traffic(dec, rng2, values, kd);
        EXPECT_EQ(dec.reader.readBits(30), 0x3FFFFFFFu);
        EXPECT_TRUE(dec.reader.consumedExactly()) << dec.reader.cursor() << " of " << bytes.size();
    }
}


// Extreme shapes: the largest totals the coder takes, the rarest symbol of a
// skewed table, binary decisions with counts (1, 65535) both ways, long runs
// of near-certain symbols (pending 0xFF bytes and carries), empty sections;
// every section ends exactly on the closing marker the encoder wrote.
struct Op {
    int kind;                 // 0: table symbol, 1: binary decision
    std::uint32_t a, b, c;    // table: lo, freq, total; decision: c0, c1, bit
};

std::vector<Op> extremeOps(std::mt19937& rng) {
    std::vector<Op> ops;
    const std::uint32_t totals[] = {1, 2, 65535, 65536, 1u << 20, (1u << 23) - 1, 1u << 23};
    for (int i = 0; i < 6000; ++i) {
        const int shape = int(rng() % 6);
        if (shape == 0) {
            std::uint32_t t = totals[rng() % 7];
            std::uint32_t lo = rng() % t;
            ops.push_back({0, lo, 1, t});
        } else if (shape == 1) {  // skewed: [1, t - 1], mostly the likely one
            // Starts at index 2 because the skew needs a large total. The rare symbol owns [0, 1)
            // and comes once in 8 draws; the likely one owns [1, t).
            std::uint32_t t = totals[2 + rng() % 5];
            bool rare = rng() % 8 == 0;
            ops.push_back({0, rare ? 0u : 1u, rare ? 1u : t - 1, t});
        } else if (shape == 2) {  // near-certain decisions in long runs
            std::uint32_t n = 1 + rng() % 200;
            for (std::uint32_t k = 0; k < n; ++k) ops.push_back({1, 65535, 1, 0});
        } else if (shape == 3) {
            std::uint32_t n = 1 + rng() % 200;
            for (std::uint32_t k = 0; k < n; ++k) ops.push_back({1, 1, 65535, 1});
        } else if (shape == 4) {  // the unlikely side
            bool zero = rng() % 2;
            ops.push_back({1, zero ? 1u : 65535u, zero ? 65535u : 1u, zero ? 0u : 1u});
        } else {
            ops.push_back({1, 1, 1, std::uint32_t(rng() % 2)});
        }
    }
    return ops;
}

TEST(RangeCoder, ExtremeShapesAndSectionEnds) {
    for (unsigned seed = 7; seed <= 10; ++seed) {
        std::mt19937 rng(seed);
        std::vector<std::vector<Op>> sections;
        // Section 2 stays empty, so opening and closing with nothing coded is covered.
        for (int s = 0; s < 4; ++s) sections.push_back(s == 2 ? std::vector<Op>{} : extremeOps(rng));
        std::vector<std::uint8_t> bytes;
        std::vector<std::size_t> ends;
        {
            EncodeContext enc(bytes);
            for (std::size_t s = 0; s < sections.size(); ++s) {
                // Widths 1, 4, 7 and 10 each have room for s and open the sections at different
                // bit positions.
                enc.writer.writeBits(std::uint32_t(s), int(1 + s * 3));  // odd alignments in between
                enc.openSection();
                for (const Op& op : sections[s]) {
                    if (op.kind == 0) enc.range.encode(op.a, op.b, op.c);
                    else enc.range.encodeBit(op.a, op.b, int(op.c));
                }
                enc.closeSection();
                ASSERT_EQ(bytes.back(), kSectionMarker);
                ends.push_back(bytes.size());
            }
            enc.writer.writeBits(0x155, 9);
            enc.writer.finish();
        }
        DecodeContext dec;
        dec.reader.reset(bytes.data(), bytes.size());
        for (std::size_t s = 0; s < sections.size(); ++s) {
            ASSERT_EQ(dec.reader.readBits(int(1 + s * 3)), s);
            dec.openSection();
            std::size_t k = 0;
            for (const Op& op : sections[s]) {
                if (op.kind == 0) {
                    std::uint32_t t = dec.range.decodeTarget(op.c);
                    // decodeTarget may return any point of the symbol's range, so the test is lo
                    // <= t < lo + freq; decodeUpdate must then get the same triple that was
                    // encoded.
                    ASSERT_TRUE(t >= op.a && t < op.a + op.b) << "section " << s << " op " << k;
                    dec.range.decodeUpdate(op.a, op.b, op.c);
                } else {
                    ASSERT_EQ(dec.range.decodeBit(op.a, op.b), int(op.c)) << "section " << s << " op " << k;
                }
                ++k;
            }
            dec.closeSection();
            // The decoder must stop right after the marker, or the bit field that follows would be
            // read from the wrong place.
            EXPECT_EQ(dec.reader.cursor(), ends[s]) << "section " << s;
        }
        EXPECT_EQ(dec.reader.readBits(9), 0x155u);
        EXPECT_TRUE(dec.reader.consumedExactly());
    }
}

}  // namespace
}  // namespace tqv
