/*
 * Turns one rule of the text form into a SimRule and decides whether a rule applies to a counted
 * request. parseRule cuts the text at ':' and reads the target first, then the action with its
 * arguments. It stops at the first part it cannot read and leaves the reason in error.
 */
#include "SimScript.h"

#include <cstdlib>

namespace sim {
namespace {

// Empty parts are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty part, so
// parts[0] can be read without a check.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Nine digits at most, so the largest value, 999999999, fits a 32-bit int and atoi cannot
// overflow. A sign or a blank is refused like any other non-digit.
bool readCount(const std::string& text, int& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::atoi(text.c_str());
  return true;
}

}  // namespace

// A negative last leaves the range open: first 3 with last -1 matches the third request and those
// after it.
bool SimRule::matches(const std::string& requestWord, int count) const {
  return (word == "*" || word == requestWord) && count >= first && (last < 0 || count <= last);
}

bool parseRule(const std::string& text, SimRule& rule, std::string& error) {
  rule = SimRule();
  std::vector<std::string> parts = split(text, ':');
  if (parts.size() < 2) {
    error = "a rule is WORD[#N[-M]]:ACTION[:ARG...]";
    return false;
  }
  std::string target = parts[0];
  size_t hash = target.find('#');
  rule.word = target.substr(0, hash);
  if (rule.word.empty()) {
    error = "empty path word";
    return false;
  }
  // "#3" gives 3 to 3, "#3-5" gives 3 to 5, and "#3-" gives 3 to -1, without an end. With no '#',
  // the defaults 1 and -1 cover every count.
  if (hash != std::string::npos) {
    std::string range = target.substr(hash + 1);
    size_t dash = range.find('-');
    if (!readCount(range.substr(0, dash), rule.first)) {
      error = "bad request count";
      return false;
    }
    if (dash == std::string::npos) rule.last = rule.first;
    else if (dash + 1 == range.size()) rule.last = -1;
    else if (!readCount(range.substr(dash + 1), rule.last)) {
      error = "bad request count";
      return false;
    }
  }
  const std::string& action = parts[1];
  size_t args = parts.size() - 2;
  // A missing or unreadable code fails this test and falls through to the "unknown action or wrong
  // arguments" error at the end.
  if ((action == "status" || action == "repeat") && args >= 1 && readCount(parts[2], rule.status)) {
    rule.action = action == "status" ? Action::status : Action::repeat;
    for (size_t i = 3; i < parts.size(); ++i) {
      size_t equals = parts[i].find('=');
      if (equals == std::string::npos && !rule.fields.empty()) {
        rule.fields.back().second += ":" + parts[i];  // a value holding ':' ("ip:port")
        continue;
      }
      if (equals == std::string::npos || equals == 0) {
        error = "a body field is Name=value";
        return false;
      }
      rule.fields.emplace_back(parts[i].substr(0, equals), parts[i].substr(equals + 1));
    }
    return true;
  }
  if (action == "delay" && args == 1 && readCount(parts[2], rule.delayMs)) {
    rule.action = Action::delay;
    return true;
  }
  static const std::pair<const char*, Action> kPlain[] = {
      {"drop", Action::drop},           {"garbage", Action::garbage},
      {"short16", Action::short16},     {"otherport", Action::otherPort},
      {"othercseq", Action::otherCseq}, {"silent", Action::silent},
      {"split", Action::split},         {"refuse", Action::refuse}};
  for (const auto& plain : kPlain) {
    if (action == plain.first && args == 0) {
      rule.action = plain.second;
      return true;
    }
  }
  error = "unknown action or wrong arguments: " + action;
  return false;
}

}  // namespace sim
