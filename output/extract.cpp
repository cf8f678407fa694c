/*
 * Turns the images of an archive into DIBs and BMP files, either one after another or through a
 * pipeline that decodes on several threads. Decoding may finish in any order, so each result waits
 * in the slot of its index, and the converter's finish then runs strictly by index because the
 * remembered palette passes from image to image. A pipeline is drained either by calls to next, or
 * by run, which pushes each DIB to a callback. One mutex guards the slots and the claimed and
 * delivered counts that the workers share.
 */
#include "output/extract.h"

#include <algorithm>
#include <memory>

namespace tqv {

// The converter's header describes the DIB it finished last, so call this before it finishes
// another.
std::vector<std::uint8_t> bmpFileBytes(const DibConverter& converter, const std::vector<std::uint8_t>& dib) {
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
    auto stream = FileSource::open(path);
    if (!stream) throw Error(kMsgCantOpen, path, "cannot open the archive");
    ArchiveReader reader(std::move(stream), memoryCap);
    return extractAllToBmp(reader, path);
}

namespace {

// Images decoded ahead of the one to hand on next, per thread: enough that a
// slow image (or a thread the system holds back) does not stop the others,
// few enough to bound the memory of a long archive.
constexpr std::size_t kImagesAheadPerThread = 4;

}  // namespace

DibPipeline::DibPipeline(std::size_t count, unsigned threads, std::uint64_t memoryCap, ImageReader readImage,
                         std::size_t offset)
    : DibPipeline(count, threads, memoryCap, std::move(readImage), offset, nullptr, {}) {
    // With fewer than two workers no thread starts, and next decodes each image itself.
    const std::size_t n = workerCount(threads, count);
    if (n >= 2) start(n);
}

DibPipeline::DibPipeline(std::size_t count, unsigned threads, std::uint64_t memoryCap, ImageReader readImage,
                         std::size_t offset, DibConverter& converter, Deliver deliver)
    : DibPipeline(count, threads, memoryCap, std::move(readImage), offset, &converter, std::move(deliver)) {
    // The thread calling run() is one of them.
    start(workerCount(threads, count) - 1);
}

DibPipeline::DibPipeline(std::size_t count, unsigned threads, std::uint64_t memoryCap, ImageReader readImage,
                         std::size_t offset, DibConverter* converter, Deliver deliver)
    : count_(count),
      offset_(offset),
      window_(kImagesAheadPerThread * workerCount(threads, count)),
      memoryCap_(memoryCap),
      readImage_(std::move(readImage)),
      converter_(converter),
      deliver_(std::move(deliver)),
      slots_(count) {}

// The threads use this object's members, so they must be joined before it is destroyed.
void DibPipeline::start(std::size_t workers) { pool_.start(workers, [this] { work(); }); }

DibPipeline::~DibPipeline() { shutDown(); }

void DibPipeline::shutDown() {
    {
        // Setting the flag under the lock keeps a worker from missing it between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    room_.notify_all();
    pool_.join();
}

// Runs without the lock. An exception is kept in the slot, since one leaving a pool thread would
// end the process, and it surfaces when the image's turn comes.
DibPipeline::Slot DibPipeline::produce(std::size_t index) {
    Slot s;
    try {
        s.dib = prepareDib(readImage_(index), memoryCap_, offset_);
    } catch (...) {
        s.error = std::current_exception();
    }
    s.done = true;
    return s;
}

void DibPipeline::work() {
    for (;;) {
        std::size_t i;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // With a window of 12 and 5 images delivered, indices up to 16 may be claimed. The
            // image due next is always inside the window, so waiting here cannot block its own
            // delivery.
            room_.wait(lock, [&] { return stop_ || claimed_ >= count_ || claimed_ < delivered_ + window_; });
            if (stop_ || claimed_ >= count_) return;
            i = claimed_++;
        }
        Slot s = produce(i);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slots_[i] = std::move(s);
        }
        if (deliver_) {
            deliverReady();
        } else {
            finished_.notify_one();
        }
    }
}

// One thread at a time delivers, taking every consecutive finished slot: if images 1 and 2 are
// done before 0, whoever finds 0 stored hands on all three. The flag changes under the lock that
// guards the slots, so no finished image is left behind.
void DibPipeline::deliverReady() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (delivering_) return;  // that thread takes this image too
    delivering_ = true;
    while (!stop_ && delivered_ < count_ && slots_[delivered_].done) {
        const std::size_t i = delivered_;
        Slot s = std::move(slots_[i]);
        slots_[i] = Slot{};
        // Others can claim and store images during the callback, while delivering_ keeps the
        // converter to this thread.
        lock.unlock();
        std::exception_ptr error = s.error;
        bool more = false;
        if (!error) {
            try {
                converter_->finish(*s.dib);
                more = deliver_(i, s.dib->bytes);
            } catch (...) {
                error = std::current_exception();
            }
        }
        lock.lock();
        if (error) firstError_ = error;
        // A callback returning false ends the run early without an error.
        if (error || !more) stop_ = true;
        delivered_ = i + 1;
        room_.notify_all();
    }
    delivering_ = false;
}

void DibPipeline::run() {
    work();
    // Other workers may still be decoding and delivering the last images; after the join,
    // firstError_ can be read without the lock.
    pool_.join();
    if (firstError_) std::rethrow_exception(firstError_);
}

std::vector<std::uint8_t> DibPipeline::next(DibConverter& converter) {
    if (delivered_ >= count_) throw Error(kMsgReadError, {}, "no image left");
    Slot s;
    if (pool_.empty()) {
        s = produce(delivered_++);
    } else {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            finished_.wait(lock, [&] { return slots_[delivered_].done; });
            s = std::move(slots_[delivered_]);
            slots_[delivered_] = Slot{};
            // Counted before any error is rethrown, so the next call moves on to the following
            // image.
            ++delivered_;
        }
        room_.notify_all();
    }
    if (s.error) std::rethrow_exception(s.error);
    converter.finish(*s.dib);
    return std::move(s.dib->bytes);
}

// The returned function keeps a pointer to the reader's source, which must outlive it; the block
// list is shared by its copies.
DibPipeline::ImageReader blocksOf(const ArchiveReader& reader) {
    if (reader.failed()) throw Error(kMsgReadError, {}, reader.failure());
    const ArchiveSource* source = &reader.source();
    // The blocks stand where the count found them; each image is read from its own.
    auto blocks = std::make_shared<const std::vector<ImageBlock>>(mapBlocks(*source, reader.memoryCap()).images);
    const std::uint64_t cap = reader.memoryCap();
    return [source, blocks, cap](std::size_t i) -> ImageBuffer {
        if (i >= blocks->size()) throw Error(kMsgReadError, {}, "no image left");
        return readViewableImage(*source, (*blocks)[i], cap);
    };
}

}  // namespace tqv
