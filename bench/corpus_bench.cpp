// The corpus benchmark: every method of the format against PNG, WebP
// lossless, JPEG-LS and JPEG XL lossless, on the same pixels, in one run.
//
// For every image of the corpus (photographs, gray photographs, scanned text,
// graphics, two-colour images; see kCorpus) each coder encodes the image,
// decodes it again several times (the median time counts) and must give the
// pixels back exactly. Printed per image class and coder: compressed size,
// decode and encode MB/s and the peak heap memory of one decode; then the
// sizes per image. MB counts one byte per sample (width x height x channels,
// also for two-colour images), the same figure for every coder.
//
//   corpus_bench [--quick] [--runs N] [--out FILE.md] [--data FILE.dat] [--only NAME,...]
//
// --quick crops large images to 1024 x 768 and times fewer runs. All coders
// run on one thread: the archive decodes its images in parallel instead.
// --ratios writes the table of each method's decode time divided by each
// peer's (per class, from the same interleaved runs).
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <charls/charls.h>
#include <jxl/decode.h>
#include <jxl/encode.h>

#include "codec/image_buffer.h"
#include "payload/method_search.h"
#include "payload/payload.h"
#include "bench/bench_images.h"
#include "bench/bench_webp.h"
#include "common/tqv_error.h"

