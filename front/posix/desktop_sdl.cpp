// Viewer windows on Linux desktops (X11 and Wayland) through SDL2: one
// window per image, its picture stretched to the client area with smooth
// filtering; a key that produces a character or a double-click closes a
// window, and the viewer returns when the last one has gone.
#include "front/posix/posix_desktop.h"

#ifdef TQV_WITHOUT_SDL

namespace tqv::front {

std::string desktopViewerUnavailable() { return "this build has no viewer windows (built without SDL2)"; }
ScreenMetrics desktopScreenMetrics() { return {1024, 744, 1, 1, 24}; }
void desktopRunViewer(std::vector<ViewerWindow>&) {}

}  // namespace tqv::front

#else

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "front/posix/dib_image.h"

#ifdef TQV_HAVE_X11
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#endif

namespace tqv::front {
namespace {

// Frame sizes assumed when the window manager does not tell them before a
// window is shown: a thin border and a usual title bar.
constexpr int kDefaultBorder = 1;
constexpr int kDefaultCaption = 24;

struct VideoState {
    bool tried = false;
    std::string failure;  // empty once the video subsystem is up
    SDL_Rect usable{0, 0, 0, 0};
};

VideoState& video() {
    static VideoState state;
    return state;
}

bool haveDisplayEnvironment() {
    // An explicitly chosen SDL video driver is taken as the user's decision.
    return envSet("WAYLAND_DISPLAY") || envSet("DISPLAY") || envSet("SDL_VIDEODRIVER");
}

#ifdef TQV_HAVE_X11
int (*previousXErrorHandler)(Display*, XErrorEvent*) = nullptr;

// A request that still names a window just closed (SDL wakes its event wait
// through a second connection to the server, which may reach the server
// after the window has gone) is harmless; Xlib's default would end the
// program for it.
int ignoreGoneWindows(Display* d, XErrorEvent* e) {
    if (e->error_code == BadWindow || e->error_code == BadDrawable) return 0;
    return previousXErrorHandler ? previousXErrorHandler(d, e) : 0;
}
#endif

// Starts SDL's video subsystem once; afterwards `failure` says whether it works.
VideoState& startVideo() {
    VideoState& v = video();
    if (v.tried) return v;
    v.tried = true;
    if (!haveDisplayEnvironment()) {
        v.failure = "no display to show windows on (neither WAYLAND_DISPLAY nor DISPLAY is set)";
        return v;
    }
    // Behave as an ordinary desktop program: let the session's signals end
    // it, keep the screensaver and the compositor working, and carry the
    // viewer's window class.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_SetHint(SDL_HINT_APP_NAME, "TQV viewer");
    setenv("SDL_VIDEO_X11_WMCLASS", "TQV_Simple_View_Window", 0);
    setenv("SDL_VIDEO_WAYLAND_WMCLASS", "TQV_Simple_View_Window", 0);
    // Only a real desktop will do: without this SDL may fall back to drivers
    // whose windows nobody sees (and the viewer would wait for ever). X11
    // comes first where both are there, since Wayland cannot place windows.
    if (!envSet("SDL_VIDEODRIVER")) {
        std::string drivers;
        if (envSet("DISPLAY")) drivers = "x11";
        if (envSet("WAYLAND_DISPLAY")) drivers += drivers.empty() ? "wayland" : ",wayland";
        SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
    }
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        const char* display = std::getenv(envSet("DISPLAY") ? "DISPLAY" : "WAYLAND_DISPLAY");
        v.failure = std::string("cannot open the display") + (display ? std::string(" ") + display : "") + " (" +
                    SDL_GetError() + ")";
        return v;
    }
    if (SDL_GetNumVideoDisplays() < 1) {
        v.failure = "the display has no screen";
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return v;
    }
#ifdef TQV_HAVE_X11
    if (std::string(SDL_GetCurrentVideoDriver()) == "x11") {
        int (*handler)(Display*, XErrorEvent*) = XSetErrorHandler(ignoreGoneWindows);
        if (handler != ignoreGoneWindows) previousXErrorHandler = handler;
    }
#endif
    if (SDL_GetDisplayUsableBounds(0, &v.usable) != 0 || v.usable.w <= 0 || v.usable.h <= 0) {
        if (SDL_GetDisplayBounds(0, &v.usable) != 0) v.usable = SDL_Rect{0, 0, 1024, 768};
    }
    return v;
}

// Window titles go to the desktop as UTF-8; bytes that do not form UTF-8
// (a file name in another encoding) are shown as '?'.
std::string displayableTitle(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len != 0 && i + len <= s.size() && !(len == 1 && c == 0);
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && len > 1) {  // no overlong forms, surrogates or values beyond U+10FFFF
            const unsigned c1 = static_cast<unsigned char>(s[i + 1]);
            if (len == 2) ok = c >= 0xC2;
            if (len == 3) ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
            if (len == 4) ok = !(c == 0xF0 && c1 < 0x90) && c <= 0xF4 && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}

// The windows' icon: a small framed picture (sky, hill, sun).
SDL_Surface* makeIcon() {
    constexpr int n = 32;
    SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormat(0, n, n, 32, SDL_PIXELFORMAT_ARGB8888);
    if (!icon) return nullptr;
    for (int y = 0; y < n; ++y) {
        auto* row = reinterpret_cast<Uint32*>(static_cast<Uint8*>(icon->pixels) + y * icon->pitch);
        for (int x = 0; x < n; ++x) {
            Uint32 c;
            const int dx = x - 21, dy = y - 10;
            if (x < 2 || y < 2 || x >= n - 2 || y >= n - 2) c = 0xFF303030;
            else if (dx * dx + dy * dy <= 16) c = 0xFFFFD040;
            else if (y > 20 - (x - 10) * (x - 10) / 24 && y > 16) c = 0xFF30A040;
            else c = 0xFF6090E0 + Uint32(y * 2);
            row[x] = c;
        }
    }
    return icon;
}

struct Frame {
    int left = 0, right = 0, top = 0, bottom = 0;
};

#ifdef TQV_HAVE_X11
// True when the X window manager lists `atom` among the features it supports.
bool windowManagerSupports(Display* d, Atom atom) {
    const Atom supported = XInternAtom(d, "_NET_SUPPORTED", True);
    if (supported == None) return false;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(d, DefaultRootWindow(d), supported, 0, 16384, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
        if (format == 32) {
            const auto* atoms = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == atom;
        }
        XFree(data);
    }
    return found;
}

// Asks an X window manager which frame it will put around a window that is
// not shown yet (the window manager's _NET_REQUEST_FRAME_EXTENTS request).
bool askFrameExtents(SDL_Window* window, Frame& frame) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    Display* d = info.info.x11.display;
    const ::Window w = info.info.x11.window;
    const Atom request = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", True);
    const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", True);
    if (request == None || extents == None || !windowManagerSupports(d, request)) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = request;
    ev.xclient.format = 32;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
    XFlush(d);
    for (int tries = 0; tries < 50; ++tries) {  // the answer comes at once or not at all: half a second
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        bool got = false;
        if (XGetWindowProperty(d, w, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                Success &&
            data) {
            if (format == 32 && count == 4) {
                const auto* v = reinterpret_cast<const unsigned long*>(data);
                auto side = [](unsigned long x) { return int(std::min<unsigned long>(x, 1000)); };
                frame = Frame{side(v[0]), side(v[1]), side(v[2]), side(v[3])};
                got = true;
            }
            XFree(data);
        }
        if (got) return true;
        SDL_Delay(10);
    }
    return false;
}
#endif

// The frame the desktop will put around a viewer window, when it says so
// before the window is shown.
bool frameExtents(Frame& frame) {
    SDL_Window* probe = SDL_CreateWindow("", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    if (!probe) return false;
    bool known = false;
    int top = 0, left = 0, bottom = 0, right = 0;
    if (SDL_GetWindowBordersSize(probe, &top, &left, &bottom, &right) == 0 && top > 0) {
        frame = Frame{left, right, top, bottom};
        known = true;
    }
#ifdef TQV_HAVE_X11
    if (!known) known = askFrameExtents(probe, frame);
#endif
    SDL_DestroyWindow(probe);
    return known;
}

struct OpenWindow {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    ViewerWindow* source = nullptr;
};

void makeTexture(OpenWindow& w) {
    if (w.texture) SDL_DestroyTexture(w.texture);
    w.texture = nullptr;
    if (!w.renderer) return;
    int maxW = w.source->clientWidth, maxH = w.source->clientHeight;
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(w.renderer, &info) == 0) {
        if (info.max_texture_width > 0) maxW = std::min(maxW, info.max_texture_width);
        if (info.max_texture_height > 0) maxH = std::min(maxH, info.max_texture_height);
    }
    // Larger pictures are reduced to the client size by averaging, smaller
    // ones are enlarged by the renderer's linear filter.
    const BgraImage image = dibToBgra(w.source->dib, std::max(1, maxW), std::max(1, maxH));
    if (image.width == 0) return;
    w.texture = SDL_CreateTexture(w.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, image.width,
                                  image.height);
    if (!w.texture) return;
    SDL_SetTextureScaleMode(w.texture, SDL_ScaleModeLinear);
    SDL_UpdateTexture(w.texture, nullptr, image.pixels.data(), image.width * 4);
}

void paint(OpenWindow& w) {
    if (!w.renderer) return;
    SDL_SetRenderDrawColor(w.renderer, 0, 0, 0, 255);
    SDL_RenderClear(w.renderer);
    if (w.texture) SDL_RenderCopy(w.renderer, w.texture, nullptr, nullptr);
    SDL_RenderPresent(w.renderer);
}

void destroy(OpenWindow& w) {
    if (w.texture) SDL_DestroyTexture(w.texture);
    if (w.renderer) SDL_DestroyRenderer(w.renderer);
    if (w.window) SDL_DestroyWindow(w.window);
    w = OpenWindow{nullptr, nullptr, nullptr, w.source};
    // The window owned its picture; it goes with it.
    w.source->dib.clear();
    w.source->dib.shrink_to_fit();
}

// Keys that produce a control character (Enter, Escape, Backspace, Tab,
// Ctrl with a letter) send no text event, yet they are characters too.
bool isControlCharacterKey(const SDL_KeyboardEvent& key) {
    switch (key.keysym.sym) {
    case SDLK_RETURN: case SDLK_KP_ENTER: case SDLK_ESCAPE: case SDLK_BACKSPACE: case SDLK_TAB: return true;
    default: break;
    }
    return (key.keysym.mod & KMOD_CTRL) && !(key.keysym.mod & KMOD_ALT) && key.keysym.sym >= SDLK_a &&
           key.keysym.sym <= SDLK_z;
}

}  // namespace

