// The launcher's Qt message handler: which messages reach the makers' logger
// (and at which level), and which are passed on to the previous handler.
#include <gtest/gtest.h>

#include <QFile>

#include <string>
#include <vector>

#include "Launcher.h"
#include "QtTestApp.h"
#include "zrl/DPrintLog.h"

namespace {

std::vector<QString> g_passedOn;

void recordingHandler(QtMsgType, const QMessageLogContext&, const QString& text) { g_passedOn.push_back(text); }

class MessageHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        logPath_ = vxtest::scratchDir() + QStringLiteral("/zrl.log");
        previousMessageHandler = recordingHandler;
        g_passedOn.clear();
    }
    void TearDown() override {
        previousMessageHandler = nullptr;
        zrl::DPrintLog::instance().setLogFile(std::string());
    }

    // Runs the handler on a fresh log; returns what reached the log file.
    std::string handle(QtMsgType type, const char* file, const char* function, const QString& text) {
        QFile::remove(logPath_);
        zrl::DPrintLog::instance().setLogFile(logPath_.toStdString());
        g_passedOn.clear();
        const QMessageLogContext context(file, 42, function, "default");
        messageHandler(type, context, text);
        QFile log(logPath_);
        log.open(QIODevice::ReadOnly);
        return log.readAll().toStdString();
    }

    QString logPath_;
};

struct LevelCase {
    QtMsgType type;
    const char* expectedLine;  // nullptr: nothing logged
};

TEST_F(MessageHandlerTest, LevelsFollowTheMessageType) {
    const QString text = QStringLiteral("100% %s %n done");
    const LevelCase cases[] = {
        {QtWarningMsg, "[L5]  Plugin.cpp:42 runPlugin: 100% %s %n done\n"},
        {QtCriticalMsg, "[L6]  Plugin.cpp:42 runPlugin: 100% %s %n done\n"},
        {QtFatalMsg, "[L6]  Plugin.cpp:42 runPlugin: 100% %s %n done\n"},
        {QtInfoMsg, "[L4]  Plugin.cpp:42 runPlugin: 100% %s %n done\n"},
        {QtDebugMsg, nullptr},
    };
    for (const auto& c : cases) {
        const std::string logged = handle(c.type, "src/launcher/Plugin.cpp", "runPlugin", text);
        EXPECT_EQ(logged, c.expectedLine ? c.expectedLine : "") << "type " << c.type;
        // Logged or not, the previous handler gets the message.
        ASSERT_EQ(g_passedOn.size(), 1u) << "type " << c.type;
        EXPECT_EQ(g_passedOn[0], text);
    }
}

TEST_F(MessageHandlerTest, MessagesOfNoisyQtSourcesGoNowhere) {
    const char* const files[] = {
        "/build/qt/src/corelib/kernel/QObject.cpp", "qstylesheetstyle.cpp", "widgets/kernel/qwidget.cpp",
        "C:\\qt\\src\\qwindowswindow.cpp",          "qlayout.cpp",          "gui/image/qpnghandler.cpp",
        "gui/text/QCssParser.CPP",
    };
    for (const char* file : files) {
        EXPECT_EQ(handle(QtWarningMsg, file, "f", QStringLiteral("noise")), "") << file;
        EXPECT_TRUE(g_passedOn.empty()) << file;
    }
    // The filter names source files: a Qt header of the same name is logged.
    EXPECT_NE(handle(QtWarningMsg, "include/qwidget.h", "f", QStringLiteral("kept")), "");
    EXPECT_EQ(g_passedOn.size(), 1u);
}

TEST_F(MessageHandlerTest, MessageWithoutFileOrFunctionGoesNowhere) {
    EXPECT_EQ(handle(QtWarningMsg, nullptr, "runPlugin", QStringLiteral("x")), "");
    EXPECT_EQ(handle(QtWarningMsg, "Plugin.cpp", nullptr, QStringLiteral("x")), "");
    EXPECT_EQ(handle(QtWarningMsg, "Plugin.cpp", "runPlugin", QString()), "");
    EXPECT_TRUE(g_passedOn.empty());
}

}  // namespace
