// ISO-8601 times of the Date header and the WSSE Created field: any text goes
// through parseIsoTime; a moment written by formatIsoTime in one of several
// zones (whole, half and quarter hours, east and west, with daylight saving)
// reads back as the same moment.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "FuzzSupport.h"
#include "P2PSDK/IsoTime.h"

using namespace Vornex::Tou;

namespace {

// POSIX zone rules need no time zone database.
const char* const kZones[] = {"UTC0", "CST-8", "NST+3:30", "NPT-5:45", "LINT-14",
                              "HST+10", "CET-1CEST,M3.5.0,M10.5.0/3", "AEST-10AEDT,M10.1.0,M4.1.0/3"};

void useZone(unsigned index)
{
    static unsigned current = ~0u;
    index %= sizeof kZones / sizeof kZones[0];
    if (index == current) return;
    setenv("TZ", kZones[index], 1);
    tzset();
    current = index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256) return 0;
    vxfuzz::Input in(data, size);
    useZone(in.byte());
    // Two days inside both ends, so every zone's local year stays 1970..9999.
    const int64_t first = 2 * 86400, last = 253402300799LL - 2 * 86400;
    uint64_t raw = (static_cast<uint64_t>(in.u32()) << 32) | in.u32();
    int64_t moment = first + static_cast<int64_t>(raw % static_cast<uint64_t>(last - first + 1));

    char text[32];
    int written = formatIsoTime(text, sizeof text, moment);
    VX_FUZZ_CHECK(written > 0 && written < static_cast<int>(sizeof text));
    VX_FUZZ_CHECK(static_cast<size_t>(written) == std::strlen(text));
    VX_FUZZ_CHECK(parseIsoTime(text) == moment);

    std::string any = in.rest();
    parseIsoTime(any.c_str());
    char small[8];
    formatIsoTime(small, static_cast<int>(in.byte() % sizeof small), moment);
    return 0;
}
