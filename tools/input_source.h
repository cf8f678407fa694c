// Where the tool's inputs come from: a file, standard input or a block of
// memory, read front to back. A source knows how many bytes it has left
// where that can be known (a regular file, memory); a pipe does not, and is
// read until it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tqv::tool {

// A reason for refusing an input, with the exit code's kind.
struct InputError {
    enum Kind { BadInput, ReadFailed, OutOfMemory };
    Kind kind = BadInput;
    std::string message;
};

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to n bytes; fewer only at the end. Throws InputError
    // (ReadFailed, with the system's reason) when the system cannot read.
    std::size_t read(void* dst, std::size_t n);
    // Bytes left from the current position, where known.
    virtual std::optional<std::uint64_t> remaining() const = 0;
    // Moves forward by n bytes; false when fewer are left.
    bool skip(std::uint64_t n);
    std::uint64_t position() const { return position_; }

protected:
    virtual std::size_t readSome(void* dst, std::size_t n) = 0;  // 0 at the end

private:
    std::uint64_t position_ = 0;
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const void* data, std::size_t size) : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
    std::optional<std::uint64_t> remaining() const override { return size_ - at_; }

protected:
    std::size_t readSome(void* dst, std::size_t n) override;

private:
    const std::uint8_t* data_;
    std::size_t size_, at_ = 0;
};

class FileSource final : public ByteSource {
public:
    // "-" is standard input. Throws InputError (ReadFailed, "cannot open:
    // No such file or directory") when the file cannot be opened.
    explicit FileSource(const std::string& path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    std::optional<std::uint64_t> remaining() const override;

protected:
    std::size_t readSome(void* dst, std::size_t n) override;

private:
    int fd_ = -1;
    bool own_ = false;
    std::optional<std::uint64_t> size_;  // of a regular file
    std::uint64_t read_ = 0;
};

}  // namespace tqv::tool
