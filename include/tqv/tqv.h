// libtqv: reading and writing TQV lossless image archives, in memory or as
// files.
//
// Errors are values: every call returns a Status whose `code` is 0 on
// success and otherwise one of the viewer's message numbers (3 bad archive,
// 4 unreadable image, 5 write error, 6 cannot open, 7 out of memory, 8 no
// images, 9 archived raw image) or kStatusInvalidArgument /
// kStatusCannotEncode, with a one-line message. Nothing is printed, nothing exits, no global state: calls may run
// in parallel on different data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#if defined(TQV_BUILDING_SHARED) && !defined(_WIN32)
#define TQV_API __attribute__((visibility("default")))
#else
#define TQV_API
#endif

namespace tqv {

inline constexpr int kStatusInvalidArgument = 100;
inline constexpr int kStatusCannotEncode = 101;

struct Status {
    int code = 0;
    std::string message;
    bool ok() const { return code == 0; }
    explicit operator bool() const { return ok(); }
};

// An image in the archive's own layout: rows top to bottom, `stride` bytes
// apart; below 8 bits per pixel pixels are packed from the top bits of each
// byte (every row starts on a byte), 9 bits and more are one byte per channel
// (colour images: blue, green, red, then the fourth byte).
struct Picture {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    int bitsPerPixel = 8;          // 1..63
    bool grayscale = false;        // shown through the gray ramp k * 256 / 2^bpp
    bool hasPalette = false;       // 2^bpp entries of blue, green, red (bpp <= 8)
    std::uint32_t stride = 0;
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> palette;
};

// Row stride of the archive layout.
TQV_API std::uint32_t pictureStride(std::uint16_t width, int bitsPerPixel);

struct ImageInfo {
    std::uint64_t offset = 0;       // of the image block
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t formatByte = 0;
    std::uint8_t flagsByte = 0;
    std::uint32_t payloadSize = 0;
    bool hasExtra = false;
    std::uint32_t extraTag = 0;
    std::uint32_t extraLength = 0;
    std::string method;             // "stored", "context-model", "match", "mode-1", "mode-2", "per-channel"
    std::string plan;               // the channel plan in words, empty without one
    std::uint64_t payloadOffset = 0;  // where the payload starts
    std::uint64_t end = 0;            // just after the block (payload and palette); past the
                                      // archive's size when the file is cut inside this image
};

struct ArchiveInfo {
    std::size_t blocks = 0;
    std::size_t skipBlocks = 0;
    std::vector<ImageInfo> images;
};

struct DecodeOptions {
    std::uint64_t memoryCap = std::uint64_t(4) << 30;  // bytes one image may use
    unsigned threads = 0;                              // 0: all cores
};

// Lists blocks and images without decoding.
TQV_API Status inspectArchive(const std::vector<std::uint8_t>& archive, ArchiveInfo* info);

// Decodes every image.
TQV_API Status decodeArchive(const std::vector<std::uint8_t>& archive, std::vector<Picture>* pictures,
                     const DecodeOptions& options = {});

// Decodes the image at `index` (0 for the first image of the archive) alone,
// without decoding the ones before it. The archive is checked whole first: a bad block anywhere refuses it, as it
// does in the viewer. An index past the last image is an invalid argument.
TQV_API Status decodeImage(const std::vector<std::uint8_t>& archive, std::size_t index, Picture* picture,
                   const DecodeOptions& options = {});

// Pixel layouts of an image as the viewer shows it (see DisplayImage).
enum class DisplayLayout {
    Rgba8 = 0,     // red, green, blue, alpha
    Rgb8 = 1,      // red, green, blue
    Gray8 = 2,     // one level per pixel: grayscale images of 8 bits or fewer
    Indexed8 = 3,  // one index per pixel and an RGB palette: images of 8 bits or fewer
};

// An image as the viewer shows it (the pixels of its windows and BMP files):
// - 8 bits per pixel or fewer: each pixel through its colour table: the gray
//   ramp k * (256 >> bpp) for grayscale images, else the image's own
//   palette, else the palette remembered from the palette images before it
//   in the archive (each overwrites the first entries; black before any);
// - 9 to 16 bits: the little-endian value of the first two bytes as 5-5-5
//   (bit 15 ignored);
// - 17 bits and more: the first three bytes are blue, green, red; in 32-bit
//   images the fourth byte is alpha, except that an image whose fourth byte
//   is 0 in every pixel (as 32-bit BMP files without alpha have) is opaque.
// Every other pixel is opaque. Rows top to bottom, `stride` bytes apart.
struct DisplayImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    DisplayLayout layout = DisplayLayout::Rgba8;
    std::size_t stride = 0;
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> palette;  // Indexed8: 2^bpp RGB triples; empty otherwise
};

