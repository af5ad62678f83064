/*
 * Builds the version record once, on the first call, and returns that same object from then on.
 */
#include "Net/LibraryVersion.h"

namespace Vornex {
namespace DAZEzaruz {

const Infra::VersionInfo& libraryVersion() {
    static const Infra::VersionInfo version =
        Infra::VersionInfo().set("DAZEzaruz", 5, 3, 4, "Windows", "Oct 24 2025");
    return version;
}

}  // namespace DAZEzaruz
}  // namespace Vornex
