// Command-line options in the conventions of getopt_long: `--name=value` and
// `--name value`, a unique start of a long name standing for it, short
// options bundled (`-vf`) with a value attached (`-j4`) or following (`-j 4`),
// `--` ending the options, a lone `-` an operand (standard input or output),
// and options and operands in any order.
#pragma once

#include <string>
#include <vector>

namespace tqv::tool {

struct OptionSpec {
    const char* longName;  // without the dashes
    char shortName;        // 0 when there is none
    bool takesValue;
    int id;                // reported back in ParsedOption
};

struct ParsedOption {
    int id = 0;
    std::string spelling;  // as written: "--threads", "-j"
    std::string value;
};

struct ParsedArgs {
    std::vector<ParsedOption> options;  // in command-line order
    std::vector<std::string> operands;
};

// Parses `args` (the words after the command). False, with `error` in the
// words getopt uses ("unrecognized option '--method'", "option requires an
// argument -- 'o'"), when a word is not an option of `specs`.
bool parseOptions(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs& out,
                  std::string& error);

}  // namespace tqv::tool
