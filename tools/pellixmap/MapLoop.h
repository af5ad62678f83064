// `pellixmap map`'s mapping that stays up: the port is mapped, its channel
// state shown every second, and a mapping whose channel failed or became
// unknown is unmapped and mapped again on the same local port after 1, 2,
// 4 ... 30 s. A refusal that retrying cannot mend ends the loop with its code.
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
    std::vector<std::string> missingSettings;  // said again when no link comes up
};

// Channel states that retrying cannot mend (the server refused the link's
// login, device password or salt wrong, limited device).
bool isFinalRefusal(int code);
// Why Pellix_Connect refused a mapping at once, in words.
std::string refusalReason(int code, int localPort);

// Maps and keeps the mapping until *stop is set (then unmaps, exit code 0)
// or a final refusal (its code, the meaning on standard error). A first map
// refused at once ends it with that code.
int runMapLoop(FILE* out, void* handle, const MapRequest& request, volatile std::sig_atomic_t* stop);

}  // namespace pellixmap
