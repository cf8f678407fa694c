// tqv: create, inspect, verify and extract TQV lossless image archives.
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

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
#include "tools/image_io.h"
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

const char* kUsage =
    "Usage: tqv COMMAND [options] ...\n"
    "\n"
    "Commands:\n"
    "  pack IMAGE... -o ARCHIVE.tqv   create an archive from BMP, PNG, PGM or PPM images\n"
    "  extract ARCHIVE [-o DIR]       write every image as NAME.<index>.bmp (or .png)\n"
    "  info ARCHIVE                   list blocks and images without decoding\n"
    "  verify ARCHIVE                 decode everything and report each image\n"
    "\n"
    "Common options:\n"
    "  -h, --help           this text        --version        print the version\n"
    "  -v, --verbose        say more         -j, --threads N  worker threads (default: all cores)\n"
    "  --memory-cap MIB     memory the whole run may use (default 4096)\n"
    "\n"
    "pack options:\n"
    "  -o FILE              the archive to write ('-' for standard output)\n"
    "  --method M           auto (default: every method and a searched channel plan,\n"
    "                       the smallest kept), stored, context, match, mode1, mode2\n"
    "  --per-channel        code each colour channel with its own method\n"
    "  --remap-level L      force the remap level 0..15 (default: found from the image)\n"
    "  --transforms on|off  predict red and blue from green (default: tried)\n"
    "  -f, --force          overwrite an existing archive\n"
    "\n"
    "extract options:\n"
    "  -o DIR               output folder (default: the current one)\n"
    "  --format bmp|png     bmp: the files the viewer's E command writes (default)\n"
    "  -f, --force          overwrite existing files\n"
    "\n"
    "info options:\n"
    "  --json               machine-readable output\n"
    "\n"
    "ARCHIVE or IMAGE may be '-' for standard input.\n"
    "Exit codes: 0 success, 1 usage error, 2 file cannot be read or written,\n"
    "3 input image or archive cannot be used, 4 an image failed to decode,\n"
    "5 out of memory.\n";

void err(const std::string& msg) { std::fprintf(stderr, "tqv: %s\n", msg.c_str()); }

