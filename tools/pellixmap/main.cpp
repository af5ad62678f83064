// pellixmap: drives libPellixDll.so through its eight exports only. Asks the
// server and device state, fetches device information, or maps a local port
// to a device port and keeps the mapping until stopped. Results on standard
// output; on standard error why anything failed, in words, and nothing else
// (the library's lines: --log FILE, or -v).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ChannelLegend.h"
#include "LibraryLogTap.h"
#include "LibraryOutput.h"
#include "MapLoop.h"
#include "Options.h"
#include "PellixDll.h"
#include "ResultStream.h"
#include "ResultWords.h"
#include "Secret.h"
#include "Settings.h"
#include "UsageError.h"

namespace {

using pellixmap::Options;

const char kProgram[] = "pellixmap";
const char kSynopsis[] =
    "pellixmap --server HOST:PORT [--user NAME] [--proto 0|2] [--password-stdin] [-v] [--log FILE]\n"
    "          status | device ID | info ID |\n"
    "          map ID REMOTE_PORT [--local-port N] [--bind IP] [--dev-user U] [--salt S] [--dev-version V|SV]\n"
    "              [--dev-password-stdin] [--watch]\n";
const char kUsage[] =
    "usage: pellixmap --server HOST:PORT [--user NAME] [--proto 0|2] [--password-stdin] [-v] [--log FILE] COMMAND\n"
    "  status                 is the server online (0) or not (9)\n"
    "  device ID              is the device online (0), offline (9), ...\n"
    "  info ID                the device's information text\n"
    "  map ID REMOTE_PORT     map a local port to the device's TCP port; prints \"mapped PORT\"\n"
    "                         once the link is up, the channel state when it changes, until\n"
    "                         SIGINT, SIGTERM or SIGHUP, then disconnects; a refused login or\n"
    "                         device password ends it before \"mapped\"; a channel that fails\n"
    "                         is mapped again after 1, 2, 4 ... 30 s, with the reason on\n"
    "                         standard error\n"
    "options:\n"
    "  --server HOST:PORT     the P2P server: an IPv4 address, or a name resolved once to one\n"
    "  --user NAME            the account on the server (default: the library's own)\n"
    "  --proto 0|2            the signalling dialect: 0 in clear (default), 2 enciphered\n"
    "                         (needs PELLIX_SIGNAL_KEY_MODE2)\n"
    "  --password-stdin       the server password from one line of standard input\n"
    "  -v, --verbose          every library line on standard error (default: none there)\n"
    "  --log FILE             every library line appended to FILE\n"
    "map options:\n"
    "  --local-port N         the local port to listen on (default 0: any free port; the\n"
    "                         \"mapped\" line names it)\n"
    "  --bind IP              the address the mapped port listens on (PELLIX_MAP_BIND_ADDRESS;\n"
    "                         default 127.0.0.1, localhost too; 0.0.0.0 for every interface);\n"
    "                         one this machine does not have ends it with 2 before the login\n"
    "  --dev-user U           the user name on the device, for the device password proof\n"
    "  --dev-password-stdin   the device password from one line of standard input (after\n"
    "                         the server password's line with --password-stdin)\n"
    "  --salt S               the device's password salt, when the device has one\n"
    "  --dev-version V|SV     the device's version and protocol version joined by a bar,\n"
    "                         each numbers joined by dots (or V alone); quote it for the\n"
    "                         shell: --dev-version '6.7.15|1.1.0'\n"
    "  --watch                the channel state every second, changed or not\n"
    "An option's value is the next word or follows \"=\" (--server=HOST:PORT); \"--\" ends the\n"
    "options (every word after it is an operand: map -- -dev1 80).\n"
    "The server password comes from PELLIX_SERVER_PASSWORD, the device password (map) from\n"
    "PELLIX_DEVICE_PASSWORD; without the variable, from a prompt without echo when standard\n"
    "input is a terminal. --password-stdin (--dev-password-stdin) reads one line of standard\n"
    "input instead (the server's line first) and nothing after it; with neither, a missing\n"
    "variable ends the program with 2. The library reads its keys from the environment: map\n"
    "needs PELLIX_LOCALADDR_IV (16 characters) and ends with 2 at once without it; info\n"
    "PELLIX_DEVINFO_KEY (32) and PELLIX_DEVINFO_IV (16) to read a device's information blob\n"
    "(a device without one gives its version alone); --proto 2 PELLIX_SIGNAL_KEY_MODE2 (16);\n"
    "a missing one is named when the command fails.\n";

enum : int { deviceInfoBufferSize = 64 * 1024 };

// The stop signal that came (0: none). Once the mapping is undone and the
// login ended, the program ends by it: a signal ends pellixmap as it ends
// any program, at every moment (before its handler is set, the default
// action does the same at once).
volatile sig_atomic_t g_stop = 0;
void onStopSignal(int signal) { g_stop = signal; }

// Ends the program by the stop signal that came, if one did.
void endByStopSignal() {
    if (g_stop == 0) return;
    std::fflush(nullptr);
    const int signal = g_stop;
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    sigaction(signal, &byDefault, nullptr);
    raise(signal);
}

// "pellixmap: WHY" and, when the command lacks a key setting, each one.
void sayFailure(const std::string& why, const Options& o) {
    std::string line = why;
    for (const std::string& problem : pellixmap::settingProblems(o.words[0], o.proto)) line += "; " + problem;
    std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
}

bool readPasswords(const Options& o, std::string& server, std::string& device) {
    std::string why;
    const pellixmap::SecretSource serverSource{"PELLIX_SERVER_PASSWORD", "server password", "--password-stdin",
                                               o.passwordStdin};
    const pellixmap::SecretSource deviceSource{"PELLIX_DEVICE_PASSWORD", "device password", "--dev-password-stdin",
                                               o.devPasswordStdin};
    if (pellixmap::readSecret(serverSource, server, why) &&
        (o.words[0] != "map" || pellixmap::readSecret(deviceSource, device, why)))
        return true;
    std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return false;
}

int runMap(FILE* out, void* handle, const Options& o, std::string& devPassword) {
    // The first query logs in: a refused login ends the mapping before any
    // port is bound. An offline device (or a server that does not answer)
    // may come online: said at once, then mapped as usual.
    const int device = Pellix_DeviceStatus(0, handle, o.words[1].c_str());
    if (device == Pellix_ERROR_UNAUTHORIZED || device == Pellix_ERROR_FORBIDDEN) {
        std::fprintf(out, "device %d %s\n", device, pellixmap::stateMeaning(device));
        std::fprintf(stderr, "%s: %s\n", kProgram, pellixmap::loginRefusal(device).c_str());
        return device;
    }
    if (!o.bind.empty()) ::setenv("PELLIX_MAP_BIND_ADDRESS", o.bind.c_str(), 1);
    pellixmap::MapRequest request;
    if (device != Pellix_OK) {
        request.saidReason = pellixmap::deviceFailure(device, o.words[1]);
        std::fprintf(stderr, "%s: %s; mapping it all the same\n", kProgram, request.saidReason.c_str());
    }
    request.devPassword.swap(devPassword);
    request.deviceId = o.words[1];
    request.remotePort = o.remotePort;
    request.localPort = o.localPort;
    request.devUser = o.devUser;
    request.salt = o.salt;
    request.devVersion = o.devVersion;
    request.watch = o.watch;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    // The device password stays in memory while the mapping may be made again.
    const int result =
        pellixmap::runMapLoop(out, handle, request, &g_stop, &pellixmap::LibraryLogTap::sessionsServed);
    pellixmap::wipe(request.devPassword);
    return result;
}

int runCommand(FILE* out, void* handle, const Options& o, std::string& devPassword) {
    const std::string& command = o.words[0];
    if (command == "status") {
        const int code = Pellix_QueryServerStatus(0, handle);
        std::fprintf(out, "server %d %s\n", code, pellixmap::stateMeaning(code));
        if (code != Pellix_OK) sayFailure(pellixmap::serverFailure(code), o);
        return code;
    }
    if (command == "device") {
        const int code = Pellix_DeviceStatus(0, handle, o.words[1].c_str());
        std::fprintf(out, "device %d %s\n", code, pellixmap::stateMeaning(code));
        if (code != Pellix_OK) sayFailure(pellixmap::deviceFailure(code, o.words[1]), o);
        return code;
    }
    if (command == "info") {
        // The server is asked about the device first (the query `device`
        // makes): when it cannot be asked (no answer, the login refused)
        // the information cannot be fetched either, and that is said as
        // soon as `device` says it. Asked first, the information's own
        // query waited 6 s for the same server, then this one 3 s more.
        const int device = Pellix_DeviceStatus(0, handle, o.words[1].c_str());
        const bool serverAnswers = device != Pellix_ERROR_DEVICE_QUERY && device != Pellix_ERROR_UNAUTHORIZED &&
                                   device != Pellix_ERROR_FORBIDDEN;
        std::vector<char> buffer(deviceInfoBufferSize, '\0');
        const int code = serverAnswers ? Pellix_GetDeviceInfo(0, handle, o.words[1].c_str(),
                                                              static_cast<int>(buffer.size()), buffer.data())
                                       : Pellix_ERROR_GET_DEVICE_INFO_FAIL;
        buffer.back() = '\0';
        const size_t length = std::strlen(buffer.data());
        // One line: the library's text may end with its own line feed.
        if (code == Pellix_OK) {
            std::fprintf(out, "%s%s", buffer.data(), length > 0 && buffer[length - 1] == '\n' ? "" : "\n");
        } else {
            std::fprintf(out, "info failed %d\n", code);
            // A device the server calls offline or does not know has no
            // information to give, whatever the keys.
            if (device != Pellix_OK)
                std::fprintf(stderr, "%s: %s: no information to fetch\n", kProgram,
                             pellixmap::deviceFailure(device, o.words[1]).c_str());
            else
                sayFailure(pellixmap::infoFailure(code), o);
        }
        return code;
    }
    return runMap(out, handle, o, devPassword);
}

}  // namespace

