// tqv pack: codes images into one archive.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tools/command.h"
#include "tools/image_io.h"
#include "tools/input_source.h"
#include "tools/safe_file.h"

namespace tqv::tool {

namespace {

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

// The library's options from the command line's; false (with the message)
// for a method it does not name.
bool encodeOptionsOf(const Args& a, EncodeOptions& opt) {
    const std::pair<const char*, PackMethod> methods[] = {
        {"auto", PackMethod::Auto}, {"stored", PackMethod::Stored}, {"context", PackMethod::ContextModel},
        {"match", PackMethod::Match}, {"mode1", PackMethod::Mode1}, {"mode2", PackMethod::Mode2}};
    bool known = false;
    for (auto& [name, m] : methods)
        if (a.method == name) {
            opt.method = m;
            known = true;
        }
    if (!known) {
        err("unknown method '" + a.method + "' (auto, stored, context, match, mode1, mode2)");
        return false;
    }
    opt.perChannel = a.perChannel;
    opt.remapLevel = a.remapLevel;
    opt.effort = a.effort;
    opt.decodeSpeed = a.decodeSpeed;
    opt.transforms = a.transforms.empty() ? -1 : a.transforms == "on" ? 1 : 0;
    opt.threads = a.threads;
    opt.memoryCap = a.memoryCap;
    return true;
}

// Reads the images from a.positional[next] on into `group`: up to one image
// per thread, and no more pixels than a quarter of the memory cap, since the
// coder works on copies and trial decodes beside them. Returns an exit code
// when an image cannot be read, else -1.
int readGroup(const Args& a, std::size_t& next, std::vector<Picture>& group, std::size_t& rawBytes) {
    const unsigned threads = threadsOf(a);
    const std::uint64_t groupBytes = a.memoryCap / 4;
    std::uint64_t held = 0;
    while (next < a.positional.size() && group.size() < threads && (group.empty() || held < groupBytes)) {
        const std::string& path = a.positional[next];
        try {
            FileSource source(path);
            bool reduced = false;
            group.push_back(readImage(source, a.memoryCap, a.reduceDepth, &reduced));
            if (reduced && !a.quiet)
                std::fprintf(stderr, "tqv: %s: samples reduced to 8 bits, their high byte kept (lossy)\n",
                             path.c_str());
        } catch (const InputError& e) {
            err(path + ": " + e.message);
            return exitForInput(e);
        }
        held += group.back().pixels.size();
        rawBytes += group.back().pixels.size();
        ++next;
    }
    return -1;
}

// What -v says: each image's method and size (-vv: the notes of the search
// too), then the archive's.
void reportPacked(const Args& a, const std::vector<EncodeReport>& reports, std::size_t archiveBytes,
                  std::size_t rawBytes) {
    for (std::size_t i = 0; i < reports.size(); ++i) {
        std::fprintf(stderr, "%s: %s, %zu bytes\n", a.positional[i].c_str(), reports[i].method.c_str(),
                     reports[i].payloadBytes);
        if (a.verbose > 1)
            for (const auto& n : reports[i].notes) std::fprintf(stderr, "  %s\n", n.c_str());
    }
    std::fprintf(stderr, "%s: %zu image(s), %zu bytes (%.1f%% of %zu raw)\n", a.output.c_str(), a.positional.size(),
                 archiveBytes, rawBytes ? 100.0 * double(archiveBytes) / double(rawBytes) : 0.0, rawBytes);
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
    EncodeOptions opt;
    if (!encodeOptionsOf(a, opt)) return kExitUsage;
    // The output is made first, so that a folder that cannot take it is
    // found before any image is read or coded.
    const bool toStdout = a.output == "-";
    if (toStdout && refuseTerminal(a)) return kExitUsage;
    OutputFile file;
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
    // after the other).
    std::size_t rawBytes = 0, archiveBytes = 0, next = 0;
    std::vector<EncodeReport> reports;
    Progress progress(a.positional.size(), a.quiet);
    while (next < a.positional.size()) {
        std::vector<Picture> group;
        const std::size_t first = next;
        if (const int r = readGroup(a, next, group, rawBytes); r >= 0) return r;
        if (progress.on)
            opt.progress = [&, first](std::size_t done, std::size_t) {
                progress.step(first + done, a.positional[first + done - 1]);
            };
        std::vector<std::uint8_t> archive;
        std::vector<EncodeReport> groupReports;
        const Status st = encodeArchive(group, opt, &archive, &groupReports);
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
    if (a.verbose && !a.quiet) reportPacked(a, reports, archiveBytes, rawBytes);
    return kExitOk;
}

}  // namespace

const Command& packCommand() {
    static const Command command = {
        "pack",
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
        cmdPack};
    return command;
}

}  // namespace tqv::tool
