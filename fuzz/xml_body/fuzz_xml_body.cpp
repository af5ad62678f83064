// XML bodies: any text goes through the body reader; then a key map drawn from
// the input, written in either dialect, reads back to the same map.
#include <string>

#include "FuzzSupport.h"
#include "P2PSDK/StaticTable.h"
#include "P2PSDK/XmlBody.h"

using namespace Vornex::Tou;

namespace {

void readAny(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    MsgKeyMap fields;
    parseXmlBody(text, fields);
    for (const auto& field : fields) VX_FUZZ_CHECK(field.first >= msgKeyBody && field.first <= msgKeyCount);
    MsgKeyMap scanned;
    scanXmlElements(text.data(), text.data() + text.size(), scanned);
    VX_FUZZ_CHECK(xmlUnescape(text.data(), text.data() + text.size()).size() <= text.size());
}

void writeAndReadBack(vxfuzz::Input& in)
{
    int protoType = in.flag() ? protoTypeQmex : protoTypeDefault;
    MsgKeyMap written;
    for (int i = 0; i < 8 && in.left() > 0; ++i) {
        int key = msgKeyBody + 1 + in.byte() % msgKeyCount;
        if (key > msgKeyCount) continue;
        std::string value = in.text(300);
        // Values are texts: a NUL ends the body as the reader sees it.
        for (char& c : value)
            if (c == '\0') c = ' ';
        written[key] = value;
    }
    std::string body;
    if (!buildXmlBody(written, body, protoType)) return;
    MsgKeyMap read;
    parseXmlBody(body, read);
    VX_FUZZ_CHECK(read.count(msgKeyBody) == 1);
    read.erase(msgKeyBody);
    VX_FUZZ_CHECK(read == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vxfuzz::quietLogs();
    if (size > 0x10000) return 0;
    readAny(data, size);
    vxfuzz::Input in(data, size);
    writeAndReadBack(in);
    return 0;
}
