// The exports through libPellixDll.so where no server answers: argument
// checks, result codes, refused inputs and the log forwarding to zrl. A
// login to 127.0.0.1 exchanges nothing but the NAT prober's query there.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "PellixDll.h"
#include "ZrlLogFile.h"

using pellixtest::ZrlLogFile;

namespace {

// A port where nothing answers (the prober's one query goes unanswered).
constexpr int kSilentPort = 9;
int gNotAHandle = 0;
void* const kFakeHandle = &gNotAHandle;  // never reached: the checks come first

}  // namespace

TEST(PellixDllNoServer, TypeOtherThanZeroGivesFiveAndInitStillForwardsTheLog) {
  ZrlLogFile log;
  void* handle = kFakeHandle;
  EXPECT_EQ(5, Pellix_Init(1, "127.0.0.1", kSilentPort, "pw", "user", &handle, 0));
  EXPECT_EQ(kFakeHandle, handle);
  int localPort = 0;
  char buffer[16];
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"UnInit", [] { return Pellix_UnInit(1, kFakeHandle); }},
      {"Connect",
       [&] { return Pellix_Connect(1, kFakeHandle, "dev", 80, &localPort, "u", "p", "s", "v"); }},
      {"Disconnect", [] { return Pellix_Disconnect(1, kFakeHandle, nullptr, nullptr, 1); }},
      {"QueryServerStatus", [] { return Pellix_QueryServerStatus(1, kFakeHandle); }},
      {"DeviceStatus", [] { return Pellix_DeviceStatus(1, kFakeHandle, "dev"); }},
      {"QueryChannelStatus", [] { return Pellix_QueryChannelStatus(1, kFakeHandle, 1); }},
      {"GetDeviceInfo",
       [&] { return Pellix_GetDeviceInfo(1, kFakeHandle, "dev", sizeof buffer, buffer); }}};
  for (const auto& call : calls) EXPECT_EQ(5, call.second()) << call.first;

  // A library line (the flat layer's complaint about the missing handle)
  // reaches zrl through the printer that the refused Pellix_Init installed.
  EXPECT_EQ(2, Pellix_QueryServerStatus(0, nullptr));
  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("[L4]  ")) << text;
  EXPECT_NE(std::string::npos, text.find(" Pellix_log: ")) << text;
  EXPECT_NE(std::string::npos, text.find("SDK Clent need has one instance first!")) << text;
}

TEST(PellixDllNoServer, NullHandles) {
  ZrlLogFile log;
  int localPort = 0;
  char buffer[16];
  EXPECT_EQ(2, Pellix_QueryServerStatus(0, nullptr));
  EXPECT_EQ(3, Pellix_DeviceStatus(0, nullptr, "dev"));
  EXPECT_EQ(4, Pellix_QueryChannelStatus(0, nullptr, 1));
  EXPECT_EQ(1, Pellix_GetDeviceInfo(0, nullptr, "dev", sizeof buffer, buffer));
  EXPECT_EQ(17, Pellix_Connect(0, nullptr, "dev", 80, &localPort, "u", "p", "s", "v"));
  EXPECT_EQ(0, Pellix_Disconnect(0, nullptr, nullptr, nullptr, 1));
  EXPECT_EQ(0, Pellix_UnInit(0, nullptr));
  // bufferSize 0 (and an empty id) fail before nType is looked at.
  EXPECT_EQ(1, Pellix_GetDeviceInfo(1, kFakeHandle, "dev", 0, buffer));
  EXPECT_EQ(1, Pellix_GetDeviceInfo(1, kFakeHandle, "", sizeof buffer, buffer));
  EXPECT_EQ(1, Pellix_GetDeviceInfo(1, kFakeHandle, nullptr, sizeof buffer, buffer));
  EXPECT_TRUE(log.contains("PellixDll::RyProxyClientState : Pellix_ERROR_PROXYCLIENTSTATE"))
      << log.text();
  EXPECT_TRUE(log.contains("PellixDll::RyProxyClientAddPort : Pellix_ERROR_ADD_PORT_FAIL"));
}

