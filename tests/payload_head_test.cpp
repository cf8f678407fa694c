#include <gtest/gtest.h>

#include <vector>

#include "payload/payload.h"
#include "common/tqv_error.h"
#include "tests/test_support.h"

namespace tqv {
namespace {

DecodeParams paramsFor(std::uint8_t format) {
    DecodeParams p;
    p.channelCount = ((format & kFormatBppMask) + 7) / 8;
    return p;
}

using testsupport::planEntry;

using testsupport::messageOf;

// The head's layout by format: whether the remap level is there, the width of
// the entries and their optional bytes; written, then read back.
TEST(PayloadHead, LayoutByFormat) {
    struct Case {
        std::uint8_t format;
        int level;
        std::vector<PlanEntry> entries;
        std::size_t bits;
    };
    const Case cases[] = {
        {24, 9, {planEntry(0, 1), planEntry(1, 0), planEntry(2, 3)}, 4 + 18},
        {24, 3, {planEntry(2, 1, true, true, 200, -64, 191), planEntry(0, 2), planEntry(1, 0, false, true, 5)}, 4 + 18 + 24 + 8},
        {16, 0, {planEntry(1, 1), planEntry(0, 2)}, 12},
        {16, 0, {planEntry(1, 1, false, true, 1), planEntry(0, 2, true, true, 2)}, 12 + 8 + 8},
        {0x48, 15, {planEntry(0, 1, true)}, 4 + 6},
        {0x88, 0, {planEntry(0, 0, false, true, 77)}, 6 + 8},
        {7, 0, {planEntry(0, 1)}, 6},
        {32, 1, {planEntry(3, 0, false, true, 9, 1, 2, 3), planEntry(0, 1), planEntry(2, 1), planEntry(1, 1)}, 4 + 24 + 32},
        {27, 4, {planEntry(1, 0), planEntry(3, 1), planEntry(0, 2), planEntry(2, 3)}, 4 + 24},
    };
    for (const auto& c : cases) {
        DecodeParams p = paramsFor(c.format);
        p.remapLevel = c.level;
        for (std::size_t i = 0; i < c.entries.size(); ++i) p.plan.entry[i] = c.entries[i];
        std::vector<std::uint8_t> bytes;
        BitWriter w(bytes);
        writePayloadHead(w, c.format, p);
        EXPECT_EQ(w.bitsSinceRestart(), c.bits) << "format " << int(c.format);
        w.finish();
        BitReader r(bytes.data(), bytes.size());
        DecodeParams q = paramsFor(c.format);
        readPayloadHead(r, c.format, q);
        EXPECT_EQ(q.remapLevel, c.level);
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const PlanEntry &a = c.entries[i], &b = q.plan.entry[i];
            EXPECT_EQ(b.slot, a.slot);
            EXPECT_EQ(b.mode, a.mode);
            EXPECT_EQ(b.fast, a.fast);
            EXPECT_EQ(b.transform, a.transform);
            EXPECT_EQ(b.bias, a.bias);
            EXPECT_EQ(b.c1, a.slot >= 2 ? a.c1 : 0);
            EXPECT_EQ(b.c2, a.slot >= 2 ? a.c2 : 0);
            EXPECT_EQ(b.c3, a.slot == 3 ? a.c3 : 0);
            EXPECT_EQ(q.plan.order[a.slot], i);
        }
        EXPECT_TRUE(r.consumedExactly());
    }
}

// Bits laid out by hand, least significant first: a 16-bit head of channel 0
// in slot 1 with mode 1, channel 1 in slot 0 with the transform flag and bias
// 0xAB; then a 24-bit head with remap level 6 and a slot-2 entry whose
// coefficient bytes 0 and 255 give -64 and 191.
TEST(PayloadHead, HandLaidBits) {
    {
        const std::uint32_t v = 5u | 32u << 6 | 0xABu << 12;
        std::vector<std::uint8_t> b = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), 0};
        BitReader r(b.data(), b.size());
        DecodeParams p = paramsFor(16);
        readPayloadHead(r, 16, p);
        EXPECT_EQ(p.remapLevel, 0);
        EXPECT_EQ(p.plan.entry[0].slot, 1);
        EXPECT_EQ(p.plan.entry[0].mode, 1);
        EXPECT_FALSE(p.plan.entry[0].transform);
        EXPECT_EQ(p.plan.entry[1].slot, 0);
        EXPECT_TRUE(p.plan.entry[1].transform);
        EXPECT_EQ(p.plan.entry[1].bias, 0xAB);
        EXPECT_EQ(p.plan.order[0], 1);
        EXPECT_EQ(p.plan.order[1], 0);
        EXPECT_EQ(r.readBits(12), 0u);
    }
    {
        // level 6 (4 bits); e0 = slot 2, mode 0, transform (0b100010); bias 3,
        // c1 byte 0, c2 byte 255; e1 = slot 0 (0); e2 = slot 1, fast (0b010001).
        std::uint64_t v = 6;
        int at = 4;
        auto put = [&](std::uint64_t x, int n) {
            v |= x << at;
            at += n;
        };
        put(0x22, 6);
        put(3, 8);
        put(0, 8);
        put(255, 8);
        put(0, 6);
        put(0x11, 6);
        std::vector<std::uint8_t> b(8);
        for (int i = 0; i < 8; ++i) b[i] = std::uint8_t(v >> (8 * i));
        BitReader r(b.data(), b.size());
        DecodeParams p = paramsFor(24);
        readPayloadHead(r, 24, p);
        EXPECT_EQ(p.remapLevel, 6);
        EXPECT_EQ(p.plan.entry[0].slot, 2);
        EXPECT_EQ(p.plan.entry[0].bias, 3);
        EXPECT_EQ(p.plan.entry[0].c1, -64);
        EXPECT_EQ(p.plan.entry[0].c2, 191);
        EXPECT_TRUE(p.plan.entry[2].fast);
        EXPECT_EQ(p.plan.order[0], 1);
        EXPECT_EQ(p.plan.order[1], 2);
        EXPECT_EQ(p.plan.order[2], 0);
    }
}

