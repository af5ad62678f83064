/*
 * Fills a component's version record from plain numbers and two texts, a revision mark and a build
 * date. Unreadable text is not reported as an error: it leaves defaults such as source revision 0
 * or month 13.
 */
#include "Infra3/VersionInfo.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Vornex {
namespace Infra {

namespace {

int readSourceRevision(const char* text) {
    if (text == nullptr) return 0;
    if (std::isdigit((unsigned char)text[0])) return std::atoi(text);
    // Skip leading letters, '$' and ':' and read the number after them.
    int value = 0;
    // %d skips blanks, so "$Rev: 812" gives 812; with no number after the prefix, value stays 0.
    std::sscanf(text, "%*[$a-zA-Z:]%d", &value);
    return value;
}

int readMonth(const char* date) {
    static const char* const names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (std::strncmp(date, names[i], 3) == 0) return i + 1;
    }
    return 13;
}

} // namespace

VersionInfo& VersionInfo::set(const char* componentName, int majorNumber, int minorNumber, int revisionNumber,
                              const char* revisionText, const char* dateText) {
    std::memset(name, 0, sizeof name);
    // The last byte keeps its 0 from the memset, so a longer name is cut but still terminated.
    if (componentName != nullptr) std::strncpy(name, componentName, sizeof name - 1);
    majorVersion = majorNumber;
    minorVersion = minorNumber;
    revision = revisionNumber;
    sourceRevision = readSourceRevision(revisionText);

    buildDate = CTime();
    buildDate.spare = 0;
    if (dateText == nullptr) dateText = "";
    buildDate.month = readMonth(dateText);
    // The length check keeps dateText + 3 inside the string; a shorter text skips the scan.
    if (std::strlen(dateText) >= 3) std::sscanf(dateText + 3, "%d %d", &buildDate.day, &buildDate.year);
    return *this;
}

} // namespace Infra
} // namespace Vornex
