// Bit fields of 1 to 30 bits, least significant bit first, taken from 32-bit
// little-endian words of an in-memory payload. The range decoder shares the
// cursor: before a range-coded section the reader is aligned back to the first
// byte with no consumed bit, after it the reader restarts behind the section.
//
// A read at or past the end of the payload ends the decode at once with
// "Read error!": a payload that does so can never pass the exact-consumption
// check, so nothing is lost by stopping early, and a few bytes of garbage
// with a huge image header do not cost a decode of every pixel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/little_endian.h"
#include "common/tqv_error.h"

namespace tqv {

class BitReader {
public:
    BitReader() = default;
    BitReader(const std::uint8_t* data, std::size_t size) { reset(data, size); }

    // Payload start: cursor and restart mark at the first byte, nothing held.
    void reset(const std::uint8_t* data, std::size_t size) {
        data_ = data;
        size_ = size;
        cursor_ = restart_ = 0;
        buffer_ = 0;
        held_ = 0;
        overrun_ = false;
    }

    // The 32-bit little-endian word at the cursor; the cursor moves by 4.
    std::uint32_t fetchWord() {
        std::uint32_t w;
        if (cursor_ + 4 <= size_) {
            w = loadLe32(data_ + cursor_);
        } else {
            w = fetchWordSlow();
        }
        cursor_ += 4;
        return w;
    }

    // n in 1..30.
    std::uint32_t readBits(int n) {
        const std::uint32_t mask = (std::uint32_t(1) << n) - 1;
        if (held_ >= n) {
            std::uint32_t v = buffer_ & mask;
            buffer_ >>= n;
            held_ -= n;
            return v;
        }
        std::uint32_t w = fetchWord();
        std::uint32_t v = (buffer_ | (held_ < 32 ? w << held_ : 0)) & mask;
        buffer_ = w >> (n - held_);
        held_ = held_ - n + 32;
        return v;
    }

    // Called when a range-coded section opens: step back over the whole bytes
    // still held, so the section starts on the first byte with no consumed bit.
    void alignForRange() {
        if (cursor_ == restart_) return;
        cursor_ -= std::size_t(held_ / 8);
    }

    // Called when a section has closed, with the cursor behind its marker.
    void resetAfterRange() {
        restart_ = cursor_;
        buffer_ = 0;
        held_ = 0;
    }

    // One byte at the cursor (range decoder input).
    std::uint8_t nextByte() {
        if (cursor_ < size_) return data_[cursor_++];
        readPastEnd();
    }
    void markOverrun() { overrun_ = true; }

    // True when the cursor stands exactly on the byte after the payload and
    // nothing was read beyond it.
    bool consumedExactly() const { return !overrun_ && cursor_ == size_; }
    // The end of a decode: "Read error!" unless consumedExactly, with how the
    // payload and its data part ways.
    void requireConsumedExactly() const {
        if (overrun_ || cursor_ > size_) throwReadError("payload read past its end");
        if (cursor_ < size_) throwReadError("payload longer than its data");
    }

    std::size_t cursor() const { return cursor_; }
    std::size_t size() const { return size_; }
    const std::uint8_t* data() const { return data_; }

    // Loops that read many fields keep these in locals and store them back.
    std::uint32_t bitBuffer() const { return buffer_; }
    int bitsHeld() const { return held_; }
    void setBits(std::uint32_t buffer, int held) {
        buffer_ = buffer;
        held_ = held;
    }

private:
    std::uint32_t fetchWordSlow() { readPastEnd(); }

    [[noreturn]] void readPastEnd() {
        overrun_ = true;
        throwReadError("payload read past its end");
    }

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cursor_ = 0;
    std::size_t restart_ = 0;
    std::uint32_t buffer_ = 0;
    int held_ = 0;
    bool overrun_ = false;
};

}  // namespace tqv
