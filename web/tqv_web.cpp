// The WebAssembly module's own entry points, beside the library's C
// interface: the options a browser heap affords, an image's numbers and the
// viewer's window title for it, the viewer's message texts, and the BMP
// files of a whole archive for the command-line runner. A WebAssembly
// instance has one thread and at most 2 GiB of heap.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/messages.h"
#include "tqv/tqv.h"
#include "tqv/tqv_c.h"

namespace {

// Leaves room in the heap for the archive itself and the decoded copy the
// page takes, so that an image too large fails with "Out of memory!".
constexpr std::uint64_t kMemoryCap = std::uint64_t(1) << 30;

void setError(tqv_error* err, int code, const char* message) {
    if (!err) return;
    err->code = code;
    std::snprintf(err->message, sizeof err->message, "%s", message);
}

// Copies `text` into out[size], NUL-terminated.
void copyOut(const std::string& text, char* out, std::size_t size) {
    if (size) std::snprintf(out, size, "%s", text.c_str());
}

}  // namespace

// Hands one BMP file to the JavaScript side (Module.onBmp), which returns
// false to stop.
EM_JS(int, tqvWebDeliverBmp, (std::size_t index, std::size_t count, const std::uint8_t* bytes, std::size_t size), {
    return Module["onBmp"](index, count, HEAPU8.subarray(bytes, bytes + size)) ? 1 : 0;
});

extern "C" {

// Opens an archive in memory with one decoding thread and the heap's cap.
EMSCRIPTEN_KEEPALIVE tqv_archive* tqv_web_open(const void* data, std::size_t size, tqv_error* err) {
    tqv_options options;
    tqv_options_init(&options);
    options.threads = 1;
    options.memory_cap = kMemoryCap;
    tqv_archive* archive = nullptr;
    if (tqv_open_memory(data, size, &options, &archive, err) != TQV_OK) return nullptr;
    return archive;
}

// The numbers of image `index` in one flat record, so that no struct layout
// crosses to JavaScript: width, height, bits per pixel as stored, flags, the
// byte count of its pixel area as the viewer's title gives it, and the
// method's name (a pointer to static storage).
EMSCRIPTEN_KEEPALIVE int tqv_web_image(const tqv_archive* archive, std::size_t index, std::uint32_t* out,
                                       tqv_error* err) {
    tqv_image_info info;
    const int status = tqv_get_image_info(archive, index, &info, err);
    if (status != TQV_OK) return status;
    // Rows of the archive layout: packed below 8 bits, one byte per channel above.
    const std::uint32_t stride = tqv::pictureStride(std::uint16_t(info.width), int(info.bits_per_pixel));
    out[0] = info.width;
    out[1] = info.height;
    out[2] = info.bits_per_pixel;
    out[3] = info.flags;
    out[4] = stride * info.height;
    out[5] = std::uint32_t(reinterpret_cast<std::uintptr_t>(info.method));
    return TQV_OK;
}

// The viewer's window title of image `index` of the archive called `name`
// ("File NAME, image WxHxBPP, size - BYTES[, number: N]"), cut to the
// viewer's buffer as the viewer cuts it: the name loses its middle.
EMSCRIPTEN_KEEPALIVE int tqv_web_title(const tqv_archive* archive, std::size_t index, const char* name, char* out,
                                       std::size_t size, tqv_error* err) {
    std::uint32_t n[6];
    const int status = tqv_web_image(archive, index, n, err);
    if (status != TQV_OK) return status;
    std::string numbers = ", image " + std::to_string(n[0]) + "x" + std::to_string(n[1]) + "x" +
                          std::to_string(n[2]) + ", size - " + std::to_string(n[4]);
    if (tqv_image_count(archive) > 1) numbers += ", number: " + std::to_string(index + 1);
    static const std::string kStart = "File ";
    const std::size_t room = tqv::kTextBufferSize - 1 - kStart.size() - numbers.size();
    copyOut(kStart + tqv::shortenMiddle(name ? name : "", room) + numbers, out, size);
    return TQV_OK;
}

// The viewer's text of message `number`, its argument (the archive's name)
// filled in and cut to the viewer's buffer.
EMSCRIPTEN_KEEPALIVE void tqv_web_message(int number, const char* argument, char* out, std::size_t size) {
    copyOut(tqv::formatMessage(number, argument ? argument : ""), out, size);
}

// Decodes every image of the archive in `data` to the BMP file the viewer's
// E command writes for it, each handed to Module.onBmp in archive order.
EMSCRIPTEN_KEEPALIVE int tqv_web_extract_bmp(const std::uint8_t* data, std::size_t size, tqv_error* err) {
    tqv::DecodeOptions options;
    options.threads = 1;
    options.memoryCap = kMemoryCap;
    const std::vector<std::uint8_t> archive(data, data + size);
    const tqv::Status status = tqv::decodeArchiveToBmpEach(
        archive,
        [](std::size_t index, std::size_t count, std::vector<std::uint8_t>& bmp) {
            return tqvWebDeliverBmp(index, count, bmp.data(), bmp.size()) != 0;
        },
        options);
    setError(err, status.code, status.message.c_str());
    return status.code;
}

}  // extern "C"
