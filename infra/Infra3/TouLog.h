// touLog: the log front-end of the connection library's upper layers. One call
// per message; levels 1 error, 2 warn, 3 info, 4 trace, 5 debug; threshold 5.
// The message (at most 511 characters, every control character in it but
// its closing line end escaped: vxplat::escapeLogText) goes to the installed
// callback, or to the Infra logger one level higher.
#pragma once

#include "Utils/Delegate.h"

namespace Vornex {
namespace Infra {

// (module, version, file, line, level, text)
typedef Utils::TDelegate<void(const char*, const char*, const char*, int, int, const char*)> TouLogCallback;

int touLog(const char* module, const char* version, const char* file, int line, const char* function,
           int level, const char* fmt, ...) __attribute__((format(printf, 7, 8)));
// Returns the level given.
int setTouLogLevel(int level);
int getTouLogLevel();
// Builds the callback slot with no callback installed (the library's load
// table calls it in its place).
void initTouLogCallback();
// Builds the callback slot and leaves what it holds; a no-op once it exists.
void prepareTouLog();
// 0 after installing; -1, nothing changed, when the delegate is empty or
// equal to the one installed.
int setTouLogCallback(const TouLogCallback& callback);
// The part of path after its last '\' or '/'.
const char* touLogFileName(const char* path);

}  // namespace Infra
}  // namespace Vornex

// touLog with this source position.
#define TOU_LOG(module, version, level, ...) \
    ::Vornex::Infra::touLog(module, version, __FILE__, __LINE__, __FUNCTION__, level, __VA_ARGS__)
