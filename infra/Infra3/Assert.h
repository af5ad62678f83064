// custom_abort: the library's end for an impossible state. Writes
// "***** Internal Program Error - assertion (...) failed in ..." to standard
// error, logs "custom_abort" at info level and aborts the process.
#pragma once

namespace Vornex {
namespace Infra {

[[noreturn]] void custom_abort(const char* expression, const char* function, const char* file, long line);
[[noreturn]] void custom_abort(const char* expression, const char* message, const char* function,
                               const char* file, long line);

}  // namespace Infra
}  // namespace Vornex

// Ends the process through custom_abort when cond is false, naming `text`
// as the failed expression.
#define INFRA_ASSERT_TEXT(cond, text)                                                       \
    do {                                                                                    \
        if (!(cond)) ::Vornex::Infra::custom_abort(text, __PRETTY_FUNCTION__, __FILE__, __LINE__); \
    } while (0)

#define INFRA_ASSERT(cond) INFRA_ASSERT_TEXT(cond, #cond)
