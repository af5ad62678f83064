// The device side of the tunnel: the passive end of a P2P channel on a given
// loopback path, which opens a TCP connection per session request, relays
// data both ways and follows the session and channel messages. Scripts make
// it misbehave the ways the tests need.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "PTCP/P2pChannelMng.h"
#include "SimTunnelFrame.h"
#include "SimTunnelSwitch.h"
#include "SimWake.h"

namespace sim {

struct SimTunnelConfig {
  std::string transport = "ptcp";  // the channel kind: ptcp, nolt (UDP path) or tcp (accepted connection)
  std::string bindIp = "127.0.0.1";
  int peerPort = 0;         // the client's end of the path
  int bufferBytes = 0x40000;
  // TCP bytes per data message towards the client: 0 takes a session's rule
  // (MSS - 12 on nolt, 1388 elsewhere); a value caps it.
  int payloadBytes = 0;
  int noltSize = 1200;      // the nolt channel's size (its MSS is size + 28)
  int sinvCount = 0;        // answer the first N session requests "SINV"
  bool silent = false;      // answer no session request
  int answerDelayMs = 0;    // answer session requests this late
  // What the device keeps for its TCP side: per session, and all sessions
  // together. A session whose queue is full and whose server has taken
  // nothing for stallLimitMs is closed ("DISC" to the client), and at the
  // tunnel's bound the session stalled longest.
  size_t sessionQueueBytes = 1u << 20;
  size_t tunnelQueueBytes = 64u << 20;
  uint64_t stallLimitMs = 5000;
  uint64_t keepAliveMs = 5000;  // a KeepAlive on the tunnel this often
  bool record = false;      // hand every received message to the recorder
  // false: a session with a sub channel that the device ends says no
  // "DISC"; its sub channel's end alone tells the client.
  bool discWithSubChannel = true;
  // > 0: once a session's server has ended a reply of at least this many
  // bytes and all of it went on the channel, the device ends the whole
  // tunnel: the session's "DISC", then the tunnel's Fin on the main channel,
  // and its sessions closed (as on the client's Fin). A keep-alive server
  // never ends its reply: there the client's "DISC", the server having
  // nothing more for it, ends the reply (closeForClient). The transport
  // still delivers what it holds; the client ends the channel.
  uint64_t finAfterReplyBytes = 0;
  // > 0: only a reply of at most this many bytes ends the tunnel, so a test
  // picks the reply that does by its size (a longer one ends its session only).
  uint64_t finReplyAtMostBytes = 0;
  SimSwitchConfig switching;  // the move from the relay to a P2P path
};

class SimTunnelDevice {
 public:
  typedef std::function<void(const std::string& line)> LineSink;

  // wake: what the loop waits on, when its owner made the channel with
  // wake->readable() (serveAdopted); null: its own.
  explicit SimTunnelDevice(SimWake* wake = nullptr) : m_wake(wake ? wake : &m_ownWake) {}
  ~SimTunnelDevice();
  // Binds the device's end of the path; port() then tells it.
  bool bind(const SimTunnelConfig& config, std::string& error);
  int port() const { return m_port; }
  // Creates the channel (listening) and serves until stop() or "quit".
  void run(const LineSink& sink);
  // Serves over a channel its owner created (with the readable delegate of
  // the SimWake this device was made with) and made listen on `path` over
  // `socket` (no bind(); config names its transport and sizes), while
  // keepGoing() answers true (asked once a pass, at least every
  // kIdleWaitMs) and until stop(); the owner removes the channel afterwards.
  void serveAdopted(const SimTunnelConfig& config, const Vornex::Tou::P2PChannelPtr& channel,
                    const Vornex::Tou::SocketPtr& socket, const Vornex::DAZEzaruz::ConnInfo& path,
                    const LineSink& sink, const std::function<bool()>& keepGoing);
  // Thread-safe: "fin", "syn", "wrong-size", "unknown-data", "pause-read MS",
  // "resume-read" (ends a pause early), "quit".
  void command(const std::string& line);
  void stop() { command("quit"); }
  SimTunnelSwitch& switcher() { return m_switch; }
  // What the serving loop waits on (for channels made for it elsewhere).
  SimWake& wake() { return *m_wake; }
  // The longest wait of the serving loop: keepGoing, the channels' own
  // timers and the link clock's times are looked at least this often.
  static constexpr int kIdleWaitMs = 100;
  // The channel the tunnel runs on: the adopted one, or the P2P leg after a
  // move (serving thread only).
  const Vornex::Tou::P2PChannelPtr& channel() const { return m_channel; }
  // Whether a message of the client came (serving thread only): a relay
  // tunnel bound for a request the client gave up on never hears one.
  bool heardFromClient() const { return m_framesReceived > 0; }
  // Whether a session's "CONN" went out (serving thread only): the client
  // runs its sessions over this tunnel's channel.
  bool carriedASession() const { return m_sessionsOpened > 0; }
  // A Resume that this tunnel did not pause for (its token, the channel it
  // came on) is offered here: true when another tunnel took the channel,
  // which this one then no longer serves (its loop ends at once).
  typedef std::function<bool(const std::string& token, const Vornex::Tou::P2PChannelPtr& channel)> ResumeElsewhere;
  void setResumeElsewhere(const ResumeElsewhere& elsewhere) { m_resumeElsewhere = elsewhere; }

