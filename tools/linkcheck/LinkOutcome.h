// What a link kind's notification delivered, for the linkcheck runs.
#pragma once

#include "P2PSDK/LinkThroughParam.h"

namespace linkcheck {

struct KindOutcome {
  void onNotify(int state, Vornex::Tou::LinkThroughResult* result, int) {
    notified = true;
    success = state == 2;
    if (result) this->result = *result;
  }
  bool notified = false;
  bool success = false;
  Vornex::Tou::LinkThroughResult result;
};

}  // namespace linkcheck
