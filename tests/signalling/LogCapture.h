// Records the lines the library logs through touLog, for tests that check
// log texts or that a secret never reaches a log.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Infra3/TouLog.h"

class LogCapture {
 public:
  // Installs the recorder (once per process) and starts with no lines.
  LogCapture() {
    static const bool installed = [] {
      Vornex::Infra::setTouLogCallback(Vornex::Infra::TouLogCallback::fromFunction(&record));
      return true;
    }();
    (void)installed;
    clear();
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock());
    lines().clear();
  }
  // Lines as "<level>|<text>".
  std::vector<std::string> taken() const {
    std::lock_guard<std::mutex> guard(lock());
    return lines();
  }
  size_t count(int level, const std::string& text) const {
    size_t n = 0;
    for (const auto& line : taken()) n += line == std::to_string(level) + "|" + text;
    return n;
  }
  bool mentions(const std::string& fragment) const {
    for (const auto& line : taken())
      if (line.find(fragment) != std::string::npos) return true;
    return false;
  }

 private:
  static void record(const char*, const char*, const char*, int, int level, const char* text) {
    std::lock_guard<std::mutex> guard(lock());
    lines().push_back(std::to_string(level) + "|" + text);
  }
  // Never destroyed: threads and exit handlers may still log after main.
  static std::mutex& lock() {
    static std::mutex* m = new std::mutex;
    return *m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string>* l = new std::vector<std::string>;
    return *l;
  }
};
