// pellixmap's tap of the library's log: bytes as the log pipe gives them,
// cut into reads of the sizes the input's first byte sets, into lines and
// then read for refused connections. Each line handed is whole (no line
// end, at most kLongestLine characters) and the lines handed are exactly the
// input's ended lines that are not too long, in order; the tables stay
// within their bound; a refusal is said only for a session whose start the
// library logged before it, at most once per start.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "LineAssembler.h"
#include "RefusedConnections.h"

using pellixmap::LineAssembler;
using pellixmap::RefusedConnections;

namespace {

const char kStart[] = "[L4]  PellixDll.cpp:";
const char kCreated[] = " create session id:";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4 * LineAssembler::kLongestLine) return 0;
    vxfuzz::Input in(data, size);
    const size_t step = 1 + in.byte();
    // A line longer than kLongestLine is made from a short input: the
    // second byte, when odd, repeats the text before the first line end.
    const bool longLine = in.flag();
    std::string text = in.rest();
    if (longLine) {
        const size_t end = text.find('\n');
        const std::string head = text.substr(0, end);
        const std::string rest = end == std::string::npos ? "" : text.substr(end);
        text.clear();
        if (!head.empty())
            while (text.size() <= LineAssembler::kLongestLine) text += head;
        text += rest;
    }

    std::vector<std::string> expected;
    for (size_t from = 0, end = text.find('\n'); end != std::string::npos; from = end + 1, end = text.find('\n', from))
        if (end - from <= LineAssembler::kLongestLine) expected.push_back(text.substr(from, end - from));

    RefusedConnections refusals("pid@dev1", 9999);
    std::vector<std::string> handed;
    size_t starts = 0, said = 0;
    LineAssembler lines([&](const std::string& line) {
        VX_FUZZ_CHECK(line.size() <= LineAssembler::kLongestLine);
        VX_FUZZ_CHECK(line.find('\n') == std::string::npos);
        handed.push_back(line);
        const std::string words = refusals.take(line);
        if (line.compare(0, sizeof kStart - 1, kStart) == 0 && line.find(kCreated) != std::string::npos) ++starts;
        if (!words.empty()) {
            ++said;
            VX_FUZZ_CHECK(line.compare(0, sizeof kStart - 1, kStart) == 0);
            VX_FUZZ_CHECK(said <= starts);
            VX_FUZZ_CHECK(words.find("open failed: device pid@dev1 could not connect to its port 9999") !=
                          std::string::npos);
        }
        VX_FUZZ_CHECK(refusals.descriptorsKept() <= RefusedConnections::kKept);
        VX_FUZZ_CHECK(refusals.sessionsKept() <= RefusedConnections::kKept);
    });
    for (size_t at = 0; at < text.size(); at += step) lines.feed(text.data() + at, std::min(step, text.size() - at));
    VX_FUZZ_CHECK(handed == expected);
    return 0;
}
