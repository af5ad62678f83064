// The signalling client of one link: writes requests over the link's UDP
// socket (to the P2P server) or its connected TCP stream (to a relay agent),
// receives answers without blocking and queues them for the link's state
// machine, which pops them on its next tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "Infra3/Mutex.h"
#include "Memory/SharedPtr.h"
#include "Net/Socket.h"
#include "P2PSDK/LinkRecords.h"
#include "P2PSDK/SignalStreamReader.h"
#include "P2PSDK/StaticTable.h"

namespace Vornex {
namespace Tou {

// A request of the channel client (and of the P2P client's asynchronous
// requests).
struct P2PMessage {
  uint32_t cseq = 0;      // 0: a number is drawn when the text is made
  std::string path;       // last URL part, or the whole URL when sub is empty
  std::string sub;        // device id
  std::string requestId;  // sent as the pcs-request-id header
  MsgKeyMap body;
};

// A queued answer.
struct SignalResponse {
  uint32_t cseq = 0;
  uint32_t status = 0;
  std::string reason;
  std::string requestId;  // filled by recvResponseFrom only
  std::string date;       // the Date of a 401 answer that carries one
  MsgKeyMap body;
};

// Reads one answer text into `response` (CSeq, status, reason, the XML body;
// the pcs-request-id and the Date of a 401 as well, for the caller to keep
// or not). False when the text is not a complete message.
bool readSignalResponse(const char* text, int length, int protoType, SignalResponse& response);

// The text of a request message: URL ("/<device word>/<sub>/<path>", or the
// path alone), CSeq (drawn when 0 and stored in `message`), WSSE with the
// given clock offset, body. False when a field does not fit.
bool buildP2PMessageText(const P2PServerInfo& server, P2PMessage& message, bool useWsse,
                         int kind, int protoType, int offsetSeconds, std::string& text);
// For a 401 answer with a Date: the offset (local clock minus the server's)
// into `offset`, and the process-wide offset updated. Nothing otherwise.
void learnServerDate(const SignalResponse& response, int& offset);

class CP2PSDKChannelClient {
 public:
  // Answers kept at most; one more pushes out the oldest.
  enum : int { maxQueuedAnswers = 64, rememberedDestinations = 8 };

  CP2PSDKChannelClient(Memory::SharedPtr<DAZEzaruz::Socket> socket, int protoType);
  ~CP2PSDKChannelClient();
  CP2PSDKChannelClient(const CP2PSDKChannelClient&) = delete;
  CP2PSDKChannelClient& operator=(const CP2PSDKChannelClient&) = delete;

  // The request text: URL, CSeq (drawn when 0 and stored in `message`), WSSE
  // with this client's clock offset, body.
  bool generateRequest(const P2PServerInfo& server, P2PMessage& message, bool useWsse, int kind,
                       std::string& text);
  // One datagram to the server record's address.
  bool sendRequest(const P2PServerInfo& server, P2PMessage& message, bool useWsse);
  // Over the connected stream socket; true only when all bytes went out.
  bool sendTcpRequest(const P2PServerInfo& server, P2PMessage& message, bool useWsse);

  // One non-blocking datagram receive; an answer from one of the last 8
  // destinations is queued, a 401 with a Date moves the clock offsets.
  void recvResponse();
  // The same for any sender (LAN broadcasts), which it hands back; no 401
  // handling. True when an answer was queued.
  bool recvResponseFrom(DAZEzaruz::Address& from);
  // One non-blocking stream read; every answer it completes is queued.
  void recvTcpResponse();
  // The oldest answer; false when none is queued.
  bool popResponse(SignalResponse& response);

  int getTimeOffset() const { return timeOffset_; }
  // Answers pushed out of the full queue, and datagrams dropped for their
  // sender, since construction.
  uint64_t overflowCount() const { return overflowed_.load(); }
  uint64_t foreignDropCount() const { return foreignDropped_.load(); }

 private:
  // The text of a request whose kind depends on whether it has a body.
  bool requestText(const P2PServerInfo& server, P2PMessage& message, bool useWsse,
                   int kindWithoutBody, int kindWithBody, std::string& text);
  void queueAnswer(SignalResponse&& response);
  void rememberDestination(const DAZEzaruz::Address& to);
  bool isRememberedSender(DAZEzaruz::Address& from);

  Memory::SharedPtr<DAZEzaruz::Socket> socket_;
  int protoType_;
  int timeOffset_ = 0;
  CSignalStreamReader stream_;
  std::deque<std::string> destinations_;  // "ip:port", newest last

  Infra::CMutex queueLock_;
  std::deque<SignalResponse> queue_;
  std::atomic<uint64_t> overflowed_{0};
  std::atomic<uint64_t> foreignDropped_{0};
};

}  // namespace Tou
}  // namespace Vornex
