// tqv verify: decodes every image of archives and reports each one.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/command.h"
#include "tools/image_io.h"
#include "tools/json_text.h"
#include "tools/ordered_jobs.h"
#include "tools/safe_file.h"

namespace tqv::tool {

namespace {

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
    ArchiveInfo info;
    Status whole = input->inspect(&info);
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
    std::vector<Status> results;
    runInOrder<Status>(
        info.images.size(), a.threads, a.memoryCap, [&](std::size_t i) { return decodeCost(info.images[i]); },
        [&](std::size_t i) {
            if (i >= cut) return kCutShort;
            DisplayImage shown;
            return input->decode(i, naturalLayout(info.images[i]), &shown);
        },
        [&](std::size_t, Status& st) {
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
            else if (!a.quiet) out::print("image %zu: OK\n", i);
        }
        if (results.empty()) out::print("%s: no images\n", name.c_str());
        else out::print("%s: %zu image(s), %zu failed\n", name.c_str(), results.size(), failures);
    }
    if (results.empty()) return kExitBadInput;
    return failures ? kExitDecode : kExitOk;
}

int cmdVerify(const Args& a) {
    std::size_t images = 0, failedImages = 0, bad = 0;
    const int worst = eachArchive(
        a, [&](const std::string& name, bool first) { return verifyArchive(a, name, first, images, failedImages); },
        bad);
    if (!a.json && a.positional.size() > 1)
        out::print("%zu archive(s), %zu image(s), %zu failed, %zu archive(s) not good\n", a.positional.size(), images,
                   failedImages, bad);
    return worst;
}

}  // namespace

const Command& verifyCommand() {
    static const Command command = {
        "verify",
        "Usage: tqv verify [--json] ARCHIVE...\n"
        "Decodes every image of each archive and reports each one.\n"
        "\n"
        "  --json               machine-readable output (an array for several archives)\n",
        {{"json", 0, false, kOptJson}},
        cmdVerify};
    return command;
}

}  // namespace tqv::tool
