/*
 * Translates between packed pixel rows and the index images that the context-model coder works on.
 * Encoding unpacks the pixels, collects the distinct values in ascending order, replaces each
 * pixel by its position in that table and codes the indices. When an image deeper than 8 bits has
 * too many distinct values, its bytes are coded as separate planes instead, and decoding weaves
 * them together again. Both directions keep one order: open the section, code the colour table,
 * set up the models, code the rows, close the section.
 */
#include "methods/contextmodel/contextmodel_codec.h"

#include <algorithm>
#include <vector>

#include "methods/contextmodel/cm_coder.h"
#include "methods/contextmodel/cm_state.h"

namespace tqv {

namespace {

// Bytes in one row, rounded up to a whole byte. Below 8 bits no pixel straddles two bytes, so
// depth 3 puts 2 pixels in a byte and a width of 5 takes 3 bytes. Depth must be at least 1, since
// it is a divisor.
std::size_t packedRowBytes(std::size_t width, int depth) {
    if (depth < 8) {
        const std::size_t perByte = std::size_t(8 / depth);
        return (width + perByte - 1) / perByte;
    }
    return width * std::size_t((depth + 7) / 8);
}

// The pixel values of a packed image, in raster order.
std::vector<std::uint32_t> readPixels(const std::uint8_t* pixels, int width, int height, int depth) {
    std::vector<std::uint32_t> v(std::size_t(width) * std::size_t(height));
    const std::size_t rowBytes = packedRowBytes(std::size_t(width), depth);
    std::size_t i = 0;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = pixels + std::size_t(y) * rowBytes;
        if (depth < 8) {
            const int perByte = 8 / depth;
            const std::uint32_t mask = (1u << depth) - 1;
            // The leftmost pixel sits in the highest bits: at depth 2, x = 1 is shifted down by 8
            // - 2 * 2 = 4.
            for (int x = 0; x < width; ++x)
                v[i++] = (std::uint32_t(row[x / perByte]) >> (8 - depth * (x % perByte + 1))) & mask;
        } else {
            const int bytes = (depth + 7) / 8;
            for (int x = 0; x < width; ++x) {
                std::uint32_t value = 0;
                // Bytes are stored lowest first.
                for (int k = 0; k < bytes; ++k) value |= std::uint32_t(row[x * bytes + k]) << (8 * k);
                v[i++] = value;
            }
        }
    }
    return v;
}

}  // namespace

void decodeContextModel(DecodeContext& ctx, std::uint8_t* pixels, std::uint16_t width, std::uint16_t height, int bpp) {
    cm::ContextModelState s(width, height, bpp, ctx.memoryCap);
    s.slotMasks = cm::slotMasksKernel(ctx.cpu);
    ctx.openSection();
    cm::CmCoder<RangeDecoder> coder(s, ctx.coder());
    coder.codeColourTable(nullptr);
    s.setUpModels();
    if (s.depth == s.outputDepth) {
        coder.codeRows(pixels, packedRowBytes(width, s.depth), nullptr);
        ctx.closeSection();
        return;
    }
    // Byte-plane mode: the rows are the planes of byte 0, 1, ... of every
    // pixel in raster order; interleave them back into pixels.
    const std::size_t planes = std::size_t((s.outputDepth + 7) / 8);
    // Counted against the memory cap before the scratch buffer of the same size is allocated.
    s.reserveMemory(std::uint64_t(width) * std::uint64_t(s.height));
    const std::size_t total = std::size_t(width) * std::size_t(s.height);
    std::vector<std::uint8_t> scratch(total);
    coder.codeRows(scratch.data(), width, nullptr);
    ctx.closeSection();
    // The total spans all planes, so this is the pixel count. A 24-bit image of 2 x 2 pixels has
    // 12 bytes in 3 planes of 4; byte p of pixel i moves from scratch[p * 4 + i] to pixels[i * 3 +
    // p].
    const std::size_t plane = total / planes;
    if (plane == 0) return;  // no pixels to interleave
    for (std::size_t p = 0; p < planes; ++p) {
        const std::uint8_t* src = scratch.data() + p * plane;
        std::uint8_t* dst = pixels + p;
        for (std::size_t i = 0; i < plane; ++i) dst[i * planes] = src[i];
    }
}

