// libPellixDll.so exports exactly its eight functions and the transport's
// 41 flat names.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Compares the library's dynamic symbol table, as nm lists it, with a fixed set of names. Because
// whole sets are compared, a missing export and an extra one both fail the test. If nm cannot be
// run, the set comes back empty and the comparison fails too.
std::set<std::string> definedDynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  FILE* pipe = popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
  if (pipe == nullptr) return names;
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The name is the last field: in "0000000000001a20 T nolt_send" the last space is at index 18,
    // so the name starts at 19.
    const size_t last = text.rfind(' ');
    names.insert(last == std::string::npos ? text : text.substr(last + 1));
  }
  pclose(pipe);
  return names;
}

}  // namespace

TEST(PellixDllExports, ExactlyTheEightFunctionsAndTheTransportNames) {
  const std::set<std::string> expected = {
      "Pellix_Init", "Pellix_UnInit", "Pellix_Connect", "Pellix_Disconnect",
      "Pellix_QueryServerStatus", "Pellix_DeviceStatus", "Pellix_QueryChannelStatus",
      "Pellix_GetDeviceInfo",
      "nolt_accept", "nolt_attach_print", "nolt_attach_tlog", "nolt_bind", "nolt_bind_host",
      "nolt_bind_udp", "nolt_close", "nolt_connect", "nolt_connect_block", "nolt_connect_host",
      "nolt_connect_host_block", "nolt_connect_without_hs", "nolt_deinitialization",
      "nolt_epoll_add", "nolt_epoll_clear", "nolt_epoll_create", "nolt_epoll_modify",
      "nolt_epoll_notify", "nolt_epoll_release", "nolt_epoll_remove", "nolt_epoll_wait",
      "nolt_get_actualMSS", "nolt_get_traceinfo", "nolt_getpeername", "nolt_getsockname",
      "nolt_getsockopt", "nolt_getsockstatus", "nolt_global_getconfig", "nolt_global_setconfig",
      "nolt_initialization", "nolt_link_migration", "nolt_listen", "nolt_random", "nolt_recv",
      "nolt_send", "nolt_set_handshakeinfo", "nolt_setsockopt", "nolt_socket", "nolt_strerror",
      "nolt_tlog_info", "nolt_user_debug_interface"};
  // Checks the list itself: a name entered twice collapses in the set, giving 48 instead of 49,
  // and stops here before the library is examined.
  ASSERT_EQ(expected.size(), 8u + 41u);
  EXPECT_EQ(definedDynamicSymbols(PELLIX_SO), expected);
}
