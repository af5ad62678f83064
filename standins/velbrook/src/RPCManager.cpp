/*
 * Creates and owns the objects that service modules run on, together with their log. The getters
 * return null until Init succeeds and again after UnInit.
 */
#include "velbrook/RPCManager.h"

#include "velbrook/StandinSettings.h"

CRPCManager::CRPCManager() { velbrook::processLog().write(QStringLiteral("CRPCManager created")); }

CRPCManager::~CRPCManager() { velbrook::processLog().write(QStringLiteral("CRPCManager destroyed")); }

int CRPCManager::Init(const QString& logFile, const QString& configFile) {
    int result = velbrook::standinSettings().rpcInitResult;
    if (result == 0 && !log_.open(logFile)) result = 1;
    if (result == 0) {
        timerMgr_ = std::make_unique<zrl::DTimerMgr>();
        netEngine_ = std::make_unique<zrl::DNetEngine>();
        cfgMgr_ = std::make_unique<CServiceCfgManager>(configFile, log_);
    }
    log_.write(QStringLiteral("CRPCManager Init log=[%1] conf=[%2] -> %3").arg(logFile, configFile).arg(result));
    return result;
}

void CRPCManager::UnInit() {
    log_.write(QStringLiteral("CRPCManager UnInit"));
    // The configuration manager refers to log_, so it goes before the log is closed; the closing
    // line is written while the file is still open.
    cfgMgr_.reset();
    netEngine_.reset();
    timerMgr_.reset();
    log_.close();
}

zrl::DTimerMgr* CRPCManager::GetTimerMgr() { return timerMgr_.get(); }
zrl::DNetEngine* CRPCManager::GetNetEngine() { return netEngine_.get(); }
CServiceCfgManager* CRPCManager::GetServiceCfgMgr() { return cfgMgr_.get(); }
