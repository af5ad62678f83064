// The simulated server itself: its rule texts and its WSSE check.
#include "SimHarness.h"
#include "SimScript.h"

TEST(SimRules, TextsGiveTheirRules) {
  // A last of -1 means no upper end. Without a # part a rule covers 1 to -1, #2 covers 2 to 2, #3-
  // covers 3 to -1 and #1-4 covers 1 to 4. In rows with ok false the remaining values are fillers
  // that are not compared.
  struct Case {
    const char* text;
    bool ok;
    const char* word;
    int first, last;
    sim::Action action;
  } cases[] = {
      {"server-probe:drop", true, "server-probe", 1, -1, sim::Action::drop},
      {"device-info#2:delay:300", true, "device-info", 2, 2, sim::Action::delay},
      {"*#3-:silent", true, "*", 3, -1, sim::Action::silent},
      {"p2p-channel#1-4:status:404:Error=offline", true, "p2p-channel", 1, 4, sim::Action::status},
      {"server-probe", false, "", 0, 0, sim::Action::drop},
      {"server-probe:explode", false, "", 0, 0, sim::Action::drop},
      {"server-probe#x:drop", false, "", 0, 0, sim::Action::drop},
      {"server-probe:status:200:novalue", false, "", 0, 0, sim::Action::drop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sim::SimRule rule;
    std::string error;
    ASSERT_EQ(c.ok, sim::parseRule(c.text, rule, error)) << error;
    if (!c.ok) continue;
    EXPECT_EQ(c.word, rule.word);
    EXPECT_EQ(c.first, rule.first);
    EXPECT_EQ(c.last, rule.last);
    EXPECT_EQ(c.action, rule.action);
  }
  sim::SimRule withAddress;
  std::string error;
  // The colon also separates the parts of a rule, so the one inside the address must stay in the
  // value and not start another part.
  ASSERT_TRUE(sim::parseRule("server-info:status:200:US=1.2.3.4:8000", withAddress, error));
  ASSERT_EQ(1u, withAddress.fields.size());
  EXPECT_EQ("1.2.3.4:8000", withAddress.fields[0].second);
}

TEST(SimServer, WrongOrMissingDigestGetsTheChallenge) {
  sim::SimServer server;
  std::string error;
  ASSERT_TRUE(server.start(harness::simConfig(0), error)) << error;
  // This token has all four attributes in the right form, so the refusal comes from the digest and
  // not from a parse error.
  const std::string wrong =
      "ZUVUZ /probe/p2psrv HTTP/1.1\r\nCSeq: 8\r\n"
      "X-WSSE: UsernameToken Username=\"admin\", PasswordDigest=\"AAAAAAAAAAAAAAAAAAAAAAAAAAA=\", "
      "Nonce=\"1\", Created=\"2026-12-13T07:21:33Z\"\r\n\r\n";
  for (const std::string& text : {std::string("ZUVUZ /probe/p2psrv HTTP/1.1\r\nCSeq: 7\r\n\r\n"), wrong}) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = harness::RawUdp::loopback(server.port());
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    timeval wait = {2, 0};
    // With a limit of two seconds a missing answer makes recv return -1 and the test fail, where
    // it would otherwise block.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[512] = {};
    ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
    // Closed before the assertion, because a failing ASSERT_GT leaves the function at once.
    close(fd);
    ASSERT_GT(n, 0);
    std::string answer(buffer, static_cast<size_t>(n));
    std::string cseq = harness::capture(text, "CSeq: ([0-9]+)");
    // A position of 0 compares the start of the answer only, since the time after Date changes
    // with each run. The CSeq, 7 or 8, must come back from the request.
    EXPECT_EQ(0u, answer.find("HTTP/1.1 401 Unauthorized\r\nCSeq: " + cseq +
                              "\r\nWWW-Authenticate: WSSE realm=\"tolvar\", "
                              "profile=\"UsernameToken\"\r\nDate: "))
        << answer;
  }
}
