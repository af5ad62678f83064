#include "Secret.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace pellixmap {
namespace {

bool readLine(FILE* in, std::string& line) {
  line.clear();
  int c;
  while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return c != EOF || !line.empty();
}

}  // namespace

bool readSecret(const char* variable, const char* prompt, std::string& secret) {
  if (const char* value = std::getenv(variable)) {
    secret = value;
    return true;
  }
  if (!isatty(STDIN_FILENO)) return readLine(stdin, secret);
  std::fprintf(stderr, "%s (or set %s): ", prompt, variable);
  std::fflush(stderr);
  termios saved;
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool read = readLine(stdin, secret);
  if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  std::fputc('\n', stderr);
  return read;
}

void wipe(std::string& secret) {
  volatile char* bytes = &secret[0];
  for (size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
  secret.clear();
}

}  // namespace pellixmap
