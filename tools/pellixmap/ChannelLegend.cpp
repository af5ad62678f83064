/*
 * Puts Pellix channel codes into words, for one code or as a line that lists the known ones. The
 * line takes its words from the single lookup, so the two cannot disagree.
 */
#include "ChannelLegend.h"

#include "PellixDll.h"

namespace pellixmap {

const char* channelMeaning(int code)
{
    switch (code) {
        case Pellix_OK: return "connected";
        case Pellix_CHANNEL_CONNECTING: return "connecting";
        case Pellix_CHANNEL_UNKNOWN: return "unknown (not mapped, no link)";
        case Pellix_ERROR_LINK_UNAUTHORIZED: return "the server refused the link (unauthorized)";
        case Pellix_ERROR_DEVICE_AUTH: return "device password authentication failed";
        case Pellix_ERROR_DEVICE_SALT: return "device password salt invalid";
        case Pellix_ERROR_LIMITED_DEVICE: return "limited device";
        case 1: return "failed or disconnected";
        // Codes not listed still get a text, so the result is never null.
        default: return "error";
    }
}

std::string channelLegend()
{
    std::string legend = "channel codes:";
    // Sets the order of the legend; a code added to the switch must be added here too.
    const int codes[] = {Pellix_CHANNEL_CONNECTING, Pellix_OK, Pellix_CHANNEL_UNKNOWN, 1,
                         Pellix_ERROR_LINK_UNAUTHORIZED, Pellix_ERROR_DEVICE_AUTH, Pellix_ERROR_DEVICE_SALT,
                         Pellix_ERROR_LIMITED_DEVICE};
    for (int code : codes) legend += std::string(code == codes[0] ? " " : ", ") + std::to_string(code) + " " + channelMeaning(code);
    return legend;
}

}  // namespace pellixmap
