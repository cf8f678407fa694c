// tqv: create, inspect, verify and extract TQV lossless image archives.
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <thread>
#include <string>
#include <vector>

#include "tools/archive_input.h"
#include "tools/cli_options.h"
#include "tools/image_io.h"
#include "tools/image_selection.h"
#include "tools/netpbm_writer.h"
#include "tools/ordered_jobs.h"
#include "tools/safe_file.h"
#include "tqv/tqv.h"

namespace {

namespace fs = std::filesystem;
namespace out = tqv::tool::out;

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;      // bad command line
constexpr int kExitIo = 2;         // a file cannot be read or written
constexpr int kExitBadInput = 3;   // an input image or archive cannot be used
constexpr int kExitDecode = 4;     // an image of the archive failed to decode
constexpr int kExitMemory = 5;     // out of memory: beyond the memory cap, or the system has no more

int verbose = 0;
bool quiet = false;

void err(const std::string& msg) { std::fprintf(stderr, "tqv: %s\n", msg.c_str()); }

struct Progress {
    bool on = false;
    std::size_t total = 0;
    explicit Progress(std::size_t n) : on(!quiet && isatty(2) && n > 1), total(n) {}
    void step(std::size_t done, const std::string& what) {
        if (!on) return;
        const int width = 30;
        int filled = int(width * done / (total ? total : 1));
        std::fprintf(stderr, "\r[%-*.*s] %zu/%zu %s\x1b[K", width, filled, "##############################", done,
                     total, what.c_str());
        if (done == total) std::fprintf(stderr, "\n");
        std::fflush(stderr);
    }
};


const char* kUsage =
    "Usage: tqv COMMAND [options] ...\n"
    "\n"
    "Commands:\n"
    "  pack IMAGE... -o ARCHIVE.tqv   create an archive from BMP, PNG, PGM or PPM images\n"
    "  extract ARCHIVE... [-o DIR]    write the images as NAME.<index>.bmp (or png, pam, pnm),\n"
    "                                 one image to a file, or images to standard output\n"
    "  info ARCHIVE...                list blocks and images without decoding\n"
    "  verify ARCHIVE...              decode everything and report each image\n"
    "  help [COMMAND]                 this text, or the options of COMMAND\n"
    "\n"
    "  -h, --help     this text          -V, --version   print the version\n"
    "\n"
    "'tqv COMMAND --help' lists the options of COMMAND. ARCHIVE or IMAGE may be\n"
    "'-' for standard input. Exit codes: 0 success, 1 usage error, 2 a file cannot\n"
    "be read or written, 3 an input image or archive cannot be used, 4 an image\n"
    "failed to decode, 5 out of memory; with several archives, the worst.\n";

const char* kCommonHelp =
    "\n"
    "Common options:\n"
    "  -h, --help           this text\n"
    "  -q, --quiet          no progress bar, no messages but errors\n"
    "  -v, --verbose        say more (twice: more still)\n"
    "  -j, --threads=N      worker threads (default: all cores)\n"
    "  --memory-cap=MIB     memory the whole run may use (default 4096)\n";

enum OptionId {
    kOptHelp = 1, kOptQuiet, kOptVerbose, kOptThreads, kOptMemoryCap, kOptOutput, kOptMethod, kOptPerChannel,
    kOptRemapLevel, kOptTransforms, kOptReduceDepth, kOptForce, kOptFormat, kOptIndex, kOptImages, kOptName,
    kOptSubdirs, kOptSkipExisting, kOptJson, kOptEffort, kOptDecodeSpeed
};

struct Args;

struct Command {
    const char* name;
    const char* help;  // usage line and the command's own options
    std::vector<tqv::tool::OptionSpec> options;
    int (*run)(const Args&);
};

struct Args {
    const Command* command = nullptr;
    std::vector<std::string> positional;
    std::string output;
    std::string method = "auto";
    std::string format;  // empty: from the output's name, else the command's default
    std::string transforms;
    std::string namePattern = tqv::tool::kDefaultNamePattern;
    tqv::tool::ImageSelection selection;
    int remapLevel = -1;
    int effort = 7;
    double decodeSpeed = 0;
    bool perChannel = false, force = false, json = false, reduceDepth = false;
    bool subdirs = false, skipExisting = false;
    unsigned threads = 0;
    std::uint64_t memoryCap = std::uint64_t(4) << 30;
};

void printCommandHelp(std::FILE* to, const Command& c) {
    if (to == stdout) out::print("%s%s", c.help, kCommonHelp);
    else std::fprintf(to, "%s%s", c.help, kCommonHelp);
}

// A bad command line: the reason, then the command's usage, on standard error.
int usageError(const Command& c, const std::string& why) {
    std::fprintf(stderr, "tqv %s: %s\n\n", c.name, why.c_str());
    printCommandHelp(stderr, c);
    return kExitUsage;
}

bool parseUnsigned(const std::string& s, unsigned long long& v) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtoull(s.c_str(), &end, 10);
    return errno == 0 && end && *end == 0;
}