// Texts that do not fit the login record are refused, not cut.
TEST(PellixDllNoServer, RefusedLoginTexts) {
  ZrlLogFile log;
  const std::string longAddr(64, '1');
  const std::string long128(128, 'x');
  struct Case {
    const char* name;
    const char* addr;
    const char* password;
    const char* user;
  } cases[] = {{"null address", nullptr, "pw", "u"},
               {"empty address", "", "pw", "u"},
               {"64-character address", longAddr.c_str(), "pw", "u"},
               {"128-character password", "127.0.0.1", long128.c_str(), "u"},
               {"128-character username", "127.0.0.1", "pw", long128.c_str()}};
  for (const Case& c : cases) {
    void* handle = kFakeHandle;
    EXPECT_EQ(6, Pellix_Init(0, c.addr, kSilentPort, c.password, c.user, &handle, 0)) << c.name;
    EXPECT_EQ(nullptr, handle) << c.name;
  }
  EXPECT_EQ(6, Pellix_Init(0, "127.0.0.1", kSilentPort, "pw", "u", nullptr, 0));
  EXPECT_TRUE(log.contains("PellixDll:Failed initialization, hHandler = NULL"));
}

// A login that reaches nobody: the calls that need no answer.
TEST(PellixDllNoServer, LoginWithoutServerRefusesBadPortArguments) {
  ZrlLogFile log;
  void* handle = nullptr;
  ASSERT_EQ(0, Pellix_Init(0, "127.0.0.1", kSilentPort, "pw", "100%s%n", &handle, 0));
  ASSERT_NE(nullptr, handle);
  int localPort = 4321;
  EXPECT_EQ(17, Pellix_Connect(0, handle, "dev", 80, nullptr, "u", "p", "s", "v"));
  EXPECT_EQ(17, Pellix_Connect(0, handle, "", 80, &localPort, "u", "p", "s", "v"));
  EXPECT_EQ(17, Pellix_Connect(0, handle, nullptr, 80, &localPort, "u", "p", "s", "v"));
  EXPECT_EQ(4321, localPort);
  char buffer[16];
  EXPECT_EQ(1, Pellix_GetDeviceInfo(0, handle, "dev", -1, buffer));
  EXPECT_EQ(1, Pellix_GetDeviceInfo(0, handle, "dev", sizeof buffer, nullptr));
  EXPECT_EQ(9, Pellix_DeviceStatus(0, handle, ""));
  EXPECT_EQ(19, Pellix_QueryChannelStatus(0, handle, 4321));
  EXPECT_EQ(0, Pellix_Disconnect(0, handle, nullptr, nullptr, 4321));
  EXPECT_EQ(0, Pellix_UnInit(0, handle));
  // The library's line with the user name arrives as written, never as a
  // format of its own.
  EXPECT_TRUE(log.contains("username:100%s%n,")) << log.text();
}

// A name the resolver cannot answer: a child with its own mount and network
// namespaces, whose /etc/hosts lacks the name and whose resolv.conf names
// 127.0.0.1 (nothing listens there), so no query leaves the machine.
TEST(PellixDllNoServer, UnresolvableNameGivesSixAndNoHandle) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces";
  const std::string dir = "/tmp/pellixdll-resolver-" + std::to_string(::getpid());
  ASSERT_EQ(0, system(("mkdir -p " + dir + " && printf '127.0.0.1 localhost\\n' > " + dir +
                       "/hosts && printf 'nameserver 127.0.0.1\\noptions timeout:1 attempts:1\\n' > " +
                       dir + "/resolv.conf").c_str()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(10);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (::mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) ::_exit(12);
    if (::mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(13);
    void* handle = kFakeHandle;
    const int result =
        Pellix_Init(0, "pellixdll-no-such-host.example", kSilentPort, "pw", "u", &handle, 0);
    ::_exit(result == 6 && handle == nullptr ? 0 : 20);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  system(("rm -rf " + dir).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "10-13: namespace set-up failed; 20: the login was made";
}
