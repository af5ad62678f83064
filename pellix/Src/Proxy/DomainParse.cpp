/*
 * Turns a host into address text, copying literals straight through and asking the system resolver
 * for the rest. The resolver call blocks the calling thread until it answers.
 */
#include "Proxy/DomainParse.h"

#include <cstdio>
#include <cstring>

#include "P2PSDK/SigLog.h"
#include "platform/winsock.h"

namespace Vornex {
namespace Tou {
namespace {

bool digitsAndDots(const char* host) {
  // Only the characters are checked, so "1.2.3" passes as well, and so does an empty host.
  for (const char* p = host; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || *p == '.')) return false;
  return true;
}

}  // namespace

bool CDomainParse::getDomainIP(const char* host, int port, char* out) {
  (void)port;
  if (!host || !out) return false;
  out[0] = '\0';
  size_t length = strnlen(host, outSize);
  if (length >= static_cast<size_t>(outSize)) return false;
  if (std::strchr(host, ':') || digitsAndDots(host)) {
    // At most 63 characters get this far, so the terminator still fits in the 64 bytes.
    std::memcpy(out, host, length + 1);
    return true;
  }
  addrinfo* results = nullptr;
  int error = getaddrinfo(host, nullptr, nullptr, &results);
  vxplat::WSASetLastError(error);
  if (error != 0) return false;
  bool ok = true;
  if (results->ai_family == AF_INET) {
    // The address lies in network byte order, so its bytes print left to right on any host.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(results->ai_addr)->sin_addr);
    std::snprintf(out, outSize, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  } else if (results->ai_family == AF_INET6) {
    SIG_LOG(2, "getDomainIP dosen't support inet_ntop\n");
    ok = false;
  }
  freeaddrinfo(results);
  return ok;
}

}  // namespace Tou
}  // namespace Vornex
