// The mirror of BitReader: fields written least significant bit first, the
// bytes laid out so that BitReader's 32-bit little-endian words deliver them.
// Range-coded sections are appended at a byte boundary (alignForRange) and the
// writer restarts behind them, exactly as the reader does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tqv {

class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out), restart_(out.size()) {}

    // n in 0..30 (0 writes nothing). Whole bytes at a time: first the rest
    // of a partly written byte, then full bytes, then the start of the next.
    void writeBits(std::uint32_t value, int n) {
        if (n <= 0) return;
        value &= n >= 32 ? ~0u : (1u << n) - 1;
        bitsSinceRestart_ += std::size_t(n);
        if (bitPos_ != 0) {
            out_.back() |= std::uint8_t(value << bitPos_);
            const int room = 8 - bitPos_;
            if (n < room) {
                bitPos_ += n;
                return;
            }
            value >>= room;
            n -= room;
            bitPos_ = 0;
        }
        for (; n >= 8; n -= 8, value >>= 8) out_.push_back(std::uint8_t(value));
        if (n > 0) {
            out_.push_back(std::uint8_t(value));
            bitPos_ = n;
        }
    }

    // Before a range-coded section: the rest of a partly written byte is
    // abandoned (zero bits), the section begins on the next byte.
    void alignForRange() { bitPos_ = 0; }

    // After a range-coded section (whose bytes, closing marker included, were
    // appended to the same vector): the next field starts a new word there.
    void resetAfterRange() {
        bitPos_ = 0;
        restart_ = out_.size();
        bitsSinceRestart_ = 0;
    }

    // End of the payload: pad with zero bits to the end of the word that the
    // reader fetched last, so that its cursor ends exactly on the last byte.
    void finish() {
        std::size_t words = (bitsSinceRestart_ + 31) / 32;
        out_.resize(restart_ + 4 * words, 0);
        bitPos_ = 0;
    }

    std::vector<std::uint8_t>& bytes() { return out_; }
    std::size_t bitsSinceRestart() const { return bitsSinceRestart_; }

private:
    std::vector<std::uint8_t>& out_;
    std::size_t restart_;
    std::size_t bitsSinceRestart_ = 0;
    int bitPos_ = 0;
};

}  // namespace tqv
