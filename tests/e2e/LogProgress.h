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
#include <functional>
#include <string>
#include <vector>

namespace e2e {

// The lines a program appended to a file since the last call, each whole
// (a line not yet ended waits for its end).
class NewLines {
public:
    explicit NewLines(const std::string& path) : m_path(path) {}
    std::vector<std::string> read();

private:
    std::string m_path;
    std::ifstream m_file;
    std::string m_partial;  // a line not yet ended when it was read
};

class LogProgress {
public:
    explicit LogProgress(const std::string& path) : m_lines(path) {}

    // Reads what was written since the last call; true when a line of it
    // shows the program moving.
    bool moved();
    // Whether the line is one the program writes while it stands still.
    static bool standingStill(const std::string& line);

private:
    NewLines m_lines;
};

// Waits until done() holds (true), or until none of `logs` moved for
// stallMs (false). Any line of a log counts but the ones LogProgress passes
// over, so a client's library log and a stand-in's log may be given alike.
bool waitWhileMoving(const std::function<bool()>& done, const std::vector<std::string>& logs, int stallMs);

}  // namespace e2e
