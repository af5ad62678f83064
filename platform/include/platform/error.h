// The calling thread's last OS error, as reported by the failed call.
#pragma once

namespace vxplat {

int lastOsError();

}  // namespace vxplat
