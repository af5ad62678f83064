/*
 * Turns the launcher's arguments into LaunchOptions, leaving the defaults in place when there is
 * nothing to parse or parsing fails.
 */
#include <QCommandLineParser>
#include <QCoreApplication>

#include "Launcher.h"

bool parseCommandLine(LaunchOptions* options) {
    if (!options) return false;
    return parseArguments(QCoreApplication::arguments(), options);
}

bool parseArguments(const QStringList& arguments, LaunchOptions* options) {
    if (!options) return false;
    if (arguments.size() <= 1) return true;

    QCommandLineParser parser;
    // "-ur 5", "-ur=5" and "-crash"; two dashes are accepted too.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption upgradeResult(QStringLiteral("ur"), QStringLiteral("upgrade result."),
                                           QStringLiteral("upgradeResult"), QString());
    const QCommandLineOption crash(QStringLiteral("crash"));
    parser.addOption(upgradeResult);
    parser.addOption(crash);
    // Fails on an unknown option or a missing value, before options has been touched.
    if (!parser.parse(arguments)) return false;

    // The upgrade result wins: when both options are given, crash is ignored.
    if (parser.isSet(upgradeResult)) {
        // Text that is not a number converts to 0, so "-ur abc" gives 0, while "-ur 12" is out of
        // range and gives 1.
        const int value = parser.value(upgradeResult).toLower().toInt(nullptr, 10);
        options->upgradeResult = (value >= 0 && value <= 11) ? value : 1;
    } else if (parser.isSet(crash)) {
        options->crash = QStringLiteral("crash");
    }
    return true;
}
