// Version texts: every part read is the part's decimal value saturated at
// INT_MAX (never negative or wrapped), and compareVersion agrees with a
// comparison of the decimal texts themselves, is antisymmetric and reflexive.
#include <climits>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "P2PSDK/VersionCompare.h"

using namespace Vornex::Tou;

namespace {

// The parts of a version text as decimal texts without leading zeros, each
// saturated at INT_MAX; false for a character other than a digit or a dot.
bool decimalParts(const std::string& text, std::vector<std::string>& parts)
{
    parts.clear();
    for (char c : text)
        if (c != '.' && (c < '0' || c > '9')) return false;
    if (text.empty()) return true;
    const std::string max = std::to_string(INT_MAX);
    size_t begin = 0;
    for (;;) {
        size_t dot = text.find('.', begin);
        std::string part = text.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
        part.erase(0, part.find_first_not_of('0') == std::string::npos ? part.size() : part.find_first_not_of('0'));
        if (part.empty()) part = "0";
        if (part.size() > max.size() || (part.size() == max.size() && part > max)) part = max;
        parts.push_back(part);
        if (dot == std::string::npos) break;
        begin = dot + 1;
    }
    return true;
}

int compareDecimal(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
    return a == b ? 0 : (a > b ? 1 : -1);
}

int expectedCompare(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (int c = compareDecimal(a[i], b[i])) return c;
    if (a.size() == b.size()) return 0;
    return a.size() > b.size() ? 1 : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vxfuzz::quietLogs();
    if (size > 4096) return 0;
    vxfuzz::Input in(data, size);
    std::string a = in.text(200);
    std::string b = in.rest();

    std::vector<int> numbers;
    std::vector<std::string> parts;
    bool valid = verstr2num(a, numbers);
    VX_FUZZ_CHECK(valid == decimalParts(a, parts));
    if (valid) {
        VX_FUZZ_CHECK(numbers.size() == parts.size());
        for (size_t i = 0; i < numbers.size(); ++i) VX_FUZZ_CHECK(std::to_string(numbers[i]) == parts[i]);
    }

    std::vector<std::string> partsB;
    int ab = compareVersion(a, b);
    int ba = compareVersion(b, a);
    if (!valid || !decimalParts(b, partsB)) {
        VX_FUZZ_CHECK(ab == -2 && ba == -2);
    } else {
        VX_FUZZ_CHECK(ab == expectedCompare(parts, partsB));
        VX_FUZZ_CHECK(ba == -ab);
        VX_FUZZ_CHECK(compareVersion(a, a) == 0);
    }
    isSupportRelaySwitch(a);
    isSupportTcpRelaySwitch(a);
    isSupportTransType(a);
    isSVersionSupport(a, 1);
    isSupportFastKdf(a);
    return 0;
}
