// The vector kernels of the hot loops give what the portable kernels give,
// on random inputs that reach their edges (short and long moves, table ends,
// row tails, every lane). A build of the portable kernels alone has nothing
// to compare and skips; the conformance vectors cover it instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "codec/decode_context.h"
#include "methods/contextmodel/cm_kernels.h"
#include "methods/match/match_kernels.h"
#include "methods/mode1/mode1_kernels.h"
#include "methods/mode2/mode2_kernels.h"

namespace tqv {
namespace {

#if TQV_KERNELS_SSE2

// A rank table (with its 16 spare entries) of decreasing frequencies.
std::vector<match::RankEntry> rankTable(std::mt19937& rng) {
    std::vector<match::RankEntry> e(256 + 16);
    int f = int(rng() % 256);
    const int used = int(rng() % 257);
    for (int k = 0; k < 256 + 16; ++k) {
        if (k < used && f > 0 && rng() % 3 == 0) f -= int(rng() % 4);
        e[std::size_t(k)] = {std::uint8_t(k < used ? std::max(f, 1) : 0), std::uint8_t(rng())};
    }
    return e;
}

bool same(const std::vector<match::RankEntry>& a, const std::vector<match::RankEntry>& b) {
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(match::RankEntry)) == 0;
}

TEST(VectorKernels, MatchRankTables) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 3000; ++trial) {
        const std::vector<match::RankEntry> start = rankTable(rng);
        // Moves of every length up to past the short form's 16.
        const int i = int(rng() % 256);
        const int j = std::max(0, i - int(rng() % 48));
        std::vector<match::RankEntry> p = start, v = start;
        match::portable::moveUp(p.data(), j, i);
        match::sse2::moveUp(v.data(), j, i);
        // The spare entries may be rewritten, with the values they hold.
        ASSERT_TRUE(same(p, v)) << "moveUp " << j << ".." << i;

        p = start, v = start;
        ASSERT_EQ(match::portable::halve(p.data()), match::sse2::halve(v.data()));
        ASSERT_TRUE(same(p, v)) << "halve";

        const std::int32_t x = std::int32_t(rng() % 40000) - 100;
        ASSERT_EQ(match::portable::spreadOf(start.data(), x), match::sse2::spreadOf(start.data(), x)) << x;

        std::vector<std::uint8_t> ap(256), av;
        for (auto& c : ap) c = std::uint8_t(rng());
        av = ap;
        match::portable::halveAbove(ap.data());
        match::sse2::halveAbove(av.data());
        ASSERT_EQ(ap, av);
    }
}

TEST(VectorKernels, ContextModelCandidates) {
    std::mt19937 rng(4);
    alignas(16) std::uint16_t cand[32];
    cm::ListEntry slots[16];
    for (int trial = 0; trial < 20000; ++trial) {
        // Few distinct colours, so that hits are common.
        const unsigned spread = trial % 2 ? 8 : 8193;
        for (auto& c : cand) c = std::uint16_t(rng() % spread);
        for (auto& s : slots) s = {std::uint16_t(rng() % spread), std::uint8_t(rng()), 0};
        const std::uint16_t c = std::uint16_t(rng() % spread);
        // c, or (half of the time) one of the candidates, so that each
        // candidate position is hit.
        const std::uint16_t r = trial % 4 < 2 ? c : cand[rng() % 32];
        ASSERT_EQ(cm::portable::repeatWeight(cand, r), cm::sse2::repeatWeight(cand, r));
        ASSERT_EQ(cm::portable::slotMask<4>(slots, cand), cm::sse2::slotMask<4>(slots, cand));
        ASSERT_EQ(cm::portable::slotMask<6>(slots, cand), cm::sse2::slotMask<6>(slots, cand));
        ASSERT_EQ(cm::portable::slotMask<10>(slots, cand), cm::sse2::slotMask<10>(slots, cand));
        const std::uint32_t used = rng() % 17;
        ASSERT_EQ(cm::portable::findSymbol(slots, used, c), cm::sse2::findSymbol(slots, used, c)) << used;
        // Frequencies in runs, so that moves stop in every lane and at the front.
        cm::ListEntry sorted[16];
        for (int k = 0; k < 16; ++k) sorted[k] = {slots[k].symbol, std::uint8_t(200 - 12 * k + int(rng() % 3) * 6), 0};
        const std::uint8_t f = std::uint8_t(rng() % 230);
        ASSERT_EQ(cm::portable::passSmaller(sorted, used % 16, f), cm::sse2::passSmaller(sorted, used % 16, f));
        std::uint16_t recentP[8], recentV[8];
        for (int k = 0; k < 8; ++k) recentP[k] = recentV[k] = cand[k];
        cm::portable::moveToFront(recentP, r);
        cm::sse2::moveToFront(recentV, r);
        ASSERT_TRUE(std::equal(recentP, recentP + 8, recentV));
        ASSERT_EQ(cm::portable::inFirstSlots<1>(slots, c), cm::sse2::inFirstSlots<1>(slots, c));
        ASSERT_EQ(cm::portable::inFirstSlots<3>(slots, c), cm::sse2::inFirstSlots<3>(slots, c));
        ASSERT_EQ(cm::portable::inFirstSlots<4>(slots, c), cm::sse2::inFirstSlots<4>(slots, c));
        ASSERT_EQ(cm::portable::inFirstSlots<6>(slots, c), cm::sse2::inFirstSlots<6>(slots, c));
        ASSERT_EQ(cm::portable::inFirstSlots<10>(slots, c), cm::sse2::inFirstSlots<10>(slots, c));
        ASSERT_EQ(cm::portable::inFirstSlots<16>(slots, c), cm::sse2::inFirstSlots<16>(slots, c));
    }
}

