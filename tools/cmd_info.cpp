// tqv info: lists the blocks and images of archives from their headers alone.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/command.h"
#include "tools/json_text.h"
#include "tools/safe_file.h"

namespace tqv::tool {

namespace {

// Lists one archive; returns its exit code and counts its images.
int infoArchive(const Args& a, const std::string& name, bool first, std::size_t& images) {
    // openArchive sets this only when it fails, after putting the reason on standard error; that
    // code is then handed back unchanged.
    int code = 0;
    const auto input = openArchive(name, a.memoryCap, code);
    if (!input) {
        // An unreadable archive still gets its own JSON object, so the array eachArchive opens for
        // several archives keeps an entry for it. The comma goes before each object but the first,
        // and the closing newline is left to eachArchive.
        if (a.json)
            out::print("%s{\n  \"file\": \"%s\",\n  \"valid\": false,\n  \"error\": \"cannot read\"\n}", first ? "" : ",\n",
                       jsonEscape(name).c_str());
        return code;
    }
    // Only the block headers are read, never the payloads.
    ArchiveInfo info;
    Status st = input->inspect(&info);
    const std::uint64_t size = input->size();
    // Added before the checks below, so the closing total also takes in the images of archives
    // found not valid.
    images += info.images.size();
    // The headers say how long each payload is: an image whose block runs
    // past the end of the file is cut, whatever its header claims.
    std::size_t firstCut = info.images.size();
    // firstCut starts at the image count, meaning none is cut, and the loop ends as soon as it
    // changes: of 3 images it goes from 3 to 1 when image 1 is the first to reach too far.
    for (std::size_t i = 0; i < info.images.size() && firstCut == info.images.size(); ++i)
        if (info.images[i].end > size) firstCut = i;
    // An error from inspect is kept; a cut is reported only when inspect found nothing wrong. Code
    // 3 becomes kExitBadInput in exitForStatus.
    if (st && firstCut < info.images.size())
        st = {3, "image " + std::to_string(firstCut) + ": the payload runs past the end of the file"};
    // An end equal to the size is whole: in a file of 1000 bytes, 1000 fits and 1001 is cut.
    const auto cut = [&](const ImageInfo& im) { return im.end > size; };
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
            // The low six bits of the format byte are the depth, 0x40 marks gray and 0x80 a
            // palette: 0x88 prints as bpp 8 with palette true. The string made by to_string lives
            // until the whole call ends, so its c_str stays valid while it is printed.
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
            // Palette is tested first, so an image with both bits set shows as palette here, while
            // the JSON gives the two flags apart.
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
    std::size_t images = 0, bad = 0;
    const int worst = eachArchive(
        a, [&](const std::string& name, bool first) { return infoArchive(a, name, first, images); }, bad);
    // Left out with --json, where a line after the closing bracket would spoil the document.
    if (!a.json && a.positional.size() > 1)
        out::print("%zu archive(s), %zu image(s), %zu not valid\n", a.positional.size(), images, bad);
    return worst;
}

}  // namespace

const Command& infoCommand() {
    // Built on the first call and kept for the whole run, since parseArgs stores its address in
    // Args.
    static const Command command = {
        "info",
        "Usage: tqv info [--json] ARCHIVE...\n"
        "Lists the blocks and images of each archive from their headers, without\n"
        "decoding; an image whose payload runs past the end of the file is marked.\n"
        "\n"
        "  --json               machine-readable output (an array for several archives)\n",
        {{"json", 0, false, kOptJson}},
        cmdInfo};
    return command;
}

}  // namespace tqv::tool
