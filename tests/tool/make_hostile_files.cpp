// Writes the inputs of the tool's safety tests into a folder: image files
// whose headers promise far more than they hold, a PNG with a damaged CRC,
// PGM files with unusual maxvals, a 32-bit BMP without an alpha mask, and
// archives that probe the memory cap, the messages and the empty image.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "tqv/tqv.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void save(const std::string& path, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

void le16(Bytes& b, std::uint32_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void le32(Bytes& b, std::uint32_t v) {
    le16(b, v);
    le16(b, v >> 16);
}
void be32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A BMP file: 14-byte file header, 40-byte info header, then `rest`.
Bytes bmp(std::int32_t w, std::int32_t h, int bits, const Bytes& rest) {
    Bytes b = {'B', 'M'};
    le32(b, 54 + std::uint32_t(rest.size()));
    le32(b, 0);
    le32(b, 54);
    le32(b, 40);
    le32(b, std::uint32_t(w));
    le32(b, std::uint32_t(h));
    le16(b, 1);
    le16(b, std::uint32_t(bits));
    for (int i = 0; i < 6; ++i) le32(b, 0);  // BI_RGB, sizes, resolutions, colours
    return b + rest;
}

// One PNG chunk with its length and CRC; `damage` spoils the CRC.
Bytes chunk(const char* type, const Bytes& data, bool damage = false) {
    Bytes body = text(type) + data;
    Bytes c;
    be32(c, std::uint32_t(data.size()));
    std::uint32_t crc = std::uint32_t(crc32(0, body.data(), uInt(body.size())));
    if (damage) crc ^= 1;
    be32(c, crc);
    Bytes crcBytes(c.end() - 4, c.end());
    c.resize(4);
    return c + body + crcBytes;
}

// A PNG of w x h pixels (8 bits per sample, colour type `type`) whose IDAT
// holds the first `idatBytes` bytes of the zlib stream of `rows` zero rows
// (all of it when idatBytes is 0); `damage` spoils the IDAT's CRC.
Bytes png(std::uint32_t w, std::uint32_t h, int type, int channels, std::uint32_t rows, std::size_t idatBytes,
          bool damage = false) {
    Bytes ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, std::uint8_t(type), 0, 0, 0});
    Bytes raw(std::size_t(rows) * (1 + std::size_t(w) * unsigned(channels)), 0);
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (i % (1 + std::size_t(w) * unsigned(channels)) != 0) raw[i] = std::uint8_t(i * 7);
    uLongf zlen = compressBound(uLong(raw.size()));
    Bytes z(zlen);
    if (compress(z.data(), &zlen, raw.data(), uLong(raw.size())) != Z_OK) std::exit(1);
    z.resize(idatBytes ? idatBytes : zlen);
    return Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'} + chunk("IHDR", ihdr) + chunk("IDAT", z, damage) +
           chunk("IEND", {});
}

tqv::Picture flat(std::uint16_t w, std::uint16_t h, int bpp, std::uint8_t level) {
    tqv::Picture p;
    p.width = w;
    p.height = h;
    p.bitsPerPixel = bpp;
    p.grayscale = bpp <= 8;
    p.stride = tqv::pictureStride(w, bpp);
    p.pixels.assign(std::size_t(p.stride) * h, level);
    return p;
}