 private:
  friend class SimTunnelSwitch;
  struct Session {
    int fd = -1;
    Vornex::Tou::P2PChannelPtr sub;  // its nolt sub channel, when the Syn asked for one
    std::string toTcp;       // from the client, not yet written to TCP (from toTcpAt on)
    size_t toTcpAt = 0;
    bool refused = false;    // data for it waits in the channel: its queue is full
    uint64_t progressMs = 0;  // when TCP last took kProgressBytes, or the queue began
    size_t progressBytes = 0;
    std::string toChannel;   // a message the channel did not take yet
    size_t toChannelPayload = 0;  // the reply bytes it carries
    uint64_t sentBytes = 0;  // reply bytes the channel took
    std::string fromTcp;     // read from TCP, not yet cut into messages (from fromTcpAt on)
    size_t fromTcpAt = 0;
    bool tcpEnded = false;   // closed once toChannel and fromTcp have gone out
    bool answered = false;   // its "CONN" has gone out
    bool connecting = false;  // its TCP connect has not ended yet
    uint64_t connectDeadline = 0;
    SimSyn syn;               // the request, for the answer once connected
    bool clientEnded = false;  // the client's "DISC" came while toTcp was still unwritten
    uint64_t replyBytes = 0;   // read from TCP towards the client
  };
  struct Answer {
    uint64_t dueMs;
    uint32_t session;
    std::string message;
    bool opens = false;  // a "CONN"
  };

