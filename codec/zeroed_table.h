// Zeroed memory for the large model tables of the methods.
//
// The tables are read and trained at scattered places, so on systems that
// offer them the memory is asked for in huge pages: a few translation entries
// then cover the whole table. The memory comes from calloc, which maps fresh
// zero pages for blocks this large, so a small image only pays for the parts
// its contexts reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/tqv_error.h"

namespace tqv {

// Zeroed memory of `bytes` bytes, aligned as calloc aligns (and to a huge page
// where the hint exists), or nullptr when there is not enough memory. Release
// it with releaseZeroedTable(p, bytes).
void* allocateZeroedTable(std::size_t bytes);
void releaseZeroedTable(void* p, std::size_t bytes);

// `v` made n zero bytes. A large buffer that is written once from end
// to end (a pixel area, a plane, a payload) is first reserved and its
// untouched pages hinted to come in huge pages where the system has them:
// filling it then costs a few page faults instead of one per small page.
void resizeLargeBuffer(std::vector<std::uint8_t>& v, std::size_t n);

// A table of n zero-initialised T (T must be valid as all zero bits), taken
// without touching it: the system hands out zeroed pages as they are first
// used, so a small image never pays for the parts of a large table it does
// not reach.
template <class T>
class ZeroedArray {
public:
    // Throws the out-of-memory error naming `what` when the memory is not there.
    void allocate(std::size_t n, const char* what) {
        data_.reset();
        const std::size_t bytes = (n ? n : 1) * sizeof(T);
        data_ = std::unique_ptr<T, Release>(static_cast<T*>(allocateZeroedTable(bytes)), Release{bytes});
        if (!data_) throwOutOfMemory(what);
        size_ = n;
    }
    T& operator[](std::size_t i) { return data_.get()[i]; }
    const T& operator[](std::size_t i) const { return data_.get()[i]; }
    T* data() { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    struct Release {
        std::size_t bytes = 0;
        void operator()(T* p) const { releaseZeroedTable(p, bytes); }
    };
    std::unique_ptr<T, Release> data_;
    std::size_t size_ = 0;
};

}  // namespace tqv
