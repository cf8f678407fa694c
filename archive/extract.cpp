/*
 * Turns archive images into BMP file bytes, either one after another or through a pool of threads.
 * In the pipeline, workers claim image numbers in order, read the block, prepare its DIB and put
 * the result or the exception in that image's slot. next() hands the slots out in archive order
 * and runs the converter's last step on the calling thread. One mutex guards the claim and
 * delivery counters and the slots; room_ wakes workers, finished_ wakes the caller.
 */
#include "archive/extract.h"

#include <algorithm>
#include <memory>

namespace tqv {

std::vector<std::uint8_t> bmpFileBytes(const DibConverter& converter, const std::vector<std::uint8_t>& dib) {
    // The converter holds the header of its latest DIB only, so this must be called before it
    // builds another.
    std::vector<std::uint8_t> bmp(converter.fileHeader().begin(), converter.fileHeader().end());
    bmp.insert(bmp.end(), dib.begin(), dib.end());
    return bmp;
}

std::vector<std::vector<std::uint8_t>> extractAllToBmp(ArchiveReader& reader, const std::string& path) {
    const int count = countImages(reader, path);
    DibConverter converter(reader.memoryCap());
    std::vector<std::vector<std::uint8_t>> files;
    for (int i = 0; i < count; ++i) files.push_back(bmpFileBytes(converter, converter.readImageAsDib(reader)));
    return files;
}

std::vector<std::vector<std::uint8_t>> extractFileToBmp(const std::string& path, std::uint64_t memoryCap) {
    auto stream = FileStream::open(path);
    if (!stream) throw Error(kMsgCantOpen, path, "cannot open the archive");
    ArchiveReader reader(std::move(stream), memoryCap);
    return extractAllToBmp(reader, path);
}

namespace {

std::size_t threadCount(unsigned requested, std::size_t count) {
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1. The
    // result is also held to the number of images: 8 requested for 3 images gives 3 threads and a
    // window of 6.
    const std::size_t n = requested ? requested : std::max(1u, std::thread::hardware_concurrency());
    return std::max<std::size_t>(1, std::min(n, count));
}

}  // namespace

DibPipeline::DibPipeline(std::size_t count, unsigned threads, std::uint64_t memoryCap, BlockReader readBlock,
                         std::size_t offset, bool readsInParallel)
    : count_(count),
      offset_(offset),
      window_(2 * threadCount(threads, count)),
      readsInParallel_(readsInParallel),
      memoryCap_(memoryCap),
      readBlock_(std::move(readBlock)),
      slots_(count) {
    const std::size_t n = threadCount(threads, count);
    // A single thread gets no pool; next() then does the reading and preparing itself.
    if (n < 2) return;
    try {
        for (std::size_t t = 0; t < n; ++t) pool_.emplace_back([this] { work(); });
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a thread that is
        // still joinable ends the program, so the threads already started are joined here.
        shutDown();
        throw;
    }
}

DibPipeline::~DibPipeline() { shutDown(); }

void DibPipeline::shutDown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that a worker cannot test the condition, miss the change and then
        // sleep through the notification.
        stop_ = true;
    }
    room_.notify_all();
    for (auto& t : pool_)
        if (t.joinable()) t.join();
}

DibPipeline::Slot DibPipeline::produce(std::vector<std::uint8_t>& bytes) {
    Slot s;
    try {
        ArchiveReader reader(std::make_unique<MemoryStream>(std::move(bytes)), memoryCap_);
        s.dib = prepareNextDib(reader, memoryCap_, offset_);
    } catch (...) {
        // An exception must not leave a worker thread; it is kept for next() to rethrow when this
        // image's turn comes.
        s.error = std::current_exception();
    }
    s.done = true;
    return s;
}

void DibPipeline::work() {
    std::vector<std::uint8_t> bytes;
    for (;;) {
        std::size_t i;
        std::exception_ptr readError;
        const auto read = [&] {
            try {
                readBlock_(i, bytes);
            } catch (...) {
                readError = std::current_exception();
            }
        };
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The window limits how many images are claimed ahead of delivery, and so how many
            // finished DIBs pile up. With a window of 4 and nothing delivered, images 0 to 3 are
            // claimed and the fifth claim waits.
            room_.wait(lock, [&] { return stop_ || claimed_ >= count_ || claimed_ < delivered_ + window_; });
            if (stop_ || claimed_ >= count_) return;
            i = claimed_++;
            // Otherwise the blocks are read in order, one at a time.
            if (!readsInParallel_) read();
        }
        if (readsInParallel_) read();
        Slot s;
        if (readError) {
            s.error = readError;
            s.done = true;
        } else {
            s = produce(bytes);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slots_[i] = std::move(s);
        }
        finished_.notify_one();
    }
}

std::vector<std::uint8_t> DibPipeline::next(DibConverter& converter) {
    if (delivered_ >= count_) throw Error(kMsgReadError, {}, "no image left");
    Slot s;
    if (pool_.empty()) {
        std::vector<std::uint8_t> bytes;
        readBlock_(delivered_++, bytes);
        s = produce(bytes);
    } else {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Waits for this image's slot in particular, even if later ones are done, which keeps
            // the output in archive order.
            finished_.wait(lock, [&] { return slots_[delivered_].done; });
            s = std::move(slots_[delivered_]);
            slots_[delivered_] = Slot{};
            ++delivered_;
        }
        room_.notify_all();
    }
    // delivered_ has already moved on, so a call after a failed image goes to the one after it.
    if (s.error) std::rethrow_exception(s.error);
    // Done here and not in the workers, because the palette remembered by the converter carries
    // over from one image to the next.
    converter.finish(*s.dib);
    return std::move(s.dib->bytes);
}

DibPipeline::BlockReader blocksOf(ArchiveReader& reader) {
    // The index is ignored: each call copies whatever block the reader comes to next, so this fits
    // only a pipeline with readsInParallel false. The reader is held by reference and must outlive
    // the returned function.
    return [&reader](std::size_t, std::vector<std::uint8_t>& bytes) { reader.copyImageBlock(bytes); };
}

}  // namespace tqv
