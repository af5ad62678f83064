// The client side of a real tunnel to the simulated device, for the tunnel
// tests and the benchmark: a P2P main channel over loopback UDP (or a
// TCP-relay channel), a CProxyChannel on it, and the part of the channel
// client the sessions need: a read loop (peek, check, dispatch by session id,
// pop when taken), a 10 ms driver and session opening. Kind "nolt-sub" gives
// every session its own nolt sub channel, as towards a device of version
// 1.0.0: 28-byte Syns, completed by the device's 24-byte "CONN".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceProcess.h"
#include "LocalTcp.h"
#include "PTCP/P2pChannelMng.h"
#include "Proxy/ProxyChannel.h"

namespace tunnelbench {

class TunnelEnd {
public:
    static constexpr int kMtu = 1200;
    static constexpr int kSubChannelMtu = 1144;  // the MTU setting in sub-channel mode

    // Starts the device program (`binary --tunnel kind`; nolt for nolt-sub)
    // and connects to it.
    TunnelEnd(const std::string& binary, const std::string& kind, const std::vector<std::string>& deviceOptions = {},
              int bufferBytes = 0x40000);
    ~TunnelEnd();
    TunnelEnd(const TunnelEnd&) = delete;
    TunnelEnd& operator=(const TunnelEnd&) = delete;

    // Waits (30 s at most) until the tunnel is connected.
    bool connected();
    // A local connection carried to 127.0.0.1:port on the device's side;
    // null when the device did not accept it (its session state in
    // finalState). Several threads may open at once.
    std::unique_ptr<LocalTcpPair> open(uint16_t port, int* finalState = nullptr);
    Vornex::Tou::ProxySessionPtr session(size_t index);
    // Syns the channel has taken (open() may run on several threads).
    int synsSent() const { return m_synsSent.load(); }
    // The sessions' sub channels, in the order they were opened.
    std::vector<Vornex::Tou::P2PChannelPtr> subChannels();
    // Stops the read loop and the driver, then destroys the tunnel.
    void close();

    std::unique_ptr<DeviceProcess> device;
    Vornex::Tou::P2PChannelPtr main;
    std::unique_ptr<Vornex::Tou::CProxyChannel> tunnel;

private:
    void onReadable(uint64_t nowMs, uint32_t channelId);
    void readMain();
    void readSub(uint32_t channelId);
    // One message of the channel to its session; false when the session
    // could not take it yet.
    bool dispatch(const Vornex::Memory::CPacket& packet);
    void drive();
    int mtu() const { return m_subChannelMode ? kSubChannelMtu : kMtu; }

    Vornex::Tou::SocketPtr m_socket;
    Vornex::DAZEzaruz::ConnInfo m_path{};
    std::atomic<bool> m_stop{false};
    std::thread m_driver;
    std::mutex m_readLock;
    std::mutex m_idsLock;
    std::mutex m_createLock;
    std::vector<uint32_t> m_ids;
    std::vector<Vornex::Tou::P2PChannelPtr> m_subs;  // one per session in sub-channel mode
    bool m_subChannelMode = false;
    int m_bufferBytes = 0;
    std::atomic<uint32_t> m_nextId{0x01020304};
    std::atomic<int> m_synsSent{0};
};

}  // namespace tunnelbench
