/*
 * Creates a uniquely named directory under the system's temporary directory, then copies, writes
 * and reads files below it by relative path. The constructor fixes the root that the other methods
 * join their paths to, and the destructor removes the whole tree.
 */
#include "TempAppDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vxtest {

TempAppDir::TempAppDir() {
    std::string pattern = (fs::temp_directory_path() / "vx-app-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempAppDir::~TempAppDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing filesystem errors out of the
    // destructor.
    fs::remove_all(path_, ignored);
}

void TempAppDir::copyIn(const std::string& source, const std::string& relative) const {
    const fs::path target = fs::path(path_) / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
}

void TempAppDir::write(const std::string& relative, const std::string& text, bool executable) const {
    const fs::path target = fs::path(path_) / relative;
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary | std::ios::trunc) << text;
    // Replaces the mode with 0750.
    if (executable) fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string TempAppDir::read(const std::string& relative) const {
    std::ifstream in(fs::path(path_) / relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool TempAppDir::exists(const std::string& relative) const { return fs::exists(fs::path(path_) / relative); }

}  // namespace vxtest
