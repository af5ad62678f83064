// Whether a TCP port could listen on an address of this machine now: the
// check of --bind before the login, and the words for a map the library
// refused (its own result code says only that it could not bind).
#pragma once

#include <string>

namespace pellixmap {

// bind()'s errno for a TCP socket on the IPv4 address and port (port 0: any
// free one), 0 when it binds. Nothing listens; the socket is closed at once.
int bindError(const std::string& address, int port);

}  // namespace pellixmap
