// pellixmap: drives libPellixDll.so through its eight exports only. Asks the
// server and device state, fetches device information, or maps a local port
// to a device port and shows the channel state every second until stopped.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ChannelLegend.h"
#include "MapLoop.h"
#include "Settings.h"
#include "PellixDll.h"
#include "ResultStream.h"
#include "Secret.h"
#include "UsageError.h"

namespace {

const char kProgram[] = "pellixmap";
const char kSynopsis[] =
    "pellixmap --server IP:PORT [--user NAME] [--proto 0|2] status | device ID | info ID |\n"
    "          map ID REMOTE_PORT [--local-port N] [--bind IP] [--dev-user U] [--salt S] [--dev-version V|SV]\n";
const char kUsage[] =
    "usage: pellixmap --server IP:PORT [--user NAME] [--proto 0|2] COMMAND\n"
    "  status                 is the server online (0) or not (9)\n"
    "  device ID              is the device online (0), offline (9), ...\n"
    "  info ID                the device's information text\n"
    "  map ID REMOTE_PORT     map a local port to the device's TCP port; prints the channel\n"
    "                         state every second until interrupted, then disconnects; a\n"
    "                         channel that fails is mapped again after 1, 2, 4 ... 30 s\n"
    "    [--local-port N] [--bind IP] [--dev-user U] [--salt S] [--dev-version V|SV]\n"
    "    --bind IP            the address the mapped port listens on (PELLIX_MAP_BIND_ADDRESS;\n"
    "                         default 127.0.0.1, 0.0.0.0 for every interface)\n"
    "The server password comes from PELLIX_SERVER_PASSWORD, the device password (map) from\n"
    "PELLIX_DEVICE_PASSWORD, or from a prompt without echo. The library reads its keys from\n"
    "the environment: map needs PELLIX_LOCALADDR_IV (16 characters), info PELLIX_DEVINFO_KEY\n"
    "(32) and PELLIX_DEVINFO_IV (16), --proto 2 PELLIX_SIGNAL_KEY_MODE2 (16); a missing one is\n"
    "named on standard error. The exit code is 0 or the\n"
    "library's result code (map: the refused map, or the channel state that mapping again\n"
    "cannot mend: 13 to 16); 2 for a usage error.\n";

enum : int { deviceInfoBufferSize = 64 * 1024 };

volatile sig_atomic_t g_stop = 0;
void onStopSignal(int) { g_stop = 1; }

struct Options {
  std::string host;
  int port = 0;
  std::string user;
  int proto = 0;
  int localPort = 0;
  std::string devUser;
  std::string salt;
  std::string devVersion;
  std::string bind;  // empty: the library's setting as the environment has it
  std::vector<std::string> words;  // the command and its operands
};

bool parseNumber(const std::string& text, int low, int high, int& value) {
  if (text.empty() || text.size() > 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  value = std::atoi(text.c_str());
  return value >= low && value <= high;
}

// "HOST:PORT" or "[IPv6]:PORT".
bool parseServer(const std::string& text, std::string& host, int& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return parseNumber(text.substr(colon + 1), 1, 65535, port);
}

// 0, or the usage error's exit code.
int parseArguments(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      o.words.push_back(arg);
      continue;
    }
    if (i + 1 >= argc) return cli::usageError(kProgram, arg + ": needs a value", kSynopsis);
    const std::string value = argv[++i];
    if (arg == "--server") {
      if (!parseServer(value, o.host, o.port))
        return cli::usageError(kProgram, cli::badValue(arg, value, "must be IP:PORT"), kSynopsis);
    } else if (arg == "--user") {
      o.user = value;
    } else if (arg == "--proto") {
      if (value != "0" && value != "2")
        return cli::usageError(kProgram, cli::badValue(arg, value, "must be 0 or 2"), kSynopsis);
      o.proto = value[0] - '0';
    } else if (arg == "--local-port") {
      if (!parseNumber(value, 0, 65535, o.localPort))
        return cli::usageError(kProgram, cli::badValue(arg, value, "must be 0..65535"), kSynopsis);
    } else if (arg == "--bind") {
      o.bind = value;  // the library checks it
    } else if (arg == "--dev-user") {
      o.devUser = value;
    } else if (arg == "--salt") {
      o.salt = value;
    } else if (arg == "--dev-version") {
      o.devVersion = value;
    } else {
      return cli::usageError(kProgram, arg + ": unknown option", kSynopsis);
    }
  }
  if (o.host.empty()) return cli::usageError(kProgram, "--server is required", kSynopsis);
  if (o.words.empty()) return cli::usageError(kProgram, "a command is required", kSynopsis);
  const std::string& command = o.words[0];
  const size_t operands = command == "status" ? 0 : command == "map" ? 2 : 1;
  if (command != "status" && command != "device" && command != "info" && command != "map")
    return cli::usageError(kProgram, command + ": unknown command", kSynopsis);
  if (o.words.size() != operands + 1)
    return cli::usageError(kProgram, command + ": wrong number of operands", kSynopsis);
  return 0;
}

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

