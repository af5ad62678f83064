// Clients that end their sending side once the request is out, end to end:
// socat with its input at end and `nc -N` shut their write side
// (shutdown(SHUT_WR)) and then read the reply to the connection's end. Each
// gets the whole file (length and SHA-256 of the body), then the end, as
// beside the server without the tunnel: the half-close ends only the
// reading of the local socket, not the session.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "E2eCases.h"
#include "LinkClockHold.h"
#include "SynClockHold.h"
#include "lab/LabFiles.h"
#include "lab/NetLab.h"

namespace {

using e2e::E2eLab;
using e2e::Kind;
using e2e::MappedPort;

constexpr int kLocalPort = 18080;
constexpr uint64_t kFileBytes = 1024 * 1024;

struct HalfCloseCase {
    Kind kind;
    e2e::ClientProgram client;
    int transType;  // 0 PTCP, 1 nolt (sessions on sub channels)
};

class HalfClose : public e2e::ClientProgramTest<HalfCloseCase> {};

// One client run in the client's namespace: the request on its input, the
// reply in a file. Bounds lack of progress only: socat's -T and nc's -w end
// it after 60 s without a byte; socat's -t lets it wait for the reply once
// its input ended (its default, 0.5 s, would cut a slow reply).
struct Tool {
    const char* name;
    const char* command;  // %d: the port
};

const Tool kTools[] = {
    {"socat", "socat -t 600 -T 60 - TCP:127.0.0.1:%d"},
    {"nc -N", "nc -N -w 60 127.0.0.1 %d"},
};

struct Reply {
    int exitCode = -1;
    uint64_t bodyBytes = 0;
    std::string bodySha256;
    bool headerSeen = false;
};

Reply runTool(const E2eLab& lab, const Tool& tool, int run)
{
    char client[128];
    std::snprintf(client, sizeof client, tool.command, kLocalPort);
    const std::string out = lab.workDir() + "/halfclose-" + std::to_string(run) + ".out";
    const std::string command = "ip netns exec " + lab.clientNs() + " sh -c \"printf 'GET /" + E2eLab::kFileName +
                                " HTTP/1.0\\r\\n\\r\\n' | " + client + " > " + out + "\"; echo $?";
    int status = -1;
    const std::string said = stuntest::captureCommand(command, &status);
    Reply reply;
    reply.exitCode = said.empty() ? -1 : std::atoi(said.c_str());
    const std::string got = labfiles::readFile(out);
    const size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos) return reply;
    reply.headerSeen = true;
    const std::string bodyPath = out + ".body";
    const std::string body = got.substr(head + 4);
    reply.bodyBytes = body.size();
    {
        std::ofstream file(bodyPath, std::ios::binary);
        file << body;
        if (!file) return reply;
    }
    const std::string sum = stuntest::captureCommand("sha256sum " + bodyPath, &status);
    reply.bodySha256 = sum.substr(0, sum.find(' '));
    return reply;
}

TEST_P(HalfClose, SocatAndNcGetTheWholeReplyAfterEndingTheirSendingSide)
{
    const Kind kind = GetParam().kind;
    e2e::LabSetup setup = e2e::setupFor(kind, GetParam().transType);
    setup.fileBytes = kFileBytes;
    setup.sharedLinkClock = GetParam().client.readsLabClock;
    if (setup.sharedLinkClock) setup.deviceArgs = e2e::ClockHeldWhileLinking::deviceOptions();
    E2eLab lab(stuntest::builtSimPrograms(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();
    MappedPort port(lab, GetParam().client.path, kLocalPort);
    ASSERT_TRUE(port.started());
    const e2e::ClockHeldWhileSynsUnanswered synsHeld(lab, port);
    ASSERT_GE(e2e::firstByteLinkedOnLabClock(lab, port), 0)
        << "no byte through the port\n" << port.output() << "\ndevice:\n" << lab.deviceLog();

    int run = 0;
    for (const Tool& tool : kTools) {
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(std::string(tool.name) + " run " + std::to_string(i + 1));
            const Reply reply = runTool(lab, tool, run++);
            std::printf("[ %s%s ] %s: exit %d, body %llu of %llu bytes, %s\n", e2e::kindName(kind),
                        GetParam().transType == 1 ? "_nolt" : "", tool.name, reply.exitCode,
                        static_cast<unsigned long long>(reply.bodyBytes), static_cast<unsigned long long>(kFileBytes),
                        reply.bodySha256 == lab.fileSha256() ? "SHA-256 matches" : "SHA-256 differs");
            EXPECT_TRUE(reply.headerSeen) << port.output();
            EXPECT_EQ(reply.bodyBytes, kFileBytes) << port.output() << "\ndevice:\n" << lab.deviceLog();
            EXPECT_EQ(reply.bodySha256, lab.fileSha256());
            // The end was the server's close carried whole: a FIN, so the
            // tool ends well (a reset makes socat fail).
            EXPECT_EQ(reply.exitCode, 0);
        }
    }
}

const HalfCloseCase kCases[] = {
    {Kind::p2p, e2e::kLabPellixmap, 0},
    {Kind::tcpRelay, e2e::kTcpRelayMap, 0},
};

INSTANTIATE_TEST_SUITE_P(Kinds, HalfClose, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HalfCloseCase>& info) {
                             return std::string(e2e::kindName(info.param.kind)) +
                                    (info.param.transType == 1 ? "_nolt" : "");
                         });

}  // namespace
