/*
 * Parses dotted version texts into number lists, compares them part by part, and derives each
 * feature test from such a comparison or from single parts. Text that cannot be parsed makes the
 * feature tests answer false.
 */
#include "P2PSDK/VersionCompare.h"

#include "P2PSDK/SigLog.h"

#include <climits>

namespace Vornex {
namespace Tou {
namespace {

// An unparsable version compares as -2 and so fails like an older one.
bool atLeast(const std::string& version, const char* threshold) {
  return !version.empty() && compareVersion(version, threshold) >= 0;
}

}  // namespace

bool verstr2num(const std::string& text, std::vector<int>& numbers) {
  numbers.clear();
  for (char c : text) {
    if (c != '.' && (c < '0' || c > '9')) {
      SIG_LOG(4, "invalid str:%s\n", text.c_str());
      return false;
    }
  }
  if (text.empty()) return true;
  long long value = 0;
  // Runs one step past the end so that the last part is stored too: "1..2" gives 1, 0, 2.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      numbers.push_back(static_cast<int>(value));
      value = 0;
    } else {
      // A part too large for an int stays at INT_MAX: huge parts then compare
      // equal instead of wrapping into small or negative numbers.
      value = value * 10 + (text[i] - '0');
      if (value > INT_MAX) value = INT_MAX;
    }
  }
  return true;
}

int compareVersion(const std::string& a, const std::string& b) {
  std::vector<int> left, right;
  if (!verstr2num(a, left) || !verstr2num(b, right)) return -2;
  size_t common = left.size() < right.size() ? left.size() : right.size();
  // Parts compare as numbers, so "6.10" is newer than "6.9".
  for (size_t i = 0; i < common; ++i) {
    if (left[i] != right[i]) return left[i] > right[i] ? 1 : -1;
  }
  if (left.size() == right.size()) return 0;
  return left.size() > right.size() ? 1 : -1;
}

// Needs two dots but reads only the major number: "5.0.1" passes, "5.0" and "4.9.9" do not.
bool isSupportRelaySwitch(const std::string& v) {
  size_t firstDot = v.find('.');
  if (v.empty() || firstDot == std::string::npos || firstDot == 0) return false;
  if (v.find('.', firstDot + 1) == std::string::npos) return false;
  std::vector<int> major;
  if (!verstr2num(v.substr(0, firstDot), major) || major.empty()) return false;
  return major[0] > 4;
}

bool isSupportTcpRelaySwitch(const std::string& v) {
  if (v.empty()) return false;
  std::vector<int> numbers;
  const char* threshold = "6.6.11";
  // Versions with a third part above 9999 get their own threshold: "6.0.10010" passes although it
  // is below 6.6.11, while "6.0.10002" fails.
  if (verstr2num(v, numbers) && numbers.size() >= 3 && numbers[0] > 5 && numbers[2] > 9999)
    threshold = "6.0.10005";
  return compareVersion(v, threshold) >= 0;
}

bool isSupportTransType(const std::string& s) { return atLeast(s, "1.0.0"); }

bool isSVersionSupport(const std::string& s, int transType) {
  return transType == 1 && atLeast(s, "1.0.0");
}

bool isSupportFastKdf(const std::string& s) { return atLeast(s, "1.1.0"); }

}  // namespace Tou
}  // namespace Vornex
