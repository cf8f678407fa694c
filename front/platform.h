// The viewer's small platform layer: everything the portable command flow
// needs from the desktop. One implementation for Win32 (front/win32/) and one
// for POSIX systems (front/posix/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tqv::front {

enum class Answer { Yes, No, Cancel };

// Taken: a new file was meant and the name is in use (by a file or a link),
// perhaps since it was found free; nothing was written.
enum class WriteResult { Written, CannotCreate, ShortWrite, Taken };

// The screen metrics the window geometry is computed from.
struct ScreenMetrics {
    int fullScreenWidth = 0;   // client area of a full-screen window
    int fullScreenHeight = 0;
    int borderWidth = 0;
    int borderHeight = 0;
    int captionHeight = 0;
};

// One viewer window: its packed DIB (header, colour table, bottom-up rows),
// its title and its client-area geometry (already computed from the metrics).
struct ViewerWindow {
    std::vector<std::uint8_t> dib;
    std::string title;
    int x = 0, y = 0;           // position of the window
    int clientWidth = 0;        // w
    int clientHeight = 0;       // h
};

class Platform {
public:
    virtual ~Platform() = default;

    // The fatal-error box: caption and formatted text; returns when closed.
    virtual void showMessage(const std::string& caption, const std::string& text) = 0;

    // A Yes/No/Cancel question with an information icon.
    virtual Answer ask(const std::string& caption, const std::string& text) = 0;

    // The save-file dialog, pre-filled with `name`; on true `name` holds the
    // chosen path. False when the user cancels (or the dialog fails).
    virtual bool saveFileDialog(std::string& name) = 0;

    // True when the name is in use, by a file or by a link (even one that
    // points nowhere).
    virtual bool fileExists(const std::string& path) = 0;

    // Writes `head`, then `body`, as the file `path` (raw bytes). With
    // createNew the file must not exist yet: it is created only where the
    // name is free, never through a link, else Taken. Without it an existing
    // file is replaced. A failed flush or close counts as a short write; a
    // file created here and not completed is removed. The default uses the
    // C library.
    virtual WriteResult writeFile(const std::string& path, const std::uint8_t* head, std::size_t headBytes,
                                  const std::uint8_t* body, std::size_t bodyBytes, bool createNew);

    // Path separators of the naming rules ('\\' on Windows, which also takes '/').
    virtual bool isPathSeparator(char c) const = 0;

    // Clipboard: opened and emptied before the image is read, then given the
    // DIB, then closed. Each returns false when the desktop refuses.
    virtual bool openClipboard() = 0;
    virtual bool setClipboardDib(const std::vector<std::uint8_t>& dib) = 0;
    virtual void closeClipboard() = 0;

    // Viewer windows.
    virtual ScreenMetrics screenMetrics() = 0;
    // Shows the windows (last to first, so the first ends in front) and runs
    // until every one has been closed.
    virtual void runViewer(std::vector<ViewerWindow>& windows) = 0;

    // Why O or C cannot work here, or empty when they can.
    virtual std::string viewerUnavailableReason() { return {}; }
    virtual std::string clipboardUnavailableReason() { return {}; }
};

// The implementation for the system the program was built for.
std::unique_ptr<Platform> makePlatform();

}  // namespace tqv::front
