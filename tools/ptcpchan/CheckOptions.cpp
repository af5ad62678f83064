#include "CheckOptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace PtcpCheck {

namespace {

bool parseNumber(const char* text, uint64_t low, uint64_t high, uint64_t& out) {
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

}  // namespace

bool parseOptions(int argc, char** argv, CheckOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        if (strcmp(name, "--verbose") == 0) {
            options.verbose = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "%s needs a value\n", name);
            return false;
        }
        const char* value = argv[++i];
        uint64_t number = 0;
        bool ok = true;
        if (strcmp(name, "--role") == 0) {
            options.role = value;
            ok = options.role == "listen" || options.role == "connect";
        } else if (strcmp(name, "--bytes") == 0) {
            ok = parseNumber(value, 1, 1ull << 34, options.bytes);
        } else if (strcmp(name, "--packet") == 0) {
            ok = parseNumber(value, 1, 65000, number);
            options.packetSize = static_cast<size_t>(number);
        } else if (strcmp(name, "--silence-ms") == 0) {
            ok = parseNumber(value, 0, 600000, number);
            options.silenceMs = static_cast<uint32_t>(number);
        } else if (strcmp(name, "--limit-ms") == 0) {
            ok = parseNumber(value, 1, 3600000, options.limitMs);
        } else {
            fprintf(stderr, "unknown option %s\n", name);
            return false;
        }
        if (!ok) {
            fprintf(stderr, "bad value for %s: %s\n", name, value);
            return false;
        }
    }
    return true;
}

}  // namespace PtcpCheck
