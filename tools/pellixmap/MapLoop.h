// `pellixmap map`'s mapping that stays up: the port is mapped, its channel
// state asked every second and shown when it changes (every second with
// watch), and a mapping whose channel failed or became unknown is unmapped
// and mapped again on the same local port after 1, 2, 4 ... 30 s. Each
// failure's reason goes to standard error when it differs from the last
// one: what the server says of the device, or the channel state. A refusal
// that retrying cannot mend ends the loop with its code; so does a missing
// key setting once three mappings in a row failed (2).
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace pellixmap {

struct MapRequest {
    std::string deviceId;
    int remotePort = 0;
    int localPort = 0;  // 0: any
    std::string devUser;
    std::string devPassword;  // kept for the re-maps; wiped by the caller
    std::string salt;
    std::string devVersion;
    std::vector<std::string> missingSettings;  // named with each failure
    bool watch = false;                        // the channel line every second
};

// The exit code when three mappings in a row failed with a key setting missing.
constexpr int kMissingSettingExitCode = 2;

// Channel states that retrying cannot mend (the server refused the link's
// login, device password or salt wrong, limited device).
bool isFinalRefusal(int code);
// Why Pellix_Connect refused a mapping at once, in words.
std::string refusalReason(int code, int localPort);

// Maps and keeps the mapping until *stop is set (then unmaps, exit code 0)
// or a final refusal (its code, the meaning on standard error). A first map
// refused at once ends it with that code, three failed mappings in a row
// with a key setting missing with kMissingSettingExitCode.
int runMapLoop(FILE* out, void* handle, const MapRequest& request, volatile std::sig_atomic_t* stop);

}  // namespace pellixmap