// Returns an exit code, or -1 to go on.
int parseArgs(const Command& c, const std::vector<std::string>& words, Args& a) {
    std::vector<tqv::tool::OptionSpec> specs = {{"help", 'h', false, kOptHelp},
                                                {"quiet", 'q', false, kOptQuiet},
                                                {"verbose", 'v', false, kOptVerbose},
                                                {"threads", 'j', true, kOptThreads},
                                                {"memory-cap", 0, true, kOptMemoryCap}};
    specs.insert(specs.end(), c.options.begin(), c.options.end());
    tqv::tool::ParsedArgs parsed;
    std::string why;
    if (!tqv::tool::parseOptions(words, specs, parsed, why)) return usageError(c, why);
    a.command = &c;
    a.positional = parsed.operands;
    for (const auto& o : parsed.options) {
        const std::string& v = o.value;
        unsigned long long n = 0;
        switch (OptionId(o.id)) {
            case kOptHelp: printCommandHelp(stdout, c); return kExitOk;
            case kOptQuiet: quiet = true; break;
            case kOptVerbose: ++verbose; break;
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
                if (!parseUnsigned(v, n) || n < 1 || n > 99)
                    return usageError(c, o.spelling + " takes a share from 1 to 99 (percent)");
                a.decodeSpeed = double(n) / 100;
                break;
            case kOptThreads:
                if (!parseUnsigned(v, n) || n > 1024) return usageError(c, o.spelling + " takes a number");
                a.threads = unsigned(n);
                break;
            case kOptMemoryCap:
                if (!parseUnsigned(v, n) || n == 0 || n > (1ull << 30))
                    return usageError(c, o.spelling + " takes a size in MiB");
                a.memoryCap = std::uint64_t(n) << 20;
                break;
            case kOptIndex:
                if (!parseUnsigned(v, n)) return usageError(c, o.spelling + " takes an image number (from 0)");
                [[fallthrough]];
            case kOptImages:
                if (!a.selection.parse(v, why)) return usageError(c, o.spelling + ": " + why);
                break;
            case kOptName:
                if (!tqv::tool::checkNamePattern(v, why)) return usageError(c, why);
                a.namePattern = v;
                break;
        }
    }
    if (a.force && a.skipExisting) return usageError(c, "--force and --skip-existing exclude each other");
    return -1;
}

// Binary data is not written to a terminal, where it would only garble the
// screen, unless asked for.
bool refuseTerminal(const Args& a) {
    if (a.force || !isatty(1)) return false;
    err(std::string(a.command->name) +
        ": standard output is a terminal; redirect it, or use --force to write binary data there");
    return true;
}

int exitForStatus(const tqv::Status& st) {
    switch (st.code) {
        case 6: return kExitIo;
        case 7: return kExitMemory;
        case 4: case 9: return kExitDecode;
        default: return kExitBadInput;
    }
}

int exitForInput(const tqv::tool::InputError& e) {
    switch (e.kind) {
        case tqv::tool::InputError::ReadFailed: return kExitIo;
        case tqv::tool::InputError::OutOfMemory: return kExitMemory;
        default: return kExitBadInput;
    }
}

std::string stemOf(const std::string& path) {
    if (path == "-") return "stdin";
    return fs::path(path).stem().string();
}

// The library numbers the images of a group from 0 ("image 2: ..."): the
// message names the input file instead where it can.
std::string packFailure(const std::string& message, const std::vector<std::string>& inputs, std::size_t first,
                        std::size_t count, const std::string& archive) {
    if (count == 1) return inputs[first] + ": " + message;
    std::size_t k = 0;
    int end = 0;
    if (std::sscanf(message.c_str(), "image %zu: %n", &k, &end) >= 1 && end > 0 && k < count)
        return inputs[first + k] + ": " + message.substr(std::size_t(end));
    return archive + ": " + message;
}

