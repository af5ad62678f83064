// Recording callbacks of the traversal reports: every call of the plain and
// the extended callback, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Client/P2PTraversalInfoHandler.h"

namespace traversaltest {

// Keeps its own copy of what each callback receives, so a test can check the values after the
// reporting call has returned.
struct PlainReport {
  std::string deviceId, deviceIp, clientIp;
  uint16_t devicePort, clientPort;
  int linkType;
};

struct ExtendedReport {
  Vornex::Tou::P2PTraversalInfo info;
  std::string text;
};

class Recorder {
 public:
  void onPlain(const char* deviceId, const char* deviceIp, uint16_t devicePort,
               const char* clientIp, uint16_t clientPort, int linkType) {
    // Aggregate initialisation follows the field order of PlainReport, texts before ports, not the
    // parameter order; the three texts must be non-null to become strings.
    plain.push_back({deviceId, deviceIp, clientIp, devicePort, clientPort, linkType});
  }
  void onExtended(const Vornex::Tou::P2PTraversalInfo* info, const char* text) {
    // Copies the record itself, not the pointer; both arguments must be non-null.
    extended.push_back({*info, text});
  }
  // Bound to this object's address, so the recorder must stay in place while the callback can
  // still be called.
  Vornex::Tou::TraversalCallback plainCallback() {
    return Vornex::Tou::TraversalCallback::fromMember<&Recorder::onPlain>(this);
  }
  Vornex::Tou::TraversalExCallback extendedCallback() {
    return Vornex::Tou::TraversalExCallback::fromMember<&Recorder::onExtended>(this);
  }

  // A later report may reallocate the vector, so references to its elements last only until then.
  std::vector<PlainReport> plain;
  std::vector<ExtendedReport> extended;
};

}  // namespace traversaltest
