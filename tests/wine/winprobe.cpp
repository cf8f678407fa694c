// A small Windows console program that the Wine tests run beside the viewer,
// under the same Wine server, to look at what the viewer shows:
//   winprobe metrics                 the screen metrics the viewer sizes windows by
//   winprobe text PREFIX SECONDS     waits for a top-level window whose title starts
//                                    with PREFIX; prints its title, its static texts,
//                                    the contents of its edit fields, its buttons and
//                                    where its icon is on the screen
//   winprobe windows CLASS           every visible top-level window of CLASS, front first:
//                                    client size, window position, client origin, window
//                                    style, class style, window extra bytes and title
//   winprobe icons EXE               the icon groups 101 and 102 of EXE: size, colours
//   winprobe clipdib FILE            compares the clipboard's CF_DIB with FILE
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Found {
    const char* prefix;
    HWND window;
};

BOOL CALLBACK findByPrefix(HWND window, LPARAM param) {
    auto* found = reinterpret_cast<Found*>(param);
    char title[512];
    if (!IsWindowVisible(window)) return TRUE;
    if (GetWindowTextA(window, title, sizeof title) <= 0) return TRUE;
    if (std::strncmp(title, found->prefix, std::strlen(found->prefix)) != 0) return TRUE;
    found->window = window;
    return FALSE;
}

