#pragma once
#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into the Qt signal `received`, delivered on the
// thread that created the object through its event loop, so that a stop
// asked by the system ends the daemon as SgnQuit does. One instance per
// process; the handlers stay installed while it lives.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

    // False when the handlers could not be installed.
    bool installed() const { return notifier_ != nullptr; }

signals:
    void received();

private:
    void drain();

    QSocketNotifier* notifier_ = nullptr;
};
