#include "KeptLogs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace linkdemo {

std::string KeptLogs::keep(const std::string& from, const std::string& name)
{
    if (m_dir.empty()) {
        char pattern[] = "/tmp/pellix_demo-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            return "";
        }
        ::chmod(pattern, 0755);
        m_dir = pattern;
    }
    const std::string path = m_dir + "/" + name;
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!in || !out) {
        return "";
    }
    // An empty stream buffer fails the stream it is written to: an empty log stays empty.
    if (in.peek() != std::ifstream::traits_type::eof() && !(out << in.rdbuf())) {
        return "";
    }
    out.close();
    ::chmod(path.c_str(), 0644);
    return path;
}

}  // namespace linkdemo