void encodeContextModel(EncodeContext& ctx, const std::uint8_t* pixels, std::uint16_t width, std::uint16_t height,
                        int bpp) {
    // Must precede readPixels, which divides by the depth and shifts by it.
    if (bpp < 1 || bpp > 32) refuseToEncode("context model: depth outside 1..32");
    const std::size_t count = std::size_t(width) * height;
    // Values, their sorted copy and indices (plus the planes in byte-plane mode).
    checkMemory(std::uint64_t(count) * 16, ctx.memoryCap, "context-model encoder image");
    std::vector<std::uint32_t> values = readPixels(pixels, width, height, bpp);

    cm::EncoderImage image;
    // The distinct values in ascending order: by a table of every value up
    // to 16 bits, else by sorting.
    std::vector<std::uint32_t> distinct;
    // Filled only for depths up to 16; being empty later selects the binary search.
    std::vector<std::uint16_t> indexOf;
    if (bpp <= 16) {
        std::vector<std::uint8_t> seen(std::size_t(1) << bpp, 0);
        for (std::uint32_t v : values) seen[v] = 1;
        indexOf.assign(seen.size(), 0);
        for (std::size_t v = 0; v < seen.size(); ++v) {
            if (!seen[v]) continue;
            // At most 65536 values exist here, so the largest index, 65535, still fits.
            indexOf[v] = std::uint16_t(distinct.size());
            distinct.push_back(std::uint32_t(v));
        }
    } else if (bpp <= 24 && count * sizeof(std::uint32_t) >= (std::size_t(1) << 24) / 8) {
        // Up to 24 bits, on an image whose sorted copy would be at least as
        // large: by a bit per possible value, read back in ascending order.
        std::vector<std::uint64_t> seen(std::size_t(1) << (24 - 6), 0);
        // Value 200 sets bit 8 of word 3 and is read back as 3 * 64 + 8. The bit set takes 2 MiB,
        // which a sorted copy reaches at 524288 pixels.
        for (std::uint32_t v : values) seen[v >> 6] |= std::uint64_t(1) << (v & 63);
        for (std::size_t k = 0; k < seen.size(); ++k)
            for (std::uint64_t m = seen[k]; m != 0; m &= m - 1)
                distinct.push_back(std::uint32_t(k * 64 + std::size_t(__builtin_ctzll(m))));
    } else {
        distinct = values;
        std::sort(distinct.begin(), distinct.end());
        // std::unique drops only adjacent duplicates, hence the sort first.
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    }
    if (bpp > 8 && distinct.size() > std::size_t(cm::kMaxColours)) {
        image.bytePlane = true;
        const std::size_t planes = std::size_t((bpp + 7) / 8);
        std::vector<std::uint8_t> bytes(count * planes);
        // Planes follow one another, low byte first: 0x123456 gives 0x56, 0x34 and 0x12 to planes
        // 0, 1 and 2.
        for (std::size_t p = 0; p < planes; ++p)
            for (std::size_t i = 0; i < count; ++i) bytes[p * count + i] = std::uint8_t(values[i] >> (8 * p));
        // One table serves all planes, so it holds at most 256 entries, and a byte has the same
        // index in every plane.
        bool seen[256] = {};
        for (std::uint8_t b : bytes) seen[b] = true;
        std::uint16_t index[256] = {};
        for (int b = 0; b < 256; ++b) {
            if (!seen[b]) continue;
            index[b] = std::uint16_t(image.values.size());
            image.values.push_back(std::uint32_t(b));
        }
        image.indices.resize(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) image.indices[i] = index[bytes[i]];
    } else {
        image.values = distinct;
        // An image without pixels still gets a table of one entry.
        if (image.values.empty()) image.values.push_back(0);
        image.indices.resize(count);
        if (!indexOf.empty()) {
            for (std::size_t i = 0; i < count; ++i) image.indices[i] = indexOf[values[i]];
        } else {
            for (std::size_t i = 0; i < count; ++i)
                image.indices[i] = std::uint16_t(
                    std::lower_bound(image.values.begin(), image.values.end(), values[i]) - image.values.begin());
        }
    }
    // Clearing alone keeps the capacity; the memory is released before the model state is built.
    values.clear();
    values.shrink_to_fit();

    std::vector<std::uint8_t>& out = ctx.writer.bytes();
    // The writer may already hold earlier output, so a failure cuts back to this length rather
    // than to zero.
    const std::size_t start = out.size();
    try {
        cm::ContextModelState s(width, height, bpp, ctx.memoryCap);
        s.slotMasks = cm::slotMasksKernel(ctx.cpu);
        ctx.openSection();
        cm::CmCoder<RangeEncoder> coder(s, ctx.coder());
        coder.codeColourTable(&image);
        s.setUpModels();
        // The indices alone supply the image here, so there is no pixel buffer and the row size is
        // 0.
        coder.codeRows(nullptr, 0, image.indices.data());
        ctx.closeSection();
    } catch (...) {
        // Nothing usable is left behind a refusal or an error.
        out.resize(start);
        throw;
    }
}

}  // namespace tqv
