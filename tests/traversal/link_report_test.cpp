// The link-through wrapper's traversal report: the link client's record for
// the asked type, reported once through the extended callback of a handler
// of its own.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "NetnsHelper.h"
#include "Proxy/LinkThroughClient.h"
#include "Proxy/ProxyClientConfig.h"
#include "TraversalRecorder.h"

using namespace Vornex::Tou;
using traversaltest::Recorder;
using Vornex::Memory::SharedPtr;

namespace {

// A kind-0 wrapper of device CAM0001 under pid 7 with the given options on
// (every kind off by default).
std::unique_ptr<CLinkThroughClient> linkClient(std::vector<std::pair<int, int>> options) {
  for (int kind : {configP2pEnable, configRelayEnable, configLocalEnable, configTcpRelayEnable})
    options.insert(options.begin(), {kind, 0});
  LinkThroughParam param;
  param.config = SharedPtr<CProxyClientConfig>(new CProxyClientConfig(options));
  param.peer.deviceKey = "7@CAM0001";
  param.peer.pid = "7";
  return std::unique_ptr<CLinkThroughClient>(new CLinkThroughClient(param));
}

}  // namespace

TEST(LinkTraversalReport, UnusedKindsReportTheDeviceWith29Once) {
  std::unique_ptr<CLinkThroughClient> client = linkClient({});
  Recorder recorder;
  for (int i = 0; i < 2; ++i)  // a handler of its own each time: one report per call
    client->reportTraversalInfo(recorder.plainCallback(), recorder.extendedCallback(),
                                CP2PTraversalInfoHandler::linkTypeUnset);
  EXPECT_TRUE(recorder.plain.empty());  // the plain report is not made here
  ASSERT_EQ(2u, recorder.extended.size());
  const P2PTraversalInfo& info = recorder.extended[0].info;
  EXPECT_EQ(5, info.linkType);
  EXPECT_EQ(linkErrNotUsed, info.p2pResult);
  EXPECT_STREQ("CAM0001", info.deviceId);
  EXPECT_STREQ("7", info.pid);
  EXPECT_EQ(268435455, info.clientNatValueT);
  EXPECT_EQ(268435455, info.deviceNatValueT);
}

TEST(LinkTraversalReport, EmptyCallbacksReportNothing) {
  std::unique_ptr<CLinkThroughClient> client = linkClient({});
  LogCapture log;
  client->reportTraversalInfo(TraversalCallback(), TraversalExCallback(),
                              CP2PTraversalInfoHandler::linkTypeUnset);
  EXPECT_FALSE(log.mentions("reportAddr:"));
}

// The local kind broadcasts: the client is built in a namespace of the
// test's own, so nothing leaves the test.
TEST(LinkTraversalReport, TheAskedTypePicksTheRecord) {
  if (!nettest::Netns::available()) GTEST_SKIP() << "needs root and ip netns";
  nettest::Netns ns;
  ASSERT_TRUE(ns.ok());
  std::unique_ptr<CLinkThroughClient> client;
  ASSERT_TRUE(ns.runInside([&] { client = linkClient({{configLocalEnable, 1}}); }));
  struct Case {
    int type;
    int error;
  } cases[] = {
      {linkThroughLocal, linkErrNotFinished},  // the local link's record while it broadcasts
      {CP2PTraversalInfoHandler::linkTypeUnset, linkErrNotUsed},  // P2P off: nothing to report
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Recorder recorder;
    client->reportTraversalInfo(recorder.plainCallback(), recorder.extendedCallback(), c.type);
    ASSERT_EQ(1u, recorder.extended.size());
    EXPECT_EQ(c.type, recorder.extended[0].info.linkType);
    EXPECT_EQ(c.error, recorder.extended[0].info.p2pResult);
    EXPECT_STREQ("CAM0001", recorder.extended[0].info.deviceId);
  }
}