// Decodes the image at `index` as the viewer shows it, in `layout`, reaching
// it without decoding the images before it. A layout the image does not
// take (Gray8 for an image that is not grayscale, Indexed8 above 8 bits) is
// an invalid argument, as is an index past the last image.
TQV_API Status decodeDisplayImage(const std::vector<std::uint8_t>& archive, std::size_t index, DisplayLayout layout,
                                  DisplayImage* image, const DecodeOptions& options = {});

// Decodes every image to the BMP file the viewer's E command writes for it
// (14-byte file header and bitmap, palettes remembered across images in order).
TQV_API Status decodeArchiveToBmp(const std::vector<std::uint8_t>& archive, std::vector<std::vector<std::uint8_t>>* bmps,
                          const DecodeOptions& options = {});

// decodeArchiveToBmp that hands each BMP file to `sink` (with the number of
// images in the archive) as soon as it and every image before it are decoded,
// in archive order, while the images after it still decode (so that writing
// overlaps decoding; the sink may keep the bytes). The calls come one at a
// time, from this thread or a worker thread. Stops at the first image that cannot be decoded, whose status it
// returns (the sink has had every image before it), or when the sink returns
// false (then the status is OK).
TQV_API Status decodeArchiveToBmpEach(const std::vector<std::uint8_t>& archive,
                                      const std::function<bool(std::size_t index, std::size_t count, std::vector<std::uint8_t>& bmp)>& sink,
                                      const DecodeOptions& options = {});

// The same two on an archive file, read with seeks: the block headers are
// read and payloads passed over, each payload read when its image is
// decoded, so that a file of any size is listed, or extracted within the
// memory cap, without being read whole. Messages name the file ("%s: bad
// file!"); 6 when it cannot be opened.
TQV_API Status inspectArchiveFile(const std::string& path, ArchiveInfo* info);
TQV_API Status decodeArchiveFileToBmpEach(const std::string& path,
                                          const std::function<bool(std::size_t index, std::size_t count, std::vector<std::uint8_t>& bmp)>& sink,
                                          const DecodeOptions& options = {});

// Decodes each image on its own and reports per image (for verification).
TQV_API std::vector<Status> verifyArchive(const std::vector<std::uint8_t>& archive, const DecodeOptions& options = {});

enum class PackMethod { Auto, Stored, ContextModel, Match, Mode1, Mode2 };

struct EncodeOptions {
    PackMethod method = PackMethod::Auto;
    bool perChannel = false;   // every channel its own method (colour images)
    int remapLevel = -1;       // -1: chosen from the image; 0..15 forced
    int transforms = -1;       // -1: chosen; 0: none; 1: channels predicted from green
    unsigned threads = 0;      // 0: all cores (Auto tries candidates in parallel)
    std::uint64_t memoryCap = std::uint64_t(4) << 30;
    // How hard an automatic choice looks, 1 (fastest encode) .. 9: 7 tries
    // every method; 6 fits no mode-2 channel plan, 5 leaves mode 2 out, 4
    // fits no plan, 3 leaves the context model out, 2 codes only the best on
    // a sample in full, 1 leaves mode 1 out; 8 and 9 code more candidates in
    // full. A forced method keeps its candidates at every level.
    int effort = 7;
    // 0: the smallest payload. A share s > 0 (0.1 = 10 %): a method slower
    // to decode is kept only when it is more than s smaller than the best one
    // faster to decode (fastest first: stored, match, mode 1, context model,
    // mode 2).
    double decodeSpeed = 0;
    // Called on the calling thread after each image is coded, in archive
    // order, with the number coded so far and the number of images.
    std::function<void(std::size_t done, std::size_t total)> progress;
};

struct EncodeReport {
    std::string method;        // what was kept
    std::size_t payloadBytes = 0;
    std::vector<std::string> notes;  // candidates refused and why
};

TQV_API Status encodeArchive(const std::vector<Picture>& pictures, const EncodeOptions& options,
                     std::vector<std::uint8_t>* archive, std::vector<EncodeReport>* reports = nullptr);

// Archives as files: the whole file read into memory (6 when it cannot be
// opened, 4 when it cannot be read, 7 when it is larger than memoryCap), or
// written, replacing the file (6 when it cannot be created, 5 when a write
// fails; written beside it and renamed over it, so that a failure never
// leaves part of an archive under its name). Every call above then works on the bytes.
TQV_API Status readArchiveFile(const std::string& path, std::vector<std::uint8_t>* archive,
                       std::uint64_t memoryCap = std::uint64_t(4) << 30);
TQV_API Status writeArchiveFile(const std::string& path, const std::vector<std::uint8_t>& archive);

// The library's version, "MAJOR.MINOR.PATCH" (as TQV_VERSION_STRING of tqv/version.h).
TQV_API const char* versionString();

}  // namespace tqv
