/*
 * Writes files through a temporary that is renamed when complete, and keeps the first error of
 * standard output. OutputFile goes through open, write and commit; a failure on the way, or
 * destruction before commit, ends in discard, which unlinks the temporary. Each temporary is also
 * entered in a global slot table where one is free, which the signal handler walks to unlink what
 * is left. The functions in out share one error number, which finish turns into a reason.
 */
#include "tools/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace tqv::tool {

namespace {

// The temporaries the signal handler removes. A slot is claimed (busy),
// filled, then published (ready); the handler only reads ready ones.
constexpr int kSlots = 64;
enum : int { kFree = 0, kBusy = 1, kReady = 2 };
struct Slot {
    std::atomic<int> state{kFree};
    char path[4096];
};
Slot gSlots[kSlots];

// The exchange lets only one thread take a free slot, and the state becomes ready only after the
// whole path is copied, so the handler does not see half a path. A path that does not fit with its
// terminating zero gets -1, which unregisterTemporary ignores.
int registerTemporary(const std::string& path) {
    if (path.size() >= sizeof gSlots[0].path) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (gSlots[i].state.compare_exchange_strong(expected, kBusy)) {
            std::memcpy(gSlots[i].path, path.c_str(), path.size() + 1);
            gSlots[i].state.store(kReady);
            return i;
        }
    }
    return -1;  // more files at once than slots: not removed on a signal
}

void unregisterTemporary(int slot) {
    if (slot >= 0) gSlots[slot].state.store(kFree);
}

// Uses only calls allowed in a signal handler: no locks, no allocation. Restoring the default
// action and raising the signal again makes the process end by that signal, so its parent sees the
// true cause.
extern "C" void removeTemporaries(int sig) {
    for (Slot& s : gSlots)
        if (s.state.load() == kReady) unlink(s.path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// write may take only part of the data, so the loop goes on from where it stopped and retries
// after an interrupt. A result of 0 sets errno itself, because callers build their message from
// it.
bool writeAll(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// Keeps the slash, so "a/b.pam" gives "a/" and "b.pam" gives an empty string; either can be put
// straight before a file name.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool nameInUse(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

const char* const kExists = "file exists (use --force to overwrite)";

// Gives the finished temporary file the final name, which must be free.
// Where the file system has no atomic rename without replacement, a hard
// link does the same; without either, a last look at the name.
int renameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only errors that mean the call is not supported lead on to the hard link. Others, EEXIST
    // among them, go back to the caller in errno.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return 0;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
    if (nameInUse(to)) {
        errno = EEXIST;
        return -1;
    }
    return std::rename(from.c_str(), to.c_str());
}

}  // namespace

std::string reasonOf(const std::string& what, int error) { return what + ": " + std::strerror(error); }

void installFileSafety() {
    struct sigaction sa {};
    sa.sa_handler = removeTemporaries;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction old {};
        // A signal ignored by whoever started the tool stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
    // The default action would end the process; ignored, the signal leaves write to fail with
    // EFBIG, which takes the normal error path.
    std::signal(SIGXFSZ, SIG_IGN);
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& path, bool replace, bool sync, std::string& why) {
    discard();
    path_ = path;
    replace_ = replace;
    sync_ = sync;
    if (!replace && nameInUse(path)) {
        why = kExists;
        return false;
    }
    // A hidden name in the same folder, so that the rename stays on one file system.
    std::string base = path.substr(folderOf(path).size());
    // Keeps the temporary name short even for a long final name: a dot, at most 64 bytes and a
    // 13-byte suffix make 78.
    if (base.size() > 64) base.resize(64);
    static std::atomic<unsigned> counter{0};
    static const unsigned seed = std::random_device{}();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        // Multiplying by an odd number maps different counter values to different 32-bit results,
        // so attempts in one process do not repeat a name until the counter wraps. The seed and
        // process number set processes apart.
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", seed ^ (unsigned(getpid()) << 12) ^ (counter++ * 2654435761u));
        temp_ = folderOf(path) + "." + base + suffix;
        // The temporary's slot is taken before the file exists, so that an
        // interrupt right after its creation still finds it.
        slot_ = registerTemporary(temp_);
        // O_EXCL makes creation fail if the name exists, even as a link, so no other file is
        // opened or truncated; EEXIST then leads to another attempt.
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) return true;
        // Saved at once, since the calls that follow may change errno.
        const int e = errno;
        unregisterTemporary(slot_);
        slot_ = -1;
        if (e != EEXIST) {
            why = reasonOf("cannot create", e);
            temp_.clear();
            return false;
        }
    }
    why = "cannot create: no free temporary name";
    temp_.clear();
    return false;
}

bool OutputFile::write(const void* data, std::size_t n, std::string& why) {
    if (fd_ < 0) {
        why = "cannot write: not open";
        return false;
    }
    if (writeAll(fd_, data, n)) return true;
    why = reasonOf("cannot write", errno);
    discard();
    return false;
}

bool OutputFile::commit(std::string& why) {
    if (fd_ < 0) {
        why = "cannot write: not open";
        return false;
    }
    // The sync must come before the rename, so that the final name does not reach the disk ahead
    // of the data.
    if (sync_ && fsync(fd_) != 0) {
        why = reasonOf("cannot write", errno);
        discard();
        return false;
    }
    // Some file systems report a failed write only at close, so its result counts. fd_ is cleared
    // whatever the result, or discard would close the same number again.
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) {
        why = reasonOf("cannot write", errno);
        discard();
        return false;
    }
    const int renamed = replace_ ? std::rename(temp_.c_str(), path_.c_str()) : renameNoReplace(temp_, path_);
    if (renamed != 0) {
        why = errno == EEXIST ? kExists : reasonOf("cannot create", errno);
        discard();
        return false;
    }
    unregisterTemporary(slot_);
    slot_ = -1;
    // With temp_ empty, the destructor's discard has nothing left to unlink.
    temp_.clear();
    return true;
}

// Can be called at any time and more than once, as each member is reset to its empty value. The
// file is unlinked before its slot is freed, so a signal in between still finds it.
void OutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
    unregisterTemporary(slot_);
    slot_ = -1;
}

// The chain stops at the first failure with its reason in why, and the destructor of f removes
// whatever was begun.
bool writeWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, bool replace, std::string& why) {
    OutputFile f;
    return f.open(path, replace, false, why) && f.write(bytes.data(), bytes.size(), why) && f.commit(why);
}

bool makeFolders(const std::string& path, std::string& why) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (!ec) return true;
    why = "cannot create the folder: " + ec.message();
    return false;
}

namespace out {
namespace {
int gError = 0;  // errno of the first write that failed
}

void print(const char* format, ...) {
    if (gError) return;
    std::va_list args;
    va_start(args, format);
    // errno may be 0 after a failed call, and a 0 in gError would mean success, so EIO takes its
    // place.
    if (std::vfprintf(stdout, format, args) < 0) gError = errno ? errno : EIO;
    va_end(args);
}

void write(const void* data, std::size_t n) {
    if (gError || n == 0) return;
    if (std::fwrite(data, 1, n, stdout) != n) gError = errno ? errno : EIO;
}

// Output is buffered, so a full disk may show only at the flush or close. The stream is closed
// even after an earlier error, which keeps its place as the reason; nothing may be printed
// afterwards.
bool finish(std::string& why) {
    if (!gError && std::fflush(stdout) != 0) gError = errno ? errno : EIO;
    if (std::fclose(stdout) != 0 && !gError) gError = errno ? errno : EIO;
    if (!gError) return true;
    why = reasonOf("cannot write", gError);
    return false;
}
}  // namespace out

}  // namespace tqv::tool
