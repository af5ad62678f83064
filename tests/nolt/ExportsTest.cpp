// The two shared objects: exactly their exports, and both loaded in one
// process, each answering in its own profile.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <set>
#include <string>

#include "NoltBuild.h"
#include "nolt/nolt.h"

namespace {

const std::set<std::string> kPellixExports = {
    "nolt_accept", "nolt_attach_print", "nolt_attach_tlog", "nolt_bind", "nolt_bind_host", "nolt_bind_udp",
    "nolt_close", "nolt_connect", "nolt_connect_block", "nolt_connect_host", "nolt_connect_host_block",
    "nolt_connect_without_hs", "nolt_deinitialization", "nolt_epoll_add", "nolt_epoll_clear", "nolt_epoll_create",
    "nolt_epoll_modify", "nolt_epoll_notify", "nolt_epoll_release", "nolt_epoll_remove", "nolt_epoll_wait",
    "nolt_get_actualMSS", "nolt_get_traceinfo", "nolt_getpeername", "nolt_getsockname", "nolt_getsockopt",
    "nolt_getsockstatus", "nolt_global_getconfig", "nolt_global_setconfig", "nolt_initialization",
    "nolt_link_migration", "nolt_listen", "nolt_random", "nolt_recv", "nolt_send", "nolt_set_handshakeinfo",
    "nolt_setsockopt", "nolt_socket", "nolt_strerror", "nolt_tlog_info", "nolt_user_debug_interface"};

// The socket-style interface of libNOLTmd.so, as nm demangles it.
const std::set<std::string> kRytsExports = {
    "Vornex::Ryts::startup()",
    "Vornex::Ryts::startupEx(unsigned int, int, int, int)",
    "Vornex::Ryts::cleanup()",
    "Vornex::Ryts::socket(int, int, int)",
    "Vornex::Ryts::mpsocket(int, int, int)",
    "Vornex::Ryts::bind(int, sockaddr const*, int)",
    "Vornex::Ryts::bind2(int, int)",
    "Vornex::Ryts::listen(int, int)",
    "Vornex::Ryts::accept(int, sockaddr*, int*)",
    "Vornex::Ryts::connect(int, sockaddr const*, int)",
    "Vornex::Ryts::close(int)",
    "Vornex::Ryts::getpeername(int, sockaddr*, int*)",
    "Vornex::Ryts::getsockname(int, sockaddr*, int*)",
    "Vornex::Ryts::setsockopt(int, int, Vornex::Ryts::RYTSOpt, void const*, int)",
    "Vornex::Ryts::getsockopt(int, int, Vornex::Ryts::RYTSOpt, void*, int*)",
    "Vornex::Ryts::send(int, char const*, int, int)",
    "Vornex::Ryts::send(int, Vornex::Memory::CPacket&, int)",
    "Vornex::Ryts::recv(int, char*, int, int)",
    "Vornex::Ryts::recv(int, Vornex::Memory::CPacket&, int, int)",
    "Vornex::Ryts::sendmsg(int, char const*, int, int, bool)",
    "Vornex::Ryts::recvmsg(int, char*, int)",
    "Vornex::Ryts::epoll_create()",
    "Vornex::Ryts::epoll_add_usock(int, int, int const*)",
    "Vornex::Ryts::epoll_modify_usock(int, int, int const*)",
    "Vornex::Ryts::epoll_remove_usock(int, int)",
    "Vornex::Ryts::epoll_wait(int, Vornex::Ryts::tagRytsPollEvents*, int, long long)",
    "Vornex::Ryts::epoll_release(int)",
    "Vornex::Ryts::getsockstate(int)",
    "Vornex::Ryts::getsockidbase()",
    "Vornex::Ryts::perfmon(int, Vornex::Ryts::CPerfMon*, bool)",
    "Vornex::Ryts::getVersion(char*, int)",
    "Vornex::Ryts::getlasterror_code()",
    "Vornex::Ryts::setmpsockopt(int, int, Vornex::Ryts::MpRYTSOpt, void const*, int)",
    "Vornex::Ryts::getlasterror_desc()",
    "Vornex::Ryts::attachPrint(void (*)(int, char const*, char const*, char const*, int, char const*, char const*, ...))"};

std::set<std::string> mdExports() {
    std::set<std::string> names = kPellixExports;
    names.insert({"nolt_zero_rtt_connect", "nolt_zero_rtt_connect_host", "nolt_zero_rtt_connect_block",
                  "nolt_zero_rtt_connect_host_block", "nolt_connect_block_impl(int, int, nolt_conn_func_s*)"});
    names.insert(kRytsExports.begin(), kRytsExports.end());
    return names;
}

// The defined dynamic symbols of an object, demangled (names may hold blanks).
std::set<std::string> definedDynamicSymbols(const std::string &path) {
    std::set<std::string> names;
    FILE *pipe = popen(("nm -D --defined-only -C '" + path + "'").c_str(), "r");
    if (pipe == nullptr) return names;
    char line[1024];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        size_t afterAddress = text.find(' ');
        size_t afterType = afterAddress == std::string::npos ? afterAddress : text.find(' ', afterAddress + 1);
        if (afterType != std::string::npos) names.insert(text.substr(afterType + 1));
    }
    pclose(pipe);
    return names;
}

