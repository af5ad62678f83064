// The zrl log of one test: a fresh file named in ZRL_LOG_FILE before the
// library's first log line (zrl opens it on first use), read back whole.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace pellixtest {

class ZrlLogFile {
 public:
  ZrlLogFile() : path_("/tmp/pellixdll-zrl-" + std::to_string(::getpid()) + ".log") {
    std::remove(path_.c_str());
    ::setenv("ZRL_LOG_FILE", path_.c_str(), 1);
  }
  ~ZrlLogFile() { std::remove(path_.c_str()); }
  ZrlLogFile(const ZrlLogFile&) = delete;
  ZrlLogFile& operator=(const ZrlLogFile&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace pellixtest
