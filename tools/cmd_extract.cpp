// tqv extract: writes the images of archives as files, or to standard output.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tools/command.h"
#include "tools/image_io.h"
#include "tools/netpbm_writer.h"
#include "tools/ordered_jobs.h"
#include "tools/safe_file.h"

namespace tqv::tool {

namespace {

namespace fs = std::filesystem;

std::string stemOf(const std::string& path) {
    if (path == "-") return "stdin";
    return fs::path(path).stem().string();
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

// An image that fails is named: the images before it have been written.
int reportFailure(const std::string& path, const ArchiveInput& input, const Status& st, std::size_t image) {
    const bool counted = st.code != 3 && st.code != 8;
    err(path + ": " + (counted ? "image " + std::to_string(image) + ": " : "") + describe(st, input, path));
    return exitForStatus(st);
}

// The images of an archive of `count` to extract, in archive order: all, or
// those --index or --images name; a one-file target that they do not fit
// turns into a folder or is refused. Returns an exit code, or -1 to go on.
int chooseImages(const Args& a, ExtractPlan& plan, const std::string& path, std::size_t count,
                 std::vector<std::size_t>& chosen) {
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
    return -1;
}

// Writes the files of one archive's images where the plan says, in the order
// they come: names them, makes their folder once the archive has been found
// good, leaves existing files alone where asked, counts them and moves the
// progress bar.
class ImageWriter {
public:
    ImageWriter(const Args& a, const ExtractPlan& plan, const std::string& path, std::size_t count,
                std::size_t chosen, ExtractTally& tally)
        : a_(a),
          plan_(plan),
          stem_(stemOf(path)),
          dir_(a.subdirs ? plan.dir / stem_ : plan.dir),
          count_(count),
          tally_(tally),
          progress_(chosen, a.quiet) {}

    // Writes image i's file (with `extension`); false when it cannot, the
    // exit code then in result().
    bool write(std::size_t i, const std::vector<std::uint8_t>& file, const std::string& extension) {
        return write(i, file.data(), file.size(), extension);
    }
    bool write(std::size_t i, const std::uint8_t* file, std::size_t size, const std::string& extension) {
        ++done_;
        if (plan_.target == ExtractPlan::Stdout) {
            out::write(file, size);
            ++tally_.written;
            return true;
        }
        std::string name = a_.output;
        if (plan_.target == ExtractPlan::Folder && !nameInFolder(i, extension, name)) return false;
        std::error_code ec;
        if (a_.skipExisting && fs::symlink_status(name, ec).type() != fs::file_type::not_found) {
            ++tally_.skipped;
            if (a_.verbose && !a_.quiet) std::fprintf(stderr, "tqv: %s exists, left alone\n", name.c_str());
            progress_.step(done_, fs::path(name).filename().string());
            return true;
        }
        std::string why;
        OutputFile f;
        if (!(f.open(name, a_.force, false, why) && f.write(file, size, why) && f.commit(why))) return refuse(name, why);
        ++tally_.written;
        progress_.step(done_, fs::path(name).filename().string());
        if (a_.verbose && !a_.quiet) out::print("%s\n", name.c_str());
        return true;
    }

    int result() const { return result_; }

private:
    // The name of image i's file in the folder, the folders it needs made.
    bool nameInFolder(std::size_t i, const std::string& extension, std::string& name) {
        std::string why;
        // The folder is made once the archive has been found good.
        if (!madeFolder_ && (!a_.output.empty() || a_.subdirs) && !makeFolders(dir_.string(), why))
            return refuse(dir_.string(), why);
        madeFolder_ = true;
        name = (dir_ / expandName(a_.namePattern, {stem_, i, count_, extension})).string();
        const fs::path parent = fs::path(name).parent_path();
        if (!parent.empty() && parent != dir_ && !makeFolders(parent.string(), why)) return refuse(parent.string(), why);
        return true;
    }

    bool refuse(const std::string& what, const std::string& why) {
        err(what + ": " + why);
        result_ = kExitIo;
        return false;
    }

    const Args& a_;
    const ExtractPlan& plan_;
    const std::string stem_;
    const fs::path dir_;
    const std::size_t count_;  // the archive's images, for the names
    ExtractTally& tally_;
    Progress progress_;
    std::size_t done_ = 0;
    bool madeFolder_ = false;
    int result_ = kExitOk;
};

// The library's BMP pipeline keeps up to four images per thread in flight:
// as many threads as the memory cap holds four of the largest. Before a cut
// image one thread works, stopping right before it, so that nothing decodes
// into it.
DecodeOptions decodeOptionsFor(const Args& a, const ArchiveInfo& info, std::size_t cut) {
    DecodeOptions opt;
    opt.memoryCap = a.memoryCap;
    std::uint64_t largest = 1;
    for (std::size_t i = 0; i < cut; ++i) largest = std::max(largest, decodeCost(info.images[i]));
    opt.threads = cut < info.images.size()
                      ? 1
                      : unsigned(std::clamp<std::uint64_t>(a.memoryCap / (4 * largest), 1, threadsOf(a)));
    return opt;
}

// One archive being extracted, as its steps share it.
struct Extraction {
    const Args& a;
    const ExtractPlan& plan;
    const std::string& path;
    ArchiveInput& input;
    const ArchiveInfo& info;
    const std::vector<std::size_t>& chosen;
    std::size_t cut;  // the first image whose block the end of the file cuts
    DecodeOptions opt;
    ImageWriter& writer;
};

// BMP files: each is written as soon as it is decoded, while the images
// after it still decode; a failing image stops the extraction there, and so
// does the last image chosen.
int extractBmp(const Extraction& x) {
    std::size_t next = 0;  // in `chosen`
    std::size_t reached = 0;
    Status st;
    if (x.cut > 0)
        st = x.input.eachBmp(
            [&](std::size_t i, std::size_t, std::vector<std::uint8_t>& bmp) {
                reached = i + 1;
                if (x.chosen[next] == i) {
                    if (!x.writer.write(i, bmp, "bmp")) return false;
                    if (++next == x.chosen.size()) return false;
                }
                return i + 1 < x.cut;
            },
            x.opt);
    if (st && x.writer.result() == kExitOk && next < x.chosen.size()) {
        st = kCutShort;
        reached = x.cut;
    }
    if (!st) return reportFailure(x.path, x.input, st, reached);
    return x.writer.result();
}

// The BMP file of image i, for an image PNG cannot hold.
Status bmpOf(const Extraction& x, std::size_t i, std::vector<std::uint8_t>& bmp) {
    return x.input.eachBmp(
        [&](std::size_t k, std::size_t, std::vector<std::uint8_t>& b) {
            if (k == i) bmp = std::move(b);
            return k < i;
        },
        x.opt);
}

// Image i as a file of the plan's other formats, made on a worker thread.
struct Shown {
    Status status;
    std::vector<std::uint8_t> file;
    FileBytes netpbm;  // a gray or RGB PAM or PNM file instead, when not empty
    std::string extension;
    bool empty = false;
};

// A PAM or PNM file: gray and RGB files hold the shown pixels as they are,
// decoded straight after the header.
void decodeNetpbm(const Extraction& x, std::size_t i, Shown& s) {
    const auto kind = x.plan.format == "pam" ? NetpbmKind::Pam : NetpbmKind::Pnm;
    const ImageInfo& im = x.info.images[i];
    DisplayLayout layout = netpbmLayout(im, kind);
    if (layout != DisplayLayout::Rgba8) {
        const std::string head = netpbmHeader(im.width, im.height, layout == DisplayLayout::Gray8 ? 1 : 3, kind);
        s.netpbm.assign(head.begin(), head.end());
        s.status = x.input.decodeAfter(i, layout, s.netpbm);
        if (!s.status) s.netpbm.clear();
    }
    if (layout == DisplayLayout::Rgba8 || s.status.code == kStatusInvalidArgument) {
        // The depth of an RGBA file follows the alpha seen; RGBA also takes
        // an image that the other layout does not fit.
        layout = DisplayLayout::Rgba8;
        DisplayImage shown;
        s.status = x.input.decode(i, layout, &shown);
        if (s.status) s.file = writeNetpbm(shown, kind);
    }
    if (s.status && x.plan.format == "pnm" && x.plan.target == ExtractPlan::Folder)
        s.extension = layout == DisplayLayout::Gray8 ? "pgm" : "ppm";
}

Shown decodeShown(const Extraction& x, std::size_t i) {
    Shown s;
    s.extension = x.plan.format;
    if (i >= x.cut) {
        s.status = kCutShort;
        return s;
    }
    if (x.plan.format == "pam" || x.plan.format == "pnm") {
        decodeNetpbm(x, i, s);
        return s;
    }
    DisplayImage shown;
    s.status = x.input.decode(i, naturalLayout(x.info.images[i]), &shown);
    if (!s.status) return s;
    s.empty = shown.width == 0 || shown.height == 0;
    if (!s.empty) s.file = writePng(shown);
    return s;
}

// The other formats: the images decode in parallel within the memory cap,
// each written once it and the ones before it are done.
int extractShown(const Extraction& x) {
    Status failure;
    std::size_t failedAt = 0;
    const auto fail = [&](const Status& st, std::size_t i) {
        failure = st;
        failedAt = i;
        return false;
    };
    runInOrder<Shown>(
        x.chosen.size(), x.a.threads, x.a.memoryCap,
        [&](std::size_t j) { return decodeCost(x.info.images[x.chosen[j]]); },
        [&](std::size_t j) { return decodeShown(x, x.chosen[j]); },
        [&](std::size_t j, Shown& s) {
            const std::size_t i = x.chosen[j];
            if (!s.status) return fail(s.status, i);
            if (!s.netpbm.empty()) return x.writer.write(i, s.netpbm.data(), s.netpbm.size(), s.extension);
            if (!s.empty) return x.writer.write(i, s.file, s.extension);
            // PNG cannot hold an image without pixels: such an image is
            // written as the viewer's BMP file, as BMP extraction writes it.
            std::vector<std::uint8_t> bmp;
            const Status bs = bmpOf(x, i, bmp);
            if (!bs) return fail(bs, i);
            std::fprintf(stderr, "tqv: %s: image %zu has no pixels; written as BMP (PNG cannot hold it)\n",
                         x.path.c_str(), i);
            return x.writer.write(i, bmp, "bmp");
        });
    if (!failure) return reportFailure(x.path, x.input, failure, failedAt);
    return x.writer.result();
}

// Extracts the chosen images of one archive; returns its exit code.
int extractArchive(const Args& a, ExtractPlan plan, const std::string& path, ExtractTally& tally) {
    int code = 0;
    const auto input = openArchive(path, a.memoryCap, code);
    if (!input) return code;
    // Only the block headers are read here; each payload when its image is.
    ArchiveInfo info;
    Status whole = input->inspect(&info);
    if (whole) whole = input->openImages(a.memoryCap);
    if (!whole) return reportFailure(path, *input, whole, 0);
    std::vector<std::size_t> chosen;
    if (const int r = chooseImages(a, plan, path, info.images.size(), chosen); r >= 0) return r;
    ImageWriter writer(a, plan, path, info.images.size(), chosen.size(), tally);
    // An image block cut by the end of the file is found from the headers:
    // the images before it still come out, it is "Read error!".
    const std::size_t cut = firstCut(info, input->size());
    const Extraction x{a, plan, path, *input, info, chosen, cut, decodeOptionsFor(a, info, cut), writer};
    return plan.format == "bmp" ? extractBmp(x) : extractShown(x);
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
               a.positional.size() == 1 && !a.subdirs && a.namePattern == kDefaultNamePattern) {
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
        if (!namePatternHasIndex(a.namePattern)) {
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
    if (a.positional.size() > 1 && !a.quiet)
        std::fprintf(stderr, "tqv: %zu archive(s), %zu image(s) written, %zu left alone, %zu archive(s) failed\n",
                     a.positional.size(), tally.written, tally.skipped, failedArchives);
    else if (tally.skipped && !a.quiet)
        std::fprintf(stderr, "tqv: %zu file(s) existed and were left alone\n", tally.skipped);
    return worst;
}

}  // namespace

const Command& extractCommand() {
    static const Command command = {
        "extract",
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
        cmdExtract};
    return command;
}

}  // namespace tqv::tool
