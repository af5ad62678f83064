/*
 * Brings up the RPC manager and then the service module, and takes them down in reverse. The
 * manager is initialised with the log and configuration paths, and its configuration, network and
 * timer objects are then handed to the module. A quit request releases both before the event loop
 * is told to end.
 */
#include "HalvexDeskDaemon.h"

#include <QCoreApplication>
#include <QDir>
#include <QMessageLogger>

#include "DaemonDirs.h"
#include "velbrook/DaemonServiceMdl.h"
#include "velbrook/RPCManager.h"

namespace {

// Warnings carry no file, line or function context.
void warn(const QString& text) { QMessageLogger().warning("%s", qUtf8Printable(text)); }

}  // namespace

HalvexDeskDaemon::HalvexDeskDaemon(QWidget* parent) : QMainWindow(parent) { ui.setupUi(this); }

HalvexDeskDaemon::~HalvexDeskDaemon() { stopServices(); }

bool HalvexDeskDaemon::startServices() {
    // Stored at once so that every later failure releases it.
    rpcManager_ = new CRPCManager;

    const QString logDir = getLogDir() + QDir::separator();
    if (!QDir(logDir).exists() && !QDir().mkpath(logDir)) {
        // The manager stays stored on this path, and the destructor releases it.
        warn(QStringLiteral("mkdir ") + logDir + QStringLiteral(" failed!"));
        return false;
    }
    const QString logFile = logDir + QStringLiteral("HalvexDeskDaemon") + QStringLiteral(".log");
    const QString configFile = getConfDir() + QDir::separator() + QStringLiteral("Services.conf");

    const int rpcResult = rpcManager_->Init(logFile, configFile);
    if (rpcResult != 0) {
        warn(QStringLiteral("RpcManager init failed! ret is ") + QString::number(rpcResult));
        stopServices();
        return false;
    }

    // Created without a parent, so stopServices alone deletes it.
    serviceModule_ = new CDaemonServiceMdl(nullptr);
    // The module may signal from any thread; the slot must run on this one.
    connect(serviceModule_, SIGNAL(SgnQuit()), this, SLOT(HandleQuit()), Qt::QueuedConnection);

    const int moduleResult = serviceModule_->Init(rpcManager_->GetServiceCfgMgr(), rpcManager_->GetNetEngine(),
                                                  rpcManager_->GetTimerMgr());
    if (moduleResult != 0) {
        warn(QStringLiteral("DaemonSvcMdl init failed! ret is ") + QString::number(moduleResult));
        stopServices();
        return false;
    }
    return true;
}

void HalvexDeskDaemon::stopServices() {
    // The module goes first because it was initialised with objects obtained from the manager.
    // Clearing each pointer makes a second call harmless, as when the destructor runs after
    // HandleQuit.
    if (serviceModule_) {
        serviceModule_->UnInit();
        delete serviceModule_;
        serviceModule_ = nullptr;
    }
    if (rpcManager_) {
        rpcManager_->UnInit();
        delete rpcManager_;
        rpcManager_ = nullptr;
    }
}

// This deletes the module that emits SgnQuit; the queued connection keeps that from happening
// inside the module's own emit.
void HalvexDeskDaemon::HandleQuit() {
    stopServices();
    QCoreApplication::quit();
}