// Plans whose slots are not a permutation are unreadable images, and the
// encoder refuses to write them.
TEST(PayloadHead, RefusesSlotsThatAreNotAPermutation) {
    struct Case {
        std::uint8_t format;
        std::vector<int> slots;
    };
    const Case cases[] = {{24, {0, 0, 1}}, {24, {0, 1, 3}}, {16, {1, 1}}, {16, {0, 2}}, {8, {1}}, {32, {3, 2, 1, 1}}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes;
        {
            BitWriter w(bytes);
            if (headHasRemapLevel(c.format)) w.writeBits(0, 4);
            for (int s : c.slots) w.writeBits(std::uint32_t(s), 6);
            w.finish();
        }
        BitReader r(bytes.data(), bytes.size());
        DecodeParams p = paramsFor(c.format);
        EXPECT_EQ(messageOf([&] { readPayloadHead(r, c.format, p); }), kMsgReadError);
        DecodeParams q = paramsFor(c.format);
        for (std::size_t i = 0; i < c.slots.size(); ++i) q.plan.entry[i].slot = std::uint8_t(c.slots[i]);
        std::vector<std::uint8_t> out;
        BitWriter w(out);
        EXPECT_THROW(writePayloadHead(w, c.format, q), EncodeRefusal);
    }
}

// A whole-image payload with the fast flag and mode 3 on channel 0 has no
// coded data: it is exactly its head, padded to the word the reader fetched.
std::vector<std::uint8_t> headOnlyPayload(std::uint8_t format) {
    DecodeParams p = paramsFor(format);
    for (int i = 0; i < p.channelCount; ++i) p.plan.entry[i] = planEntry(i, 3, true);
    std::vector<std::uint8_t> bytes;
    BitWriter w(bytes);
    writePayloadHead(w, format, p);
    w.finish();
    return bytes;
}

