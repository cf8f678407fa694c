// What the commands of the tqv tool share: the command line as parsed, the
// exit codes, messages and the progress bar, and the first steps of every
// command that reads archives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/archive_input.h"
#include "tools/cli_options.h"
#include "tools/image_selection.h"
#include "tqv/tqv.h"

namespace tqv::tool {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;      // bad command line
constexpr int kExitIo = 2;         // a file cannot be read or written
constexpr int kExitBadInput = 3;   // an input image or archive cannot be used
constexpr int kExitDecode = 4;     // an image of the archive failed to decode
constexpr int kExitMemory = 5;     // out of memory: beyond the memory cap, or the system has no more

enum OptionId {
    kOptHelp = 1, kOptQuiet, kOptVerbose, kOptThreads, kOptMemoryCap, kOptOutput, kOptMethod, kOptPerChannel,
    kOptRemapLevel, kOptTransforms, kOptReduceDepth, kOptForce, kOptFormat, kOptIndex, kOptImages, kOptName,
    kOptSubdirs, kOptSkipExisting, kOptJson, kOptEffort, kOptDecodeSpeed
};

struct Args;

struct Command {
    const char* name;
    const char* help;  // usage line and the command's own options
    std::vector<OptionSpec> options;
    int (*run)(const Args&);
};

struct Args {
    const Command* command = nullptr;
    std::vector<std::string> positional;
    std::string output;
    std::string method = "auto";
    std::string format;  // empty: from the output's name, else the command's default
    std::string transforms;
    std::string namePattern = kDefaultNamePattern;
    ImageSelection selection;
    int remapLevel = -1;
    int effort = 7;
    double decodeSpeed = 0;
    int verbose = 0;
    bool quiet = false;
    bool perChannel = false, force = false, json = false, reduceDepth = false;
    bool subdirs = false, skipExisting = false;
    unsigned threads = 0;
    std::uint64_t memoryCap = std::uint64_t(4) << 30;
};

// The commands, each with its help text and its own options.
const Command& packCommand();
const Command& extractCommand();
const Command& infoCommand();
const Command& verifyCommand();

// Parses the words after the command name into `a`; returns an exit code
// (after --help, or a bad command line), or -1 to go on.
int parseArgs(const Command& c, const std::vector<std::string>& words, Args& a);
void printCommandHelp(std::FILE* to, const Command& c);
// A bad command line: the reason, then the command's usage, on standard error.
int usageError(const Command& c, const std::string& why);

// "tqv: MESSAGE" on standard error.
void err(const std::string& msg);

// A bar on standard error while several items are worked on, where that is
// a terminal and the run is not quiet.
struct Progress {
    bool on = false;
    std::size_t total = 0;
    Progress(std::size_t n, bool quiet);
    void step(std::size_t done, const std::string& what);
};

// Binary data is not written to a terminal, where it would only garble the
// screen, unless asked for: true (with the message) when refused.
bool refuseTerminal(const Args& a);
int exitForStatus(const Status& st);
int exitForInput(const InputError& e);
// The worker threads asked for, else one per core.
unsigned threadsOf(const Args& a);

// The archive at `path`, opened; nullptr (with the exit code set) when it
// cannot be.
std::unique_ptr<ArchiveInput> openArchive(const std::string& path, std::uint64_t memoryCap, int& code);
// False (with the exit code set) when no archive is named.
bool needArchives(const Args& a, int& code);
// Runs `each` on every archive named, in order (`first` for the first one),
// the JSON objects it prints in an array where --json names several; returns
// the worst exit code, and in `bad` how many archives were not good.
int eachArchive(const Args& a, const std::function<int(const std::string& name, bool first)>& each,
                std::size_t& bad);
// A status's message with the archive named as the user named it where the
// library names it ("photos.tqv: bad file!", the viewer's words).
std::string describe(const Status& st, const ArchiveInput& input, const std::string& path);
// What decoding image `im` may take at most, as its header tells; the images
// decoded at once are scheduled so that these add up to no more than the
// memory cap.
std::uint64_t decodeCost(const ImageInfo& im);

// An image block that runs past the end of the file cannot be read: it is
// refused before anything is allocated for its pixels.
inline const Status kCutShort{4, "Read error! (the image block runs past the end of the file)"};
// The first image whose block runs past the end of the file, or the count.
std::size_t firstCut(const ArchiveInfo& info, std::uint64_t fileSize);

}  // namespace tqv::tool
