// The launcher's command line: "-ur <n>" / "-ur=<n>" and "-crash".
#include <gtest/gtest.h>

#include <vector>

#include "Launcher.h"

namespace {

struct CommandLineCase {
    std::vector<const char*> args;
    bool ok;
    // The value expected after parsing, also when ok is false: a refused line must leave the 4 it
    // started with.
    int upgradeResult;
    const char* crash;
};

TEST(CommandLineTest, OptionsAreReadAsTheLauncherDocuments) {
    // Every case starts from upgradeResult 4, so that a stray write shows.
    const CommandLineCase cases[] = {
        {{}, true, 4, ""},
        {{"-ur", "5"}, true, 5, ""},
        {{"-ur=12"}, true, 1, ""},
        {{"-ur", "abc"}, true, 0, ""},
        {{"-ur", "11"}, true, 11, ""},
        {{"-ur=0"}, true, 0, ""},
        {{"--ur=7"}, true, 7, ""},
        {{"-ur", "5", "-crash"}, true, 5, ""},
        {{"-crash"}, true, 4, "crash"},
        {{"--crash"}, true, 4, "crash"},
        {{"-bogus", "-crash"}, false, 4, ""},
        {{"-ur"}, false, 4, ""},
    };
    for (const auto& c : cases) {
        // The first entry takes the place of the program's name, so the options start at the
        // second.
        QStringList arguments{QStringLiteral("Halvex Desk")};
        QString shown;
        for (const char* arg : c.args) {
            arguments << QString::fromUtf8(arg);
            shown += QLatin1Char(' ') + QString::fromUtf8(arg);
        }
        LaunchOptions options;
        options.upgradeResult = 4;
        EXPECT_EQ(parseArguments(arguments, &options), c.ok) << qPrintable(shown);
        EXPECT_EQ(options.upgradeResult, c.upgradeResult) << qPrintable(shown);
        EXPECT_EQ(options.crash, QString::fromUtf8(c.crash)) << qPrintable(shown);
    }
    // The same arguments pass in the first row, so only the null target can be the reason for the
    // refusal.
    EXPECT_FALSE(parseArguments({QStringLiteral("Halvex Desk")}, nullptr));
}

}  // namespace
