// A neighbour on the client's LAN, end to end, as root, in namespaces the
// test makes and removes: the device sits on the client's LAN (the local
// kind runs beside P2P) and one more host of the test's own shares it.
//   - The neighbour answers every "local-channel" broadcast at once with a
//     200 carrying the broadcast's CSeq, written here byte by byte. Its
//     answer is dropped (it is no address of the device as the server gave
//     them), the tunnel reaches the device and carries the file byte-exact,
//     and the neighbour never receives a datagram of the tunnel.
//   - A mapped port listens on 127.0.0.1: the neighbour cannot reach it;
//     with `--bind 0.0.0.0` it can; a value that is no IPv4 address fails
//     the mapping with 17 and a line naming the setting.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "E2eLab.h"
#include "lab/LabFiles.h"

namespace {

using e2e::E2eLab;
using e2e::Kind;
using e2e::MappedPort;

constexpr int kLocalPort = 18070;
constexpr uint64_t kFileBytes = 1ull * 1024 * 1024;

e2e::Programs programs()
{
    return {SIMSERVER_PATH, SIMSTUN_PATH, SIMRELAY_PATH, SIMTCPAGENT_PATH, SIMDEVICE_PATH};
}

e2e::LabSetup neighbourSetup()
{
    e2e::LabSetup setup = e2e::setupFor(Kind::local);
    setup.fileBytes = kFileBytes;
    setup.otherLanHosts = 1;
    return setup;
}

// The CSeq header's value of a "local-channel" request, or "" for anything else.
std::string localChannelCseq(const std::string& text)
{
    if (text.find("/local-channel HTTP/1.1\r\n") == std::string::npos) {
        return "";
    }
    const std::string header = "\r\nCSeq: ";
    const size_t at = text.find(header);
    if (at == std::string::npos) {
        return "";
    }
    const size_t begin = at + header.size();
    const size_t end = text.find("\r\n", begin);
    return end == std::string::npos ? "" : text.substr(begin, end - begin);
}

// The neighbour: UDP 28591 in its namespace; answers each broadcast with a
// 200 of its own, counts every other datagram it receives.
class Neighbour {
public:
    explicit Neighbour(const std::string& ns) : m_fd(stuntest::udpSocketIn(ns, 28591))
    {
        if (m_fd >= 0) {
            m_thread = std::thread([this] { serve(); });
        }
    }
    ~Neighbour()
    {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    bool ok() const { return m_fd >= 0; }
    int answered() const { return m_answered; }
    int otherDatagrams() const { return m_other; }

private:
    void serve()
    {
        std::vector<char> buffer(65536);
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                ::recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) {
                continue;
            }
            const std::string cseq = localChannelCseq(std::string(buffer.data(), static_cast<size_t>(n)));
            if (cseq.empty()) {
                ++m_other;
                continue;
            }
            const std::string body = "<body><sVersion>1.1.0</sVersion></body>";
            const std::string answer = "HTTP/1.1 200 OK\r\nCSeq: " + cseq + "\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body;
            ::sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            ++m_answered;
        }
    }

    int m_fd;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    std::atomic<int> m_other{0};
    std::thread m_thread;
};

class LanNeighbour : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string reason = E2eLab::skipReason(PELLIXMAP_PATH, "pellixmap is not built");
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }
};

