#pragma once
#include <QObject>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "velbrook/ServiceCfgManager.h"
#include "velbrook/ServiceLog.h"
#include "zrl/DNetEngine.h"
#include "zrl/DTimerMgr.h"

// Base of the service library's service modules.
class CBaseServiceMdl : public QObject {
    Q_OBJECT
public:
    explicit CBaseServiceMdl(QObject* parent = nullptr) : QObject(parent) {}
    ~CBaseServiceMdl() override = default;

    virtual int Init(CServiceCfgManager* cfgMgr, zrl::DNetEngine* netEngine, zrl::DTimerMgr* timerMgr) = 0;
    virtual void UnInit() = 0;
};

// The daemon service module. Once running it emits SgnQuit, from a worker
// thread of its own, when the daemon shall end (here: after a test's
// VELBROOK_QUIT_AFTER_MS).
class CDaemonServiceMdl : public CBaseServiceMdl {
    Q_OBJECT
public:
    explicit CDaemonServiceMdl(QObject* parent = nullptr);
    ~CDaemonServiceMdl() override;

    // 0 when the module runs; 2 when a pointer is missing; a test's
    // VELBROOK_MODULE_INIT_RESULT when set.
    int Init(CServiceCfgManager* cfgMgr, zrl::DNetEngine* netEngine, zrl::DTimerMgr* timerMgr) override;
    void UnInit() override;

signals:
    void SgnQuit();

private:
    void stopWorker();

    // The manager's log while the module runs on it, else the process log.
    velbrook::ServiceLog* log_ = &velbrook::processLog();
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread worker_;
};
