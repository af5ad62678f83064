#pragma once
#include <string>

namespace vxtest {

// A temporary application directory, removed with everything in it when the
// object goes.
class TempAppDir {
public:
    TempAppDir();
    ~TempAppDir();
    TempAppDir(const TempAppDir&) = delete;
    TempAppDir& operator=(const TempAppDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

    // Copies `source` to `relative` (parents created), keeping its mode.
    void copyIn(const std::string& source, const std::string& relative) const;
    // Writes `text` to `relative` (parents created).
    void write(const std::string& relative, const std::string& text, bool executable = false) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;

private:
    std::string path_;
};

}  // namespace vxtest
