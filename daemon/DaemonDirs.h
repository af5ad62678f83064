#pragma once
#include <QString>

// Class of the Windows version the daemon runs on: 0 XP (5.1), 1 Windows 7,
// 2 Windows 8, 3 Windows 10 (workstations only), 4 anything else or unknown.
int getOsVersionClass();

// The base directory of the daemon's files: the program's own directory,
// unless the program lies on drive C, where a fixed shared directory is used.
QString getBaseDir();

// base + "/Log/client_log/"
QString getLogDir();

// base + "/Conf/User/"
QString getConfDir();
