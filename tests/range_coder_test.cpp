#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "archive/decode_context.h"
#include "entropy/adaptive_models.h"

namespace tqv {
namespace {

// Mixed traffic through one section: frequency-table symbols of many shapes,
// binary decisions with extreme counts, bucket values with training, and
// seven-symbol models through rescales; then bit fields behind the section.
template <class Ctx>
void traffic(Ctx& ctx, std::mt19937& rng, std::vector<int>& values, std::size_t& k) {
    auto& c = ctx.coder();
    auto next = [&](int v) -> int {
        if constexpr (Ctx::kDecoding) {
            (void)v;
            return 0;
        } else {
            values.push_back(v);
            return v;
        }
    };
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
    SevenSymbolModel seven[4];
    for (auto& m : seven) m.init();
    for (int i = 0; i < 20000; ++i) {
        int kind = int(rng() % 4);
        if (kind == 0) {
            std::uint32_t c0 = 1 + rng() % 65535, c1 = 1 + (rng() % 3 == 0 ? rng() % 3 : rng() % 65535);
            int want = next(int(rng() % (1 + c1 * 3 / (c0 + c1 + 1) + 1)) & 1);
            check(c.bit(c0, c1, want));
        } else if (kind == 1) {
            int idx = int(rng() % 1024);
            int want = next(int(rng() % 128) >> (rng() % 7));
            check(codeValue(c, ctx.buckets[idx], ctx.buckets.params(), want));
            trainValue(ctx.buckets[(idx + 1) % 1024], int(rng() % 128), ctx.buckets.params());
        } else if (kind == 2) {
            SevenSymbolModel& m = seven[rng() % 4];
            int want = next(rng() % 3 == 0 ? int(rng() % 7) : 0);
            check(codeSymbol(c, m, want));
        } else {
            // A flat table with a large total.
            std::uint32_t total = 1 + rng() % 60000;
            std::uint32_t sym = std::uint32_t(next(int(rng() % total)));
            if constexpr (Ctx::kDecoding) {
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

}  // namespace
}  // namespace tqv
