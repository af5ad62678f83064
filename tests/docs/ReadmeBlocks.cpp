/*
 * Finds the shell blocks of a Markdown text and judges how a block treats /tmp. codeBlocks picks
 * the blocks out line by line; tmpLeftovers takes one block's text, has it cut into commands and
 * walks them once in order, noting fixed names and the latest use of each mktemp variable. The
 * verdicts on names and variables wait until that walk is over, since a later command can still
 * write, use or remove.
 */
#include "ReadmeBlocks.h"

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

namespace readme {
namespace {

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

bool indented(const std::string& line) { return line.compare(0, 4, "    ") == 0 || (!line.empty() && line[0] == '\t'); }

// Only for a line indented() accepts: substr(4) throws on a shorter one without a tab.
std::string unindented(const std::string& line) { return line[0] == '\t' ? line.substr(1) : line.substr(4); }

bool shellTag(std::string tag) {
    // For a tag of spaces alone, npos makes this erase the whole string; npos + 1 below is then 0,
    // which is harmless.
    tag.erase(0, tag.find_first_not_of(" \t"));
    tag.erase(tag.find_last_not_of(" \t\r") + 1);
    return tag.empty() || tag == "sh" || tag == "bash" || tag == "shell" || tag == "console";
}

// One command of a block as the shell splits it: its words with the quotes
// taken off, and its text as written.
struct Command {
    std::vector<std::string> words;
    std::string raw;
};

// Splits at new lines, ; | || && and a background &, never inside quotes;
// a backslash before a new line joins the lines, # starts a comment.
std::vector<Command> commands(const std::string& text) {
    // The last entry is the command being built. endCommand leaves it empty, so the closing
    // pop_back drops nothing real, and each command returned has at least one word: callers read
    // words[0] unchecked.
    std::vector<Command> out(1);
    std::string word;
    // Tells an empty quoted word ("") from no word at all, as `word` is empty in both cases.
    bool inWord = false;
    char quote = 0;
    auto endWord = [&] {
        if (inWord) out.back().words.push_back(word);
        word.clear();
        inWord = false;
    };
    auto endCommand = [&] {
        endWord();
        if (!out.back().words.empty()) out.emplace_back();
        else out.back().raw.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : 0;
        const char prev = i > 0 ? text[i - 1] : 0;
        if (quote) {
            if (c == quote) quote = 0;
            else word += c;
            out.back().raw += c;
            continue;
        }
        // Both characters go without ending the word, so a word may continue across the line
        // break.
        if (c == '\\' && next == '\n') {
            ++i;
            continue;
        }
        // A # inside a word, as in a#b, is kept. The skip stops before the new line, which then
        // ends the command as usual.
        if (c == '#' && !inWord) {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
            continue;
        }
        // The & of 2>&1 or &>log belongs to a redirection and must not split the command.
        const bool background = c == '&' && prev != '>' && prev != '<' && next != '>';
        if (c == '\n' || c == ';' || c == '|' || background) {
            endCommand();
            if ((c == '|' || c == '&') && next == c) ++i;
            continue;
        }
        out.back().raw += c;
        if (c == ' ' || c == '\t' || c == '\r') {
            endWord();
        } else if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
        } else if (c == '\\' && next) {
            word += next;
            out.back().raw += next;
            inWord = true;
            ++i;
        } else {
            word += c;
            inWord = true;
        }
    }
    endCommand();
    out.pop_back();
    return out;
}

bool isPattern(const std::string& path) { return path.find_first_of("*?[") != std::string::npos; }

// A path at `at` of a command is written when it follows a redirection or
// the command makes it.
bool writtenAt(const Command& command, size_t at) {
    static const char* const makers[] = {"mkdir", "cp", "mv", "tee", "touch", "cd", "ln"};
    if (at > 0) {
        // In `echo hi > /tmp/a`, `at` is 10 and the last non-blank before it is the > at 8. With
        // >> the second > is found.
        const size_t before = command.raw.find_last_not_of(" \t", at - 1);
        if (before != std::string::npos && command.raw[before] == '>') return true;
    }
    for (const char* maker : makers)
        if (command.words[0] == maker) return true;
    return false;
}

bool recursiveRm(const Command& command) {
    for (size_t w = 1; w < command.words.size(); ++w) {
        const std::string& word = command.words[w];
        // Long options are matched whole: --force has an r in it too.
        if (word == "--recursive" ||
            (word.size() > 1 && word[0] == '-' && word[1] != '-' && word.find_first_of("rR") != std::string::npos))
            return true;
    }
    return false;
}

// A folder or file the block made with mktemp, kept in a shell variable.
struct Made {
    // Index into the block's command list.
    size_t lastUse = 0;
    bool folder = false;   // mktemp -d
    bool removed = false;  // by the command of lastUse
    bool recursive = false;
};

}  // namespace