int runMap(FILE* out, void* handle, const Options& o) {
  int remotePort = 0;
  if (!parseNumber(o.words[2], 1, 65535, remotePort))
    return cli::usageError(kProgram, cli::badValue("REMOTE_PORT", o.words[2], "must be 1..65535"), kSynopsis);
  pellixmap::MapRequest request;
  if (!pellixmap::readSecret("PELLIX_DEVICE_PASSWORD", "device password", request.devPassword)) {
    std::fprintf(stderr, "pellixmap: no device password\n");
    return cli::kUsageExitCode;
  }
  if (!o.bind.empty()) ::setenv("PELLIX_MAP_BIND_ADDRESS", o.bind.c_str(), 1);
  request.missingSettings = pellixmap::settingProblems("map", o.proto);
  request.deviceId = o.words[1];
  request.remotePort = remotePort;
  request.localPort = o.localPort;
  request.devUser = o.devUser;
  request.salt = o.salt;
  request.devVersion = o.devVersion;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // The device password stays in memory while the mapping may be made again.
  const int result = pellixmap::runMapLoop(out, handle, request, &g_stop);
  pellixmap::wipe(request.devPassword);
  return result;
}

int runCommand(FILE* out, void* handle, const Options& o) {
  const std::string& command = o.words[0];
  if (command == "status") {
    const int code = Pellix_QueryServerStatus(0, handle);
    std::fprintf(out, "server %d %s\n", code, stateMeaning(code));
    return code;
  }
  if (command == "device") {
    const int code = Pellix_DeviceStatus(0, handle, o.words[1].c_str());
    std::fprintf(out, "device %d %s\n", code, stateMeaning(code));
    return code;
  }
  if (command == "info") {
    std::vector<char> buffer(deviceInfoBufferSize, '\0');
    const int code = Pellix_GetDeviceInfo(0, handle, o.words[1].c_str(), static_cast<int>(buffer.size()),
                                          buffer.data());
    const size_t length = std::strlen(buffer.data());
    // One line: the library's text may end with its own line feed.
    if (code == Pellix_OK) std::fprintf(out, "%s%s", buffer.data(), length > 0 && buffer[length - 1] == '\n' ? "" : "\n");
    else std::fprintf(out, "info failed %d\n", code);
    return code;
  }
  return runMap(out, handle, o);
}

}  // namespace

int main(int argc, char** argv) {
  FILE* out = cli::claimStandardOutputForResults();
  if (cli::wantsHelp(argc, argv)) {
    std::fputs(kUsage, out);
    std::fprintf(out, "%s\n", pellixmap::channelLegend().c_str());
    return 0;
  }
  Options o;
  if (const int bad = parseArguments(argc, argv, o)) return bad;

  for (const std::string& problem : pellixmap::settingProblems(o.words[0], o.proto))
    std::fprintf(stderr, "pellixmap: %s\n", problem.c_str());
  std::string password;
  if (!pellixmap::readSecret("PELLIX_SERVER_PASSWORD", "server password", password)) {
    std::fprintf(stderr, "pellixmap: no server password\n");
    return cli::kUsageExitCode;
  }
  void* handle = nullptr;
  const int init = Pellix_Init(0, o.host.c_str(), o.port, password.c_str(), o.user.c_str(), &handle, o.proto);
  pellixmap::wipe(password);
  if (init != Pellix_OK) {
    std::fprintf(out, "login failed %d\n", init);
    return init;
  }
  const int result = runCommand(out, handle, o);
  std::fflush(out);
  Pellix_UnInit(0, handle);
  return result;
}
