// escapeLogText: a message made one line, as every logger writes it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "HostileLogTexts.h"
#include "platform/log_text.h"

namespace {

// Each row pairs a raw text with its exact escaped form. Only a closing "\n" or "\r\n" stays raw:
// "twice\n\n" keeps its last line end and escapes the first, and a closing "\r" alone is escaped.
// Multi-byte controls are escaped byte by byte, while other UTF-8 and a lone lead byte pass
// unchanged.
TEST(LogText, EscapesEveryControlButTheClosingLineEnd) {
    struct Case {
        std::string text, escaped;
    } cases[] = {
        {"ordinary text [1] 100%s, C:\\dir\\f.cpp, caf\xc3\xa9\n", "ordinary text [1] 100%s, C:\\dir\\f.cpp, caf\xc3\xa9\n"},
        {"ends with CR LF\r\n", "ends with CR LF\r\n"},
        {"no line end", "no line end"},
        {"a\nb\n", "a\\nb\n"},
        {"a\r\nb\r\n", "a\\r\\nb\r\n"},
        {"twice\n\n", "twice\\n\n"},
        {"cr\r", "cr\\r"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0inside\n", 11), "nul\\x00inside\n"},
        {"\x1b[31m\x07\x7f", "\\x1b[31m\\x07\\x7f"},
        {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9 nbsp\xc2\xa0", "nel\\xc2\\x85 ls\\xe2\\x80\\xa8 ps\\xe2\\x80\\xa9 nbsp\xc2\xa0"},
        {"lone lead \xc2", "lone lead \xc2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.escaped, vxplat::escapeLogText(c.text)) << c.escaped;
        // Escaping an escaped text changes nothing: loggers that hand a line
        // on to another logger do not stack escapes.
        EXPECT_EQ(c.escaped, vxplat::escapeLogText(c.escaped));
    }
}

TEST(LogText, ACutTextKeepsItsLineEndAndWholeEscapes) {
    struct Case {
        std::string text;
        // Counts the terminating NUL and the kept line end: with 5, "abcdef\n" has room for three
        // characters, "\n" and the NUL.
        size_t capacity;
        std::string out;
        bool whole;
    } cases[] = {
        {"abcdef\n", 5, "abc\n", false},
        {"abcdef\r\n", 6, "abc\r\n", false},
        {"ab\ncd\n", 5, "ab\n", false},   // "\\n" does not fit beside the line end
        {"ab\ncd\n", 6, "ab\\n\n", false},
        {"ab\x01\n", 7, "ab\n", false},   // "\\x01" does not fit
        {"ab\x01\n", 8, "ab\\x01\n", true},
        {"abc\n", 2, "\n", false},
        {"abc\n", 1, "", false},
        {"", 1, "", true},
    };
    for (const Case& c : cases) {
        char out[64];
        // The filler makes the later check for '\0' at out[n] prove that the call wrote it.
        std::memset(out, '#', sizeof out);
        // Starts as the opposite of the expected value, so a call that never sets it fails.
        bool whole = !c.whole;
        const size_t n = vxplat::escapeLogText(c.text.data(), c.text.size(), out, c.capacity, &whole);
        EXPECT_EQ(c.out, std::string(out, n)) << c.text << " in " << c.capacity;
        EXPECT_EQ('\0', out[n]);
        EXPECT_LT(n, c.capacity);
        EXPECT_EQ(c.whole, whole) << c.text << " in " << c.capacity;
    }
}

TEST(LogText, EveryHostileTextGivesOneLine) {
    for (const hostiletext::HostileText& h : hostiletext::hostileTexts()) {
        for (size_t capacity : {size_t(16), size_t(512), size_t(16384)}) {
            std::string out(capacity, '\0');
            // The closing "]\n" puts every line end of the hostile text inside the message, where
            // it must be escaped.
            const std::string message = "[L4] peer said [" + h.text + "]\n";
            // The returned length leaves out the NUL, so the resize keeps just the text. At
            // capacity 16 the cut falls within the prefix.
            out.resize(vxplat::escapeLogText(message.data(), message.size(), &out[0], capacity));
            EXPECT_EQ("", hostiletext::notOneLine(out)) << h.what << " in " << capacity << ": " << out;
        }
    }
}

}  // namespace