BOOL CALLBACK printTexts(HWND child, LPARAM) {
    char cls[64];
    char text[1024];
    GetClassNameA(child, cls, sizeof cls);
    const bool isStatic = lstrcmpiA(cls, "Static") == 0;
    if (isStatic && (GetWindowLongPtrA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
        RECT r;
        GetWindowRect(child, &r);
        std::printf("icon: %ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
        return TRUE;
    }
    if (lstrcmpiA(cls, "Button") == 0 && IsWindowVisible(child)) {
        if (GetWindowTextA(child, text, sizeof text) > 0) std::printf("button: %s\n", text);
        return TRUE;
    }
    if (!isStatic && lstrcmpiA(cls, "Edit") != 0) return TRUE;
    // Edit controls belong to another process: ask with WM_GETTEXT.
    LRESULT n = SendMessageA(child, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
    if (n > 0) std::printf("%s: %s\n", isStatic ? "text" : "edit", text);
    return TRUE;
}

int text(const char* prefix, int seconds) {
    Found found{prefix, nullptr};
    for (int i = 0; i < seconds * 10 && !found.window; ++i) {
        EnumWindows(findByPrefix, reinterpret_cast<LPARAM>(&found));
        if (!found.window) Sleep(100);
    }
    if (!found.window) {
        std::printf("no window titled %s...\n", prefix);
        return 1;
    }
    Sleep(200);  // let the box finish laying out its controls
    char title[512];
    GetWindowTextA(found.window, title, sizeof title);
    std::printf("title: %s\n", title);
    EnumChildWindows(found.window, printTexts, 0);
    return 0;
}

struct ClassQuery {
    const char* cls;
};

BOOL CALLBACK printWindow(HWND window, LPARAM param) {
    auto* q = reinterpret_cast<ClassQuery*>(param);
    char cls[256];
    GetClassNameA(window, cls, sizeof cls);
    if (std::strcmp(cls, q->cls) != 0 || !IsWindowVisible(window)) return TRUE;
    char title[512];
    GetWindowTextA(window, title, sizeof title);
    RECT client;
    RECT outer;
    GetClientRect(window, &client);
    GetWindowRect(window, &outer);
    POINT origin = {0, 0};
    ClientToScreen(window, &origin);
    const auto style = static_cast<unsigned long>(GetWindowLongPtrA(window, GWL_STYLE));
    const auto classStyle = static_cast<unsigned long>(GetClassLongPtrA(window, GCL_STYLE));
    const auto extra = static_cast<long>(GetClassLongPtrA(window, GCL_CBWNDEXTRA));
    std::printf("%ld %ld %ld %ld %ld %ld %#lx %#lx %ld|%s\n", client.right - client.left,
                client.bottom - client.top, outer.left, outer.top, origin.x, origin.y, style, classStyle, extra,
                title);
    return TRUE;
}

int clipdib(const char* path) {
    std::vector<unsigned char> expected;
    if (FILE* f = std::fopen(path, "rb")) {
        unsigned char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) expected.insert(expected.end(), buf, buf + n);
        std::fclose(f);
    } else {
        std::printf("cannot read %s\n", path);
        return 2;
    }
    if (!OpenClipboard(nullptr)) {
        std::printf("cannot open the clipboard\n");
        return 2;
    }
    int rc = 1;
    HANDLE data = GetClipboardData(CF_DIB);
    if (!data) {
        std::printf("no CF_DIB on the clipboard\n");
        rc = 2;
    } else {
        SIZE_T size = GlobalSize(data);
        auto* p = static_cast<const unsigned char*>(GlobalLock(data));
        if (!p) {
            std::printf("cannot lock the clipboard data\n");
            rc = 2;
        } else if (size < expected.size()) {
            std::printf("CF_DIB holds %lu bytes, expected %lu\n", (unsigned long)size,
                        (unsigned long)expected.size());
        } else if (std::memcmp(p, expected.data(), expected.size()) != 0) {
            std::size_t i = 0;
            while (p[i] == expected[i]) ++i;
            std::printf("CF_DIB differs at byte %lu\n", (unsigned long)i);
        } else {
            std::printf("CF_DIB equal (%lu bytes)\n", (unsigned long)expected.size());
            rc = 0;
        }
        if (p) GlobalUnlock(data);
    }
    CloseClipboard();
    return rc;
}

// Prints "ID: WIDTHxHEIGHT, N colours, B bits" for each image of an icon group.
int icons(const char* path) {
    HMODULE module = LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) {
        std::printf("cannot load %s\n", path);
        return 2;
    }
#pragma pack(push, 2)
    struct GroupEntry {
        BYTE width, height, colours, reserved;
        WORD planes, bits;
        DWORD bytes;
        WORD id;
    };
#pragma pack(pop)
    int rc = 0;
    for (int id : {101, 102}) {
        HRSRC res = FindResourceA(module, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(14));  // RT_GROUP_ICON
        const auto* dir = res ? static_cast<const WORD*>(LockResource(LoadResource(module, res))) : nullptr;
        if (!dir) {
            std::printf("%d: missing\n", id);
            rc = 1;
            continue;
        }
        const auto* entry = reinterpret_cast<const GroupEntry*>(dir + 3);
        for (WORD i = 0; i < dir[2]; ++i)
            std::printf("%d: %dx%d, %d colours, %d bits\n", id, entry[i].width ? entry[i].width : 256,
                        entry[i].height ? entry[i].height : 256, entry[i].colours, entry[i].bits);
    }
    FreeLibrary(module);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "metrics") {
        std::printf("%d %d %d %d %d\n", GetSystemMetrics(SM_CXFULLSCREEN), GetSystemMetrics(SM_CYFULLSCREEN),
                    GetSystemMetrics(SM_CXBORDER), GetSystemMetrics(SM_CYBORDER), GetSystemMetrics(SM_CYCAPTION));
        return 0;
    }
    if (cmd == "text" && argc == 4) return text(argv[2], std::atoi(argv[3]));
    if (cmd == "windows" && argc == 3) {
        ClassQuery q{argv[2]};
        EnumWindows(printWindow, reinterpret_cast<LPARAM>(&q));
        return 0;
    }
    if (cmd == "clipdib" && argc == 3) return clipdib(argv[2]);
    if (cmd == "icons" && argc == 3) return icons(argv[2]);
    std::fprintf(stderr, "usage: winprobe metrics | text PREFIX SECONDS | windows CLASS | clipdib FILE | icons EXE\n");
    return 2;
}
