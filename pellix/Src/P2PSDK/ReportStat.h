// Statistics of one channel for the channel-statistics report. Field names
// are the report keys.
#pragma once

#include <cstdint>
#include <string>

namespace Vornex {
namespace Tou {

struct CReportStat {
  int linkType = 5;  // LinkThroughType of the channel; 5 = not set
  uint32_t bandWidth = 0;
  uint32_t rtt = 0;
  uint32_t leftCvdBuf = 0;
  uint32_t congestWnd = 0;
  uint32_t peerWnd = 0;
  uint32_t unackSize = 0;
  uint32_t leftSndBuf = 0;
  uint32_t rto = 0;
  uint64_t delayTime = 0;
  uint64_t sendLoss = 0;
  uint64_t retransTotal = 0;
  uint64_t liveTime = 0;
  double sendRate = 0;
  double recvRate = 0;
  double lostRate = 0;
  double avgSendRate = 0;
  double avgRecvRate = 0;
  double recvLostRate = 0;
  uint32_t recvBandWidth = 0;
  uint32_t flightData = 0;
  uint32_t transType = 0;  // 0 PTCP, 1 nolt
  std::string p2pid;
  std::string did;

  // The report builder leaves out a channel that carried next to nothing.
  bool worthReporting() const { return avgSendRate >= 1 || avgRecvRate >= 1; }
  // Builds and delivers the P2PPTCPInfo report (Client/ReportRecords.cpp).
  void report() const;
};

}  // namespace Tou
}  // namespace Vornex
