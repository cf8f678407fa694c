// One method's payload decoder on raw bytes. The first four input bytes
// choose the image (width and height 1..64, depth, flags within the method);
// the rest is the payload.
#include <cstddef>
#include <cstdint>

#include "codec/image_buffer.h"
#include "payload/payload.h"

namespace {

constexpr std::uint64_t kCap = 64u << 20;

std::uint8_t chooseFlags(std::uint8_t sel) {
    std::uint8_t f = tqv::kFlagCompressed;
#if defined(FUZZ_METHOD_context)
    f |= tqv::kFlagModel;
    if (sel & 1) f |= tqv::kFlagPlan;
#elif defined(FUZZ_METHOD_match)
    if (sel & 1) f |= tqv::kFlagPlan;
#elif defined(FUZZ_METHOD_mode1) || defined(FUZZ_METHOD_mode2)
    // The plan's first entry picks the fast decoders; the fuzzer finds it.
    f |= tqv::kFlagModel | tqv::kFlagPlan;
#elif defined(FUZZ_METHOD_perchannel)
    f |= tqv::kFlagPlan | tqv::kFlagPerChannel;
    if (sel & 1) f |= tqv::kFlagModel;
#endif
    (void)sel;
    return f;
}

std::uint8_t chooseFormat(std::uint8_t sel) {
    static constexpr std::uint8_t kDepths[] = {1, 2, 3, 4, 5, 7, 8, 8, 15, 16, 24, 24, 32, 32, 8, 12};
    std::uint8_t bpp = kDepths[sel & 15];
#if defined(FUZZ_METHOD_mode1) || defined(FUZZ_METHOD_mode2) || defined(FUZZ_METHOD_perchannel)
    if (bpp <= 4) bpp = 8;
#endif
    std::uint8_t format = bpp;
    if (bpp <= 8 && (sel & 16)) format |= tqv::kFormatGray;
    if (bpp <= 8 && (sel & 32)) format |= tqv::kFormatPalette;
    return format;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    tqv::ImageHeader h;
    h.width = std::uint16_t(1 + (data[0] & 63));
    h.height = std::uint16_t(1 + (data[1] & 63));
    h.format = chooseFormat(data[2]);
    h.flags = chooseFlags(data[3]);
    h.payloadSize = std::uint32_t(size - 4);
    try {
        const int bpp = h.format & tqv::kFormatBppMask;
        tqv::ImageBuffer img =
            tqv::createImage(h.width, h.height, bpp, (h.format & tqv::kFormatPalette) != 0, true, kCap);
        img.format = h.format;
        tqv::decodePayload(data + 4, size - 4, h, img, kCap);
    } catch (const tqv::Error&) {
    }
    return 0;
}
