// The one error path of the core: every fatal condition becomes a tqv::Error
// carrying the viewer's message number (which is also its exit code), the
// message's one argument, if it has one, and the reason. The core never
// prints or exits; front ends catch the error and report it. Encoders refuse
// what they cannot code with an EncodeRefusal (below).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace tqv {

// Message numbers, equal to the viewer's exit codes.
enum Message : int {
    kMsgUsage = 0,
    kMsgFileNotFound = 1,
    kMsgUnknownCommand = 2,
    kMsgBadFile = 3,
    kMsgReadError = 4,
    kMsgWriteError = 5,
    kMsgCantOpen = 6,
    kMsgOutOfMemory = 7,
    kMsgNoImages = 8,
    kMsgRawImage = 9,
};

class Error : public std::exception {
public:
    explicit Error(int number, std::string argument = {}, std::string detail = {})
        : number_(number), argument_(std::move(argument)), detail_(std::move(detail)) {}
    int number() const noexcept { return number_; }
    // The value for the message's placeholder (a path or the command), or empty.
    const std::string& argument() const noexcept { return argument_; }
    // A developer-facing reason (never shown by the viewer), e.g. "closing marker missing".
    const std::string& detail() const noexcept { return detail_; }
    const char* what() const noexcept override { return detail_.empty() ? "tqv error" : detail_.c_str(); }

private:
    int number_;
    std::string argument_;
    std::string detail_;
};

[[noreturn]] inline void throwReadError(const char* detail) { throw Error(kMsgReadError, {}, detail); }

// The one way an encoder refuses what it is asked to code: a method whose
// models cannot code the image, a plan the image does not fit, a value the
// format cannot hold. Thrown with the reason, and caught where another way
// can be tried (the method search, which reports the reason). Decoding never
// throws it: what a decoder cannot read is a tqv::Error.
class EncodeRefusal : public std::exception {
public:
    explicit EncodeRefusal(std::string reason) : reason_(std::move(reason)) {}
    const std::string& reason() const noexcept { return reason_; }
    const char* what() const noexcept override { return reason_.c_str(); }

private:
    std::string reason_;
};

[[noreturn]] inline void refuseToEncode(std::string reason) { throw EncodeRefusal(std::move(reason)); }

// A check that a method's decoder and encoder share (the codecs are written
// once over the coder): what the decoder cannot read ("Read error!"), the
// encoder refuses to write.
template <bool kDecoding>
[[noreturn]] inline void refuse(const char* why) {
    if constexpr (kDecoding) throwReadError(why);
    else refuseToEncode(why);
}
[[noreturn]] inline void throwOutOfMemory(const char* detail) { throw Error(kMsgOutOfMemory, {}, detail); }

// Size limits that untrusted headers are checked against before anything is
// allocated. One image (its pixel area, its decoder state and its DIB) must
// fit under the cap; callers pass the cap down in their contexts.
inline constexpr std::uint64_t kDefaultMemoryCap = std::uint64_t(4) << 30;  // 4 GiB

// Throws "Out of memory!" when bytes exceed the cap.
inline void checkMemory(std::uint64_t bytes, std::uint64_t cap, const char* what) {
    if (bytes > cap) throwOutOfMemory(what);
}

// What is left of an image's memory cap once `used` bytes of it are held:
// the buffers of one image share one cap.
inline std::uint64_t capLeft(std::uint64_t cap, std::uint64_t used) { return used >= cap ? 0 : cap - used; }

}  // namespace tqv
