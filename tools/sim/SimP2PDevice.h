// A simulated device behind NAT that the P2P server can reach: it registers
// its key with the server (path 2, kept with path 3) from one UDP socket,
// answers the "p2p-channel" requests the server forwards (checking the
// client's DevAuth and reading its local addresses), punches towards the
// client with the connection library's ICE agent on that same socket, opens
// the matching channel passively on the punched path and echoes every packet.
// A forwarded "tcprelay-channel" makes it bind the token at the TCP relay
// agent and echo the raw stream.
// The signalling side is our own (sim_core); of the library it uses only the
// punch and channel code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "ICEAgent/ICETypes.h"

#include "PTCP/P2pChannelMng.h"
#include "SharedLinkClock.h"
#include "SimHeldPunches.h"

namespace sim {

class SimTunnelDevice;
class SimWake;

struct SimP2PDeviceConfig {
  std::string serverIp;
  int serverPort = 0;
  std::string key;                 // the device key clients ask for (pid@id or id)
  std::string bindIp = "0.0.0.0";  // the device's one socket
  std::string user = "admin";      // the device login the client proves it knows
  std::string password;
  std::string version = "6.7.15";  // answered as version; non-empty: punch bytes inverted
  std::string sVersion = "1.1.0";  // 1.1.0 or newer: the fast address key
  int natValueT = 0;               // answered NatValueT and the agent's own NAT value
  int realNatValueT = 0;
  std::string policy = "p2p,udprelay";
  int transType = 0;               // answered when the client asks: 0 PTCP, 1 nolt
  std::string localAddrIv;         // empty: PELLIX_LOCALADDR_IV
  int heartbeatMs = 20000;
  bool answerLan = false;          // also answer the "local-channel" broadcast on 28591
  // An older device: "p2p-channel" without a password proof is answered (the
  // relay link's request on its empty-version road carries none).
  bool olderDevice = false;
  int channelBufferBytes = 512 * 1024;
  // Serve the tunnel (sessions to TCP servers on this host's 127.0.0.0/8)
  // over each channel instead of echoing it.
  bool serveTunnel = false;
  // false: "p2p-channel" is answered as usual but never punched, so the
  // client's P2P kind fails (the relay's road through it still punches).
  bool punchP2p = true;
  // The move of a relay tunnel to a punched P2P path. Set, each relay
  // tunnel runs on a socket and thread of its own, so that the device still
  // answers "p2p-channel" and punches meanwhile; the punched channel is
  // handed to the running relay tunnel, whose sessions the client's Resume
  // moves there. "second": the first P2P try is answered but not punched,
  // the second is; "late": the first try's punch waits until the relay
  // tunnel runs. Empty: off (one session at a time on the serving thread).
  std::string switchPunch;
  // A lab's shared link clock (tools/labclock): with switchPunch, the clock
  // is stopped as the P2P try that is punched is answered; the lab lets it
  // run while the client's checks start and go once the move is over. The
  // client's check budget then never races a loaded machine.
  std::string linkClockFile;
  // With linkClockFile, for a lab whose client reads that clock in process:
  // the device's own link time (its checks and its wait for the client's
  // channel) reads it too, and the device stops it as it answers a P2P try
  // that it punches. Both ends then start their checks at the standing
  // time, and neither check budget runs while the lab waits on the other.
  bool punchOnLinkClock = false;
  // A client's P2P try (a "p2p-channel" without PubAddr) is answered at
  // once (its relay link waits for the version and Policy in that answer),
  // but punched only once a relay tunnel of the same client (by ClientIP)
  // has carried a session: the client then runs its tunnel over the relay,
  // and the P2P success comes to it as a move. Needs linkClockFile, read by
  // the client too: the clock stops as the try is answered, so the client's
  // checks wait however long the relay takes, and the device's own checks
  // read it as well (as with punchOnLinkClock).
  bool p2pAfterRelay = false;
  // > 0: each tunnel ends itself (its Fin) right after a session's reply of
  // at least this many bytes went out (SimTunnelConfig::finAfterReplyBytes).
  uint64_t finAfterReplyBytes = 0;
  uint64_t finReplyAtMostBytes = 0;  // > 0: a longer reply ends nothing
};

class SimP2PDevice {
 public:
  // One line per event: "registered", "request", "punched", "channel", "echoed", "closed", ...
  typedef std::function<void(const std::string&)> EventSink;

