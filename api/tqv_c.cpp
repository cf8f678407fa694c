// The C interface over the library: an opaque archive handle around
// OpenArchive, statuses instead of exceptions, pixels as the viewer shows them.
#include "tqv/tqv_c.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "api/open_archive.h"
#include "api/status.h"
#include "common/messages.h"
#include "tqv/version.h"

// The options stay with the handle because every decode reads memory_cap from them long after the
// open call has returned.
struct tqv_archive {
    tqv::OpenArchive archive;
    tqv_options options;
};

namespace {

using tqv::Status;

// Copies `message` into the caller's record, cut on a character boundary,
// on one line.
int report(tqv_error* err, const Status& s) {
    if (err) {
        err->code = s.code;
        // One byte is kept for the terminator. When the text is cut, the loop below steps back
        // while the first dropped byte is a UTF-8 continuation byte: if only two bytes of a
        // three-byte character fit, n falls by 2 and the whole character goes.
        std::size_t n = std::min(s.message.size(), sizeof err->message - 1);
        while (n > 0 && n < s.message.size() && (static_cast<unsigned char>(s.message[n]) & 0xC0) == 0x80) --n;
        std::memcpy(err->message, s.message.data(), n);
        err->message[n] = '\0';
        for (std::size_t i = 0; i < n; ++i)
            if (err->message[i] == '\n') err->message[i] = ' ';
    }
    // Successful calls come through here too, so each one overwrites the caller's record; without
    // a record the code is still returned.
    return s.code;
}

// Runs a call's body; no exception leaves it.
template <class Body>
int run(tqv_error* err, Body&& body) noexcept {
    // The handlers below take whatever guarded lets through, so it ends as TQV_E_READ and does not
    // cross the C boundary.
    try {
        return report(err, tqv::guarded(body));
    } catch (const std::exception& e) {
        return report(err, Status{TQV_E_READ, std::string("Read error! (") + e.what() + ")"});
    } catch (...) {
        return report(err, Status{TQV_E_READ, "Read error!"});
    }
}

tqv_options defaults() {
    tqv_options o;
    tqv_options_init(&o);
    return o;
}

// The caller's options, as far as its struct_size says it knows them.
bool readOptions(const tqv_options* given, tqv_options& out) {
    out = defaults();
    if (!given) return true;
    // The size must reach the end of memory_cap, the last field read here. A zeroed struct is
    // therefore refused, while a larger one passes and its further fields are ignored.
    if (given->struct_size < offsetof(tqv_options, memory_cap) + sizeof given->memory_cap) return false;
    out.threads = given->threads;
    out.memory_cap = given->memory_cap;
    return true;
}

// Shared body of both open calls. `make` is a plain function pointer, so the lambdas passed in
// cannot capture and get their input through the three arguments.
int open(std::unique_ptr<tqv::ArchiveSource> (*make)(const void*, std::size_t, const char*), const void* data,
         std::size_t size, const char* path, const tqv_options* options, tqv_archive** archive, tqv_error* err) {
    // Cleared before anything can fail, so a failed open leaves a null handle and not a stale one.
    if (archive) *archive = nullptr;
    return run(err, [&]() -> Status {
        tqv_options o;
        if (!archive || !readOptions(options, o)) return tqv::invalid("no archive handle or options not initialised");
        std::unique_ptr<tqv::ArchiveSource> source = make(data, size, path);
        // Only the file maker can return null; the memory maker returns an object or throws, so
        // its null path is not used here.
        if (!source) return tqv::statusOf(tqv::Error(tqv::kMsgCantOpen, path));
        *archive = new tqv_archive{tqv::OpenArchive(std::move(source), path ? path : "archive", o.memory_cap), o};
        return {};
    });
}

// The range test relies on RGBA8 and INDEXED8 being the lowest and highest layouts; a layout added
// outside them needs new bounds.
bool validLayout(tqv_layout layout) { return layout >= TQV_LAYOUT_RGBA8 && layout <= TQV_LAYOUT_INDEXED8; }
// Converts by number, so both enumerations must keep the same values. Check validLayout first.
tqv::PixelLayout pixelLayout(tqv_layout layout) { return tqv::PixelLayout(int(layout)); }

// The header of image `index` when `layout` fits it; else nullptr, and why.
const tqv::ImageHeader* fitting(const tqv_archive* a, std::size_t index, tqv_layout layout, Status* why) {
    // The comma expression stores the reason and yields nullptr, so `why` must not be null.
    // Handle, index and layout are checked in this order because each later step uses the earlier
    // ones.
    if (!a) return *why = tqv::invalid("no archive"), nullptr;
    if (index >= a->archive.imageCount())
        return *why = tqv::invalid("image " + std::to_string(index) + " asked for, the archive holds " +
                                   std::to_string(a->archive.imageCount())),
               nullptr;
    if (!validLayout(layout)) return *why = tqv::invalid("unknown layout"), nullptr;
    const tqv::ImageHeader& h = a->archive.block(index).header;
    if (!tqv::layoutFits(h.format, pixelLayout(layout)))
        return *why = tqv::invalid("the layout does not fit a " + std::to_string(h.format & tqv::kFormatBppMask) +
                                   "-bit image of this kind"),
               nullptr;
    return &h;
}

// The width is widened before the multiplication, so the product is formed in size_t.
std::size_t tightRow(const tqv::ImageHeader& h, tqv_layout layout) {
    return std::size_t(h.width) * tqv::bytesPerPixel(pixelLayout(layout));
}

// Bytes of `height` rows `stride` apart; 0 on overflow.
std::size_t areaBytes(std::size_t stride, std::size_t height) {
    // Dividing finds the overflow without causing it: with a 32-bit size_t, stride 65536 and
    // height 65536 compare 65536 > 65535 and give 0. An empty area gives 0 too, so callers must
    // tell the two apart.
    if (height != 0 && stride > SIZE_MAX / height) return 0;
    return stride * height;
}

// Decodes image `index` as shown into a checked buffer.
void decodeShown(const tqv_archive* a, std::size_t index, tqv_layout layout, std::uint8_t* buffer, std::size_t stride,
                 std::uint8_t* palette, std::uint64_t cap) {
    const tqv::ImageBuffer image = a->archive.decode(index, cap);
    const tqv::ColourTable table = tqv::colourTable(image, a->archive.paletteBefore(index));
    tqv::writeDisplayPixels(image, table, pixelLayout(layout), buffer, stride);
    if (palette) {
        // The caller's palette must hold 768 bytes. Clearing it first leaves unused entries black:
        // a table of 16 entries fills 48 bytes and the other 720 stay zero.
        std::memset(palette, 0, 3 * 256);
        std::memcpy(palette, table.rgb.data(), 3 * std::size_t(table.entries));
    }
}

}  // namespace

