// Where archive bytes come from when blocks are reached by their offsets:
// a block of the caller's memory, read in place, or a file read with seeks.
// A source is read-only; any number of threads may read it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tqv {

class ArchiveSource {
public:
    virtual ~ArchiveSource() = default;
    // Copies up to n bytes from `offset`; fewer only where the archive ends
    // (or a read fails).
    virtual std::size_t readAt(std::uint64_t offset, void* dst, std::size_t n) const = 0;
    // The n bytes at `offset` where they stand, for a source in memory that
    // holds all of them; nullptr otherwise.
    virtual const std::uint8_t* viewAt(std::uint64_t offset, std::size_t n) const = 0;
    // True when viewAt is how this source is read: a nullptr from it then
    // means the bytes are not there.
    virtual bool inMemory() const = 0;
};

// The caller's bytes, neither copied nor owned: they must outlive the source.
class MemorySource final : public ArchiveSource {
public:
    MemorySource(const void* data, std::size_t size) : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}

    std::size_t readAt(std::uint64_t offset, void* dst, std::size_t n) const override;
    const std::uint8_t* viewAt(std::uint64_t offset, std::size_t n) const override;
    bool inMemory() const override { return true; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// Bytes the source holds itself.
class BufferSource final : public ArchiveSource {
public:
    explicit BufferSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)), view_(bytes_.data(), bytes_.size()) {}

    std::size_t readAt(std::uint64_t offset, void* dst, std::size_t n) const override { return view_.readAt(offset, dst, n); }
    const std::uint8_t* viewAt(std::uint64_t offset, std::size_t n) const override { return view_.viewAt(offset, n); }
    bool inMemory() const override { return true; }

private:
    std::vector<std::uint8_t> bytes_;
    MemorySource view_;
};

// A file opened for reading as raw bytes; reads seek to their offset under a
// lock, so threads share the one stream.
class FileSource final : public ArchiveSource {
public:
    // nullptr when the file cannot be opened.
    static std::unique_ptr<FileSource> open(const std::string& path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::size_t readAt(std::uint64_t offset, void* dst, std::size_t n) const override;
    const std::uint8_t* viewAt(std::uint64_t, std::size_t) const override { return nullptr; }
    bool inMemory() const override { return false; }

private:
    explicit FileSource(std::FILE* file) : file_(file) {}
    bool seekTo(std::uint64_t offset) const;

    std::FILE* file_;
    mutable std::mutex lock_;
};

// The viewer's front end opens its archive by this name.
using FileStream = FileSource;

}  // namespace tqv
