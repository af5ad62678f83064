// `pellixmap map`'s mapping that stays up: the port is mapped, its channel
// state asked every second and shown when it changes (every second with
// watch), and a mapping whose channel failed or became unknown is unmapped
// and mapped again on the same local port after 1, 2, 4 ... 30 s (after 1 s
// again once a mapping was connected: a poll saw it, or it served a
// connection), at the first poll that shows it, connected before or not (the connections of an
// ended tunnel drain on their own; unmapping does not cut them). "mapped
// PORT on ADDRESS:PORT" is said once the channel is connected (the port takes connections
// from then on), so a refusal that retrying cannot mend (the device refused
// the password) ends the loop with its code before it. Each failure's reason
// goes to standard error when it differs from the last one: what the server
// says of the device, or the channel state.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>

namespace pellixmap {

struct MapRequest {
    std::string deviceId;
    int remotePort = 0;
    int localPort = 0;  // 0: any
    std::string devUser;
    std::string devPassword;  // kept for the re-maps; wiped by the caller
    std::string salt;
    std::string devVersion;
    bool watch = false;  // the channel line every second
    std::string saidReason;  // a failure already said before the loop (not said again while it stays)
};

// Channel states that retrying cannot mend (the server refused the link's
// login, device password or salt wrong, limited device).
bool isFinalRefusal(int code);
// Why Pellix_Connect refused a mapping at once, in words.
std::string refusalReason(int code, int localPort);

// Maps and keeps the mapping until *stop is set (then unmaps: Pellix_OK)
// or a final refusal (its code, the meaning on standard error). A first map
// refused at once ends it with that code. `sessionsServed` (may be null):
// the sessions the library made for local connections so far, from its own
// lines (LibraryLogTap::sessionsServed); it makes one only on a connected
// tunnel, so a mapping that served one was connected, and the back-off
// starts over after it, also when no poll saw it connected.
int runMapLoop(FILE* out, void* handle, const MapRequest& request, volatile std::sig_atomic_t* stop,
               unsigned long (*sessionsServed)() = nullptr);

}  // namespace pellixmap
