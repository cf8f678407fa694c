// The POSIX platform: messages on standard error, the question and the save
// dialog on the terminal, '/' as the path separator; windows and clipboard
// come from the desktop services.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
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

    bool fileExists(const std::string& path) override {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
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
