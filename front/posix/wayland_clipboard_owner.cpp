// The Wayland clipboard owner. Where the compositor offers a data-control
// protocol (ext-data-control-v1, or wlr-data-control-unstable-v1 of the
// wlroots compositors and KDE), the one meant for clipboard managers, a
// data-control source offering every type is set as the selection directly.
// Otherwise it goes by the core protocol: a wl_data_source offers every type
// and wl_data_device.set_selection makes it the clipboard; the compositor
// takes that only with the serial of an input event the client has had, so
// the owner shows a window of one transparent pixel (xdg-shell) until the
// keyboard focus comes to it, sets the selection with that serial and closes
// the window again. Either way, each paste is then a pipe that the picture is
// written into as fast as the reader takes it, and the owner ends when the
// compositor cancels the source (another program took the clipboard), once
// its transfers are done.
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

// --- the data-control protocols ----------------------------------------------
//
// Both have the same four interfaces with the same messages; the wlr one
// added the primary selection in its version 2. No package of this system
// ships their XML descriptions for wayland-scanner, so the interfaces are
// declared here message by message, as wayland-scanner would.
class DataControlProtocol {
public:
    // `family` is "ext" or "zwlr"; `primary` the signature of the primary
    // selection's object argument (with the version it came in).
    DataControlProtocol(const char* family, int version, const char* primary)
        : managerName_(name(family, "manager")),
          deviceName_(name(family, "device")),
          sourceName_(name(family, "source")),
          offerName_(name(family, "offer")) {
        sourceType_[0] = &source;
        deviceAndSeat_[0] = &device;
        deviceAndSeat_[1] = &wl_seat_interface;
        offerType_[0] = &offer;
        managerRequests_[0] = {"create_data_source", "n", sourceType_};
        managerRequests_[1] = {"get_data_device", "no", deviceAndSeat_};
        managerRequests_[2] = {"destroy", "", noTypes_};
        deviceRequests_[0] = {"set_selection", "?o", sourceType_};
        deviceRequests_[1] = {"destroy", "", noTypes_};
        deviceRequests_[2] = {"set_primary_selection", primary, sourceType_};
        deviceEvents_[0] = {"data_offer", "n", offerType_};
        deviceEvents_[1] = {"selection", "?o", offerType_};
        deviceEvents_[2] = {"finished", "", noTypes_};
        deviceEvents_[3] = {"primary_selection", primary, offerType_};
        sourceRequests_[0] = {"offer", "s", noTypes_};
        sourceRequests_[1] = {"destroy", "", noTypes_};
        sourceEvents_[0] = {"send", "sh", noTypes_};
        sourceEvents_[1] = {"cancelled", "", noTypes_};
        offerRequests_[0] = {"receive", "sh", noTypes_};
        offerRequests_[1] = {"destroy", "", noTypes_};
        offerEvents_[0] = {"offer", "s", noTypes_};
        manager = {managerName_.c_str(), version, 3, managerRequests_, 0, nullptr};
        device = {deviceName_.c_str(), version, 3, deviceRequests_, 4, deviceEvents_};
        source = {sourceName_.c_str(), version, 2, sourceRequests_, 2, sourceEvents_};
        offer = {offerName_.c_str(), version, 2, offerRequests_, 1, offerEvents_};
    }
    DataControlProtocol(const DataControlProtocol&) = delete;
    DataControlProtocol& operator=(const DataControlProtocol&) = delete;

    wl_interface manager{}, device{}, source{}, offer{};

    // Request numbers.
    static constexpr std::uint32_t kCreateDataSource = 0, kGetDataDevice = 1, kManagerDestroy = 2;
    static constexpr std::uint32_t kSetSelection = 0;
    static constexpr std::uint32_t kOffer = 0;
    static constexpr std::uint32_t kOfferDestroy = 1;

private:
    static std::string name(const char* family, const char* part) {
        return std::string(family) + "_data_control_" + part + "_v1";
    }
    const wl_interface* noTypes_[2] = {nullptr, nullptr};  // for messages without object arguments

    std::string managerName_, deviceName_, sourceName_, offerName_;
    const wl_interface* sourceType_[1];
    const wl_interface* deviceAndSeat_[2];
    const wl_interface* offerType_[1];
    wl_message managerRequests_[3], deviceRequests_[3], deviceEvents_[4];
    wl_message sourceRequests_[2], sourceEvents_[2], offerRequests_[2], offerEvents_[1];
};

const DataControlProtocol kExtDataControl("ext", 1, "?o");
const DataControlProtocol kWlrDataControl("zwlr", 2, "2?o");

