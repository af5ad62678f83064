// The READMEs' shell blocks touch only what they made: a block keeps its files
// under /tmp in a folder of its own from mktemp -d and removes that folder
// after its last use; a fixed name under /tmp could be a user's own.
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

// Each row has a name for the trace, a block, and texts that must occur in the faults reported for
// it. Rows with an empty last list must give none, for example $tx beside $t, which a plain prefix
// match would take for a use of the folder after its removal.
const CheckCase kCheckCases[] = {
    {"fixed name written and removed", "echo hi > /tmp/a.txt\ncat /tmp/a.txt; rm -f /tmp/a.txt\n",
     {"/tmp/a.txt is a fixed name"}},
    {"fixed folder made and removed", "mkdir -p /tmp/w/S && cp \"a b\" /tmp/w/\nrm -rf /tmp/w\n", {"/tmp/w is a fixed name"}},
    {"fixed name only removed", "rm -rf /tmp/desk\n", {"/tmp/desk is a fixed name"}},
    {"made by a program, written by a redirection", "prog --log /tmp/p.log 2>/tmp/p.err\n",
     {"/tmp/p.log is a fixed name", "/tmp/p.err is a fixed name"}},
    {"rm of a pattern", "t=$(mktemp -d); echo hi > \"$t/a-1\"\nrm -f /tmp/a-*.txt; rm -rf \"$t\"\n",
     {"pattern /tmp/a-*.txt"}},
    {"mktemp folder kept", "t=$(mktemp -d)\necho hi > \"$t/a.txt\"; cat \"$t/a.txt\"\n", {"$t (mktemp) is left"}},
    {"mktemp folder removed before its last use", "t=$(mktemp -d); rm -rf \"$t\"; echo hi > \"$t/a.txt\"\n",
     {"$t (mktemp) is left"}},
    {"mktemp folder removed without -r", "t=\"$(mktemp -d)\"; echo > \"$t/f\"\nrm -f \"$t\"\n", {"$t is a folder"}},
    {"file of a mktemp folder removed, folder kept", "t=$(mktemp -d)\necho > $t/f; rm -f $t/f\n",
     {"$t (mktemp) is left"}},
    {"one of two mktemp folders kept", "a=$(mktemp -d); b=$(mktemp -d)\nx > $a/o & y > $b/o &\nwait; rm -rf \"$a\"\n",
     {"$b (mktemp) is left"}},
    {"a longer name is another variable", "t=$(mktemp -d); echo > \"$t/f\"; rm -rf \"$t\"; echo $tx\n", {}},
    {"server waited for in quotes, then stopped and removed",
     "t=$(mktemp -d); srv > \"$t/s.txt\" & p=$!\n"
     "timeout 60 sh -c 'until grep -qs \"^listening\" \"$1/s.txt\"; do sleep 0.1; done' sh \"$t\" || echo \"gave up ($t/s.txt)\"\n"
     "kill $p; wait $p; cat \"$t/s.txt\"; rm -rf \"$t\"\n",
     {}},
    {"continued lines, a folder with a space in a name",
     "d=$(mktemp -d) && mkdir \"$d/S\" && cp \"a b\" \"$d/\" &&\n    \"$d/a b\" --log \"$d/m.log\" \\\n    2>\"${d}/m.err\"; echo \"exit $?\"\n"
     "rm -rf \"$d/\"   # all of it\n",
     {}},
    {"a mktemp file removed", "f=$(mktemp); echo hi > \"$f\"; cat \"$f\"; rm -f \"$f\"\n", {}},
    {"C++ is not shell", "stuntest::SimPlatform platform(programs, \"/tmp/mylab-\");\n", {}},
    {"shown output that names a file", "pellix_demo: round 1 failed; its logs are in /tmp/pellix_demo-a1B2c3/\n", {}},
};

TEST(ReadmeBlocks, CheckerFindsWhatABlockLeavesUnderTmp) {
    for (const CheckCase& c : kCheckCases) {
        SCOPED_TRACE(c.name);
        const std::string faults = joined(readme::tmpLeftovers(c.block));
        if (c.faultWords.empty()) {
            EXPECT_EQ(faults, "");
        }
        // Words are searched anywhere in the joined text, so neither their order nor further
        // findings matter. EXPECT lets the remaining words and rows run after a miss.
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
    // Asserted, not just expected, because the lines below index both entries.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].firstLine, 4);
    // The four spaces of the indent are gone, and the blank line between the two indented lines
    // stays, so they form one block.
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
        // Build folders are matched by prefix: build, build-asan and builder are skipped alike, as
        // is a folder whose name starts with a dot.
        if (it->is_directory() && (name[0] == '.' || name.rfind("build", 0) == 0)) {
            // Keeps the iterator from descending into this folder on its next step; continue alone
            // would skip just the folder's own entry.
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && name == "README.md") found.push_back(it->path());
    }
    return found;
}

TEST(ReadmeBlocks, EveryShellBlockTouchesOnlyWhatItMadeUnderTmp) {
    const std::vector<fs::path> files = readmes();
    // Without this an empty search, say from a wrong VX_SOURCE_DIR, would pass with nothing
    // checked.
    ASSERT_FALSE(files.empty()) << "no README.md under " << VX_SOURCE_DIR;
    for (const fs::path& file : files) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        // ADD_FAILURE records and goes on, so one run lists the faults of the whole tree. The
        // number shown is where the block starts, not the line of the fault.
        for (const readme::Block& block : readme::codeBlocks(text.str()))
            for (const std::string& fault : readme::tmpLeftovers(block.text))
                ADD_FAILURE() << fs::relative(file, VX_SOURCE_DIR).string() << ":" << block.firstLine << ": "
                              << fault;
    }
}

}  // namespace
