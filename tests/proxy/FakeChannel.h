// A P2P channel that records what the tunnel sends and answers with values a
// test sets: the smallest stand-in that shows what the tunnel asks of a
// channel, with no transport under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Memory/Packet.h"
#include "P2PSDK/ReportStat.h"
#include "PTCP/P2pChannelMng.h"

namespace ProxyTest {

using Vornex::Memory::CPacket;

class FakeChannel : public Vornex::Tou::CP2PChannel {
public:
    explicit FakeChannel(uint32_t id, int state = Vornex::Tou::ptcpChannelStateConnSuccess)
        : CP2PChannel(0, 0, Vornex::Tou::ChannelReadable(), nullptr, Vornex::Tou::SocketPtr(), "", 1, "")
    {
        setChannelId(id);
        setState(state);
    }

    // What send and writev answer: sendResult for send; writev takes at most
    // writevTake packets (all when negative) or returns writevResult when set.
    int sendResult = 1;
    int writevTake = -1;
    bool writevFails = false;
    std::atomic<int> writable{0};
    bool writevConsumesRoom = false;  // taken bytes come off `writable`
    int mss = 0;
    int handshakeResult = 0;
    Vornex::Tou::CReportStat stat;

    std::vector<std::vector<uint8_t>> sentBytes()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sent;
    }
    std::vector<int> writevCounts()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_writevCounts;
    }
    Vornex::Tou::ChannelHandshakeInfo lastHandshake{};

    void onClose() override {}
    void getChannelStat(Vornex::Tou::CReportStat& report) override { report = stat; }
    void getPerformance(Vornex::Tou::ChannelPerf&) override {}
    void heartbeat(uint64_t) override {}
    void longTimeTaskDeal(uint64_t) override {}
    int getWritableSize() override { return writable; }
    int getMSS() override { return mss; }
    int send(CPacket& packet) override
    {
        record(packet);
        return sendResult > 0 ? static_cast<int>(packet.size()) : sendResult;
    }
    int writev(CPacket* packets, int count, int* sent) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_writevCounts.push_back(count);
        }
        if (writevFails) {
            *sent = 0;
            return -1;
        }
        const int take = writevTake < 0 || writevTake > count ? count : writevTake;
        int bytes = 0;
        for (int i = 0; i < take; ++i) {
            record(packets[i]);
            bytes += static_cast<int>(packets[i].size());
        }
        *sent = take;
        if (writevConsumesRoom) writable.fetch_sub(bytes);
        return bytes;
    }
    int recv(CPacket&) override { return -1; }
    void popRecv() override {}
    int setsockopt(int, const int*, int) override { return 0; }
    bool connect() override { return true; }
    bool listen() override { return true; }
    void stopRecvTimer() override {}
    void getTraceInfo(Vornex::Tou::ChannelTrace&) override {}
    int setHandshakeInfo(const Vornex::Tou::ChannelHandshakeInfo& info) override
    {
        lastHandshake = info;
        return handshakeResult;
    }

private:
    void record(const CPacket& packet)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sent.emplace_back(packet.getBuffer(), packet.getBuffer() + packet.size());
    }

    std::mutex m_lock;
    std::vector<std::vector<uint8_t>> m_sent;
    std::vector<int> m_writevCounts;
};

}  // namespace ProxyTest