extern "C" {

// Call this before setting fields, since it overwrites them; readOptions depends on the
// struct_size stored here.
void tqv_options_init(tqv_options* options) {
    if (!options) return;
    options->struct_size = sizeof(tqv_options);
    options->threads = 0;
    options->memory_cap = tqv::kDefaultMemoryCap;
}

int tqv_open_memory(const void* data, size_t size, const tqv_options* options, tqv_archive** archive,
                    tqv_error* err) {
    // A null pointer with size 0 passes as an empty archive. This refusal returns before open, so
    // it has to clear the handle itself.
    if (!data && size != 0) {
        if (archive) *archive = nullptr;
        return report(err, tqv::invalid("no data"));
    }
    // Gives an empty archive a non-null address; being static, it can be used in the lambda
    // without a capture.
    static const std::uint8_t kEmpty = 0;
    return open([](const void* d, std::size_t n, const char*) -> std::unique_ptr<tqv::ArchiveSource> {
                    return std::make_unique<tqv::MemorySource>(d ? d : &kEmpty, n);
                },
                data, size, nullptr, options, archive, err);
}

int tqv_open_file(const char* path, const tqv_options* options, tqv_archive** archive, tqv_error* err) {
    if (!path) {
        if (archive) *archive = nullptr;
        return report(err, tqv::invalid("no path"));
    }
    return open([](const void*, std::size_t, const char* p) -> std::unique_ptr<tqv::ArchiveSource> {
                    return tqv::FileSource::open(p);
                },
                nullptr, 0, path, options, archive, err);
}

void tqv_close(tqv_archive* archive) { delete archive; }

// A null handle gives 0, the same answer as an archive without images.
size_t tqv_image_count(const tqv_archive* archive) { return archive ? archive->archive.imageCount() : 0; }

int tqv_get_image_info(const tqv_archive* archive, size_t index, tqv_image_info* info, tqv_error* err) {
    return run(err, [&]() -> Status {
        if (!info) return tqv::invalid("no output");
        Status why;
        // Called for its handle and index checks; there is no layout to ask about here, so RGBA8
        // stands in.
        if (!fitting(archive, index, TQV_LAYOUT_RGBA8, &why)) return why;
        const tqv::ImageBlock& b = archive->archive.block(index);
        const tqv::DisplayKind kind = tqv::displayKind(b.header.format);
        // Filled locally and copied out at the end, so a failure on the way leaves the caller's
        // record untouched.
        tqv_image_info out{};
        out.width = b.header.width;
        out.height = b.header.height;
        out.bits_per_pixel = std::uint32_t(b.bpp());
        out.flags = ((b.header.format & tqv::kFormatPalette) ? unsigned(TQV_IMAGE_PALETTE) : 0u) |
                    (kind.grayRamp ? unsigned(TQV_IMAGE_GRAY) : 0u) | (kind.alpha ? unsigned(TQV_IMAGE_ALPHA) : 0u) |
                    (kind.indexed ? unsigned(TQV_IMAGE_INDEXED) : 0u) | (b.isRawImage() ? unsigned(TQV_IMAGE_RAW) : 0u);
        out.natural_layout = tqv_layout(int(kind.natural));
        out.method = tqv::methodOf(archive->archive.source(), b);
        out.block_offset = b.offset;
        out.payload_size = b.header.payloadSize;
        *info = out;
        return {};
    });
}

// Returns 0 for every refusal and drops the reason; tqv_decode_into reports it for the same
// arguments.
size_t tqv_buffer_size(const tqv_archive* archive, size_t index, tqv_layout layout, size_t stride) {
    Status why;
    const tqv::ImageHeader* h = fitting(archive, index, layout, &why);
    if (!h) return 0;
    const std::size_t row = tightRow(*h, layout);
    if (stride == 0) stride = row;
    // The last row counts with its full stride: rows of 40 bytes, stride 48 and height 5 need 240
    // bytes.
    return stride < row ? 0 : areaBytes(stride, h->height);
}

// All checks come before decodeShown, so a refused call writes neither pixels nor palette.
int tqv_decode_into(const tqv_archive* archive, size_t index, tqv_layout layout, void* buffer, size_t buffer_size,
                    size_t stride, uint8_t* palette, tqv_error* err) {
    return run(err, [&]() -> Status {
        Status why;
        const tqv::ImageHeader* fit = fitting(archive, index, layout, &why);
        if (!fit) return why;
        const tqv::ImageHeader& h = *fit;
        if (layout == TQV_LAYOUT_INDEXED8 && !palette) return tqv::invalid("no palette for an indexed layout");
        const std::size_t row = tightRow(h, layout);
        if (stride == 0) stride = row;
        if (stride < row) return tqv::invalid("stride shorter than a row");
        const std::size_t need = areaBytes(stride, h.height);
        // Zero means overflow only when both height and row are non-zero; otherwise the image is
        // empty and a null buffer is accepted.
        if (need == 0 && h.height != 0 && row != 0) return tqv::invalid("buffer size overflows");
        if (buffer_size < need || (!buffer && need != 0)) return tqv::invalid("buffer too small");
        decodeShown(archive, index, layout, static_cast<std::uint8_t*>(buffer), stride,
                    layout == TQV_LAYOUT_INDEXED8 ? palette : nullptr, archive->options.memory_cap);
        return {};
    });
}

int tqv_decode_alloc(const tqv_archive* archive, size_t index, tqv_layout layout, tqv_pixels* pixels,
                     tqv_error* err) {
    // Clearing first lets tqv_pixels_free be called after a failure. It also drops any earlier
    // data pointer, so free a previous result before reusing the struct.
    if (pixels) std::memset(pixels, 0, sizeof *pixels);
    return run(err, [&]() -> Status {
        if (!pixels) return tqv::invalid("no output");
        Status why;
        const tqv::ImageHeader* fit = fitting(archive, index, layout, &why);
        if (!fit) return why;
        const tqv::ImageHeader& h = *fit;
        const std::size_t stride = tightRow(h, layout);
        const std::uint64_t bytes = std::uint64_t(stride) * h.height;
        // The pixels shown and the image they come from share the cap.
        const std::uint64_t image = std::uint64_t(tqv::imageStride(h.width, h.format & tqv::kFormatBppMask, true)) * h.height;
        // With 40000 bytes shown and 10000 for the image, 50000 is held against the cap. The
        // decode below then gets only what the shown pixels leave over.
        tqv::checkMemory(bytes + image, archive->options.memory_cap, "pixels shown");
        // Allocated with malloc to match the free in tqv_pixels_free; the unique_ptr frees it if
        // decoding throws. An empty image asks for 1 byte, since malloc(0) may return null and
        // would look like a failed allocation.
        std::unique_ptr<std::uint8_t, decltype(&std::free)> data(
            static_cast<std::uint8_t*>(std::malloc(bytes ? std::size_t(bytes) : 1)), &std::free);
        if (!data) throw std::bad_alloc();
        decodeShown(archive, index, layout, data.get(), stride,
                    layout == TQV_LAYOUT_INDEXED8 ? pixels->palette : nullptr,
                    tqv::capLeft(archive->options.memory_cap, bytes));
        pixels->width = h.width;
        pixels->height = h.height;
        pixels->layout = layout;
        pixels->stride = stride;
        // The entry count follows from the bit depth: 4 bits give 16, 8 bits give 256.
        pixels->palette_entries =
            layout == TQV_LAYOUT_INDEXED8 ? std::uint32_t(1) << (h.format & tqv::kFormatBppMask) : 0;
        // Ownership passes to the caller last, once nothing more can fail.
        pixels->data = data.release();
        return {};
    });
}

// Frees the pixels but not the struct, and nulls the pointer so that a second call does nothing.
void tqv_pixels_free(tqv_pixels* pixels) {
    if (!pixels) return;
    std::free(pixels->data);
    pixels->data = nullptr;
}

const char* tqv_version(void) { return TQV_VERSION_STRING; }

const char* tqv_status_text(int status) {
    switch (status) {
        case TQV_OK: return "OK";
        case TQV_E_INVALID_ARGUMENT: return "Invalid argument";
        case TQV_E_BAD_FILE: return "Bad file!";
        case TQV_E_WRITE: return "Write error";
        case TQV_E_OPEN: return "Can't open file";
        case TQV_E_RAW_IMAGE: return "Can`t process archived raw images!";
        default: break;
    }
    // Other codes within the message table return the bare format, with no argument filled in.
    if (status > 0 && status < tqv::kMessageCount) return tqv::messageFormat(status);
    return "Unknown status";
}

}  // extern "C"
