// CStateNameRegistry: the process-wide tables of the texts that log lines
// print for state values, one table per state machine. Callers pass a zeroed
// buffer and print "unkown state" when a lookup finds no entry.
#pragma once

#include <map>
#include <string>

#include "Infra3/Mutex.h"

namespace Vornex {
namespace Tou {

class CStateNameRegistry {
public:
    // Created on first use and released at exit or library unload; null
    // from then on (callers print their unknown-state text).
    static CStateNameRegistry* instance();
    // Guards the registry's creation; built by the library's load table.
    static Infra::CMutex& creationLock();

    // Each copies the name of `state` into buffer with strncpy rules (at most
    // size characters, no terminator added when the name fills them) and
    // returns true; false, buffer untouched, when the table has no entry.
    bool getDirectChannelStateName(int state, char* buffer, unsigned size) const;
    bool getSessionStateName(int state, char* buffer, unsigned size) const;
    bool getRelayStateName(int state, char* buffer, unsigned size) const;
    bool getLocalStateName(int state, char* buffer, unsigned size) const;
    bool getPtcpChannelStateName(int state, char* buffer, unsigned size) const;
    bool getTcpLinkStateName(int state, char* buffer, unsigned size) const;

    CStateNameRegistry(const CStateNameRegistry&) = delete;
    CStateNameRegistry& operator=(const CStateNameRegistry&) = delete;

private:
    typedef std::map<int, std::string> NameTable;

    CStateNameRegistry();
    static bool lookup(const NameTable& table, int state, char* buffer, unsigned size);

    // Filled once by the constructor, read without a lock afterwards. The
    // proxy, p2p channel, proxy channel and p2p client tables have no lookup.
    NameTable m_proxy;
    NameTable m_p2pChannel;
    NameTable m_directChannel;
    NameTable m_proxyChannel;
    NameTable m_p2pClient;
    NameTable m_session;
    NameTable m_relayChannel;
    NameTable m_localChannel;
    NameTable m_ptcpChannel;
    NameTable m_tcpLink;
};

// The text a log line prints for a state the registry does not know.
constexpr const char* kUnknownStateName = "unkown state";

}  // namespace Tou
}  // namespace Vornex
