// The viewer windows of the O command on Win32.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "front/platform.h"

namespace tqv::front {

// The screen metrics that the window geometry is computed from.
ScreenMetrics win32ScreenMetrics();

// Creates one hidden window per image, shows them from the last to the
// first and runs the message loop until every window has been closed. Each
// window owns its DIB and releases it when it is destroyed.
void win32RunViewer(HINSTANCE instance, std::vector<ViewerWindow>& windows);

}  // namespace tqv::front