Bytes encode(const std::vector<tqv::Picture>& pictures, tqv::PackMethod method) {
    tqv::EncodeOptions options;
    options.method = method;
    Bytes out;
    const tqv::Status st = tqv::encodeArchive(pictures, options, &out);
    if (!st) {
        std::fprintf(stderr, "make_hostile_files: %s\n", st.message.c_str());
        std::exit(1);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_hostile_files DIR\n");
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";

    // Headers that promise gigabytes: a 54-byte BMP (65535 x -16383 pixels of
    // 32 bits, no pixel data), a PNG of 20000 x 20000 RGBA with 100 bytes of IDAT,
    // a 65535 x 65535 gray PNG and PGM, each with a few rows' worth of data.
    save(dir + "huge.bmp", bmp(65535, -16383, 32, {}));
    save(dir + "huge_rgba.png", png(20000, 20000, 6, 4, 4, 100));
    save(dir + "huge_gray.png", png(65535, 65535, 0, 1, 4, 100));
    save(dir + "huge.pgm", text("P5\n65535 65535\n255\n") + Bytes(16, 7));
    // A gray image of 1.05 MiB, beyond a memory cap of 1 MiB.
    save(dir + "over_cap.pgm", text("P5\n1100 1000\n255\n") + Bytes(1100 * 1000, 9));
    // The head of a 20000 x 20000 BMP of 24 bits, 1.2 GB: the test makes the
    // file whole, sparse, with truncate.
    save(dir + "sparse_head.bmp", bmp(20000, 20000, 24, {}));
    // A valid 16 x 16 RGB PNG but for the CRC of its IDAT.
    save(dir + "bad_crc.png", png(16, 16, 2, 3, 16, 0, true));

    // PGM maxvals: 0 is no valid maxval; 15 holds the levels 0, 5, 10 and 15,
    // which are 0, 85, 170 and 255 on the 0-255 scale.
    save(dir + "maxval0.pgm", text("P5\n2 2\n0\n") + Bytes{0, 0, 0, 0});
    save(dir + "maxval15.pgm", text("P5\n4 1\n15\n") + Bytes{0, 5, 10, 15});
    save(dir + "maxval15.expected.pgm", text("P5\n4 1\n255\n") + Bytes{0, 85, 170, 255});

    // A 32-bit BMP without an alpha mask (its fourth byte reserved, 0): an
    // opaque image; the same colours as a PPM.
    {
        Bytes rows, ppm = text("P6\n5 3\n255\n");
        for (int y = 2; y >= 0; --y)  // bottom-up
            for (int x = 0; x < 5; ++x) rows.insert(rows.end(), {std::uint8_t(x * 50), std::uint8_t(y * 90), 200, 0});
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) ppm.insert(ppm.end(), {200, std::uint8_t(y * 90), std::uint8_t(x * 50)});
        save(dir + "rgb32.bmp", bmp(5, 3, 32, rows));
        save(dir + "rgb32.expected.ppm", ppm);
    }

    // 84 bytes: a stored 65535 x 65535 gray image (just under 4 GiB of
    // pixels) whose payload the file does not hold.
    {
        tqv::ArchiveWriter w;
        w.imageBlock(tqv::ImageHeader{65535, 65535, 8 | tqv::kFormatGray, 0, 0}, Bytes(64, 1), {}, {},
                     65535u * 65535u);
        save(dir + "stored_near_cap.tqv", w.bytes());
    }
    // Twelve flat 3072 x 3072 gray images, match-coded into a few kilobytes
    // each: 9 MiB of pixels each once decoded.
    {
        const Bytes block = encode({flat(3072, 3072, 8, 77)}, tqv::PackMethod::Match);
        Bytes twelve;
        for (int i = 0; i < 12; ++i) twelve = twelve + block;
        save(dir + "flat12.tqv", twelve);
    }
    // A small image and the head of a skip block of 2 GiB: the test makes
    // the file whole, sparse, with truncate.
    {
        Bytes head = encode({flat(3, 2, 8, 10)}, tqv::PackMethod::Stored) + Bytes{0x81, 0x90, '2', '0', 0, 0, 0, 0};
        le32(head, 0x80000000u);
        save(dir + "sparse_head.tqv", head);
    }
    // A valid image of 4 x 0 pixels between two small ones.
    {
        tqv::ArchiveWriter w;
        const Bytes one = encode({flat(3, 2, 8, 10)}, tqv::PackMethod::Stored);
        w.raw(one);
        w.imageBlock(tqv::ImageHeader{4, 0, 24, 0, 0}, {});
        w.raw(one);
        save(dir + "empty_4x0.tqv", w.bytes());
    }
    // An 8-bit image without palette or gray flag after a palette image: the
    // viewer shows it through the palette that image left.
    {
        tqv::Picture pal = flat(6, 4, 8, 0);
        pal.grayscale = false;
        pal.hasPalette = true;
        pal.palette.resize(768);
        for (std::size_t k = 0; k < pal.palette.size(); ++k) pal.palette[k] = std::uint8_t(k * 7 + 13);
        for (std::size_t i = 0; i < pal.pixels.size(); ++i) pal.pixels[i] = std::uint8_t(i * 11);
        tqv::Picture plain = pal;
        plain.hasPalette = false;
        plain.palette.clear();
        for (std::size_t i = 0; i < plain.pixels.size(); ++i) plain.pixels[i] = std::uint8_t(255 - i * 5);
        save(dir + "lent_palette.tqv", encode({pal, plain}, tqv::PackMethod::Stored));
    }
    // A good image followed by four bytes that are no block head.
    save(dir + "good_then_bad.tqv", encode({flat(3, 2, 8, 10)}, tqv::PackMethod::Stored) + Bytes{1, 2, 3, 4});
    // Two compressed images, the second cut short.
    {
        Bytes two = encode({flat(40, 30, 24, 5), flat(40, 30, 24, 9)}, tqv::PackMethod::Match);
        two.resize(two.size() - 3);
        save(dir + "second_cut.tqv", two);
    }
    // Stored images large enough that their archive and BMP file pass 100 KiB.
    save(dir + "big_stored.tqv", encode({flat(200, 200, 24, 3)}, tqv::PackMethod::Stored));
    save(dir + "big.ppm", text("P6\n200 200\n255\n") + Bytes(200 * 200 * 3, 40));
    // Many small images, so that `info` writes a few kilobytes.
    save(dir + "many.tqv", encode(std::vector<tqv::Picture>(64, flat(2, 2, 8, 1)), tqv::PackMethod::Stored));
    return 0;
}