int cmdPack(const Args& a) {
    if (a.positional.empty()) {
        err("pack: no input images (see tqv --help)");
        return kExitUsage;
    }
    if (a.output.empty()) {
        err("pack: name the archive with -o ARCHIVE.tqv");
        return kExitUsage;
    }
    tqv::EncodeOptions opt;
    const std::pair<const char*, tqv::PackMethod> methods[] = {
        {"auto", tqv::PackMethod::Auto}, {"stored", tqv::PackMethod::Stored}, {"context", tqv::PackMethod::ContextModel},
        {"match", tqv::PackMethod::Match}, {"mode1", tqv::PackMethod::Mode1}, {"mode2", tqv::PackMethod::Mode2}};
    bool known = false;
    for (auto& [name, m] : methods)
        if (a.method == name) {
            opt.method = m;
            known = true;
        }
    if (!known) {
        err("unknown method '" + a.method + "' (auto, stored, context, match, mode1, mode2)");
        return kExitUsage;
    }
    opt.perChannel = a.perChannel;
    opt.remapLevel = a.remapLevel;
    opt.effort = a.effort;
    opt.decodeSpeed = a.decodeSpeed;
    opt.transforms = a.transforms.empty() ? -1 : a.transforms == "on" ? 1 : 0;
    opt.threads = a.threads;
    opt.memoryCap = a.memoryCap;
    // The output is made first, so that a folder that cannot take it is
    // found before any image is read or coded.
    const bool toStdout = a.output == "-";
    if (toStdout && refuseTerminal(a)) return kExitUsage;
    tqv::tool::OutputFile file;
    std::string why;
    if (!toStdout && !file.open(a.output, a.force, true, why)) {
        err(a.output + ": " + why);
        return kExitIo;
    }
    const auto emit = [&](const std::vector<std::uint8_t>& bytes) {
        if (toStdout) {
            out::write(bytes.data(), bytes.size());
            return true;
        }
        if (file.write(bytes.data(), bytes.size(), why)) return true;
        err(a.output + ": " + why);
        return false;
    };

    // The images are read and coded a group at a time and each group's
    // blocks written before the next is read (an archive is its blocks one
    // after the other): a group holds up to one image per thread, and no
    // more pixels than a quarter of the memory cap, since the coder works on
    // copies and trial decodes beside them.
    const unsigned threads = a.threads ? a.threads : std::max(1u, std::thread::hardware_concurrency());
    const std::uint64_t groupBytes = a.memoryCap / 4;
    std::size_t rawBytes = 0, archiveBytes = 0, next = 0;
    std::vector<tqv::EncodeReport> reports;
    Progress progress(a.positional.size());
    while (next < a.positional.size()) {
        std::vector<tqv::Picture> group;
        std::uint64_t held = 0;
        const std::size_t first = next;
        while (next < a.positional.size() && group.size() < threads && (group.empty() || held < groupBytes)) {
            const std::string& path = a.positional[next];
            try {
                tqv::tool::FileSource source(path);
                bool reduced = false;
                group.push_back(tqv::tool::readImage(source, a.memoryCap, a.reduceDepth, &reduced));
                if (reduced && !quiet)
                    std::fprintf(stderr, "tqv: %s: samples reduced to 8 bits, their high byte kept (lossy)\n",
                                 path.c_str());
            } catch (const tqv::tool::InputError& e) {
                err(path + ": " + e.message);
                return exitForInput(e);
            }
            held += group.back().pixels.size();
            rawBytes += group.back().pixels.size();
            ++next;
        }
        if (progress.on)
            opt.progress = [&, first](std::size_t done, std::size_t) {
                progress.step(first + done, a.positional[first + done - 1]);
            };
        std::vector<std::uint8_t> archive;
        std::vector<tqv::EncodeReport> groupReports;
        const tqv::Status st = tqv::encodeArchive(group, opt, &archive, &groupReports);
        if (!st) {
            err(packFailure(st.message, a.positional, first, group.size(), a.output));
            return exitForStatus(st);
        }
        group.clear();
        if (!emit(archive)) return kExitIo;
        archiveBytes += archive.size();
        for (auto& r : groupReports) reports.push_back(std::move(r));
    }
    if (!toStdout && !file.commit(why)) {
        err(a.output + ": " + why);
        return kExitIo;
    }
    if (verbose && !quiet) {
        for (std::size_t i = 0; i < reports.size(); ++i) {
            std::fprintf(stderr, "%s: %s, %zu bytes\n", a.positional[i].c_str(), reports[i].method.c_str(),
                         reports[i].payloadBytes);
            if (verbose > 1)
                for (const auto& n : reports[i].notes) std::fprintf(stderr, "  %s\n", n.c_str());
        }
        std::fprintf(stderr, "%s: %zu image(s), %zu bytes (%.1f%% of %zu raw)\n", a.output.c_str(),
                     a.positional.size(), archiveBytes,
                     rawBytes ? 100.0 * double(archiveBytes) / double(rawBytes) : 0.0, rawBytes);
    }
    return kExitOk;
}

