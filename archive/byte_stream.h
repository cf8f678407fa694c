// The archive's byte source: a buffered standard file or a block of memory.
// Both keep the end-of-file indicator of a buffered standard stream: set by a
// read that meets the end, cleared by any seek.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tqv {

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Reads up to n bytes; fewer only at the end of the data or on a read error.
    virtual std::size_t read(void* dst, std::size_t n) = 0;
    // Set by a read that met the end of the data; cleared by skip and rewind.
    virtual bool atEnd() const = 0;
    // Moves forward by n bytes from the current position (possibly beyond the
    // end, where the next read meets the end). False when the move cannot be made.
    virtual bool skip(std::uint64_t n) = 0;
    // Back to offset 0; clears the end-of-file indicator.
    virtual bool rewind() = 0;
};

class FileStream final : public ByteStream {
public:
    // Opens `path` for reading as raw bytes; nullptr when it cannot be opened.
    static std::unique_ptr<FileStream> open(const std::string& path);
    ~FileStream() override;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    std::size_t read(void* dst, std::size_t n) override;
    bool atEnd() const override;
    bool skip(std::uint64_t n) override;
    bool rewind() override;

private:
    explicit FileStream(std::FILE* file) : file_(file) {}
    std::FILE* file_;
    std::uint64_t position_ = 0;  // logical offset, to refuse moves past what an offset can hold
};

class MemoryStream final : public ByteStream {
public:
    explicit MemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::size_t read(void* dst, std::size_t n) override;
    bool atEnd() const override { return atEnd_; }
    bool skip(std::uint64_t n) override;
    bool rewind() override;

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
    bool atEnd_ = false;
};

}  // namespace tqv
