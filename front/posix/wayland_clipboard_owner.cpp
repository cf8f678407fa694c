// The Wayland clipboard owner, on the core protocol: a wl_data_source offers
// every type, and wl_data_device.set_selection makes it the clipboard. The
// compositor takes a selection only with the serial of an input event that
// the client has had, so the owner shows a window of one transparent pixel
// (xdg-shell) until the keyboard focus comes to it, sets the selection with
// that serial and closes the window again; from then on it serves pastes
// without one. Each paste is a pipe that the picture is written into as fast
// as the reader takes it. The owner ends when the compositor cancels the
// source (another program took the clipboard), once its transfers are done.
#ifdef TQV_HAVE_WAYLAND

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "front/posix/clipboard_owner.h"
#include "xdg-shell-client-protocol.h"

namespace tqv::front {
namespace {

constexpr long long kFocusTimeoutMs = 5000;
// A reader that takes nothing for this long loses its transfer.
constexpr long long kStallMs = 30000;

struct PipeTransfer {
    int fd = -1;
    const std::vector<std::uint8_t>* data = nullptr;
    std::size_t sent = 0;
    long long lastProgressMs = 0;
};

struct WaylandOwner {
    const ClipboardOffers* offers = nullptr;
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wmBase = nullptr;
    wl_seat* seat = nullptr;
    wl_data_device_manager* manager = nullptr;
    wl_keyboard* keyboard = nullptr;
    bool seatAnswered = false;  // its capabilities are known
    bool hasKeyboard = false;
    bool focused = false;
    std::uint32_t focusSerial = 0;
    bool cancelled = false;
    std::vector<PipeTransfer> transfers;
};

// --- globals --------------------------------------------------------------

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto* o = static_cast<WaylandOwner*>(data);
    const std::string_view iface = interface;
    if (iface == wl_compositor_interface.name && !o->compositor) {
        o->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 1));
    } else if (iface == wl_shm_interface.name && !o->shm) {
        o->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (iface == xdg_wm_base_interface.name && !o->wmBase) {
        o->wmBase = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    } else if (iface == wl_seat_interface.name && !o->seat) {
        o->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (iface == wl_data_device_manager_interface.name && !o->manager) {
        o->manager = static_cast<wl_data_device_manager*>(
            wl_registry_bind(registry, name, &wl_data_device_manager_interface, 1));
    }
    (void)version;
}

void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

// --- the keyboard focus that gives the serial -----------------------------

void onKeymap(void*, wl_keyboard*, std::uint32_t, int fd, std::uint32_t) { close(fd); }

void onEnter(void* data, wl_keyboard*, std::uint32_t serial, wl_surface*, wl_array*) {
    auto* o = static_cast<WaylandOwner*>(data);
    o->focused = true;
    o->focusSerial = serial;
}

void onLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void onKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void onModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}

const wl_keyboard_listener kKeyboardListener = {onKeymap, onEnter, onLeave, onKey, onModifiers, nullptr};

