// The link rules of the proxy client as plain decisions over one link
// client's result set, so that the tick only carries them out.
#pragma once

#include <cstdint>

#include "Client/LinkThroughClientImpl.h"

namespace Vornex {
namespace Tou {

enum LinkRuleAction : int {
  linkRuleUseDirect,  // P2P or local succeeded: a tunnel over it, or offered to the relay tunnel
  linkRuleUseRelay,   // a relay kind succeeded: see relayStep
  linkRuleKeep,       // a kind still runs, or the policy has not come
  linkRuleAllFailed   // every allowed kind failed
};

struct LinkRule {
  LinkRuleAction action = linkRuleKeep;
  int kind = -1;  // LinkThroughType of the winner (direct and relay rules)
};

// What a relay success does with the link.
enum RelayStep : int {
  relayStepWaitForP2P,      // no tunnel yet: it could not move to P2P later
  relayStepKeepForP2P,      // tunnel at once; the link stays, P2P may still win
  relayStepP2PFailed,       // tunnel; P2P failed: its result is reported, the link goes
  relayStepPolicyForbidsP2P // tunnel; the link goes, reported with error 29
};

// The first rule that applies, in the order P2P, local, UDP relay, TCP relay.
LinkRule chooseLinkRule(const LinkThroughResultSet& set);
RelayStep relayStep(const LinkThroughResultSet& set, int kind);
// Port and error recorded when every kind failed; entryPort stands in for a
// result that carries no port.
void failedLinkRecord(const LinkThroughResultSet& set, uint16_t entryPort, uint16_t& port,
                      int& error);

}  // namespace Tou
}  // namespace Vornex
