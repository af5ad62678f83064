/*
 * Turns the library's result codes into the words a user reads; nothing here prints, keeps state
 * or calls the library. The server and device texts are chosen by a switch on the code, and a code
 * without a case of its own still gets a general sentence that carries its number. For those two,
 * Pellix_OK gives an empty string, so the result also tells whether there was a failure. The login
 * and information texts have no success case and are meant for a call that already failed.
 */
#include "ResultWords.h"

#include "PellixDll.h"

namespace pellixmap {

// The returned pointer is to a string literal, so it stays valid for the whole run and must not be
// freed.
const char* stateMeaning(int code) {
    switch (code) {
        case Pellix_OK: return "online";
        case Pellix_ERROR_UNAUTHORIZED: return "unauthorized";
        case Pellix_ERROR_FORBIDDEN: return "forbidden";
        case Pellix_ERROR_OFFLINE: return "offline";
        case Pellix_ERROR_DEVICE_QUERY: return "query failed";
        default: return "error";
    }
}

// The head is built before the switch and dropped for Pellix_OK. With code 8, the number
// loginRefusal prints for forbidden, the result is "server 8 forbidden (the server refuses this
// account)".
std::string serverFailure(int code) {
    const std::string head = "server " + std::to_string(code) + " " + stateMeaning(code);
    switch (code) {
        case Pellix_OK: return "";
        case Pellix_ERROR_OFFLINE:
            return head + " (unreachable, or the login was refused: check --server, --user and PELLIX_SERVER_PASSWORD)";
        case Pellix_ERROR_UNAUTHORIZED: return head + " (the login was refused: check --user and PELLIX_SERVER_PASSWORD)";
        case Pellix_ERROR_FORBIDDEN: return head + " (the server refuses this account)";
        case Pellix_ERROR_DEVICE_QUERY: return head + " (the query failed)";
        default: return head + " (the library could not ask the server)";
    }
}

std::string deviceFailure(int code, const std::string& deviceId) {
    const std::string device = "device " + deviceId;
    const std::string number = std::to_string(code);
    switch (code) {
        case Pellix_OK: return "";
        // The server answers an unknown device as it answers an offline one.
        case Pellix_ERROR_OFFLINE: return "the server says " + device + " is offline or unknown (" + number + ")";
        case Pellix_ERROR_UNAUTHORIZED:
            return "the server refused the query about " + device + " (unauthorized, " + number +
                   "): check --user and PELLIX_SERVER_PASSWORD";
        case Pellix_ERROR_FORBIDDEN: return "the server refuses this account " + device + " (forbidden, " + number + ")";
        case Pellix_ERROR_DEVICE_QUERY: return "the server could not be asked about " + device + " (" + number + ")";
        default: return "the library could not ask about " + device + " (" + number + ")";
    }
}

// Every code but forbidden gets the unauthorized wording, so call it only once the login is known
// to be refused.
std::string loginRefusal(int code) {
    // The 8 is typed into the text, unlike the number below, so it must follow the constant if
    // that changes.
    if (code == Pellix_ERROR_FORBIDDEN) return "the server refuses this account (forbidden, 8)";
    return "the server refused the login (unauthorized, " + std::to_string(code) +
           "): check --user and PELLIX_SERVER_PASSWORD";
}

std::string loginFailure(int code) {
    if (code == Pellix_ERROR_INIT)
        return "login failed (6): the library started no session (a user name or password longer than 127 "
               "characters?)";
    return "login failed (" + std::to_string(code) + ")";
}

std::string infoFailure(int code) {
    return "the device information could not be fetched (" + std::to_string(code) +
           "): the server or the device did not answer, or the answer could not be deciphered";
}

// One literal joined from adjacent pieces, with its numbers typed by hand: a changed exit code
// must be changed here too.
const char* exitCodeLegend() {
    return "exit codes: 0 done; SIGINT, SIGTERM or SIGHUP ends it by that signal at any moment (the shell\n"
           "  shows 128+N: 130 for Ctrl-C; map unmaps and logs out first); 2 usage error, a missing password,\n"
           "  a --server that does not resolve, or (map) a key setting missing or a --bind address that cannot\n"
           "  be bound; 6 login failed; status, device and map: 7 unauthorized (map: the login refused),\n"
           "  8 forbidden; status and device: 9 offline (status: unreachable or login refused), 10 query\n"
           "  failed; info: 1 not fetched; map: 13 the server refused the link, 14 device password\n"
           "  authentication failed, 15 device password salt invalid (the device could not decipher the\n"
           "  request: its local-address vector or salt is not this client's, PELLIX_LOCALADDR_IV or --salt),\n"
           "  16 limited device, 17 map refused (the local port in use, or PELLIX_MAP_BIND_ADDRESS no IPv4\n"
           "  address)\n";
}

}  // namespace pellixmap
