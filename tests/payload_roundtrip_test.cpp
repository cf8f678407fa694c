// Whole payloads: encodePayload then decodePayload gives the image back for
// every decoding path (no plan, a plan on the whole image, the predictive
// methods on the whole image, per-channel decoding with mixed methods), and
// damaged payloads are refused. Paths whose method is not built are skipped.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/archive_writer.h"
#include "archive/archive_source.h"
#include "payload/payload.h"
#include "rebuild/channel_assembly.h"
#include "tests/test_support.h"

namespace tqv {
namespace {

using testsupport::planEntry;
using testsupport::messageOf;

// A smooth picture with noise, correlated channels and a few flat areas.
ImageBuffer makeImage(std::uint16_t w, std::uint16_t h, std::uint8_t format, unsigned seed) {
    // The depth sits in the low bits of the format byte: 0x48 gives 8, and what is left over is
    // the grayscale bit.
    const int bpp = format & kFormatBppMask;
    ImageBuffer img = createImage(w, h, bpp, false, true);
    img.format = format;
    std::mt19937 rng(seed);
    if (bpp <= 8) {
        // All ones in bpp bits, so top is both the largest sample and the mask that wraps v: at 4
        // bits, x = 6 and y = 2 give (30 + 6) / 2 = 18, and 18 & 15 = 2 when the noise is 0.
        const int top = (1 << bpp) - 1;
        for (std::uint16_t y = 0; y < h; ++y)
            for (std::uint16_t x = 0; x < w; ++x) {
                int v = ((x * 5 + y * 3) / 2 + int(rng() % 3)) & top;
                if ((x / 4 + y / 3) % 5 == 0) v = top / 2;
                if (bpp < 8) {
                    // Pixels are packed from the high bits down. At 4 bits the left pixel gets
                    // shift 4 and the right one 0; at 5 or 7 bits a byte takes one pixel in its
                    // upper bits, so 7 bits give shift 1.
                    const int perByte = 8 / bpp;
                    std::uint8_t& b = img.pixels[std::size_t(y) * img.stride + x / perByte];
                    const int shift = 8 - bpp * (x % perByte + 1);
                    b = std::uint8_t((b & ~(top << shift)) | (v << shift));
                } else {
                    img.pixels[std::size_t(y) * img.stride + x] = std::uint8_t(v);
                }
            }
        return img;
    }
    const int cc = (bpp + 7) / 8;
    for (std::uint16_t y = 0; y < h; ++y)
        for (std::uint16_t x = 0; x < w; ++x) {
            const int base = x * 4 + y * 2 + int(rng() % 5);
            for (int c = 0; c < cc; ++c) {
                int v = base + c * 40 + int(rng() % 3);
                if ((x / 5 + y / 4) % 4 == 0) v = 30 * c;
                // Values past 255 wrap: at 40 bits, x = 22, y = 10, c = 4 can reach 112 + 160 + 2
                // = 274, stored as 18. Rows follow each other without padding.
                img.pixels[(std::size_t(y) * w + x) * cc + c] = std::uint8_t(v);
            }
        }
    return img;
}

// A per-channel channel without coded data (fast flag, mode 3) repeats the
// previous channel's plane: make its channel what decoding will give.
void makeCopyChannelConsistent(ImageBuffer& img, const PayloadOptions& o) {
    const int cc = img.channelCount();
    ChannelPlan plan;
    // Turns the slots into their inverse: slots 1, 2, 0 give the order 2, 0, 1. The slots must be
    // a permutation of 0 to cc - 1, or some place in the order is not filled.
    for (int i = 0; i < cc; ++i) {
        plan.entry[i] = o.entry[i];
        plan.order[o.entry[i].slot] = std::uint8_t(i);
    }
    const std::size_t n = std::size_t(img.width) * img.height;
    std::vector<std::uint8_t> previous(n, 0);
    // Goes by slot, not by channel, because previous is passed on from slot to slot and a copied
    // channel depends on the one decoded before it.
    for (int j = 0; j < cc; ++j) {
        const int F = plan.order[j];
        const PlanEntry& e = plan.entry[F];
        if (o.model && e.fast && e.mode == 3) {
            // Overwrites the channel in the image itself, so the caller must do this before
            // encoding; the round trip then compares with the adjusted picture.
            assembleChannel(img.pixels.data(), n, cc, previous.data(), F, plan);
        } else {
            forwardTransform(img.pixels.data(), n, cc, previous.data(), F, plan);
        }
    }
}

struct Path {
    // Becomes the suffix of the test name, so it must be unique and hold just letters, digits and
    // underscores.
    std::string name;
    std::uint8_t format;
    std::uint16_t w, h;
    PayloadOptions options;
};

// Entries are taken in channel order, so the slot inside an entry, not its place in the list, sets
// when the channel is decoded. A level of -1 leaves the choice to the encoder, and the list must
// not be longer than o.entry.
PayloadOptions withPlan(bool model, bool perChannel, int level, std::initializer_list<PlanEntry> entries) {
    PayloadOptions o;
    o.model = model;
    o.plan = true;
    o.perChannel = perChannel;
    o.remapLevel = level;
    int i = 0;
    for (const auto& e : entries) o.entry[i++] = e;
    return o;
}

std::vector<Path> paths() {
    using M = Method;
    std::vector<Path> v;
    // A width of 23 does not fill whole bytes at 1, 2 or 4 bits (23 pixels of 1 bit take 3 bytes
    // with one bit over), so partly used row ends are covered too.
    for (std::uint8_t f : {1, 2, 4, 8, 0x48, 16, 24, 32, 40}) {
        if (f <= 32) v.push_back({"cm_noplan_" + std::to_string(f), f, 23, 11, PayloadOptions::whole(M::ContextModel, 1)});
        v.push_back({"match_noplan_" + std::to_string(f), f, 23, 11, PayloadOptions::whole(M::Match, 1)});
    }
    // The plan flag on an image of 4 bits per pixel or fewer is not written.
    for (std::uint8_t f : {0x48, 8, 24, 32}) {
        const int cc = ((f & kFormatBppMask) + 7) / 8;
        v.push_back({"mode1_whole_" + std::to_string(f), f, 19, 13, PayloadOptions::whole(M::Mode1, cc)});
        v.push_back({"mode2_whole_" + std::to_string(f), f, 19, 13, PayloadOptions::whole(M::Mode2, cc)});
    }
    v.push_back({"mode1_whole_transforms_24", 24, 17, 9,
                 withPlan(true, false, 0, {planEntry(1, 1, true, true, 3), planEntry(2, 1, true, true, 250, 100, -20),
                                           planEntry(0, 1, true)})});
    // Coefficients grow with the slot here and in the other plans: none in slots 0 and 1, at most
    // two in slot 2 and three in slot 3.
    v.push_back({"mode2_whole_transforms_32", 32, 17, 9,
                 withPlan(true, false, 0, {planEntry(2, 2, true, true, 0, 64, 64), planEntry(0, 2, true),
                                           planEntry(1, 2, true, true, 1), planEntry(3, 2, true, true, 7, 40, 40, 40)})});
    // Codes of the context model and match methods rebuilt channel by channel.
    for (bool model : {true, false}) {
        const std::string m = model ? "cm" : "match";
        v.push_back({m + "_plan_remap_24", 24, 21, 10, withPlan(model, false, -1, {planEntry(0, 0), planEntry(1, 0), planEntry(2, 0)})});
        v.push_back({m + "_plan_med_transform_24", 24, 21, 10,
                     withPlan(model, false, 2, {planEntry(2, 1, false, true, 9, -64, 191), planEntry(0, 1),
                                                planEntry(1, 0, false, true, 200)})});
        v.push_back({m + "_plan_slot3_32", 32, 13, 7,
                     withPlan(model, false, 5, {planEntry(1, 3), planEntry(0, 1, false, true, 4), planEntry(3, 0, false, true, 1, 60, 60, 8),
                                                planEntry(2, 2, false, true, 0, 128, 0)})});
        v.push_back({m + "_plan_16", 16, 13, 7, withPlan(model, false, 0, {planEntry(1, 1, false, true, 2), planEntry(0, 0)})});
        v.push_back({m + "_plan_gray8", 0x48, 13, 7, withPlan(model, false, 3, {planEntry(0, 1)})});
    }
    // Per-channel decoding.
    v.push_back({"pc_match_modes_24", 24, 18, 12,
                 withPlan(false, true, 1, {planEntry(0, 2), planEntry(1, 1, false, true, 5), planEntry(2, 0, false, true, 1, 30, 90)})});
    // Channel 3 has mode 3, but with the model and fast flags off it is not a copy and does not
    // take the copy branch of makeCopyChannelConsistent.
    v.push_back({"pc_match_mode2filter_32", 32, 18, 12,
                 withPlan(false, true, 0, {planEntry(3, 2, false, true, 3, 1, 2, 3), planEntry(2, 2), planEntry(0, 2),
                                           planEntry(1, 3, false, true, 9)})});
    // One column leaves no pixel to the left, and the single row of the next path leaves none
    // above, which takes prediction to its edges.
    v.push_back({"pc_match_narrow_w1", 24, 1, 20, withPlan(false, true, 0, {planEntry(0, 2), planEntry(1, 2), planEntry(2, 1)})});
    v.push_back({"pc_match_flat_h1", 24, 20, 1, withPlan(false, true, 0, {planEntry(0, 2), planEntry(1, 2), planEntry(2, 1)})});
    v.push_back({"pc_mixed_cm_mode1_mode2_24", 24, 18, 12,
                 withPlan(true, true, 0, {planEntry(0, 0), planEntry(2, 1, true, true, 7, 64, 64), planEntry(1, 2, true, true, 0)})});
    // Channel 2 is the copy: model, fast and mode 3 together. Slot 2 makes it follow channel 0,
    // whose plane it repeats with bias 11 and coefficients 20 and 100.
    v.push_back({"pc_mixed_copy_32", 32, 18, 12,
                 withPlan(true, true, 2, {planEntry(1, 1, true), planEntry(0, 2, true), planEntry(2, 3, true, true, 11, 20, 100),
                                          planEntry(3, 0, false, true, 5, 1, 1, 1)})});
    v.push_back({"pc_mixed_16", 16, 18, 12, withPlan(true, true, 0, {planEntry(1, 2, true, true, 3), planEntry(0, 1, true)})});
    v.push_back({"pc_mode1_gray8", 0x48, 18, 12, withPlan(true, true, 4, {planEntry(0, 1, true)})});
    v.push_back({"pc_mode1_7bit", 7, 18, 12, withPlan(true, true, 0, {planEntry(0, 1, true)})});
    v.push_back({"pc_cm_5bit", 5, 18, 12, withPlan(true, true, 0, {planEntry(0, 0)})});
    return v;
}

// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

class PayloadRoundTrip : public ::testing::TestWithParam<Path> {};

TEST_P(PayloadRoundTrip, DecodesToTheImage) {
    const Path& path = GetParam();
    ImageBuffer img = makeImage(path.w, path.h, path.format, 17);
    // Must come before encoding, since a copied channel has no data of its own from which
    // differing samples could return.
    if (path.options.perChannel) makeCopyChannelConsistent(img, path.options);
    EncodedPayload enc;
    try {
        enc = encodePayload(img, path.options);
    } catch (const EncodeRefusal& r) {
        // The wording of the reason tells a method left out of the build, which skips, from a real
        // refusal, which fails; changing that phrase turns skips into failures.
        if (r.reason().find("method not built") != std::string::npos) GTEST_SKIP() << r.reason();
        FAIL() << r.reason();
    }
    ImageHeader h;
    h.width = path.w;
    h.height = path.h;
    h.format = path.format;
    h.flags = enc.flags;
    h.payloadSize = std::uint32_t(enc.bytes.size());
    ImageBuffer out = createImage(path.w, path.h, path.format & kFormatBppMask, false, true);
    out.format = path.format;
    try {
        decodePayload(enc.bytes.data(), enc.bytes.size(), h, out);
    } catch (const Error& e) {
        if (e.detail().find("method not built") != std::string::npos) GTEST_SKIP() << e.detail();
        FAIL() << e.detail();
    }
    EXPECT_TRUE(out.pixels == img.pixels);
    // One spare byte, or one byte short, and the payload is refused.
    std::vector<std::uint8_t> spare = enc.bytes;
    spare.push_back(0);
    EXPECT_EQ(messageOf([&] { decodePayload(spare.data(), spare.size(), h, out); }), kMsgReadError);
    EXPECT_EQ(messageOf([&] { decodePayload(enc.bytes.data(), enc.bytes.size() - 1, h, out); }), kMsgReadError);
}

INSTANTIATE_TEST_SUITE_P(Paths, PayloadRoundTrip, ::testing::ValuesIn(paths()),
                         [](const ::testing::TestParamInfo<Path>& info) { return info.param.name; });

// The encoder's remap level: the lattice the samples lie on, 0 otherwise,
// and always 0 where the head has no level.
TEST(PayloadEncoder, ChoosesTheRemapLevelOfTheLattice) {
    struct Case {
        std::uint8_t format;
        int step, offset;  // values offset + step * k
        PayloadOptions options;
        int level;
    };
    auto planned = [](bool model, int mode, bool fast, int channels) {
        PayloadOptions o = withPlan(model, false, -1, {});
        for (int i = 0; i < channels; ++i) o.entry[i] = planEntry(i, mode, fast);
        return o;
    };
    // Level L needs samples on L + (2L + 1) * k: step 5 with offset 2 gives L = 2, step 7 with
    // offset 3 gives L = 3. With median residuals the residuals must be multiples of 2L + 1, and 9
    // gives L = 4.
    const Case cases[] = {
        {24, 5, 2, planned(true, 0, false, 3), 2},          // values 2, 7, 12, ...: L = 2
        {24, 7, 3, planned(false, 0, false, 3), 3},
        {24, 5, 1, planned(true, 0, false, 3), 0},          // 1 is not on the lattice of L = 2
        {0x48, 9, 0, PayloadOptions::whole(Method::Mode1, 1), 4},  // median residuals on multiples of 9
        {16, 5, 2, planned(true, 0, false, 2), 0},          // no level in a 16-bit head
        {8, 5, 2, planned(true, 0, false, 1), 0},           // nor for one channel without the grayscale bit
    };
    for (const auto& c : cases) {
        const int bpp = c.format & kFormatBppMask;
        ImageBuffer img = createImage(16, 9, bpp, false, true);
        img.format = c.format;
        std::mt19937 rng(5);
        // The modulus keeps the samples within a byte: step 5 has 50 choices, so at most 2 + 5 *
        // 49 = 247, and none wraps off the lattice.
        for (std::size_t i = 0; i < img.pixels.size(); ++i)
            img.pixels[i] = std::uint8_t(c.offset + c.step * int(rng() % (250 / c.step)));
        // Width 16 with one channel makes i % 16 the column and i / 16 the row: i = 35 gives 9 *
        // (3 / 3 + 2 / 2) = 18.
        if (c.options.entry[0].mode == 1)  // a smooth picture on the lattice of its residuals
            for (std::size_t i = 0; i < img.pixels.size(); ++i)
                img.pixels[i] = std::uint8_t(c.step * ((i % 16) / 3 + (i / 16) / 2));
        const EncodedPayload enc = encodePayload(img, c.options);
        EXPECT_EQ(enc.remapLevel, c.level) << int(c.format) << " step " << c.step;
        ImageHeader h;
        h.width = img.width;
        h.height = img.height;
        h.format = c.format;
        h.flags = enc.flags;
        ImageBuffer out = createImage(img.width, img.height, bpp, false, true);
        decodePayload(enc.bytes.data(), enc.bytes.size(), h, out);
        EXPECT_TRUE(out.pixels == img.pixels);
    }
}

// A range-coded section whose closing marker is missing runs off the end of
// the payload: the image is unreadable, "Read error!".
TEST(PayloadDamage, SectionWithoutClosingMarkerIsAReadError) {
    ImageBuffer img = makeImage(12, 9, 0x48, 3);
    const EncodedPayload enc = encodePayload(img, PayloadOptions::whole(Method::Mode1, 1));
    // The damage below hits the marker just because it is the last byte of the payload, so that is
    // checked first.
    ASSERT_EQ(enc.bytes.back(), kSectionMarker);
    for (bool drop : {false, true}) {
        std::vector<std::uint8_t> payload = enc.bytes;
        if (drop) payload.pop_back();
        else payload.back() = 0;
        ArchiveWriter w;
        w.compressedImage(img, std::uint8_t(enc.flags & ~kFlagCompressed), payload);
        ArchiveReader reader(std::make_unique<BufferSource>(w.take()));
        try {
            reader.readImage();
            // Not FAIL, which would return and leave out the other kind of damage and the check of
            // failed().
            ADD_FAILURE() << "read";
        } catch (const Error& e) {
            EXPECT_EQ(e.number(), kMsgReadError);
        }
        EXPECT_TRUE(reader.failed());
    }
    // The undamaged payload goes through the same writer and reader calls, which shows that the
    // refusals above come from the marker byte.
    ArchiveWriter w;
    w.compressedImage(img, std::uint8_t(enc.flags & ~kFlagCompressed), enc.bytes);
    ArchiveReader reader(std::make_unique<BufferSource>(w.take()));
    auto back = reader.readImage();
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->pixels == img.pixels);
}

}  // namespace
}  // namespace tqv
