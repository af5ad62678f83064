// Two private hosts, each behind its own NAT router, and a public namespace
// between the routers that also runs the STUN server (stund, which needs two
// addresses). Every namespace carries a unique name and is removed when the
// lab goes, also after a failure.
//
//   hA 10.1.0.2 -- rA 10.1.0.1 | 198.18.1.2 -- pub 198.18.1.1
//   hB 10.2.0.2 -- rB 10.2.0.1 | 198.18.2.2 -- pub 198.18.2.1
//
// Each router masquerades its host (plain MASQUERADE keeps the port for every
// destination; with --random-fully each destination gets a random port) and,
// like any home router, drops new connections towards itself: without that,
// a peer's early punch packet would create a conntrack entry on the router
// that forces the router to move its own host's port.
#pragma once

#include <string>
#include <vector>

namespace icetest {

class NatPairLab {
public:
    static constexpr const char* kHostA = "10.1.0.2";
    static constexpr const char* kHostB = "10.2.0.2";
    static constexpr const char* kPublicA = "198.18.1.2";   // rA's public address
    static constexpr const char* kPublicB = "198.18.2.2";
    static constexpr const char* kStunIp = "198.18.1.1";     // pub, primary
    static constexpr const char* kStunIp2 = "198.18.2.1";    // pub, secondary

    // Why the lab cannot run here (not root, no ip netns, iptables or stund), or "".
    static std::string unsupportedReason();

    // symmetricB: rB allocates a random port per destination.
    explicit NatPairLab(bool symmetricB);
    ~NatPairLab();
    NatPairLab(const NatPairLab&) = delete;
    NatPairLab& operator=(const NatPairLab&) = delete;

    bool ok() const { return m_ok; }
    const std::string& hostA() const { return m_hostA; }
    const std::string& hostB() const { return m_hostB; }
    // Starts stund in pub and waits until it listens; false when it does not.
    bool startStun();

private:
    bool build(bool symmetricB);

    std::string m_prefix;
    std::string m_hostA, m_hostB;
    std::vector<std::string> m_namespaces;
    int m_stunPid = -1;
    bool m_ok = false;
};

}  // namespace icetest