  SimP2PDevice() = default;
  ~SimP2PDevice();
  SimP2PDevice(const SimP2PDevice&) = delete;
  SimP2PDevice& operator=(const SimP2PDevice&) = delete;

  // Binds in the calling thread's network namespace, registers (up to 3
  // tries, 1 s each) and starts serving; false with a reason on failure.
  bool start(const SimP2PDeviceConfig& config, const EventSink& events, std::string& error);
  void stop();
  uint64_t echoedBytes() const { return echoed_.load(); }

 private:
  // A thread of its own for one client's punch, relay bind or TCP relay
  // session (SimP2PDeviceClients.cpp).
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<int> fd{-1};  // a stream to shut down at stop (TCP relay)
  };
  // A P2P try to punch: the agent's record and the answered transport.
  struct Session {
    Vornex::DAZEzaruz::ICEConfig ice{};
    int transType = 0;
  };
  void serve();
  // The LAN socket on a thread of its own, so that a local session never
  // holds up the server's requests.
  void serveLan();
  bool registerOnce(const char* path);
  void handleDatagram(const std::string& bytes, const std::string& fromIp, int fromPort);
  void answerP2pChannel(const std::string& text);
  // The forwarded "tcprelay-channel": proof checked, 200 to the server, then
  // (one session at a time) the device's bind at the named agent and a raw
  // echo of the stream.
  void answerTcpRelay(const std::string& text);
  // `client`: the address its "tcprelay-channel" request came from.
  void tcpRelaySession(Worker& worker, const std::string& agent, const std::string& token,
                       const std::string& client);
  // Punches from the socket `pathSocket` holds (the device's own unless a
  // worker was handed it).
  bool punch(Session& session, void* pathSocket);
  // The passive channel on a path (the punched one, or the agent's), listening,
  // its callbacks signalling `wake`; null (said) when it cannot be made.
  // `path` is the socket it runs on; `linkType` is the path's kind as the
  // client names it (a channel through the relay does not probe the path's
  // size, on either side).
  Vornex::Tou::P2PChannelPtr makeChannel(const Vornex::DAZEzaruz::ConnInfo& info, int transType, int linkType,
                                         void* pathSocket, Vornex::Tou::SocketPtr& path, SimWake& wake);
  // makeChannel, then the echo or the tunnel over it until it ends.
  // `relayClient` ("IP:PORT" of its "relay-channel"; empty for any other
  // channel) marks a relay tunnel, which a punched channel may join (switch
  // mode) and whose first session lets that client's held punch go
  // (p2pAfterRelay).
  bool serveChannel(const Vornex::DAZEzaruz::ConnInfo& info, int transType, void* pathSocket,
                    const std::string& relayClient = std::string());
  static void releaseChannel(const Vornex::Tou::P2PChannelPtr& channel);
  // A nolt channel takes the descriptor it runs on and closes it when it
  // goes: the device's socket on that descriptor (socket_ or lanSocket_) is
  // bound afresh on the same address; false (said) when that fails, and the
  // socket is no longer served.
  bool renewSocket(void* pathSocket);
  // The same when a serving loop finds its descriptor closed.
  bool renewIfClosed(void* pathSocket);
  // The "local-channel" broadcast on the LAN socket: proof checked (no
  // answer otherwise, as a device ignores strangers), 200 with our CSeq
  // echoed, then the channel with the client as peer on that socket.
  void answerLocalChannel(const std::string& text, const std::string& fromIp, int fromPort);
  // The forwarded "relay-channel": proof checked, 200 to the server, the bind
  // at the named agent (path 12), then the channel with the agent as peer.
  void answerRelayChannel(const std::string& text);
  // The client's proof (DevAuth over Nonce and CreateDate) in a forwarded relay
  // request; a 403 to the server when it does not hold.
  bool relayRequestProven(const char* kind, const std::string& body, long long cseq);
  void echoOver(Vornex::Tou::CP2PChannel& channel, SimWake& wake);
  // The tunnel's device side over the channel on that path (SimTunnelDevice),
  // made with `wake`'s callbacks. A relay tunnel is found by its token while
  // it runs; with handOffWake (the shared `wake`), the channel goes to the
  // relay tunnel whose token a Resume on it carries: true when it did, and
  // the caller no longer owns it.
  bool tunnelOver(const Vornex::Tou::P2PChannelPtr& channel, const Vornex::Tou::SocketPtr& socket,
                  const Vornex::DAZEzaruz::ConnInfo& path, const char* transport, SimWake& wake,
                  const std::string& relayClient = std::string(),
                  const std::shared_ptr<SimWake>& handOffWake = nullptr);

