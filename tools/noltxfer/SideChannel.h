#pragma once
// The small TCP side channel two noltxfer processes exchange their
// connection details and the final check over: one text line each way.
#include <string>

namespace noltxfer {

// The receiving role listens on host:port and accepts one peer; the
// sending role connects to host:port (retrying for up to 10 s). -1 on failure.
int sideListen(const char *host, int port);
int sideConnect(const char *host, int port);
bool sendLine(int fd, const std::string &line);
// A whole line (without '\n'), waiting up to timeoutMs; false on time-out or close.
bool readLine(int fd, std::string &line, int timeoutMs);

}  // namespace noltxfer
