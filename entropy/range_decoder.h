// Range decoder (32-bit Schindler configuration: top 2^31, bottom 2^23, seven
// extra bits from the first byte). Sections open at the marker byte 151 and
// close behind the next byte 151 after the coder's own bytes; the bit reader's
// cursor is shared and resumes after the closing marker.
//
// The encoder (range_encoder.h) offers the same `bit` and `update` calls with
// kDecoding == false, so one model implementation drives both directions.
#pragma once

#include <cstdint>

#include "common/tqv_error.h"
#include "entropy/bit_reader.h"

namespace tqv {

inline constexpr std::uint8_t kSectionMarker = 151;
inline constexpr std::uint32_t kRangeBottom = 1u << 23;

class RangeDecoder {
public:
    static constexpr bool kDecoding = true;

    // Opens a section at the reader's (aligned) cursor. A missing opening
    // marker is a read error.
    void start(BitReader& reader) {
        reader.alignForRange();
        reader_ = &reader;
        if (reader.nextByte() != kSectionMarker) throwReadError("range-coded section without its opening marker");
        buffer_ = reader.nextByte();
        low_ = buffer_ >> 1;
        range_ = 128;
        help_ = 0;
    }

    void normalize() {
        while (range_ <= kRangeBottom) {
            // Only a damaged stream (low at or above range) can empty the
            // interval; stop it here instead of spinning forever.
            if (range_ == 0) throwReadError("range decoder interval collapsed");
            low_ = (low_ << 8) | ((std::uint32_t(buffer_) << 7) & 0xFF);
            buffer_ = reader_->nextByte();
            low_ |= std::uint32_t(buffer_) >> 1;
            range_ <<= 8;
        }
    }

    // A value in [0, total); total must be positive.
    std::uint32_t decodeTarget(std::uint32_t total) {
        normalize();
        // A total of zero (counts that wrapped) or above the range only comes
        // from a damaged stream; refuse it instead of dividing by zero.
        if (total == 0 || (help_ = range_ / total) == 0) throwReadError("symbol total outside the coder's range");
        std::uint32_t v = low_ / help_;
        return v >= total ? total - 1 : v;
    }

    // Narrows to the symbol [lo, lo + freq) found for the last decodeTarget.
    void decodeUpdate(std::uint32_t lo, std::uint32_t freq, std::uint32_t total) {
        std::uint32_t t = help_ * lo;
        low_ -= t;
        if (lo + freq < total) range_ = help_ * freq;
        else range_ -= t;
    }

    // A binary decision with counts c0 (for 0) and c1 (for 1), c0 + c1 > 0.
    int decodeBit(std::uint32_t c0, std::uint32_t c1) {
        normalize();
        if (c0 + c1 == 0) throwReadError("binary decision without counts");
        std::uint32_t t = (range_ / (c0 + c1)) * c0;
        if (low_ < t) {
            range_ = t;
            return 0;
        }
        low_ -= t;
        range_ -= t;
        return 1;
    }

    // Closes the section: the last normalisation, then the scan for the
    // closing marker. A scan that runs off the payload marks it overrun, so
    // the image fails its consumption check.
    void finish() {
        normalize();
        BitReader& r = *reader_;
        for (;;) {
            if (r.cursor() >= r.size()) {
                r.markOverrun();
                break;
            }
            if (r.nextByte() == kSectionMarker) break;
        }
        r.resetAfterRange();
        reader_ = nullptr;
    }

    // ---- The interface shared with RangeEncoder -------------------------
    // `bit` codes b (ignored when decoding) and returns the decision.
    int bit(std::uint32_t c0, std::uint32_t c1, int /*b*/ = 0) { return decodeBit(c0, c1); }

    // Symbol coding in two steps, used by models that search their own
    // tables: target() then update() with the found symbol's interval.
    std::uint32_t target(std::uint32_t total) { return decodeTarget(total); }
    void update(std::uint32_t lo, std::uint32_t freq, std::uint32_t total) { decodeUpdate(lo, freq, total); }

    // Raw state, for tests and inspection.
    std::uint32_t range() const { return range_; }
    std::uint32_t low() const { return low_; }
    void setState(std::uint32_t range, std::uint32_t low) {
        range_ = range;
        low_ = low;
    }

private:
    BitReader* reader_ = nullptr;
    std::uint32_t range_ = 0;
    std::uint32_t low_ = 0;
    std::uint32_t help_ = 0;
    std::uint8_t buffer_ = 0;
};

}  // namespace tqv
