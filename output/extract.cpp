#include "output/extract.h"

#include <algorithm>
#include <memory>

namespace tqv {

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
    auto stream = FileStream::open(path);
    if (!stream) throw Error(kMsgCantOpen, path, "cannot open the archive");
    ArchiveReader reader(std::move(stream), memoryCap);
    return extractAllToBmp(reader, path);
}

namespace {

// Images decoded ahead of the one to hand on next, per thread: enough that a
// slow image (or a thread the system holds back) does not stop the others,
// few enough to bound the memory of a long archive.
constexpr std::size_t kImagesAheadPerThread = 4;

std::size_t threadCount(unsigned requested, std::size_t count) {
    const std::size_t n = requested ? requested : std::max(1u, std::thread::hardware_concurrency());
    return std::max<std::size_t>(1, std::min(n, count));
}

}  // namespace

DibPipeline::DibPipeline(std::size_t count, unsigned threads, std::uint64_t memoryCap, BlockReader readBlock,
                         std::size_t offset, bool readsInParallel)
    : DibPipeline(count, threads, memoryCap, std::move(readBlock), offset, readsInParallel, nullptr, {}) {
    const std::size_t n = threadCount(threads, count);
    if (n >= 2) start(n);
}

DibPipeline::DibPipeline(std::size_t count, unsigned threads, std::uint64_t memoryCap, BlockReader readBlock,
                         std::size_t offset, bool readsInParallel, DibConverter& converter, Deliver deliver)
    : DibPipeline(count, threads, memoryCap, std::move(readBlock), offset, readsInParallel, &converter,
                  std::move(deliver)) {
    // The thread calling run() is one of them.
    start(threadCount(threads, count) - 1);
}

DibPipeline::DibPipeline(std::size_t count, unsigned threads, std::uint64_t memoryCap, BlockReader readBlock,
                         std::size_t offset, bool readsInParallel, DibConverter* converter, Deliver deliver)
    : count_(count),
      offset_(offset),
      window_(kImagesAheadPerThread * threadCount(threads, count)),
      readsInParallel_(readsInParallel),
      memoryCap_(memoryCap),
      readBlock_(std::move(readBlock)),
      converter_(converter),
      deliver_(std::move(deliver)),
      slots_(count) {}

void DibPipeline::start(std::size_t workers) {
    try {
        for (std::size_t t = 0; t < workers; ++t) pool_.emplace_back([this] { work(); });
    } catch (...) {
        shutDown();
        throw;
    }
}

DibPipeline::~DibPipeline() { shutDown(); }

void DibPipeline::shutDown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
        if (deliver_) {
            deliverReady();
        } else {
            finished_.notify_one();
        }
    }
}

void DibPipeline::deliverReady() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (delivering_) return;  // that thread takes this image too
    delivering_ = true;
    while (!stop_ && delivered_ < count_ && slots_[delivered_].done) {
        const std::size_t i = delivered_;
        Slot s = std::move(slots_[i]);
        slots_[i] = Slot{};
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
        if (error || !more) stop_ = true;
        delivered_ = i + 1;
        room_.notify_all();
    }
    delivering_ = false;
}

void DibPipeline::run() {
    work();
    for (auto& t : pool_) t.join();
    pool_.clear();
    if (firstError_) std::rethrow_exception(firstError_);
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
            finished_.wait(lock, [&] { return slots_[delivered_].done; });
            s = std::move(slots_[delivered_]);
            slots_[delivered_] = Slot{};
            ++delivered_;
        }
        room_.notify_all();
    }
    if (s.error) std::rethrow_exception(s.error);
    converter.finish(*s.dib);
    return std::move(s.dib->bytes);
}

DibPipeline::BlockReader blocksOf(ArchiveReader& reader) {
    return [&reader](std::size_t, std::vector<std::uint8_t>& bytes) { reader.copyImageBlock(bytes); };
}

}  // namespace tqv
