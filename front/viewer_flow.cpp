#include "front/viewer_flow.h"

#include <cctype>
#include <climits>
#include <cstdio>

#include "archive/archive_reader.h"
#include "output/extract.h"
#include "common/messages.h"

namespace tqv::front {

namespace {

// Position of the last path separator, or npos.
std::size_t lastSeparator(const std::string& name, const Platform& platform) {
    for (std::size_t i = name.size(); i-- > 0;)
        if (platform.isPathSeparator(name[i])) return i;
    return std::string::npos;
}

// A name that does not fit the path buffers cannot be made into a file here.
void checkPathLength(const std::string& name) {
    if (name.size() >= kPathBufferSize) throw Error(kMsgCantOpen, name, "name longer than the path buffer");
}

void extractImages(Platform& platform, ArchiveReader& reader, const std::string& archivePath, int count) {
    std::string defaultName = defaultBmpName(archivePath, platform);
    const std::size_t position = numberingPosition(defaultName, platform);
    int n = 0;

    bool automatic = false;
    if (count > 1) {
        const std::string caption = "This TQV file contains " + std::to_string(count) + " images";
        switch (platform.ask(caption, "Create file names automatically?")) {
            case Answer::Cancel: return;
            case Answer::Yes: automatic = true; break;
            case Answer::No: break;
        }
    }

    // The images decode ahead on all cores while the names, dialogs and
    // writes go on here in their order; each image's DIB, or its error,
    // arrives where reading it would have.
    DibConverter converter(reader.memoryCap());
    DibPipeline dibs(std::size_t(count), 0, reader.memoryCap(), blocksOf(reader));
    for (int i = 0; i < count; ++i) {
        std::vector<std::uint8_t> dib;
        bool read = false;
        for (;;) {
            while (platform.fileExists(defaultName)) {
                if (n == INT_MAX) throw Error(kMsgCantOpen, defaultName, "numbering exhausted");
                defaultName = numberedName(defaultName, position, n++);
            }
            checkPathLength(defaultName);
            std::string fileName = defaultName;
            if (!automatic && !platform.saveFileDialog(fileName)) return;
            checkPathLength(fileName);
            // A name found free is made as a new file; only one that the
            // dialog returned while it existed (confirmed there) is replaced.
            const bool createNew = automatic || !platform.fileExists(fileName);

            if (!read) {
                dib = dibs.next(converter);
                read = true;
            }
            const auto& header = converter.fileHeader();
            switch (platform.writeFile(fileName, header.data(), header.size(), dib.data(), dib.size(), createNew)) {
                case WriteResult::Written: break;
                // Taken since it was found free: the next free name, asked
                // for again where the dialog is shown.
                case WriteResult::Taken: continue;
                case WriteResult::CannotCreate: throw Error(kMsgCantOpen, fileName, "cannot create the output file");
                case WriteResult::ShortWrite: throw Error(kMsgWriteError, fileName, "short write");
            }
            break;
        }
    }
}

// O or C without the desktop they need: the reason in a message box.
int refuseWithoutDesktop(Platform& platform, const std::string& text) {
    platform.showMessage(kProgramCaption, shortenMiddle(text, kTextBufferSize - 1));
    return kExitNoDesktop;
}

int copyToClipboard(Platform& platform, ArchiveReader& reader) {
    std::string reason = platform.clipboardUnavailableReason();
    if (reason.empty() && !platform.openClipboard()) reason = "the clipboard cannot be opened";
    if (!reason.empty()) return refuseWithoutDesktop(platform, "Can't copy to the clipboard: " + reason);
    DibConverter converter(reader.memoryCap());
    const std::vector<std::uint8_t> dib = converter.readImageAsDib(reader);
    const bool handedOver = platform.setClipboardDib(dib);
    platform.closeClipboard();
    if (!handedOver) {
        std::string why = platform.clipboardUnavailableReason();
        if (why.empty()) why = "the desktop refused the image";
        return refuseWithoutDesktop(platform, "Can't copy to the clipboard: " + why);
    }
    return 0;
}

int showImages(Platform& platform, ArchiveReader& reader, const std::string& archivePath, int count) {
    const std::string reason = platform.viewerUnavailableReason();
    if (!reason.empty()) return refuseWithoutDesktop(platform, "Can't show viewer windows: " + reason);
    const std::size_t sep = lastSeparator(archivePath, platform);
    const std::string displayName = sep == std::string::npos ? archivePath : archivePath.substr(sep + 1);
    const ScreenMetrics metrics = platform.screenMetrics();

    DibConverter converter(reader.memoryCap());
    std::vector<ViewerWindow> windows;
    windows.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        ImageHead head;
        ViewerWindow window;
        window.dib = converter.readImageAsDib(reader, &head);
        window.title = viewerTitle(displayName, head, i, count);
        const WindowGeometry g = viewerGeometry(head.width, head.height, metrics);
        window.x = g.x;
        window.y = g.y;
        window.clientWidth = g.width;
        window.clientHeight = g.height;
        windows.push_back(std::move(window));
    }
    platform.runViewer(windows);
    return 0;
}

}  // namespace

