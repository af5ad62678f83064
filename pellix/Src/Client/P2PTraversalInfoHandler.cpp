/*
 * Passes the latest link result on to the host's callbacks. update() stores a result and marks the
 * reports as due; each report function then takes its own mark and a filled copy of the record
 * under lock_, and calls the host after the lock is released. A callback may therefore call
 * update() without blocking on lock_, and of several threads reporting at once only one delivers a
 * given update. A second update() before the report replaces the first result, which is then not
 * told.
 */
#include "Client/P2PTraversalInfoHandler.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "LinkThrough/DeviceInfoMgr.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/FieldText.h"
#include "P2PSDK/QueryRequest.h"
#include "P2PSDK/SigLog.h"

namespace Vornex {
namespace Tou {

CP2PTraversalInfoHandler::CP2PTraversalInfoHandler(const TraversalCallback& plain,
                                                   const TraversalExCallback& extended)
    : plain_(plain), extended_(extended) {}

void CP2PTraversalInfoHandler::update(const LinkThroughResult& result, int linkType) {
  Infra::CMutexGuard guard(lock_);
  result_ = result;
  linkType_ = linkType;
  // A mark is set only for a callback that exists, so the report functions need no check of their
  // own before they call it.
  if (!plain_.empty()) plainDue_ = true;
  if (!extended_.empty()) extendedDue_ = true;
}

void CP2PTraversalInfoHandler::fillTraversalInfo(P2PTraversalInfo& info) {
  std::string serial;
  parseSn(result_.pid, result_.deviceKey, serial);
  copyCut(info.deviceId, serial);
  copyCut(info.deviceIp, result_.connInfo.remote.ip);
  info.devicePort = static_cast<uint16_t>(result_.connInfo.remote.port);
  copyCut(info.clientIp, result_.connInfo.local.ip);
  info.clientPort = static_cast<uint16_t>(result_.connInfo.local.port);
  info.linkType = linkType_;
  copyCut(info.pid, result_.pid);
  info.p2pResult = result_.error;
  info.p2pCostTime = result_.costMs;
  copyCut(info.p2pStartTime, result_.startTimeText);
  info.clientNatValueT = result_.clientValueT;
  info.deviceNatValueT = result_.deviceValueT;
  std::snprintf(info.clientP2pVersion, sizeof info.clientP2pVersion, "%s|%s",
                signalLibraryVersion, signalProtocolVersion);
  // Without this case a peer that has no signalling version would show a trailing bar: "5.0" alone
  // stays "5.0", while "5.0" with "1.2" becomes "5.0|1.2". Longer text is cut to 31 characters.
  if (result_.peerSVersion.empty())
    std::snprintf(info.deviceP2pVersion, sizeof info.deviceP2pVersion, "%s",
                  result_.peerVersion.c_str());
  else
    std::snprintf(info.deviceP2pVersion, sizeof info.deviceP2pVersion, "%s|%s",
                  result_.peerVersion.c_str(), result_.peerSVersion.c_str());
  info.localPort = result_.localPort;
}

// `due` is one of the two marks, passed by reference, so that taking one report leaves the other
// due. When nothing is due, `info` is left untouched and must not be read.
bool CP2PTraversalInfoHandler::takeDueReport(bool& due, P2PTraversalInfo& info) {
  Infra::CMutexGuard guard(lock_);
  if (!due) return false;
  std::memset(&info, 0, sizeof info);
  fillTraversalInfo(info);
  due = false;
  return true;
}

void CP2PTraversalInfoHandler::reportTraversalInfo() {
  P2PTraversalInfo info;
  if (!takeDueReport(plainDue_, info)) return;
  // The text pointers lead into the local record and are valid only during the call; a host that
  // wants to keep them has to copy the text.
  plain_(info.deviceId, info.deviceIp, info.devicePort, info.clientIp, info.clientPort,
         info.linkType);
  SIG_LOG(4, "%p LinkType:%d, devId:%s\n", static_cast<void*>(this), info.linkType,
          encodeBase64Text(info.deviceId).c_str());
}

void CP2PTraversalInfoHandler::reportTraversalInfoEx() {
  P2PTraversalInfo info;
  if (!takeDueReport(extendedDue_, info)) return;
  std::string text;
  // The cache is asked with the serial as cut to fit the record, not with the device key. Without
  // a cache instance the text stays empty and the report still goes out.
  if (CDeviceInfoMgr* cache = CDeviceInfoMgr::instance()) cache->getDeviceInfo(info.deviceId, text);
  extended_(&info, text.c_str());
  printTraversalInfoEx(info, text.c_str());
}

void CP2PTraversalInfoHandler::printTraversalInfoEx(const P2PTraversalInfo& info,
                                                    const char* deviceInfoText) {
  // The value printed as reportAddr is the cached device information text. It is logged in Base64
  // form like the serial and the addresses, while ports, pid and versions appear as they are.
  SIG_LOG(4,
          "localPort:%u,reportAddr:%s, deviceId:%s, deviceIp:%s, devicePort:%u, clientIp:%s, "
          "clientPort:%u\n",
          static_cast<unsigned>(info.localPort), encodeBase64Text(deviceInfoText).c_str(),
          encodeBase64Text(info.deviceId).c_str(), encodeBase64Text(info.deviceIp).c_str(),
          static_cast<unsigned>(info.devicePort), encodeBase64Text(info.clientIp).c_str(),
          static_cast<unsigned>(info.clientPort));
  SIG_LOG(4, "linkType:%d, pid:%s, p2pResult:%d, p2pCostTime:%u, p2pStartTime:%s\n",
          info.linkType, info.pid, info.p2pResult, static_cast<unsigned>(info.p2pCostTime),
          info.p2pStartTime);
  SIG_LOG(4, "clientNatValueT:%d, deviceNatValueT:%d, clientP2pVersion:%s, deviceP2pVersion:%s\n",
          info.clientNatValueT, info.deviceNatValueT, info.clientP2pVersion,
          info.deviceP2pVersion);
}

}  // namespace Tou
}  // namespace Vornex
