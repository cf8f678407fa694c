// The desktop clipboard on Linux: the picture goes as a BMP file (type
// image/bmp) to the desktop's own clipboard tool, wl-copy on Wayland or xclip
// on X11. The tool is started directly (no shell) and given the data on its
// standard input; it then stays in the background to hand the picture to
// whoever pastes it, as these tools do.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front/posix/dib_image.h"
#include "front/posix/posix_desktop.h"

#ifdef TQV_HAVE_X11
#include <X11/Xlib.h>
#endif

extern char** environ;

namespace tqv::front {
namespace {

constexpr int kToolTimeoutMs = 10000;

// True when `name` is an executable file in one of the PATH directories.
bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string_view::npos) end = dirs.size();
        // An empty entry stands for the current directory.
        const std::string_view dir = end > start ? dirs.substr(start, end - start) : std::string_view(".");
        const std::string file = std::string(dir) + "/" + name;
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

struct Tool {
    std::vector<std::string> argv;
    bool x11 = false;  // serves the X clipboard
};

// The clipboard tool for this session, or the reason there is none.
bool chooseTool(Tool& tool, std::string& reason) {
    const bool wayland = envSet("WAYLAND_DISPLAY");
    const bool x11 = envSet("DISPLAY");
    if (wayland && onPath("wl-copy")) {
        tool.argv = {"wl-copy", "--type", "image/bmp"};
        return true;
    }
    if (x11 && onPath("xclip")) {
        tool.argv = {"xclip", "-selection", "clipboard", "-t", "image/bmp", "-i"};
        tool.x11 = true;
        return true;
    }
    if (wayland && x11)
        reason = "no clipboard tool found: install wl-clipboard (wl-copy) or xclip";
    else if (wayland)
        reason = "no clipboard tool found: install wl-clipboard (wl-copy)";
    else if (x11)
        reason = "no clipboard tool found: install xclip";
    else
        reason = "no desktop clipboard (neither WAYLAND_DISPLAY nor DISPLAY is set)";
    return false;
}

long long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// SIGPIPE ignored for the lifetime of the object, so that a tool that dies
// early shows up as a failed write rather than ending the program.
class IgnoreSigpipe {
public:
    IgnoreSigpipe() {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGPIPE, &ign, &old_);
    }
    ~IgnoreSigpipe() { sigaction(SIGPIPE, &old_, nullptr); }
    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

private:
    struct sigaction old_ {};
};

#ifdef TQV_HAVE_X11
// Watches the owner of the X clipboard. xclip hands its request for the
// clipboard to the copy of itself that stays in the background, so the
// clipboard may change hands only after the first process has ended; the
// copy is done when the new owner is there.
class ClipboardOwnerWatch {
public:
    ClipboardOwnerWatch() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        before_ = XGetSelectionOwner(display_, clipboard_);
    }
    ~ClipboardOwnerWatch() {
        if (display_) XCloseDisplay(display_);
    }
    ClipboardOwnerWatch(const ClipboardOwnerWatch&) = delete;
    ClipboardOwnerWatch& operator=(const ClipboardOwnerWatch&) = delete;

    // True once another window owns the clipboard (or when it cannot be watched).
    bool waitForNewOwner(long long deadline) {
        if (!display_) return true;
        for (;;) {
            const ::Window owner = XGetSelectionOwner(display_, clipboard_);
            if (owner != None && owner != before_) return true;
            if (nowMs() >= deadline) return false;
            poll(nullptr, 0, 10);
        }
    }

private:
    Display* display_;
    Atom clipboard_ = None;
    ::Window before_ = None;
};
#endif

// Runs the tool with `data` on its standard input. Its output goes nowhere
// (the part of it that stays in the background would otherwise keep our
// caller's pipes open); its error output is collected for the reason.
bool runTool(const Tool& tool, const std::vector<std::uint8_t>& data, std::string& reason) {
    int in[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        reason = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        reason = std::string("cannot make a pipe: ") + std::strerror(errno);
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<char*> argv;
    for (const std::string& a : tool.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    IgnoreSigpipe ignoreSigpipe;
#ifdef TQV_HAVE_X11
    std::optional<ClipboardOwnerWatch> ownerWatch;
    if (tool.x11) ownerWatch.emplace();
#endif
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(err[1]);
    if (spawned != 0) {
        close(in[1]);
        close(err[0]);
        reason = "cannot start " + tool.argv[0] + ": " + std::strerror(spawned);
        return false;
    }

    // Feed the data, never waiting longer than the timeout for the tool.
    const long long deadline = nowMs() + kToolTimeoutMs;
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    std::size_t sent = 0;
    bool writeFailed = false, timedOut = false;
    while (sent < data.size()) {
        const long long left = deadline - nowMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{in[1], POLLOUT, 0};
        if (poll(&p, 1, int(left)) < 0 && errno != EINTR) {
            writeFailed = true;
            break;
        }
        const ssize_t n = write(in[1], data.data() + sent, data.size() - sent);
        if (n > 0) {
            sent += std::size_t(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            writeFailed = true;
            break;
        }
    }
    close(in[1]);

    // The tool's first process ends once it has taken the clipboard; a
    // background copy of it goes on serving the data.
    int status = 0;
    bool exited = false;
    while (!timedOut) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exited = true;
            break;
        }
        if (r < 0 && errno != EINTR) break;
        if (nowMs() >= deadline) {
            timedOut = true;
            break;
        }
        poll(nullptr, 0, 10);
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }

    std::string errors;
    fcntl(err[0], F_SETFL, fcntl(err[0], F_GETFL) | O_NONBLOCK);
    char buf[512];
    for (ssize_t n; errors.size() < 2000 && (n = read(err[0], buf, sizeof buf)) > 0;) errors.append(buf, size_t(n));
    close(err[0]);
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == '\r')) errors.pop_back();

    if (exited && !writeFailed && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
#ifdef TQV_HAVE_X11
        if (ownerWatch && !ownerWatch->waitForNewOwner(deadline)) {
            reason = tool.argv[0] + " did not take the clipboard within " + std::to_string(kToolTimeoutMs / 1000) +
                     " seconds";
            return false;
        }
#endif
        return true;
    }
    reason = tool.argv[0] + " failed";
    if (timedOut)
        reason += " (no answer within " + std::to_string(kToolTimeoutMs / 1000) + " seconds)";
    else if (exited && WIFEXITED(status))
        reason += " (exit code " + std::to_string(WEXITSTATUS(status)) + ")";
    else if (exited && WIFSIGNALED(status))
        reason += " (signal " + std::to_string(WTERMSIG(status)) + ")";
    if (!errors.empty()) reason += ": " + errors;
    return false;
}

}  // namespace

std::string desktopClipboardUnavailable() {
    Tool tool;
    std::string reason;
    chooseTool(tool, reason);
    return reason;
}

bool desktopSetClipboardDib(const std::vector<std::uint8_t>& dib, std::string* reason) {
    std::string why;
    Tool tool;
    bool ok = false;
    if (chooseTool(tool, why)) {
        const std::vector<std::uint8_t> bmp = bmpFileFromDib(dib);
        if (bmp.empty())
            why = "the picture is not a readable bitmap";
        else
            ok = runTool(tool, bmp, why);
    }
    if (!ok && reason) *reason = why;
    return ok;
}

}  // namespace tqv::front
