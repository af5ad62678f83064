#include "MapLoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ChannelLegend.h"
#include "LocalBind.h"
#include "PellixDll.h"
#include "ResultWords.h"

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

// "mapped PORT on ADDRESS:PORT": the port, then where a client reaches it.
void announce(FILE* out, int localPort)
{
    const std::string address = bindAddress();
    std::fprintf(out, "mapped %d on %s:%d\n", localPort, address.empty() ? "?" : address.c_str(), localPort);
}

// "map failed CODE" on standard output when refused.
int connectPort(FILE* out, void* handle, const MapRequest& r, int& localPort)
{
    const int rc = Pellix_Connect(0, handle, r.deviceId.c_str(), r.remotePort, &localPort, r.devUser.c_str(),
                                  r.devPassword.c_str(), r.salt.c_str(), r.devVersion.c_str());
    if (rc != Pellix_OK) {
        std::fprintf(out, "map failed %d\n", rc);
        std::fflush(out);
    }
    return rc;
}

// Why the channel was lost: what the server says of the device, or the
// channel's own state while the server says it is online.
std::string lossReason(void* handle, const MapRequest& r, int state)
{
    const int device = Pellix_DeviceStatus(0, handle, r.deviceId.c_str());
    if (device != Pellix_OK) return deviceFailure(device, r.deviceId);
    return "channel " + std::to_string(state) + " " + channelMeaning(state) + " (the server says device " +
           r.deviceId + " is online)";
}

std::string finalRefusal(const MapRequest& r, int state)
{
    std::string words = std::string(channelMeaning(state)) + " (" + std::to_string(state) + ")";
    // The device answers 15 when it cannot decipher the addresses the link
    // request carries: they are enciphered with the local-address vector and
    // a key made from the device password and its salt, and a password it
    // refuses gives 14 first, so the two ends differ in the vector or the salt.
    if (state == Pellix_ERROR_DEVICE_SALT)
        words = "the device refused the link: it could not decipher this client's addresses (" +
                std::to_string(state) + ", " + channelMeaning(state) +
                "): its local-address vector or salt is not this client's (PELLIX_LOCALADDR_IV, --salt)";
    if (state == Pellix_ERROR_DEVICE_AUTH && r.devUser.empty()) words += ", and no --dev-user was given";
    return words + "; mapping again cannot mend it";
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
        return "PELLIX_MAP_BIND_ADDRESS holds no IPv4 address";
    if (code == Pellix_ERROR_ADD_PORT_FAIL) {
        // The library says only that it could not bind: the system's
        // reason is asked again here.
        const int err = bindError(address, localPort);
        const std::string port = "the local port " + std::to_string(localPort);
        if (err == EADDRINUSE) return port + " is in use";
        if (err == EACCES) return port + " needs privileges this user lacks";
        if (err == EADDRNOTAVAIL) return "the address " + address + " cannot be bound: " + std::strerror(err);
        if (err != 0) return port + " cannot be bound: " + std::strerror(err);
        return "the library could not map the port (-v or --log FILE shows its reason)";
    }
    if (code == Pellix_ERROR_TYPE) return "the library does not take this call";
    return "code " + std::to_string(code);
}

int runMapLoop(FILE* out, void* handle, const MapRequest& request, volatile std::sig_atomic_t* stop,
               unsigned long (*sessionsServed)())
{
    const auto served = [sessionsServed] { return sessionsServed != nullptr ? sessionsServed() : 0UL; };
    int localPort = request.localPort;
    const int first = connectPort(out, handle, request, localPort);
    if (first != Pellix_OK) {
        std::fprintf(stderr, "pellixmap: map refused: %s\n", refusalReason(first, localPort).c_str());
        return first;
    }
    bool mapped = true;      // Pellix_Connect took the port
    bool announced = false;  // "mapped PORT" said for this mapping
    int shown = -1;          // the channel state last printed for this mapping
    int backoff = kFirstBackoffSeconds;
    std::string lastReason = request.saidReason;  // said on standard error for the last failure
    int refused = Pellix_OK; // the re-map's refusal
    unsigned long servedBefore = served();  // the library's sessions when this mapping was made
    while (!*stop) {
        std::string reason;
        if (mapped) {
            const int state = Pellix_QueryChannelStatus(0, handle, localPort);
            if (state == Pellix_OK && !announced) announce(out, localPort);
            if (request.watch || state != shown) {
                std::fprintf(out, "channel %d %s\n", state, channelMeaning(state));
                std::fflush(out);
            }
            shown = state;
            if (isFinalRefusal(state)) {
                Pellix_Disconnect(0, handle, nullptr, nullptr, localPort);
                std::fprintf(stderr, "pellixmap: %s\n", finalRefusal(request, state).c_str());
                return state;
            }
            if (state == Pellix_OK) {
                announced = true;
                backoff = kFirstBackoffSeconds;
                lastReason.clear();
            }
            if (state == Pellix_OK || state == Pellix_CHANNEL_CONNECTING) {
                pause(1, stop);
                continue;
            }
            // Any other state is a failure, whatever came before it: the
            // library does not rebuild a dropped tunnel, and an ended tunnel
            // does not hold its port (its connections drain on their own,
            // and unmapping does not cut them). Unmap now, wait, map the
            // same local port again. The server is asked why only once the
            // port is free: its answer may take seconds.
            Pellix_Disconnect(0, handle, nullptr, nullptr, localPort);
            mapped = false;
            // The tunnel served a connection, so it was connected, also when
            // it connected and ended between two polls: the wait starts over.
            if (served() != servedBefore) {
                backoff = kFirstBackoffSeconds;
                lastReason.clear();
            }
            reason = lossReason(handle, request, state);
        } else {
            reason = "map refused: " + refusalReason(refused, localPort);
        }
        if (reason != lastReason)
            std::fprintf(stderr, "pellixmap: %s; mapping again in %d s\n", reason.c_str(), backoff);
        lastReason = reason;
        std::fprintf(out, "unmapped %d, mapping again in %d s\n", localPort, backoff);
        std::fflush(out);
        if (!pause(backoff, stop)) break;
        backoff = std::min(backoff * 2, kLastBackoffSeconds);
        int samePort = localPort;
        refused = connectPort(out, handle, request, samePort);
        if (refused != Pellix_OK) continue;
        servedBefore = served();
        mapped = true;
        announced = false;
        shown = -1;
    }
    if (mapped) Pellix_Disconnect(0, handle, nullptr, nullptr, localPort);
    // Only a port that was said to be mapped is said to be disconnected: one
    // still connecting never took a connection, and "unmapped" already ended
    // one that dropped.
    if (mapped && announced) std::fprintf(out, "disconnected %d\n", localPort);
    return Pellix_OK;
}

}  // namespace pellixmap