// The archive at `path`, opened; nullptr (with the exit code set) when it
// cannot be.
std::unique_ptr<tqv::tool::ArchiveInput> openArchive(const std::string& path, std::uint64_t memoryCap, int& code) {
    try {
        return std::make_unique<tqv::tool::ArchiveInput>(path, memoryCap);
    } catch (const tqv::tool::InputError& e) {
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

// A status's message with the archive named as the user named it where the
// library names it ("photos.tqv: bad file!", the viewer's words).
std::string describe(const tqv::Status& st, const tqv::tool::ArchiveInput& input, const std::string& path) {
    const std::string own = input.libraryName() + ": ";
    if (st.message.rfind(own, 0) == 0) return path + ": " + st.message.substr(own.size());
    return st.message;
}

// What decoding image `im` may take at most, as its header tells: the pixel
// area, its copy as the viewer shows it and that copy's file, the payload,
// and the tables of its method (measured: mode-1 about 30 MiB beside 1.5
// times the pixels, the context model 8 MiB beside twice the pixels, the
// others less). The images decoded at once are scheduled so that these add
// up to no more than the memory cap.
std::uint64_t decodeCost(const tqv::ImageInfo& im) {
    const int bpp = im.formatByte & 0x3F;
    const std::uint64_t pixels = std::uint64_t(tqv::pictureStride(im.width, bpp)) * im.height;
    const std::uint64_t shown = std::uint64_t(im.width) * im.height * (bpp <= 8 ? 1 : bpp == 32 ? 4 : 3);
    const std::uint64_t tables = im.method == "stored" ? 0
                                 : im.method == "mode-1" || im.method == "per-channel" ? std::uint64_t(48) << 20
                                 : im.method == "context-model" ? std::uint64_t(16) << 20
                                                                : std::uint64_t(8) << 20;
    return 2 * pixels + 2 * shown + im.payloadSize + tables;
}

// An image block that runs past the end of the file cannot be read: it is
// refused before anything is allocated for its pixels.
const tqv::Status kCutShort{4, "Read error! (the image block runs past the end of the file)"};

// The first image whose block runs past the end of the file, or the count.
std::size_t firstCut(const tqv::ArchiveInfo& info, std::uint64_t fileSize) {
    std::size_t i = 0;
    while (i < info.images.size() && info.images[i].end <= fileSize) ++i;
    return i;
}

// The format a file name asks for by its extension, or "" for none known.
std::string formatOfName(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    for (auto& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (ext == ".bmp" || ext == ".png" || ext == ".pam") return ext.substr(1);
    if (ext == ".pnm" || ext == ".ppm" || ext == ".pgm") return "pnm";
    return "";
}

// Where extract puts what it writes.
struct ExtractPlan {
    enum Target { Folder, File, Stdout } target = Folder;
    std::string format;
    fs::path dir;
    std::string folderFormat;  // of a File target that turns out a folder
};

struct ExtractTally {
    std::size_t written = 0, skipped = 0;
};

// Extracts the chosen images of one archive; returns its exit code.
int extractArchive(const Args& a, ExtractPlan plan, const std::string& path, ExtractTally& tally) {
    int code = 0;
    const auto input = openArchive(path, a.memoryCap, code);
    if (!input) return code;
    // An image that fails is named: the images before it have been written.
    const auto failed = [&](const tqv::Status& st, std::size_t image) {
        const bool counted = st.code != 3 && st.code != 8;
        err(path + ": " + (counted ? "image " + std::to_string(image) + ": " : "") + describe(st, *input, path));
        return exitForStatus(st);
    };
    // Only the block headers are read here; each payload when its image is.
    tqv::ArchiveInfo info;
    tqv::Status whole = input->inspect(&info);
    if (whole) whole = input->openImages(a.memoryCap);
    if (!whole) return failed(whole, 0);
    const std::size_t count = info.images.size();
    std::vector<std::size_t> chosen;
    std::string why;
    if (a.selection.empty()) {
        for (std::size_t i = 0; i < count; ++i) chosen.push_back(i);
    } else if (!a.selection.resolve(count, chosen, why)) {
        err(path + ": " + why);
        return kExitUsage;
    }
    if (plan.target == ExtractPlan::File && chosen.size() != 1 && a.selection.empty()) {
        // An archive of several images, none chosen: the name is a folder's.
        plan.target = ExtractPlan::Folder;
        plan.format = plan.folderFormat;
    }
    if (plan.target == ExtractPlan::File && chosen.size() != 1) {
        err(path + ": " + std::to_string(chosen.size()) + " images chosen for the one file " + a.output +
            " (choose one with --index, or name a folder)");
        return kExitUsage;
    }
    if (plan.target == ExtractPlan::Stdout && chosen.size() != 1 && (plan.format == "bmp" || plan.format == "png")) {
        err(path + ": " + std::to_string(chosen.size()) + " images chosen; standard output takes one " + plan.format +
            " image, or a pam or pnm stream of several");
        return kExitUsage;
    }
    const std::string stem = stemOf(path);
    const fs::path dir = a.subdirs ? plan.dir / stem : plan.dir;
    Progress progress(chosen.size());
    std::size_t done = 0;
    bool madeFolder = false;
    int result = kExitOk;
    // Writes image i's file (with `extension`); false (with the exit code set) when it cannot.
    auto write = [&](std::size_t i, const std::vector<std::uint8_t>& file, const std::string& extension) {
        ++done;
        if (plan.target == ExtractPlan::Stdout) {
            out::write(file.data(), file.size());
            ++tally.written;
            return true;
        }
        std::string name = a.output;
        if (plan.target == ExtractPlan::Folder) {
            // The folder is made once the archive has been found good.
            if (!madeFolder && (!a.output.empty() || a.subdirs) && !tqv::tool::makeFolders(dir.string(), why)) {
                err(dir.string() + ": " + why);
                result = kExitIo;
                return false;
            }
            madeFolder = true;
            name = (dir / tqv::tool::expandName(a.namePattern, {stem, i, count, extension})).string();
            const fs::path parent = fs::path(name).parent_path();
            if (!parent.empty() && parent != dir && !tqv::tool::makeFolders(parent.string(), why)) {
                err(parent.string() + ": " + why);
                result = kExitIo;
                return false;
            }
        }
        std::error_code ec;
        if (a.skipExisting && fs::symlink_status(name, ec).type() != fs::file_type::not_found) {
            ++tally.skipped;
            if (verbose && !quiet) std::fprintf(stderr, "tqv: %s exists, left alone\n", name.c_str());
            progress.step(done, fs::path(name).filename().string());
            return true;
        }
        if (!tqv::tool::writeWholeFile(name, file, a.force, why)) {
            err(name + ": " + why);
            result = kExitIo;
            return false;
        }
        ++tally.written;
        progress.step(done, fs::path(name).filename().string());
        if (verbose && !quiet) out::print("%s\n", name.c_str());
        return true;
    };
    std::size_t next = 0;  // in `chosen`
    // An image block cut by the end of the file is found from the headers:
    // the images before it still come out, it is "Read error!".
    const std::size_t cut = firstCut(info, input->size());
    tqv::DecodeOptions opt;
    opt.memoryCap = a.memoryCap;
    // The library's BMP pipeline keeps up to four images per thread in
    // flight: as many threads as the memory cap holds four of the largest.
    // Before a cut image one thread works, stopping right before it, so that
    // nothing decodes into it.
    std::uint64_t largest = 1;
    for (std::size_t i = 0; i < cut; ++i) largest = std::max(largest, decodeCost(info.images[i]));
    const unsigned all = a.threads ? a.threads : std::max(1u, std::thread::hardware_concurrency());
    opt.threads = cut < count ? 1 : unsigned(std::clamp<std::uint64_t>(a.memoryCap / (4 * largest), 1, all));
    if (plan.format == "bmp") {
        // Each file is written as soon as it is decoded, while the images
        // after it still decode; a failing image stops the extraction there,
        // and so does the last image chosen.
        std::size_t reached = 0;
        tqv::Status st;
        if (cut > 0)
            st = input->eachBmp(
                [&](std::size_t i, std::size_t, std::vector<std::uint8_t>& bmp) {
                    reached = i + 1;
                    if (chosen[next] == i) {
                        if (!write(i, bmp, "bmp")) return false;
                        if (++next == chosen.size()) return false;
                    }
                    return i + 1 < cut;
                },
                opt);
        if (st && result == kExitOk && next < chosen.size()) {
            st = kCutShort;
            reached = cut;
        }
        if (!st) return failed(st, reached);
        return result;
    }
    // The BMP file of image i, for an image PNG cannot hold.
    const auto bmpOf = [&](std::size_t i, std::vector<std::uint8_t>& bmp) {
        return input->eachBmp(
            [&](std::size_t k, std::size_t, std::vector<std::uint8_t>& b) {
                if (k == i) bmp = std::move(b);
                return k < i;
            },
            opt);
    };
    // The other formats: the images decode in parallel within the memory
    // cap, each written once it and the ones before it are done.
    struct Shown {
        tqv::Status status;
        std::vector<std::uint8_t> file;
        std::string extension;
        bool empty = false;
    };
    const bool netpbm = plan.format == "pam" || plan.format == "pnm";
    tqv::Status failure;
    std::size_t failedAt = 0;
    tqv::tool::runInOrder<Shown>(
        chosen.size(), a.threads, a.memoryCap, [&](std::size_t j) { return decodeCost(info.images[chosen[j]]); },
        [&](std::size_t j) {
            const std::size_t i = chosen[j];
            Shown s;
            s.extension = plan.format;
            if (i >= cut) {
                s.status = kCutShort;
                return s;
            }
            tqv::DisplayImage shown;
            if (netpbm) {
                const auto kind = plan.format == "pam" ? tqv::tool::NetpbmKind::Pam : tqv::tool::NetpbmKind::Pnm;
                const tqv::ImageInfo& im = info.images[i];
                tqv::DisplayLayout layout = tqv::tool::netpbmLayout(im, kind);
                if (layout != tqv::DisplayLayout::Rgba8) {
                    // Gray and RGB files hold the shown pixels as they are:
                    // decoded straight after the header.
                    const std::string head =
                        tqv::tool::netpbmHeader(im.width, im.height, layout == tqv::DisplayLayout::Gray8 ? 1 : 3, kind);
                    s.file.assign(head.begin(), head.end());
                    s.status = input->decodeAfter(i, layout, s.file);
                }
                if (layout == tqv::DisplayLayout::Rgba8 || s.status.code == tqv::kStatusInvalidArgument) {
                    // The depth of an RGBA file follows the alpha seen; RGBA
                    // also takes an image that the other layout does not fit.
                    layout = tqv::DisplayLayout::Rgba8;
                    s.status = input->decode(i, layout, &shown);
                    if (s.status) s.file = tqv::tool::writeNetpbm(shown, kind);
                }
                if (!s.status) return s;
                if (plan.format == "pnm" && plan.target == ExtractPlan::Folder)
                    s.extension = layout == tqv::DisplayLayout::Gray8 ? "pgm" : "ppm";
                return s;
            }
            s.status = input->decode(i, tqv::tool::naturalLayout(info.images[i]), &shown);
            if (!s.status) return s;
            s.empty = shown.width == 0 || shown.height == 0;
            if (!s.empty) s.file = tqv::tool::writePng(shown);
            return s;
        },
        [&](std::size_t j, Shown& s) {
            const std::size_t i = chosen[j];
            if (!s.status) {
                failure = s.status;
                failedAt = i;
                return false;
            }
            if (!s.empty) return write(i, s.file, s.extension);
            // PNG cannot hold an image without pixels: such an image is
            // written as the viewer's BMP file, as BMP extraction writes it.
            std::vector<std::uint8_t> bmp;
            const tqv::Status bs = bmpOf(i, bmp);
            if (!bs) {
                failure = bs;
                failedAt = i;
                return false;
            }
            std::fprintf(stderr, "tqv: %s: image %zu has no pixels; written as BMP (PNG cannot hold it)\n",
                         path.c_str(), i);
            return write(i, bmp, "bmp");
        });
    if (!failure) return failed(failure, failedAt);
    return result;
}

int cmdExtract(const Args& a) {
    int code = 0;
    if (!needArchives(a, code)) return code;
    ExtractPlan plan;
    std::error_code ec;
    const std::size_t stdinCount = std::size_t(std::count(a.positional.begin(), a.positional.end(), "-"));
    if (stdinCount > 1) return usageError(*a.command, "standard input given more than once");
    if (a.output == "-") {
        plan.target = ExtractPlan::Stdout;
        plan.format = a.format.empty() ? "pam" : a.format;
        if (refuseTerminal(a)) return kExitUsage;
        if (a.positional.size() > 1 && (plan.format == "bmp" || plan.format == "png"))
            return usageError(*a.command, "standard output takes several archives as a pam or pnm stream only");
    } else if (!a.output.empty() && !formatOfName(a.output).empty() && !fs::is_directory(a.output, ec) &&
               a.positional.size() == 1 && !a.subdirs && a.namePattern == tqv::tool::kDefaultNamePattern) {
        // A name with an image extension is the file of the one image chosen;
        // an archive of several images without a choice writes a folder of
        // that name, as any other name does.
        plan.target = ExtractPlan::File;
        plan.format = a.format.empty() ? formatOfName(a.output) : a.format;
        plan.folderFormat = a.format.empty() ? "bmp" : a.format;
        plan.dir = a.output;
    } else {
        plan.format = a.format.empty() ? "bmp" : a.format;
    }
    if (plan.target == ExtractPlan::Folder) {
        plan.dir = a.output.empty() ? fs::path(".") : fs::path(a.output);
        if (!tqv::tool::namePatternHasIndex(a.namePattern)) {
            // Names without the index are only told apart with one image.
            if (a.selection.empty() || a.positional.size() > 1)
                return usageError(*a.command, "--name without %i gives every image the same name");
        }
    }
    int worst = kExitOk;
    std::size_t failedArchives = 0;
    ExtractTally tally;
    for (const auto& path : a.positional) {
        const int r = extractArchive(a, plan, path, tally);
        if (r != kExitOk) ++failedArchives;
        worst = std::max(worst, r);
    }
    if (a.positional.size() > 1 && !quiet)
        std::fprintf(stderr, "tqv: %zu archive(s), %zu image(s) written, %zu left alone, %zu archive(s) failed\n",
                     a.positional.size(), tally.written, tally.skipped, failedArchives);
    else if (tally.skipped && !quiet)
        std::fprintf(stderr, "tqv: %zu file(s) existed and were left alone\n", tally.skipped);
    return worst;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes
// there are not one; *consumed is what to step over: the sequence, or else
// the longest start of one that could still have been completed (at least
// one byte), which stands for one U+FFFD.
std::size_t utf8SequenceAt(const std::string& s, std::size_t i, std::size_t* consumed) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    *consumed = 1;
    if (b < 0x80) return 1;
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b >= 0xE0 && b <= 0xEF) length = 3, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) length = 4, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    else return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char c = byte(i + k);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
        *consumed = k + 1;
    }
    return length;
}

