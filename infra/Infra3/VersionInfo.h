#pragma once
// VersionInfo: the version record that a component reports about itself.

#include "Infra3/Time.h"

namespace Vornex {
namespace Infra {

struct VersionInfo {
    char name[32];  // at most 31 characters
    int majorVersion;
    int minorVersion;
    int revision;
    int sourceRevision;  // read from a revision text such as "$Rev: 812"
    CTime buildDate;     // year, month and day; the other fields 0

    // Fills the record. dateText has the compiler's build-date form
    // ("Oct 24 2025"); a month name that is not recognised gives month 13.
    VersionInfo& set(const char* name, int majorVersion, int minorVersion, int revision,
                     const char* revisionText, const char* dateText);
};

} // namespace Infra
} // namespace Vornex
