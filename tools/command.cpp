/*
 * Turns the words of a command line into Args and gives the commands their common way of opening
 * archives, reporting failures and choosing exit codes. parseArgs comes first: it merges the
 * common options with the command's own, checks each value and sets Args::command, which
 * refuseTerminal and needArchives later follow without a test. Commands that read archives then go
 * through eachArchive, whose callback opens one archive and returns its exit code. Library
 * statuses and input errors are both mapped to the same small set of exit codes. decodeCost and
 * firstCut work from header fields alone, before any pixels are decoded.
 */
#include "tools/command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "tools/safe_file.h"

namespace tqv::tool {

namespace {

const char* kCommonHelp =
    "\n"
    "Common options:\n"
    "  -h, --help           this text\n"
    "  -q, --quiet          no progress bar, no messages but errors\n"
    "  -v, --verbose        say more (twice: more still)\n"
    "  -j, --threads=N      worker threads (default: all cores)\n"
    "  --memory-cap=MIB     memory the whole run may use (default 4096)\n";

// Digits only, because strtoull by itself would take leading spaces and a sign, and turn "-1" into
// a huge number. A value past 64 bits is caught through errno, which must be cleared first as
// strtoull does not reset it.
bool parseUnsigned(const std::string& s, unsigned long long& v) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtoull(s.c_str(), &end, 10);
    return errno == 0 && end && *end == 0;
}

}  // namespace

void err(const std::string& msg) { std::fprintf(stderr, "tqv: %s\n", msg.c_str()); }

Progress::Progress(std::size_t n, bool quiet) : on(!quiet && isatty(2) && n > 1), total(n) {}