// ---- Heap accounting --------------------------------------------------------
// Every allocation of the process (ours, the C++ runtime's and the peer
// libraries') goes through these, so the peak of one decode is measured the
// same way for every coder.
extern "C" {
// glibc's own entry points behind the replaced names. The replacements below must call these,
// since calling malloc from malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
// Both counters are constant-initialised, so allocations made before main are already counted
// correctly. gHeapNow is the total of usable bytes in live blocks; gHeapPeak is the highest total
// seen since main last set it before a decode.
std::atomic<std::int64_t> gHeapNow{0};
std::atomic<std::int64_t> gHeapPeak{0};

// Adds a block by its usable size, not by the size asked for, because heapSub can learn only the
// usable size from a pointer; with one measure on both sides the counter returns to its start when
// everything is freed. A null pointer from a failed allocation adds nothing.
inline void heapAdd(void* p) {
    if (!p) return;
    const std::int64_t now = gHeapNow.fetch_add(std::int64_t(malloc_usable_size(p)), std::memory_order_relaxed) +
                             std::int64_t(malloc_usable_size(p));
    std::int64_t peak = gHeapPeak.load(std::memory_order_relaxed);
    // Raises the peak without losing a higher value stored by another thread: a failed exchange
    // reloads peak, and the loop ends once peak is at least now. Relaxed order is enough, as the
    // counters guard no other data.
    while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}
// Must run before the block is released, since the usable size is read from a live block.
inline void heapSub(void* p) {
    if (p) gHeapNow.fetch_sub(std::int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    heapAdd(p);
    return p;
}
void* calloc(size_t n, size_t s) {
    void* p = __libc_calloc(n, s);
    heapAdd(p);
    return p;
}
void* realloc(void* old, size_t n) {
    // The old block is taken off first, while its size can still be read; realloc may free or move
    // it.
    heapSub(old);
    void* p = __libc_realloc(old, n);
    // A null result with n == 0 means glibc freed the old block, so it stays off the count; a null
    // result with n > 0 puts the old block back.
    if (p) heapAdd(p);
    else if (old && n) heapAdd(old);  // failed: the old block stays
    return p;
}
void free(void* p) {
    heapSub(p);
    __libc_free(p);
}
// Aligned requests from the two functions below come through here too, so each block is counted
// once.
void* memalign(size_t a, size_t n) {
    void* p = __libc_memalign(a, n);
    heapAdd(p);
    return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
    void* p = memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

namespace {

using bench::Bytes;

// ---- Corpus -----------------------------------------------------------------

struct Source {
    const char* name;
    // One of the strings in kClasses, spelled alike; an image with another class would appear in
    // the per-image table but in no class row.
    const char* cls;
    const char* path;
    bool bilevel = false;  // thresholded to two colours
};

// Macros rather than constants, because only string literals join with the literal after them at
// compile time, as in SKIMAGE "coffee.png".
#define SKIMAGE "/usr/lib/python3/dist-packages/skimage/data/"
#define JXLDATA "/usr/share/libjxl-testdata/"
const Source kCorpus[] = {
    {"flower", "photo", JXLDATA "jxl/flower/flower.pnm"},
    {"astronaut", "photo", SKIMAGE "astronaut.png"},
    {"coffee", "photo", SKIMAGE "coffee.png"},
    {"chelsea", "photo", SKIMAGE "chelsea.png"},
    {"camera", "gray photo", SKIMAGE "camera.png"},
    {"moon", "gray photo", SKIMAGE "moon.png"},
    {"page", "scanned text", SKIMAGE "page.png"},
    {"text", "scanned text", SKIMAGE "text.png"},
    {"color-bars", "graphics", JXLDATA "external/wide-gamut-tests/P3-sRGB-color-bars.png"},
    {"logo", "graphics", SKIMAGE "logo.png"},
    {"color", "graphics", SKIMAGE "color.png"},
    {"patches", "graphics", JXLDATA "jxl/grayscale_patches.png"},
    {"t82", "two-colour", "/usr/share/jbigkit-testdata/test-t82.pbm", true},
    {"horse", "two-colour", SKIMAGE "horse.png", true},
    {"bw_text", "two-colour", SKIMAGE "bw_text.png", true},
};
const char* kClasses[] = {"photo", "gray photo", "scanned text", "graphics", "two-colour"};

using Image = bench::Pixels;
using bench::readFile;

// Loads one corpus image in three steps: decode, threshold if the source asks for two colours,
// crop if quick. False means that the file could not be read or decoded; main then lists it as
// missing. img may be partly filled in that case.
bool loadImage(const Source& s, Image& img, bool quick) {
    Bytes file;
    if (!readFile(s.path, file)) return false;
    img.name = s.name;
    img.cls = s.cls;
    if (!bench::decodeImageFile(file, img)) return false;
    if (s.bilevel && !img.bilevel) {
        // Two colours from a gray or colour image: dark pixels black.
        Bytes g(std::size_t(img.width) * img.height);
        for (std::size_t i = 0; i < g.size(); ++i) {
            int sum = 0;
            for (int c = 0; c < img.channels; ++c) sum += img.px[i * img.channels + c];
            // Compares the sum with 128 per channel, which avoids a division: for RGB 100, 120,
            // 160 the sum 380 is below 384, so the pixel turns black; for gray 128 the test 128 <
            // 128 fails and it turns white.
            g[i] = sum < 128 * img.channels ? 0 : 255;
        }
        img.px = std::move(g);
        img.channels = 1;
        img.bilevel = true;
    }
    if (quick && (img.width > 1024 || img.height > 768)) {
        // Each side is cut on its own and the crop is centred: 1200 x 600 becomes 1024 x 600 with
        // x0 = 88 and y0 = 0.
        const int w = std::min(img.width, 1024), h = std::min(img.height, 768);
        const int x0 = (img.width - w) / 2, y0 = (img.height - h) / 2;
        Bytes c(std::size_t(w) * h * img.channels);
        for (int y = 0; y < h; ++y)
            std::memcpy(c.data() + std::size_t(y) * w * img.channels,
                        img.px.data() + (std::size_t(y0 + y) * img.width + x0) * img.channels, std::size_t(w) * img.channels);
        img.px = std::move(c);
        img.width = w;
        img.height = h;
    }
    return true;
}

// ---- Coders -----------------------------------------------------------------

// One way of storing an image: encode once, decode into the peers' pixel
// layout (checked against the original).
struct Coded {
    // For the format's own coders the first byte is the flags byte and the payload follows, so the
    // reported sizes include it; the peers hold their complete file or stream here.
    Bytes bytes;
    std::string detail;  // what was chosen
};

// A row of the comparison: main calls encode, hands its Coded to decode and compares the result
// with the pixels of the Image. Both may also throw; main catches std::exception and gives up that
// coder for that image only.
struct Coder {
    std::string name;
    // True: encode is called again in each timed round and the median counts. False: the single
    // encode of the first pass counts.
    bool ours = false;
    std::function<bool(const Image&, Coded&)> encode;            // false: cannot code this image
    std::function<bool(const Image&, const Coded&, Bytes&)> decode;  // pixels in Image layout
};

// -- PNG (libpng, compression level 9, 1-bit gray for two-colour images)

bool pngEncode(const Image& img, Coded& c) {
    if (!bench::pngEncode(img, c.bytes)) return false;
    c.detail = img.bilevel ? "1-bit, level 9" : "level 9";
    return true;
}

bool pngDecode(const Image& img, const Coded& c, Bytes& out) { return bench::pngDecode(img, c.bytes, out); }

// -- WebP lossless (libwebp, exact, preset level 6; gray images as RGB)

const int webpLevel = 6;

bool webpEncode(const Image& img, Coded& c) {
    c.detail = "-z " + std::to_string(webpLevel) + " -exact";
    return bench::webpEncode(img, webpLevel, c.bytes);
}

bool webpDecode(const Image& img, const Coded& c, Bytes& out) { return bench::webpDecode(img, c.bytes, out); }

// -- JPEG-LS (CharLS, lossless, sample interleaved)

bool jlsEncode(const Image& img, Coded& c) {
    charls::frame_info frame{std::uint32_t(img.width), std::uint32_t(img.height), 8, img.channels};
    c.bytes = charls::jpegls_encoder::encode(img.px, frame,
                                             img.channels == 1 ? charls::interleave_mode::none : charls::interleave_mode::sample);
    c.detail = "lossless";
    return true;
}

bool jlsDecode(const Image&, const Coded& c, Bytes& out) {
    // CharLS sizes out itself and reports errors by throwing, so there is no failure to return
    // here.
    charls::jpegls_decoder::decode(c.bytes, out);
    return true;
}

// -- JPEG XL lossless (libjxl, one thread)

const int jxlEffort = 7;

bool jxlEncodeAt(const Image& img, Coded& c, int effort);
bool jxlEncode(const Image& img, Coded& c) { return jxlEncodeAt(img, c, jxlEffort); }
// The slowest, smallest setting, whatever the mode.
bool jxlEncode9(const Image& img, Coded& c) { return jxlEncodeAt(img, c, 9); }

bool jxlEncodeAt(const Image& img, Coded& c, int effort) {
    JxlEncoder* enc = JxlEncoderCreate(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = std::uint32_t(img.width);
    info.ysize = std::uint32_t(img.height);
    info.bits_per_sample = 8;
    info.num_color_channels = std::uint32_t(img.channels);
    // libjxl accepts lossless frames only when the original profile is kept; otherwise it would
    // convert the colours to its own space.
    info.uses_original_profile = JXL_TRUE;
    bool ok = JxlEncoderSetBasicInfo(enc, &info) == JXL_ENC_SUCCESS;
    JxlColorEncoding ce;
    JxlColorEncodingSetToSRGB(&ce, img.channels == 1 ? JXL_TRUE : JXL_FALSE);
    ok = ok && JxlEncoderSetColorEncoding(enc, &ce) == JXL_ENC_SUCCESS;
    JxlEncoderFrameSettings* fs = JxlEncoderFrameSettingsCreate(enc, nullptr);
    ok = ok && JxlEncoderSetFrameLossless(fs, JXL_TRUE) == JXL_ENC_SUCCESS;
    ok = ok && JxlEncoderFrameSettingsSetOption(fs, JXL_ENC_FRAME_SETTING_EFFORT, effort) == JXL_ENC_SUCCESS;
    JxlPixelFormat pf{std::uint32_t(img.channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    ok = ok && JxlEncoderAddImageFrame(fs, &pf, img.px.data(), img.px.size()) == JXL_ENC_SUCCESS;
    JxlEncoderCloseInput(enc);
    c.bytes.assign(1 << 16, 0);
    std::uint8_t* next = c.bytes.data();
    std::size_t avail = c.bytes.size();
    JxlEncoderStatus st = JXL_ENC_NEED_MORE_OUTPUT;
    while (ok && (st = JxlEncoderProcessOutput(enc, &next, &avail)) == JXL_ENC_NEED_MORE_OUTPUT) {
        // Resizing may move the buffer, so next is rebuilt from the number of bytes written: a
        // full 65536-byte buffer grows to 131072, with used = 65536 and avail = 65536.
        const std::size_t used = std::size_t(next - c.bytes.data());
        c.bytes.resize(c.bytes.size() * 2);
        next = c.bytes.data() + used;
        avail = c.bytes.size() - used;
    }
    ok = ok && st == JXL_ENC_SUCCESS;
    c.bytes.resize(std::size_t(next - c.bytes.data()));
    JxlEncoderDestroy(enc);
    c.detail = "-d 0 -e " + std::to_string(effort);
    return ok;
}

// Only the full-image event is subscribed, so the loop sees a request for the output buffer and
// then the finished image; statuses not listed in the switch, such as an error or a need for more
// input, end it with false.
bool jxlDecode(const Image& img, const Coded& c, Bytes& out) {
    JxlDecoder* dec = JxlDecoderCreate(nullptr);
    bool ok = JxlDecoderSubscribeEvents(dec, JXL_DEC_FULL_IMAGE) == JXL_DEC_SUCCESS;
    ok = ok && JxlDecoderSetInput(dec, c.bytes.data(), c.bytes.size()) == JXL_DEC_SUCCESS;
    JxlDecoderCloseInput(dec);
    JxlPixelFormat pf{std::uint32_t(img.channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    bool done = false;
    while (ok && !done) {
        switch (JxlDecoderProcessInput(dec)) {
            case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
                out.resize(std::size_t(img.width) * img.height * img.channels);
                ok = JxlDecoderSetImageOutBuffer(dec, &pf, out.data(), out.size()) == JXL_DEC_SUCCESS;
                break;
            case JXL_DEC_FULL_IMAGE:
                done = true;
                break;
            case JXL_DEC_SUCCESS:
                done = true;
                break;
            default:
                ok = false;
        }
    }
    JxlDecoderDestroy(dec);
    return ok;
}

// -- The format's own methods: the whole image with one method, with or
// without the channel plan that predicts red and blue from green (the smaller
// one is kept, as `tqv pack --method M` does).

tqv::ImageBuffer toBuffer(const Image& img) {
    // Two-colour images take 1 bit a pixel, gray 8 and RGB 24; the gray flag is set for both
    // one-channel kinds. The format must be the same value that the decode of ourCoder puts in the
    // header.
    const int bpp = img.bilevel ? 1 : 8 * img.channels;
    tqv::ImageBuffer b = tqv::createImage(std::uint16_t(img.width), std::uint16_t(img.height), bpp, false, true);
    b.format = std::uint8_t(bpp | (img.channels == 1 ? tqv::kFormatGray : 0));
    if (img.bilevel) {
        // Bits are only set below, never cleared, so the area has to start at zero.
        std::fill(b.pixels.begin(), b.pixels.end(), 0);
        // The leftmost pixel goes into the highest bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1.
        // Rows are addressed by b.stride, which need not equal the packed row length.
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x)
                if (img.px[std::size_t(y) * img.width + x])
                    b.pixels[std::size_t(y) * b.stride + std::size_t(x) / 8] |= std::uint8_t(0x80 >> (x % 8));
    } else if (img.channels == 1) {
        for (int y = 0; y < img.height; ++y)
            std::memcpy(b.pixels.data() + std::size_t(y) * b.stride, img.px.data() + std::size_t(y) * img.width,
                        std::size_t(img.width));
    } else {
        // Colour samples in the archive's order: blue, green, red.
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                const std::uint8_t* s = img.px.data() + (std::size_t(y) * img.width + x) * 3;
                std::uint8_t* d = b.pixels.data() + std::size_t(y) * b.stride + std::size_t(x) * 3;
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
            }
    }
    return b;
}

// The eight samples (0 or 255) of each packed byte of a two-colour row, so
// that unpacking costs what libpng's own expansion to 8 bits costs.
struct BilevelTable {
    // Indexed by the packed byte, then by pixel from the left: samples[0xA0] is 255, 0, 255, 0, 0,
    // 0, 0, 0.
    std::uint8_t samples[256][8];
    BilevelTable() {
        for (int v = 0; v < 256; ++v)
            for (int i = 0; i < 8; ++i) samples[v][i] = (v >> (7 - i)) & 1 ? 255 : 0;
    }
};
const BilevelTable kBilevel;

// The reverse of toBuffer; takes the dimensions and the kind of layout from img, and drops any
// padding at the row ends.
void fromBuffer(const Image& img, const tqv::ImageBuffer& b, Bytes& out) {
    out.resize(img.px.size());
    for (int y = 0; y < img.height; ++y) {
        const std::uint8_t* row = b.pixels.data() + std::size_t(y) * b.stride;
        std::uint8_t* d = out.data() + std::size_t(y) * img.width * img.channels;
        if (img.bilevel) {
            // Whole bytes give eight samples at a time; the rest is copied short so that it cannot
            // run into the next row. Width 20 gives whole = 2 and rest = 4, taken from the third
            // byte.
            const int whole = img.width / 8;
            for (int i = 0; i < whole; ++i) std::memcpy(d + 8 * i, kBilevel.samples[row[i]], 8);
            if (const int rest = img.width % 8) std::memcpy(d + 8 * whole, kBilevel.samples[row[whole]], std::size_t(rest));
        } else if (img.channels == 1)
            std::memcpy(d, row, std::size_t(img.width));
        else
            for (int x = 0; x < img.width; ++x) {
                // Undoes the swap in toBuffer; the two must change together, or main reports
                // differing pixels.
                d[3 * x] = row[3 * x + 2];
                d[3 * x + 1] = row[3 * x + 1];
                d[3 * x + 2] = row[3 * x];
            }
    }
}

using bench::greenFirst;
using bench::withPlan;

struct Variant {
    std::string name;
    tqv::PayloadOptions options;
};

// Lists what ourCoder tries for one image. Context-model gives one variant, two for colour; match
// gives one for two-colour, two for gray and three for colour; mode-1 and mode-2 give none, one
// and two. An empty list makes encode return false, which the tables show as a dash.
std::vector<Variant> variantsOf(tqv::Method m, const Image& img) {
    const int ch = img.channels;
    const bool colour = ch == 3, planOk = !img.bilevel;
    std::vector<Variant> v;
    using tqv::Method;
    using tqv::PayloadOptions;
    switch (m) {
        case Method::ContextModel:
            v.push_back({"plain", PayloadOptions::whole(m, ch)});
            if (colour) {
                PayloadOptions o = withPlan(PayloadOptions::whole(m, ch), ch, 0, false);
                greenFirst(o);
                v.push_back({"green first", o});
            }
            break;
        case Method::Match:
            v.push_back({"plain", PayloadOptions::whole(m, ch)});
            if (planOk) {
                PayloadOptions o = withPlan(PayloadOptions::whole(m, ch), ch, 1, false);
                v.push_back({"median", o});
                if (colour) {
                    // push_back took a copy of o, so changing it now leaves the median entry as it
                    // was and builds green first on top of it.
                    greenFirst(o);
                    v.push_back({"median, green first", o});
                }
            }
            break;
        case Method::Mode1:
        case Method::Mode2:
            if (!planOk) break;
            v.push_back({"plain", PayloadOptions::whole(m, ch)});
            if (colour) {
                PayloadOptions o = PayloadOptions::whole(m, ch);
                greenFirst(o);
                v.push_back({"green first", o});
            }
            break;
    }
    return v;
}

// The chosen variant of each image, so that timing re-encodes only it.
std::map<std::string, tqv::PayloadOptions> gChosen;

// The first call for an image tries each variant and remembers the smallest in gChosen; later
// calls re-encode that variant alone, so the timed rounds measure one encode and not the choice.
Coder ourCoder(const char* name, tqv::Method m) {
    Coder c;
    c.name = name;
    c.ours = true;
    c.encode = [m, name](const Image& img, Coded& out) {
        const std::string key = std::string(name) + "/" + img.name;
        const tqv::ImageBuffer buf = toBuffer(img);
        auto it = gChosen.find(key);
        std::vector<Variant> vs;
        if (it != gChosen.end()) vs.push_back({"", it->second});
        else vs = variantsOf(m, img);
        bool any = false;
        for (const Variant& v : vs) {
            tqv::EncodedPayload p;
            try {
                p = tqv::encodePayload(buf, v.options);
            } catch (const tqv::EncodeRefusal&) {
                continue;
            }
            // out already holds one byte more than its payload, so an equally long payload of a
            // later variant wins: after a payload of 500 bytes, 500 < 501 holds. The any test
            // keeps old contents of out from taking part.
            if (!any || p.bytes.size() < out.bytes.size()) {
                // The header's flags byte travels in front of the payload.
                out.bytes.assign(1, p.flags);
                out.bytes.insert(out.bytes.end(), p.bytes.begin(), p.bytes.end());
                // it was looked up before the loop, and inserting into a std::map leaves iterators
                // valid, so this stays true for every variant of the first call and a better one
                // overwrites the entry.
                if (it == gChosen.end()) {
                    out.detail = v.name;
                    gChosen[key] = v.options;
                }
                any = true;
            }
        }
        return any;
    };
    c.decode = [](const Image& img, const Coded& coded, Bytes& out) {
        // Of the header only the flags travel in the coded bytes, so the rest is rebuilt from the
        // image, with the same format as in toBuffer. A coded size of 501 gives payloadSize 500.
        tqv::ImageHeader h;
        h.width = std::uint16_t(img.width);
        h.height = std::uint16_t(img.height);
        h.format = std::uint8_t((img.bilevel ? 1 : 8 * img.channels) | (img.channels == 1 ? tqv::kFormatGray : 0));
        h.flags = coded.bytes[0];
        h.payloadSize = std::uint32_t(coded.bytes.size() - 1);
        tqv::ImageBuffer b = tqv::createImage(h.width, h.height, h.format & tqv::kFormatBppMask, false, true);
        b.format = h.format;
        try {
            tqv::decodePayload(coded.bytes.data() + 1, coded.bytes.size() - 1, h, b);
        } catch (const tqv::Error&) {
            return false;
        }
        fromBuffer(img, b, out);
        return true;
    };
    return c;
}

// What `tqv pack` keeps with these search options (the whole search is the
// encode time), decoded as the methods' coders are.
Coder packCoder(const char* name, int effort, double decodeSpeed) {
    // Taken for its decode, which captures nothing and reads the flags byte, so the method given
    // here has no effect once encode is replaced.
    Coder c = ourCoder(name, tqv::Method::Mode2);
    c.ours = false;  // the search is timed once, as the peers' encoders are
    c.encode = [effort, decodeSpeed](const Image& img, Coded& out) {
        std::vector<tqv::ImageSearch> batch(1);
        batch[0].image = toBuffer(img);
        tqv::SearchOptions o;
        o.effort = effort;
        o.decodeSpeed = decodeSpeed;
        o.threads = 1;
        tqv::searchBatch(batch, o);
        const tqv::ImageSearch& r = batch[0];
        // A search that failed, chose nothing or has stored set is treated as unable to code the
        // image, which then has a dash in this row.
        if (r.error || !r.chosen || r.stored) return false;
        out.bytes.assign(1, r.payload.flags);
        out.bytes.insert(out.bytes.end(), r.payload.bytes.begin(), r.payload.bytes.end());
        out.detail = r.method;
        return true;
    };
    return c;
}

// ---- Timing -----------------------------------------------------------------

struct Timing {
    // Runs include the first decode of the checking pass. --runs sets both limits to N.
    int minRuns = 3, maxRuns = 7;
    double budget = 2.0;       // seconds after which no more runs start (once minRuns are done)
    double longBudget = 10.0;  // seconds after which no more runs start at all
};
Timing gTiming;

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

using bench::median;

// ---- Results ----------------------------------------------------------------

struct Result {
    // Set only once the decoded pixels match; without it the other fields do not reach the
    // reports.
    bool ok = false;
    std::size_t bytes = 0;
    double decodeSeconds = 0, encodeSeconds = 0;  // encodeSeconds < 0: not timed
    // Bytes above the heap level just before the decode, output pixels included.
    std::int64_t peakDecodeHeap = 0;
    std::string detail;
};

std::string mbps(double bytes, double secs) {
    if (secs <= 0) return "—";
    char b[32];
    const double v = bytes / 1e6 / secs;
    // Keeps about three significant digits: 123.4 prints as 123, 12.34 as 12.3 and 1.234 as 1.23.
    std::snprintf(b, sizeof b, v >= 100 ? "%.0f" : v >= 10 ? "%.1f" : "%.2f", v);
    return b;
}

std::string mib(std::int64_t bytes) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", double(bytes) / (1 << 20));
    return b;
}

}  // namespace

// Works in four stages: options and loading, measuring image by image into results, building the
// tables in memory, and writing them. Exits with 0, with 1 for a wrong option or an empty corpus,
// and with 2 when a decode did not give the pixels back.
int main(int argc, char** argv) {
    bool quick = false;
    std::string outPath, dataPath, ratioPath, only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") quick = true;
        else if (a == "--runs" && i + 1 < argc) gTiming.minRuns = gTiming.maxRuns = std::atoi(argv[++i]);
        else if (a == "--out" && i + 1 < argc) outPath = argv[++i];
        else if (a == "--data" && i + 1 < argc) dataPath = argv[++i];
        else if (a == "--ratios" && i + 1 < argc) ratioPath = argv[++i];
        else if (a == "--only" && i + 1 < argc) only = "," + std::string(argv[++i]) + ",";
        else {
            std::fprintf(stderr, "usage: corpus_bench [--quick] [--runs N] [--out FILE.md] [--data FILE.dat] [--ratios FILE.md] [--only NAME,...]\n");
            return 1;
        }
    }
    if (quick) {
        // Fewer runs, but still a median of three for every coder: the peers
        // keep their settings, so that the decode ratios mean the same.
        gTiming.minRuns = std::min(gTiming.minRuns, 3);
        gTiming.maxRuns = std::min(gTiming.maxRuns, 5);
        gTiming.budget = 0.3;
    }

    std::vector<Image> images;
    std::vector<std::string> missing;
    for (const Source& s : kCorpus) {
        // The commas around both sides make the match exact: with --only color the list is ,color,
        // and ,color-bars, is not found in it.
        if (!only.empty() && only.find("," + std::string(s.name) + ",") == std::string::npos) continue;
        Image img;
        if (loadImage(s, img, quick)) images.push_back(std::move(img));
        else missing.push_back(std::string(s.name) + " (" + s.path + ")");
    }
    for (const auto& m : missing) std::fprintf(stderr, "corpus_bench: missing %s\n", m.c_str());
    if (images.empty()) {
        std::fprintf(stderr, "corpus_bench: no corpus images (run scripts/bench.sh, which installs them)\n");
        return 1;
    }

    // The order matters: the format's four methods come first, because nOurs and best count on it,
    // and PNG comes next at index 4, where the class tables read it. The names are looked up again
    // by coderNamed and tested for the prefix "tqv pack".
    std::vector<Coder> coders = {
        ourCoder("tqv context-model", tqv::Method::ContextModel),
        ourCoder("tqv match", tqv::Method::Match),
        ourCoder("tqv mode-1", tqv::Method::Mode1),
        ourCoder("tqv mode-2", tqv::Method::Mode2),
        {"PNG (libpng)", false, pngEncode, pngDecode},
        {"WebP lossless", false, webpEncode, webpDecode},
        {"JPEG-LS (CharLS)", false, jlsEncode, jlsDecode},
        {"JPEG XL (libjxl)", false, jxlEncode, jxlDecode},
        {"JPEG XL (libjxl) -e 9", false, jxlEncode9, jxlDecode},
        // The points `tqv pack` offers between size and decode speed.
        packCoder("tqv pack", tqv::kDefaultEffort, 0),
        packCoder("tqv pack --decode-speed=10", tqv::kDefaultEffort, 0.1),
        packCoder("tqv pack --effort=3", 3, 0),
    };
    // Covers the single-method coders; the tqv pack rows lie behind the peers and take no part in
    // tqv best.
    const std::size_t nOurs = 4;

    // results[image][coder]
    std::vector<std::vector<Result>> results(images.size(), std::vector<Result>(coders.size()));
    bool mismatch = false;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const Image& img = images[i];
        std::fprintf(stderr, "%-10s %4dx%-4d %d ch%s:", img.name.c_str(), img.width, img.height, img.channels,
                     img.bilevel ? " (two colours)" : "");
        // First pass: every coder encodes (ours choose their plan), decodes
        // once with the heap watched, and is checked. Its timed runs follow
        // in rounds across all coders, so that a change in the machine's
        // load falls on every coder alike.
        struct Timed {
            std::vector<double> enc, dec;
            int runs = 0;
        };
        std::vector<Timed> timed(coders.size());
        std::vector<Coded> codedOf(coders.size());
        for (std::size_t k = 0; k < coders.size(); ++k) {
            Result& r = results[i][k];
            Coded& coded = codedOf[k];
            try {
                auto t0 = std::chrono::steady_clock::now();
                if (!coders[k].encode(img, coded)) continue;
                // For the format's own coders this covers all variants and is replaced after the
                // rounds; for the others it is the final figure.
                r.encodeSeconds = seconds(t0);
                r.bytes = coded.bytes.size();
                r.detail = coded.detail;
                Bytes out;
                // Resetting the peak to the current level makes the difference below the decode's
                // own share. out is still empty here, so its growth is part of it.
                const std::int64_t base = gHeapNow.load();
                gHeapPeak.store(base);
                t0 = std::chrono::steady_clock::now();
                const bool ok = coders[k].decode(img, coded, out);
                timed[k].dec.push_back(seconds(t0));
                r.peakDecodeHeap = gHeapPeak.load() - base;
                if (!ok || out != img.px) {
                    std::fprintf(stderr, "\n  %s: DECODED PIXELS DIFFER\n", coders[k].name.c_str());
                    // r.ok stays false, which leaves the result out of the tables; the run goes on
                    // and main returns 2.
                    mismatch = true;
                    continue;
                }
                r.ok = true;
                const double t = timed[k].dec[0];
                // Fills the budget with runs of the length just seen, then clamps: with the
                // defaults 0.5 s gives 4 + 1 = 5, 0.1 s gives 21 and is cut to 7, 1.5 s gives 2
                // and is raised to 3. The 1e-6 floor keeps a near-zero time from overflowing the
                // int.
                int n = t > gTiming.longBudget ? 1 : int(gTiming.budget / std::max(t, 1e-6)) + 1;
                n = std::clamp(n, t > gTiming.longBudget ? 1 : gTiming.minRuns, gTiming.maxRuns);
                timed[k].runs = n;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "\n  %s: %s\n", coders[k].name.c_str(), e.what());
            }
        }
        int rounds = 0;
        for (const Timed& t : timed) rounds = std::max(rounds, t.runs);
        for (int round = 0; round < rounds; ++round)
            for (std::size_t k = 0; k < coders.size(); ++k) {
                if (!results[i][k].ok || round >= timed[k].runs) continue;
                if (coders[k].ours) {
                    // Ours are timed again on the chosen plan; the peers' encode once.
                    const auto t0 = std::chrono::steady_clock::now();
                    // Goes into a scratch object, so that codedOf keeps the bytes that were
                    // checked.
                    Coded again;
                    coders[k].encode(img, again);
                    timed[k].enc.push_back(seconds(t0));
                }
                if (round == 0) continue;  // the first decode is timed already
                const auto t0 = std::chrono::steady_clock::now();
                Bytes o;
                coders[k].decode(img, codedOf[k], o);
                timed[k].dec.push_back(seconds(t0));
            }
        for (std::size_t k = 0; k < coders.size(); ++k) {
            Result& r = results[i][k];
            if (!r.ok) continue;
            r.decodeSeconds = median(timed[k].dec);
            if (!timed[k].enc.empty()) r.encodeSeconds = median(timed[k].enc);
            std::fprintf(stderr, " %s %s", coders[k].name.c_str(), mbps(double(img.rawBytes()), r.decodeSeconds).c_str());
        }
        std::fprintf(stderr, "\n");
    }

    // The smallest of the format's methods per image: what `--method auto` keeps.
    std::vector<Result> best(images.size());
    std::vector<std::string> bestName(images.size());
    for (std::size_t i = 0; i < images.size(); ++i)
        for (std::size_t k = 0; k < nOurs; ++k)
            if (results[i][k].ok && (!best[i].ok || results[i][k].bytes < best[i].bytes)) {
                // Only a strictly smaller result replaces the one held, so on equal sizes the
                // method listed first stays. The whole Result is copied, so that the tqv best row
                // also has that method's times and peak.
                best[i] = results[i][k];
                bestName[i] = coders[k].name.substr(4);
            }

    std::ostringstream md;
    md << "Corpus benchmark" << (quick ? " (quick mode: large images cropped to 1024 x 768, fewer runs)" : "")
       << ". One thread per coder; MB/s counts width x height x channels bytes; decode and encode times are "
          "medians of "
       << gTiming.minRuns << " to " << gTiming.maxRuns
       << " runs, the runs of all coders of an image interleaved (one run where a decode takes over " << gTiming.longBudget << " s); peak memory is the heap high-water mark of one decode (largest image of the class). "
          "Peers, all on one thread: PNG libpng level 9 (two-colour images as 1-bit PNG), WebP lossless -z "
       << webpLevel << " -exact (gray images as RGB), JPEG-LS CharLS, JPEG XL libjxl lossless -e " << jxlEffort
       << ". The format's methods code the whole image with one method; colour images keep the smaller of "
          "the plain plan and the plan with green first (blue from green, red from the mean of green and blue), "
          "as `tqv pack --method M` does. \"tqv best\" is the smallest of the four methods per image; the \"tqv pack\" rows are what "
          "the tool's own search keeps (fitted channel plans included) by default, with --decode-speed=10 and "
          "with --effort=3, their encode time the whole search; JPEG XL also at -e 9. Decoding the format's payloads includes the channel rebuild; peak memory of "
          "zeroed tables counts their whole size, though untouched pages cost nothing.\n\n";
    md << "| class | coder | bytes | vs PNG | decode MB/s | vs PNG decode | encode MB/s | peak decode MiB |\n";
    md << "|---|---|---:|---:|---:|---:|---:|---:|\n";
    std::ostringstream dat;
    dat << "# class coder decodeMBps sizeVsPng\n";
    for (const char* cls : kClasses) {
        std::vector<std::size_t> members;
        for (std::size_t i = 0; i < images.size(); ++i)
            if (images[i].cls == cls) members.push_back(i);
        if (members.empty()) continue;
        struct Sum {
            bool ok = true;
            double raw = 0, bytes = 0, dec = 0, enc = 0;
            std::int64_t peak = 0;
        };
        // Adds up one coder's results, chosen by at, over the images of the class. One failed
        // image voids the whole sum, because totals over different images could not be compared.
        auto sumOf = [&](const std::function<const Result&(std::size_t)>& at) {
            Sum s;
            for (std::size_t i : members) {
                const Result& r = at(i);
                if (!r.ok) {
                    s.ok = false;
                    break;
                }
                s.raw += double(images[i].rawBytes());
                s.bytes += double(r.bytes);
                s.dec += r.decodeSeconds;
                s.enc += r.encodeSeconds;
                // Memory is a maximum, as the decodes do not run at the same time.
                s.peak = std::max(s.peak, r.peakDecodeHeap);
            }
            return s;
        };
        // The return type is spelled out because the lambda would otherwise return a copy, and the
        // reference handed back by std::function would dangle. Index 4 is PNG in coders.
        const Sum png = sumOf([&](std::size_t i) -> const Result& { return results[i][4]; });
        auto row = [&](const std::string& name, const Sum& s) {
            if (!s.ok) {
                md << "| " << cls << " | " << name << " | — | — | — | — | — | — |\n";
                return;
            }
            char ratio[32] = "—", dratio[32] = "—";
            if (png.ok) {
                // Sizes are divided by PNG's, so below 1 is smaller; PNG's time is divided by the
                // coder's, so above 1 is faster: 0.2 s against 0.5 s for PNG prints 2.50.
                std::snprintf(ratio, sizeof ratio, "%.3f", s.bytes / png.bytes);
                std::snprintf(dratio, sizeof dratio, "%.2f", png.dec / s.dec);
            }
            md << "| " << cls << " | " << name << " | " << std::size_t(s.bytes) << " | " << ratio << " | "
               << mbps(s.raw, s.dec) << " | " << dratio << " | " << (s.enc > 0 ? mbps(s.raw, s.enc) : "—") << " | "
               << mib(s.peak) << " |\n";
            std::string shortName = name;
            // The data file is separated by spaces, so names must not hold any: tqv match becomes
            // tqv_match.
            std::replace(shortName.begin(), shortName.end(), ' ', '_');
            std::string c = cls;
            std::replace(c.begin(), c.end(), ' ', '_');
            dat << c << " " << shortName << " " << s.raw / 1e6 / s.dec << " " << (png.ok ? s.bytes / png.bytes : 0) << "\n";
        };
        for (std::size_t k = 0; k < coders.size(); ++k) {
            row(coders[k].name, sumOf([&](std::size_t i) -> const Result& { return results[i][k]; }));
            if (k == nOurs - 1) row("tqv best", sumOf([&](std::size_t i) -> const Result& { return best[i]; }));
        }
    }

    md << "\nSizes in bytes per image (raw = width x height x channels):\n\n| image | class | size | raw |";
    for (const Coder& c : coders) md << " " << c.name << " |";
    md << " tqv best |\n|---|---|---|---:|";
    for (std::size_t k = 0; k <= coders.size(); ++k) md << "---:|";
    md << "\n";
    for (std::size_t i = 0; i < images.size(); ++i) {
        const Image& img = images[i];
        md << "| " << img.name << " | " << img.cls << " | " << img.width << "x" << img.height
           << (img.channels == 3 ? " RGB" : img.bilevel ? " 1-bit" : " gray") << " | " << img.rawBytes() << " |";
        for (std::size_t k = 0; k < coders.size(); ++k) {
            const Result& r = results[i][k];
            md << " " << (r.ok ? std::to_string(r.bytes) : std::string("—"));
            // The choice is shown for the format's own methods and the tqv pack rows; rfind with
            // position 0 tests for a prefix. The label plain is left out.
            if (r.ok && (k < nOurs || coders[k].name.rfind("tqv pack", 0) == 0) && r.detail != "plain") md << " (" << r.detail << ")";
            md << " |";
        }
        md << " " << (best[i].ok ? std::to_string(best[i].bytes) + " (" + bestName[i] + ")" : "—") << " |\n";
    }
    if (!missing.empty()) {
        md << "\nMissing from this run:";
        for (const auto& m : missing) md << " " << m;
        md << "\n";
    }

    // Decode time of each method against each peer's, per class: the sums of
    // the per-image medians, from the interleaved runs above.
    auto coderNamed = [&](const char* name) {
        // Names must match an entry of coders exactly; an unknown one gives coders.size(), which
        // is no valid index into results.
        return std::size_t(std::find_if(coders.begin(), coders.end(), [&](const Coder& c) { return c.name == name; }) -
                           coders.begin());
    };
    const struct {
        std::size_t coder;
        const char* label;
    } kPeers[] = {{coderNamed("JPEG XL (libjxl)"), "JPEG XL -e 7"},
                  {coderNamed("JPEG XL (libjxl) -e 9"), "JPEG XL -e 9"},
                  {coderNamed("WebP lossless"), "WebP lossless"},
                  {coderNamed("PNG (libpng)"), "PNG"},
                  {coderNamed("JPEG-LS (CharLS)"), "CharLS"}};
    std::ostringstream ratios;
    ratios << "| method | class | decode MB/s |";
    for (const auto& p : kPeers) ratios << " ÷ " << p.label << " |";
    ratios << "\n|---|---|---:|";
    for (std::size_t p = 0; p < std::size(kPeers); ++p) ratios << "---:|";
    ratios << "\n";
    for (std::size_t k = 0; k < nOurs; ++k)
        for (const char* cls : kClasses) {
            double raw = 0, dec = 0;
            // Starts false, so a class with no image in this run gets no row; the first failed
            // image drops the class in the same way.
            bool ok = false;
            for (std::size_t i = 0; i < images.size(); ++i) {
                if (images[i].cls != cls) continue;
                ok = results[i][k].ok;
                if (!ok) break;
                raw += double(images[i].rawBytes());
                dec += results[i][k].decodeSeconds;
            }
            if (!ok) continue;
            ratios << "| " << coders[k].name.substr(4) << " | " << cls << " | " << mbps(raw, dec) << " |";
            for (const auto& p : kPeers) {
                double peer = 0;
                bool peerOk = true;
                for (std::size_t i = 0; i < images.size(); ++i)
                    if (images[i].cls == cls) {
                        // The peer's sum covers the same images as dec and is used only when the
                        // peer coded all of them.
                        peerOk = peerOk && results[i][p.coder].ok;
                        peer += results[i][p.coder].decodeSeconds;
                    }
                char v[32] = "—";
                // The method's time over the peer's, the reverse of the vs PNG decode column: here
                // a value below 1 means that the method is faster. 0.2 s against 0.5 s gives 0.40.
                if (peerOk && peer > 0) std::snprintf(v, sizeof v, "%.2f", dec / peer);
                ratios << " " << v << " |";
            }
            ratios << "\n";
        }
    // Standing alone, the ratios follow the tables; a script that asks for
    // them in a file of their own places them itself.
    if (ratioPath.empty())
        md << "\nDecode time of each method divided by each peer's decode time (below 1: the method decodes faster), "
              "per class, the sums of the per-image medians of the interleaved runs:\n\n"
           << ratios.str();

    std::fputs(md.str().c_str(), stdout);
    if (!outPath.empty()) std::ofstream(outPath) << md.str();
    if (!ratioPath.empty()) std::ofstream(ratioPath) << ratios.str();
    if (!dataPath.empty()) std::ofstream(dataPath) << dat.str();
    return mismatch ? 2 : 0;
}
