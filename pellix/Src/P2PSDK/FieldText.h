#pragma once

#include <cstring>
#include <string>

namespace Vornex {
namespace Tou {

// Texts copied into the fixed fields of the wire and link records: at most
// N-1 bytes of the text and always a terminator, so a field is never left
// unterminated and a text longer than the field is cut at the field's end.
template <size_t N>
void copyCut(char (&field)[N], const char* text, size_t length) {
  if (length > N - 1) length = N - 1;
  std::memcpy(field, text, length);
  field[length] = '\0';
}

template <size_t N>
void copyCut(char (&field)[N], const std::string& text) {
  copyCut(field, text.data(), text.size());
}

// A text field of another record need not be terminated: read no further
// than the field itself.
template <size_t N, size_t M>
void copyCut(char (&field)[N], const char (&text)[M]) {
  copyCut(field, text, strnlen(text, M));
}

}  // namespace Tou
}  // namespace Vornex