struct WaylandOwner {
    const ClipboardOffers* offers = nullptr;
    wl_display* display = nullptr;
    const DataControlProtocol* control = nullptr;  // the data-control protocol found, if any
    wl_proxy* controlManager = nullptr;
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
    // ext-data-control is the later of the two; either serves.
    for (const DataControlProtocol* p : {&kExtDataControl, &kWlrDataControl}) {
        if (iface != p->manager.name) continue;
        if (o->control == &kExtDataControl || o->control == p) return;
        if (o->controlManager)
            wl_proxy_marshal_flags(o->controlManager, DataControlProtocol::kManagerDestroy, nullptr,
                                   wl_proxy_get_version(o->controlManager), WL_MARSHAL_FLAG_DESTROY);
        o->control = p;
        o->controlManager = static_cast<wl_proxy*>(
            wl_registry_bind(registry, name, &p->manager, std::min(version, std::uint32_t(p->manager.version))));
        return;
    }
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

// The window that takes the keyboard focus: one transparent pixel, shown
// with the first configure. It stays until the selection is set, since some
// compositors take a selection only from the client that has the focus.
class FocusWindow {
public:
    FocusWindow() = default;
    FocusWindow(const FocusWindow&) = delete;
    FocusWindow& operator=(const FocusWindow&) = delete;
    ~FocusWindow() {
        if (toplevel) xdg_toplevel_destroy(toplevel);
        if (xdgSurface) xdg_surface_destroy(xdgSurface);
        if (surface) wl_surface_destroy(surface);
        if (buffer) wl_buffer_destroy(buffer);
    }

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

// A paste: the picture in `type` goes into the pipe `fd`.
void startTransfer(WaylandOwner* o, const char* type, int fd) {
    const ClipboardOffer* offer = findOffer(*o->offers, type);
    if (!offer) {
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    o->transfers.push_back({fd, &offer->data, 0, monotonicMs()});
}

void onSend(void* data, wl_data_source*, const char* type, int fd) { startTransfer(static_cast<WaylandOwner*>(data), type, fd); }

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

// The data-control objects' events, in the order of their declarations.
struct ControlSourceListener {
    void (*send)(void*, wl_proxy*, const char*, std::int32_t);
    void (*cancelled)(void*, wl_proxy*);
};

struct ControlDeviceListener {
    void (*dataOffer)(void*, wl_proxy*, wl_proxy*);
    void (*selection)(void*, wl_proxy*, wl_proxy*);
    void (*finished)(void*, wl_proxy*);
    void (*primarySelection)(void*, wl_proxy*, wl_proxy*);
};

void onControlSend(void* data, wl_proxy*, const char* type, std::int32_t fd) {
    startTransfer(static_cast<WaylandOwner*>(data), type, fd);
}

void onControlCancelled(void* data, wl_proxy*) { static_cast<WaylandOwner*>(data)->cancelled = true; }

const ControlSourceListener kControlSourceListener = {onControlSend, onControlCancelled};

// Every change of the selections is announced to a data-control device,
// ours included: the offers are only released.
void onControlDataOffer(void*, wl_proxy*, wl_proxy*) {}

void onControlSelection(void*, wl_proxy*, wl_proxy* offer) {
    if (offer)
        wl_proxy_marshal_flags(offer, DataControlProtocol::kOfferDestroy, nullptr, wl_proxy_get_version(offer),
                               WL_MARSHAL_FLAG_DESTROY);
}

// The seat is gone, and with it the clipboard.
void onControlFinished(void* data, wl_proxy*) { static_cast<WaylandOwner*>(data)->cancelled = true; }

const ControlDeviceListener kControlDeviceListener = {onControlDataOffer, onControlSelection, onControlFinished,
                                                      onControlSelection};

template <typename Listener>
void listen(wl_proxy* proxy, const Listener& listener, WaylandOwner* o) {
    using Implementation = void (**)(void);
    wl_proxy_add_listener(proxy, reinterpret_cast<Implementation>(const_cast<Listener*>(&listener)), o);
}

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

// Shows the window until the keyboard focus comes to it; false with the reason.
bool awaitFocus(WaylandOwner& o, FocusWindow& w, std::string& reason) {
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
    if (!connected)
        reason = "the connection to the Wayland compositor broke";
    else if (!o.focused)
        reason = "the Wayland compositor gave the clipboard's window no keyboard focus within " +
                 std::to_string(kFocusTimeoutMs / 1000) + " seconds";
    return connected && o.focused;
}

// After the request for the selection: a compositor that refuses it cancels
// the source at once.
bool selectionTaken(WaylandOwner& o, std::string& reason) {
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

// Sets a data-control source as the selection; false with the reason.
bool takeByDataControl(WaylandOwner& o, std::string& reason) {
    const DataControlProtocol& p = *o.control;
    const std::uint32_t version = wl_proxy_get_version(o.controlManager);
    wl_proxy* device = wl_proxy_marshal_flags(o.controlManager, DataControlProtocol::kGetDataDevice, &p.device,
                                              version, 0, nullptr, o.seat);
    listen(device, kControlDeviceListener, &o);
    wl_proxy* source =
        wl_proxy_marshal_flags(o.controlManager, DataControlProtocol::kCreateDataSource, &p.source, version, 0, nullptr);
    listen(source, kControlSourceListener, &o);
    for (const ClipboardOffer& offer : *o.offers)
        wl_proxy_marshal_flags(source, DataControlProtocol::kOffer, nullptr, version, 0, offer.type.c_str());
    wl_proxy_marshal_flags(device, DataControlProtocol::kSetSelection, nullptr, version, 0, source);
    return selectionTaken(o, reason);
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
    if (!o.seat) {
        reason = "the Wayland compositor has no seat, and so no clipboard";
        return false;
    }
    if (o.controlManager) return takeByDataControl(o, reason);
    if (!o.manager) {
        reason = "the Wayland compositor has no clipboard (no data device manager)";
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

    FocusWindow window;  // closed when the selection is set (or refused)
    if (!awaitFocus(o, window, reason)) return false;
    wl_data_device_set_selection(device, source, o.focusSerial);
    return selectionTaken(o, reason);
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
