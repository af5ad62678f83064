// Before it builds, a lab removes the namespaces that a lab process which
// died left behind (their names carry its pid): the lab's own and the probe
// of the check that namespaces work here (`NatLab::unsupportedReason`), which
// a killed `ip netns del` leaves, and its lab folders (`kLabFolderPrefix`),
// but one kept on purpose. A live process's namespaces and folders stay.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab/NetLab.h"

using stuntest::NatLab;

namespace {

struct LeftNamespace {
    std::string name;
    bool swept;
};

bool exists(const std::string& name)
{
    int code = 0;
    const std::string list = stuntest::captureCommand("ip netns list 2>/dev/null", &code);
    return ("\n" + list).find("\n" + name + " ") != std::string::npos ||
           ("\n" + list).find("\n" + name + "\n") != std::string::npos;
}

TEST(NetLabSweep, TheNamespacesAndFoldersOfADeadLabProcessAreRemovedAndALiveOnesKept)
{
    const std::string reason = NatLab::unsupportedReason();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    // A pid that no process holds now.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) {
        ::_exit(0);
    }
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
    const std::vector<LeftNamespace> rows = {
        {"vxst" + dead + "x0s", true},
        {"vxst" + dead + "x3c1", true},
        {"vxstchk" + dead + "x0", true},
        {"vxst" + alive + "x900s", false},
        {"vxstchk" + alive + "x900", false},
    };
    for (const LeftNamespace& row : rows) {
        ASSERT_TRUE(stuntest::runCommand("ip netns add " + row.name)) << row.name;
    }
    // Lab folders (a dead lab's 20 MB file was left with its namespaces):
    // a dead process's go, one kept on purpose (E2E_KEEP) and a live
    // process's stay.
    const std::string prefix = stuntest::kLabFolderPrefix;
    const std::vector<LeftNamespace> folders = {
        {prefix + dead + "-0", true},
        {prefix + dead + "-7", true},
        {prefix + dead + "-8", false},  // kept
        {prefix + alive + "-900", false},
    };
    for (const LeftNamespace& row : folders) {
        ASSERT_TRUE(stuntest::runCommand("mkdir -p '" + row.name + "/www' && head -c 65536 /dev/zero > '" + row.name +
                                         "/www/file.bin'"))
            << row.name;
    }
    ASSERT_TRUE(stuntest::runCommand("touch '" + folders[2].name + "/" + stuntest::kKeptLabMark + "'"));
    {
        NatLab lab;
        EXPECT_TRUE(lab.ok());
        EXPECT_EQ(lab.remove(), "");
    }
    for (const LeftNamespace& row : rows) {
        EXPECT_EQ(exists(row.name), !row.swept) << row.name;
        stuntest::runCommand("ip netns del " + row.name + " >/dev/null 2>&1");
    }
    for (const LeftNamespace& row : folders) {
        EXPECT_EQ(::access(row.name.c_str(), F_OK) == 0, !row.swept) << row.name;
        stuntest::runCommand("rm -rf '" + row.name + "'");
    }
}

}  // namespace
