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

// What a shell block leaves under /tmp, one line per fault. A block that
// writes there (a redirection, mkdir, cp, cd ...) must remove each entry of
// /tmp it names (/tmp/NAME, whatever lies below it) by an rm that names it
// exactly, after every other use (-r for a folder); an rm of a pattern under
// /tmp could take files the block never made. Blocks that write nothing
// there (shown output) and blocks of C++ give nothing.
std::vector<std::string> tmpLeftovers(const std::string& block);

}  // namespace readme