void onCapabilities(void* data, wl_seat* seat, std::uint32_t caps) {
    auto* o = static_cast<WaylandOwner*>(data);
    o->seatAnswered = true;
    o->hasKeyboard = (caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
    if (o->hasKeyboard && !o->keyboard) {
        o->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(o->keyboard, &kKeyboardListener, o);
    }
}

void onSeatName(void*, wl_seat*, const char*) {}

const wl_seat_listener kSeatListener = {onCapabilities, onSeatName};

void onPing(void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }

const xdg_wm_base_listener kWmBaseListener = {onPing};

// The window: the first configure is acknowledged with its one pixel.
struct FocusWindow {
    WaylandOwner* owner = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xdgSurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    wl_buffer* buffer = nullptr;
    bool shown = false;
};

void onSurfaceConfigure(void* data, xdg_surface* surface, std::uint32_t serial) {
    auto* w = static_cast<FocusWindow*>(data);
    xdg_surface_ack_configure(surface, serial);
    if (w->shown) return;
    w->shown = true;
    wl_surface_attach(w->surface, w->buffer, 0, 0);
    wl_surface_commit(w->surface);
}

const xdg_surface_listener kSurfaceListener = {onSurfaceConfigure};

void onToplevelConfigure(void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) {}
void onToplevelClose(void*, xdg_toplevel*) {}

// Bound at version 1: the events that later versions of xdg-shell add never
// come (and their number depends on the version of the description).
xdg_toplevel_listener toplevelListener() {
    xdg_toplevel_listener l{};
    l.configure = onToplevelConfigure;
    l.close = onToplevelClose;
    return l;
}

const xdg_toplevel_listener kToplevelListener = toplevelListener();

// One transparent ARGB pixel in shared memory; null on failure.
wl_buffer* onePixel(wl_shm* shm) {
    const int fd = memfd_create("vaduzaro-clipboard", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    wl_buffer* buffer = nullptr;
    if (ftruncate(fd, 4) == 0) {
        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, 4);
        buffer = wl_shm_pool_create_buffer(pool, 0, 1, 1, 4, WL_SHM_FORMAT_ARGB8888);
        wl_shm_pool_destroy(pool);
    }
    close(fd);  // the compositor has its own copy of the descriptor
    return buffer;
}

// --- the data source --------------------------------------------------------

void onTarget(void*, wl_data_source*, const char*) {}

void onSend(void* data, wl_data_source*, const char* type, int fd) {
    auto* o = static_cast<WaylandOwner*>(data);
    const ClipboardOffer* offer = findOffer(*o->offers, type);
    if (!offer) {
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    o->transfers.push_back({fd, &offer->data, 0, monotonicMs()});
}

void onCancelled(void* data, wl_data_source*) { static_cast<WaylandOwner*>(data)->cancelled = true; }

const wl_data_source_listener kSourceListener = {onTarget, onSend, onCancelled, nullptr, nullptr, nullptr};

// The clipboard as it is handed to a focused client (us, while the window
// is there): nothing to read, only to release.
void onDataOffer(void*, wl_data_device*, wl_data_offer*) {}
void onDndEnter(void*, wl_data_device*, std::uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t, wl_data_offer*) {}
void onDndLeave(void*, wl_data_device*) {}
void onDndMotion(void*, wl_data_device*, std::uint32_t, wl_fixed_t, wl_fixed_t) {}
void onDndDrop(void*, wl_data_device*) {}
void onSelection(void*, wl_data_device*, wl_data_offer* offer) {
    if (offer) wl_data_offer_destroy(offer);
}

const wl_data_device_listener kDeviceListener = {onDataOffer, onDndEnter, onDndLeave,
                                                 onDndMotion, onDndDrop,  onSelection};

// Writes what the pipe takes now; false when the transfer is over (all
// written, or the reader went away), its descriptor then closed.
bool continueTransfer(PipeTransfer& t) {
    while (t.sent < t.data->size()) {
        const ssize_t n = write(t.fd, t.data->data() + t.sent, t.data->size() - t.sent);
        if (n > 0) {
            t.sent += std::size_t(n);
            t.lastProgressMs = monotonicMs();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else {
            break;
        }
    }
    close(t.fd);
    return false;
}

// Reads and dispatches what the compositor sent and writes what the open
// pipes take, waiting at most `timeoutMs` for either. False when the
// connection is lost.
bool step(WaylandOwner& o, int timeoutMs) {
    while (wl_display_prepare_read(o.display) != 0)
        if (wl_display_dispatch_pending(o.display) < 0) return false;
    if (wl_display_flush(o.display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(o.display);
        return false;
    }
    std::vector<pollfd> fds = {{wl_display_get_fd(o.display), POLLIN, 0}};
    for (const PipeTransfer& t : o.transfers) fds.push_back({t.fd, POLLOUT, 0});
    if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
        wl_display_cancel_read(o.display);
        return false;
    }
    if (fds[0].revents & POLLIN) {
        if (wl_display_read_events(o.display) < 0) return false;
    } else {
        wl_display_cancel_read(o.display);
    }
    if (wl_display_dispatch_pending(o.display) < 0) return false;

    // Transfers that arrived in this dispatch are in the list but not in fds.
    const long long now = monotonicMs();
    std::vector<PipeTransfer> open;
    for (std::size_t i = 0; i < o.transfers.size(); ++i) {
        PipeTransfer& t = o.transfers[i];
        const bool polled = i + 1 < fds.size();
        const bool ready = !polled || fds[i + 1].revents != 0;
        if (ready ? continueTransfer(t) : true) {
            if (now - t.lastProgressMs > kStallMs) {
                close(t.fd);
                continue;
            }
            open.push_back(t);
        }
    }
    o.transfers = std::move(open);
    return true;
}

// Shows the window until the keyboard focus arrives; false with the reason.
bool awaitFocus(WaylandOwner& o, std::string& reason) {
    FocusWindow w;
    w.owner = &o;
    w.buffer = onePixel(o.shm);
    if (!w.buffer) {
        reason = "cannot make shared memory for the clipboard's window";
        return false;
    }
    w.surface = wl_compositor_create_surface(o.compositor);
    w.xdgSurface = xdg_wm_base_get_xdg_surface(o.wmBase, w.surface);
    xdg_surface_add_listener(w.xdgSurface, &kSurfaceListener, &w);
    w.toplevel = xdg_surface_get_toplevel(w.xdgSurface);
    xdg_toplevel_add_listener(w.toplevel, &kToplevelListener, &w);
    xdg_toplevel_set_title(w.toplevel, "vaduzaro clipboard");
    xdg_toplevel_set_app_id(w.toplevel, "vaduzaro");
    wl_surface_commit(w.surface);

    const long long deadline = monotonicMs() + kFocusTimeoutMs;
    bool connected = true;
    while (connected && !o.focused && monotonicMs() < deadline)
        connected = step(o, int(std::max(1LL, deadline - monotonicMs())));

    xdg_toplevel_destroy(w.toplevel);
    xdg_surface_destroy(w.xdgSurface);
    wl_surface_destroy(w.surface);
    wl_buffer_destroy(w.buffer);
    if (!connected)
        reason = "the connection to the Wayland compositor broke";
    else if (!o.focused)
        reason = "the Wayland compositor gave the clipboard's window no keyboard focus within " +
                 std::to_string(kFocusTimeoutMs / 1000) + " seconds";
    return connected && o.focused;
}

// Connects and takes the clipboard; false with the reason.
bool take(WaylandOwner& o, std::string& reason) {
    o.display = wl_display_connect(nullptr);
    if (!o.display) {
        reason = std::string("cannot connect to the Wayland compositor: ") + std::strerror(errno);
        return false;
    }
    wl_registry* registry = wl_display_get_registry(o.display);
    wl_registry_add_listener(registry, &kRegistryListener, &o);
    if (wl_display_roundtrip(o.display) < 0) {
        reason = "the connection to the Wayland compositor broke";
        return false;
    }
    if (!o.seat || !o.manager) {
        reason = "the Wayland compositor has no clipboard (no seat or data device manager)";
        return false;
    }
    if (!o.compositor || !o.shm || !o.wmBase) {
        reason = "the Wayland compositor has no xdg-shell windows to take the keyboard focus with";
        return false;
    }
    xdg_wm_base_add_listener(o.wmBase, &kWmBaseListener, &o);
    wl_seat_add_listener(o.seat, &kSeatListener, &o);
    if (wl_display_roundtrip(o.display) < 0 || !o.seatAnswered) {
        reason = "the connection to the Wayland compositor broke";
        return false;
    }
    if (!o.hasKeyboard) {
        reason = "the Wayland seat has no keyboard, whose focus a clipboard owner needs";
        return false;
    }

    wl_data_device* device = wl_data_device_manager_get_data_device(o.manager, o.seat);
    wl_data_device_add_listener(device, &kDeviceListener, &o);
    wl_data_source* source = wl_data_device_manager_create_data_source(o.manager);
    wl_data_source_add_listener(source, &kSourceListener, &o);
    for (const ClipboardOffer& offer : *o.offers) wl_data_source_offer(source, offer.type.c_str());

    if (!awaitFocus(o, reason)) return false;
    wl_data_device_set_selection(device, source, o.focusSerial);
    if (wl_display_roundtrip(o.display) < 0) {
        reason = "the connection to the Wayland compositor broke";
        return false;
    }
    if (o.cancelled) {
        reason = "the Wayland compositor refused the clipboard";
        return false;
    }
    return true;
}

void serveWayland(const ClipboardOffers& offers, OwnerReport& report) {
    WaylandOwner o;
    o.offers = &offers;
    std::string reason;
    if (!take(o, reason)) {
        report.fail(reason);
        return;
    }
    report.ready();
    while (!(o.cancelled && o.transfers.empty()))
        if (!step(o, 1000)) break;
    wl_display_disconnect(o.display);
}

}  // namespace

bool waylandServeClipboard(const ClipboardOffers& offers, std::string& reason) {
    return runDetachedOwner(serveWayland, offers, reason);
}

}  // namespace tqv::front

#endif  // TQV_HAVE_WAYLAND
