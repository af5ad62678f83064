#pragma once
// Whether a client program moved: new lines in its library log other than
// the ones it writes while it stands still (the program's once-a-second
// channel poll, and the accept and "please wait" of a readiness probe that
// reaches a port whose channel is not up yet). A wait that fails only when
// nothing moved for a while bounds lack of progress, not how long a loaded
// machine takes.
//
// Locks: none; one reader per object, the log is only read.
#include <cstdint>
#include <fstream>
#include <string>

namespace e2e {

class LogProgress {
public:
    explicit LogProgress(const std::string& path) : m_path(path) {}

    // Reads what was written since the last call; true when a line of it
    // shows the program moving.
    bool moved();
    // Whether the line is one the program writes while it stands still.
    static bool standingStill(const std::string& line);

private:
    std::string m_path;
    std::ifstream m_log;
    std::string m_partial;  // a line not yet ended when it was read
};

}  // namespace e2e
