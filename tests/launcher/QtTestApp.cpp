/*
 * Sets up what the in-process tests share: a global gtest environment owns the one Qt application
 * object and the scratch directories. gtest calls its SetUp() before the first test and its
 * TearDown() after the last, and testApp() may be called only between the two. Every scratchDir()
 * call creates another directory, kept until TearDown().
 */
#include "QtTestApp.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "CTevoApplication.h"

namespace vxtest {
namespace {

// Qt keeps references to argc and argv, so both must outlive the application object.
int g_argc = 1;
char g_program[] = "launcher_tests";
char* g_argv[] = {g_program, nullptr};

// One application object for every test of the binary, made before the
// first test and destroyed after the last.
class QtAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Qt picks its platform plug-in while the application is constructed, so this must come
        // first.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = std::make_unique<CTevoApplication>(g_argc, g_argv);
    }
    void TearDown() override {
        scratch_.clear();
        app_.reset();
    }
    CTevoApplication& app() { return *app_; }
    QString newScratchDir() {
        scratch_.push_back(std::make_unique<QTemporaryDir>());
        return scratch_.back()->path();
    }

private:
    std::unique_ptr<CTevoApplication> app_;
    std::vector<std::unique_ptr<QTemporaryDir>> scratch_;
};

QtAppEnvironment* const g_environment =
    static_cast<QtAppEnvironment*>(::testing::AddGlobalTestEnvironment(new QtAppEnvironment));

}  // namespace

CTevoApplication& testApp() { return g_environment->app(); }

QString scratchDir() { return g_environment->newScratchDir(); }

}  // namespace vxtest
