// The viewer's command flow, written once over the platform layer: start-up
// and counting, the command letter, and the O, C and E commands. Fatal
// conditions are thrown as tqv::Error; the entry point reports them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "output/dib.h"
#include "common/tqv_error.h"
#include "front/platform.h"

namespace tqv::front {

// The program's title line, the caption of its message boxes.
inline constexpr char kProgramCaption[] = "TQV viewer, v.2.0 - lossless image archive viewer";

// Exit code of O or C where this build has no desktop for them (outside the
// message table, whose numbers all mean something else).
inline constexpr int kExitNoDesktop = 10;

// Path buffers of the E command hold 260 characters with the terminator.
inline constexpr std::size_t kPathBufferSize = 260;

// The archive path with its extension replaced by "BMP" (or ".BMP" appended
// when the last dot is not after the last separator).
std::string defaultBmpName(const std::string& archivePath, const Platform& platform);
// Where numbers are written into a default name: 4 characters into a bare
// name, 3 after the last separator, or at the dot of a shorter name.
std::size_t numberingPosition(const std::string& defaultName, const Platform& platform);
// `name` cut at `position`, followed by n with at least four digits and ".BMP".
std::string numberedName(const std::string& name, std::size_t position, int n);

// A viewer window's client size and position on the full-screen area.
struct WindowGeometry {
    int x = 0, y = 0;
    int width = 0, height = 0;
};
WindowGeometry viewerGeometry(int dibWidth, int dibHeight, const ScreenMetrics& metrics);
// "File %s, image %dx%dx%d, size - %d", with ", number: %d" when the archive
// holds more than one image; cut to fit the 256-character title buffer.
std::string viewerTitle(const std::string& displayName, const ImageHead& head, int index, int count);

// Runs the program on its arguments (without the program name). Returns the
// exit code; throws tqv::Error for every fatal condition.
int runProgram(Platform& platform, const std::vector<std::string>& args);

// Shows the error's message with the program's caption; returns its exit code.
int reportFatal(Platform& platform, const Error& error);

}  // namespace tqv::front
