/*
 * Sorts command-line words into options and operands, guided by a table of OptionSpec.
 * parseOptions walks the words once, left to right, looking names up with findLong or findShort;
 * an option's value may use up the following word as well. Values are not interpreted and repeats
 * are kept, which leaves their meaning to the caller. On failure, out still holds what was parsed
 * before the bad word.
 */
#include "tools/cli_options.h"

namespace tqv::tool {

namespace {

// The option a long name stands for: an exact match, else the only one the
// name starts. Sets `ambiguous` when several start with it.
const OptionSpec* findLong(const std::string& name, const std::vector<OptionSpec>& specs, bool& ambiguous) {
    const OptionSpec* found = nullptr;
    ambiguous = false;
    for (const auto& s : specs) {
        const std::string full = s.longName;
        // Wins even after `ambiguous` was set, so a name that also starts a longer one stays
        // usable. The caller reads the flag only when no spec is returned.
        if (full == name) return &s;
        if (full.compare(0, name.size(), name) == 0) {
            // With "force" and "format" in the table, --for fits both, while --form fits only
            // "format".
            if (found) ambiguous = true;
            found = &s;
        }
    }
    return ambiguous ? nullptr : found;
}

const OptionSpec* findShort(char c, const std::vector<OptionSpec>& specs) {
    for (const auto& s : specs)
        if (s.shortName == c) return &s;
    return nullptr;
}

}  // namespace

bool parseOptions(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs& out,
                  std::string& error) {
    out = {};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // Has to come before the long-option branch, which would reject it as an empty name.
        if (word == "--") {
            out.operands.insert(out.operands.end(), args.begin() + std::ptrdiff_t(i) + 1, args.end());
            return true;
        }
        // Takes the empty word too, and ensures that word[1] exists below.
        if (word.size() < 2 || word[0] != '-') {
            out.operands.push_back(word);
            continue;
        }
        if (word[1] == '-') {
            const std::size_t eq = word.find('=');
            // For --index=3, eq is 7 and the name is the 5 characters from position 2. An empty
            // name, as in --=3, would start every option, so it is never looked up.
            const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            bool ambiguous = false;
            const OptionSpec* spec = name.empty() ? nullptr : findLong(name, specs, ambiguous);
            if (!spec) {
                error = std::string(ambiguous ? "option is ambiguous '" : "unrecognized option '") +
                        word.substr(0, eq) + "'";
                return false;
            }
            // Spelled from the table: --form is reported as --format.
            ParsedOption o{spec->id, std::string("--") + spec->longName, {}};
            if (eq != std::string::npos) {
                if (!spec->takesValue) {
                    error = "option '" + o.spelling + "' doesn't allow an argument";
                    return false;
                }
                o.value = word.substr(eq + 1);
            } else if (spec->takesValue) {
                if (i + 1 >= args.size()) {
                    error = "option '" + o.spelling + "' requires an argument";
                    return false;
                }
                // The next word is taken whatever it looks like, even "--" or one that begins with
                // a dash.
                o.value = args[++i];
            }
            out.options.push_back(std::move(o));
            continue;
        }
        // A bundle of short options; one that takes a value takes the rest of
        // the word, or else the next word.
        for (std::size_t k = 1; k < word.size(); ++k) {
            const OptionSpec* spec = findShort(word[k], specs);
            if (!spec) {
                error = std::string("invalid option -- '") + word[k] + "'";
                return false;
            }
            ParsedOption o{spec->id, std::string("-") + word[k], {}};
            if (spec->takesValue) {
                if (k + 1 < word.size()) {
                    o.value = word.substr(k + 1);
                } else if (i + 1 < args.size()) {
                    o.value = args[++i];
                } else {
                    error = std::string("option requires an argument -- '") + word[k] + "'";
                    return false;
                }
                out.options.push_back(std::move(o));
                // The rest of the word was the value: in -ofx, "fx" belongs to -o and must not be
                // read as options. In -fo out, f is stored first, then o takes "out".
                break;
            }
            out.options.push_back(std::move(o));
        }
    }
    return true;
}

}  // namespace tqv::tool
