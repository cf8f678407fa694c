// Range encoder matching RangeDecoder bit for bit. A section is written as
// the opening marker 151, the coder's bytes, a flush of exactly the bytes that
// the decoder's final normalisation reads, and the closing marker 151: the
// decoder's scan for the closing marker therefore starts on it, whatever
// values the flushed bytes have.
#pragma once

#include <cstdint>
#include <vector>

#include "entropy/bit_writer.h"
#include "entropy/range_decoder.h"

namespace tqv {

class RangeEncoder {
public:
    static constexpr bool kDecoding = false;

    // Opens a section at the writer's byte boundary.
    void start(BitWriter& writer) {
        writer.alignForRange();
        out_ = &writer.bytes();
        writer_ = &writer;
        // The marker doubles as the coder's header byte: it stands above the
        // initial interval, so no carry can ever reach it.
        buffer_ = kSectionMarker;
        low_ = 0;
        range_ = 1u << 31;
        pending_ = 0;
    }

    void encode(std::uint32_t lo, std::uint32_t freq, std::uint32_t total) {
        normalize();
        std::uint32_t r = range_ / total;
        std::uint32_t t = r * lo;
        low_ += t;
        if (lo + freq < total) range_ = r * freq;
        else range_ -= t;
    }

    void encodeBit(std::uint32_t c0, std::uint32_t c1, int b) {
        normalize();
        std::uint32_t t = (range_ / (c0 + c1)) * c0;
        if (b == 0) {
            range_ = t;
        } else {
            low_ += t;
            range_ -= t;
        }
    }

    // Closes the section: the decoder reads four bytes beyond those it has
    // shifted in; they carry a value inside the final interval.
    void finish() {
        normalize();
        std::uint64_t v = std::uint64_t(low_) + (range_ >> 1);
        if (v >> 31) {
            out_->push_back(std::uint8_t(buffer_ + 1));
            for (; pending_; --pending_) out_->push_back(0);
            v &= 0x7FFFFFFF;
        } else {
            out_->push_back(buffer_);
            for (; pending_; --pending_) out_->push_back(0xFF);
        }
        std::uint32_t tail = std::uint32_t(v) << 1;
        out_->push_back(std::uint8_t(tail >> 24));
        out_->push_back(std::uint8_t(tail >> 16));
        out_->push_back(std::uint8_t(tail >> 8));
        out_->push_back(std::uint8_t(tail));
        out_->push_back(kSectionMarker);
        writer_->resetAfterRange();
        out_ = nullptr;
        writer_ = nullptr;
    }

    // ---- The interface shared with RangeDecoder -------------------------
    int bit(std::uint32_t c0, std::uint32_t c1, int b) {
        encodeBit(c0, c1, b);
        return b;
    }
    void update(std::uint32_t lo, std::uint32_t freq, std::uint32_t total) { encode(lo, freq, total); }

private:
    void normalize() {
        while (range_ <= kRangeBottom) {
            if (low_ < (0xFFu << 23)) {
                out_->push_back(buffer_);
                for (; pending_; --pending_) out_->push_back(0xFF);
                buffer_ = std::uint8_t(low_ >> 23);
            } else if (low_ & 0x80000000u) {
                out_->push_back(std::uint8_t(buffer_ + 1));
                for (; pending_; --pending_) out_->push_back(0);
                buffer_ = std::uint8_t(low_ >> 23);
            } else {
                ++pending_;
            }
            range_ <<= 8;
            low_ = (low_ << 8) & 0x7FFFFFFFu;
        }
    }

    std::vector<std::uint8_t>* out_ = nullptr;
    BitWriter* writer_ = nullptr;
    std::uint32_t range_ = 0;
    std::uint32_t low_ = 0;
    std::uint32_t pending_ = 0;  // 0xFF bytes held back behind buffer_ until a carry is settled
    std::uint8_t buffer_ = 0;
};

}  // namespace tqv
