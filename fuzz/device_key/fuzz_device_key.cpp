// Device keys and the texts built from device ids: parseSn takes any key;
// a key made by makeDeviceKey splits back into its id; the log forms keep
// their fixed part and Base64-decode back to the text they hide.
#include <string>

#include "FuzzSupport.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/SignalDigest.h"
#include "P2PSDK/StaticTable.h"

using namespace Vornex::Tou;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vxfuzz::quietLogs();
    if (size > 4096) return 0;
    vxfuzz::Input in(data, size);
    std::string pid = in.text(40);
    std::string key = in.rest();

    std::string serial;
    bool split = parseSn(pid, key, serial);
    if (pid.empty()) {
        VX_FUZZ_CHECK(split && serial == key);
    } else if (key.find('@') == std::string::npos) {
        VX_FUZZ_CHECK(!split && serial == key);
    } else {
        VX_FUZZ_CHECK(split && serial == key.substr(key.find('@') + 1));
    }

    // The id part of a key made here comes back whole when the pid has no '@'.
    std::string made = makeDeviceKey(key, pid);
    if (key.empty()) {
        VX_FUZZ_CHECK(made.empty());
    } else if (pid.find('@') == std::string::npos) {
        std::string id;
        VX_FUZZ_CHECK(parseSn(pid, made, id) && id == key);
    }

    VX_FUZZ_CHECK(base64Bytes(encodeBase64Text(key)) == key);
    for (int protoType : {protoTypeDefault, protoTypeQmex}) {
        std::string masked = maskUrlForLog(key, protoType);
        size_t slash = key.rfind('/');
        if (slash != std::string::npos && masked != key) {
            VX_FUZZ_CHECK(masked.compare(0, slash + 1, key, 0, slash + 1) == 0);
            VX_FUZZ_CHECK(base64Bytes(masked.substr(slash + 1)) == key.substr(slash + 1));
        }
    }
    std::string address = maskAddressForLog(key, static_cast<int>(in.u16()));
    std::string md5 = calcMd5Str(key.data(), key.size(), true);
    VX_FUZZ_CHECK(md5.size() == 32);
    (void)address;
    return 0;
}
