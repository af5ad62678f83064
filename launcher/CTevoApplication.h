#pragma once
#include <QApplication>

// The launcher's application object. For the whole user interface that the
// plug-in shows it swallows application font changes, and it answers the
// tool-tip request of a widget without a tool tip of its own with the
// widget's full text when that text is shown cut short.
class CTevoApplication : public QApplication {
    Q_OBJECT
public:
    CTevoApplication(int& argc, char** argv);
    ~CTevoApplication() override = default;

    bool notify(QObject* receiver, QEvent* event) override;
};
