/*
 * Runs a worker thread that waits for a set delay and then emits SgnQuit, unless it is stopped
 * first. Init starts the worker; UnInit and the destructor wake and join it.
 */
#include "velbrook/DaemonServiceMdl.h"

#include <chrono>

#include "velbrook/ServiceLog.h"
#include "velbrook/StandinSettings.h"

CDaemonServiceMdl::CDaemonServiceMdl(QObject* parent) : CBaseServiceMdl(parent) {
    velbrook::processLog().write(QStringLiteral("CDaemonServiceMdl created"));
}

CDaemonServiceMdl::~CDaemonServiceMdl() {
    stopWorker();
    velbrook::processLog().write(QStringLiteral("CDaemonServiceMdl destroyed"));
}

int CDaemonServiceMdl::Init(CServiceCfgManager* cfgMgr, zrl::DNetEngine* netEngine, zrl::DTimerMgr* timerMgr) {
    const velbrook::StandinSettings& settings = velbrook::standinSettings();
    int result = settings.moduleInitResult;
    if (result == 0 && (!cfgMgr || !netEngine || !timerMgr)) result = 2;
    // Switched before the result is written, so a refused Init is logged there too.
    if (cfgMgr) log_ = &cfgMgr->log();
    log_->write(QStringLiteral("CDaemonServiceMdl Init -> %1").arg(result));
    if (result != 0 || settings.quitAfterMs < 0) return result;

    // A repeated Init must join the old worker, as assigning over a running thread ends the
    // program; stopWorker sets stopping_, hence the reset after it.
    stopWorker();
    stopping_ = false;
    const auto delay = std::chrono::milliseconds(settings.quitAfterMs);
    worker_ = std::thread([this, delay] {
        std::unique_lock<std::mutex> guard(lock_);
        // True means a stop was requested; false means the delay ran out.
        if (wake_.wait_for(guard, delay, [this] { return stopping_; })) return;
        guard.unlock();
        log_->write(QStringLiteral("CDaemonServiceMdl emits SgnQuit"));
        emit SgnQuit();
    });
    return 0;
}

void CDaemonServiceMdl::UnInit() {
    stopWorker();
    log_->write(QStringLiteral("CDaemonServiceMdl UnInit"));
    log_ = &velbrook::processLog();
}

void CDaemonServiceMdl::stopWorker() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}
