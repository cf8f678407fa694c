// The Win32 side of the viewer: message boxes, the save-file dialog, the
// clipboard and the viewer windows, all through the ANSI entry points.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <commdlg.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/float_mode.h"
#include "front/platform.h"
#include "front/win32/win32_viewer.h"

namespace tqv::front {
namespace {

constexpr int kIconLarge = 101;  // 32 x 32, 16 colours
constexpr int kTextBufferSize = 256;
constexpr int kPathBufferSize = 260;
constexpr DWORD kSaveDialogMaxFile = 256;
// Explorer-style, path must exist, no read-only return, keep the current
// directory, no read-only box, ask before overwriting.
constexpr DWORD kSaveDialogFlags = OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_NOREADONLYRETURN |
                                   OFN_NOCHANGEDIR | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
static_assert(kSaveDialogFlags == 0x8880E);
static_assert((MB_OKCANCEL | MB_USERICON) == 0x81);
static_assert(MAKELANGID(LANG_ENGLISH, SUBLANG_NEUTRAL) == 9);
#ifndef _WIN64
static_assert(sizeof(MSGBOXPARAMSA) == 40);
static_assert(OPENFILENAME_SIZE_VERSION_400A == 76);
#endif

const char kDefaultCaption[] = "TQV viewer, v.2.0 - lossless image archive viewer";

// Copies `text` into a fixed buffer, cut so that it fits with its terminator.
template <std::size_t N>
void copyCut(char (&buffer)[N], const std::string& text) {
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

class Win32Platform final : public Platform {
public:
    Win32Platform() : instance_(GetModuleHandleA(nullptr)) {}

    void showMessage(const std::string& caption, const std::string& text) override {
        char textBuffer[kTextBufferSize];
        copyCut(textBuffer, text);
        char captionBuffer[kTextBufferSize];
        copyCut(captionBuffer, caption.empty() ? std::string(kDefaultCaption) : caption);

        MSGBOXPARAMSA params;
        std::memset(&params, 0, sizeof params);
        params.cbSize = sizeof params;
        params.hwndOwner = nullptr;
        params.hInstance = instance_;
        params.lpszText = textBuffer;
        params.lpszCaption = captionBuffer;
        params.dwStyle = MB_OKCANCEL | MB_USERICON;
        params.lpszIcon = MAKEINTRESOURCEA(kIconLarge);
        params.dwContextHelpId = 0;
        params.lpfnMsgBoxCallback = nullptr;
        params.dwLanguageId = MAKELANGID(LANG_ENGLISH, SUBLANG_NEUTRAL);
        // Either button, or closing the box, ends it; a box that cannot be
        // shown at all returns at once.
        MessageBoxIndirectA(&params);
    }

    Answer ask(const std::string& caption, const std::string& text) override {
        char textBuffer[kTextBufferSize];
        copyCut(textBuffer, text);
        char captionBuffer[kTextBufferSize];
        copyCut(captionBuffer, caption);
        switch (MessageBoxA(nullptr, textBuffer, captionBuffer, MB_YESNOCANCEL | MB_ICONINFORMATION)) {
            case IDYES: return Answer::Yes;
            case IDNO: return Answer::No;
            default: return Answer::Cancel;
        }
    }

    bool saveFileDialog(std::string& name) override {
        // The proposal fills the 260-character buffer (the caller never
        // proposes more; a longer name would be cut, never overrun it); the
        // dialog may return up to 256 of them and fails on a longer choice.
        char file[kPathBufferSize];
        copyCut(file, name);

        // One filter entry: description, empty pattern, end of list.
        static const char kFilter[] = "Windows bitmap files (*.BMP)\0\0";

        OPENFILENAMEA ofn;
        std::memset(&ofn, 0, sizeof ofn);
        ofn.lStructSize = OPENFILENAME_SIZE_VERSION_400A;  // the classic layout
        ofn.hwndOwner = nullptr;
        ofn.hInstance = nullptr;
        ofn.lpstrFilter = kFilter;
        ofn.lpstrCustomFilter = nullptr;
        ofn.nMaxCustFilter = 0;
        ofn.nFilterIndex = 1;
        ofn.lpstrFile = file;
        ofn.nMaxFile = kSaveDialogMaxFile;
        ofn.lpstrFileTitle = nullptr;
        ofn.nMaxFileTitle = 0;
        ofn.lpstrInitialDir = nullptr;
        ofn.lpstrTitle = "Extract TQV image to...";
        ofn.Flags = kSaveDialogFlags;
        ofn.lpstrDefExt = "BMP";
        if (!GetSaveFileNameA(&ofn)) return false;
        file[kPathBufferSize - 1] = '\0';
        name.assign(file, strnlen(file, kPathBufferSize));
        return !name.empty();
    }

    bool fileExists(const std::string& path) override {
        return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    bool isPathSeparator(char c) const override { return c == '\\' || c == '/'; }

    bool openClipboard() override {
        if (!OpenClipboard(nullptr)) return false;
        if (!EmptyClipboard()) {
            CloseClipboard();
            return false;
        }
        clipboardOpen_ = true;
        return true;
    }

    bool setClipboardDib(const std::vector<std::uint8_t>& dib) override {
        if (!clipboardOpen_ || dib.empty()) return false;
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, dib.size());
        if (!block) return false;
        void* p = GlobalLock(block);
        if (!p) {
            GlobalFree(block);
            return false;
        }
        std::memcpy(p, dib.data(), dib.size());
        GlobalUnlock(block);
        // Once handed over, the block belongs to the clipboard.
        if (!SetClipboardData(CF_DIB, block)) {
            GlobalFree(block);
            return false;
        }
        return true;
    }

    void closeClipboard() override {
        if (clipboardOpen_) CloseClipboard();
        clipboardOpen_ = false;
    }

    ScreenMetrics screenMetrics() override { return win32ScreenMetrics(); }

    void runViewer(std::vector<ViewerWindow>& windows) override { win32RunViewer(instance_, windows); }

private:
    HINSTANCE instance_;
    bool clipboardOpen_ = false;
};

}  // namespace

std::unique_ptr<Platform> makePlatform() {
    // The predictive decoders' single-precision arithmetic is defined with
    // results below the normal range flushed to zero.
    enableFlushToZero();
    return std::make_unique<Win32Platform>();
}

}  // namespace tqv::front
