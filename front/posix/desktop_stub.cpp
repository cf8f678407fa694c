// Placeholder desktop services until windows and clipboard are available.
#include "front/posix/posix_desktop.h"

namespace tqv::front {

std::string desktopViewerUnavailable() { return "viewer windows are not available in this build"; }
ScreenMetrics desktopScreenMetrics() { return {1024, 768, 1, 1, 20}; }
void desktopRunViewer(std::vector<ViewerWindow>&) {}
std::string desktopClipboardUnavailable() { return "the clipboard is not available in this build"; }
// Ignores the picture bytes and fails every time. A caller that wants the text passes a string for
// reason, which receives what desktopClipboardUnavailable returns; a null reason skips that.
bool desktopSetClipboardDib(const std::vector<std::uint8_t>&, std::string* reason) {
    if (reason) *reason = desktopClipboardUnavailable();
    return false;
}

}  // namespace tqv::front