std::string desktopViewerUnavailable() { return startVideo().failure; }

ScreenMetrics desktopScreenMetrics() {
    VideoState& v = startVideo();
    ScreenMetrics m;
    m.borderWidth = kDefaultBorder;
    m.borderHeight = kDefaultBorder;
    m.captionHeight = kDefaultCaption;
    if (!v.failure.empty()) {
        m.fullScreenWidth = 1024;
        m.fullScreenHeight = 768 - kDefaultCaption;
        return m;
    }
    // With the frame's sides known, a window of w + 2 x border by
    // h + border + caption is exactly the framed window: the caption takes
    // the whole top side, the border the bottom one.
    Frame frame;
    if (frameExtents(frame)) {
        m.borderWidth = std::max(0, (frame.left + frame.right) / 2);
        m.borderHeight = std::max(0, frame.bottom);
        m.captionHeight = std::max(0, frame.top);
    }
    m.fullScreenWidth = v.usable.w;
    m.fullScreenHeight = std::max(1, v.usable.h - m.captionHeight);
    return m;
}

void desktopRunViewer(std::vector<ViewerWindow>& windows) {
    VideoState& v = startVideo();
    if (!v.failure.empty()) return;

    SDL_Surface* icon = makeIcon();
    std::vector<OpenWindow> open;
    open.reserve(windows.size());
    for (ViewerWindow& vw : windows) {
        OpenWindow w;
        w.source = &vw;
        const int cw = std::max(1, vw.clientWidth), ch = std::max(1, vw.clientHeight);
        w.window = SDL_CreateWindow(displayableTitle(vw.title).c_str(), v.usable.x + vw.x, v.usable.y + vw.y, cw,
                                    ch, SDL_WINDOW_HIDDEN);
        if (!w.window) {
            // This image cannot be shown; the others still can, and the
            // viewer still ends when they are closed.
            std::fprintf(stderr, "vaduzaro: cannot create a window: %s\n", SDL_GetError());
            vw.dib.clear();
            continue;
        }
        if (icon) SDL_SetWindowIcon(w.window, icon);
        // Software drawing into the window's own buffer: a graphics context
        // per window would cost megabytes each, and the pictures are only
        // painted when the desktop asks.
        w.renderer = SDL_CreateRenderer(w.window, -1, SDL_RENDERER_SOFTWARE);
        if (!w.renderer) w.renderer = SDL_CreateRenderer(w.window, -1, 0);
        makeTexture(w);
        open.push_back(w);
    }
    if (icon) SDL_FreeSurface(icon);

    // Last to first, so that the first image's window ends up in front.
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        SDL_ShowWindow(it->window);
        paint(*it);
    }
    if (!open.empty()) SDL_RaiseWindow(open.front().window);
    SDL_StartTextInput();

    std::size_t remaining = open.size();
    auto find = [&](Uint32 id) -> OpenWindow* {
        for (OpenWindow& w : open)
            if (w.window && SDL_GetWindowID(w.window) == id) return &w;
        return nullptr;
    };
    auto close = [&](OpenWindow* w) {
        if (!w || !w->window) return;
        destroy(*w);
        --remaining;
    };

    while (remaining > 0) {
        SDL_Event e;
        if (!SDL_WaitEvent(&e)) {
            std::fprintf(stderr, "vaduzaro: lost the display: %s\n", SDL_GetError());
            break;
        }
        switch (e.type) {
        case SDL_TEXTINPUT:
            close(find(e.text.windowID));
            break;
        case SDL_KEYDOWN:
            if (isControlCharacterKey(e.key)) close(find(e.key.windowID));
            break;
        case SDL_MOUSEBUTTONDOWN:
            if (e.button.clicks >= 2 && (e.button.button == SDL_BUTTON_LEFT || e.button.button == SDL_BUTTON_RIGHT))
                close(find(e.button.windowID));
            break;
        case SDL_WINDOWEVENT:
            switch (e.window.event) {
            case SDL_WINDOWEVENT_CLOSE:
                close(find(e.window.windowID));
                break;
            case SDL_WINDOWEVENT_EXPOSED:
            case SDL_WINDOWEVENT_SHOWN:
            case SDL_WINDOWEVENT_SIZE_CHANGED:
            case SDL_WINDOWEVENT_RESTORED:
                if (OpenWindow* w = find(e.window.windowID)) paint(*w);
                break;
            default:
                break;
            }
            break;
        case SDL_RENDER_TARGETS_RESET:
        case SDL_RENDER_DEVICE_RESET:
            for (OpenWindow& w : open)
                if (w.window) {
                    makeTexture(w);
                    paint(w);
                }
            break;
        case SDL_QUIT:  // the session asks every window to go
            for (OpenWindow& w : open) close(&w);
            break;
        default:
            break;
        }
    }
    for (OpenWindow& w : open)
        if (w.window) destroy(w);
    SDL_StopTextInput();
    // The video subsystem stays up until the program ends: shutting it down
    // here would flush SDL's last wake-up message to a window already gone,
    // with Xlib's default error handler (which ends the program) back in place.
}

}  // namespace tqv::front

#endif
