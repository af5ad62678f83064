// The launcher run as a real process in a temporary application directory
// with the scripted test plug-in and the test upgrader.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ProcessRunner.h"
#include "TempAppDir.h"

namespace {

using vxtest::countOf;

// Holds one line of plugin-record.txt as pluginRuns() parses it: "run 1 pid 4242 product [Halvex
// Desk] result 0" gives {4242, "Halvex Desk", 0}. The pid shows which launcher process hosted the
// run, so tests can tell a rerun from a restart.
struct PluginRun {
    int pid;
    std::string product;
    int result;
};

class LauncherProcessTest : public ::testing::Test {
protected:
    // A fresh application directory with the launcher, the given plug-in and
    // the installed (old) upgrader, which does nothing.
    vxtest::TempAppDir& freshAppDir(const char* plugin = VX_SCRIPTED_PLUGIN) {
        // The assignment destroys the directory object of the previous call, so a reference
        // returned earlier dangles. Tests that loop over cases take a new reference in each pass.
        dir_ = std::make_unique<vxtest::TempAppDir>();
        dir_->copyIn(VX_LAUNCHER_BINARY, "Halvex Desk");
        // A null plug-in leaves Solutions/Marsholt.so out, which the "no plug-in file" case needs.
        if (plugin) dir_->copyIn(plugin, "Solutions/Marsholt.so");
        dir_->write("Upgrade/Upgrade.exe", "#!/bin/sh\nexit 0\n", true);
        return *dir_;
    }

    // Needs an earlier freshAppDir(), since dir_ is dereferenced unchecked. The script lists one
    // result per plug-in run, separated by spaces: "3 0" makes the first run return 3 and the
    // second 0. A restarted launcher goes on with the same list.
    vxtest::ProcessResult launch(const std::string& script, const std::vector<std::string>& args = {}) {
        dir_->write("plugin-script.txt", script);
        // Configuration and log are pointed into the temporary directory, so each case starts
        // without settings from the user's account and the tests can read back what was written
        // there.
        return vxtest::runProcess(*dir_ / "Halvex Desk", args,
                                  {{"QT_QPA_PLATFORM", "offscreen"},
                                   {"XDG_CONFIG_HOME", *dir_ / "config"},
                                   {"ZRL_LOG_FILE", *dir_ / "zrl.log"}},
                                  dir_->path(), *dir_ / "output.txt");
    }

    std::vector<PluginRun> pluginRuns() const {
        std::vector<PluginRun> runs;
        std::istringstream lines(dir_->read("plugin-record.txt"));
        // The brackets delimit the product name, so a name with spaces is captured whole. The run
        // number is matched but not captured, and "-?" admits negative results.
        static const std::regex line(R"(run \d+ pid (\d+) product \[(.*)\] result (-?\d+))");
        std::smatch m;
        for (std::string text; std::getline(lines, text);) {
            // The whole line must match, so a line still being written that has no result yet is
            // skipped instead of reaching std::stoi with empty text.
            if (std::regex_match(text, m, line)) runs.push_back({std::stoi(m[1]), m[2], std::stoi(m[3])});
        }
        return runs;
    }

    // Waits for `count` plug-in runs and for every launcher process that ran
    // them to end (restarted launchers are detached).
    std::vector<PluginRun> waitForRuns(size_t count) {
        // The outcome of the wait is ignored. After a timeout fewer than `count` runs come back,
        // so the caller has to check the size before it uses them.
        vxtest::waitUntil([&] { return pluginRuns().size() >= count; });
        const auto runs = pluginRuns();
        // Once these processes have ended, none of them is still working in the directory when the
        // next freshAppDir() replaces it.
        for (const auto& run : runs) vxtest::waitUntil([&] { return !vxtest::processAlive(run.pid); });
        return runs;
    }

    // The launcher can end before the upgrader has written its record, hence the polling. After a
    // timeout the read still takes place, and the caller's search for the arguments then fails.
    std::string waitForUpgraderRecord() {
        vxtest::waitUntil([&] { return dir_->exists("upgrader-record.txt"); });
        return dir_->read("upgrader-record.txt");
    }

