// Server names to the dotted IPv4 text the library works with.
#pragma once

namespace Vornex {
namespace Tou {

class CDomainParse {
 public:
  enum : int { outSize = 64 };  // the caller's zero-filled buffer

  // An IPv6 literal (any ':') or a text of digits and dots is copied as it
  // is; a name is resolved and its first answer decides: IPv4 gives the
  // dotted text, IPv6 false (logged), any other family true with `out`
  // empty. A host of 64 characters or more is refused. `out` is always
  // terminated; `port` is not used. The resolver's error is stored as the
  // last socket error (0 on success).
  static bool getDomainIP(const char* host, int port, char* out);
};

}  // namespace Tou
}  // namespace Vornex
