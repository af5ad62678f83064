// Reading the "US" value of an online answer: the device's US server as
// "host:port", where an empty host means the P2P server itself.
#pragma once

#include <string>

namespace Vornex {
namespace Tou {

enum UsAddressResult : int { usAddressOk = 0, usAddressEmpty = 1, usAddressInvalid = 2 };

// Splits at the first ':'; the port is the rest read as atoi reads it. A
// port of 0 becomes `zeroPort` (0: no default); any port outside 1..65535
// after that is invalid. `ownServer` stands in for an empty host.
int readUsAddress(const std::string& us, const std::string& ownServer, int zeroPort,
                  std::string& host, int& port);

}  // namespace Tou
}  // namespace Vornex
