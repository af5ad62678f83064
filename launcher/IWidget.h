#pragma once
#include <QString>
#include <QtPlugin>

// The interface of the user-interface plug-in. run shows the user interface,
// runs the event loop and returns when the interface closes:
// 1 restart the launcher, 2 install the prepared upgrade, 3 run once more,
// anything else ends the launcher with that exit code.
class IWidget {
public:
    virtual ~IWidget() = default;
    virtual int run(QString& productName) = 0;
};

#define IWidget_iid "com.VaZoreziVER.IWidget(1.0)"
Q_DECLARE_INTERFACE(IWidget, IWidget_iid)