  // Several clients at once (SimP2PDeviceClients.cpp): each punch, relay
  // bind and TCP relay session runs on a thread of its own, so a client that
  // vanished holds up nobody but its own tunnel until its silence ends.
  // Joins the workers that have ended, then runs job on a new one.
  void startWorker(const std::function<void(Worker&)>& job);
  void stopWorkers();
  // The punch of a P2P try, on a worker: the device's socket (whose address
  // the client was given) goes with it, and the serving thread binds a new
  // one and registers it, so the server forwards later requests there.
  void startPunch(const Session& session, const std::string& clientKey);
  // A worker punches for (or serves) this client now.
  bool punching(const std::string& clientKey);
  bool handOverSocket(Vornex::Tou::SocketPtr& handed);

  // Switch mode (SimP2PDeviceSwitch.cpp).
  bool switchMode() const { return !config_.switchPunch.empty(); }
  // The checks' budget of this process's ICE agents runs on the lab's link
  // clock: asked for (`--punch-on-link-clock`), or a switch lab's clock, on
  // which the client's checks for the punched try wait as long as it stands.
  bool agentOnLinkClock() const {
    return config_.punchOnLinkClock || config_.p2pAfterRelay || (switchMode() && !config_.linkClockFile.empty());
  }
  // Whether this P2P try (a request without PubAddr, counted once per
  // client) is punched now; a held one waits for runHeldPunch.
  bool punchNow(const Session& session, const std::string& body);
  // Before the answer to a P2P try (not a resend): stops the lab's link
  // clock when this try is the one punched.
  void stopLinkClockBeforePunchedTry(const std::string& body);
  // punchOnLinkClock: the clock stands from the answer of a try it punches.
  void stopLinkClockBeforeCheckedTry(const std::string& body);
  // The held punch, once the relay tunnel runs (serving thread, each pass).
  void runHeldPunch();
  // The relay's bind and tunnel on a socket and thread of their own (in
  // switch mode one at a time: the punched channel joins that one).
  // `agent`: the agent address the client's "relay-channel" request named;
  // `client`: the address that request came from (the tunnel's client).
  void startRelaySession(const std::string& agent, int transType, const std::string& client);
  void relaySession(const std::string& agent, int transType, const std::string& client);
  // Binds our key at that agent (the one the client's "relay-channel"
  // request named) from that socket (up to 3 tries while unanswered; a
  // refusal ends it).
  bool bindAtAgent(void* socket, const std::string& agent);
  // p2pAfterRelay (SimP2PDeviceAfterRelay.cpp). Serving thread: holds the
  // punch of an answered P2P try until a relay tunnel of its client carried
  // a session (false: one did, punch now); each pass lets go the held
  // punches whose relay tunnel did, and drops those held longer than the
  // client's link budget (kHeldPunchLimitMs) on the link clock.
  static constexpr uint64_t kHeldPunchLimitMs = 10000;
  bool holdPunchForRelay(const Session& session, const std::string& clientKey, const std::string& clientIp);
  void runPunchesHeldForRelay();
  // A relay tunnel's thread: its first session ran (once), and it ended.
  void relayTunnelCarried(const std::string& relayClient);
  void relayTunnelEnded(const std::string& relayClient);
  // The punched channel handed to the relay tunnel that carries the client,
  // with the socket it was punched on (the serving thread takes a fresh one).
  // False when no such tunnel runs.
  bool offerToRelayTunnel(const Vornex::DAZEzaruz::ConnInfo& info, int transType);
  bool onServingThread() const { return std::this_thread::get_id() == servingThreadId_.load(); }
  // One pass of the channel's own timers and, on the serving thread, of the
  // registration; false once the channel is down, did not connect in time,
  // or the device stops.
  bool channelAlive(Vornex::Tou::CP2PChannel& channel, bool& connected, uint64_t begun);
  // The TCP relay's bound stream as a TCP-relay channel carrying the tunnel.
  void tunnelOverStream(int fd, const std::string& agent, const std::string& client);
  bool sVersionAtLeast110() const;
  // The answered Policy names the word "p2p".
  bool policyAllowsP2p() const;
  void say(const std::string& line);
  void sendToServer(const std::string& text);

