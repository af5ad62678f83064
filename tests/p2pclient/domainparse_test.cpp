// Server-name resolution: literals copied as they are, the length bound, and
// names resolved in a child process whose /etc/hosts is a file of the test's
// own (bind-mounted in a mount namespace of its own, and no network, so no
// lookup leaves the machine).
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LogCapture.h"
#include "Proxy/DomainParse.h"
#include "platform/winsock.h"

using Vornex::Tou::CDomainParse;

TEST(DomainParse, LiteralsAndLengthBound) {
  struct Case {
    std::string host;
    bool ok;
    const char* out;
  } cases[] = {
      {"192.168.1.10", true, "192.168.1.10"},
      {"fe80::1", true, "fe80::1"},
      {"1.2.3", true, "1.2.3"},  // digits and dots pass without a check
      {std::string(63, '1'), true, nullptr},
      {std::string(64, '1'), false, ""},
      {std::string(200, 'a'), false, ""},
  };
  for (const Case& c : cases) {
    char out[CDomainParse::outSize];
    std::memset(out, 'x', sizeof out);  // not zero-filled: the text must be terminated anyway
    EXPECT_EQ(c.ok, CDomainParse::getDomainIP(c.host.c_str(), 0, out)) << c.host;
    EXPECT_EQ(c.out ? std::string(c.out) : c.host, std::string(out)) << c.host;
  }
  EXPECT_FALSE(CDomainParse::getDomainIP(nullptr, 0, nullptr));
}

namespace {

// Runs `body` in a child with its own mount namespace, in which /etc/hosts
// holds `hosts`, and its own empty network namespace, so that a name the file
// lacks fails without reaching any DNS server. The child's exit code: 0 when body returned true, 1 when
// false, 2 when the namespace could not be made.
int inChildWithHosts(const std::string& hosts, bool (*body)()) {
  char path[] = "/tmp/vx-hosts-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, hosts.data(), hosts.size()) != static_cast<ssize_t>(hosts.size()))
    return 2;
  close(fd);
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      _exit(2);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  unlink(path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

bool v4NameResolves() {
  char out[CDomainParse::outSize] = {};
  return CDomainParse::getDomainIP("camera-v4.vxtest", 0, out) &&
         std::strcmp(out, "10.11.12.13") == 0 && vxplat::WSAGetLastError() == 0;
}

bool v6OnlyNameFails() {
  LogCapture log;
  char out[CDomainParse::outSize] = {};
  return !CDomainParse::getDomainIP("camera-v6.vxtest", 0, out) && out[0] == '\0' &&
         log.count(2, "getDomainIP dosen't support inet_ntop\n") == 1;
}

bool missingNameFailsWithItsError() {
  char out[CDomainParse::outSize] = {};
  return !CDomainParse::getDomainIP("missing.vxtest", 0, out) && out[0] == '\0' &&
         vxplat::WSAGetLastError() != 0;
}

}  // namespace

TEST(DomainParse, NamesFromTheHostsFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string hosts =
      "127.0.0.1 localhost\n"
      "10.11.12.13 camera-v4.vxtest\n"
      "fd00::5 camera-v6.vxtest\n";
  EXPECT_EQ(0, inChildWithHosts(hosts, &v4NameResolves));
  EXPECT_EQ(0, inChildWithHosts(hosts, &v6OnlyNameFails));
  EXPECT_EQ(0, inChildWithHosts(hosts, &missingNameFailsWithItsError));
}
