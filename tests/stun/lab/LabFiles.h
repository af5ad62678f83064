// Reading what the lab's child processes wrote: a whole file, a bounded wait
// for a text to appear in it, and the first line with a prefix.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace labfiles {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool waitForText(const std::string& path, const std::string& text, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (readFile(path).find(text) != std::string::npos) return true;
    ::usleep(50000);
  }
  return false;
}

inline std::string lineStarting(const std::string& output, const std::string& prefix) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(prefix, 0) == 0) return line;
  return std::string();
}

}  // namespace labfiles
