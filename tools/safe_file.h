// The tool's outputs: files that appear under their names only when they are
// complete, and a standard output whose every write is checked.
//
// A file is written under a temporary name in the folder of its final name,
// flushed (and, where asked, synced to the disk) and then renamed to its
// name. So a write that fails, a full disk or an interrupt never leaves a
// partial file under the final name; SIGINT, SIGTERM and SIGHUP remove the
// temporaries before the process ends. Without `replace` the final name must
// be free (a link, even one that points nowhere, is a name in use) and is
// taken only if it still is when the file is complete; with `replace` the
// file is renamed over whatever has the name, so a link there is replaced
// instead of written through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tqv::tool {

// "<what>: <the system's reason>", from errno.
std::string reasonOf(const std::string& what, int error);

// Installs the signal handlers that remove unfinished files, and makes
// writes beyond the file-size limit fail with "File too large" instead of
// ending the process. Called once at start-up.
void installFileSafety();

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // removes the temporary file of a file not committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file beside `path`. False, with `why` ("file
    // exists (use --force to overwrite)", "cannot create: Permission
    // denied"), when it cannot.
    bool open(const std::string& path, bool replace, bool sync, std::string& why);
    bool write(const void* data, std::size_t n, std::string& why);
    // Completes the file: flush, sync, close, rename. On failure the
    // temporary file is removed.
    bool commit(std::string& why);
    // Removes the temporary file.
    void discard();

private:
    int fd_ = -1;
    std::string path_, temp_;
    bool replace_ = false, sync_ = false;
    int slot_ = -1;  // in the table of files the signal handler removes
};

// The whole of `bytes` as the file `path`, as OutputFile writes it.
bool writeWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, bool replace, std::string& why);

// Creates a folder and the ones above it that are missing; false with the
// reason when one cannot be made.
bool makeFolders(const std::string& path, std::string& why);

// Standard output. Writes are checked; after the first failure nothing more
// is written and finish() reports it.
namespace out {
void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void write(const void* data, std::size_t n);
// Flushes and closes standard output; false with the reason of the first
// write that failed ("cannot write: No space left on device").
bool finish(std::string& why);
}  // namespace out

}  // namespace tqv::tool
