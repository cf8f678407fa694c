#include "output/dib.h"

#include <cstring>

#include "codec/zeroed_table.h"
#include "common/little_endian.h"

namespace tqv {

ImageBuffer convert2To4(const ImageBuffer& src, std::uint64_t memoryCap) {
    ImageBuffer dst = createImage(src.width, src.height, 4, src.hasPalette(), false, memoryCap);
    // Each source nibble holds two 2-bit pixels; spread them to one nibble each.
    std::uint8_t spread[16];
    for (int n = 0; n < 16; ++n) spread[n] = std::uint8_t((n & 3) | ((n & 0xC) << 2));
    // An image 0 pixels wide has no row bytes (and no pixel area) at all.
    for (std::size_t row = 0; src.stride != 0 && row < src.height; ++row) {
        const std::uint8_t* in = src.pixels.data() + row * src.stride;
        std::uint8_t* out = dst.pixels.data() + row * dst.stride;
        std::size_t o = 0;
        for (std::size_t i = 0; i < src.stride; ++i) {
            out[o++] = spread[in[i] >> 4];
            out[o++] = spread[in[i] & 15];
        }
        std::memset(out + o, 0, dst.stride - o);
    }
    if (src.hasPalette()) std::memcpy(dst.palette.data(), src.palette.data(), 12);
    return dst;
}

ImageBuffer convert16To24(const ImageBuffer& src, std::uint64_t memoryCap) {
    ImageBuffer dst = createImage(src.width, src.height, 24, false, false, memoryCap);
    const std::size_t count = std::size_t(src.width) * src.height;
    const std::uint8_t* in = src.pixels.data();
    std::uint8_t* out = dst.pixels.data();
    for (std::size_t i = 0; i < count; ++i, in += 2, out += 3) {
        // 5-5-5 for 16-bit pixels too; bit 15 carries nothing.
        const unsigned v = unsigned(in[0]) | (unsigned(in[1]) << 8);
        out[0] = std::uint8_t((v << 3) & 0xFF);
        out[1] = std::uint8_t((v >> 2) & 0xF8);
        out[2] = std::uint8_t((v >> 7) & 0xF8);
    }
    return dst;
}

ImageBuffer convert32To24(const ImageBuffer& src, std::uint64_t memoryCap) {
    ImageBuffer dst = createImage(src.width, src.height, 24, false, false, memoryCap);
    const std::size_t count = std::size_t(src.width) * src.height;
    const std::uint8_t* in = src.pixels.data();
    std::uint8_t* out = dst.pixels.data();
    for (std::size_t i = 0; i < count; ++i, in += 4, out += 3) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
    }
    return dst;
}

PreparedDib prepareNextDib(ArchiveReader& reader, std::uint64_t memoryCap, std::size_t offset, ImageHead* headOut) {
    std::optional<ExtraData> extra;
    std::optional<ImageBuffer> image = reader.readImage(&extra);
    if (!image) throw Error(kMsgReadError, {}, "no image left");
    if (extra && extra->tag == kRawImageTag) throw Error(kMsgRawImage, {}, "raw-image tag");
    extra.reset();
    if (headOut) {
        headOut->width = image->width;
        headOut->height = image->height;
        headOut->stride = image->stride;
        headOut->format = image->format;
        headOut->pixelBytes = image->pixelBytes;
    }
    return prepareDib(std::move(*image), memoryCap, offset);
}

std::vector<std::uint8_t> DibConverter::readImageAsDib(ArchiveReader& reader, ImageHead* headOut) {
    PreparedDib dib = prepareNextDib(reader, memoryCap_, 0, headOut);
    finish(dib);
    return std::move(dib.bytes);
}

