// The debugger-output channel: text that a debugger would show. By default it
// goes to standard error, unless standard error is the same file as standard
// output, which shows the text already. Tests may redirect it.
#pragma once

namespace vxplat {

using DebugOutputSink = void (*)(const char* text, void* user);

void outputDebugString(const char* text);

// Replaces the sink; a null sink brings back the default. The sink is called
// under a lock, so once this returns the old sink is no longer running.
void setDebugOutputSink(DebugOutputSink sink, void* user);

}  // namespace vxplat
