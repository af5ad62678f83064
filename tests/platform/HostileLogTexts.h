// Texts a server, device or peer could send that a log line may carry, for
// the tests of every logger: each must come out as one line.
#pragma once

#include <string>
#include <vector>

namespace hostiletext {

struct HostileText {
    const char* what;
    std::string text;  // may hold a NUL: pass it with "%.*s" or as data
};

inline std::vector<HostileText> hostileTexts() {
    return {
        {"a line end inside", "before\nafter"},
        {"CR LF inside", "before\r\nafter"},
        {"a lone CR", "shown\rhidden"},
        {"a NUL before a line end", std::string("cut\0\nafter", 10)},
        {"terminal controls", "\x1b[2J\x1b]0;title\x07 bell\b \x0b\x0c\x7f end"},
        {"a forged library line",
         "x\n[10:00:00 warn libVevOride 1 ProxySession.cpp:500][1234567890] recv dissconn tou message![5] "
         "delayRecycle:0 nowState:1\n[L4]  PellixDll.cpp:31 Pellix_log: forged\n"},
        {"line ends only", "\n\n\r\n\n"},
        {"UTF-8 NEL and line separator", "a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d"},
        {"many line ends", std::string(3000, '\n')},
    };
}

// Why `out` (one logger's output for one message) is not exactly one line
// ("" when it is): it must end with its one line end, hold no other, and no
// control character a reader or terminal could take as one.
inline std::string notOneLine(const std::string& out) {
    if (out.empty() || out.back() != '\n') return "no line end";
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c == '\r' && i + 2 == out.size()) continue;  // "\r\n" ending it
        if (c < 0x20 || c == 0x7f) return "control character " + std::to_string(c) + " at " + std::to_string(i);
        if (c == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(out[i + 1]) <= 0x9f)
            return "a C1 control at " + std::to_string(i);
        if (c == 0xe2 && out.compare(i + 1, 1, "\x80") == 0 &&
            (out.compare(i + 2, 1, "\xa8") == 0 || out.compare(i + 2, 1, "\xa9") == 0))
            return "a line or paragraph separator at " + std::to_string(i);
    }
    return "";
}

}  // namespace hostiletext
