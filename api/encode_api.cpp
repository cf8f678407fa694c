// The encoding call of the C++ face: pictures checked, the method search
// run in batches, the archive written in order.
#include <algorithm>
#include <cstdint>

#include "api/status.h"
#include "archive/archive_writer.h"
#include "common/thread_pool.h"
#include "payload/method_search.h"
#include "tqv/tqv.h"

namespace tqv {

namespace {

// The search's methods are the public ones, in the same order.
static_assert(int(SearchMethod::Mode2) == int(PackMethod::Mode2) && int(SearchMethod::Stored) == int(PackMethod::Stored) &&
              int(SearchMethod::Match) == int(PackMethod::Match));

Status encodeAll(const std::vector<Picture>& pictures, const EncodeOptions& options, std::vector<std::uint8_t>* archive,
                 std::vector<EncodeReport>* reports) {
    if (options.effort < 1 || options.effort > 9) return invalid("effort must be 1 to 9");
    if (!(options.decodeSpeed >= 0 && options.decodeSpeed < 1)) return invalid("decode speed must be a share from 0 to below 1");
    ArchiveWriter writer;
    const unsigned threads = workerCount(options.threads, SIZE_MAX);
    SearchOptions search;
    search.method = SearchMethod(int(options.method));
    search.perChannel = options.perChannel;
    search.remapLevel = options.remapLevel;
    search.transforms = options.transforms;
    search.threads = options.threads;
    search.memoryCap = options.memoryCap;
    search.effort = options.effort;
    search.decodeSpeed = options.decodeSpeed;
    // Images are encoded in batches of up to one image per thread: the
    // candidate search of the batch's images runs in parallel (the threads
    // shared out among them), then every trial of the batch shares the
    // threads, the read-backs run in parallel, and the batch is written in
    // archive order. The batch bounds the payloads held at once.
    const std::size_t batchImages = std::clamp<std::size_t>(threads, 1, 64);
    std::size_t n = 0;
    while (n < pictures.size()) {
        std::vector<ImageSearch> batch;
        const std::size_t first = n;
        for (; n < pictures.size() && batch.size() < batchImages; ++n) {
            const Picture& p = pictures[n];
            const std::string which = pictures.size() > 1 ? "image " + std::to_string(n) + ": " : "";
            if (p.bitsPerPixel < 1 || p.bitsPerPixel > 63) return invalid(which + "bits per pixel must be 1 to 63");
            if (p.hasPalette && p.bitsPerPixel > 8) return invalid(which + "a palette needs 8 bits per pixel or fewer");
            if (p.hasPalette && p.grayscale) return invalid(which + "an image is either grayscale or has a palette");
            const std::uint32_t stride = pictureStride(p.width, p.bitsPerPixel);
            if (p.stride != stride) return invalid(which + "stride must be " + std::to_string(stride));
            if (p.pixels.size() != std::size_t(stride) * p.height) return invalid(which + "pixel area has the wrong size");
            if (p.hasPalette && p.palette.size() != (std::size_t(3) << p.bitsPerPixel))
                return invalid(which + "palette must hold 3 * 2^bpp bytes");
            ImageSearch pi;
            try {
                pi.image = createImage(p.width, p.height, p.bitsPerPixel, p.hasPalette, true, options.memoryCap);
            } catch (const Error& e) {
                return statusOf(e);
            }
            pi.image.format =
                std::uint8_t(p.bitsPerPixel | (p.grayscale ? kFormatGray : 0) | (p.hasPalette ? kFormatPalette : 0));
            pi.image.pixels = p.pixels;
            pi.image.palette = p.palette;
            batch.push_back(std::move(pi));
        }
        searchBatch(batch, search);
        for (std::size_t b = 0; b < batch.size(); ++b) {
            const std::string which = pictures.size() > 1 ? "image " + std::to_string(first + b) + ": " : "";
            if (batch[b].error) return statusOf(*batch[b].error);
            if (batch[b].noCandidate) return Status{kStatusCannotEncode, which + batch[b].failure};
        }
        for (std::size_t b = 0; b < batch.size(); ++b) {
            ImageSearch& p = batch[b];
            if (!p.chosen) {
                const std::string which = pictures.size() > 1 ? "image " + std::to_string(first + b) + ": " : "";
                // No candidate left: for want of memory, that is "Out of memory!".
                if (p.outOfMemory) return statusOf(Error(kMsgOutOfMemory, {}, which + p.failure));
                return Status{kStatusCannotEncode, which + "cannot encode: " + p.failure};
            }
            if (p.stored) writer.storedImage(p.image);
            else writer.compressedImage(p.image, p.payload.flags, p.payload.bytes);
            if (reports) reports->push_back(EncodeReport{p.method, p.payloadBytes, std::move(p.notes)});
            if (options.progress) options.progress(first + b + 1, pictures.size());
        }
    }
    *archive = writer.take();
    return {};
}

}  // namespace

Status encodeArchive(const std::vector<Picture>& pictures, const EncodeOptions& options,
                     std::vector<std::uint8_t>* archive, std::vector<EncodeReport>* reports) {
    if (!archive) return invalid("no output");
    archive->clear();
    if (reports) reports->clear();
    Status s = guarded([&] { return encodeAll(pictures, options, archive, reports); });
    if (!s) {
        archive->clear();
        if (reports) reports->clear();
    }
    return s;
}

}  // namespace tqv
