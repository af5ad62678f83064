// The one place that calls jsoncpp's classic reader and compact writer, so
// their deprecation warnings are silenced here and nowhere else.
#pragma once

#include <string>

#include <json/value.h>

namespace Vornex {
namespace Tou {

// Json::Reader::parse of the text into `out`. False when the reader refuses
// the text, including by throwing (it throws past its nesting limit).
bool readJsonText(const std::string& text, Json::Value& out);

// Json::FastWriter over an output string: `write` replaces the string with
// the compact text (which ends in a line feed) and tells whether it worked.
class JsonFastWriter {
 public:
  explicit JsonFastWriter(std::string& out) : out_(out) {}
  bool write(const Json::Value& value);

 private:
  std::string& out_;
};

}  // namespace Tou
}  // namespace Vornex