std::string defaultBmpName(const std::string& archivePath, const Platform& platform) {
    const std::size_t dot = archivePath.rfind('.');
    const std::size_t sep = lastSeparator(archivePath, platform);
    if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) return archivePath.substr(0, dot) + ".BMP";
    return archivePath + ".BMP";
}

std::size_t numberingPosition(const std::string& defaultName, const Platform& platform) {
    const std::size_t d = defaultName.rfind('.');
    const std::size_t sep = lastSeparator(defaultName, platform);
    const std::size_t s = sep == std::string::npos ? 0 : sep;
    return d - s > 4 ? s + 4 : d;
}

std::string numberedName(const std::string& name, std::size_t position, int n) {
    char number[32];
    // The names' format is "%04.4d.BMP"; with a precision the zero flag has no
    // effect, so "%.4d" gives the same digits: at least four, zero-padded.
    std::snprintf(number, sizeof number, "%.4d.BMP", n);
    return name.substr(0, position) + number;
}

WindowGeometry viewerGeometry(int dibWidth, int dibHeight, const ScreenMetrics& metrics) {
    int w = dibWidth, h = dibHeight;
    // Small images are enlarged; an empty one cannot grow and stays as it is.
    while (w < 256 && h < 256 && w > 0 && h > 0) {
        w *= 2;
        h *= 2;
    }
    // Too large ones lose an eighth at a time, until they fit or no longer shrink.
    while ((w > metrics.fullScreenWidth || h > metrics.fullScreenHeight) && ((w >> 3) > 0 || (h >> 3) > 0)) {
        w -= w >> 3;
        h -= h >> 3;
    }
    WindowGeometry g;
    g.width = w;
    g.height = h;
    g.x = (metrics.fullScreenWidth - w) >> 1;
    g.y = (metrics.fullScreenHeight - h) >> 1;
    return g;
}

std::string viewerTitle(const std::string& displayName, const ImageHead& head, int index, int count) {
    std::string numbers = ", image " + std::to_string(head.width) + "x" + std::to_string(head.height) + "x" +
                          std::to_string(head.format & kFormatBppMask) + ", size - " + std::to_string(head.pixelBytes);
    if (count > 1) numbers += ", number: " + std::to_string(index + 1);
    static const std::string kStart = "File ";
    const std::size_t room = kTextBufferSize - 1 - kStart.size() - numbers.size();
    return kStart + shortenMiddle(displayName, room) + numbers;
}

int runProgram(Platform& platform, const std::vector<std::string>& args) {
    if (args.size() != 2) throw Error(kMsgUsage, {}, "wrong number of arguments");
    const std::string& command = args[0];
    const std::string& archivePath = args[1];

    auto stream = FileStream::open(archivePath);
    if (!stream) throw Error(kMsgCantOpen, archivePath, "cannot open the archive");
    ArchiveReader reader(std::move(stream));
    const int count = countImages(reader, archivePath);

    // The archive is checked before the command letter.
    switch (std::toupper(static_cast<unsigned char>(command.empty() ? '\0' : command[0]))) {
        case 'O': return showImages(platform, reader, archivePath, count);
        case 'C': return copyToClipboard(platform, reader);
        case 'E': extractImages(platform, reader, archivePath, count); return 0;
        default: throw Error(kMsgUnknownCommand, command, "unknown command letter");
    }
}

int reportFatal(Platform& platform, const Error& error) {
    platform.showMessage(kProgramCaption, formatMessage(error));
    return error.number();
}

}  // namespace tqv::front