bool validUtf8(const std::string& s) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < s.size(); i += used)
        if (utf8SequenceAt(s, i, &used) == 0) return false;
    return true;
}

// A JSON string body: quotes, backslashes and control characters escaped;
// each ill-formed UTF-8 sequence (its longest start that could still have
// been one, or a single byte) becomes U+FFFD, so the output stays JSON.
std::string jsonEscape(const std::string& s) {
    std::string o;
    std::size_t used = 0;
    for (std::size_t i = 0; i < s.size(); i += used) {
        const std::size_t n = utf8SequenceAt(s, i, &used);
        if (n == 0) {
            o += "\\ufffd";
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o.append(s, i, n);
        }
    }
    return o;
}

// Every byte as the character of the same number (U+0000 to U+00FF, written
// \u00XX where it is not printable ASCII), for a name that is not UTF-8:
// its bytes, recoverable from the JSON.
std::string jsonBytes(const std::string& s) {
    std::string o;
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            o += ch;
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        }
    }
    return o;
}

// The JSON "file" member (and "file_bytes" for a name that is not UTF-8).
void printJsonFile(const std::string& name, const char* indent) {
    out::print("%s\"file\": \"%s\",\n", indent, jsonEscape(name).c_str());
    if (!validUtf8(name)) out::print("%s\"file_bytes\": \"%s\",\n", indent, jsonBytes(name).c_str());
}