template <int kOthers>
void compareGather(std::mt19937& rng) {
    for (int width = 1; width <= 41; ++width) {
        std::vector<mode1::Entry> store(5 * mode1::rowEntries(width));
        for (auto& e : store) e = {std::uint8_t(rng()), std::uint8_t(rng() % 3 == 0 ? 0 : rng() % 256)};
        const mode1::Entry* rows[5];
        for (int r = 0; r < 5; ++r) rows[r] = store.data() + std::size_t(r) * mode1::rowEntries(width) + mode1::kRowLead;
        std::vector<std::int32_t> p(static_cast<std::size_t>(width)), v(p);
        mode1::portable::gatherAbove<kOthers>(rows, p.data(), width);
        mode1::sse2::gatherAbove<kOthers>(rows, v.data(), width);
        ASSERT_EQ(p, v) << "width " << width << ", " << kOthers << " channels before";
    }
}

TEST(VectorKernels, Mode1RowsAbove) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 50; ++trial) {
        compareGather<0>(rng);
        compareGather<1>(rng);
        compareGather<2>(rng);
    }
}

// Symbols coded through stored models by each kernel: the same bytes and
// models, and each kernel decodes the bytes back to the symbols.
TEST(VectorKernels, Mode1SymbolCoding) {
    std::mt19937 rng(6);
    constexpr int kModels = 8;
    std::vector<int> symbols(30000), model(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        model[i] = int(rng() % kModels);
        symbols[i] = rng() % 4 == 0 ? int(rng() % 7) : model[i] % 3;
    }
    auto encode = [&](auto code, std::vector<SevenSymbolModel>& m) {
        std::vector<std::uint8_t> out;
        EncodeContext ctx(out);
        ctx.range.start(ctx.writer);
        for (std::size_t i = 0; i < symbols.size(); ++i) code(ctx.range, m[std::size_t(model[i])], symbols[i]);
        ctx.range.finish();
        ctx.writer.finish();
        return out;
    };
    std::vector<SevenSymbolModel> mp(kModels), mv(kModels);  // zero: fresh models
    const std::vector<std::uint8_t> bp = encode(
        [](RangeEncoder& c, SevenSymbolModel& m, int s) { return mode1::portable::codeStored(c, m, s); }, mp);
    const std::vector<std::uint8_t> bv = encode(
        [](RangeEncoder& c, SevenSymbolModel& m, int s) { return mode1::sse2::codeStored(c, m, s); }, mv);
    ASSERT_EQ(bp, bv);
    ASSERT_EQ(std::memcmp(mp.data(), mv.data(), sizeof(SevenSymbolModel) * kModels), 0);

    auto decode = [&](auto code) {
        std::vector<SevenSymbolModel> m(kModels);
        DecodeContext ctx;
        ctx.reader.reset(bp.data(), bp.size());
        ctx.range.start(ctx.reader);
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            const mode1::CodedSymbol got = code(ctx.range, m[std::size_t(model[i])]);
            if (got.symbol != symbols[i]) return false;
        }
        return std::memcmp(m.data(), mp.data(), sizeof(SevenSymbolModel) * kModels) == 0;
    };
    EXPECT_TRUE(decode([](RangeDecoder& c, SevenSymbolModel& m) { return mode1::portable::codeStored(c, m, 0); }));
    EXPECT_TRUE(decode([](RangeDecoder& c, SevenSymbolModel& m) { return mode1::sse2::codeStored(c, m, 0); }));
}

