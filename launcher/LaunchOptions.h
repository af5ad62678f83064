#pragma once
#include <QString>

// The parsed command line of the launcher.
struct LaunchOptions {
    int upgradeResult = 1;  // kept within 0 to 11
    QString crash;          // empty, or "crash"
};
