#pragma once
// The outcome of one STUN binding, handed to the result handler.

namespace Vornex {
namespace DAZEzaruz {

struct StunResult {
    char mappedIp[128];  // dotted text; "0.0.0.0" on failure
    int mappedPort;
    int fd;              // the socket the result is about
};

}  // namespace DAZEzaruz
}  // namespace Vornex
