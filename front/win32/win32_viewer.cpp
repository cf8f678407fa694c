// Viewer windows: one top-level window per image, each painting its packed
// DIB stretched to the client area. A character key or a double-click closes
// a window; the message loop ends when the last open window is destroyed.
#include "front/win32/win32_viewer.h"

#include <cstdint>
#include <cstring>

#include "front/win32/dib_bits.h"

namespace tqv::front {
namespace {

const char kClassName[] = "TQV_Simple_View_Window";
constexpr int kIconLarge = 101;  // 32 x 32, 16 colours
constexpr int kIconSmall = 102;  // 16 x 16, 256 colours
constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU;  // fixed size, no minimise/maximise box
static_assert(kWindowStyle == 0xC80000);
constexpr int kTitleBufferSize = 256;

// What a window's extra slot points to: its DIB and the count of windows
// still open, which ends the message loop when it reaches 0.
struct WindowSlot {
    std::vector<std::uint8_t>* dib = nullptr;
    int* openWindows = nullptr;
};

void paint(HWND window, const WindowSlot* slot) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    if (slot && slot->dib) {
        const std::vector<std::uint8_t>& dib = *slot->dib;
        const std::size_t offset = dibBitsOffset(dib.data(), dib.size());
        if (offset != 0) {
            auto* info = reinterpret_cast<const BITMAPINFO*>(dib.data());
            RECT client;
            GetClientRect(window, &client);
            SetStretchBltMode(dc, HALFTONE);
            StretchDIBits(dc, 0, 0, client.right - client.left, client.bottom - client.top, 0, 0,
                          info->bmiHeader.biWidth, info->bmiHeader.biHeight, dib.data() + offset, info,
                          DIB_RGB_COLORS, SRCCOPY);
        }
    }
    EndPaint(window, &ps);
}

LRESULT CALLBACK viewerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PAINT:
            paint(window, reinterpret_cast<const WindowSlot*>(GetWindowLongPtrA(window, 0)));
            return 0;
        case WM_CHAR:
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDBLCLK:
            PostMessageA(window, WM_CLOSE, 0, 0);
            return 0;
        case WM_DESTROY: {
            auto* slot = reinterpret_cast<WindowSlot*>(SetWindowLongPtrA(window, 0, 0));
            if (slot) {
                if (slot->dib) std::vector<std::uint8_t>().swap(*slot->dib);
                if (slot->openWindows && --*slot->openWindows == 0) PostQuitMessage(0);
            }
            return 0;
        }
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

void registerViewerClass(HINSTANCE instance) {
    HICON icon = LoadIconA(instance, MAKEINTRESOURCEA(kIconLarge));
    HCURSOR arrow = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));

    WNDCLASSEXA wcx;
    std::memset(&wcx, 0, sizeof wcx);
    wcx.cbSize = sizeof wcx;
    wcx.style = CS_DBLCLKS;
    wcx.lpfnWndProc = viewerProc;
    wcx.cbClsExtra = 0;
    wcx.cbWndExtra = sizeof(LONG_PTR);
    wcx.hInstance = instance;
    wcx.hIcon = icon;
    wcx.hCursor = arrow;
    wcx.hbrBackground = nullptr;
    wcx.lpszMenuName = nullptr;
    wcx.lpszClassName = kClassName;
    wcx.hIconSm = static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(kIconSmall), IMAGE_ICON, 16, 16, 0));
    if (RegisterClassExA(&wcx)) return;

    // Systems without the extended call: the same class without the small icon.
    WNDCLASSA wc;
    std::memset(&wc, 0, sizeof wc);
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = viewerProc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = sizeof(LONG_PTR);
    wc.hInstance = instance;
    wc.hIcon = icon;
    wc.hCursor = arrow;
    wc.hbrBackground = nullptr;
    wc.lpszMenuName = nullptr;
    wc.lpszClassName = kClassName;
    RegisterClassA(&wc);
}

}  // namespace

ScreenMetrics win32ScreenMetrics() {
    ScreenMetrics m;
    m.fullScreenWidth = GetSystemMetrics(SM_CXFULLSCREEN);
    m.fullScreenHeight = GetSystemMetrics(SM_CYFULLSCREEN);
    m.borderWidth = GetSystemMetrics(SM_CXBORDER);
    m.borderHeight = GetSystemMetrics(SM_CYBORDER);
    m.captionHeight = GetSystemMetrics(SM_CYCAPTION);
    return m;
}

void win32RunViewer(HINSTANCE instance, std::vector<ViewerWindow>& windows) {
    registerViewerClass(instance);

    int openWindows = 0;
    std::vector<WindowSlot> slots(windows.size());
    std::vector<HWND> handles(windows.size(), nullptr);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        ViewerWindow& w = windows[i];
        char title[kTitleBufferSize];
        std::size_t n = w.title.size() < sizeof title - 1 ? w.title.size() : sizeof title - 1;
        std::memcpy(title, w.title.data(), n);
        title[n] = '\0';

        // The outer size that gives the window a client area of exactly
        // clientWidth x clientHeight with this style's frame and caption.
        RECT r = {0, 0, w.clientWidth, w.clientHeight};
        AdjustWindowRectEx(&r, kWindowStyle, FALSE, 0);
        HWND h = CreateWindowExA(0, kClassName, title, kWindowStyle, w.x, w.y, r.right - r.left,
                                 r.bottom - r.top, nullptr, nullptr, instance, nullptr);
        if (!h) {
            // Not counted: the loop must still end when the others close.
            std::vector<std::uint8_t>().swap(w.dib);
            continue;
        }
        slots[i] = WindowSlot{&w.dib, &openWindows};
        SetWindowLongPtrA(h, 0, reinterpret_cast<LONG_PTR>(&slots[i]));
        handles[i] = h;
        ++openWindows;
    }

    // Last to first, so that the first image's window ends up in front.
    for (std::size_t i = handles.size(); i-- > 0;) {
        if (!handles[i]) continue;
        ShowWindow(handles[i], SW_SHOWNORMAL);
        UpdateWindow(handles[i]);
    }
    std::vector<HWND>().swap(handles);

    if (openWindows > 0) {
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    UnregisterClassA(kClassName, instance);
}

}  // namespace tqv::front
