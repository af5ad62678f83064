// Event delivery of the launcher's application object: swallowed font
// changes and full-text tool tips.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolTip>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "CTevoApplication.h"
#include "QtTestApp.h"

namespace {

// Installed on the application: sees every event that is delivered to any
// object, before the object's own handler.
class DeliveryRecorder : public QObject {
public:
    DeliveryRecorder() { vxtest::testApp().installEventFilter(this); }
    ~DeliveryRecorder() override { vxtest::testApp().removeEventFilter(this); }

    // A null receiver matches any object. Receivers are compared by address and not dereferenced,
    // so an entry may outlive the object it names.
    bool delivered(QEvent::Type type, const QObject* to = nullptr) const {
        for (const auto& d : deliveries_) {
            if (d.second == type && (!to || d.first == to)) return true;
        }
        return false;
    }

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        deliveries_.emplace_back(receiver, event->type());
        // False lets the event go on to its receiver; true would swallow it and change the
        // behaviour under test.
        return false;
    }

private:
    // Receiver and type are copied out, since the event itself need not outlive its delivery.
    std::vector<std::pair<const QObject*, QEvent::Type>> deliveries_;
};

// The tip window's class is private to Qt, so it is found by its class name. Hiding the window
// directly takes effect at once, whereas QToolTip::hideText() waits a moment, and a tip left from
// one case would spoil the visibility check of the next.
void hideToolTipNow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->inherits("QTipLabel")) widget->hide();
    }
}

bool sendToolTipEvent(QWidget& widget) {
    QHelpEvent event(QEvent::ToolTip, QPoint(2, 2), widget.mapToGlobal(QPoint(2, 2)));
    // sendEvent delivers synchronously through the application's virtual notify(), so its override
    // decides the result, and the event can live on the stack.
    return QCoreApplication::sendEvent(&widget, &event);
}

const QString kLongText = QStringLiteral("A rather long text that no forty pixels can hold");

TEST(CTevoApplicationTest, ApplicationFontChangeReachesNobody) {
    vxtest::testApp();
    QLabel label(QStringLiteral("font"));
    DeliveryRecorder recorder;

    QFont font = QApplication::font();
    // A different size makes this a real change of font, not a repeat of the current one.
    font.setPointSize(font.pointSize() + 5);
    QApplication::setFont(font);
    EXPECT_FALSE(recorder.delivered(QEvent::ApplicationFontChange));

    // The same event through the plain application is delivered: the
    // recorder would have seen it.
    QEvent change(QEvent::ApplicationFontChange);
    // The qualified call turns virtual dispatch off, so Qt's own notify() runs in place of the
    // override and takes the event past the recorder's filter.
    vxtest::testApp().QApplication::notify(&label, &change);
    EXPECT_TRUE(recorder.delivered(QEvent::ApplicationFontChange, &label));
}

struct ToolTipCase {
    const char* name;
    // A factory rather than a widget, so each widget is built when its case comes up and destroyed
    // when that case ends.
    std::function<std::unique_ptr<QWidget>()> make;
    int width;
    QString expectedToolTip;  // empty: no tool tip shown
    bool expectDelivered;     // the widget's own handling runs
    int expectedResult;       // -1: whatever the widget's handling gives
};

std::unique_ptr<QWidget> label(const QString& text, const QString& ownToolTip = QString()) {
    auto widget = std::make_unique<QLabel>(text);
    // A null string leaves the tool tip unset; an empty one that is not null would still be passed
    // to setToolTip().
    if (!ownToolTip.isNull()) widget->setToolTip(ownToolTip);
    return widget;
}

std::unique_ptr<QWidget> lineEdit(QLineEdit::EchoMode mode) {
    auto widget = std::make_unique<QLineEdit>(kLongText);
    widget->setEchoMode(mode);
    return widget;
}

std::unique_ptr<QWidget> comboBox() {
    auto widget = std::make_unique<QComboBox>();
    widget->addItem(kLongText);
    return widget;
}

TEST(CTevoApplicationTest, ToolTipShowsFullTextOnlyWhenItIsCutShort) {
    vxtest::testApp();
    // The rows with a password or hidden echo expect no tip and a false result, so a cut-short
    // secret is not shown in full. A widget with its own tip, or with no text to show, is left to
    // its own handling.
    const ToolTipCase cases[] = {
        {"label cut short", [] { return label(kLongText); }, 40, kLongText, false, 1},
        {"label wide enough", [] { return label(kLongText); }, 4000, QString(), false, 1},
        {"combo box cut short", comboBox, 40, kLongText, false, 1},
        {"line edit, normal echo", [] { return lineEdit(QLineEdit::Normal); }, 40, kLongText, false, 1},
        {"line edit, password", [] { return lineEdit(QLineEdit::Password); }, 40, QString(), false, 0},
        {"line edit, no echo", [] { return lineEdit(QLineEdit::NoEcho); }, 40, QString(), false, 0},
        {"line edit, password on edit", [] { return lineEdit(QLineEdit::PasswordEchoOnEdit); }, 40, QString(), false,
         0},
        {"own tool tip", [] { return label(kLongText, QStringLiteral("own tip")); }, 40, QStringLiteral("own tip"), true,
         -1},
        {"no text at all", [] { return std::make_unique<QWidget>(); }, 40, QString(), true, -1},
    };
    for (const auto& c : cases) {
        hideToolTipNow();
        std::unique_ptr<QWidget> widget = c.make();
        widget->resize(c.width, 30);
        // Made after the widget, so it records only what happens from here on and is destroyed
        // before the widget is.
        DeliveryRecorder recorder;

        const bool result = sendToolTipEvent(*widget);

        if (c.expectedResult >= 0) {
            EXPECT_EQ(result, c.expectedResult == 1) << c.name;
        }
        // The filter sees the event only if the application passes it on; when the application
        // answers by itself, nothing is recorded for this widget.
        EXPECT_EQ(recorder.delivered(QEvent::ToolTip, widget.get()), c.expectDelivered) << c.name;
        if (c.expectedToolTip.isEmpty()) {
            EXPECT_FALSE(QToolTip::isVisible()) << c.name << ": " << qPrintable(QToolTip::text());
        } else {
            EXPECT_TRUE(QToolTip::isVisible()) << c.name;
            EXPECT_EQ(QToolTip::text(), c.expectedToolTip) << c.name;
        }
    }
    // The last tip would otherwise stay on screen into later tests.
    hideToolTipNow();
}

}  // namespace
