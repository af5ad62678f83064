// Where pellix_demo keeps a failed round's logs: its layout's folder goes
// with the round, so the logs are copied first into a folder of the demo's
// own under /tmp (made at the first failure, readable by all: the demo runs
// as root, often through sudo). Nothing else is kept.
#pragma once

#include <string>

namespace linkdemo {

class KeptLogs {
public:
    // Copies the file at `from` as `name` into the folder; the copy's path,
    // or "" when it could not be kept.
    std::string keep(const std::string& from, const std::string& name);

private:
    std::string m_dir;
};

}  // namespace linkdemo
