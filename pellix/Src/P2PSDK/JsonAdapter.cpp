/*
 * Turns a std::exception thrown by jsoncpp's reader or writer into a plain false, so callers have
 * one kind of failure to handle.
 */
#include "P2PSDK/JsonAdapter.h"

#include <exception>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/reader.h>
#include <json/writer.h>

namespace Vornex {
namespace Tou {

bool readJsonText(const std::string& text, Json::Value& out) {
  try {
    Json::Reader reader;
    return reader.parse(text, out, false);
  } catch (const std::exception&) {
    // The throw may leave out half filled, so it is reset to null.
    out = Json::Value();
    return false;
  }
}

bool JsonFastWriter::write(const Json::Value& value) {
  try {
    Json::FastWriter writer;
    out_ = writer.write(value);
    return true;
  } catch (const std::exception&) {
    out_.clear();
    return false;
  }
}

}  // namespace Tou
}  // namespace Vornex

#pragma GCC diagnostic pop