TEST_F(LanNeighbour, ItsAnswerToTheBroadcastIsDroppedAndTheTunnelReachesTheDevice)
{
    E2eLab lab(programs(), neighbourSetup());
    ASSERT_TRUE(lab.ok()) << lab.error();
    const stuntest::LanHost neighbourHost = lab.otherLanHosts().at(0);
    Neighbour neighbour(neighbourHost.ns);
    ASSERT_TRUE(neighbour.ok());

    MappedPort port(lab, PELLIXMAP_PATH, kLocalPort);
    ASSERT_TRUE(port.started());
    ASSERT_GE(port.connectToFirstByteMs(E2eLab::kStallSeconds * 1000), 0) << port.output() << "\ndevice:\n" << lab.deviceLog();
    const e2e::FetchResult got = lab.fetch(kLocalPort, 1);
    EXPECT_TRUE(got.allMatch()) << port.output() << "\ndevice:\n" << lab.deviceLog();
    port.stop();

    const std::string log = port.output();
    EXPECT_GE(neighbour.answered(), 1) << "the neighbour saw no broadcast";
    EXPECT_EQ(0, neighbour.otherDatagrams()) << "the tunnel went to the neighbour";
    // The neighbour's answer is judged (and dropped with its line) only when
    // it reaches the link before the device's own answer has won; on a busy
    // machine its thread may answer later, when nobody reads the socket any
    // more. The order-independent rules are the local link's unit cases.
    // Whatever was dropped was the neighbour's, never the device's answer.
    const std::string dropped = "drop local answer from ";
    for (size_t at = log.find(dropped); at != std::string::npos; at = log.find(dropped, at + 1))
        EXPECT_EQ(0u, log.compare(at + dropped.size(), neighbourHost.ip.size() + 1, neighbourHost.ip + ":")) << log;
}

// Each case in a lab of its own: the device carries one client's session
// on its socket at a time.
TEST_F(LanNeighbour, MappedPortIsOnLoopbackUnlessTheBindSettingWidensIt)
{
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool neighbourReaches;
    } cases[] = {
        {"default", {}, false},
        {"--bind 0.0.0.0", {"--bind", "0.0.0.0"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        E2eLab lab(programs(), neighbourSetup());
        ASSERT_TRUE(lab.ok()) << lab.error();
        const stuntest::LanHost neighbourHost = lab.otherLanHosts().at(0);
        MappedPort port(lab, PELLIXMAP_PATH, kLocalPort, c.args);
        ASSERT_TRUE(port.started());
        ASSERT_GE(port.connectToFirstByteMs(E2eLab::kStallSeconds * 1000), 0) << port.output() << "\ndevice:\n" << lab.deviceLog();
        EXPECT_TRUE(lab.fetch(kLocalPort, 1).allMatch()) << port.output();
        const e2e::FetchResult neighbours = lab.fetchFrom(
            std::string(stuntest::NatLab::kClientIp) + ":" + std::to_string(kLocalPort), 1, neighbourHost.ns);
        EXPECT_EQ(c.neighbourReaches, neighbours.allMatch()) << port.output();
        if (!c.neighbourReaches) {
            EXPECT_EQ(0u, neighbours.bytes);
            continue;
        }
        // The library's setting with a value that is no IPv4 address fails
        // the mapping before any link (pellixmap refuses such a --bind
        // itself, before the login).
        stuntest::LabProgram refused;
        const std::string libraryLog = lab.workDir() + "/refused-bind.library.log";
        std::vector<std::string> env = lab.mapEnvironment(libraryLog);
        env.push_back("PELLIX_MAP_BIND_ADDRESS=192.0.2.256");
        ASSERT_TRUE(lab.startInClient(refused, lab.mapCommand(PELLIXMAP_PATH, kLocalPort + 1), env,
                                      lab.workDir() + "/refused-bind.log"));
        std::string output;
        for (int i = 0; i < 300 && output.find("map failed") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            output = refused.log() + labfiles::readFile(libraryLog);
        }
        EXPECT_NE(std::string::npos, output.find("map failed 17")) << output;
        EXPECT_NE(std::string::npos,
                  output.find("pellixmap: map refused: PELLIX_MAP_BIND_ADDRESS holds no IPv4 address"))
            << output;
        EXPECT_NE(std::string::npos, output.find("PELLIX_MAP_BIND_ADDRESS [192.0.2.256] is not an IPv4 address"))
            << output;
    }
}

}  // namespace