    // Null until the first freshAppDir() of a test; the helpers above dereference it without a
    // check.
    std::unique_ptr<vxtest::TempAppDir> dir_;
};

// The products are listed in run order, one entry per expected run, so their number is also the
// expected number of runs.
struct ResultCase {
    const char* script;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> products;
};

TEST_F(LauncherProcessTest, PluginResultsAndCommandLineDecideTheRuns) {
    // Result 3 asks for one more run, but not twice: "3 3" ends after the second run with exit
    // code 3. "-crash" as the first argument adds " crash" to the product of the first run and not
    // to the rerun; behind "-ur 5" or an unknown argument it has no effect.
    const ResultCase cases[] = {
        {"0", {}, 0, {"Halvex Desk"}},
        {"7", {}, 7, {"Halvex Desk"}},
        {"3 0", {}, 0, {"Halvex Desk", "Halvex Desk"}},
        {"3 3", {}, 3, {"Halvex Desk", "Halvex Desk"}},
        {"3 0", {"-crash"}, 0, {"Halvex Desk crash", "Halvex Desk"}},
        {"0", {"-ur", "5", "-crash"}, 0, {"Halvex Desk"}},
        {"0", {"-unknown", "-crash"}, 0, {"Halvex Desk"}},
    };
    for (const auto& c : cases) {
        const std::string name = std::string("script ") + c.script + (c.args.empty() ? "" : " args " + c.args[0]);
        freshAppDir();
        const auto run = launch(c.script, c.args);
        // ASSERT leaves the whole test, so the remaining cases are skipped after a timeout.
        ASSERT_FALSE(run.timedOut) << name;
        EXPECT_EQ(run.exitCode, c.exitCode) << name << "\n" << run.output;
        // No waiting is needed here: a rerun after result 3 is over before the launcher exits,
        // unlike the detached restart after result 1.
        const auto runs = pluginRuns();
        std::vector<std::string> products;
        for (const auto& r : runs) products.push_back(r.product);
        EXPECT_EQ(products, c.products) << name;
        EXPECT_FALSE(dir_->exists("upgrader-record.txt")) << name;
    }
}

TEST_F(LauncherProcessTest, ResultOneStartsANewLauncher) {
    // After a second run, the restart uses the program's module file name.
    for (const char* script : {"1 0", "3 1 0"}) {
        freshAppDir();
        const auto run = launch(script);
        ASSERT_FALSE(run.timedOut);
        // This is the exit code of the first launcher. The detached one is not a child of the
        // test, so its outcome is read from the plug-in record below.
        EXPECT_EQ(run.exitCode, 1) << script << "\n" << run.output;
        // The number of spaces plus one is the number of scripted results: "3 1 0" has two spaces
        // and so three runs, two in the first launcher and one in the new one.
        const auto runs = waitForRuns(countOf(script, " ") + 1);
        ASSERT_EQ(runs.size(), static_cast<size_t>(countOf(script, " ") + 1)) << script;
        // Different process ids show a real restart; a rerun inside the same launcher would repeat
        // the first pid.
        EXPECT_NE(runs.back().pid, runs.front().pid) << script;
        EXPECT_EQ(runs.back().product, "Halvex Desk") << script;
        EXPECT_EQ(runs.back().result, 0);
    }
}

TEST_F(LauncherProcessTest, ResultTwoMovesThePacketAndStartsTheNewUpgrader) {
    for (const char* script : {"2", "3 2"}) {
        auto& dir = freshAppDir();
        // The installed upgrader writes no record, so a record can only come from this one, after
        // it was moved into Upgrade.
        dir.copyIn(VX_TEST_UPGRADER, "Tmp/Packet/Upgrade/Upgrade.exe");
        dir.write("Tmp/Packet/Upgrade/lib/module.bin", "module v2");
        // A dot file is easily missed when a directory is listed, so the move is checked with one.
        dir.write("Tmp/Packet/Upgrade/.settings", "hidden");

        const auto run = launch(script);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 2) << script << "\n" << run.output;

        const std::string record = waitForUpgraderRecord();
        // "/" binds tighter than "+", so each path is built first and then placed between the
        // brackets. The upgrader gets the Tmp directory first and the launcher's path second.
        EXPECT_NE(record.find("arg [" + dir / "Tmp" + "]\narg [" + dir / "Halvex Desk" + "]\n"), std::string::npos)
            << record;
        // The solutions directory went in front of PATH, joined with ";".
        EXPECT_NE(record.find("PATH [" + dir / "Solutions/;"), std::string::npos) << record;
        EXPECT_EQ(dir.read("Upgrade/lib/module.bin"), "module v2");
        EXPECT_EQ(dir.read("Upgrade/.settings"), "hidden");
        // The packet's directory must be gone afterwards: it is moved, not copied.
        EXPECT_FALSE(dir.exists("Tmp/Packet/Upgrade"));
    }
}

TEST_F(LauncherProcessTest, MissingPacketStillStartsTheInstalledUpgrader) {
    auto& dir = freshAppDir();
    // Replaces the upgrader that does nothing, so that starting the installed one leaves a record.
    // No Tmp/Packet is created in this test.
    dir.copyIn(VX_TEST_UPGRADER, "Upgrade/Upgrade.exe");
    const auto run = launch("2");
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("srcDir is Empty"), std::string::npos) << run.output;
    EXPECT_NE(waitForUpgraderRecord().find("arg [" + dir / "Tmp" + "]"), std::string::npos);
}

