/*
 * Builds JSON reports from record structs and hands them to callbacks held in one process-wide
 * sink. A report() method first passes its gate, if it has one, then fills an object whose members
 * are all strings and gives it to wrapAndSend, which adds the envelope and calls sendReport.
 * CReportP2pIce goes its own way, without an envelope, to a separate text callback. The switches
 * are atomics read without a lock, while the callbacks are copied out under the sink's lock and
 * run after it is released.
 */
#include "Client/ReportRecords.h"

#include <atomic>
#include <chrono>
#include <sstream>

#include "Infra3/ExitReleased.h"
#include "Infra3/Mutex.h"
#include "Infra3/Time.h"
#include "Net/LinkClock.h"
#include "P2PSDK/JsonAdapter.h"

namespace Vornex {
namespace Tou {
namespace {

// Gates CReportOperation and CReportP2pApi; the session and statistics reports do not look at it.
std::atomic<bool> gOperationReports{false};
std::atomic<bool> gIceReports{false};

// The lock covers the three callbacks. Readers hold it only long enough to copy a callback, never
// while calling one.
struct Sink {
  Infra::CMutex lock;
  ReportValueCallback value;
  ReportTextCallback text;
  ReportTextCallback iceText;
};

// Released at exit or library unload; reports that come later go nowhere.
Infra::TExitReleased<Sink> gSink;

// Meant for int and wider types: a character-sized T would be streamed as a character instead of
// digits.
template <class T>
std::string toText(T value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The start must come from the same monotonic clock and not lie after now, because the difference
// is unsigned. A start of 5000 read at 5230 gives "230".
std::string costText(uint64_t startTimeMs) {
  return u64ToText(Infra::monotonicMilliseconds() - startTimeMs);
}

// An operation's start is its link's, taken on the link clock.
std::string linkCostText(uint64_t startTimeMs) { return u64ToText(linkNowMs() - startTimeMs); }

// The callback gets a pointer into a local string, so the text is gone once it returns and a
// receiver that keeps it must copy it. The size passed leaves out the terminating zero.
void deliverText(const ReportTextCallback& callback, const Json::Value& report) {
  std::string text;
  JsonFastWriter(text).write(report);
  callback(text.c_str(), static_cast<uint32_t>(text.size()));
}

// Makes the envelope, for example {"type":"p2papi","log":{...}}, so a receiver can pick the record
// kind before it reads the log.
void wrapAndSend(const char* type, const Json::Value& log) {
  Json::Value outer(Json::objectValue);
  outer["type"] = type;
  outer["log"] = log;
  sendReport(outer);
}

}  // namespace

// The text is picked by position, so the upper bound 4 has to change together with the array. The
// "not set" value 5 would give "unknown"; the operation and session reports leave the member out
// instead.
const char* linkTypeToReportText(int linkType) {
  static const char* const texts[] = {"local", "p2p", "relay", "tcprelay", "all"};
  return linkType >= 0 && linkType <= 4 ? texts[linkType] : "unknown";
}

const char* sessionStatusToReportText(int status) {
  static const char* const texts[] = {"synsent", "synrcvd", "acksent", "ackrcvd",
                                      "disconn", "conn",    "notfound"};
  return status >= 0 && status <= 6 ? texts[status] : "unknown";
}

// Unlike the two functions above, an out-of-range level falls back to a real name, the lowest
// level.
const char* levelToReportText(int level) {
  static const char* const texts[] = {"debug", "info", "warn", "error"};
  return level >= 0 && level <= 3 ? texts[level] : "debug";
}

std::string u64ToText(uint64_t value) { return toText(value); }
std::string u32ToText(uint32_t value) { return toText(value); }
std::string intToText(int value) { return toText(value); }

// Wall-clock time, which can jump when the system time is set; the "cost" members therefore use
// other clocks.
uint64_t reportTimeMs() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bool isIceReportEnabled() { return gIceReports.load(); }
bool isOperationReportEnabled() { return gOperationReports.load(); }

void setReportSinkForTest(bool operationReports, bool iceReports,
                          const ReportValueCallback& value, const ReportTextCallback& text,
                          const ReportTextCallback& iceText) {
  // The switches change even when the sink has already been released. Passing empty callbacks
  // disarms the sink again.
  gOperationReports = operationReports;
  gIceReports = iceReports;
  Sink* sink = gSink.get();
  if (sink == nullptr) return;
  Infra::CMutexGuard guard(sink->lock);
  sink->value = value;
  sink->text = text;
  sink->iceText = iceText;
}

// Both callbacks are copied under the lock and called without it, so a callback may itself send a
// report or replace the sink. A copy taken just before a replacement can still run once
// afterwards.
void sendReport(const Json::Value& report) {
  ReportValueCallback value;
  ReportTextCallback text;
  if (Sink* sink = gSink.get()) {
    Infra::CMutexGuard guard(sink->lock);
    value = sink->value;
    text = sink->text;
  }
  if (!value.empty()) value(report);
  if (!text.empty()) deliverText(text, report);
}

void CReportOperation::report() const {
  if (!gOperationReports.load()) return;
  Json::Value log(Json::objectValue);
  log["op"] = op;
  log["errInfo"] = errInfo;
  log["errCode"] = intToText(errCode);
  log["time"] = u64ToText(reportTimeMs());
  log["level"] = levelToReportText(level);
  if (startTimeMs != 0) log["cost"] = linkCostText(startTimeMs);
  if (!did.empty()) log["did"] = did;
  if (!p2pid.empty()) log["p2pid"] = p2pid;
  if (linkType != 5) log["linkType"] = linkTypeToReportText(linkType);
  if (session != 0) log["session"] = u32ToText(session);
  // "res" appears only on failure, so its absence means success. The default errCode 0 counts as a
  // failure.
  if (errCode != 20100) log["res"] = "fail";
  wrapAndSend("P2POperation", log);
}

void CReportP2pApi::report() const {
  if (!gOperationReports.load()) return;
  Json::Value log(Json::objectValue);
  log["id"] = id;
  log["api"] = api;
  log["level"] = levelToReportText(level);
  // Measured on the monotonic clock, not the link clock that CReportOperation uses, so the two
  // start times are not interchangeable.
  if (startTimeMs != 0) log["cost"] = costText(startTimeMs);
  if (!p2pid.empty()) log["p2pid"] = p2pid;
  log["time"] = u64ToText(reportTimeMs());
  log["detail"] = detail;
  log["errCode"] = intToText(errCode);
  if (!relayHost.empty()) log["relayHost"] = relayHost;
  if (!did.empty()) log["did"] = did;
  // The address decides for its whole group: with an empty ip, the version and value members are
  // left out even if they were set.
  if (!ip.empty()) {
    log["ip"] = ip;
    log["version"] = version;
    log["sVersion"] = sVersion;
    log["valueT"] = intToText(valueT);
  }
  if (!peerIp.empty()) {
    log["peerIp"] = peerIp;
    log["peerVersion"] = peerVersion;
    log["peerSVersion"] = peerSVersion;
    log["peerValueT"] = intToText(peerValueT);
  }
  if (errCode != 20200 && errCode != 20210) log["res"] = "fail";
  wrapAndSend("p2papi", log);
}

// Consults no switch, so the object is built on each call whether or not a callback is set.
void CReportSessionInfo::report() const {
  Json::Value log(Json::objectValue);
  log["session"] = u32ToText(session);
  log["level"] = levelToReportText(level);
  if (!p2pid.empty()) log["p2pid"] = p2pid;
  if (!did.empty()) log["did"] = did;
  if (status != 7) log["status"] = sessionStatusToReportText(status);
  if (linkType != 5) log["linkType"] = linkTypeToReportText(linkType);
  log["errCode"] = intToText(errCode);
  if (errCode != 20400) log["res"] = "fail";
  log["detail"] = detail;
  log["time"] = u64ToText(reportTimeMs());
  wrapAndSend("P2PSessionInfo", log);
}

void CReportStat::report() const {
  if (!worthReporting()) return;
  auto rate = [](double r) {
    // Truncated toward zero; a value no 64-bit integer holds becomes 0.
    bool fits = r > -9.0e18 && r < 9.0e18;
    return u32ToText(static_cast<uint32_t>(fits ? static_cast<int64_t>(r) : 0));
  };
  Json::Value log(Json::objectValue);
  log["p2pid"] = p2pid;
  if (!did.empty()) log["did"] = did;
  log["level"] = "debug";
  log["linkType"] = linkTypeToReportText(linkType);
  log["bandWidth"] = u32ToText(bandWidth);
  log["rtt"] = u32ToText(rtt);
  log["leftSndBuf"] = u32ToText(leftSndBuf);
  log["leftCvdBuf"] = u32ToText(leftCvdBuf);
  log["congestWnd"] = u32ToText(congestWnd);
  log["peerWnd"] = u32ToText(peerWnd);
  log["unackSize"] = u32ToText(unackSize);
  log["rto"] = u32ToText(rto);
  log["delayTime"] = u64ToText(delayTime);
  log["retransTotal"] = u64ToText(retransTotal);
  log["sendLoss"] = u64ToText(sendLoss);
  log["liveTime"] = u64ToText(liveTime);
  log["sendRate"] = rate(sendRate);
  log["recvRate"] = rate(recvRate);
  log["avgSendRate"] = rate(avgSendRate);
  log["avgRecvRate"] = rate(avgRecvRate);
  log["lostRate"] = rate(lostRate);
  log["recvLostRate"] = rate(recvLostRate);
  log["time"] = u64ToText(reportTimeMs());
  log["recvBandWidth"] = u32ToText(recvBandWidth);
  log["flightData"] = u32ToText(flightData);
  log["transType"] = u32ToText(transType);
  wrapAndSend("P2PPTCPInfo", log);
}

// Carries its kind inside the object as "p2ptype", since there is no envelope, and has neither a
// "time" nor a "res" member.
void CReportP2pIce::report() const {
  if (!gIceReports.load()) return;
  Json::Value log(Json::objectValue);
  if (!p2pid.empty()) log["p2pid"] = p2pid;
  log["errCode"] = intToText(errCode);
  log["did"] = did;
  if (!localIp.empty()) {
    log["localIp"] = localIp;
    log["localVersion"] = localVersion;
    log["localSVersion"] = localSVersion;
    log["localValueT"] = intToText(localValueT);
    log["useLocalValueT"] = intToText(useLocalValueT);
  }
  if (!peerIp.empty()) {
    log["peerIp"] = peerIp;
    log["peerVersion"] = peerVersion;
    log["peerSVersion"] = peerSVersion;
    log["peerValueT"] = intToText(peerValueT);
  }
  log["level"] = levelToReportText(level);
  log["p2ptype"] = "p2pice";
  log["icersstat"] = intToText(icersstat);
  log["icecost"] = u32ToText(icecost);
  // Written as text, not as a JSON boolean, to keep all members strings.
  log["supportupnp"] = supportupnp ? "1" : "0";
  log["isupnp"] = isupnp ? "1" : "0";
  ReportTextCallback iceText;
  if (Sink* sink = gSink.get()) {
    Infra::CMutexGuard guard(sink->lock);
    iceText = sink->iceText;
  }
  if (!iceText.empty()) deliverText(iceText, log);
}

}  // namespace Tou
}  // namespace Vornex