struct Progress {
    bool on = false;
    std::size_t total = 0;
    explicit Progress(std::size_t n) : on(isatty(2) && n > 1), total(n) {}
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

bool parseUnsigned(const std::string& s, unsigned long long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtoull(s.c_str(), &end, 10);
    return errno == 0 && end && *end == 0;
}

struct Args {
    std::vector<std::string> positional;
    std::string output;
    std::string method = "auto";
    std::string format = "bmp";
    std::string transforms;
    int remapLevel = -1;
    bool perChannel = false, force = false, json = false;
    unsigned threads = 0;
    std::uint64_t memoryCap = std::uint64_t(4) << 30;
};

// Returns an exit code, or -1 to go on.
int parseArgs(int argc, char** argv, Args& a) {
    for (int i = 2; i < argc; ++i) {
        std::string s = argv[i];
        auto value = [&](std::string& out) -> bool {
            if (i + 1 >= argc) {
                err("option " + s + " needs a value");
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        unsigned long long n = 0;
        if (s == "-h" || s == "--help") {
            out::print("%s", kUsage);
            return kExitOk;
        } else if (s == "-v" || s == "--verbose") {
            ++verbose;
        } else if (s == "-f" || s == "--force") {
            a.force = true;
        } else if (s == "--json") {
            a.json = true;
        } else if (s == "--per-channel") {
            a.perChannel = true;
        } else if (s == "-o") {
            if (!value(a.output)) return kExitUsage;
        } else if (s == "--method") {
            if (!value(a.method)) return kExitUsage;
        } else if (s == "--format") {
            if (!value(a.format)) return kExitUsage;
            if (a.format != "bmp" && a.format != "png") {
                err("--format takes bmp or png");
                return kExitUsage;
            }
        } else if (s == "--transforms") {
            if (!value(a.transforms)) return kExitUsage;
            if (a.transforms != "on" && a.transforms != "off") {
                err("--transforms takes on or off");
                return kExitUsage;
            }
        } else if (s == "--remap-level") {
            if (!value(v) || !parseUnsigned(v, n) || n > 15) {
                err("--remap-level takes a number from 0 to 15");
                return kExitUsage;
            }
            a.remapLevel = int(n);
        } else if (s == "-j" || s == "--threads") {
            if (!value(v) || !parseUnsigned(v, n) || n > 1024) {
                err("--threads takes a number");
                return kExitUsage;
            }
            a.threads = unsigned(n);
        } else if (s == "--memory-cap") {
            if (!value(v) || !parseUnsigned(v, n) || n == 0 || n > (1ull << 30)) {
                err("--memory-cap takes a size in MiB");
                return kExitUsage;
            }
            a.memoryCap = std::uint64_t(n) << 20;
        } else if (s.size() > 1 && s[0] == '-') {
            err("unknown option " + s + " (see tqv --help)");
            return kExitUsage;
        } else {
            a.positional.push_back(s);
        }
    }
    return -1;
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
    opt.transforms = a.transforms.empty() ? -1 : a.transforms == "on" ? 1 : 0;
    opt.threads = a.threads;
    opt.memoryCap = a.memoryCap;
    // The output is made first, so that a folder that cannot take it is
    // found before any image is read or coded.
    const bool toStdout = a.output == "-";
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
                group.push_back(tqv::tool::readImage(source, a.memoryCap));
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
    if (verbose) {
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

// The archive named on the command line, opened; nullptr (with the exit
// code set) when it cannot be.
std::unique_ptr<tqv::tool::ArchiveInput> openArchive(const Args& a, int& code) {
    if (a.positional.size() != 1) {
        err("expected exactly one archive (see tqv --help)");
        code = kExitUsage;
        return nullptr;
    }
    try {
        return std::make_unique<tqv::tool::ArchiveInput>(a.positional[0], a.memoryCap);
    } catch (const tqv::tool::InputError& e) {
        err(a.positional[0] + ": " + e.message);
        code = exitForInput(e);
        return nullptr;
    }
}

// A status's message with the archive named as the user named it where the
// library names it ("photos.tqv: bad file!", the viewer's words).
std::string describe(const tqv::Status& st, const tqv::tool::ArchiveInput& input, const std::string& path) {
    const std::string own = input.libraryName() + ": ";
    if (st.message.rfind(own, 0) == 0) return path + ": " + st.message.substr(own.size());
    return st.message;
}

// What decoding image `im` may take at most, as its header tells: the pixel
// area, its copy as the viewer shows it and its PNG, the payload, and the
// tables of its method (measured: mode-1 about 30 MiB beside 1.5 times the
// pixels, the context model 8 MiB beside twice the pixels, the others less).
// The images decoded at once are scheduled so that these add up to no more
// than the memory cap.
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

// The part of an image block the file does not hold: its payload cannot be
// read, so the image is refused before anything is allocated for it.
bool cutByTheEnd(const tqv::ImageInfo& im, std::uint64_t fileSize) {
    const int bpp = im.formatByte & 0x3F;
    const std::uint64_t end = im.offset + 20 + (im.hasExtra ? 8 + std::uint64_t(im.extraLength) : 0) + im.payloadSize +
                              ((im.formatByte & 0x80) && bpp <= 8 ? std::uint64_t(3) << bpp : 0);
    return end > fileSize;
}

const tqv::Status kCutShort{4, "Read error! (the image block runs past the end of the file)"};

// The archive listed and opened for decoding image by image: the statuses
// and handle the commands that decode share.
struct Decoding {
    tqv::ArchiveInfo info;
    tqv_archive* handle = nullptr;
    ~Decoding() { tqv_close(handle); }
};

// Lists and opens the archive; a bad one ends here with its message.
bool startDecoding(const tqv::tool::ArchiveInput& input, const Args& a, Decoding& d, int& code) {
    const std::string& path = a.positional[0];
    const tqv::Status listed = input.inspect(&d.info);
    if (!listed) {
        err(path + ": " + describe(listed, input, path));
        code = exitForStatus(listed);
        return false;
    }
    tqv_options options;
    tqv_options_init(&options);
    options.threads = 1;  // the images decode in parallel, each on one thread
    options.memory_cap = a.memoryCap;
    tqv_error e{};
    if (input.open(options, &d.handle, &e) != TQV_OK) {
        const tqv::Status st{e.code, e.message};
        err(path + ": " + describe(st, input, path));
        code = exitForStatus(st);
        return false;
    }
    return true;
}

// Decodes image i as the viewer shows it, in its natural layout.
tqv::Status decodeShown(const Decoding& d, std::uint64_t fileSize, std::size_t i, tqv_pixels* pixels) {
    if (cutByTheEnd(d.info.images[i], fileSize)) return kCutShort;
    tqv_image_info info{};
    tqv_error e{};
    if (tqv_get_image_info(d.handle, i, &info, &e) != TQV_OK || tqv_decode_alloc(d.handle, i, info.natural_layout, pixels, &e) != TQV_OK)
        return tqv::Status{e.code, e.message};
    return {};
}

int cmdExtract(const Args& a) {
    // Extraction writes several files, so standard output cannot take them.
    if (a.output == "-") {
        err("extract writes files into a folder; '-o -' is not one");
        return kExitUsage;
    }
    int code = 0;
    const auto input = openArchive(a, code);
    if (!input) return code;
    const std::string& path = a.positional[0];
    const fs::path dir = a.output.empty() ? fs::path(".") : fs::path(a.output);
    const std::string stem = stemOf(path);
    std::unique_ptr<Progress> progress;
    int result = kExitOk;
    std::size_t written = 0;
    // Writes file i (named with `extension`); false (with the exit code set) when it cannot.
    auto write = [&](std::size_t i, std::size_t count, const std::vector<std::uint8_t>& file,
                     const std::string& extension) {
        std::string why;
        if (!progress) {
            // The folder is made once the archive has been found good.
            if (!a.output.empty() && !tqv::tool::makeFolders(a.output, why)) {
                err(a.output + ": " + why);
                result = kExitIo;
                return false;
            }
            progress = std::make_unique<Progress>(count);
        }
        const fs::path name = dir / (stem + "." + std::to_string(i) + "." + extension);
        if (!tqv::tool::writeWholeFile(name.string(), file, a.force, why)) {
            err(name.string() + ": " + why);
            result = kExitIo;
            return false;
        }
        written = i + 1;
        progress->step(i + 1, name.filename().string());
        if (verbose) out::print("%s\n", name.string().c_str());
        return true;
    };
    // An image that fails is named: the images before it have been written.
    const auto failed = [&](const tqv::Status& st, std::size_t image) {
        const bool counted = st.code != 3 && st.code != 8;
        err(path + ": " + (counted ? "image " + std::to_string(image) + ": " : "") + describe(st, *input, path));
        return exitForStatus(st);
    };
    Decoding d;
    if (!startDecoding(*input, a, d, code)) return code;
    const std::size_t count = d.info.images.size();
    // An image block cut by the end of the file is found before anything is
    // decoded: the images before it still come out, none after it.
    std::size_t cut = 0;
    while (cut < count && !cutByTheEnd(d.info.images[cut], input->size())) ++cut;
    tqv::DecodeOptions opt;
    opt.memoryCap = a.memoryCap;
    // The library's BMP pipeline keeps up to four images per thread in
    // flight: as many threads as the memory cap holds four of the largest.
    std::uint64_t largest = 1;
    for (std::size_t i = 0; i < cut; ++i) largest = std::max(largest, decodeCost(d.info.images[i]));
    const unsigned all = a.threads ? a.threads : std::max(1u, std::thread::hardware_concurrency());
    const unsigned bmpThreads = unsigned(std::clamp<std::uint64_t>(a.memoryCap / (4 * largest), 1, all));
    // The BMP file of image i, as the viewer's E command writes it.
    const auto bmpOf = [&](std::size_t i, std::vector<std::uint8_t>& bmp) {
        opt.threads = bmpThreads;
        return input->eachBmp(
            [&](std::size_t k, std::size_t, std::vector<std::uint8_t>& b) {
                if (k == i) bmp = std::move(b);
                return k < i;
            },
            opt);
    };
    if (a.format == "bmp") {
        // Each file is written as soon as it is decoded, while the images
        // after it still decode; a failing image stops the extraction there.
        // One thread works up to a cut image, and stops right before it,
        // so that nothing decodes into it.
        opt.threads = cut < count ? 1 : bmpThreads;
        tqv::Status st;
        if (cut > 0)
            st = input->eachBmp(
                [&](std::size_t i, std::size_t, std::vector<std::uint8_t>& bmp) {
                    return write(i, count, bmp, "bmp") && i + 1 < cut;
                },
                opt);
        if (st && result == kExitOk && cut < count) st = kCutShort;
        if (!st) return failed(st, written);
        return result;
    }
    // PNG: the images decode in parallel within the memory cap, each written
    // once it and the ones before it are done.
    struct Shown {
        tqv::Status status;
        std::vector<std::uint8_t> png;
        bool empty = false;
    };
    const std::size_t wanted = std::min(count, cut + 1);
    tqv::Status failure;
    std::size_t failedAt = 0;
    tqv::tool::runInOrder<Shown>(
        wanted, a.threads, a.memoryCap, [&](std::size_t i) { return decodeCost(d.info.images[i]); },
        [&](std::size_t i) {
            Shown s;
            tqv_pixels pixels{};
            s.status = decodeShown(d, input->size(), i, &pixels);
            if (!s.status) return s;
            s.empty = pixels.width == 0 || pixels.height == 0;
            try {
                if (!s.empty) s.png = tqv::tool::writePng(pixels);
            } catch (...) {
                tqv_pixels_free(&pixels);
                throw;
            }
            tqv_pixels_free(&pixels);
            return s;
        },
        [&](std::size_t i, Shown& s) {
            if (!s.status) {
                failure = s.status;
                failedAt = i;
                return false;
            }
            if (!s.empty) return write(i, count, s.png, "png");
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
            return write(i, count, bmp, "bmp");
        });
    if (!failure) return failed(failure, failedAt);
    return result;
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

int cmdInfo(const Args& a) {
    int code = 0;
    const auto input = openArchive(a, code);
    if (!input) return code;
    // Only the block headers are read, never the payloads.
    tqv::ArchiveInfo info;
    const tqv::Status st = input->inspect(&info);
    const std::uint64_t bytes = input->size();
    if (a.json) {
        const std::string& name = a.positional[0];
        out::print("{\n  \"file\": \"%s\",\n", jsonEscape(name).c_str());
        if (!validUtf8(name)) out::print("  \"file_bytes\": \"%s\",\n", jsonBytes(name).c_str());
        out::print("  \"bytes\": %llu,\n  \"blocks\": %zu,\n  \"skip_blocks\": %zu,\n",
                   static_cast<unsigned long long>(bytes), info.blocks, info.skipBlocks);
        out::print("  \"valid\": %s,\n", st ? "true" : "false");
        if (!st) out::print("  \"error\": \"%s\",\n", jsonEscape(describe(st, *input, name)).c_str());
        out::print("  \"images\": [");
        for (std::size_t i = 0; i < info.images.size(); ++i) {
            const auto& im = info.images[i];
            out::print("%s\n    {\"index\": %zu, \"offset\": %llu, \"width\": %u, \"height\": %u, \"bpp\": %u, "
                        "\"format_byte\": %u, \"flags_byte\": %u, \"grayscale\": %s, \"palette\": %s, "
                        "\"method\": \"%s\", \"plan\": \"%s\", \"payload_bytes\": %u, \"extra_tag\": %s}",
                        i ? "," : "", i, static_cast<unsigned long long>(im.offset), im.width, im.height,
                        im.formatByte & 0x3Fu, im.formatByte, im.flagsByte, (im.formatByte & 0x40) ? "true" : "false",
                        (im.formatByte & 0x80) ? "true" : "false", im.method.c_str(), jsonEscape(im.plan).c_str(),
                        im.payloadSize, im.hasExtra ? std::to_string(im.extraTag).c_str() : "null");
        }
        out::print("%s]\n}\n", info.images.empty() ? "" : "\n  ");
    } else {
        out::print("%s: %llu bytes, %zu block(s), %zu image(s), %zu skip block(s)\n", a.positional[0].c_str(),
                   static_cast<unsigned long long>(bytes), info.blocks, info.images.size(), info.skipBlocks);
        for (std::size_t i = 0; i < info.images.size(); ++i) {
            const auto& im = info.images[i];
            std::string kind = (im.formatByte & 0x80) ? " palette" : (im.formatByte & 0x40) ? " gray" : "";
            out::print("  #%zu  %ux%u  %u bpp%s  %s  payload %u bytes  flags 0x%02X%s%s\n", i, im.width, im.height,
                        im.formatByte & 0x3Fu, kind.c_str(), im.method.c_str(), im.payloadSize, im.flagsByte,
                        im.plan.empty() ? "" : "  plan: ", im.plan.c_str());
            if (im.hasExtra)
                out::print("      extra record: tag %u, %u bytes%s\n", im.extraTag, im.extraLength,
                            im.extraTag == 256 ? " (archived raw image)" : "");
        }
        if (!st) out::print("  error: %s\n", describe(st, *input, a.positional[0]).c_str());
    }
    return st ? kExitOk : exitForStatus(st);
}

int cmdVerify(const Args& a) {
    int code = 0;
    const auto input = openArchive(a, code);
    if (!input) return code;
    // A bad block anywhere refuses the archive, as extraction and the
    // viewer refuse it, before any image is decoded.
    Decoding d;
    if (!startDecoding(*input, a, d, code)) return code;
    // Each image decodes on its own, in parallel within the memory cap, and
    // is reported in order; only its status is kept.
    const std::size_t count = d.info.images.size();
    std::size_t failures = 0;
    tqv::tool::runInOrder<tqv::Status>(
        count, a.threads, a.memoryCap, [&](std::size_t i) { return decodeCost(d.info.images[i]); },
        [&](std::size_t i) {
            tqv_pixels pixels{};
            const tqv::Status st = decodeShown(d, input->size(), i, &pixels);
            tqv_pixels_free(&pixels);
            return st;
        },
        [&](std::size_t i, tqv::Status& st) {
            if (st) {
                out::print("image %zu: OK\n", i);
            } else {
                ++failures;
                out::print("image %zu: %s\n", i, st.message.c_str());
            }
            return true;
        });
    out::print("%s: %zu image(s), %zu failed\n", a.positional[0].c_str(), count, failures);
    return failures ? kExitDecode : kExitOk;
}

int run(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        out::print("%s", kUsage);
        return kExitOk;
    }
    if (cmd == "--version") {
        out::print("tqv %s\n", tqv::versionString());
        return kExitOk;
    }
    Args a;
    int r = parseArgs(argc, argv, a);
    if (r >= 0) return r;
    if (cmd == "pack") return cmdPack(a);
    if (cmd == "extract") return cmdExtract(a);
    if (cmd == "info") return cmdInfo(a);
    if (cmd == "verify") return cmdVerify(a);
    err("unknown command '" + cmd + "' (see tqv --help)");
    return kExitUsage;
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
