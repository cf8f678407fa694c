// Extraction of a whole archive to BMP file images, the way the viewer's E
// command produces them: count first (a bad block anywhere is "%s: bad
// file!", no image is "This TQV file contains no images!"), then every image
// in archive order through one converter, so the remembered palette carries
// from image to image.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "common/thread_pool.h"
#include "output/dib.h"

namespace tqv {

// The 14-byte file header of the DIB built last, followed by the DIB.
std::vector<std::uint8_t> bmpFileBytes(const DibConverter& converter, const std::vector<std::uint8_t>& dib);

// Throws tqv::Error as the viewer would end; `path` names the archive in messages.
std::vector<std::vector<std::uint8_t>> extractAllToBmp(ArchiveReader& reader, const std::string& path);

// Opens the file at `path` ("Can't open file: %s" when it cannot) and extracts it.
std::vector<std::vector<std::uint8_t>> extractFileToBmp(const std::string& path,
                                                        std::uint64_t memoryCap = kDefaultMemoryCap);

// The DIBs of `count` images, decoded and laid out ahead on worker threads
// and handed out in archive order as readImageAsDib gives them one after the
// other: the same bytes, and the same error at the same image. Each image
// comes from readImage(i), which decodes image i as readImageAsDib would read
// it (the refusal of an archived raw image included); it is called on any
// thread, for several images at once. Its DIB is laid out with `offset` free
// bytes before it. At most four images per thread wait ahead of the one
// handed out next.
//
// Pulled with next() by one thread, or pushed by run(): each DIB goes to
// deliver(i, dib) in archive order, one call at a time, from the thread that
// finished it or the one delivering before it, so that no thread waits to
// hand on what is ready.
class DibPipeline {
public:
    using ImageReader = std::function<ImageBuffer(std::size_t index)>;
    using Deliver = std::function<bool(std::size_t index, std::vector<std::uint8_t>& dib)>;

    // threads: 0 for all cores; never more than count. With one, every
    // image is read and converted by next() itself.
    DibPipeline(std::size_t count, unsigned threads, std::uint64_t memoryCap, ImageReader readImage,
                std::size_t offset = 0);
    // The pushing form: `converter` completes each DIB before deliver gets
    // it; run() starts the work.
    DibPipeline(std::size_t count, unsigned threads, std::uint64_t memoryCap, ImageReader readImage,
                std::size_t offset, DibConverter& converter, Deliver deliver);
    ~DibPipeline();  // stops the workers and waits for them
    DibPipeline(const DibPipeline&) = delete;
    DibPipeline& operator=(const DibPipeline&) = delete;

    // The next image's DIB (with the offset bytes before it), completed by
    // `converter` at this point of the run; throws what reading it would.
    std::vector<std::uint8_t> next(DibConverter& converter);

    // Pushing form: works on the calling thread too until every image is
    // delivered, deliver returns false or an image fails; then rethrows the
    // first error in archive order (an image's, or one thrown by deliver).
    void run();

private:
    struct Slot {
        std::optional<PreparedDib> dib;
        std::exception_ptr error;
        bool done = false;
    };
    DibPipeline(std::size_t count, unsigned threads, std::uint64_t memoryCap, ImageReader readImage,
                std::size_t offset, DibConverter* converter, Deliver deliver);
    void start(std::size_t workers);
    void work();
    void deliverReady();
    void shutDown();
    Slot produce(std::size_t index);

    const std::size_t count_, offset_, window_;
    const std::uint64_t memoryCap_;
    const ImageReader readImage_;
    DibConverter* const converter_ = nullptr;  // pushing form
    const Deliver deliver_;
    std::mutex mutex_;
    std::condition_variable finished_, room_;
    std::vector<Slot> slots_;
    std::size_t claimed_ = 0, delivered_ = 0;  // under mutex_ with workers
    bool stop_ = false;
    bool delivering_ = false;      // a thread is delivering (pushing form)
    std::exception_ptr firstError_;
    WorkerThreads pool_;
};

// An ImageReader over the archive of a reader that has counted it: image i
// as the reader would read it after the i images before it.
DibPipeline::ImageReader blocksOf(const ArchiveReader& reader);

}  // namespace tqv
