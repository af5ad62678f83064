/*
 * Checks the environment against a table of required variables and words one problem for each that
 * does not fit. Only the length is compared, not the content.
 */
#include "Settings.h"

#include <cstdlib>
#include <cstring>

namespace pellixmap {

namespace {

struct Setting {
    const char* name;
    size_t length;
    const char* command;  // the command that needs it; "" every command
    int proto;            // the dialect that needs it; -1 every dialect
    const char* without;  // what fails without it
};

// A new requirement needs just a row here. Two rows may share their last text, since each variable
// is reported by itself.
const Setting kSettings[] = {
    {"PELLIX_SIGNAL_KEY_MODE2", 16, "", 2, "the dialect-2 login cannot be enciphered (--proto 2)"},
    {"PELLIX_LOCALADDR_IV", 16, "map", -1,
     "this host's local addresses and the device password proof cannot be enciphered, so every link request fails"},
    {"PELLIX_DEVINFO_KEY", 32, "info", -1, "the device information cannot be deciphered"},
    {"PELLIX_DEVINFO_IV", 16, "info", -1, "the device information cannot be deciphered"},
};

}  // namespace

std::vector<std::string> settingProblems(const std::string& command, int proto)
{
    std::vector<std::string> problems;
    for (const Setting& s : kSettings) {
        // Both conditions must fit for a row to count. For "map" with proto 0, the first row drops
        // out by dialect and the info rows by command, leaving PELLIX_LOCALADDR_IV.
        if ((*s.command != '\0' && command != s.command) || (s.proto >= 0 && proto != s.proto)) continue;
        const char* value = std::getenv(s.name);
        // Unset and empty both give 0, and both are reported as not set.
        const size_t has = value != nullptr ? std::strlen(value) : 0;
        if (has == s.length) continue;
        const std::string needs = std::to_string(s.length);
        problems.push_back(std::string(s.name) +
                           (has == 0 ? " is not set (" + needs + " characters)"
                                     : " has " + std::to_string(has) + " characters; it needs " + needs) +
                           ": " + s.without);
    }
    return problems;
}

}  // namespace pellixmap
