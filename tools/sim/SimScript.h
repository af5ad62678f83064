// Scripting rules of the simulated server: for requests of one path word
// (or "*") and a range of their count, what to do instead of the normal
// answer. Text form, as on the command line:
//
//   WORD[#N | #N-M | #N-]:ACTION[:ARG...]
//
//   status:CODE[:Name=value...]  answer with that status and body elements
//   drop                         no answer
//   delay:MS                     the normal answer, MS later
//   garbage                      bytes that are no message
//   short16                      a 16-byte datagram
//   otherport                    the normal answer from another port
//   othercseq                    the normal answer with CSeq + 1
//   silent                       no answer to this or any later request
//   repeat:CODE[:Name=value...]  the status answer sent twice (a late duplicate)
//   split                        (TCP agent) the answer in two writes, 50 ms apart
//   refuse                       (TCP agent) the connection reset once accepted
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sim {

enum class Action { status, drop, delay, garbage, short16, otherPort, otherCseq, silent, split, refuse, repeat };

struct SimRule {
  std::string word = "*";
  int first = 1;   // request counts are 1-based, per word
  int last = -1;   // -1: no end
  Action action = Action::drop;
  int status = 200;
  int delayMs = 0;
  std::vector<std::pair<std::string, std::string>> fields;

  bool matches(const std::string& requestWord, int count) const;
};

// False, with a reason, for a text that is not a rule.
bool parseRule(const std::string& text, SimRule& rule, std::string& error);

}  // namespace sim