// Lists one archive; returns its exit code and counts its images.
int infoArchive(const Args& a, const std::string& name, bool first, std::size_t& images) {
    int code = 0;
    const auto input = openArchive(name, a.memoryCap, code);
    if (!input) {
        if (a.json)
            out::print("%s{\n  \"file\": \"%s\",\n  \"valid\": false,\n  \"error\": \"cannot read\"\n}", first ? "" : ",\n",
                       jsonEscape(name).c_str());
        return code;
    }
    // Only the block headers are read, never the payloads.
    tqv::ArchiveInfo info;
    tqv::Status st = input->inspect(&info);
    const std::uint64_t size = input->size();
    images += info.images.size();
    // The headers say how long each payload is: an image whose block runs
    // past the end of the file is cut, whatever its header claims.
    std::size_t firstCut = info.images.size();
    for (std::size_t i = 0; i < info.images.size() && firstCut == info.images.size(); ++i)
        if (info.images[i].end > size) firstCut = i;
    if (st && firstCut < info.images.size())
        st = {3, "image " + std::to_string(firstCut) + ": the payload runs past the end of the file"};
    const auto cut = [&](const tqv::ImageInfo& im) { return im.end > size; };
    if (a.json) {
        out::print("%s{\n", first ? "" : ",\n");
        printJsonFile(name, "  ");
        out::print("  \"bytes\": %llu,\n  \"blocks\": %zu,\n  \"skip_blocks\": %zu,\n",
                   static_cast<unsigned long long>(size), info.blocks, info.skipBlocks);
        out::print("  \"valid\": %s,\n", st ? "true" : "false");
        if (!st) out::print("  \"error\": \"%s\",\n", jsonEscape(describe(st, *input, name)).c_str());
        out::print("  \"images\": [");
        for (std::size_t i = 0; i < info.images.size(); ++i) {
            const auto& im = info.images[i];
            out::print("%s\n    {\"index\": %zu, \"offset\": %llu, \"width\": %u, \"height\": %u, \"bpp\": %u, "
                        "\"format_byte\": %u, \"flags_byte\": %u, \"grayscale\": %s, \"palette\": %s, "
                        "\"method\": \"%s\", \"plan\": \"%s\", \"payload_bytes\": %u, \"extra_tag\": %s, "
                        "\"cut\": %s}",
                        i ? "," : "", i, static_cast<unsigned long long>(im.offset), im.width, im.height,
                        im.formatByte & 0x3Fu, im.formatByte, im.flagsByte, (im.formatByte & 0x40) ? "true" : "false",
                        (im.formatByte & 0x80) ? "true" : "false", im.method.c_str(), jsonEscape(im.plan).c_str(),
                        im.payloadSize, im.hasExtra ? std::to_string(im.extraTag).c_str() : "null",
                        cut(im) ? "true" : "false");
        }
        out::print("%s]\n}", info.images.empty() ? "" : "\n  ");
    } else {
        out::print("%s: %llu bytes, %zu block(s), %zu image(s), %zu skip block(s)\n", name.c_str(),
                   static_cast<unsigned long long>(size), info.blocks, info.images.size(), info.skipBlocks);
        for (std::size_t i = 0; i < info.images.size(); ++i) {
            const auto& im = info.images[i];
            std::string kind = (im.formatByte & 0x80) ? " palette" : (im.formatByte & 0x40) ? " gray" : "";
            out::print("  #%zu  %ux%u  %u bpp%s  %s  payload %u bytes  flags 0x%02X%s%s\n", i, im.width, im.height,
                        im.formatByte & 0x3Fu, kind.c_str(), im.method.c_str(), im.payloadSize, im.flagsByte,
                        im.plan.empty() ? "" : "  plan: ", im.plan.c_str());
            if (im.hasExtra)
                out::print("      extra record: tag %u, %u bytes%s\n", im.extraTag, im.extraLength,
                            im.extraTag == 256 ? " (archived raw image)" : "");
            if (cut(im))
                out::print("      payload cut: the block ends at byte %llu, the file at %llu\n",
                           static_cast<unsigned long long>(im.end), static_cast<unsigned long long>(size));
        }
        if (!st) out::print("  error: %s\n", describe(st, *input, name).c_str());
    }
    return st ? kExitOk : exitForStatus(st);
}

