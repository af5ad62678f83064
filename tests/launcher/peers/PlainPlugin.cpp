// A Qt plug-in whose root object lacks the widget interface.
#include <QObject>
#include <QtPlugin>

class PlainPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.example.NotAWidget")
};

#include "PlainPlugin.moc"
