// The proxy client's link rules over scripted result sets: which result
// becomes a tunnel, when a relay tunnel waits for P2P or keeps the link, and
// what a port records when every kind failed.
#include <gtest/gtest.h>

#include <vector>

#include "Proxy/ProxyClientLinkRules.h"

using namespace Vornex::Tou;

namespace {

// The numbers go unconverted into LinkThroughResultSet::states, so they must agree with the values
// the link rules read there.
enum { idle = 0, running = 1, success = 2, failed = 3 };
// Indexes into states and results, and also the kind numbers expected back in LinkRule::kind; the
// order must stay the one the library uses.
enum { local = 0, p2p = 1, relay = 2, tcpRelay = 3 };

// Filled by position in the tables below, so a new or moved field shifts the meaning of each row.
// The two errors may be left out and are then 0, which the rules treat as no error.
struct Script {
  int states[4];  // local, P2P, UDP relay, TCP relay
  bool policyReceived;
  bool policyP2P;
  bool policyRelay;
  bool relaySwitch;
  int p2pError = 0;
  int relayError = 0;
};

// Turns one row into the input of the library's functions. The policy for the TCP relay and that
// kind's error are not part of Script; a test that needs them sets them on the returned set.
LinkThroughResultSet resultSet(const Script& s) {
  LinkThroughResultSet set;
  for (int k = 0; k < 4; ++k) {
    set.states[k] = s.states[k];
    // A different port per kind shows whose result was taken: 20001 can only come from P2P, 20003
    // only from the TCP relay.
    set.results[k].localPort = 20000 + k;
  }
  set.policyReceived = s.policyReceived;
  set.policyP2P = s.policyP2P;
  set.policyRelay = s.policyRelay;
  set.relaySwitchSupported = s.relaySwitch;
  set.results[p2p].error = s.p2pError;
  set.results[relay].error = s.relayError;
  return set;
}

}  // namespace

TEST(ProxyClientLinkRules, Table) {
  struct Case {
    const char* name;
    Script script;
    // Rows that expect no tunnel carry -1 as kind, and rows without a relay rule carry
    // relayStepWaitForP2P as step; both are fillers that the loop does not compare.
    LinkRuleAction action;
    int kind;
    RelayStep step;  // for relay rules
  } cases[] = {
      {"P2P wins", {{running, success, running, idle}, true, true, true, true},
       linkRuleUseDirect, p2p, relayStepWaitForP2P},
      {"P2P success the policy forbids: the relay",
       {{failed, success, success, idle}, true, false, true, true}, linkRuleUseRelay, relay,
       relayStepPolicyForbidsP2P},
      {"local wins while P2P runs", {{success, running, running, idle}, true, true, true, true},
       linkRuleUseDirect, local, relayStepWaitForP2P},
      {"relay with switch support: a tunnel at once, the link stays for P2P",
       {{failed, running, success, idle}, true, true, true, true}, linkRuleUseRelay, relay,
       relayStepKeepForP2P},
      {"relay with switch support before the policy came",
       {{failed, running, success, idle}, false, false, false, true}, linkRuleKeep, -1,
       relayStepWaitForP2P},
      {"relay without switch support waits while P2P runs",
       {{failed, running, success, idle}, true, true, true, false}, linkRuleUseRelay, relay,
       relayStepWaitForP2P},
      {"relay without switch support once P2P failed",
       {{failed, failed, success, idle}, true, true, true, false, 9}, linkRuleUseRelay, relay,
       relayStepP2PFailed},
      {"the policy forbids P2P: the relay is used",
       {{failed, failed, success, idle}, true, false, true, false, 29}, linkRuleUseRelay, relay,
       relayStepPolicyForbidsP2P},
      {"every kind fails with 401", {{failed, failed, failed, idle}, true, true, true, true, 2, 2},
       linkRuleAllFailed, -1, relayStepWaitForP2P},
      {"empty policy, ICE failed, every other kind failed: kept",
       {{failed, failed, failed, idle}, false, true, true, true, 9, 14}, linkRuleKeep, -1,
       relayStepWaitForP2P},
      {"a kind still running", {{failed, failed, running, idle}, true, true, true, true, 9},
       linkRuleKeep, -1, relayStepWaitForP2P},
      {"a running kind the policy forbids does not keep the link",
       {{failed, failed, running, idle}, true, true, false, true, 9}, linkRuleAllFailed, -1,
       relayStepWaitForP2P},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LinkThroughResultSet set = resultSet(c.script);
    const LinkRule rule = chooseLinkRule(set);
    EXPECT_EQ(c.action, rule.action);
    if (c.action == linkRuleUseDirect || c.action == linkRuleUseRelay) {
      EXPECT_EQ(c.kind, rule.kind);
    }
    // linkRuleUseRelay alone does not mean a tunnel now; relayStep makes that second decision.
    // With the relay successful, P2P running and no switch support, the rule is already
    // linkRuleUseRelay, but the step is relayStepWaitForP2P; once P2P has failed, the same rule
    // gives relayStepP2PFailed.
    if (c.action == linkRuleUseRelay) {
      EXPECT_EQ(c.step, relayStep(set, rule.kind));
    }
  }
}

// Port and error are chosen separately. The error is the first non-zero one in the order P2P,
// relay, TCP relay, where a relay kind counts only if the policy allows it: with P2P 0, a
// forbidden relay's 14 and the TCP relay's 17, the record is 17. In the last row the port is the
// TCP relay's 20003, yet the error is still P2P's 29, although the policy forbids P2P.
TEST(ProxyClientLinkRules, RecordOfAFailedLink) {
  struct Case {
    const char* name;
    Script script;
    bool policyTcpRelay;
    int tcpRelayError;
    uint16_t port;
    int error;
  } cases[] = {
      {"the P2P error and port", {{failed, failed, failed, idle}, true, true, true, true, 2, 14},
       false, 0, 20001, 2},
      {"P2P without an error: the relay's", {{failed, failed, failed, idle}, true, true, true, true, 0, 14},
       false, 0, 20001, 14},
      {"P2P and relay without an error: the TCP relay's",
       {{failed, failed, failed, failed}, true, true, true, true, 0, 0}, true, 17, 20001, 17},
      {"the relay not allowed: its error is not taken",
       {{failed, failed, failed, failed}, true, true, false, true, 0, 14}, true, 17, 20001, 17},
      {"only TCP relay allowed: its port", {{failed, failed, idle, failed}, true, false, false, true, 29, 0},
       true, 16, 20003, 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkThroughResultSet set = resultSet(c.script);
    // Set after resultSet, which does not fill these two fields.
    set.policyTcpRelay = c.policyTcpRelay;
    set.results[tcpRelay].error = c.tcpRelayError;
    uint16_t port = 0;
    // No row expects port 0 or error -1, so an output that failedLinkRecord leaves unwritten fails
    // the comparison.
    int error = -1;
    failedLinkRecord(set, 4242, port, error);
    EXPECT_EQ(c.port, port);
    EXPECT_EQ(c.error, error);
  }
  // A result without a port: the map entry's own port.
  LinkThroughResultSet set = resultSet({{failed, failed, failed, idle}, true, true, true, true, 2});
  // Replaces the 20001 from resultSet. The policy allows P2P here, so this is the port the record
  // would take, and 0 makes it fall back to the 4242 passed in.
  set.results[p2p].localPort = 0;
  uint16_t port = 0;
  int error = 0;
  failedLinkRecord(set, 4242, port, error);
  EXPECT_EQ(4242, port);
}