int cmdInfo(const Args& a) {
    int code = 0;
    if (!needArchives(a, code)) return code;
    const bool many = a.positional.size() > 1;
    if (a.json && many) out::print("[\n");
    int worst = kExitOk;
    std::size_t images = 0, bad = 0;
    for (std::size_t k = 0; k < a.positional.size(); ++k) {
        const int r = infoArchive(a, a.positional[k], k == 0, images);
        if (r != kExitOk) ++bad;
        worst = std::max(worst, r);
    }
    if (a.json) out::print(many ? "\n]\n" : "\n");
    else if (many) out::print("%zu archive(s), %zu image(s), %zu not valid\n", a.positional.size(), images, bad);
    return worst;
}

// Verifies one archive; returns its exit code and counts its images.
int verifyArchive(const Args& a, const std::string& name, bool first, std::size_t& images, std::size_t& failedImages) {
    int code = 0;
    const auto jsonRefusal = [&](const std::string& why) {
        if (!a.json) return;
        out::print("%s{\n", first ? "" : ",\n");
        printJsonFile(name, "  ");
        out::print("  \"valid\": false,\n  \"error\": \"%s\",\n  \"images\": []\n}", jsonEscape(why).c_str());
    };
    const auto input = openArchive(name, a.memoryCap, code);
    if (!input) {
        jsonRefusal("cannot read");
        return code;
    }
    // A bad block anywhere refuses the archive, as extraction and the
    // viewer refuse it, before any image is decoded.
    tqv::ArchiveInfo info;
    tqv::Status whole = input->inspect(&info);
    if (whole) whole = input->openImages(a.memoryCap);
    if (!whole) {
        err(name + ": " + describe(whole, *input, name));
        jsonRefusal(describe(whole, *input, name));
        return exitForStatus(whole);
    }
    // Each image decodes on its own, in parallel within the memory cap;
    // only its status is kept. A block cut by the end of the file is found
    // from the headers, before anything is allocated for it.
    const std::size_t cut = firstCut(info, input->size());
    std::vector<tqv::Status> results;
    tqv::tool::runInOrder<tqv::Status>(
        info.images.size(), a.threads, a.memoryCap, [&](std::size_t i) { return decodeCost(info.images[i]); },
        [&](std::size_t i) {
            if (i >= cut) return kCutShort;
            tqv::DisplayImage shown;
            return input->decode(i, tqv::tool::naturalLayout(info.images[i]), &shown);
        },
        [&](std::size_t, tqv::Status& st) {
            results.push_back(std::move(st));
            return true;
        });
    std::size_t failures = 0;
    for (const auto& r : results) failures += r.ok() ? 0 : 1;
    images += results.size();
    failedImages += failures;
    if (a.json) {
        out::print("%s{\n", first ? "" : ",\n");
        printJsonFile(name, "  ");
        out::print("  \"valid\": %s,\n  \"failed\": %zu,\n  \"images\": [", failures ? "false" : "true", failures);
        for (std::size_t i = 0; i < results.size(); ++i) {
            out::print("%s\n    {\"index\": %zu, \"ok\": %s", i ? "," : "", i, results[i].ok() ? "true" : "false");
            if (!results[i].ok()) out::print(", \"error\": \"%s\"", jsonEscape(results[i].message).c_str());
            out::print("}");
        }
        out::print("%s]\n}", results.empty() ? "" : "\n  ");
    } else {
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (!results[i].ok()) out::print("image %zu: %s\n", i, results[i].message.c_str());
            else if (!quiet) out::print("image %zu: OK\n", i);
        }
        if (results.empty()) out::print("%s: no images\n", name.c_str());
        else out::print("%s: %zu image(s), %zu failed\n", name.c_str(), results.size(), failures);
    }
    if (results.empty()) return kExitBadInput;
    return failures ? kExitDecode : kExitOk;
}

int cmdVerify(const Args& a) {
    int code = 0;
    if (!needArchives(a, code)) return code;
    const bool many = a.positional.size() > 1;
    if (a.json && many) out::print("[\n");
    int worst = kExitOk;
    std::size_t images = 0, failedImages = 0, bad = 0;
    for (std::size_t k = 0; k < a.positional.size(); ++k) {
        const int r = verifyArchive(a, a.positional[k], k == 0, images, failedImages);
        if (r != kExitOk) ++bad;
        worst = std::max(worst, r);
    }
    if (a.json) out::print(many ? "\n]\n" : "\n");
    else if (many)
        out::print("%zu archive(s), %zu image(s), %zu failed, %zu archive(s) not good\n", a.positional.size(), images,
                   failedImages, bad);
    return worst;
}

