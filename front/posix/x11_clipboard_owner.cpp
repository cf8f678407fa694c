// The X clipboard owner (ICCCM): a window of its own owns the CLIPBOARD
// selection and answers conversion requests for TARGETS, TIMESTAMP and each
// offered type. Data larger than one property write goes by the INCR
// protocol, a piece each time the requestor deletes the property. The owner
// ends when another client takes the selection (once its transfers are
// done) or when the X server goes away.
#ifdef TQV_HAVE_X11

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "front/posix/clipboard_owner.h"

namespace tqv::front {
namespace {

// Largest property written at once: servers take more, but a large write
// holds up every other client, and pasting programs all speak INCR.
constexpr std::size_t kMaxPiece = 256 * 1024;
// A requestor that stops deleting the property loses its transfer.
constexpr long long kStallMs = 30000;

// A requestor's window may be gone by the time its request is answered;
// the failed request concerns it alone.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// Without the server there is no clipboard left to serve.
int serverGone(Display*) { _exit(0); }

struct Transfer {
    ::Window requestor = None;
    Atom property = None;
    Atom type = None;
    const std::vector<std::uint8_t>* data = nullptr;
    std::size_t sent = 0;
    long long lastProgressMs = 0;
};

class X11Owner {
public:
    X11Owner(Display* d, const ClipboardOffers& offers) : d_(d), offers_(offers) {
        clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
        targets_ = XInternAtom(d_, "TARGETS", False);
        timestamp_ = XInternAtom(d_, "TIMESTAMP", False);
        incr_ = XInternAtom(d_, "INCR", False);
        for (const ClipboardOffer& o : offers_) types_.push_back(XInternAtom(d_, o.type.c_str(), False));
        const long maxRequest = XExtendedMaxRequestSize(d_) ? XExtendedMaxRequestSize(d_) : XMaxRequestSize(d_);
        // Request size in 4-byte units, less room for the request's own fields.
        piece_ = std::min(kMaxPiece, std::size_t(maxRequest) * 4 - 256);
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(d_, window_, PropertyChangeMask);
    }

    // Takes the selection with a real server time (ICCCM asks for one: a
    // zero-length append to our own property reports it without changing
    // anything). False when the selection did not come to us.
    bool take() {
        const Atom stamp = XInternAtom(d_, "TQV_TIMESTAMP", False);
        XChangeProperty(d_, window_, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent ev;
        XWindowEvent(d_, window_, PropertyChangeMask, &ev);
        since_ = ev.xproperty.time;
        XSetSelectionOwner(d_, clipboard_, window_, since_);
        return XGetSelectionOwner(d_, clipboard_) == window_;
    }

    void serve() {
        const int fd = ConnectionNumber(d_);
        for (;;) {
            XFlush(d_);
            while (XPending(d_)) {
                XEvent ev;
                XNextEvent(d_, &ev);
                handle(ev);
            }
            if (lost_ && transfers_.empty()) return;
            dropStalled();
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 1000);
        }
    }

private:
    void handle(const XEvent& ev) {
        switch (ev.type) {
            case SelectionRequest: answer(ev.xselectionrequest); break;
            case SelectionClear:
                if (ev.xselectionclear.selection == clipboard_) lost_ = true;
                break;
            case PropertyNotify:
                if (ev.xproperty.state == PropertyDelete) continueTransfer(ev.xproperty.window, ev.xproperty.atom);
                break;
            case DestroyNotify: forget(ev.xdestroywindow.window); break;
            default: break;
        }
    }

    // Converts the selection to the asked target into the requestor's
    // property and tells it so; property None in the answer is a refusal.
    void answer(const XSelectionRequestEvent& r) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d_;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        reply.property = None;
        // Clients from before ICCCM name no property: the target serves as one.
        const Atom property = r.property == None ? r.target : r.property;
        const bool ours = r.selection == clipboard_ && !lost_ && (r.time == CurrentTime || r.time >= since_);
        if (ours && r.target == targets_) {
            std::vector<Atom> list = {targets_, timestamp_};
            list.insert(list.end(), types_.begin(), types_.end());
            XChangeProperty(d_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
            reply.property = property;
        } else if (ours && r.target == timestamp_) {
            const long time = long(since_);
            XChangeProperty(d_, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            reply.property = property;
        } else if (ours) {
            const auto it = std::find(types_.begin(), types_.end(), r.target);
            if (it != types_.end()) {
                send(r.requestor, property, r.target, offers_[std::size_t(it - types_.begin())].data);
                reply.property = property;
            }
        }
        XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    }

    void send(::Window requestor, Atom property, Atom type, const std::vector<std::uint8_t>& data) {
        forget(requestor, property);
        if (data.size() <= piece_) {
            XChangeProperty(d_, requestor, property, type, 8, PropModeReplace, data.data(), int(data.size()));
            return;
        }
        // INCR: the property announces the size; each deletion of it by the
        // requestor asks for the next piece, and an empty piece ends it.
        XSelectInput(d_, requestor, PropertyChangeMask | StructureNotifyMask);
        const long size = long(data.size());
        XChangeProperty(d_, requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers_.push_back({requestor, property, type, &data, 0, monotonicMs()});
    }

    void continueTransfer(::Window requestor, Atom property) {
        for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
            if (it->requestor != requestor || it->property != property) continue;
            const std::size_t n = std::min(piece_, it->data->size() - it->sent);
            XChangeProperty(d_, requestor, property, it->type, 8, PropModeReplace, it->data->data() + it->sent,
                            int(n));
            it->sent += n;
            it->lastProgressMs = monotonicMs();
            if (n == 0) {
                transfers_.erase(it);
                stopWatching(requestor);
            }
            return;
        }
    }

    // Drops the transfers to a window (to one property of it, if given).
    void forget(::Window requestor, Atom property = None) {
        const auto before = transfers_.size();
        std::erase_if(transfers_, [&](const Transfer& t) {
            return t.requestor == requestor && (property == None || t.property == property);
        });
        if (transfers_.size() != before) stopWatching(requestor);
    }

    void stopWatching(::Window requestor) {
        for (const Transfer& t : transfers_)
            if (t.requestor == requestor) return;
        XSelectInput(d_, requestor, NoEventMask);
    }

    void dropStalled() {
        const long long now = monotonicMs();
        std::vector<::Window> stalled;
        for (const Transfer& t : transfers_)
            if (now - t.lastProgressMs > kStallMs) stalled.push_back(t.requestor);
        for (::Window w : stalled) forget(w);
    }

    Display* d_;
    const ClipboardOffers& offers_;
    Atom clipboard_, targets_, timestamp_, incr_;
    std::vector<Atom> types_;
    std::size_t piece_ = kMaxPiece;
    ::Window window_ = None;
    Time since_ = CurrentTime;
    bool lost_ = false;
    std::vector<Transfer> transfers_;
};

void serveX11(const ClipboardOffers& offers, OwnerReport& report) {
    XSetErrorHandler(ignoreXError);
    XSetIOErrorHandler(serverGone);
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        const char* name = std::getenv("DISPLAY");
        report.fail(std::string("cannot open the X display ") + (name ? name : ""));
        return;
    }
    X11Owner owner(d, offers);
    if (!owner.take()) {
        report.fail("the X server did not give the clipboard");
        return;
    }
    report.ready();
    owner.serve();
    XCloseDisplay(d);
}

}  // namespace

bool x11ServeClipboard(const ClipboardOffers& offers, std::string& reason) {
    return runDetachedOwner(serveX11, offers, reason);
}

}  // namespace tqv::front

#endif  // TQV_HAVE_X11
