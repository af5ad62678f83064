// Directories and OS version class of the daemon over injected answers of
// the platform layer.
#include <gtest/gtest.h>

#include "DaemonDirs.h"
#include "platform/OsInfo.h"

namespace {

// What the OS answers to the full query and to the plain retry.
struct OsAnswer {
    bool extendedOk;
    bool plainOk;
    // The injected source hands over productType with the extended query alone, so a plain retry
    // leaves it unset.
    unsigned platformId, major, minor, productType;
};

// The zeros never reach the caller: the source returns false before it writes a field.
constexpr OsAnswer kUnreadable{false, false, 0, 0, 0, 0};
constexpr OsAnswer kXp{true, true, 2, 5, 1, 1};
constexpr OsAnswer kWin10{true, true, 2, 10, 0, 1};

// The lambda keeps its own copy of the answer, so it does not depend on the caller's table row.
void injectOs(const OsAnswer& answer) {
    platform::setOsVersionSource([answer](platform::OsVersionInfo& info, bool extended) {
        // {false, true, ...} refuses the extended query but answers the plain one.
        if (extended ? !answer.extendedOk : !answer.plainOk) return false;
        info.platformId = answer.platformId;
        info.major = answer.major;
        info.minor = answer.minor;
        // Only the full record carries the product type.
        if (extended) info.productType = answer.productType;
        return true;
    });
}

class DaemonDirsTest : public ::testing::Test {
protected:
    // An injected source outlasts its test, and OsInfoTest below needs the real executable name,
    // so both are reset here.
    void TearDown() override {
        platform::setOsVersionSource(nullptr);
        platform::setModuleFileNameSource(nullptr);
    }
};

struct VersionCase {
    const char* name;
    OsAnswer answer;
    int expectedClass;
};

TEST_F(DaemonDirsTest, OsVersionClassFollowsVersionAndProductType) {
    const VersionCase cases[] = {
        {"both queries fail", kUnreadable, 4},
        {"not the NT family", {true, true, 1, 5, 1, 1}, 4},
        {"5.1", kXp, 0},
        {"5.1 server", {true, true, 2, 5, 1, 3}, 0},
        {"5.1 from the plain retry", {false, true, 2, 5, 1, 1}, 0},
        {"6.1 workstation", {true, true, 2, 6, 1, 1}, 1},
        {"6.1 server", {true, true, 2, 6, 1, 3}, 4},
        {"6.1 product type unknown after retry", {false, true, 2, 6, 1, 1}, 4},
        {"6.2 workstation", {true, true, 2, 6, 2, 1}, 2},
        {"6.3 workstation", {true, true, 2, 6, 3, 1}, 4},
        {"10.0 workstation", kWin10, 3},
        {"10.0 domain controller", {true, true, 2, 10, 0, 2}, 4},
    };
    for (const auto& c : cases) {
        injectOs(c.answer);
        EXPECT_EQ(getOsVersionClass(), c.expectedClass) << c.name;
    }
}

struct BaseDirCase {
    const char* name;
    std::string moduleFile;
    OsAnswer os;
    QString expectedBase;
};

// The drive C rows expect a fixed directory that depends on the version: 5.1 has its own, while
// 10.0 and an unreadable version share the public one. The other rows cut the path at its last
// separator and turn backslashes into slashes.
TEST_F(DaemonDirsTest, BaseDirectoryIsProgramDirectoryExceptOnDriveC) {
    // 5 + 300 = 305 characters, so the directory alone already exceeds 260.
    const std::string longDir = "/opt/" + std::string(300, 'd');
    const BaseDirCase cases[] = {
        {"linux path", "/opt/halvex/bin/HalvexDeskDaemon", kWin10, "/opt/halvex/bin"},
        {"other drive, backslashes", "D:\\Halvex\\Desk\\HalvexDeskDaemon.exe", kXp, "D:/Halvex/Desk"},
        {"drive B is not C", "B:\\x\\d.exe", kXp, "B:/x"},
        {"no slash stays whole", "HalvexDeskDaemon", kWin10, "HalvexDeskDaemon"},
        {"path longer than 260 characters", longDir + "/HalvexDeskDaemon", kWin10, QString::fromStdString(longDir)},
        {"drive C on 5.1", "C:\\Program Files\\Halvex\\d.exe", kXp, "C:/HalvexSettings/HalvexDesk"},
        {"drive c in lower case on 10", "c:\\halvex\\d.exe", kWin10, "C:/Users/Public/HalvexDesk"},
        {"drive C with unreadable version", "C:\\halvex\\d.exe", kUnreadable, "C:/Users/Public/HalvexDesk"},
    };
    for (const auto& c : cases) {
        injectOs(c.os);
        const std::string file = c.moduleFile;
        platform::setModuleFileNameSource([file] { return file; });
        EXPECT_EQ(getBaseDir(), c.expectedBase) << c.name;
    }
}

TEST_F(DaemonDirsTest, LogAndConfigurationDirectoriesLieUnderTheBase) {
    // No OS answer is injected, because a path off drive C takes the program directory as its
    // base.
    platform::setModuleFileNameSource([] { return std::string("/srv/halvex/HalvexDeskDaemon"); });
    EXPECT_EQ(getLogDir(), "/srv/halvex/Log/client_log/");
    EXPECT_EQ(getConfDir(), "/srv/halvex/Conf/User/");
}

TEST(OsInfoTest, ModuleFileNameIsThisExecutable) {
    const std::string own = platform::moduleFileName();
    ASSERT_FALSE(own.empty());
    // A substring is enough, as the directory in front of the name depends on the build.
    EXPECT_NE(own.find("daemon_tests"), std::string::npos) << own;
}

}  // namespace
