#include "MapLoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ChannelLegend.h"
#include "PellixDll.h"

namespace pellixmap {

namespace {

constexpr int kFirstBackoffSeconds = 1;
constexpr int kLastBackoffSeconds = 30;

// Sleeps in steps of 100 ms; false when told to stop meanwhile.
bool pause(int seconds, volatile std::sig_atomic_t* stop)
{
    for (int i = 0; i < seconds * 10 && !*stop; ++i) usleep(100 * 1000);
    return !*stop;
}

// The address mapped ports listen on (the library's setting), or "" when
// the setting holds no IPv4 address.
std::string bindAddress()
{
    const char* set = std::getenv("PELLIX_MAP_BIND_ADDRESS");
    const std::string text = set && *set ? set : "127.0.0.1";
    in_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1 ? text : "";
}

// Why a TCP socket cannot listen on that address and port now (errno), 0
// when it can.
int bindError(const std::string& address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return errno;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

int connectPort(FILE* out, void* handle, const MapRequest& r, int& localPort)
{
    const int rc = Pellix_Connect(0, handle, r.deviceId.c_str(), r.remotePort, &localPort, r.devUser.c_str(),
                                  r.devPassword.c_str(), r.salt.c_str(), r.devVersion.c_str());
    if (rc != Pellix_OK) {
        std::fprintf(out, "map failed %d\n", rc);
        std::fprintf(stderr, "pellixmap: map refused: %s\n", refusalReason(rc, localPort).c_str());
    }
    return rc;
}

}  // namespace

bool isFinalRefusal(int code)
{
    return code == Pellix_ERROR_LINK_UNAUTHORIZED || code == Pellix_ERROR_DEVICE_AUTH ||
           code == Pellix_ERROR_DEVICE_SALT || code == Pellix_ERROR_LIMITED_DEVICE;
}

std::string refusalReason(int code, int localPort)
{
    const std::string address = bindAddress();
    if (code == Pellix_ERROR_ADD_PORT_FAIL && address.empty())
        return "PELLIX_MAP_BIND_ADDRESS (--bind) holds no IPv4 address";
    if (code == Pellix_ERROR_ADD_PORT_FAIL && localPort > 0) {
        const int err = bindError(address, localPort);
        if (err == EADDRINUSE) return "the local port " + std::to_string(localPort) + " is in use";
        if (err == EACCES) return "the local port " + std::to_string(localPort) + " needs privileges this user lacks";
        if (err != 0) return "the local port " + std::to_string(localPort) + " cannot be bound: " + std::strerror(err);
    }
    if (code == Pellix_ERROR_ADD_PORT_FAIL) return "the library could not map the port (its log says why)";
    if (code == Pellix_ERROR_TYPE) return "the library does not take this call";
    return "code " + std::to_string(code);
}

int runMapLoop(FILE* out, void* handle, const MapRequest& request, volatile std::sig_atomic_t* stop)
{
    int localPort = request.localPort;
    const int first = connectPort(out, handle, request, localPort);
    if (first != Pellix_OK) return first;
    std::fprintf(out, "mapped %d\n", localPort);
    std::fflush(out);
    bool mapped = true;      // Pellix_Connect took the port
    bool announced = true;   // "mapped PORT" said for this mapping
    int backoff = kFirstBackoffSeconds;
    while (!*stop) {
        int state = Pellix_CHANNEL_UNKNOWN;
        if (mapped) {
            state = Pellix_QueryChannelStatus(0, handle, localPort);
            std::fprintf(out, "channel %d %s\n", state, channelMeaning(state));
            std::fflush(out);
        }
        if (mapped && isFinalRefusal(state)) {
            Pellix_Disconnect(0, handle, nullptr, nullptr, localPort);
            std::fprintf(stderr, "pellixmap: %s (%d); mapping again cannot mend it\n", channelMeaning(state), state);
            return state;
        }
        if (mapped && state == Pellix_OK) {
            if (!announced) std::fprintf(out, "mapped %d\n", localPort);
            announced = true;
            backoff = kFirstBackoffSeconds;
        }
        const bool lost = !mapped || (state != Pellix_OK && state != Pellix_CHANNEL_CONNECTING);
        if (!lost) {
            pause(1, stop);
            continue;
        }
        if (mapped)
            for (const std::string& problem : request.missingSettings)
                std::fprintf(stderr, "pellixmap: no link: %s\n", problem.c_str());
        // The library does not rebuild a dropped tunnel: unmap, wait, map the
        // same local port again.
        if (mapped) Pellix_Disconnect(0, handle, nullptr, nullptr, localPort);
        mapped = false;
        std::fprintf(out, "unmapped %d, mapping again in %d s\n", localPort, backoff);
        std::fflush(out);
        if (!pause(backoff, stop)) break;
        backoff = std::min(backoff * 2, kLastBackoffSeconds);
        int samePort = localPort;
        if (connectPort(out, handle, request, samePort) != Pellix_OK) continue;
        mapped = true;
        announced = false;
    }
    if (mapped) Pellix_Disconnect(0, handle, nullptr, nullptr, localPort);
    std::fprintf(out, "disconnected %d\n", localPort);
    return Pellix_OK;
}

}  // namespace pellixmap