PreparedDib prepareDib(ImageBuffer image, std::uint64_t memoryCap, std::size_t offset) {
    // The colours are chosen by the image as decoded: a 2-bit grayscale image
    // keeps its four gray levels although its DIB holds 4 bits per pixel. An
    // image that borrows the remembered palette gets it in finish.
    const std::uint8_t format = image.format;
    const DisplayKind kind = displayKind(format);
    const ColourTable shown = kind.grayRamp || kind.ownPalette ? colourTable(image, RememberedPalette{}) : ColourTable{};
    // The image and what is made from it share the cap: the converted image
    // with its source, the DIB with the image it is made from.
    const std::uint64_t source = std::uint64_t(image.pixels.size()) + image.palette.size();
    switch (image.bpp()) {
        case 2: image = convert2To4(image, capLeft(memoryCap, source)); break;
        case 15:
        case 16: image = convert16To24(image, capLeft(memoryCap, source)); break;
        case 32: image = convert32To24(image, capLeft(memoryCap, source)); break;
        default: break;
    }
    const int bpp = image.bpp();
    const std::uint64_t colours = bpp <= 8 ? std::uint64_t(1) << bpp : 0;
    const std::uint64_t padded = (std::uint64_t(image.stride) + 3) & ~std::uint64_t(3);
    const std::uint64_t sizeImage = padded * image.height;
    const std::uint64_t dibBytes = kDibHeaderSize + 4 * colours + sizeImage;
    // Every size of a BMP file is a 32-bit field.
    if (dibBytes + kBmpFileHeaderSize > 0xFFFFFFFFu) throwOutOfMemory("DIB larger than a BMP file can hold");
    checkMemory(dibBytes, capLeft(memoryCap, std::uint64_t(image.pixels.size()) + image.palette.size()), "DIB");

    PreparedDib out;
    out.offset = offset;
    out.colours = std::size_t(colours);
    out.format = format;
    resizeLargeBuffer(out.bytes, offset + std::size_t(dibBytes));
    std::uint8_t* h = out.bytes.data() + offset;
    storeLe32(h + 0, kDibHeaderSize);
    storeLe32(h + 4, image.width);
    storeLe32(h + 8, image.height);
    storeLe16(h + 12, 1);
    storeLe16(h + 14, std::uint32_t(bpp));
    storeLe32(h + 20, std::uint32_t(sizeImage));

    // RGBQUAD entries; those past the image's own (a 2-bit image's 12 further
    // entries) stay black.
    std::uint8_t* table = h + kDibHeaderSize;
    for (std::uint32_t k = 0; k < shown.entries; ++k) {
        table[4 * k] = shown.rgb[3 * k + 2];
        table[4 * k + 1] = shown.rgb[3 * k + 1];
        table[4 * k + 2] = shown.rgb[3 * k];
    }

    std::uint8_t* rows = table + 4 * colours;
    for (std::size_t r = image.stride != 0 ? image.height : 0; r-- > 0;) {
        std::memcpy(rows, image.pixels.data() + r * image.stride, image.stride);
        rows += padded;  // padding bytes stay zero
    }
    return out;
}

void DibConverter::finish(PreparedDib& dib) {
    std::uint8_t* table = dib.bytes.data() + dib.offset + kDibHeaderSize;
    const DisplayKind kind = displayKind(dib.format);
    if (kind.ownPalette) {
        // The image's own colours, back from the table as blue, green, red.
        std::array<std::uint8_t, 3 * 256> bgr{};
        const std::size_t own = std::size_t(1) << (dib.format & kFormatBppMask);
        for (std::size_t k = 0; k < own; ++k) std::memcpy(&bgr[3 * k], table + 4 * k, 3);
        remembered_.show(dib.format, bgr.data());
    }
    if (kind.borrows)
        for (std::size_t k = 0; k < dib.colours; ++k) std::memcpy(table + 4 * k, remembered_.entries() + 3 * k, 3);

    const std::uint32_t fileSize = std::uint32_t(kBmpFileHeaderSize + dib.bytes.size() - dib.offset);
    storeLe16(fileHeader_.data(), 0x4D42);
    storeLe32(fileHeader_.data() + 2, fileSize);
    storeLe32(fileHeader_.data() + 6, 0);
    storeLe32(fileHeader_.data() + 10, std::uint32_t(kBmpFileHeaderSize + kDibHeaderSize + 4 * dib.colours));
}

std::vector<std::uint8_t> DibConverter::imageToDib(ImageBuffer image) {
    PreparedDib dib = prepareDib(std::move(image), memoryCap_);
    finish(dib);
    return std::move(dib.bytes);
}

}  // namespace tqv
