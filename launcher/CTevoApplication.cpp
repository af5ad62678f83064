/*
 * Filters events ahead of Qt's normal delivery. notify swallows application font changes and sends
 * tool-tip requests from objects without their own tip to fullTextToolTip, whose decision says
 * whether the event ends here or goes on to QApplication.
 */
#include "CTevoApplication.h"

#include <QHelpEvent>
#include <QLineEdit>
#include <QToolTip>
#include <QVariant>
#include <QWidget>

#include "kestrun/QCommon.h"

namespace {

// Consumed and Refused both end delivery and differ only in notify's result, true or false; PassOn
// leaves the event to Qt.
enum class ToolTipDecision { PassOn, Consumed, Refused };

// The text a widget shows, for the tool-tip rule; false when it has none.
bool shownText(QObject* receiver, QString& text) {
    const QVariant plain = receiver->property("text");
    if (!plain.isNull()) {
        text = plain.toString();
        return true;
    }
    // Covers widgets such as combo boxes, which offer currentText instead of text.
    const QVariant current = receiver->property("currentText");
    if (!current.isNull()) {
        text = current.toString();
        return true;
    }
    return false;
}

ToolTipDecision fullTextToolTip(QObject* receiver, QEvent* event) {
    QWidget* widget = qobject_cast<QWidget*>(receiver);
    const QHelpEvent* help = dynamic_cast<QHelpEvent*>(event);
    if (!widget || !help) return ToolTipDecision::PassOn;

    QString text;
    if (receiver->inherits("QLineEdit")) {
        // Any echo mode but Normal hides what was typed: never show it.
        if (static_cast<QLineEdit*>(widget)->echoMode() != QLineEdit::Normal) return ToolTipDecision::Refused;
        text = receiver->property("text").toString();
    } else if (!shownText(receiver, text)) {
        return ToolTipDecision::PassOn;
    }

    QString fitted;
    // The text is fitted to the widget's current width and font; a result that differs from the
    // original means it is shown shortened. Text that fits gets no tip, yet the event still counts
    // as consumed.
    QCommon::GetSuitableText(widget->fontMetrics(), widget->width(), text, fitted);
    if (fitted != text) QToolTip::showText(help->globalPos(), text);
    return ToolTipDecision::Consumed;
}

}  // namespace

CTevoApplication::CTevoApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool CTevoApplication::notify(QObject* receiver, QEvent* event) {
    if (!receiver || !event) return false;
    // Returning true reports the event as handled although the receiver never sees it.
    if (event->type() == QEvent::ApplicationFontChange) return true;
    if (event->type() == QEvent::ToolTip && receiver->property("toolTip").isNull()) {
        switch (fullTextToolTip(receiver, event)) {
            case ToolTipDecision::Consumed:
                return true;
            case ToolTipDecision::Refused:
                return false;
            case ToolTipDecision::PassOn:
                break;
        }
    }
    return QApplication::notify(receiver, event);
}
