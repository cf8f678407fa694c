// The clipboard owner of the POSIX desktops: a background process of the
// program's own that holds the picture in every type it offers and hands it
// to whoever pastes, until another program takes the clipboard. X11 and
// Wayland each serve through their own protocol (x11_clipboard_owner.cpp,
// wayland_clipboard_owner.cpp); this part starts the process, detaches it
// from the terminal and learns whether it got the clipboard.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tqv::front {

// The picture in one type (a MIME type such as "image/png").
struct ClipboardOffer {
    std::string type;
    std::vector<std::uint8_t> data;
};
using ClipboardOffers = std::vector<ClipboardOffer>;

// The offer of the given type, or null.
const ClipboardOffer* findOffer(const ClipboardOffers& offers, const std::string& type);

// How the serving process tells the program that started it whether it owns
// the clipboard. Exactly one of ready() or fail() is called.
class OwnerReport {
public:
    explicit OwnerReport(int fd) : fd_(fd) {}
    OwnerReport(const OwnerReport&) = delete;
    OwnerReport& operator=(const OwnerReport&) = delete;
    ~OwnerReport();

    void ready();
    void fail(const std::string& reason);

private:
    void send(const std::string& message);
    int fd_;
};

// What the serving process runs: take the clipboard, report, serve until it
// is taken by another program, return.
using ServeClipboard = void (*)(const ClipboardOffers& offers, OwnerReport& report);

// Starts `serve` in a process of its own in a new session, with its standard
// streams on /dev/null and no other descriptor of ours, so that it outlives
// the program and the terminal. True once it reports that it owns the
// clipboard; otherwise false with its reason (or a timeout).
bool runDetachedOwner(ServeClipboard serve, const ClipboardOffers& offers, std::string& reason);

// The owners of each desktop, in a detached process as above (present when
// the build has TQV_HAVE_X11 or TQV_HAVE_WAYLAND).
bool x11ServeClipboard(const ClipboardOffers& offers, std::string& reason);
bool waylandServeClipboard(const ClipboardOffers& offers, std::string& reason);

// Time on a monotonic clock in milliseconds.
long long monotonicMs();

}  // namespace tqv::front
