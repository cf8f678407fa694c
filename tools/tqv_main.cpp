// tqv: create, inspect, verify and extract TQV lossless image archives.
// Each command is in a file of its own (tools/cmd_*.cpp); this one finds the
// command and runs it.
#include <cstdio>
#include <new>
#include <string>
#include <vector>
// After a C library header, which says whether this is glibc.
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "tools/command.h"
#include "tools/safe_file.h"
#include "tqv/tqv.h"

namespace tqv::tool {

namespace {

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

const std::vector<const Command*>& commands() {
    static const std::vector<const Command*> table = {&packCommand(), &extractCommand(), &infoCommand(),
                                                      &verifyCommand()};
    return table;
}

const Command* findCommand(const std::string& name) {
    for (const Command* c : commands())
        if (name == c->name) return c;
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

}  // namespace tqv::tool

int main(int argc, char** argv) {
    using namespace tqv::tool;
    installFileSafety();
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