TEST(PayloadHead, ExactConsumption) {
    for (std::uint8_t format : {24, 16, 32, 8}) {
        ImageHeader h;
        h.width = 3;
        h.height = 2;
        h.format = format;
        h.flags = kFlagCompressed | kFlagPlan | kFlagModel;
        std::vector<std::uint8_t> bytes = headOnlyPayload(format);
        ImageBuffer img = createImage(h.width, h.height, format & kFormatBppMask, false, true);
        std::fill(img.pixels.begin(), img.pixels.end(), 0xEE);
        decodePayload(bytes.data(), bytes.size(), h, img);
        for (auto b : img.pixels) EXPECT_EQ(b, 0) << "no decoder ran: the image is defined as zero";
        // One spare byte, and one byte short (the decode reads past the
        // payload): refused with the reason.
        std::vector<std::uint8_t> spare = bytes;
        spare.push_back(0);
        const struct {
            std::vector<std::uint8_t> payload;
            const char* reason;
        } bad[] = {{spare, "payload longer than its data"},
                   {std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1), "payload read past its end"}};
        for (const auto& c : bad) {
            try {
                decodePayload(c.payload.data(), c.payload.size(), h, img);
                ADD_FAILURE() << c.reason << ": decoded";
            } catch (const Error& e) {
                EXPECT_EQ(e.number(), kMsgReadError);
                EXPECT_EQ(e.detail(), c.reason);
            }
        }
    }
}

TEST(PayloadHead, RefusesAPlanOnMoreThan32BitsPerPixel) {
    for (int bpp : {33, 40, 63}) {
        ImageHeader h;
        h.width = h.height = 1;
        h.format = std::uint8_t(bpp);
        h.flags = kFlagCompressed | kFlagPlan | kFlagModel;
        ImageBuffer img = createImage(1, 1, bpp, false, true);
        std::vector<std::uint8_t> bytes(64, 0);
        EXPECT_EQ(messageOf([&] { decodePayload(bytes.data(), bytes.size(), h, img); }), kMsgReadError) << bpp;
    }
}

// With the fast flag and no coded data in every slot, the per-channel driver
// repeats the previous plane (zeros for slot 0), remaps mode-0 channels and
// applies the transforms.
TEST(PayloadHead, PerChannelWithoutCodedData) {
    const std::uint8_t format = 24;
    DecodeParams p = paramsFor(format);
    p.remapLevel = 1;  // mode 0: R[0] = 1, R[1] = 4
    p.plan.entry[0] = planEntry(2, 0, true, true, 10, 128, 64);
    p.plan.entry[1] = planEntry(0, 0, true);
    p.plan.entry[2] = planEntry(1, 3, true, true, 3);
    std::vector<std::uint8_t> bytes;
    {
        BitWriter w(bytes);
        writePayloadHead(w, format, p);
        w.finish();
    }
    ImageHeader h;
    h.width = 2;
    h.height = 2;
    h.format = format;
    h.flags = kFlagCompressed | kFlagPlan | kFlagModel | kFlagPerChannel;
    ImageBuffer img = createImage(2, 2, 24, false, true);
    decodePayload(bytes.data(), bytes.size(), h, img);
    // Channel 1: R[0] = 1. Channel 2: plane 1 + 3 + 1 = 5. Channel 0: plane
    // R[1] = 4, + 10 + ((128 * 1 + 64 * 5 + 40) >> 7) = 4 + 10 + 3.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(img.pixels[3 * i + 1], 1);
        EXPECT_EQ(img.pixels[3 * i + 2], 5);
        EXPECT_EQ(img.pixels[3 * i + 0], 17);
    }
}

}  // namespace
}  // namespace tqv
