// tqv: create, inspect, verify and extract TQV lossless image archives.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <thread>
#include <string>
#include <vector>

#include "tools/image_io.h"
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
    "  --memory-cap MIB     refuse images needing more memory (default 4096)\n"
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
    "3 input image or archive cannot be used, 4 an image failed to decode.\n";

void err(const std::string& msg) { std::fprintf(stderr, "tqv: %s\n", msg.c_str()); }

bool readAll(const std::string& path, std::vector<std::uint8_t>& out, std::string& why) {
    std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!f) {
        why = tqv::tool::reasonOf("cannot open", errno);
        return false;
    }
    out.clear();
    // A file's size, where it has one, is read in one piece; the rest (a
    // pipe, a file that grew) in steps.
    std::error_code ec;
    const std::uintmax_t size = path == "-" ? 0 : fs::file_size(path, ec);
    if (!ec && size > 0) {
        out.resize(std::size_t(size));
        out.resize(std::fread(out.data(), 1, out.size(), f));
    }
    std::uint8_t buf[1 << 16];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    bool ok = !std::ferror(f);
    if (!ok) why = tqv::tool::reasonOf("cannot read", errno);
    if (f != stdin) std::fclose(f);
    return ok;
}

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

bool loadArchive(const Args& a, std::vector<std::uint8_t>& bytes, int& code) {
    if (a.positional.size() != 1) {
        err("expected exactly one archive (see tqv --help)");
        code = kExitUsage;
        return false;
    }
    std::string why;
    if (!readAll(a.positional[0], bytes, why)) {
        err(a.positional[0] + ": " + why);
        code = kExitIo;
        return false;
    }
    return true;
}

// A status's message with the archive named where the library says "archive"
// ("photos.tqv: bad file!", the viewer's words).
std::string describe(const tqv::Status& st, const std::string& path) {
    static const std::string kGeneric = "archive: ";
    if (st.code == 3 && st.message.rfind(kGeneric, 0) == 0) return path + ": " + st.message.substr(kGeneric.size());
    return st.message;
}

int cmdExtract(const Args& a) {
    // Extraction writes several files, so standard output cannot take them.
    if (a.output == "-") {
        err("extract writes files into a folder; '-o -' is not one");
        return kExitUsage;
    }
    std::vector<std::uint8_t> bytes;
    int code = 0;
    if (!loadArchive(a, bytes, code)) return code;
    const std::string& path = a.positional[0];
    tqv::DecodeOptions opt;
    opt.threads = a.threads;
    opt.memoryCap = a.memoryCap;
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
        err(path + ": " + (counted ? "image " + std::to_string(image) + ": " : "") + describe(st, path));
        return exitForStatus(st);
    };
    if (a.format == "bmp") {
        // Each file is written as soon as it is decoded, while the images
        // after it still decode; a failing image stops the extraction there.
        tqv::Status st = tqv::decodeArchiveToBmpEach(
            bytes,
            [&](std::size_t i, std::size_t count, std::vector<std::uint8_t>& bmp) { return write(i, count, bmp, "bmp"); },
            opt);
        if (!st) return failed(st, written);
        return result;
    }
    // One image at a time, each written before the next is decoded.
    tqv::ArchiveInfo info;
    const tqv::Status whole = tqv::inspectArchive(bytes, &info);
    if (!whole) return failed(whole, 0);
    const std::size_t count = info.images.size();
    for (std::size_t i = 0; i < count; ++i) {
        tqv::Picture picture;
        const tqv::Status st = tqv::decodeImage(bytes, i, &picture, opt);
        if (!st) return failed(st, i);
        if (picture.width == 0 || picture.height == 0) {
            // PNG cannot hold an image without pixels: such an image is
            // written as the viewer's BMP file, as BMP extraction writes it.
            std::vector<std::uint8_t> bmp;
            const tqv::Status bs = tqv::decodeArchiveToBmpEach(
                bytes,
                [&](std::size_t k, std::size_t, std::vector<std::uint8_t>& b) {
                    if (k == i) bmp = std::move(b);
                    return k < i;
                },
                opt);
            if (!bs) return failed(bs, i);
            std::fprintf(stderr, "tqv: %s: image %zu has no pixels; written as BMP (PNG cannot hold it)\n",
                         path.c_str(), i);
            if (!write(i, count, bmp, "bmp")) return result;
            continue;
        }
        std::vector<std::uint8_t> file;
        try {
            file = tqv::tool::writePng(picture);
        } catch (const tqv::tool::InputError& e) {
            err(path + ": image " + std::to_string(i) + ": " + e.message);
            return kExitBadInput;
        }
        if (!write(i, count, file, "png")) return result;
    }
    return kExitOk;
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
    std::vector<std::uint8_t> bytes;
    int code = 0;
    if (!loadArchive(a, bytes, code)) return code;
    tqv::ArchiveInfo info;
    tqv::Status st = tqv::inspectArchive(bytes, &info);
    if (a.json) {
        const std::string& name = a.positional[0];
        out::print("{\n  \"file\": \"%s\",\n", jsonEscape(name).c_str());
        if (!validUtf8(name)) out::print("  \"file_bytes\": \"%s\",\n", jsonBytes(name).c_str());
        out::print("  \"bytes\": %zu,\n  \"blocks\": %zu,\n  \"skip_blocks\": %zu,\n", bytes.size(), info.blocks,
                   info.skipBlocks);
        out::print("  \"valid\": %s,\n", st ? "true" : "false");
        if (!st) out::print("  \"error\": \"%s\",\n", jsonEscape(describe(st, name)).c_str());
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
        out::print("%s: %zu bytes, %zu block(s), %zu image(s), %zu skip block(s)\n", a.positional[0].c_str(),
                    bytes.size(), info.blocks, info.images.size(), info.skipBlocks);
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
        if (!st) out::print("  error: %s\n", describe(st, a.positional[0]).c_str());
    }
    return st ? kExitOk : exitForStatus(st);
}

int cmdVerify(const Args& a) {
    std::vector<std::uint8_t> bytes;
    int code = 0;
    if (!loadArchive(a, bytes, code)) return code;
    // A bad block anywhere refuses the archive, as extraction and the
    // viewer refuse it, before any image is decoded.
    tqv::ArchiveInfo info;
    const tqv::Status whole = tqv::inspectArchive(bytes, &info);
    if (!whole) {
        err(a.positional[0] + ": " + describe(whole, a.positional[0]));
        return exitForStatus(whole);
    }
    tqv::DecodeOptions opt;
    opt.threads = a.threads;
    opt.memoryCap = a.memoryCap;
    std::vector<tqv::Status> results = tqv::verifyArchive(bytes, opt);
    int failures = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i].ok()) {
            out::print("image %zu: OK\n", i);
        } else {
            ++failures;
            out::print("image %zu: %s\n", i, results[i].message.c_str());
        }
    }
    if (results.empty()) {
        out::print("%s: no images\n", a.positional[0].c_str());
        return kExitBadInput;
    }
    out::print("%s: %zu image(s), %d failed\n", a.positional[0].c_str(), results.size(), failures);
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
