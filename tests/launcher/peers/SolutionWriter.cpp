// Test helper: rewrites a solution-information file with one more module
// (source, destination); exit code 0 when the save succeeded.
#include <QString>

#include "Upgrade.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ModuleVersion added;
    added.id = QStringLiteral("added-by-the-writer-with-a-long-identifier");
    added.version = QString(2000, QLatin1Char('v'));
    added.state = 1;
    return CUpgrade::writeSolutionInfoFile(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), {added})
               ? 0
               : 1;
}
