// The device's side of moving a tunnel from the relay to a P2P path. The
// client pauses the tunnel on the relay channel (Pause); the device answers
// PauseAck with this tunnel's 4-byte token and holds its data. A Resume with
// that token on a new channel moves the tunnel's sessions there (ResumeAck
// on it); a Resume on the relay resumes there (ResumeAck on the relay);
// ResumeSuccess on the channel that stays drops the other one. Scripts make
// the device misbehave the ways the client's time-outs need.
//
// Lives inside SimTunnelDevice and runs on its serving thread; only
// offerChannel and the device's command queue are called from others.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "PTCP/P2pChannelMng.h"
#include "SimTunnelFrame.h"

namespace sim {

class SimTunnelDevice;

struct SimSwitchConfig {
  // The P2P leg on loopback: the client's UDP port of its switch channel
  // (0: no leg of our own; a channel may still be offered).
  int legPeerPort = 0;
  std::string legTransport;  // ptcp or nolt; empty: the main channel's (ptcp under tcp)
  std::string token;         // 4 bytes; empty: random, per tunnel
  bool silentAfterPause = false;        // no PauseAck
  bool silentAfterP2PResume = false;    // no ResumeAck on the new channel
  bool silentAfterRelayResume = false;  // no ResumeAck on the relay
  bool wrongToken = false;  // expects another token than the one it hands out
  long long quietAfterBytes = -1;  // no frame at all once this many bytes went out (-1: never)
};

// simdevice --tunnel options of the switch: flags without a value, then
// options with one; false when the option is none of them.
bool simSwitchFlag(const std::string& option, SimSwitchConfig& config);
bool simSwitchOption(const std::string& option, const std::string& value, SimSwitchConfig& config);
extern const char kSimSwitchUsage[];

class SimTunnelSwitch {
 public:
  explicit SimTunnelSwitch(SimTunnelDevice& device) : m_device(device) {}
  ~SimTunnelSwitch();
  SimTunnelSwitch(const SimTunnelSwitch&) = delete;
  SimTunnelSwitch& operator=(const SimTunnelSwitch&) = delete;

  // Binds the P2P leg's socket when one is configured.
  bool bind(const SimSwitchConfig& config, const std::string& bindIp, std::string& error);
  int legPort() const { return m_legPort; }
  // Messages the relay still brought once the tunnel had moved to the leg
  // (any thread).
  int relayMessagesAfterMove() const { return m_relayAfterMove.load(); }
  const std::string& token() const { return m_token; }
  // The P2P leg as the serving loop last saw it (any thread, for failure
  // messages): its channel state (-1: no leg) and its channel's transport
  // handle (the noltfd of a nolt leg; -1: none).
  int legState() const { return m_legState.load(); }
  int legTransportFd() const { return m_legFd.load(); }

  // A connected channel to take as the P2P leg (any thread). `keep` lives as
  // long as the channel does (what its callbacks signal); a `resume` token
  // is a Resume that already came on it, answered once the leg is taken.
  void offerChannel(const Vornex::Tou::P2PChannelPtr& channel, const std::shared_ptr<void>& keep = nullptr,
                    const std::string& resume = std::string());

  // One pass of the serving loop: keeps the leg listening, reads it and the
  // channel left behind by a move; true when it read something.
  bool poll(uint64_t now);
  // A ResumeAck waits for the leg to connect, which no callback tells.
  bool waitsForLeg() const { return m_legAckDue; }
  // A message of the main channel: true when it was one of the switch's.
  bool onMainFrame(const SimTouFrame& frame);
  // "pause-ack", "resume-ack", "resume-ack-relay", "flood N [SEED]",
  // "quiet-after N": true when the line was one of these.
  bool command(const std::string& line);
  // Data towards the client waits while the tunnel is paused.
  bool holdsData() const { return m_paused; }
  // Counts an outgoing message against the quiet budget; false: not sent.
  bool mayWrite(size_t bytes);
  // The quiet script has silenced the device.
  bool quiet() const { return m_quietSaid; }
  void wrote(size_t bytes) { m_sentBytes += static_cast<long long>(bytes); }
  // Bytes the device has sent on the tunnel so far (serving thread only).
  long long sentBytes() const { return m_sentBytes; }
  // Whether the tunnel moved to the P2P leg, and the bytes it sent there
  // since (serving thread only).
  bool moved() const { return m_moved; }
  long long sentSinceMove() const { return m_moved ? m_sentBytes - m_sentAtMove : 0; }

 private:
  bool legReady();
  bool readLeg(uint64_t now);
  bool readLeftBehind();
  void onResume(const SimTouFrame& frame, bool onLeg);
  void dropOther(Vornex::Tou::P2PChannelPtr& channel, const char* what);
  bool sendOn(Vornex::Tou::CP2PChannel& channel, const std::string& message);
  void flood(int count, unsigned seed);

  SimTunnelDevice& m_device;
  SimSwitchConfig m_config;
  std::string m_token;
  bool m_paused = false;
  bool m_moved = false;
  long long m_sentBytes = 0;
  long long m_sentAtMove = 0;
  bool m_quietSaid = false;
  bool m_legAckDue = false;
  std::atomic<int> m_legState{-1};
  std::atomic<int> m_legFd{-1};
  bool m_legConnectedSaid = false;
  std::atomic<int> m_relayAfterMove{0};  // "resume-ack-leg" waits for the leg
  // The P2P leg until it is adopted, and the relay once it is left behind.
  Vornex::Tou::SocketPtr m_legSocket;
  Vornex::DAZEzaruz::ConnInfo m_legPath{};
  int m_legPort = 0;
  Vornex::Tou::P2PChannelPtr m_leg;
  Vornex::Tou::P2PChannelPtr m_leftBehind;
  std::mutex m_offerLock;
  Vornex::Tou::P2PChannelPtr m_offered;
  std::shared_ptr<void> m_offeredKeep;
  std::string m_offeredResume;
  // What the taken leg's callbacks signal, kept until the tunnel goes (the
  // leg may become its main channel); and its Resume still to answer.
  std::shared_ptr<void> m_legKeep;
  std::string m_legResume;
};

}  // namespace sim