std::vector<Block> codeBlocks(const std::string& markdown) {
    std::vector<Block> blocks;
    std::vector<std::string> lines;
    std::istringstream in(markdown);
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    bool previousBlank = true;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t fence = line.find("```");
        if (fence != std::string::npos && fence <= 3 && blank(line.substr(0, fence))) {
            Block block{static_cast<int>(i) + 2, ""};
            const bool shell = shellTag(line.substr(fence + 3));
            // Blocks with other tags are consumed as well, or their indented lines would be taken
            // for blocks. An unclosed fence runs to the end of the text.
            for (++i; i < lines.size() && lines[i].find("```") == std::string::npos; ++i) block.text += lines[i] + "\n";
            if (shell) blocks.push_back(block);
            previousBlank = false;
            continue;
        }
        // Without a blank line before it, an indented line continues a paragraph in Markdown.
        if (previousBlank && indented(line) && !blank(line)) {
            Block block{static_cast<int>(i) + 1, ""};
            // Last non-blank line of the block: blank lines inside are kept, those after it are
            // dropped.
            size_t end = i;
            for (size_t j = i; j < lines.size() && (indented(lines[j]) || blank(lines[j])); ++j)
                if (!blank(lines[j])) end = j;
            for (; i <= end; ++i) block.text += (blank(lines[i]) ? std::string() : unindented(lines[i])) + "\n";
            blocks.push_back(block);
            previousBlank = false;
            // The outer loop's ++i then lands on the first line after the block.
            --i;
            continue;
        }
        previousBlank = blank(line);
    }
    return blocks;
}

std::vector<std::string> tmpLeftovers(const std::string& block) {
    static const std::regex cpp("[A-Za-z_]::[A-Za-z_]");
    if (std::regex_search(block, cpp)) return {};

    // A name ends where the shell or a sentence would end it.
    static const std::regex mention("/tmp/([^/\\s'\"();|&<>$`,]*[^/\\s'\"();|&<>$`,.:])(/?)");
    // NAME=$(mktemp ...) or NAME="$(mktemp ...)", as a command of its own.
    static const std::regex madeBy("^\\s*(?:export\\s+)?([A-Za-z_][A-Za-z0-9_]*)=\"?\\$\\(mktemp\\b([^)]*)\\)");
    std::vector<std::string> faults;
    std::vector<std::string> fixedNames;  // in the order first met
    bool writes = false;  // a block that makes nothing under /tmp (shown output) leaves nothing
    std::map<std::string, Made> made;
    const std::vector<Command> list = commands(block);
    for (size_t i = 0; i < list.size(); ++i) {
        const Command& command = list[i];
        const std::string& verb = command.words[0];
        for (std::sregex_iterator m(command.raw.begin(), command.raw.end(), mention), end; m != end; ++m) {
            // The name stops at the next slash, so /tmp/a/b.txt is noted as /tmp/a.
            const std::string path = "/tmp/" + (*m)[1].str();
            if (isPattern(path)) {
                if (verb == "rm") faults.push_back("rm of the pattern " + path + " may take files the block never made");
                continue;
            }
            writes = writes || verb == "rm" || writtenAt(command, m->position());
            if (std::find(fixedNames.begin(), fixedNames.end(), path) == fixedNames.end()) fixedNames.push_back(path);
        }
        std::smatch assignment;
        if (std::regex_search(command.raw, assignment, madeBy)) {
            Made& entry = made[assignment[1].str()];
            // A new mktemp into the same variable starts its record afresh.
            entry = Made{i, std::regex_search(assignment[2].str(), std::regex("(^|\\s)-[A-Za-z]*d")), false, false};
            writes = true;
            continue;
        }
        for (auto& [name, entry] : made) {
            // The lookahead keeps $dir from matching $dirname. The name holds only letters, digits
            // and underscores, so it needs no escaping.
            const std::regex use("\\$\\{?" + name + "(?![A-Za-z0-9_])");
            if (!std::regex_search(command.raw, use)) continue;
            entry.lastUse = i;
            // Any later use cancels an earlier removal. With mktemp at 0, `rm -r "$D"` at 1 and
            // `ls "$D"` at 2, lastUse ends as 2 and removed as false, so $D is reported as left.
            entry.removed = false;
            if (verb != "rm") continue;
            for (size_t w = 1; w < command.words.size(); ++w) {
                std::string word = command.words[w];
                while (word.size() > 1 && word.back() == '/') word.pop_back();
                // `rm "$D/a"` is a use of D but removes only something inside it.
                if (word != "$" + name && word != "${" + name + "}") continue;
                entry.removed = true;
                entry.recursive = recursiveRm(command);
            }
        }
    }
    // Faults for an rm of a pattern are still returned here.
    if (!writes) return faults;
    for (const std::string& path : fixedNames)
        faults.push_back(path + " is a fixed name: a user's own file of that name would be overwritten or "
                         "removed; make it under a folder from mktemp -d");
    for (const auto& [name, entry] : made) {
        const std::string& last = list[entry.lastUse].raw;
        if (!entry.removed)
            faults.push_back("$" + name + " (mktemp) is left: no rm names it after `" + last + "`");
        else if (entry.folder && !entry.recursive)
            faults.push_back("$" + name + " is a folder: `" + last + "` removes it without -r");
    }
    return faults;
}

}  // namespace readme
