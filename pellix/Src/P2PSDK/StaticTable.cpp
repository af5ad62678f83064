/*
 * Maps a dialect number plus an index to the words that dialect uses on the wire, and maps element
 * names back to key numbers. The forward tables are constant arrays read without a lock, and a
 * dialect or index outside them gives null. The reverse map mixes the names of all rows;
 * init_staticTable fills it once under a lock, and lookupMsgKey triggers that on first use. The
 * position of a text in its row is its number, so rows must stay aligned across dialects.
 */
#include "P2PSDK/StaticTable.h"

#include <atomic>
#include <mutex>

#include "P2PSDK/SigLog.h"

namespace Vornex {
namespace Tou {
namespace {

const int kRows = 4;

const char* const kGetTokens[kRows] = {"ZUVUZ", nullptr, "GET", nullptr};
const char* const kPostTokens[kRows] = {"RUREDE", nullptr, "POST", nullptr};
const char* const kWssePrefixes[kRows] = {"RyP2P", "RyP2P", "KORVAP2P", "WbP2P"};

// Entry 0 of each row is empty; rows 1 and 3 have no texts at all.
const char* const kUrlPaths[kRows][urlPathCount + 1] = {
    {nullptr, "/online/p2psrv/", "/setup/device/", "/heartbeat/device/",
     "/setinfo/device/", "/probe/device/", "/probe/p2psrv", "/info/device/",
     "/online/relay", "/relay/agent", "/relay/start/", "/relay/begin",
     "/relay/bind/", "/relay/unbind/", "device", "relay-channel", "p2p-channel",
     "local-channel", "tcprelay-channel", "/tcprelay/client-bind",
     "/tcprelay/device-bind", "/online/stun", "/p2p/stun/probe"},
    {nullptr},
    {nullptr, "/qmex/svrinfo/", "/qmex/dev-reg/", "/qmex/dev-keepalive/",
     "/qmex/dev-reportinfo/", "/qmex/dev-probe/", "/qmex/svr-probe",
     "/qmex/dev-queryinfo/", "/qmex/tunnel-relay/server",
     "/qmex/tunnel-relay/node", "/qmex/tunnel-relay/start/",
     "/qmex/tunnel-relay/begin", "/qmex/tunnel-relay/bind/",
     "/qmex/tunnel-realay/unbind/", "qmex", "tunnel-relay", "tunnel-p2p",
     "tunnel-local", "tunnel-relay-tcp", "/qmex/tunnel-relay-tcp/cbind",
     "/qmex/tunnel-relay-tcp/dbind", "/qmex/stun/svrinfo",
     "/qmex/stun/nat-probe"},
    {nullptr},
};

// Indexed by ProductHeader, so the order here must follow that enum; entries not listed are null.
const char* const kHeaderNames[kRows][headerQuicVersion + 1] = {
    {"X-Version", "X-Sversion", "X-TSVersion", "x-pcs-request-id", "X-ToUType",
     "X-WSSE", "X-HSPV", "X-QuicVersion"},
    {nullptr},
    {"QMEX-Version", "QMEX-Sversion", "QMEX-TSVersion", "qmex-pcs-request-id",
     "QMEX-ToUType", "QMEX-WSSE", "QMEX-HSPV", "QMEX-QuicVersion"},
    {nullptr},
};

// The same position in rows 0 and 2 is the same key under another spelling: body and qmex are both
// key 1. A name inserted in one row only would shift its later keys. Names used by both, such as
// Nonce at 14, must sit at one position, because the reverse map holds one key per name.
const char* const kElementNames[kRows][msgKeyCount + 1] = {
    {nullptr, "body", "DS", "US", "PS", "DevVersion", "Info", "CreateDate",
     "DevAuth", "Identify", "IpEncrpt", "IpEncrptV2", "NatValueT",
     "RealNatValueT", "Nonce", "RandSalt", "TransType", "Type", "UserName",
     "version", "sVersion", "Policy", "LocalAddr", "PubAddr", "PubAddr6",
     "PortMapAddr", "Error", "ErrCode", "Address", "Dev", "Client", "SID", "Pid",
     "ClientId", "Agent", "agentAddr", "Token", "STUN", "seq", "PortNum",
     "CheckSpace", "ip", "port", "replaceHost", "replacePort", "SoleAgent",
     "SoleAgentToken", "ReusableAgent", "ReusableAgentToken", "IP6", "IpType",
     "LockInfo", "ClientIP", "ClientPort", "X-SvrVersion"},
    {nullptr},
    {nullptr, "qmex", "DR", "CQ", "MoreAddr", "DevVersion", "DevInfo", "Created",
     "AuthInfo", "Mark", "AddrEncode", "AddrEncodeEx", "NatType", "NowNatType",
     "Nonce", "RandFactor", "ChannelType", "DataType", "User", "ModuleVer",
     "FeatureVer", "Tactics", "LoIp", "PubIp", "PubIpv6", "MapIp", "Error",
     "ErrNum", "Addr", "Device", "Client", "NodeTag", "Pid", "CID", "Node",
     "NodeIp", "Token", "STUN", "Seq", "Ports", "DetectionCycle", "Ip", "Port",
     "ReplaceIp", "ReplacePort", "OneNode", "OneNodeToken", "SharedNode",
     "SharedNodeToken", "Ipv6", "IpType", "SafeInfo", "ClientAddr", "ClientPort",
     "QMEX-SvrVersion"},
    {nullptr},
};

// The element name map is written once under its lock and only read after.
std::mutex gTableLock;
// Set with release order once the map is full and read with acquire, so a thread that sees true
// may read the map without the lock.
std::atomic<bool> gTableReady{false};
std::map<std::string, int>& elementMap() {
  static std::map<std::string, int> map;
  return map;
}

bool rowInRange(int protoType) { return protoType >= 0 && protoType < kRows; }

}  // namespace

// Stricter than rowInRange: rows 1 and 3 exist but have no method tokens or header names, so
// messages cannot be built or parsed in them.
bool isValidProtoType(int protoType) {
  return protoType == protoTypeDefault || protoType == protoTypeQmex;
}

const char* dialectGetToken(int protoType) {
  return rowInRange(protoType) ? kGetTokens[protoType] : nullptr;
}

const char* dialectPostToken(int protoType) {
  return rowInRange(protoType) ? kPostTokens[protoType] : nullptr;
}

const char* dialectUrlPath(int protoType, int path) {
  if (!rowInRange(protoType) || path < 1 || path > urlPathCount) return nullptr;
  return kUrlPaths[protoType][path];
}

const char* msgKeyName(int protoType, int key) {
  if (!rowInRange(protoType) || key < 1 || key > msgKeyCount) return nullptr;
  return kElementNames[protoType][key];
}

const char* productHeaderName(int protoType, ProductHeader header) {
  if (!rowInRange(protoType) || header < headerVersion || header > headerQuicVersion)
    return nullptr;
  return kHeaderNames[protoType][header];
}

const char* wssePrefix(int protoType) {
  return rowInRange(protoType) ? kWssePrefixes[protoType] : nullptr;
}

// Constructs the map without filling it. Function-local statics are destroyed in reverse order of
// construction, so an early call lets the map outlive statics constructed later.
void prepareStaticTable() { elementMap(); }

void init_staticTable() {
  std::lock_guard<std::mutex> guard(gTableLock);
  // Checked again under the lock, since another thread may have filled the map while this one
  // waited.
  if (gTableReady.load(std::memory_order_acquire)) return;
  std::map<std::string, int>& map = elementMap();
  for (int row = 0; row < kRows; ++row) {
    // A null entry ends the row, so rows 1 and 3 add nothing. Keys start at 1, which leaves 0 for
    // an unknown name.
    for (int key = 1; key <= msgKeyCount && kElementNames[row][key]; ++key)
      map[kElementNames[row][key]] = key;
  }
  gTableReady.store(true, std::memory_order_release);
  SIG_LOG(3, "finish init static table size:%u\n", static_cast<unsigned>(map.size()));
}

// Matches the first length bytes of name exactly, case included, without needing a NUL. The key
// does not tell which dialect the name came from.
int lookupMsgKey(const char* name, size_t length) {
  if (!gTableReady.load(std::memory_order_acquire)) init_staticTable();
  if (!name) return 0;
  const std::map<std::string, int>& map = elementMap();
  auto it = map.find(std::string(name, length));
  return it == map.end() ? 0 : it->second;
}

// Does not trigger the fill, so it gives 0 until init_staticTable or a lookup has run.
size_t elementNameCount() {
  if (!gTableReady.load(std::memory_order_acquire)) return 0;
  return elementMap().size();
}

}  // namespace Tou
}  // namespace Vornex
