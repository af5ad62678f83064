// The exports with hostile arguments, through the shared objects (run under
// AddressSanitizer): handles that were released or never made, local ports
// outside 0..65535, option lengths that are negative or too small for the
// option (both builds of the transport, buffers exactly as long as claimed),
// any int to nolt_strerror; and a server given as an IPv6 literal, which
// logs in like an unreachable server instead of ending the process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OwnNetwork.h"
#include "PellixDll.h"
#include "ZrlLogFile.h"
#include "nolt/nolt.h"

using pellixtest::ZrlLogFile;

namespace {

constexpr int kSilentPort = 9;  // nothing answers there
constexpr int kInvalid = -1003;
constexpr int kOptMss = 5;        // an int
constexpr int kOptLinkId = 9;     // two u32
constexpr int kOptDplpmtud = 12;  // 8 bytes

struct Row {
  std::string what;
  std::function<int()> call;
  int expected;
};

void runTable(const std::vector<Row>& rows) {
  for (const Row& row : rows) EXPECT_EQ(row.expected, row.call()) << row.what;
}

// One build of the transport, loaded on its own and called through dlsym.
struct Transport {
  explicit Transport(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  template <class F>
  F* fn(const char* name) const {
    return handle == nullptr ? nullptr : reinterpret_cast<F*>(dlsym(handle, name));
  }
  void* handle;  // left loaded, as the other tests of both builds do
};

}  // namespace

TEST(PellixDllHostile, StaleAndMadeUpHandlesAndPortsOutOfRange) {
  ZrlLogFile log;
  // The live login first: a login made after the release could get the
  // released address again, and would then rightly be live.
  void* live = nullptr;
  ASSERT_EQ(0, Pellix_Init(0, "127.0.0.1", kSilentPort, "pw", "u", &live, 0));
  void* released = nullptr;
  ASSERT_EQ(0, Pellix_Init(0, "127.0.0.1", kSilentPort, "pw", "u", &released, 0));
  ASSERT_EQ(0, Pellix_UnInit(0, released));
  ASSERT_NE(live, released);
  int notAClient[64] = {0};
  void* madeUp = notAClient;

  int port = 0;
  char buffer[16];
  std::vector<Row> rows;
  for (const auto& handle : {std::make_pair(std::string("released"), released),
                             std::make_pair(std::string("made-up"), madeUp)}) {
    void* h = handle.second;
    const std::string name = handle.first + " handle: ";
    rows.push_back({name + "UnInit", [h] { return Pellix_UnInit(0, h); }, 0});
    rows.push_back({name + "Connect", [h, &port] {
                      return Pellix_Connect(0, h, "dev", 80, &port, "u", "p", "s", "v");
                    }, 17});
    rows.push_back({name + "Disconnect", [h] { return Pellix_Disconnect(0, h, nullptr, nullptr, 1); }, 0});
    rows.push_back({name + "QueryServerStatus", [h] { return Pellix_QueryServerStatus(0, h); }, 2});
    rows.push_back({name + "DeviceStatus", [h] { return Pellix_DeviceStatus(0, h, "dev"); }, 3});
    rows.push_back({name + "QueryChannelStatus", [h] { return Pellix_QueryChannelStatus(0, h, 1); }, 4});
    rows.push_back({name + "GetDeviceInfo", [h, &buffer] {
                      return Pellix_GetDeviceInfo(0, h, "dev", sizeof buffer, buffer);
                    }, 1});
  }
  for (int wanted : {-1, 65536, INT_MIN, INT_MAX}) {
    rows.push_back({"local port " + std::to_string(wanted), [live, wanted] {
                      int asked = wanted;
                      const int result = Pellix_Connect(0, live, "dev", 80, &asked, "u", "p", "s", "v");
                      return asked == wanted ? result : -1;  // refused without writing
                    }, 17});
  }
  rows.push_back({"channel of port -1 (its low 16 bits)", [live] {
                    return Pellix_QueryChannelStatus(0, live, -1);
                  }, 19});
  rows.push_back({"disconnect INT_MIN", [live] {
                    return Pellix_Disconnect(0, live, nullptr, nullptr, INT_MIN);
                  }, 0});
  rows.push_back({"device info into INT_MIN bytes", [live, &buffer] {
                    return Pellix_GetDeviceInfo(0, live, "dev", INT_MIN, buffer);
                  }, 1});
  runTable(rows);

  EXPECT_EQ(0, Pellix_UnInit(0, live));
  EXPECT_EQ(0, Pellix_UnInit(0, live)) << "a second release of the same handle";
  EXPECT_EQ(4, Pellix_QueryChannelStatus(0, live, 1));
  EXPECT_TRUE(log.contains("SDK Clent need has one instance first!"));
}

TEST(PellixDllHostile, OptionLengthsAndErrorTextsInBothTransportBuilds) {
  for (const char* path : {NOLT_MD_SO, PELLIX_SO}) {
    SCOPED_TRACE(path);
    const Transport t(path);
    ASSERT_NE(nullptr, t.handle) << dlerror();
    auto init = t.fn<int(nolt_init_config_t*)>("nolt_initialization");
    auto deinit = t.fn<int()>("nolt_deinitialization");
    auto socket = t.fn<int(int, int, int)>("nolt_socket");
    auto close = t.fn<int(int)>("nolt_close");
    auto getopt = t.fn<int(int, int, int, void*, int*)>("nolt_getsockopt");
    auto setopt = t.fn<int(int, int, int, const void*, int)>("nolt_setsockopt");
    auto strerror = t.fn<const char*(int)>("nolt_strerror");
    ASSERT_TRUE(init && deinit && socket && close && getopt && setopt && strerror);
    nolt_init_config_t config{};
    config.thread_count = 1;
    ASSERT_EQ(0, init(&config));
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GT(fd, 0);

    // get: a buffer exactly as long as *len says (at least one byte), which
    // must come back untouched when the call is refused.
    const struct {
      int option;
      int len;
      int expected;
    } gets[] = {
        {kOptMss, -1, kInvalid},     {kOptMss, INT_MIN, kInvalid}, {kOptMss, 1, kInvalid},
        {kOptMss, 3, kInvalid},      {kOptDplpmtud, 4, kInvalid},  {kOptDplpmtud, -8, kInvalid},
        {kOptMss, 4, 0},             {kOptMss, 0, 0},  // 0: room for the value
    };
    for (const auto& g : gets) {
      SCOPED_TRACE("get option " + std::to_string(g.option) + " len " + std::to_string(g.len));
      const size_t room = g.len > 0 ? static_cast<size_t>(g.len) : g.len == 0 ? sizeof(int) : 1;
      std::unique_ptr<unsigned char[]> value(new unsigned char[room]);
      std::memset(value.get(), 0xA5, room);
      int len = g.len;
      EXPECT_EQ(g.expected, getopt(fd, 0, g.option, value.get(), &len));
      if (g.expected != 0) {
        EXPECT_EQ(g.len, len);
        for (size_t i = 0; i < room; ++i) EXPECT_EQ(0xA5, value[i]) << i;
      } else {
        EXPECT_EQ(static_cast<int>(sizeof(int)), len);
      }
    }
    // set: a value exactly as long as the length says.
    const struct {
      int option;
      int len;
    } sets[] = {{kOptMss, -1}, {kOptMss, INT_MIN}, {kOptMss, 1}, {kOptLinkId, 4}, {kOptDplpmtud, 4}};
    for (const auto& s : sets) {
      SCOPED_TRACE("set option " + std::to_string(s.option) + " len " + std::to_string(s.len));
      std::unique_ptr<unsigned char[]> value(new unsigned char[s.len > 0 ? s.len : 1]());
      EXPECT_EQ(kInvalid, setopt(fd, 0, s.option, value.get(), s.len));
    }
    for (int code : {INT_MIN, INT_MIN + 1, -1, 0, INT_MAX}) EXPECT_NE(nullptr, strerror(code)) << code;
    EXPECT_STREQ(strerror(-2004), strerror(2004));
    EXPECT_STREQ("NOLT unknown error", strerror(INT_MIN));

    EXPECT_EQ(0, close(fd));
    EXPECT_EQ(0, deinit());
  }
}

// "::1" reaches the proxy client as given (an IPv6 literal is passed on),
// where no address of this IPv4 library can use it: the login is made and
// behaves as with an unreachable server. In a network namespace of the
// test's own, so nothing it sends leaves the test.
TEST(PellixDllHostile, IPv6ServerLiteralLogsInLikeAnUnreachableServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the network namespace";
  ASSERT_TRUE(pellixtest::enterOwnNetworkNamespace());
  ZrlLogFile log;
  void* handle = nullptr;
  ASSERT_EQ(0, Pellix_Init(0, "::1", 6000, "pw", "u", &handle, 0));
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(9, Pellix_QueryServerStatus(0, handle));
  int port = 0;
  EXPECT_EQ(0, Pellix_Connect(0, handle, "dev", 80, &port, "u", "p", "s", "6.7.15|1.1.0"));
  EXPECT_GT(port, 0);
  EXPECT_EQ(11, Pellix_QueryChannelStatus(0, handle, port));
  EXPECT_EQ(0, Pellix_Disconnect(0, handle, nullptr, nullptr, port));
  EXPECT_EQ(0, Pellix_UnInit(0, handle));
  EXPECT_TRUE(log.contains("stun server query not sent: unusable server address")) << log.text();

  // The next IPv4 login takes the process back to IPv4.
  ASSERT_EQ(0, Pellix_Init(0, "127.0.0.1", kSilentPort, "pw", "u", &handle, 0));
  port = 0;
  EXPECT_EQ(0, Pellix_Connect(0, handle, "dev", 80, &port, "u", "p", "s", "6.7.15|1.1.0"));
  EXPECT_EQ(0, Pellix_UnInit(0, handle));
}