const std::vector<Command>& commands() {
    using tqv::tool::OptionSpec;
    static const std::vector<Command> table = {
        {"pack",
         "Usage: tqv pack [options] IMAGE... -o ARCHIVE.tqv\n"
         "Codes BMP, PNG, PGM and PPM images, in the order given, into one archive.\n"
         "\n"
         "  -o, --output=FILE    the archive to write ('-' for standard output)\n"
         "  -m, --method=M       auto (default: every method and a searched channel plan,\n"
         "                       the smallest kept), stored, context, match, mode1, mode2\n"
         "  --per-channel        code each colour channel with its own method\n"
         "  --remap-level=L      force the remap level 0..15 (default: found from the image)\n"
         "  --transforms=on|off  predict red and blue from green (default: tried)\n"
         "  --effort=N           1 (fastest) .. 9 (smallest), default 7\n"
         "  --decode-speed=P     keep a method slower to decode only when it saves more\n"
         "                       than P % over the best faster one\n"
         "  --reduce-depth       take 16-bit PNG/PGM/PPM images by keeping the high byte of\n"
         "                       each sample (lossy: the low byte is dropped)\n"
         "  -f, --force          overwrite an existing archive; write to a terminal\n",
         {{"output", 'o', true, kOptOutput},
          {"method", 'm', true, kOptMethod},
          {"per-channel", 0, false, kOptPerChannel},
          {"remap-level", 0, true, kOptRemapLevel},
          {"transforms", 0, true, kOptTransforms},
          {"effort", 0, true, kOptEffort},
          {"decode-speed", 0, true, kOptDecodeSpeed},
          {"reduce-depth", 0, false, kOptReduceDepth},
          {"force", 'f', false, kOptForce}},
         cmdPack},
        {"extract",
         "Usage: tqv extract [options] ARCHIVE...\n"
         "Writes the images of each archive as files NAME.INDEX.EXT, the index padded to\n"
         "the width of the image count; one image to a file; or images to standard output.\n"
         "\n"
         "  -o, --output=PATH    the output folder (default: the current one); with one\n"
         "                       image chosen, a file (format from its extension);\n"
         "                       '-' for standard output (several images: a stream)\n"
         "  --format=F           bmp: the files the viewer's E command writes (default),\n"
         "                       png, pam (Netpbm with alpha; default for standard\n"
         "                       output), pnm (PGM/PPM, alpha dropped)\n"
         "  --index=N            only image N (from 0)\n"
         "  --images=LIST        only the images of LIST, such as 0-3,7 or 5-\n"
         "  --name=PATTERN       file names: %n archive name, %i index, %c image count,\n"
         "                       %e extension, %% a percent sign (default %n.%i.%e)\n"
         "  --subdirs            each archive's files in a folder DIR/NAME/\n"
         "  -f, --force          overwrite existing files; write to a terminal\n"
         "  --skip-existing      leave existing files alone and go on\n",
         {{"output", 'o', true, kOptOutput},
          {"format", 0, true, kOptFormat},
          {"index", 0, true, kOptIndex},
          {"images", 0, true, kOptImages},
          {"name", 0, true, kOptName},
          {"subdirs", 0, false, kOptSubdirs},
          {"force", 'f', false, kOptForce},
          {"skip-existing", 0, false, kOptSkipExisting}},
         cmdExtract},
        {"info",
         "Usage: tqv info [--json] ARCHIVE...\n"
         "Lists the blocks and images of each archive from their headers, without\n"
         "decoding; an image whose payload runs past the end of the file is marked.\n"
         "\n"
         "  --json               machine-readable output (an array for several archives)\n",
         {{"json", 0, false, kOptJson}},
         cmdInfo},
        {"verify",
         "Usage: tqv verify [--json] ARCHIVE...\n"
         "Decodes every image of each archive and reports each one.\n"
         "\n"
         "  --json               machine-readable output (an array for several archives)\n",
         {{"json", 0, false, kOptJson}},
         cmdVerify},
    };
    return table;
}

const Command* findCommand(const std::string& name) {
    for (const auto& c : commands())
        if (name == c.name) return &c;
    return nullptr;
}

int run(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help" || (cmd == "help" && argc == 2)) {
        out::print("%s", kUsage);
        return kExitOk;
    }
    if (cmd == "help") {
        const Command* c = findCommand(argv[2]);
        if (!c || argc > 3) {
            err("help: no command '" + std::string(argv[2]) + "' (pack, extract, info, verify)");
            return kExitUsage;
        }
        printCommandHelp(stdout, *c);
        return kExitOk;
    }
    if (cmd == "-V" || cmd == "--version") {
        out::print("tqv %s\n", tqv::versionString());
        return kExitOk;
    }
    const Command* c = findCommand(cmd);
    if (!c) {
        err("unknown command '" + cmd + "' (see tqv --help)");
        return kExitUsage;
    }
    Args a;
    const int r = parseArgs(*c, std::vector<std::string>(argv + 2, argv + argc), a);
    if (r >= 0) return r;
    return c->run(a);
}

}  // namespace

int main(int argc, char** argv) {
    tqv::tool::installFileSafety();
#ifdef __GLIBC__
    // Blocks of a mebibyte and more (pixel areas, payloads, tables) are
    // mapped on their own and given back to the system when freed, instead
    // of staying in the heap of the thread that used them: the process then
    // holds what the images in flight hold, which the memory cap bounds.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    int code;
    try {
        code = run(argc, argv);
    } catch (const std::bad_alloc&) {
        // Whatever was being written is removed with its OutputFile.
        err("Out of memory!");
        code = kExitMemory;
    }
    std::string why;
    if (!out::finish(why)) {
        err("standard output: " + why);
        if (code == kExitOk) code = kExitIo;
    }
    return code;
}
