/*
 * Copies a file's bytes unaltered into a string, which stays untouched when opening fails.
 */
#include "SimFile.h"

#include <fstream>
#include <sstream>

namespace sim {

bool readWholeFile(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return true;
}

}  // namespace sim
