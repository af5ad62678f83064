/*
 * Records the configuration path and whether it named a file at construction.
 */
#include "velbrook/ServiceCfgManager.h"

#include <QFileInfo>

CServiceCfgManager::CServiceCfgManager(const QString& configFile, velbrook::ServiceLog& log)
    : configFile_(configFile), configFileFound_(QFileInfo(configFile).isFile()), log_(log) {}