TEST(NoltExports, EachObjectExportsExactlyItsNames) {
    EXPECT_EQ(kPellixExports.size(), 41u);
    EXPECT_EQ(kRytsExports.size(), 35u);
    EXPECT_EQ(mdExports().size(), 45u + 1u + 35u);
    EXPECT_EQ(definedDynamicSymbols(NOLT_MD_SO), mdExports());
    // libPellixDll.so: the 41 flat names and its own eight Pellix_* exports
    // (tests/pellixdll); no 0-RTT connect, no blocking connect under its C++
    // name, no Vornex::Ryts, nothing internal (its own CPacket included).
    std::set<std::string> pellix = kPellixExports;
    for (const std::string& name : definedDynamicSymbols(NOLT_PELLIX_SO))
        if (name.rfind("Pellix_", 0) == 0) pellix.insert(name);
    EXPECT_EQ(pellix.size(), kPellixExports.size() + 8u);
    EXPECT_EQ(definedDynamicSymbols(NOLT_PELLIX_SO), pellix);
}

// libTorvel.so: the packet class and nothing else.
TEST(NoltExports, TorvelExportsOnlyThePacketClass) {
    std::set<std::string> names = definedDynamicSymbols(TORVEL_SO);
    for (const char *needed : {"Vornex::Memory::CPacket::CPacket(unsigned long, unsigned long)",
                               "Vornex::Memory::CPacket::~CPacket()",
                               "Vornex::Memory::CPacket::operator=(Vornex::Memory::CPacket const&)",
                               "Vornex::Memory::CPacket::getBuffer() const", "Vornex::Memory::CPacket::size() const",
                               "Vornex::Memory::CPacket::resize(unsigned long)"}) {
        EXPECT_EQ(names.count(needed), 1u) << needed;
    }
    for (const std::string &name : names) {
        bool member = name.rfind("Vornex::Memory::CPacket::", 0) == 0;
        bool classData = name == "vtable for Vornex::Memory::CPacket" || name == "typeinfo for Vornex::Memory::CPacket" ||
                         name == "typeinfo name for Vornex::Memory::CPacket";
        EXPECT_TRUE(member || classData) << name;
    }
}

std::string g_revision;

void recordRevision(int, const char *, const char *, const char *, int, const char *revision, const char *, ...) {
    g_revision = revision;
}

struct Loaded : nolttest::LoadedBuild {
    explicit Loaded(const char *path) : LoadedBuild(path) {}
    std::string revision() {
        g_revision.clear();
        attach_print(recordRevision);
        fn<int(int, const void *, int)>("nolt_global_setconfig")(9, "1234", 4);  // logs "unknown cfgname"
        attach_print(nullptr);
        return g_revision;
    }
};

TEST(NoltExports, BothObjectsInOneProcessAnswerInTheirOwnProfile) {
    Loaded md(NOLT_MD_SO), pellix(NOLT_PELLIX_SO);
    ASSERT_NE(md.handle, nullptr) << dlerror();
    ASSERT_NE(pellix.handle, nullptr) << dlerror();
    auto mdSend = md.fn<int(int, const char *, int, int)>("nolt_send");
    auto pellixSend = pellix.fn<int(int, const char *, int, int)>("nolt_send");
    ASSERT_NE(mdSend, pellixSend);
    EXPECT_EQ(mdSend(0x10000000, nullptr, 4, 0), -1001);
    EXPECT_EQ(pellixSend(0x10000000, nullptr, 4, 0), -1003);
    EXPECT_EQ(md.revision(), "2340559");
    EXPECT_EQ(pellix.revision(), "2209569");
    EXPECT_EQ(pellix.fn<void>("nolt_zero_rtt_connect"), nullptr);

    // Each keeps its own state: starting one leaves the other stopped.
    nolt_init_config_t config{};
    ASSERT_EQ(md.fn<int(nolt_init_config_t *)>("nolt_initialization")(&config), 0);
    EXPECT_GE(md.fn<int(int, int, int)>("nolt_socket")(2, 2, 0), 0x10000000);
    EXPECT_EQ(pellix.fn<int(int, int, int)>("nolt_socket")(2, 2, 0), -1001);
    EXPECT_EQ(md.fn<int()>("nolt_deinitialization")(), 0);
}

}  // namespace