int main(int argc, char** argv) {
    FILE* out = cli::claimStandardOutputForResults();
    pellixmap::giveBackStandardError();
    if (cli::wantsHelp(pellixmap::optionsEnd(argc, argv), argv)) {
        std::fputs(kUsage, out);
        std::fputs(pellixmap::exitCodeLegend(), out);
        std::fprintf(out, "%s\n", pellixmap::channelLegend().c_str());
        return 0;
    }
    Options o;
    std::string refused = pellixmap::readArguments(argc, argv, o);
    if (refused.empty()) refused = pellixmap::checkArguments(o);
    if (!refused.empty()) return cli::usageError(kProgram, refused, kSynopsis);
    // What every link needs, before any password is asked or port is bound.
    if (o.words[0] == "map") {
        const std::vector<std::string> missing = pellixmap::settingProblems("map", o.proto);
        for (const std::string& problem : missing) std::fprintf(stderr, "%s: %s\n", kProgram, problem.c_str());
        if (!missing.empty()) return cli::kUsageExitCode;
    }
    pellixmap::routeLibraryLog(o);

    std::string password, devPassword;
    if (!readPasswords(o, password, devPassword)) return cli::kUsageExitCode;
    // The library's lines pass through it: a connection the device refused
    // is said on standard error.
    pellixmap::LibraryLogTap& libraryLines =
        pellixmap::LibraryLogTap::start(o.logFile, o.verbose, fileno(out), o.words.size() > 1 ? o.words[1] : "",
                                        o.remotePort);
    void* handle = nullptr;
    const int init = Pellix_Init(0, o.host.c_str(), o.port, password.c_str(), o.user.c_str(), &handle, o.proto);
    pellixmap::wipe(password);
    if (init != Pellix_OK) {
        pellixmap::wipe(devPassword);
        libraryLines.finish();
        std::fprintf(out, "login failed %d\n", init);
        sayFailure(pellixmap::loginFailure(init), o);
        return init;
    }
    const int result = runCommand(out, handle, o, devPassword);
    pellixmap::wipe(devPassword);
    std::fflush(out);
    Pellix_UnInit(0, handle);
    libraryLines.finish();
    endByStopSignal();
    return result;
}
