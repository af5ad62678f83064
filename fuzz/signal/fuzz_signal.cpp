// Signalling messages of both dialects: the reader takes any text; what it
// accepts stays inside the text and its fields, and, where the writer accepts
// the record, writing it and reading it again gives the same record.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "P2PSDK/SignalMessage.h"

using namespace Vornex::Tou;

namespace {

template <size_t N>
void checkTerminated(const char (&field)[N])
{
    VX_FUZZ_CHECK(std::memchr(field, '\0', N) != nullptr);
}

void checkRecord(const SignalMessage& m)
{
    checkTerminated(m.url);
    checkTerminated(m.reason);
    checkTerminated(m.host);
    checkTerminated(m.date);
    checkTerminated(m.hspv);
    checkTerminated(m.version);
    checkTerminated(m.sVersion);
    checkTerminated(m.tsVersion);
    checkTerminated(m.contentType);
    checkTerminated(m.contentMd5);
    checkTerminated(m.pcsRequestId);
    checkTerminated(m.touType);
    checkTerminated(m.wsse.username);
    checkTerminated(m.wsse.passwordDigest);
    checkTerminated(m.wsse.nonce);
    checkTerminated(m.wsse.created);
    checkTerminated(m.wsse.prefix);
}

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// What the writer writes of a record read from the wire and the reader reads
// back: everything but the headers the reader ignores (TSVersion, ToUType)
// and the one the writer never writes (Content-MD5).
void checkRewrite(const SignalMessage& first, int protoType)
{
    std::vector<char> buffer(static_cast<size_t>(first.headLength) * 2 + first.contentLength + 1024);
    int written = buildSignalMessage(&first, buffer.data(), static_cast<int>(buffer.size()), protoType);
    if (written < 0) return;
    VX_FUZZ_CHECK(written < static_cast<int>(buffer.size()));
    SignalMessage again;
    VX_FUZZ_CHECK(parseSignalMessage(&again, buffer.data(), written, protoType) == written);
    bool response = first.kind == SignalKind::Response;
    VX_FUZZ_CHECK(again.kind == first.kind);
    if (response) {
        VX_FUZZ_CHECK(again.status == first.status && same(again.reason, first.reason));
    } else {
        VX_FUZZ_CHECK(same(again.url, first.url));
    }
    VX_FUZZ_CHECK(again.cseq == first.cseq);
    VX_FUZZ_CHECK(same(again.host, first.host) && same(again.hspv, first.hspv));
    const char* date = response && first.hasWsse && !first.date[0] ? first.wsse.created : first.date;
    VX_FUZZ_CHECK(same(again.date, date));
    VX_FUZZ_CHECK(same(again.version, first.version) && same(again.sVersion, first.sVersion));
    VX_FUZZ_CHECK(same(again.pcsRequestId, first.pcsRequestId));
    VX_FUZZ_CHECK(again.contentLength == first.contentLength);
    if (first.contentLength > 0) {
        VX_FUZZ_CHECK(same(again.contentType, first.contentType));
        VX_FUZZ_CHECK(std::memcmp(again.body, first.body, static_cast<size_t>(first.contentLength)) == 0);
    }
    if (!response) {
        VX_FUZZ_CHECK(again.hasWsse == first.hasWsse);
        if (first.hasWsse) {
            VX_FUZZ_CHECK(same(again.wsse.username, first.wsse.username));
            VX_FUZZ_CHECK(same(again.wsse.passwordDigest, first.wsse.passwordDigest));
            VX_FUZZ_CHECK(same(again.wsse.nonce, first.wsse.nonce));
            VX_FUZZ_CHECK(same(again.wsse.created, first.wsse.created));
        }
    }
}

void readAs(const uint8_t* data, size_t size, int protoType)
{
    SignalMessage m;
    int length = static_cast<int>(size);
    int result = parseSignalMessage(&m, reinterpret_cast<const char*>(data), length, protoType);
    VX_FUZZ_CHECK(result >= -2);
    if (result == -1) return;
    checkRecord(m);
    VX_FUZZ_CHECK(m.headLength > 0 && m.headLength <= length && m.contentLength >= 0);
    VX_FUZZ_CHECK(m.body == reinterpret_cast<const char*>(data) + m.headLength);
    if (result == -2) {
        VX_FUZZ_CHECK(length - m.headLength < m.contentLength);
        return;
    }
    VX_FUZZ_CHECK(result == m.headLength + m.contentLength && result <= length);
    checkRewrite(m, protoType);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vxfuzz::quietLogs();
    if (size == 0 || size > 0x100000) return 0;
    // The reader is handed exactly the received bytes, unterminated.
    readAs(data, size, protoTypeDefault);
    readAs(data, size, protoTypeQmex);
    return 0;
}
