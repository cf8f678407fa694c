// The desktop services of the POSIX platform: viewer windows and the
// clipboard. Kept apart from the terminal-based parts of the platform so
// that the program still runs (E, messages) where no desktop library is.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "front/platform.h"

namespace tqv::front {

// True when the environment variable is set and not empty (DISPLAY,
// WAYLAND_DISPLAY, SDL_VIDEODRIVER).
inline bool envSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// Empty when windows can be shown; otherwise the reason (e.g. no display).
std::string desktopViewerUnavailable();
ScreenMetrics desktopScreenMetrics();
// Shows the windows and returns when the last one has been closed.
void desktopRunViewer(std::vector<ViewerWindow>& windows);

// Empty when a clipboard can be reached; otherwise the reason.
std::string desktopClipboardUnavailable();
// Puts the DIB (as image/bmp) on the desktop clipboard; false with a reason.
bool desktopSetClipboardDib(const std::vector<std::uint8_t>& dib, std::string* reason);

}  // namespace tqv::front
