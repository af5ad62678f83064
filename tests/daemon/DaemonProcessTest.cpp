// The daemon program run as a real process from a temporary application
// directory, with the service library stand-in steered by environment.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <map>
#include <string>

#include "ProcessRunner.h"
#include "TempAppDir.h"

namespace {

using vxtest::countOf;

class DaemonProcessTest : public ::testing::Test {
protected:
    // Copies the daemon to `relativeDir` of the application directory and
    // runs it from there.
    vxtest::ProcessResult runDaemon(const std::map<std::string, std::string>& env,
                                    const std::string& relativeDir = ".") {
        const std::string program = dir / (relativeDir + "/HalvexDeskDaemon");
        dir.copyIn(VX_DAEMON_BINARY, relativeDir + "/HalvexDeskDaemon");
        std::map<std::string, std::string> all{{"QT_QPA_PLATFORM", "offscreen"}};
        all.insert(env.begin(), env.end());
        return vxtest::runProcess(program, {}, all, dir.path(), dir / "output.txt");
    }

    vxtest::TempAppDir dir;
};

TEST_F(DaemonProcessTest, RunsServicesUntilTheModuleAsksToQuit) {
    const auto run = runDaemon({{"VELBROOK_QUIT_AFTER_MS", "200"}});
    ASSERT_TRUE(run.started);
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;

    // Both paths carry "/" and then the native separator before the file name.
    const std::string logFile = dir / "Log/client_log//HalvexDeskDaemon.log";
    const std::string confFile = dir / "Conf/User//Services.conf";
    EXPECT_NE(run.output.find("CRPCManager Init log=[" + logFile + "] conf=[" + confFile + "] -> 0"),
              std::string::npos)
        << run.output;
    // The manager wrote into the log file it was given.
    EXPECT_NE(dir.read("Log/client_log/HalvexDeskDaemon.log").find("CDaemonServiceMdl emits SgnQuit"),
              std::string::npos);

    // HandleQuit released everything; the window's destructor found nothing.
    EXPECT_EQ(countOf(run.output, "CDaemonServiceMdl UnInit"), 1) << run.output;
    EXPECT_EQ(countOf(run.output, "CDaemonServiceMdl destroyed"), 1);
    EXPECT_EQ(countOf(run.output, "CRPCManager UnInit"), 1);
    EXPECT_EQ(countOf(run.output, "CRPCManager destroyed"), 1);
    EXPECT_LT(run.output.find("CDaemonServiceMdl destroyed"), run.output.find("CRPCManager UnInit"));
    EXPECT_EQ(run.output.find("failed!"), std::string::npos) << run.output;
}

TEST_F(DaemonProcessTest, RunsFromADirectoryPathLongerThan260Characters) {
    const std::string deep = std::string(120, 'a') + "/" + std::string(120, 'b') + "/" + std::string(60, 'c');
    const auto run = runDaemon({{"VELBROOK_QUIT_AFTER_MS", "0"}}, deep);
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(dir.exists(deep + "/Log/client_log/HalvexDeskDaemon.log")) << run.output;
}

struct InitFailureCase {
    const char* name;
    const char* variable;
    const char* value;
    const char* warning;
    int moduleUnInits;
};

TEST_F(DaemonProcessTest, InitFailureReleasesWhatWasCreatedAndExitsMinusOne) {
    const InitFailureCase cases[] = {
        {"manager", "VELBROOK_RPC_INIT_RESULT", "7", "RpcManager init failed! ret is 7", 0},
        {"module", "VELBROOK_MODULE_INIT_RESULT", "-3", "DaemonSvcMdl init failed! ret is -3", 1},
    };
    for (const auto& c : cases) {
        const auto run = runDaemon({{c.variable, c.value}, {"VELBROOK_QUIT_AFTER_MS", "0"}});
        ASSERT_FALSE(run.timedOut) << c.name;
        EXPECT_EQ(run.exitCode, 255) << c.name << "\n" << run.output;
        const auto warning = run.output.find(c.warning);
        ASSERT_NE(warning, std::string::npos) << c.name << "\n" << run.output;
        EXPECT_GT(run.output.find("start daemon service failed!"), warning) << c.name;
        EXPECT_EQ(countOf(run.output, "CDaemonServiceMdl UnInit"), c.moduleUnInits) << c.name;
        EXPECT_EQ(countOf(run.output, "CRPCManager UnInit"), 1) << c.name;
        EXPECT_EQ(countOf(run.output, "CRPCManager destroyed"), 1) << c.name;
        // A failed start never reaches the event loop, so SgnQuit is never sent.
        EXPECT_EQ(countOf(run.output, "emits SgnQuit"), 0) << c.name;
    }
}

TEST_F(DaemonProcessTest, BlockedLogDirectoryFailsTheStart) {
    // A plain file where the log directory tree must begin.
    dir.write("Log", "not a directory");
    const auto run = runDaemon({{"VELBROOK_QUIT_AFTER_MS", "0"}});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 255) << run.output;
    EXPECT_NE(run.output.find("mkdir " + dir.path() + "/Log/client_log// failed!"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("start daemon service failed!"), std::string::npos);
    // The manager was never initialised but is still released once.
    EXPECT_EQ(countOf(run.output, "CRPCManager Init"), 0);
    EXPECT_EQ(countOf(run.output, "CRPCManager UnInit"), 1);
    EXPECT_EQ(countOf(run.output, "CRPCManager destroyed"), 1);
}

// A system stop (SIGTERM from a service manager, SIGINT from a terminal)
// releases the services as SgnQuit does and ends with 0. The run has no
// display and no platform named, so the daemon picks the offscreen one, and
// its quit setting is malformed, so only the signal can end it.
TEST_F(DaemonProcessTest, StopSignalReleasesTheServicesAndExitsZero) {
    for (int stopSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(stopSignal));
        dir.copyIn(VX_DAEMON_BINARY, "HalvexDeskDaemon");
        const std::string output = dir / "signal-output.txt";
        const int pid = vxtest::startProcess(
            dir / "HalvexDeskDaemon", {},
            {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"VELBROOK_QUIT_AFTER_MS", "abc"}},
            dir.path(), output);
        ASSERT_GT(pid, 0);
        const bool running = vxtest::waitUntil(
            [&] { return vxtest::readFile(output).find("CDaemonServiceMdl Init -> 0") != std::string::npos; });
        if (running) kill(pid, stopSignal);
        const auto run = vxtest::waitProcess(pid, output, std::chrono::seconds(30));
        ASSERT_TRUE(running) << run.output;
        ASSERT_FALSE(run.timedOut) << run.output;
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find("VELBROOK_QUIT_AFTER_MS=\"abc\" is not a whole number"), std::string::npos)
            << run.output;
        EXPECT_EQ(countOf(run.output, "emits SgnQuit"), 0) << run.output;
        EXPECT_EQ(countOf(run.output, "CDaemonServiceMdl UnInit"), 1) << run.output;
        EXPECT_EQ(countOf(run.output, "CDaemonServiceMdl destroyed"), 1);
        EXPECT_EQ(countOf(run.output, "CRPCManager UnInit"), 1);
        EXPECT_EQ(countOf(run.output, "CRPCManager destroyed"), 1);
    }
}

}  // namespace