  void serve(const std::function<bool()>& keepGoing);
  // The readable delegate of a nolt main channel the device made itself: on
  // the channel handler's thread, while the serving loop waits, session
  // data is taken there and written to TCP (no wake-up of the loop between
  // the channel and the socket); anything else wakes the loop.
  void onChannelReadable(uint64_t now, uint32_t channelId);
  // Under m_serveLock: true when every message waiting was session data
  // that TCP took whole, so the loop has nothing to do for it.
  bool takeDataOnCallback();
  // After a pass that moved nothing: the sessions' sockets to wait for, and
  // how long the wait may last.
  void watchSessions();
  int waitMs(uint64_t now);
  // A session or an answer waits for room in that channel. PTCP says when
  // it has room (the writable delegate); the other kinds are looked at
  // again after kRoomLookMs.
  void waitForRoom(Vornex::Tou::CP2PChannel& channel);
  // The delegates of a channel this device serves.
  void watchChannel(Vornex::Tou::CP2PChannel& channel) { channel.setWritable(m_wake->writable()); }
  void closeFd(int fd);
  bool runCommands(uint64_t now);
  bool readChannel(uint64_t now);
  // Records what it reads as "<label>HEX".
  bool readFrom(Vornex::Tou::CP2PChannel& channel, const char* label, uint64_t now);
  bool pumpSessions();
  // What waits for the session's TCP side, written as far as TCP takes it.
  enum class TcpWrite { took, waits, failed };
  TcpWrite writeQueued(Session& s);
  enum class Turn { sent, waits, ended };
  Turn sendTurn(uint32_t id, Session& s);
  // A session alone in the turns on a sub channel of its own: the messages
  // its read bytes make, as many as the channel has room for (kRunMessages
  // at most), with one writev. How many went; 0 leaves it to sendTurn.
  int sendRun(uint32_t id, Session& s);
  size_t queued(const Session& s) const { return s.toTcp.size() - s.toTcpAt; }
  // Whether `bytes` more may queue for the session; a refusal is marked.
  bool mayQueue(Session& s, size_t bytes);
  void queueToTcp(Session& s, const std::string& bytes, uint64_t now);
  // The queue's front went to TCP.
  void tookToTcp(Session& s, size_t bytes, uint64_t now);
  void closeStalledSessions(uint64_t now);
  void sendKeepAlive(uint64_t now);
  void onFrame(const SimTouFrame& frame, uint64_t now);
  void onSyn(const SimTouFrame& frame, uint64_t now);
  // True when a session's connect ended (its answer is sent or queued).
  bool finishConnects(uint64_t now);
  // False when the channel did not take it (it waits for room).
  bool sendAnswer(const Answer& answer);
  void closeSession(uint32_t id, bool tellClient);
  // The client's "DISC" closes a session whose server had nothing more for
  // it (a keep-alive server waiting for the next request): its reply ended
  // there, and with finAfterReplyBytes the tunnel ends after it.
  void closeForClient(uint32_t id);
  // A reply of this size ends the tunnel with a Fin (the --fin-after-reply
  // options).
  bool replyEndsTunnel(uint64_t replyBytes) const;
  // Sends a message that must follow what waits with the answers: at once
  // when nothing waits and the channel takes it, else queued with them.
  void sendAfterAnswers(uint32_t session, const std::string& message);
  // The device ends the tunnel (finAfterReplyBytes): its Fin, its sessions closed.
  void endTunnel(uint32_t session, uint64_t replyBytes);
  bool sendRaw(const std::string& message);
  // Any channel's message, counted against the switch's quiet budget.
  bool sendCounted(Vornex::Tou::CP2PChannel& channel, const std::string& message);
  static bool sendOn(Vornex::Tou::CP2PChannel& channel, const std::string& message);
  // Sub channels (SimTunnelDeviceSub.cpp): the one a 28-byte Syn asks for,
  // opened without handshake and completed with the client's connId; null
  // when the channel refused. The answer is the 24-byte "CONN".
  Vornex::Tou::P2PChannelPtr openSubChannel(uint32_t session, const SimSyn& syn, std::string& answer);
  static void releaseChannel(const Vornex::Tou::P2PChannelPtr& channel);
  // The tunnel moved to another path (the switch's P2P leg): the open sub
  // channels migrate to it, and later ones open there.
  void movePath(const Vornex::DAZEzaruz::ConnInfo& path, const Vornex::Tou::SocketPtr& socket);
  int payloadBytes(Vornex::Tou::CP2PChannel& channel);
  bool createChannel();
  // Waits until fd is readable; false when told to quit meanwhile.
  bool waitReadable(int fd);

  // Declared first: it goes last, after every channel that signals it.
  SimWake m_ownWake;
  SimWake* m_wake;
  int m_roomWaitMs = 0;  // this pass found a sender waiting for room (0: none)
  SimTunnelConfig m_config;
  Vornex::Tou::SocketPtr m_socket;
  int m_listener = -1;  // tcp: the listening socket until the client comes
  Vornex::DAZEzaruz::ConnInfo m_path{};
  int m_port = 0;
  Vornex::Tou::P2PChannelPtr m_channel;
  LineSink m_sink;
  std::map<uint32_t, Session> m_sessions;
  std::deque<Answer> m_answers;
  std::deque<uint32_t> m_connecting;  // sessions whose TCP connect runs, in the order of their Syns
  int m_sinvLeft = 0;
  size_t m_queuedTotal = 0;       // all sessions' toTcp
  bool m_tunnelRefused = false;   // data waited at the tunnel's bound
  uint32_t m_lastServed = 0;      // the session that sent towards the client last
  uint64_t m_lastKeepAliveMs = 0;
  uint64_t m_framesReceived = 0;
  uint64_t m_sessionsOpened = 0;  // "CONN"s sent
  bool m_finSent = false;         // the device ended the tunnel
  ResumeElsewhere m_resumeElsewhere;
  bool m_handedOff = false;  // the channel went to another tunnel
  uint64_t m_pausedUntil = 0;
  // Held by the serving loop through each pass (not while it waits), and by
  // a channel callback that takes data (onChannelReadable, which only tries
  // it, so a callback never waits for a pass). Guards everything above.
  std::mutex m_serveLock;
  bool m_serving = false;  // between the start and the end of serve()
  // The channel whose callback is onChannelReadable: data is taken there
  // only while it is still the tunnel's channel.
  Vornex::Tou::CP2PChannel* m_callbackChannel = nullptr;
  std::mutex m_commandLock;
  std::deque<std::string> m_commands;
  SimTunnelSwitch m_switch{*this};
};

}  // namespace sim
