/*
 * Ends the process after a failed assertion: the details go to stderr first, then a line to the
 * log, then abort, so neither overload returns.
 */
#include "Infra3/Assert.h"

#include "Infra3/PrintLog.h"

#include <cstdio>
#include <cstdlib>

namespace Vornex {
namespace Infra {

namespace {
// Passing a null pointer for %s is undefined, so null texts are printed as empty ones.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }
}  // namespace

void custom_abort(const char* expression, const char* function, const char* file, long line) {
    std::fprintf(stderr, "***** Internal Program Error - assertion (%s) failed in %s: %s(%ld)\n",
                 orEmpty(expression), orEmpty(function), orEmpty(file), line);
    INFRA_LOG_INFO("custom_abort\n");
    std::abort();
}

void custom_abort(const char* expression, const char* message, const char* function, const char* file,
                  long line) {
    std::fprintf(stderr, "***** Internal Program Error - assertion (%s) failed in %s: %s(%ld): %s\n",
                 orEmpty(expression), orEmpty(function), orEmpty(file), line, orEmpty(message));
    INFRA_LOG_INFO("custom_abort\n");
    std::abort();
}

}  // namespace Infra
}  // namespace Vornex
