#pragma once
#include <QMainWindow>

#include "ui_HalvexDeskDaemon.h"

class CDaemonServiceMdl;
class CRPCManager;

// The daemon's main window. It is never shown: it owns the service library's
// RPC manager and daemon service module and ends the event loop when the
// module signals SgnQuit.
class HalvexDeskDaemon : public QMainWindow {
    Q_OBJECT
public:
    explicit HalvexDeskDaemon(QWidget* parent = nullptr);
    ~HalvexDeskDaemon() override;

    // Creates and initialises the RPC manager and the service module.
    bool startServices();
    // Releases the module, then the manager; does nothing for what is gone.
    void stopServices();

public slots:
    void HandleQuit();

private:
    Ui::HalvexDeskDaemonClass ui;
    CDaemonServiceMdl* serviceModule_ = nullptr;
    CRPCManager* rpcManager_ = nullptr;
};
