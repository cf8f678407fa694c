#include "front/posix/clipboard_owner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace tqv::front {
namespace {

constexpr int kOwnerTimeoutMs = 10000;
constexpr char kReady[] = "ready";
constexpr char kFailed[] = "failed: ";

// The serving process keeps only its report descriptor: an inherited pipe
// or terminal would keep whoever started the program waiting for it.
void detach(int keep) {
    setsid();
    if (chdir("/") != 0) {
        // Serving does not need a directory; staying where it was is harmless.
    }
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd)
            if (fd != null) dup2(null, fd);
        if (null > 2) close(null);
    }
    if (keep > 3) close_range(3, unsigned(keep) - 1, 0);
    close_range(unsigned(keep) + 1, UINT_MAX, 0);
    // A pasting program that goes away in the middle of a transfer must not
    // end the owner; a hang-up of a terminal it no longer has means nothing.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
}

// Waits for the child, killing it if it has not ended by the deadline.
void reap(pid_t pid, long long deadline) {
    for (;;) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        if (monotonicMs() >= deadline) break;
        poll(nullptr, 0, 10);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

long long monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const ClipboardOffer* findOffer(const ClipboardOffers& offers, const std::string& type) {
    for (const ClipboardOffer& o : offers)
        if (o.type == type) return &o;
    return nullptr;
}

OwnerReport::~OwnerReport() {
    if (fd_ >= 0) close(fd_);
}

void OwnerReport::send(const std::string& message) {
    if (fd_ < 0) return;
    for (std::size_t sent = 0; sent < message.size();) {
        const ssize_t n = write(fd_, message.data() + sent, message.size() - sent);
        if (n > 0)
            sent += std::size_t(n);
        else if (n < 0 && errno != EINTR)
            break;
    }
    close(fd_);
    fd_ = -1;
}

void OwnerReport::ready() { send(kReady); }

void OwnerReport::fail(const std::string& reason) { send(kFailed + reason); }

bool runDetachedOwner(ServeClipboard serve, const ClipboardOffers& offers, std::string& reason) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        reason = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    // Whatever waits in our output buffers must not be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        reason = std::string("cannot start the clipboard process: ") + std::strerror(errno);
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (pid == 0) {
        close(report[0]);
        detach(report[1]);
        {
            OwnerReport owner(report[1]);
            serve(offers, owner);
        }
        // The program's own clean-up belongs to the program, not to this copy.
        _exit(0);
    }
    close(report[1]);

    const long long deadline = monotonicMs() + kOwnerTimeoutMs;
    std::string message;
    bool timedOut = false;
    for (;;) {
        const long long left = deadline - monotonicMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{report[0], POLLIN, 0};
        if (poll(&p, 1, int(left)) < 0 && errno != EINTR) break;
        char buf[512];
        const ssize_t n = read(report[0], buf, sizeof buf);
        if (n > 0 && message.size() < 4000) {
            message.append(buf, std::size_t(n));
        } else if (n == 0) {
            break;
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            break;
        }
    }
    close(report[0]);

    if (!timedOut && message == kReady) return true;  // it goes on serving on its own
    if (timedOut)
        reason = "the clipboard was not taken within " + std::to_string(kOwnerTimeoutMs / 1000) + " seconds";
    else if (message.rfind(kFailed, 0) == 0)
        reason = message.substr(sizeof kFailed - 1);
    else
        reason = "the clipboard process ended without taking the clipboard";
    reap(pid, monotonicMs() + 2000);
    return false;
}

}  // namespace tqv::front