void Progress::step(std::size_t done, const std::string& what) {
    if (!on) return;
    const int width = 30;
    // Whole cells, rounded down: 3 of 8 gives 30 * 3 / 8 = 11. A total of zero divides by 1
    // instead.
    int filled = int(width * done / (total ? total : 1));
    // The precision cuts the row of 30 marks to the filled part and the width pads it back to 30.
    // The carriage return redraws the same line, and the escape at the end erases what a longer
    // name left behind.
    std::fprintf(stderr, "\r[%-*.*s] %zu/%zu %s\x1b[K", width, filled, "##############################", done,
                 total, what.c_str());
    if (done == total) std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

void printCommandHelp(std::FILE* to, const Command& c) {
    // The help goes in as an argument, not as the format, so a percent sign in it prints as it
    // stands.
    if (to == stdout) out::print("%s%s", c.help, kCommonHelp);
    else std::fprintf(to, "%s%s", c.help, kCommonHelp);
}

int usageError(const Command& c, const std::string& why) {
    std::fprintf(stderr, "tqv %s: %s\n\n", c.name, why.c_str());
    printCommandHelp(stderr, c);
    return kExitUsage;
}

int parseArgs(const Command& c, const std::vector<std::string>& words, Args& a) {
    std::vector<OptionSpec> specs = {{"help", 'h', false, kOptHelp},
                                     {"quiet", 'q', false, kOptQuiet},
                                     {"verbose", 'v', false, kOptVerbose},
                                     {"threads", 'j', true, kOptThreads},
                                     {"memory-cap", 0, true, kOptMemoryCap}};
    specs.insert(specs.end(), c.options.begin(), c.options.end());
    ParsedArgs parsed;
    std::string why;
    if (!parseOptions(words, specs, parsed, why)) return usageError(c, why);
    a.command = &c;
    a.positional = parsed.operands;
    // Options apply in the order given, so a repeated one keeps its last value, and --help ends
    // the parse before later values are checked.
    for (const auto& o : parsed.options) {
        const std::string& v = o.value;
        unsigned long long n = 0;
        switch (OptionId(o.id)) {
            case kOptHelp: printCommandHelp(stdout, c); return kExitOk;
            case kOptQuiet: a.quiet = true; break;
            case kOptVerbose: ++a.verbose; break;
            case kOptForce: a.force = true; break;
            case kOptJson: a.json = true; break;
            case kOptPerChannel: a.perChannel = true; break;
            case kOptReduceDepth: a.reduceDepth = true; break;
            case kOptSubdirs: a.subdirs = true; break;
            case kOptSkipExisting: a.skipExisting = true; break;
            case kOptOutput: a.output = v; break;
            case kOptMethod: a.method = v; break;
            case kOptFormat:
                if (v != "bmp" && v != "png" && v != "pam" && v != "pnm")
                    return usageError(c, o.spelling + " takes bmp, png, pam or pnm");
                a.format = v;
                break;
            case kOptTransforms:
                if (v != "on" && v != "off") return usageError(c, o.spelling + " takes on or off");
                a.transforms = v;
                break;
            case kOptRemapLevel:
                if (!parseUnsigned(v, n) || n > 15) return usageError(c, o.spelling + " takes a number from 0 to 15");
                a.remapLevel = int(n);
                break;
            case kOptEffort:
                if (!parseUnsigned(v, n) || n < 1 || n > 9) return usageError(c, o.spelling + " takes a number from 1 to 9");
                a.effort = int(n);
                break;
            case kOptDecodeSpeed:
                // Kept as a fraction: 5 becomes 0.05. The default of 0 cannot be asked for here.
                if (!parseUnsigned(v, n) || n < 1 || n > 99)
                    return usageError(c, o.spelling + " takes a share from 1 to 99 (percent)");
                a.decodeSpeed = double(n) / 100;
                break;
            case kOptThreads:
                // 0 is accepted and means the same as leaving the option out: threadsOf then takes
                // one per core.
                if (!parseUnsigned(v, n) || n > 1024) return usageError(c, o.spelling + " takes a number");
                a.threads = unsigned(n);
                break;
            case kOptMemoryCap:
                // The limit keeps the shift to bytes within 64 bits: 2^30 MiB is 2^50 bytes. 4096
                // gives the default of 4 GiB.
                if (!parseUnsigned(v, n) || n == 0 || n > (1ull << 30))
                    return usageError(c, o.spelling + " takes a size in MiB");
                a.memoryCap = std::uint64_t(n) << 20;
                break;
            case kOptIndex:
                // Must be one plain number; it then falls through to the selection parser that
                // --images uses, so both options fill the same selection.
                if (!parseUnsigned(v, n)) return usageError(c, o.spelling + " takes an image number (from 0)");
                [[fallthrough]];
            case kOptImages:
                if (!a.selection.parse(v, why)) return usageError(c, o.spelling + ": " + why);
                break;
            case kOptName:
                if (!checkNamePattern(v, why)) return usageError(c, why);
                a.namePattern = v;
                break;
        }
    }
    // Checked after the loop, so the order of the two options does not matter.
    if (a.force && a.skipExisting) return usageError(c, "--force and --skip-existing exclude each other");
    return -1;
}

bool refuseTerminal(const Args& a) {
    if (a.force || !isatty(1)) return false;
    err(std::string(a.command->name) +
        ": standard output is a terminal; redirect it, or use --force to write binary data there");
    return true;
}

// Meant for a failed status only: a code not listed, success included, comes out as kExitBadInput.
int exitForStatus(const Status& st) {
    switch (st.code) {
        case 6: return kExitIo;
        case 7: return kExitMemory;
        case 4: case 9: return kExitDecode;
        default: return kExitBadInput;
    }
}

int exitForInput(const InputError& e) {
    switch (e.kind) {
        case InputError::ReadFailed: return kExitIo;
        case InputError::OutOfMemory: return kExitMemory;
        default: return kExitBadInput;
    }
}

// hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
unsigned threadsOf(const Args& a) { return a.threads ? a.threads : std::max(1u, std::thread::hardware_concurrency()); }

// Only InputError is turned into a null result; other exceptions pass through to the caller. On
// success `code` is left as it was.
std::unique_ptr<ArchiveInput> openArchive(const std::string& path, std::uint64_t memoryCap, int& code) {
    try {
        return std::make_unique<ArchiveInput>(path, memoryCap);
    } catch (const InputError& e) {
        err(path + ": " + e.message);
        code = exitForInput(e);
        return nullptr;
    }
}

bool needArchives(const Args& a, int& code) {
    if (!a.positional.empty()) return true;
    code = usageError(*a.command, "no archive named");
    return false;
}

int eachArchive(const Args& a, const std::function<int(const std::string& name, bool first)>& each,
                std::size_t& bad) {
    int code = 0;
    // Comes before the opening bracket, so a usage error leaves no half-written array.
    if (!needArchives(a, code)) return code;
    const bool many = a.positional.size() > 1;
    if (a.json && many) out::print("[\n");
    int worst = kExitOk;
    for (std::size_t k = 0; k < a.positional.size(); ++k) {
        const int r = each(a.positional[k], k == 0);
        if (r != kExitOk) ++bad;
        // Relies on the exit codes being ordered by number: results 0, 3 and 2 return 3 and add 2
        // to `bad`, which the caller must start at 0.
        worst = std::max(worst, r);
    }
    if (a.json) out::print(many ? "\n]\n" : "\n");
    return worst;
}

std::string describe(const Status& st, const ArchiveInput& input, const std::string& path) {
    const std::string own = input.libraryName() + ": ";
    // rfind from position 0 matches only at the very start, so the library's name is replaced as a
    // prefix and left alone elsewhere in the message.
    if (st.message.rfind(own, 0) == 0) return path + ": " + st.message.substr(own.size());
    return st.message;
}

// The pixel area, its copy as the viewer shows it and that copy's file, the
// payload, and the tables of its method (measured: mode-1 about 30 MiB
// beside 1.5 times the pixels, the context model 8 MiB beside twice the
// pixels, the others less).
std::uint64_t decodeCost(const ImageInfo& im) {
    const int bpp = im.formatByte & 0x3F;
    const std::uint64_t pixels = std::uint64_t(pictureStride(im.width, bpp)) * im.height;
    // The shown copy takes 1 byte a pixel up to 8 bpp, 4 at 32 and 3 otherwise. Widening before
    // the product matters: 65536 by 65536 would wrap to 0 in 32 bits.
    const std::uint64_t shown = std::uint64_t(im.width) * im.height * (bpp <= 8 ? 1 : bpp == 32 ? 4 : 3);
    // These are the names found in ImageInfo, not the words of --method ("mode-1", not "mode1"). A
    // name not listed counts as 8 MiB.
    const std::uint64_t tables = im.method == "stored" ? 0
                                 : im.method == "mode-1" || im.method == "per-channel" ? std::uint64_t(48) << 20
                                 : im.method == "context-model" ? std::uint64_t(16) << 20
                                                                : std::uint64_t(8) << 20;
    // The factors round the measured figures up: 1.5 times the pixels counts as 2, and 30 MiB of
    // tables as 48.
    return 2 * pixels + 2 * shown + im.payloadSize + tables;
}

std::size_t firstCut(const ArchiveInfo& info, std::uint64_t fileSize) {
    // verify refuses the images from this index on, not just this one, so the result counts on
    // block ends rising with the index.
    std::size_t i = 0;
    while (i < info.images.size() && info.images[i].end <= fileSize) ++i;
    return i;
}

}  // namespace tqv::tool
