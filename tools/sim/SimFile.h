// Reading the files the simulated programs are given on their command line.
#pragma once

#include <string>

namespace sim {

// Reads the whole file into `text`; false when it cannot be opened.
bool readWholeFile(const char* path, std::string& text);

}  // namespace sim
