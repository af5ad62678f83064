// pellixmap keeps a mapping for its user, as root in namespaces the test
// makes and removes: when the device program is killed mid-mapping, the
// channel fails (the client hears nothing for 30 s), pellixmap says so,
// maps the same local port again and a fetch through it works; a refusal
// that mapping again cannot mend (a wrong device password) ends it with 14
// and its meaning, and a map refused at once says why in words. Over nolt,
// the device's channel takes its socket and closes it when it ends: the
// device binds it again and serves the next mapping.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BuiltPrograms.h"
#include "E2eLab.h"
#include "LogProgress.h"

namespace {

using e2e::E2eLab;
using e2e::Kind;
using e2e::MappedPort;

constexpr int kLocalPort = 18080;
constexpr uint64_t kFileBytes = 1024 * 1024;

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// pellixmap's own lines from `from` on that start with `word`.
size_t countLines(const std::vector<std::string>& lines, const std::string& word, size_t from = 0)
{
    size_t n = 0;
    for (size_t i = from; i < lines.size(); ++i) n += lines[i].compare(0, word.size(), word) == 0;
    return n;
}

// Runs pellixmap map in the client's namespace to its end (at most
// `seconds`), with the environment entries replaced as given; its exit code,
// its output in *output.
int runMap(const E2eLab& lab, int localPort, const std::vector<std::string>& env, int seconds, std::string* output)
{
    static int runs = 0;
    const std::string log = lab.workDir() + "/pellixmap-once-" + std::to_string(++runs) + ".log";
    std::string command = "ip netns exec " + lab.clientNs() + " env";
    for (const std::string& entry : lab.clientEnvironment()) command += " '" + entry + "'";
    for (const std::string& entry : env) command += " '" + entry + "'";
    command += " timeout " + std::to_string(seconds);
    for (const std::string& arg : lab.mapCommand(PELLIXMAP_PATH, localPort)) command += " '" + arg + "'";
    command += " > '" + log + "' 2>&1";
    const int status = std::system(command.c_str());
    *output = readFile(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The device's time-outs run in other processes on their own clocks: a wait
// fails only when neither the mapping's logs nor the device's moved for 60 s
// (the longest of those time-outs, the channel's 30 s of silence, shows
// nothing in them), it sets no time goal.
template <class Cond>
bool waitFor(const E2eLab& lab, const MappedPort& port, Cond cond)
{
    return e2e::waitWhileMoving(cond, {port.libraryLogPath(), port.outputPath(), lab.deviceLogPath()},
                                E2eLab::kStallSeconds * 1000);
}

e2e::LabSetup smallFile(int transType)
{
    e2e::LabSetup setup = e2e::setupFor(Kind::p2p, transType);
    setup.fileBytes = kFileBytes;
    return setup;
}

// The port carries its first fetch byte-exact.
void expectServing(const E2eLab& lab, MappedPort& port)
{
    ASSERT_TRUE(port.started());
    ASSERT_GE(port.connectToFirstByteMs(E2eLab::kStallSeconds * 1000), 0) << port.output() << "\ndevice:\n" << lab.deviceLog();
    ASSERT_TRUE(lab.fetch(kLocalPort, 1).allMatch()) << port.output();
}

class Remap : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string reason = E2eLab::skipReason(PELLIXMAP_PATH, "pellixmap is not built");
        if (!reason.empty()) GTEST_SKIP() << reason;
    }
};

}  // namespace

TEST_F(Remap, DeviceKilledMidMappingIsMappedAgainOnTheSamePort)
{
    E2eLab lab(e2e::builtPrograms(), smallFile(0));
    ASSERT_TRUE(lab.ok()) << lab.error();
    MappedPort port(lab, PELLIXMAP_PATH, kLocalPort);
    ASSERT_NO_FATAL_FAILURE(expectServing(lab, port));
    // The port may serve before pellixmap's once-a-second query says "mapped"
    // and the channel is connected: the lines after those are the new mapping's.
    ASSERT_TRUE(waitFor(lab, port, [&] { return countLines(port.ownLines(), "channel 0 ", 0) > 0; })) << port.output();
    const size_t before = port.ownLines().size();
    ASSERT_TRUE(lab.restartDevice()) << lab.error();

    // The channel fails 30 s after the device went silent; pellixmap says so,
    // unmaps, and maps the same port again.
    ASSERT_TRUE(waitFor(lab, port, [&] { return countLines(port.ownLines(), "mapped " + std::to_string(kLocalPort), before) > 0; }))
        << port.output() << "\ndevice:\n" << lab.deviceLog();
    const std::vector<std::string> lines = port.ownLines();
    EXPECT_GE(countLines(lines, "channel 19", before) + countLines(lines, "channel 1 ", before), 1u);
    EXPECT_GE(countLines(lines, "unmapped " + std::to_string(kLocalPort), before), 1u);
    EXPECT_TRUE(lab.fetch(kLocalPort, 2).allMatch()) << port.output() << "\ndevice:\n" << lab.deviceLog();
}

TEST_F(Remap, RefusalsEndTheProgramWithTheirCodeAndWords)
{
    E2eLab lab(e2e::builtPrograms(), smallFile(0));
    ASSERT_TRUE(lab.ok()) << lab.error();
    std::vector<std::string> env = lab.mapEnvironment(lab.workDir() + "/refused.library.log");

    // The device refuses the password: 14 and its meaning, mapping again
    // would not mend it.
    for (std::string& entry : env)
        if (entry.compare(0, 23, "PELLIX_DEVICE_PASSWORD=") == 0) entry = "PELLIX_DEVICE_PASSWORD=wrong";
    std::string output;
    EXPECT_EQ(runMap(lab, kLocalPort, env, 60, &output), 14) << output;
    EXPECT_NE(output.find("device password authentication failed"), std::string::npos) << output;

    // A port that another mapping listens on: 17 and why, in words.
    MappedPort holder(lab, PELLIXMAP_PATH, kLocalPort);
    ASSERT_TRUE(holder.started());
    ASSERT_GE(holder.connectToFirstByteMs(E2eLab::kStallSeconds * 1000), 0) << holder.output();
    EXPECT_EQ(runMap(lab, kLocalPort, lab.mapEnvironment(lab.workDir() + "/in-use.library.log"), 60, &output), 17) << output;
    EXPECT_NE(output.find("the local port " + std::to_string(kLocalPort) + " is in use"), std::string::npos)
        << output;
}

TEST_F(Remap, DeviceServesAgainOnceItsNoltChannelTookItsSocketAndEnded)
{
    E2eLab lab(e2e::builtPrograms(), smallFile(1));
    ASSERT_TRUE(lab.ok()) << lab.error();
    {
        MappedPort port(lab, PELLIXMAP_PATH, kLocalPort);
        ASSERT_NO_FATAL_FAILURE(expectServing(lab, port));
    }
    // The punch took the device's socket (the device serves on a new one at
    // once); the tunnel on it ends 30 s after the client went away.
    EXPECT_NE(lab.deviceLog().find("device socket handed to the punch"), std::string::npos) << lab.deviceLog();
    ASSERT_TRUE(e2e::waitWhileMoving([&] { return lab.deviceLog().find("tunnel ended") != std::string::npos; },
                                     {lab.deviceLogPath()}, E2eLab::kStallSeconds * 1000))
        << lab.deviceLog();
    MappedPort again(lab, PELLIXMAP_PATH, kLocalPort);
    ASSERT_NO_FATAL_FAILURE(expectServing(lab, again));
    EXPECT_EQ(lab.deviceLog().find("errno = 9"), std::string::npos);
}
