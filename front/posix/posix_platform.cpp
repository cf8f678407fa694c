// The POSIX platform: messages on standard error, the question and the save
// dialog on the terminal, '/' as the path separator; windows and clipboard
// come from the desktop services.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "front/platform.h"
#include "front/posix/posix_desktop.h"

namespace tqv::front {
namespace {

bool interactive() { return isatty(STDIN_FILENO) == 1; }

// One line from the terminal, without its line break; false at the end of input.
bool readLine(std::string& line) {
    line.clear();
    if (!std::getline(std::cin, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

char firstLetter(const std::string& s) {
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) return char(std::tolower(static_cast<unsigned char>(c)));
    return '\0';
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file being written, removed if the process is interrupted before it
// is complete, so that no partial file is left under a name.
char gUnfinished[4096];
volatile std::sig_atomic_t gHaveUnfinished = 0;

extern "C" void removeUnfinished(int sig) {
    if (gHaveUnfinished) unlink(gUnfinished);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

class Unfinished {
public:
    explicit Unfinished(const std::string& path) {
        static const bool installed = [] {
            for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, removeUnfinished);
            return true;
        }();
        (void)installed;
        if (path.size() >= sizeof gUnfinished) return;
        std::memcpy(gUnfinished, path.c_str(), path.size() + 1);
        gHaveUnfinished = 1;
    }
    ~Unfinished() { gHaveUnfinished = 0; }
    Unfinished(const Unfinished&) = delete;
    Unfinished& operator=(const Unfinished&) = delete;
};

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// Writes head and body to a file opened here; false (the file removed) when
// a write or the close fails.
bool fillFile(int fd, const std::string& path, const std::uint8_t* head, std::size_t headBytes,
              const std::uint8_t* body, std::size_t bodyBytes) {
    bool ok = writeAll(fd, head, headBytes) && writeAll(fd, body, bodyBytes);
    ok = (::close(fd) == 0) && ok;
    if (!ok) unlink(path.c_str());
    return ok;
}

// The folder of `path` with its separator ("" for a bare name).
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

class PosixPlatform final : public Platform {
public:
    void showMessage(const std::string& caption, const std::string& text) override {
        std::fprintf(stderr, "%s\n%s\n", caption.c_str(), text.c_str());
        std::fflush(stderr);
    }

    // Without a terminal the answer is Yes, so every name is made automatically.
    Answer ask(const std::string& caption, const std::string& text) override {
        if (!interactive()) return Answer::Yes;
        for (;;) {
            std::fprintf(stderr, "%s\n%s [y]es / [n]o / [c]ancel: ", caption.c_str(), text.c_str());
            std::fflush(stderr);
            std::string line;
            if (!readLine(line)) return Answer::Cancel;
            switch (firstLetter(line)) {
                case 'y': return Answer::Yes;
                case 'n': return Answer::No;
                case 'c': return Answer::Cancel;
                default: break;
            }
        }
    }

    // Without a terminal the proposed name is taken: it is free by construction.
    bool saveFileDialog(std::string& name) override {
        if (!interactive()) return true;
        for (;;) {
            std::fprintf(stderr, "Extract TQV image to... [%s] (empty line: take it, end of input: cancel): ",
                         name.c_str());
            std::fflush(stderr);
            std::string line;
            if (!readLine(line)) return false;
            std::string chosen = line.empty() ? name : line;
            // The dialog's default extension: a name without one gets ".BMP".
            const std::size_t slash = chosen.rfind('/');
            const std::size_t dot = chosen.rfind('.');
            if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) chosen += ".BMP";
            const std::string dir = slash == std::string::npos ? "." : chosen.substr(0, slash == 0 ? 1 : slash);
            if (!isDirectory(dir)) {
                std::fprintf(stderr, "%s: no such folder\n", dir.c_str());
                continue;
            }
            if (fileExists(chosen)) {
                std::fprintf(stderr, "%s already exists. Replace it? [y/N]: ", chosen.c_str());
                std::fflush(stderr);
                std::string answer;
                if (!readLine(answer)) return false;
                if (firstLetter(answer) != 'y') continue;
            }
            name = chosen;
            return true;
        }
    }

    // lstat: a link is a name in use even where it points nowhere.
    bool fileExists(const std::string& path) override {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    // A new file is created with O_EXCL | O_NOFOLLOW, so that neither a file
    // nor a link that appeared since the name was found free is written
    // over or through. A replacement is written beside the old file and
    // renamed over it: a link there is replaced, its target left alone.
    WriteResult writeFile(const std::string& path, const std::uint8_t* head, std::size_t headBytes,
                          const std::uint8_t* body, std::size_t bodyBytes, bool createNew) override {
        if (createNew) {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) return errno == EEXIST || errno == ELOOP ? WriteResult::Taken : WriteResult::CannotCreate;
            Unfinished unfinished(path);
            return fillFile(fd, path, head, headBytes, body, bodyBytes) ? WriteResult::Written
                                                                        : WriteResult::ShortWrite;
        }
        std::string temp = folderOf(path) + ".vaduzaro-XXXXXX";
        const int fd = mkstemp(temp.data());
        if (fd < 0) return WriteResult::CannotCreate;
        Unfinished unfinished(temp);
        // mkstemp gives 0600; the file gets the mode a plain creation would.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        if (!fillFile(fd, temp, head, headBytes, body, bodyBytes)) return WriteResult::ShortWrite;
        if (std::rename(temp.c_str(), path.c_str()) != 0) {
            unlink(temp.c_str());
            return WriteResult::CannotCreate;
        }
        return WriteResult::Written;
    }

    bool isPathSeparator(char c) const override { return c == '/'; }

    bool openClipboard() override { return desktopClipboardUnavailable().empty(); }
    bool setClipboardDib(const std::vector<std::uint8_t>& dib) override {
        clipboardError_.clear();
        return desktopSetClipboardDib(dib, &clipboardError_);
    }
    void closeClipboard() override {}

    ScreenMetrics screenMetrics() override { return desktopScreenMetrics(); }
    void runViewer(std::vector<ViewerWindow>& windows) override { desktopRunViewer(windows); }

    std::string viewerUnavailableReason() override { return desktopViewerUnavailable(); }
    // After a refused hand-over, the desktop's own reason.
    std::string clipboardUnavailableReason() override {
        return clipboardError_.empty() ? desktopClipboardUnavailable() : clipboardError_;
    }

private:
    std::string clipboardError_;
};

}  // namespace

std::unique_ptr<Platform> makePlatform() { return std::make_unique<PosixPlatform>(); }

}  // namespace tqv::front
