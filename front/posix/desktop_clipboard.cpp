// The desktop clipboard on Linux. The picture is offered as image/png and as
// image/bmp (the BMP file: the DIB behind its 14-byte file header), so that it
// pastes into programs that look for either. The desktops' clipboard tools
// (xclip, wl-copy) serve one type per call, so the program owns the clipboard
// itself: a background process of its own (clipboard_owner.h) serves both
// types, through Xlib on X11 and through libwayland-client on Wayland, until
// another program takes the clipboard. A build without one of those
// libraries hands the BMP alone to that desktop's tool, xclip or wl-copy,
// started directly (no shell) with the data on its standard input.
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
#include <string>
#include <string_view>
#include <vector>

#include "front/posix/clipboard_owner.h"
#include "front/posix/dib_image.h"
#include "front/posix/posix_desktop.h"

extern char** environ;

// The tools serve where the build has no owner of its own for a desktop.
#if !defined(TQV_HAVE_WAYLAND) || !defined(TQV_HAVE_X11)
#define TQV_CLIPBOARD_TOOLS 1
#endif

namespace tqv::front {
namespace {

#ifdef TQV_CLIPBOARD_TOOLS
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
#endif

// How the picture reaches this desktop's clipboard.
enum class Route { None, WaylandOwner, X11Owner, Tool };

struct Choice {
    Route route = Route::None;
    std::vector<std::string> tool;  // the command line of the tool route
    std::string reason;             // why there is no route
};

// The route for this session: Wayland first (its X server, if any, only
// serves older programs), by the program's own owner where the build has it.
Choice chooseRoute() {
    const bool wayland = envSet("WAYLAND_DISPLAY");
    const bool x11 = envSet("DISPLAY");
    Choice c;
#ifdef TQV_HAVE_WAYLAND
    if (wayland) {
        c.route = Route::WaylandOwner;
        return c;
    }
#else
    if (wayland && onPath("wl-copy")) {
        c.route = Route::Tool;
        c.tool = {"wl-copy", "--type", "image/bmp"};
        return c;
    }
#endif
#ifdef TQV_HAVE_X11
    if (x11) {
        c.route = Route::X11Owner;
        return c;
    }
#else
    if (x11 && onPath("xclip")) {
        c.route = Route::Tool;
        c.tool = {"xclip", "-selection", "clipboard", "-t", "image/bmp", "-i"};
        return c;
    }
#endif
    if (wayland && x11)
        c.reason = "no clipboard tool found: install wl-clipboard (wl-copy) or xclip";
    else if (wayland)
        c.reason = "no clipboard tool found: install wl-clipboard (wl-copy)";
    else if (x11)
        c.reason = "no clipboard tool found: install xclip";
    else
        c.reason = "no desktop clipboard (neither WAYLAND_DISPLAY nor DISPLAY is set)";
    return c;
}

#ifdef TQV_CLIPBOARD_TOOLS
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

// Runs the tool with `data` on its standard input. Its output goes nowhere
// (the part of it that stays in the background would otherwise keep our
// caller's pipes open); its error output is collected for the reason.
bool runTool(const std::vector<std::string>& tool, const std::vector<std::uint8_t>& data, std::string& reason) {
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
    for (const std::string& a : tool) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    IgnoreSigpipe ignoreSigpipe;
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(err[1]);
    if (spawned != 0) {
        close(in[1]);
        close(err[0]);
        reason = "cannot start " + tool[0] + ": " + std::strerror(spawned);
        return false;
    }

    // Feed the data, never waiting longer than the timeout for the tool.
    const long long deadline = monotonicMs() + kToolTimeoutMs;
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    std::size_t sent = 0;
    bool writeFailed = false, timedOut = false;
    while (sent < data.size()) {
        const long long left = deadline - monotonicMs();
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
        if (monotonicMs() >= deadline) {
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
        return true;
    }
    reason = tool[0] + " failed";
    if (timedOut)
        reason += " (no answer within " + std::to_string(kToolTimeoutMs / 1000) + " seconds)";
    else if (exited && WIFEXITED(status))
        reason += " (exit code " + std::to_string(WEXITSTATUS(status)) + ")";
    else if (exited && WIFSIGNALED(status))
        reason += " (signal " + std::to_string(WTERMSIG(status)) + ")";
    if (!errors.empty()) reason += ": " + errors;
    return false;
}
#endif

bool serveOwn(Route route, const ClipboardOffers& offers, std::string& reason) {
#ifdef TQV_HAVE_WAYLAND
    if (route == Route::WaylandOwner) return waylandServeClipboard(offers, reason);
#endif
#ifdef TQV_HAVE_X11
    if (route == Route::X11Owner) return x11ServeClipboard(offers, reason);
#endif
    (void)route, (void)offers, (void)reason;
    return false;
}

}  // namespace

std::string desktopClipboardUnavailable() { return chooseRoute().reason; }

bool desktopSetClipboardDib(const std::vector<std::uint8_t>& dib, std::string* reason) {
    Choice c = chooseRoute();
    std::string why = c.reason;
    bool ok = false;
    std::vector<std::uint8_t> bmp;
    if (c.route != Route::None) {
        bmp = bmpFileFromDib(dib);
        if (bmp.empty()) {
            c.route = Route::None;
            why = "the picture is not a readable bitmap";
        }
    }
#ifdef TQV_CLIPBOARD_TOOLS
    if (c.route == Route::Tool) ok = runTool(c.tool, bmp, why);
#endif
    if (c.route == Route::WaylandOwner || c.route == Route::X11Owner) {
        // PNG first: programs that take several types take the first they know.
        ClipboardOffers offers;
        std::vector<std::uint8_t> png = pngFileFromDib(dib);
        if (!png.empty()) offers.push_back({"image/png", std::move(png)});
        offers.push_back({"image/bmp", std::move(bmp)});
        ok = serveOwn(c.route, offers, why);
    }
    if (!ok && reason) *reason = why;
    return ok;
}

}  // namespace tqv::front
