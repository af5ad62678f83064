/*
 * Splits a server text into host and port, writing both outputs only after every check has passed,
 * so a failed call leaves them untouched.
 */
#include "P2PSDK/UsAddress.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace Vornex {
namespace Tou {

int readUsAddress(const std::string& us, const std::string& ownServer, int zeroPort,
                  std::string& host, int& port) {
  if (us.empty()) return usAddressEmpty;
  size_t colon = us.find(':');
  if (colon == std::string::npos) return usAddressInvalid;
  // atoi's reading, without its undefined result for numbers past int.
  std::string rest = us.substr(colon + 1);
  errno = 0;
  long value = std::strtol(rest.c_str(), nullptr, 10);
  if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return usAddressInvalid;
  int number = static_cast<int>(value);
  // Text without leading digits also reads as 0: ":abc" with a zeroPort of 8000 gives ownServer
  // and 8000.
  if (number == 0) number = zeroPort;
  if (number < 1 || number > 65535) return usAddressInvalid;
  host = colon == 0 ? ownServer : us.substr(0, colon);
  port = number;
  return usAddressOk;
}

}  // namespace Tou
}  // namespace Vornex
