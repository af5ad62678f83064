// The library's settings (environment variables) that a command needs: for
// each one that is missing or has the wrong length, what fails without it.
// The library itself only logs such a setting (a mapping without it just
// ends unknown, 19): map refuses to start without its settings, the other
// commands name them with each failure they may have caused.
#pragma once

#include <string>
#include <vector>

namespace pellixmap {

// One line per missing setting ("PELLIX_LOCALADDR_IV is not set (16
// characters): ...") or one of another length ("PELLIX_LOCALADDR_IV has 5
// characters; it needs 16: ..."); empty when the command has all it needs.
std::vector<std::string> settingProblems(const std::string& command, int proto);

}  // namespace pellixmap
