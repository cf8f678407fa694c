// The decoding calls of the C++ face: an archive in the caller's vector is
// read in place (walked once by its block heads, each image decoded from its
// own block), images decoded in parallel where several are asked for.
#include <cstring>
#include <optional>

#include "api/open_archive.h"
#include "api/status.h"
#include "common/thread_pool.h"
#include "output/dib.h"
#include "output/extract.h"
#include "tqv/tqv.h"
#include "tqv/version.h"

namespace tqv {
namespace {

// The caller's bytes, walked in place; "archive" names them in messages.
OpenArchive openVector(const std::vector<std::uint8_t>& archive, std::uint64_t memoryCap) {
    // The source gets a pointer and a size, so the vector must stay alive and keep its size for as
    // long as the returned object is in use.
    return OpenArchive(std::make_unique<MemorySource>(archive.data(), archive.size()), "archive", memoryCap);
}

// Holds one or the other: an image that decoded, or the error that stopped it. Readers test
// `error` first and only then take `*image`.
struct Decoded {
    std::optional<ImageBuffer> image;
    std::optional<Error> error;
};

// Turns a failure into a value, so that one image that cannot be read leaves the decoding of its
// neighbours alone and the caller decides what to report.
Decoded decodeCaught(const ArchiveSource& source, const ImageBlock& block, std::uint64_t cap) {
    Decoded d;
    try {
        d.image = readViewableImage(source, block, cap);
    } catch (const Error& e) {
        d.image.reset();
        d.error = e;
    } catch (const std::bad_alloc&) {
        d.image.reset();
        d.error = Error(kMsgOutOfMemory, {}, "allocation failed");
    }
    return d;
}

// Results stand in the order of `blocks`, whichever thread finishes first.
std::vector<Decoded> decodeEach(const ArchiveSource& source, const std::vector<ImageBlock>& blocks,
                                const DecodeOptions& options) {
    // Sized before the threads start: each job then writes only its own element, and the vector
    // never moves under them, so no lock is needed.
    std::vector<Decoded> out(blocks.size());
    parallelFor(blocks.size(), options.threads,
                [&](std::size_t i) { out[i] = decodeCaught(source, blocks[i], options.memoryCap); });
    return out;
}

// The pixel area and the palette are moved, not copied, so a large image is not held twice; `img`
// must not be used for its contents afterwards.
Picture toPicture(ImageBuffer&& img) {
    Picture p;
    p.width = img.width;
    p.height = img.height;
    p.bitsPerPixel = img.bpp();
    p.grayscale = img.isGray();
    p.hasPalette = img.hasPalette();
    p.stride = img.stride;
    p.pixels = std::move(img.pixels);
    p.palette = std::move(img.palette);
    return p;
}

// The fields come from the block as already mapped; only methodOf goes back to the source, to read
// the payload head that the plan is taken from.
ImageInfo infoOf(const ArchiveSource& source, const ImageBlock& b) {
    ImageInfo info;
    info.offset = b.offset;
    info.width = b.header.width;
    info.height = b.header.height;
    info.formatByte = b.header.format;
    info.flagsByte = b.header.flags;
    info.payloadSize = b.header.payloadSize;
    info.hasExtra = b.hasExtra;
    info.extraTag = b.extraTag;
    info.extraLength = b.extraLength;
    info.method = methodOf(source, b, &info.plan);
    info.payloadOffset = b.payloadOffset;
    info.end = b.end();
    return info;
}

// Lists the blocks of `source` (nullptr: the file `name` cannot be opened).
Status inspectSource(std::unique_ptr<ArchiveSource> source, const std::string& name, ArchiveInfo* info) {
    // Checked before anything is written through it; the info is then emptied, so results of an
    // earlier call never mix with this one.
    if (!info) return invalid("no output");
    *info = {};
    return guarded([&]() -> Status {
        // Tested inside the guarded body, ahead of the first dereference of `source`.
        if (!source) return statusOf(Error(kMsgCantOpen, name));
        const BlockMap map = mapBlocks(*source);
        // Filled in before the verdict below, so a caller who gets "bad file" still sees the
        // blocks mapped up to the bad one.
        info->blocks = map.blocks;
        info->skipBlocks = map.skipBlocks;
        for (const ImageBlock& b : map.images) info->images.push_back(infoOf(*source, b));
        // Asked before the test for no images: an archive whose very first block is bad has no
        // images either, and is to be reported as bad.
        if (!map.wellFormed) return statusOf(Error(kMsgBadFile, name, std::string("bad block: ") + map.badReason));
        if (map.images.empty()) return statusOf(Error(kMsgNoImages, {}, "no image block"));
        return {};
    });
}

// Every image of `open` to its BMP file, in order, through `sink`.
Status bmpEach(const OpenArchive& open,
               const std::function<bool(std::size_t, std::size_t, std::vector<std::uint8_t>&)>& sink,
               const DecodeOptions& options) {
    const std::size_t count = open.imageCount();
    // Each image is decoded and laid out as a bitmap on a worker thread;
    // only the remembered palette (each palette image's colours lent to
    // the images after it) and the file header are settled in archive
    // order, by the thread handing the files on.
    DibConverter converter(options.memoryCap);
    // Workers run the decode callback, which only reads `open`; the last callback puts the file
    // header in front of the bitmap and passes the file to the sink.
    DibPipeline pipeline(
        count, options.threads, options.memoryCap, [&](std::size_t i) { return open.decode(i, options.memoryCap); },
        kBmpFileHeaderSize, converter, [&](std::size_t i, std::vector<std::uint8_t>& bmp) {
            // The pipeline was given kBmpFileHeaderSize too, and the header goes into those first
            // bytes. It is copied here because the converter's header changes from image to image.
            std::memcpy(bmp.data(), converter.fileHeader().data(), kBmpFileHeaderSize);
            return sink(i, count, bmp);
        });
    // Errors leave run() as exceptions and become a Status in the caller's guarded(); coming back
    // from it normally counts as success.
    pipeline.run();
    return {};
}

// Indexes count from 0, so with three images the last is 2, and asking for 3 gives "image 3 asked
// for, the archive holds 3".
Status outOfRange(std::size_t index, std::size_t count) {
    return invalid("image " + std::to_string(index) + " asked for, the archive holds " + std::to_string(count));
}

}  // namespace

// Gives 0 for a depth outside 1 to 63 instead of computing a row length from it.
std::uint32_t pictureStride(std::uint16_t width, int bitsPerPixel) {
    if (bitsPerPixel < 1 || bitsPerPixel > 63) return 0;
    return imageStride(width, bitsPerPixel, true);
}

const char* versionString() { return TQV_VERSION_STRING; }

Status inspectArchive(const std::vector<std::uint8_t>& archive, ArchiveInfo* info) {
    return inspectSource(std::make_unique<MemorySource>(archive.data(), archive.size()), "archive", info);
}

// The path doubles as the name in messages. A null source from open() is passed on as it is, and
// inspectSource turns it into the "cannot open" status.
Status inspectArchiveFile(const std::string& path, ArchiveInfo* info) {
    return inspectSource(FileSource::open(path), path, info);
}

// All or nothing: either every image is handed over, in archive order, or the vector comes back
// empty with the first error.
Status decodeArchive(const std::vector<std::uint8_t>& archive, std::vector<Picture>* pictures,
                     const DecodeOptions& options) {
    if (!pictures) return invalid("no output");
    pictures->clear();
    Status s = guarded([&]() -> Status {
        // Opening throws for a bad block anywhere or for an archive without images, so neither
        // case costs any decoding.
        const OpenArchive open = openVector(archive, options.memoryCap);
        std::vector<ImageBlock> blocks;
        for (std::size_t i = 0; i < open.imageCount(); ++i) blocks.push_back(open.block(i));
        for (Decoded& d : decodeEach(open.source(), blocks, options)) {
            // The results are gone through in archive order, so the same image is blamed on every
            // run, however the threads were timed.
            if (d.error) return statusOf(*d.error);
            pictures->push_back(toPicture(std::move(*d.image)));
        }
        return {};
    });
    // Drops the pictures already pushed before the failing one.
    if (!s) pictures->clear();
    return s;
}

Status decodeImage(const std::vector<std::uint8_t>& archive, std::size_t index, Picture* picture,
                   const DecodeOptions& options) {
    if (!picture) return invalid("no output");
    *picture = {};
    return guarded([&]() -> Status {
        // The whole archive is walked first, as the viewer counts it: a bad
        // block anywhere refuses it, whichever image is asked for.
        const OpenArchive open = openVector(archive, options.memoryCap);
        // Has to come before decode(), which indexes the image list without a check of its own.
        if (index >= open.imageCount()) return outOfRange(index, open.imageCount());
        *picture = toPicture(open.decode(index, options.memoryCap));
        return {};
    });
}

Status decodeDisplayImage(const std::vector<std::uint8_t>& archive, std::size_t index, DisplayLayout layout,
                          DisplayImage* image, const DecodeOptions& options) {
    if (!image) return invalid("no output");
    *image = {};
    return guarded([&]() -> Status {
        const OpenArchive open = openVector(archive, options.memoryCap);
        // block() and paletteBefore() below rely on this test as well; block() does not check its
        // index.
        if (index >= open.imageCount()) return outOfRange(index, open.imageCount());
        const PixelLayout pixels = PixelLayout(int(layout));
        // The number is held to 0 to 3 first, so layoutFits is never asked about a value outside
        // the layouts.
        if (int(layout) < 0 || int(layout) > 3 || !layoutFits(open.block(index).header.format, pixels))
            return invalid("the layout does not fit this image");
        // An image may be shown with colours it does not carry, so the palette left by the images
        // before it is worked out and passed along.
        ShownImage shown =
            toShownImage(open.decode(index, options.memoryCap), open.paletteBefore(index), pixels, options.memoryCap);
        image->width = shown.width;
        image->height = shown.height;
        image->layout = layout;
        image->stride = shown.stride;
        image->pixels = std::move(shown.pixels);
        // Only the entries in use are copied, three bytes each: 16 entries give 48 bytes.
        image->palette.assign(shown.palette.rgb.begin(), shown.palette.rgb.begin() + 3 * shown.palette.entries);
        return {};
    });
}

// Collects what the one-by-one call hands out. The sink may take the bytes by moving them, which
// spares a copy of each file.
Status decodeArchiveToBmp(const std::vector<std::uint8_t>& archive, std::vector<std::vector<std::uint8_t>>* bmps,
                          const DecodeOptions& options) {
    if (!bmps) return invalid("no output");
    bmps->clear();
    Status s = decodeArchiveToBmpEach(
        archive,
        [&](std::size_t, std::size_t, std::vector<std::uint8_t>& bmp) {
            bmps->push_back(std::move(bmp));
            return true;
        },
        options);
    // As in decodeArchive, a failure half way leaves no partial list.
    if (!s) bmps->clear();
    return s;
}

Status decodeArchiveToBmpEach(const std::vector<std::uint8_t>& archive,
                              const std::function<bool(std::size_t, std::size_t, std::vector<std::uint8_t>&)>& sink,
                              const DecodeOptions& options) {
    if (!sink) return invalid("no sink");
    // The opened archive is a temporary that lives until bmpEach returns, which is as long as the
    // pipeline needs it.
    return guarded([&]() -> Status { return bmpEach(openVector(archive, options.memoryCap), sink, options); });
}

Status decodeArchiveFileToBmpEach(const std::string& path,
                                  const std::function<bool(std::size_t, std::size_t, std::vector<std::uint8_t>&)>& sink,
                                  const DecodeOptions& options) {
    if (!sink) return invalid("no sink");
    return guarded([&]() -> Status {
        auto source = FileSource::open(path);
        // OpenArchive dereferences its source while it is being built, so a file that did not open
        // must be turned away here.
        if (!source) return statusOf(Error(kMsgCantOpen, path));
        return bmpEach(OpenArchive(std::move(source), path, options.memoryCap), sink, options);
    });
}

// One status per image in archive order, then one more if the walk met a bad block or the call
// itself failed.
std::vector<Status> verifyArchive(const std::vector<std::uint8_t>& archive, const DecodeOptions& options) {
    std::vector<Status> out;
    const Status s = guarded([&]() -> Status {
        // Mapped directly and not through OpenArchive, whose constructor throws on a bad block:
        // the images ahead of that block are still to be checked.
        const MemorySource source(archive.data(), archive.size());
        const BlockMap map = mapBlocks(source, options.memoryCap);
        for (const Decoded& d : decodeEach(source, map.images, options))
            out.push_back(d.error ? statusOf(*d.error) : Status{});
        if (!map.wellFormed)
            out.push_back(
                statusOf(Error(kMsgBadFile, "archive", std::string("bad block after the last image: ") + map.badReason)));
        return {};
    });
    // Reached when mapping or an allocation fails; the failure is added after the statuses already
    // collected.
    if (!s) out.push_back(s);
    return out;
}

}  // namespace tqv
