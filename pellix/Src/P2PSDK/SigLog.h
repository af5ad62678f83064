// Log calls of the signalling layer: module tag "libVevOride", empty version.
#pragma once

#include <cstdarg>
#include <cstdio>

// TEMPORARY until the log front-end lands.
inline int sigLogTemp(const char*, const char*, const char*, int, const char*, int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  return 0;
}

#define SIG_LOG(level, ...) \
  sigLogTemp("libVevOride", "", __FILE__, __LINE__, __FUNCTION__, (level), __VA_ARGS__)
