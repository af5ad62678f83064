// Two processes on 127.0.0.1 open channels to each other through the channel
// manager (the ptcp_channel_check tool runs both ends) and exchange byte
// streams; what each end reports is checked here on its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

struct CheckRun {
    int exitCode = -1;
    std::map<std::string, std::map<std::string, std::string>> lines;  // "RESULT listen" -> fields
    std::string output;
};

// Runs the tool and keeps its report lines by their first two words.
CheckRun runCheck(const std::string& args) {
    CheckRun run;
    std::string command = std::string(PTCP_CHECK_BINARY) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char text[1024];
    while (fgets(text, sizeof text, pipe) != nullptr) {
        std::string line(text);
        run.output += line;
        std::istringstream words(line);
        std::string kind, role, field;
        words >> kind >> role;
        if (kind != "RESULT" && kind != "PERF" && kind != "SILENCE") continue;
        auto& fields = run.lines[kind + " " + role];
        while (words >> field) {
            size_t eq = field.find('=');
            if (eq != std::string::npos) fields[field.substr(0, eq)] = field.substr(eq + 1);
        }
    }
    int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Each direction carries exactly the bytes sent, with the same hash, and
// both channels' figures count each byte once: the stream sent, and what the
// end took off its channel ("took": its stream, and the keep-alives of a peer
// that finished first, however long it waited). Over a TCP relay the frames'
// headers come on top, and a frame counts once cut from the stream.
void expectExchanged(CheckRun& run, uint64_t bytes, const char* transport = "0") {
    auto& listen = run.lines["RESULT listen"];
    auto& connect = run.lines["RESULT connect"];
    const std::string total = std::to_string(bytes);
    EXPECT_EQ(total, listen["sent"]);
    EXPECT_EQ(total, connect["received"]);
    EXPECT_EQ(listen["sentHash"], connect["receivedHash"]);
    EXPECT_EQ(total, connect["sent"]);
    EXPECT_EQ(total, listen["received"]);
    EXPECT_EQ(connect["sentHash"], listen["receivedHash"]);
    EXPECT_NE(listen["sentHash"], connect["sentHash"]);  // two different streams
    EXPECT_EQ("0", listen["mismatches"]);
    EXPECT_EQ("0", connect["mismatches"]);
    const bool framed = std::string(transport) == "2";
    for (const char* role : {"PERF listen", "PERF connect"}) {
        SCOPED_TRACE(role);
        auto& perf = run.lines[role];
        for (const char* figure : {"sendKB", "recvKB", "took"}) ASSERT_FALSE(perf[figure].empty()) << run.output;
        const uint64_t took = std::stoull(perf["took"]);
        EXPECT_GE(took, bytes);
        const struct {
            const char* figure;
            uint64_t moved;
        } figures[] = {{"sendKB", bytes}, {"recvKB", took}};
        for (const auto& f : figures) {
            uint64_t kb = std::stoull(perf[f.figure]);
            EXPECT_GE(kb, f.moved >> 10) << f.figure;
            EXPECT_LE(kb, framed ? ((f.moved + f.moved / 100) >> 10) : f.moved >> 10) << f.figure;
        }
        EXPECT_EQ(transport, perf["transport"]);
        ASSERT_FALSE(perf["avgRecvRate"].empty());
        if (!framed) {
            EXPECT_GT(std::stod(perf["avgRecvRate"]), 0);
        }
    }
}

TEST(PtcpTwoProcessTest, TenMegabytesEachWayArriveIntact) {
    const uint64_t bytes = 10 << 20;
    CheckRun run = runCheck("--bytes " + std::to_string(bytes) + " --packet 8000 --limit-ms 120000");
    EXPECT_EQ(0, run.exitCode) << run.output;
    expectExchanged(run, bytes);
}

// After the connecting process is killed, the listening one, with the
// silence limit shortened to one second, declares its channel lost.
TEST(PtcpTwoProcessTest, StoppedPeerIsDetectedBySilence) {
    const uint64_t bytes = 256 << 10;
    CheckRun run = runCheck("--bytes " + std::to_string(bytes) + " --silence-ms 1000 --limit-ms 30000");
    EXPECT_EQ(0, run.exitCode) << run.output;
    expectExchanged(run, bytes);
    auto& silence = run.lines["SILENCE listen"];
    EXPECT_EQ("4", silence["state"]);
    EXPECT_EQ("6", silence["reason"]);
    ASSERT_FALSE(silence["quietAtStartMs"].empty()) << run.output;
    EXPECT_LT(std::stoull(silence["quietAtStartMs"]), 1000u);  // the silence began with the stop
}

}  // namespace

// TCP-relay channels joined by the tool's forwarder carry tunnel data frames
// of random sizes up to 65535 payload bytes, each cut whole from the stream.
TEST(TcpRelayTwoProcessTest, TenMegabytesOfFramesEachWayArriveIntact) {
    const uint64_t bytes = 10 << 20;
    CheckRun run = runCheck("--kind tcp --bytes " + std::to_string(bytes) + " --limit-ms 120000");
    EXPECT_EQ(0, run.exitCode) << run.output;
    expectExchanged(run, bytes, "2");
}

// nolt main channels (rendezvous, link id 0xFFFFFFFF, peer version "1.0.0")
// carry 10 MB each way; their figures count the bytes and report nolt.
TEST(NoltTwoProcessTest, MainChannelsCarryTenMegabytesEachWay) {
    const uint64_t bytes = 10 << 20;
    CheckRun run = runCheck("--kind nolt --bytes " + std::to_string(bytes) + " --limit-ms 120000");
    EXPECT_EQ(0, run.exitCode) << run.output;
    expectExchanged(run, bytes, "1");
    for (const char* role : {"PERF listen", "PERF connect"}) {
        SCOPED_TRACE(role);
        auto& perf = run.lines[role];
        ASSERT_FALSE(perf["rtt"].empty());
        EXPECT_GE(std::stoi(perf["rtt"]), 0);
        EXPECT_LT(std::stoi(perf["rtt"]), 1000);
        // No order between the two: the RTT figure is also written by the
        // receiver's ACK2 estimator and by rendezvous samples, which leave the
        // time-out as the sender's last acknowledgement set it (a loaded run
        // showed rtt 58 with rto 44). Both are whole ms, within nolt's cap.
        EXPECT_GE(std::stoi(perf["rto"]), 0);
        EXPECT_LE(std::stoi(perf["rto"]), 120000);
        EXPECT_GE(std::stod(perf["loss"]), 0);
    }
}

// Sub channels towards a peer of version "1.0.0" open without a handshake,
// each end completed with the other's noltfd, MSS and session id; towards a
// peer without a version text they connect by handshake.
TEST(NoltTwoProcessTest, SubChannelsOpenWithTheHandshakeRecordOrByHandshake) {
    const uint64_t bytes = 4 << 20;
    for (const char* kind : {"nolt-sub", "nolt-sub-hs"}) {
        SCOPED_TRACE(kind);
        CheckRun run = runCheck(std::string("--kind ") + kind + " --bytes " + std::to_string(bytes) + " --limit-ms 60000");
        EXPECT_EQ(0, run.exitCode) << run.output;
        expectExchanged(run, bytes, "1");
    }
}
