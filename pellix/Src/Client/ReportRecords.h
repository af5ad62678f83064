// JSON report records of links and tunnels (P2POperation, p2papi,
// P2PSessionInfo, P2PPTCPInfo, p2pice) and the process-wide sink that
// delivers them. Every member value is a JSON string. The sink's callbacks
// and the two switches start empty and off; nothing in the library arms
// them, so only the session and statistics reports are built, and they go
// nowhere.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include "P2PSDK/ReportStat.h"
#include "Utils/Delegate.h"

namespace Vornex {
namespace Tou {

typedef Utils::TDelegate<void(const Json::Value&)> ReportValueCallback;
typedef Utils::TDelegate<void(const char*, uint32_t)> ReportTextCallback;

struct CReportOperation {
  uint64_t startTimeMs = 0;  // the link's start on the link clock; 0 = no "cost"
  std::string op;
  int errCode = 0;           // 20100 = success
  std::string errInfo;
  int linkType = 5;          // 5 = not set
  std::string did;
  uint32_t session = 0;      // 0 = not set
  std::string p2pid;
  int level = 0;
  void report() const;
};

struct CReportP2pApi {
  std::string api;
  std::string p2pid;
  std::string relayHost;
  int errCode = 0;           // 20200 and 20210 = success
  std::string detail;
  std::string did;
  uint64_t startTimeMs = 0;
  std::string ip;
  std::string peerIp;
  std::string version;
  std::string peerVersion;
  std::string sVersion;
  std::string peerSVersion;
  int valueT = 0xfffffff;
  int peerValueT = 0xfffffff;
  int level = 0;
  std::string id;
  void report() const;
};

struct CReportSessionInfo {
  uint32_t session = 0;
  std::string p2pid;
  std::string did;
  int status = 7;            // 7 = not set
  int linkType = 5;          // 5 = not set
  int errCode = 0;           // 20400 = success
  std::string detail;
  int level = 0;
  void report() const;
};

struct CReportP2pIce {
  std::string p2pid;
  int errCode = 0;
  std::string did;
  std::string localIp;
  std::string peerIp;
  std::string localVersion;
  std::string peerVersion;
  std::string localSVersion;
  std::string peerSVersion;
  int localValueT = 0;
  int useLocalValueT = 0;
  int peerValueT = 0;
  int level = 0;
  int icersstat = 0;
  uint32_t icecost = 0;
  bool supportupnp = false;
  bool isupnp = false;
  void report() const;
};

// The sink: the value callback first, then the compact text (with its
// closing line feed) to the text callback; each only when set.
void sendReport(const Json::Value& report);
bool isIceReportEnabled();
bool isOperationReportEnabled();

const char* linkTypeToReportText(int linkType);
const char* sessionStatusToReportText(int status);
const char* levelToReportText(int level);
std::string u64ToText(uint64_t value);
std::string u32ToText(uint32_t value);
std::string intToText(int value);

// Calendar milliseconds of the "time" member.
uint64_t reportTimeMs();

// Internal: arms the switches and the sink. The library never calls it; tests do.
void setReportSinkForTest(bool operationReports, bool iceReports,
                          const ReportValueCallback& value, const ReportTextCallback& text,
                          const ReportTextCallback& iceText);

}  // namespace Tou
}  // namespace Vornex
