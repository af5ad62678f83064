#pragma once
#include <string>
#include <vector>

namespace readme {

// A code block of a Markdown file: indented by four spaces, or fenced with
// ``` and an empty, sh, bash, shell or console tag. Its text has the indent taken off.
struct Block {
    int firstLine = 0;  // 1-based, in the file
    std::string text;
};

std::vector<Block> codeBlocks(const std::string& markdown);

// What a shell block does wrong under /tmp, one line per fault. A block that
// writes or removes there (a redirection, mkdir, cp, cd, rm ...) names no
// fixed /tmp/NAME (a user's own file of that name would be lost): it makes a
// folder NAME=$(mktemp -d) and removes it by an rm -r of "$NAME" after every
// other use of the variable; an rm of a pattern under /tmp could take files
// the block never made. Blocks that write nothing there (shown output) and
// blocks of C++ give nothing.
std::vector<std::string> tmpLeftovers(const std::string& block);

}  // namespace readme
