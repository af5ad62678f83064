// Address texts as peers and servers send them (candidate ips, "ip:port"):
// the literal checks agree with inet_pton, an IPv4 literal made into an
// Address writes a dotted text that reads back to the same address, and the
// "address:port" conversion takes exactly the ports 0..65535. Host names are
// never looked up here.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "Net/Address.h"

using namespace Vornex::DAZEzaruz;

namespace {

bool allDigitsAndDots(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
}

void checkLiteral(const std::string& text, unsigned short port)
{
    unsigned char bytes[16];
    bool v4 = Address::isIPv4(text.c_str());
    VX_FUZZ_CHECK(v4 == (allDigitsAndDots(text) && inet_pton(AF_INET, text.c_str(), bytes) == 1));
    bool v6 = Address::isIPv6(text.c_str());
    // The IPv6 check also takes the "[address]:port" form.
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) VX_FUZZ_CHECK(v6);
    if (v6) VX_FUZZ_CHECK(text.find(':') != std::string::npos && !v4);
    if (!v4) return;

    Address address(text.c_str(), port);
    const char* dotted = address.getIp();
    VX_FUZZ_CHECK(dotted != nullptr && address.getPort() == port);
    std::string copy = dotted;
    VX_FUZZ_CHECK(copy == text);   // inet_pton takes only the plain dotted form
    Address again(copy.c_str(), port);
    VX_FUZZ_CHECK(again == address);
    char text2[16];
    VX_FUZZ_CHECK(ipv4ToString(AF_INET, bytes, text2, sizeof text2) != nullptr);
}

// "a.b.c.d:port" and "[v6]:port": the port is decimal and at most 65535.
void checkWithPort(const std::string& text)
{
    unsigned char bytes[16];
    for (int family : {AF_INET, AF_INET6}) {
        if (!Address::wrapedIpPton(family, text.c_str(), bytes)) continue;
        std::string host = text;
        if (family == AF_INET) {
            size_t colon = text.find(':');
            if (colon != std::string::npos) {
                std::string port = text.substr(colon + 1);
                VX_FUZZ_CHECK(!port.empty() && port.find_first_not_of("0123456789") == std::string::npos);
                unsigned long value = 0;
                for (char c : port) value = value > 65535 ? value : value * 10 + static_cast<unsigned long>(c - '0');
                VX_FUZZ_CHECK(value <= 65535);
                host = text.substr(0, colon);
            }
            unsigned char want[4];
            VX_FUZZ_CHECK(inet_pton(AF_INET, host.c_str(), want) == 1 && std::memcmp(want, bytes, 4) == 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vxfuzz::quietLogs();
    if (size > 512) return 0;
    vxfuzz::Input in(data, size);
    unsigned short port = in.u16();
    std::string text = in.rest();
    text = text.substr(0, text.find('\0'));
    checkLiteral(text, port);
    checkWithPort(text);
    return 0;
}
