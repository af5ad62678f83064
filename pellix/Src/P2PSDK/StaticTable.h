// Vocabulary of the two signalling dialects: method tokens, URL paths,
// product header names, body element names and WSSE prefixes, and the
// process-wide map from element name to body field id.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace Vornex {
namespace Tou {

// Dialect of a server login. Only the default (0) and the qmex (2) dialect
// have a vocabulary; 1 and 3 exist only as WSSE prefixes and key rows.
typedef int ProtoType;
enum : int { protoTypeDefault = 0, protoTypeQmex = 2 };

// True for the dialects that can be written and read (0 and 2).
bool isValidProtoType(int protoType);

// Body field ids. The names follow the default dialect's element names.
enum MsgKey : int {
  msgKeyBody = 1, msgKeyDS, msgKeyUS, msgKeyPS, msgKeyDevVersion, msgKeyInfo,
  msgKeyCreateDate, msgKeyDevAuth, msgKeyIdentify, msgKeyIpEncrpt,
  msgKeyIpEncrptV2, msgKeyNatValueT, msgKeyRealNatValueT, msgKeyNonce,
  msgKeyRandSalt, msgKeyTransType, msgKeyType, msgKeyUserName, msgKeyVersion,
  msgKeySVersion, msgKeyPolicy, msgKeyLocalAddr, msgKeyPubAddr, msgKeyPubAddr6,
  msgKeyPortMapAddr, msgKeyError, msgKeyErrCode, msgKeyAddress, msgKeyDev,
  msgKeyClient, msgKeySID, msgKeyPid, msgKeyClientId, msgKeyAgent,
  msgKeyAgentAddr, msgKeyToken, msgKeySTUN, msgKeySeq, msgKeyPortNum,
  msgKeyCheckSpace, msgKeyIp, msgKeyPort, msgKeyReplaceHost, msgKeyReplacePort,
  msgKeySoleAgent, msgKeySoleAgentToken, msgKeyReusableAgent,
  msgKeyReusableAgentToken, msgKeyIP6, msgKeyIpType, msgKeyLockInfo,
  msgKeyClientIP, msgKeyClientPort, msgKeySvrVersion,
  msgKeyCount = msgKeySvrVersion
};

// A message body in memory: field id to text, iterated in ascending id order.
typedef std::map<int, std::string> MsgKeyMap;

// URL path ids (index into the path table of a dialect).
enum UrlPath : int {
  urlServerInfo = 1, urlDeviceSetup, urlDeviceHeartbeat, urlDeviceSetInfo,
  urlDeviceProbe, urlServerProbe, urlDeviceInfo, urlOnlineRelay, urlRelayAgent,
  urlRelayStart, urlRelayBegin, urlRelayBind, urlRelayUnbind, urlDevicePrefix,
  urlRelayChannel, urlP2pChannel, urlLocalChannel, urlTcpRelayChannel,
  urlTcpRelayClientBind, urlTcpRelayDeviceBind, urlOnlineStun, urlStunProbe,
  urlPathCount = urlStunProbe
};

// Headers whose names depend on the dialect.
enum ProductHeader : int {
  headerVersion, headerSVersion, headerTSVersion, headerPcsRequestId,
  headerToUType, headerWsse, headerHspv, headerQuicVersion
};

// Each lookup returns null when the dialect or index has no text.
const char* dialectGetToken(int protoType);
const char* dialectPostToken(int protoType);
const char* dialectUrlPath(int protoType, int path);
const char* msgKeyName(int protoType, int key);
const char* productHeaderName(int protoType, ProductHeader header);
// WSSE prefix; every ProtoType 0..3 has one.
const char* wssePrefix(int protoType);

// Fills the element name map once per process; later calls return at once.
void init_staticTable();
// Builds the element name map empty (the library's load table calls it, so
// that the map is released in its place at unload).
void prepareStaticTable();
// Field id of an element name of either dialect (exact, case-sensitive),
// 0 when the name is unknown. Fills the map first when nobody has yet.
int lookupMsgKey(const char* name, size_t length);
// Number of names in the element name map.
size_t elementNameCount();

}  // namespace Tou
}  // namespace Vornex
