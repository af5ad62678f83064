/*
 * Keeps four adjustable counts as process-wide atomics beside a fixed bind-port range, so setters
 * and readers can run on different threads without a lock. currentICETuning gathers the counts
 * into the struct that the candidate planning takes.
 */
#include "ICEAgent/ICEAgentTuning.h"
#include "ICEAgent/ICECandidatePlan.h"

#include <atomic>

namespace Vornex {
namespace DAZEzaruz {

namespace {
std::atomic<unsigned> g_oldFlowPortCount{16};
std::atomic<unsigned> g_randomPortCount{2400};
std::atomic<unsigned> g_extraSocketCount{200};
std::atomic<unsigned> g_symmSocketCount{16};
const unsigned kBindPortMin = 10000;
const unsigned kBindPortMax = 20000;
}  // namespace

unsigned setIceOldFlowPortCount(unsigned count) { return g_oldFlowPortCount = count; }
unsigned setIceRandomPortCount(unsigned count) { return g_randomPortCount = count; }
unsigned setIceExtraSocketCount(unsigned count) { return g_extraSocketCount = count; }
unsigned setIceSymmSocketCount(unsigned count) { return g_symmSocketCount = count; }

unsigned getIceExtraSocketCount() { return g_extraSocketCount; }
unsigned getIceBindPortMin() { return kBindPortMin; }
unsigned getIceBindPortMax() { return kBindPortMax; }

ICETuning currentICETuning() {
    // The initialiser is positional and must follow ICETuning's field order. Each count is loaded
    // separately, so a concurrent setter can land between two loads.
    return ICETuning{g_oldFlowPortCount, g_randomPortCount, g_extraSocketCount,
                     g_symmSocketCount};
}

}  // namespace DAZEzaruz
}  // namespace Vornex
