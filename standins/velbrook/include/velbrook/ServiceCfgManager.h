#pragma once
#include <QString>

namespace velbrook {
class ServiceLog;
}

// The configuration manager of one RPC manager: the configuration file it
// was given and the log the services write to.
class CServiceCfgManager {
public:
    CServiceCfgManager(const QString& configFile, velbrook::ServiceLog& log);

    const QString& configFile() const { return configFile_; }
    bool configFileFound() const { return configFileFound_; }
    velbrook::ServiceLog& log() const { return log_; }

private:
    QString configFile_;
    bool configFileFound_;
    velbrook::ServiceLog& log_;
};