TEST_F(LauncherProcessTest, FailedPacketMoveKeepsThePacketAndStartsNoUpgrader) {
    auto& dir = freshAppDir();
    // With a recording upgrader already installed, a missing record at the end shows that it was
    // not started either.
    dir.copyIn(VX_TEST_UPGRADER, "Upgrade/Upgrade.exe");
    dir.write("Tmp/Packet/Upgrade/module.bin", "module v2");
    // A non-empty directory where the packet's file must go.
    dir.write("Upgrade/module.bin/inside", "in the way");

    const auto run = launch("2");
    EXPECT_EQ(run.exitCode, 2) << run.output;
    // The launcher's message has no space between the path and "failed!", and the expected text
    // follows it exactly.
    EXPECT_NE(run.output.find("delete file " + dir / "Upgrade/module.binfailed!"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("move upgrade packet failed!, upgrade not started"), std::string::npos);
    EXPECT_EQ(dir.read("Tmp/Packet/Upgrade/module.bin"), "module v2");
    // The launcher has ended; an upgrader it started would write at once.
    EXPECT_FALSE(vxtest::waitUntil([&] { return dir.exists("upgrader-record.txt"); }, std::chrono::seconds(1)));
}

TEST_F(LauncherProcessTest, PluginThatCannotRunEndsWithMinusOne) {
    struct Case {
        const char* name;
        const char* plugin;
        std::string warning;
    };
    const Case cases[] = {
        {"no plug-in file", nullptr, "load plugin %s failed!, error="},
        {"plug-in without the widget interface", VX_PLAIN_PLUGIN, "qobject_cast plugin %s failed!"},
    };
    for (const auto& c : cases) {
        auto& dir = freshAppDir(c.plugin);
        std::string warning = c.warning;
        // The 2 is the length of "%s". Each warning in the table must contain it, because
        // replace() throws when find() returns npos.
        warning.replace(warning.find("%s"), 2, dir / "Solutions/Marsholt.so");
        const auto run = launch("0");
        // The launcher ends with -1, but a process exit status keeps the low 8 bits, which makes
        // it 255.
        EXPECT_EQ(run.exitCode, 255) << c.name << "\n" << run.output;
        EXPECT_NE(run.output.find(warning), std::string::npos) << c.name << "\n" << run.output;
        EXPECT_TRUE(pluginRuns().empty()) << c.name;
    }
}

TEST_F(LauncherProcessTest, SystemConfigSwitchesTheLogOn) {
    struct Case {
        const char* name;
        const char* ini;  // nullptr: no file
        bool on;
    };
    // The log goes on for the value 1 of OpenPlateLog in the section NormalConfig; another value,
    // a missing key or another section leaves it off, just like a missing file.
    const Case cases[] = {
        {"no file", nullptr, false},
        {"switched on", "[NormalConfig]\nOpenPlateLog=1\n", true},
        {"value 2", "[NormalConfig]\nOpenPlateLog=2\n", false},
        {"key missing", "[NormalConfig]\nOther=1\n", false},
        {"other section", "[Other]\nOpenPlateLog=1\n", false},
    };
    // The plug-in's own warning, with a percent sign that must stay literal.
    const std::string warning = "ScriptedWidget run 1 as [Halvex Desk], 100% %s";
    for (const auto& c : cases) {
        auto& dir = freshAppDir();
        // The path lies below the XDG_CONFIG_HOME that launch() sets, and the file has to exist
        // before the launcher starts.
        if (c.ini) dir.write("config/HalvexDesk/SystemConfig.ini", c.ini);
        const auto run = launch("0");
        EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << run.output;
        // The previous (default) handler prints the warning in both cases.
        EXPECT_NE(run.output.find(warning), std::string::npos) << c.name << "\n" << run.output;

        const std::string logged = dir.read("zrl.log");
        const std::string debugLog = dir.read("config/HalvexDesk/debug.log");
        if (c.on) {
            // L5 is the level at which the message handler logs a Qt warning.
            EXPECT_NE(logged.find("[L5]  "), std::string::npos) << c.name << "\n" << logged;
            EXPECT_NE(logged.find("ScriptedWidget.cpp:"), std::string::npos) << c.name << "\n" << logged;
            EXPECT_NE(logged.find(": " + warning + "\n"), std::string::npos) << c.name << "\n" << logged;
            // A missing "opened" gives npos, the largest value, and fails here. A missing "closed"
            // would pass this comparison for the same reason, so the next check looks for it
            // separately.
            EXPECT_LT(debugLog.find("debug log opened"), debugLog.find("debug log closed")) << c.name;
            EXPECT_NE(debugLog.find("debug log closed"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(logged, "") << c.name;
            EXPECT_FALSE(dir.exists("config/HalvexDesk/debug.log")) << c.name;
        }
    }
}

// Without a display the launcher cannot host the plug-in's windows: it says
// so and ends with -1 instead of letting Qt abort, and runs no plug-in.
TEST_F(LauncherProcessTest, WithoutADisplayItSaysSoAndExitsMinusOne) {
    auto& dir = freshAppDir();
    dir.write("plugin-script.txt", "0");
    // launch() is not used because it selects the offscreen platform, which works without a
    // display.
    const auto run = vxtest::runProcess(dir / "Halvex Desk", {},
                                        {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
                                         {"XDG_CONFIG_HOME", dir / "config"}},
                                        dir.path(), dir / "output.txt");
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, 255) << run.output;
    EXPECT_NE(run.output.find("Halvex Desk needs a display"), std::string::npos) << run.output;
    EXPECT_FALSE(dir.exists("plugin-record.txt"));
}

}  // namespace
