/*
 * Returns the calling thread's errno; read it before another call overwrites it.
 */
#include "platform/error.h"

#include <cerrno>

namespace vxplat {

int lastOsError() { return errno; }

}  // namespace vxplat
