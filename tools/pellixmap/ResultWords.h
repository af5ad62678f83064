// pellixmap's result codes in words: the export's codes as the program
// prints them on standard output ("server 9 offline"), and why a command
// failed, for standard error. The library's codes stay as they are; these
// words are the program's own.
#pragma once

#include <string>

namespace pellixmap {

// The state word of Pellix_QueryServerStatus and Pellix_DeviceStatus codes.
const char* stateMeaning(int code);
// Why `status` answered code, "" for 0. No export tells a refused login from
// an unreachable server: both give 9, and the words say both.
std::string serverFailure(int code);
// What the server answered about the device, "" for 0: "the server says
// device ID is offline or unknown (9)" (its answer is the same for both).
std::string deviceFailure(int code, const std::string& deviceId);
// Why map ends before it binds: the device query's 7 (unauthorized) or 8
// (forbidden) says the server refused the login.
std::string loginRefusal(int code);
// Why Pellix_Init refused (6).
std::string loginFailure(int code);
// Why Pellix_GetDeviceInfo failed.
std::string infoFailure(int code);
// Every exit code of the program with its meaning, for --help.
const char* exitCodeLegend();

}  // namespace pellixmap