// The directional activities summed two records at a time give the scalar
// sums, for gradients and accumulators of any size and sign.
TEST(VectorKernels, Mode2Directions) {
    using namespace mode2;
    std::mt19937 rng(9);
    std::vector<PixelRecord> rows(5 * 16);
    for (int trial = 0; trial < 2000; ++trial) {
        for (PixelRecord& r : rows) {
            r.gradW = std::int16_t(rng());
            r.gradN = std::int16_t(rng());
            r.gradNW = std::int16_t(rng());
            r.gradNE = std::int16_t(rng());
            if (trial % 2) r.gradW &= 0xFFF, r.gradN &= 0xFFF, r.gradNW &= 0xFFF, r.gradNE &= 0xFFF;
        }
        const PixelRecord* C = rows.data() + 8;
        const PixelRecord* N = C + 16;
        const PixelRecord* NN = N + 16;
        const PixelRecord* NNN = NN + 16;
        CrossActivity A;
        A.nw = int(rng() % 100000), A.ne = -int(rng() % 100000), A.w = int(rng() % 7), A.n = int(rng() % 100000);
        const Directions v = sse2::directions(C, N, NN, NNN, A);
        const Directions s = portable::directions(C, N, NN, NNN, A);
        ASSERT_EQ(v.w, s.w);
        ASSERT_EQ(v.n, s.n);
        ASSERT_EQ(v.nw, s.nw);
        ASSERT_EQ(v.ne, s.ne);
    }
}

#else

TEST(VectorKernels, Compared) { GTEST_SKIP() << "this build has the portable kernels only"; }

#endif

// The candidates' list tests of this processor's kernel match the portable
// ones, with list words of frequency that equal a symbol.
TEST(VectorKernels, ContextModelCandidateSlots) {
    const cm::SlotMasksKernel kernel = cm::slotMasksKernel(CpuFeatures::detect());
    if (kernel == cm::slotMasksPortable) GTEST_SKIP() << "the portable kernels only in this build";
    std::mt19937 rng(7);
    alignas(16) std::uint16_t cand[32];
    cm::ListEntry lists[3][16];
    for (int trial = 0; trial < 20000; ++trial) {
        const unsigned spread = trial % 2 ? 8 : 8193;
        for (auto& c : cand) c = std::uint16_t(rng() % spread);
        for (auto& l : lists)
            for (auto& e : l) e = {std::uint16_t(rng() % spread), std::uint8_t(rng() % spread), 0};
        const cm::CandidateSlots p = cm::slotMasksPortable(lists[0], lists[1], lists[2], cand);
        const cm::CandidateSlots v = kernel(lists[0], lists[1], lists[2], cand);
        ASSERT_EQ(p.n, v.n);
        ASSERT_EQ(p.ne, v.ne);
        ASSERT_EQ(p.w, v.w);
    }
}

// The eight-lane spreading trains the same cells by the same amounts as the
// portable form, from tables of cells at every shift and count, for contexts
// of every activity and prediction class, both signs and several dead zones.
TEST(VectorKernels, Mode2BiasSpreading) {
    using namespace mode2;
    const SpreadKernel vector = spreadKernel(CpuFeatures::detect());
    if (vector == spreadPortable) GTEST_SKIP() << "no vector spreading in this build or on this processor";
    std::mt19937 rng(5);
    for (int level : {0, 3, 15}) {
        Mode2Channel vec, sca;
        initChannel(vec, 4, 0, 0, level);
        initChannel(sca, 4, 0, 0, level);
        vec.spread = vector;
        sca.spread = spreadPortable;
        const std::size_t cells = std::size_t(kBiasStages) * kBiasCells;
        for (std::size_t i = 0; i < cells; ++i) {
            BiasCell& c = vec.biasTables[i];
            c.shift = std::uint8_t(5 + rng() % 4);
            c.count = std::uint8_t(rng() % 4 == 0 ? 0 : rng() % 200);
            c.value = std::int16_t(rng());
        }
        std::memcpy(sca.biasTables, vec.biasTables, cells * sizeof(BiasCell));
        for (int step = 0; step < 4000; ++step) {
            // Mostly a few hot contexts, so cells are trained again and again.
            const int value16 = int(rng() % 4096);
            for (int s = 0; s < kBiasStages; ++s) {
                const int h = step % 3 == 0 ? int(rng() % kBiasCells) : int(rng() % 64) * 0x1F7 % kBiasCells;
                vec.biasContext[s] = sca.biasContext[s] = h;
                int p = value16 + int(rng() % 301) - 150;
                // Some predictions near the ends of the 32-bit range, where the errors wrap.
                if (step % 7 == 0) p = (rng() % 2 ? INT32_MIN : INT32_MAX - 8191) + int(rng() % 8192);
                vec.stagePrediction[s] = sca.stagePrediction[s] = p;
                vec.stageCorrection[s] = sca.stageCorrection[s] = int(rng() % 2001) - 1000;
            }
            updateBias(vec, value16);
            updateBias(sca, value16);
        }
        ASSERT_EQ(std::memcmp(vec.biasTables, sca.biasTables, cells * sizeof(BiasCell)), 0) << "level " << level;
    }
}

}  // namespace
}  // namespace tqv
