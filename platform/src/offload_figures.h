#pragma once
// The counters behind vxplat::udpOffloadFigures (platform/datagram_batch.h).
#include <atomic>
#include <cstdint>

namespace vxplat {
namespace detail {

std::atomic<uint64_t> &offloadedRunCount();
std::atomic<uint64_t> &coalescedReadCount();

}  // namespace detail
}  // namespace vxplat