  SimP2PDeviceConfig config_;
  EventSink events_;
  void* socket_ = nullptr;  // the library's Socket (kept opaque here)
  void* lanSocket_ = nullptr;  // the same, on 0.0.0.0:28591 when answering the LAN
  int boundPort_ = 0;           // socket_'s port
  std::thread thread_;
  // Set by the serving thread itself: thread_ is assigned on the starting
  // thread while the new thread may already ask.
  std::atomic<std::thread::id> servingThreadId_{};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> echoed_{0};
  long long cseq_ = 1;
  std::atomic<uint64_t> lastBeatMs_{0};
  std::string lastClientId_;  // a resent request for the same client is only answered again
  std::string lastLanClientId_;  // the same, for the LAN thread
  std::thread lanThread_;
  std::string deviceId_;      // 8 random bytes
  std::mutex workersLock_;
  std::list<std::unique_ptr<Worker>> workers_;
  std::set<std::string> punching_;  // clients (Identify@address) a worker serves; under workersLock_
  // Switch mode: the relay tunnel that carries the client (under relayLock_;
  // the first that hears from it: a resent TCP relay request binds a token
  // of its own, whose tunnel hears nothing), whether its channel has
  // connected, the P2P tries counted and a held punch.
  std::mutex relayLock_;
  // Every relay tunnel running, by its PauseAck token (under relayLock_): a
  // punched channel whose Resume carries one joins that tunnel.
  std::map<std::string, SimTunnelDevice*> relayTunnels_;
  SimTunnelDevice* relayTunnel_ = nullptr;
  std::atomic<bool> relayTunnelConnected_{false};
  std::atomic<long long> relayTunnelBytes_{0};  // sent on it so far
  std::atomic<bool> relayBusy_{false};
  int p2pTries_ = 0;
  std::unique_ptr<Session> heldPunch_;
  uint64_t heldSinceMs_ = 0;
  std::unique_ptr<labclock::SharedLinkClock> linkClock_;  // linkClockFile, mapped at start
  // p2pAfterRelay: the punches held, by client (Identify@address; serving
  // thread only), each for at most the client's link budget on the link
  // clock, and the relay tunnels that carried a session, counted by client
  // IP while they run (under relayLock_).
  SimHeldPunches<Session> punchesHeldForRelay_{kHeldPunchLimitMs};
  std::map<std::string, int> relayTunnelsCarrying_;
};

}  // namespace sim
