// The READMEs' shell blocks tidy up after themselves: whatever a block makes
// under /tmp, a later line of the same block removes by its exact name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ReadmeBlocks.h"

namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The checker on small blocks: the faults it must find, and blocks it must pass.
struct CheckCase {
    const char* name;
    const char* block;
    std::vector<std::string> faultWords;  // empty: the block is clean
};

const CheckCase kCheckCases[] = {
    {"file kept", "echo hi > /tmp/a.txt\ncat /tmp/a.txt\n", {"/tmp/a.txt is left"}},
    {"removed before its last use", "rm -f /tmp/a.txt; echo hi > /tmp/a.txt\n", {"/tmp/a.txt is left"}},
    {"rm of a pattern", "echo hi > /tmp/a-1.txt\nrm -f /tmp/a-*.txt /tmp/a-1.txt\n", {"pattern /tmp/a-*.txt"}},
    {"folder removed without -r", "mkdir -p /tmp/w; head -c 1 /dev/zero > /tmp/w/f\nrm -f /tmp/w\n",
     {"/tmp/w is a folder"}},
    {"file under a folder removed, folder kept", "mkdir -p /tmp/w\necho > /tmp/w/f; rm -f /tmp/w/f\n",
     {"/tmp/w is left"}},
    {"one of two kept", "a > /tmp/a.txt & b > /tmp/b.txt &\nwait; rm -f /tmp/a.txt\n", {"/tmp/b.txt is left"}},
    {"server waited for in quotes, then stopped and removed",
     "rm -f /tmp/s.txt; srv > /tmp/s.txt & p=$!\n"
     "timeout 60 sh -c 'until grep -qs \"^listening\" /tmp/s.txt; do sleep 0.1; done' || echo \"gave up (/tmp/s.txt, /tmp/s.txt.)\"\n"
     "kill $p; wait $p; cat /tmp/s.txt; rm -f /tmp/s.txt\n",
     {}},
    {"continued lines, a folder with a space in a name",
     "mkdir -p /tmp/d/S && cp \"a b\" /tmp/d/ &&\n    \"/tmp/d/a b\" --log /tmp/m.log \\\n    2>/tmp/m.err; echo \"exit $?\"\n"
     "rm -rf /tmp/d /tmp/m.log /tmp/m.err   # all of it\n",
     {}},
    {"C++ is not shell", "stuntest::SimPlatform platform(programs, \"/tmp/mylab-\");\n", {}},
    {"shown output that names a file", "pellix_demo: round 1 failed; its logs are in /tmp/pellix_demo-a1B2c3/\n", {}},
    {"made by a program, written by a redirection", "prog --log /tmp/p.log 2>/tmp/p.err\n", {"/tmp/p.log is left"}},
};

TEST(ReadmeBlocks, CheckerFindsWhatABlockLeavesUnderTmp) {
    for (const CheckCase& c : kCheckCases) {
        SCOPED_TRACE(c.name);
        const std::string faults = joined(readme::tmpLeftovers(c.block));
        if (c.faultWords.empty()) {
            EXPECT_EQ(faults, "");
        }
        for (const std::string& word : c.faultWords) EXPECT_NE(faults.find(word), std::string::npos) << faults;
    }
}

TEST(ReadmeBlocks, BlocksAreIndentedOrShellFences) {
    const std::string markdown =
        "Text\n"
        "    not a block: no blank line before it\n"
        "\n"
        "    first\n"
        "\n"
        "    still first\n"
        "back to text\n"
        "```cpp\n"
        "int main() {}\n"
        "```\n"
        "```sh\n"
        "second\n"
        "```\n";
    const std::vector<readme::Block> blocks = readme::codeBlocks(markdown);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].firstLine, 4);
    EXPECT_EQ(blocks[0].text, "first\n\nstill first\n");
    EXPECT_EQ(blocks[1].firstLine, 12);
    EXPECT_EQ(blocks[1].text, "second\n");
}

// Every README of the source tree (build folders left out).
std::vector<fs::path> readmes() {
    std::vector<fs::path> found;
    const fs::path root(VX_SOURCE_DIR);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && (name[0] == '.' || name.rfind("build", 0) == 0)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && name == "README.md") found.push_back(it->path());
    }
    return found;
}

TEST(ReadmeBlocks, EveryShellBlockRemovesWhatItLeavesUnderTmp) {
    const std::vector<fs::path> files = readmes();
    ASSERT_FALSE(files.empty()) << "no README.md under " << VX_SOURCE_DIR;
    for (const fs::path& file : files) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        for (const readme::Block& block : readme::codeBlocks(text.str()))
            for (const std::string& fault : readme::tmpLeftovers(block.text))
                ADD_FAILURE() << fs::relative(file, VX_SOURCE_DIR).string() << ":" << block.firstLine << ": "
                              << fault;
    }
}

}  // namespace
