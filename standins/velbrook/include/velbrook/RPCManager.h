#pragma once
#include <QString>

#include <memory>

#include "velbrook/ServiceCfgManager.h"
#include "velbrook/ServiceLog.h"
#include "zrl/DNetEngine.h"
#include "zrl/DTimerMgr.h"

// The service library's RPC manager: opens its log file, takes the
// configuration file, and owns the timer manager, network engine and
// configuration manager that service modules run on.
class CRPCManager {
public:
    CRPCManager();
    ~CRPCManager();

    // 0 when ready. A test's VELBROOK_RPC_INIT_RESULT is returned instead
    // when set; 1 when the log file cannot be opened.
    int Init(const QString& logFile, const QString& configFile);
    // Stops the manager; also valid when Init failed or never ran.
    void UnInit();

    zrl::DTimerMgr* GetTimerMgr();
    zrl::DNetEngine* GetNetEngine();
    CServiceCfgManager* GetServiceCfgMgr();

    CRPCManager(const CRPCManager&) = delete;
    CRPCManager& operator=(const CRPCManager&) = delete;

private:
    velbrook::ServiceLog log_;
    std::unique_ptr<zrl::DTimerMgr> timerMgr_;
    std::unique_ptr<zrl::DNetEngine> netEngine_;
    std::unique_ptr<CServiceCfgManager> cfgMgr_;
};
