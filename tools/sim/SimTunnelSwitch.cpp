/*
 * Answers the client's pause and resume messages and moves the device from its relay channel to a
 * P2P leg. bind comes first, as it settles the token and the leg's socket; each poll then readies
 * the leg, reads it and drains a relay left behind. Main channel messages enter through
 * onMainFrame and leg messages through readLeg, and both lead to onResume, which checks the token
 * and swaps the device's main channel. Pause state and byte counts are plain fields of the serving
 * thread, while an offered channel crosses threads under m_offerLock. Flags and commands can
 * withhold answers or send extra ones.
 */
#include "SimTunnelSwitch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Infra3/Time.h"
#include "Memory/Packet.h"
#include "Net/Address.h"
#include "P2PSDK/LinkRecords.h"
#include "SimTunnelDevice.h"

namespace sim {

namespace {

using Vornex::Tou::P2PChannelPtr;

Vornex::Memory::CPacket packetOf(const std::string& bytes) {
  Vornex::Memory::CPacket packet(bytes.size(), 0);
  if (packet.valid()) memcpy(packet.getBuffer(), bytes.data(), bytes.size());
  return packet;
}

bool connected(const P2PChannelPtr& channel) {
  return channel && channel->getState() == Vornex::Tou::ptcpChannelStateConnSuccess;
}

// The channel must not be null; unlike connected, this does not check.
bool broken(const P2PChannelPtr& channel) {
  const int state = channel->getState();
  return state == Vornex::Tou::ptcpChannelStateConnFail || state == Vornex::Tou::ptcpChannelStateDisconnect;
}

// Stops the timer, takes the channel out of the manager and clears the caller's pointer, so a
// second call does nothing. Use it only for a channel nobody else still serves.
void release(P2PChannelPtr& channel) {
  if (!channel) return;
  channel->stopRecvTimer();
  Vornex::Tou::CP2pChannelMng::removeChannel(channel);
  channel.reset();
}

// "01020304" -> 4 bytes; anything else -> empty (a random token).
std::string tokenOfHex(const std::string& hex) {
  std::string out;
  // The size test sits in the loop condition, so a text of any other length skips the loop and
  // gives the empty string, for which bind draws a random token.
  for (size_t i = 0; hex.size() == 8 && i < 8; i += 2) {
    unsigned byte = 0;
    if (std::sscanf(hex.c_str() + i, "%2x", &byte) != 1) return "";
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

}  // namespace

// runTunnelDevice prints this after its own usage text when an option matches nothing.
const char kSimSwitchUsage[] =
    "  --switch-port N   the client's UDP port of its switch channel; prints \"switch IP:PORT\"\n"
    "  --switch-transport ptcp|nolt   the P2P leg's channel kind\n"
    "  --switch-token HEX             the PauseAck token (8 hex digits; default random)\n"
    "  --silent-after-pause | --silent-after-p2p-resume | --silent-after-relay-resume\n"
    "  --wrong-token     take the client's Resume as carrying a wrong token\n"
    "  --quiet-after N   send no message at all once N bytes went out\n"
    "  stdin: pause-ack, resume-ack-relay, resume-ack-leg, flood N [SEED], quiet-after N\n";

// False tells runTunnelDevice to go on and treat the option as one that takes a value.
bool simSwitchFlag(const std::string& option, SimSwitchConfig& config) {
  if (option == "--silent-after-pause") config.silentAfterPause = true;
  else if (option == "--silent-after-p2p-resume") config.silentAfterP2PResume = true;
  else if (option == "--silent-after-relay-resume") config.silentAfterRelayResume = true;
  else if (option == "--wrong-token") config.wrongToken = true;
  else return false;
  return true;
}

bool simSwitchOption(const std::string& option, const std::string& value, SimSwitchConfig& config) {
  if (option == "--switch-port") config.legPeerPort = std::atoi(value.c_str());
  else if (option == "--switch-transport") config.legTransport = value;
  else if (option == "--switch-token") config.token = tokenOfHex(value);
  else if (option == "--quiet-after") config.quietAfterBytes = std::atoll(value.c_str());
  else return false;
  return true;
}

// Only the offered channel needs the lock, because offerChannel can be called from any thread; the
// other two belong to the serving thread.
SimTunnelSwitch::~SimTunnelSwitch() {
  release(m_leg);
  release(m_leftBehind);
  std::lock_guard<std::mutex> guard(m_offerLock);
  release(m_offered);
}

bool SimTunnelSwitch::bind(const SimSwitchConfig& config, const std::string& bindIp, std::string& error) {
  m_config = config;
  m_token = config.token;
  if (m_token.size() != 4) {
    std::random_device random;
    m_token.clear();
    for (int i = 0; i < 4; ++i) m_token.push_back(static_cast<char>(random() & 0xFF));
  }
  // With no peer port there is no socket and no leg of our own, which is still a success: the
  // token is ready and a channel can be offered later.
  if (config.legPeerPort <= 0) return true;
  m_legSocket = Vornex::Tou::SocketPtr(new Vornex::DAZEzaruz::Socket(1));
  Vornex::DAZEzaruz::Address local(bindIp.c_str(), 0);
  if (m_legSocket->bind(local) != 0) {
    error = "cannot bind the switch leg on " + bindIp;
    return false;
  }
  // The address was made with port 0, so the real port can be read only after the bind.
  m_legPort = local.getPort();
  m_legPath.fd = m_legSocket->getFd();
  snprintf(m_legPath.local.ip, sizeof m_legPath.local.ip, "%s", bindIp.c_str());
  m_legPath.local.port = m_legPort;
  snprintf(m_legPath.remote.ip, sizeof m_legPath.remote.ip, "%s", "127.0.0.1");
  m_legPath.remote.port = config.legPeerPort;
  return true;
}

void SimTunnelSwitch::offerChannel(const P2PChannelPtr& channel, const std::shared_ptr<void>& keep,
                                   const std::string& resume) {
  {
    std::lock_guard<std::mutex> guard(m_offerLock);
    // An earlier offer that was not yet taken is closed and replaced, so at most one waits.
    release(m_offered);
    m_offered = channel;
    m_offeredKeep = keep;
    m_offeredResume = resume;
  }
  // Signalled after the lock is dropped, so the woken serving thread can take the offer without
  // waiting for this one.
  m_device.wake().signal();
}

// Our own leg listens until it is taken, however late the client comes:
// it has no connect time-out of its own (the client times its connect). A
// PTCP leg that broke listens again on its socket; a nolt leg does not, as
// nolt closes the socket it was given once its last connection on it goes.
bool SimTunnelSwitch::legReady() {
  {
    std::lock_guard<std::mutex> guard(m_offerLock);
    if (m_offered) {
      // The old leg is closed before m_legKeep is replaced, since its callbacks may still signal
      // what m_legKeep holds.
      release(m_leg);
      m_leg = m_offered;
      m_offered.reset();
      if (m_offeredKeep) m_legKeep = m_offeredKeep;
      m_offeredKeep.reset();
      m_legResume = m_offeredResume;
      m_offeredResume.clear();
      m_device.watchChannel(*m_leg);
      return true;
    }
  }
  // After a move, or without a socket, no new leg is made; only an offered channel that was taken
  // can be here.
  if (m_moved || !m_legSocket) return static_cast<bool>(m_leg);
  if (m_leg && !broken(m_leg)) return true;
  using namespace Vornex::Tou;
  std::string transport = m_config.legTransport;
  // An unset kind follows the main channel, so "nolt" gives nolt, while "ptcp" and "tcp" both give
  // ptcp.
  if (transport.empty()) transport = m_device.m_config.transport == "nolt" ? "nolt" : "ptcp";
  const bool nolt = transport == "nolt";
  if (m_leg && nolt) {
    release(m_leg);
    // Without the socket, later passes return early above, so the closing is reported once.
    m_legSocket.reset();
    m_device.m_sink("p2p leg closed");
    return false;
  }
  // The broken channel must go before a new one is made on the same socket.
  release(m_leg);
  const int size = m_device.m_config.bufferBytes;
  CP2pChannelMng::create(m_leg, 0, size, size, m_device.wake().readable(), &m_legPath, m_legSocket, "sim@device",
                         linkThroughP2P, nolt ? m_device.m_config.noltSize : 0, nolt ? transTypeNolt : transTypePtcp,
                         "sim", "1.0.0", 0, true, 0);
  if (m_leg) m_device.watchChannel(*m_leg);
  if (m_leg && m_leg->listen()) {
    if (m_device.m_config.record) m_device.m_sink("p2p leg listening");
    return true;
  }
  // A leg that could not listen is dropped, so the next pass starts again from nothing.
  release(m_leg);
  return false;
}

bool SimTunnelSwitch::poll(uint64_t now) {
  bool read = false;
  const bool ready = legReady();
  // Copies for legState and legTransportFd, which other threads may call; they must not touch
  // m_leg itself.
  m_legState = m_leg ? m_leg->getState() : -1;
  m_legFd = m_leg ? m_leg->getFd() : -1;
  if (ready && connected(m_leg) && !m_legConnectedSaid && m_device.m_config.record) {
    m_legConnectedSaid = true;
    m_device.m_sink("p2p leg connected");
  }
  if (ready) {
    // The flag falls only after a successful send, so a refused ResumeAck is tried again on the
    // next pass.
    if (m_legAckDue && connected(m_leg) && sendOn(*m_leg, simTouWrite(simTouResumeAck, 0, 0, m_token)))
      m_legAckDue = false;
    // The Resume that came on the channel before it was handed to us.
    if (!m_legResume.empty() && connected(m_leg)) {
      SimTouFrame resume;
      resume.type = simTouResume;
      resume.body = m_legResume;
      // Cleared before it is handled, so the token is answered once whatever onResume decides.
      m_legResume.clear();
      onResume(resume, true);
      read = true;
    }
    // readLeg stands first so that it runs even when a stored Resume already set read; the return
    // below does the same for the relay.
    read = readLeg(now) || read;
  }
  return readLeftBehind() || read;
}

// Takes at most 64 messages a pass, so a busy leg cannot keep the serving loop from its other
// work. m_leg is tested every round because a Resume that is accepted clears it.
bool SimTunnelSwitch::readLeg(uint64_t now) {
  (void)now;
  bool read = false;
  Vornex::Memory::CPacket packet;
  // The Resume comes first; after it the leg is the device's main channel.
  for (int n = 0; n < 64 && m_leg && connected(m_leg); ++n) {
    const int rc = m_leg->recv(packet);
    if (rc <= 0) break;
    const std::string bytes(reinterpret_cast<const char*>(packet.getBuffer()), packet.size());
    // The bytes are copied and the message popped before it is handled, as onResume may reset
    // m_leg.
    m_leg->popRecv();
    read = true;
    if (m_device.m_config.record) m_device.m_sink("leg frame " + simHex(bytes));
    SimTouFrame frame;
    if (!simTouParse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), frame)) continue;
    if (frame.type == simTouResume)
      onResume(frame, true);
    else
      m_device.onFrame(frame, Vornex::Infra::monotonicMilliseconds());
  }
  return read;
}

// The relay after a move: what the client sent before its Pause is still
// delivered; the channel goes with the ResumeSuccess.
bool SimTunnelSwitch::readLeftBehind() {
  bool read = false;
  Vornex::Memory::CPacket packet;
  for (int n = 0; n < 64 && m_leftBehind; ++n) {
    if (m_leftBehind->recv(packet) <= 0) break;
    const std::string bytes(reinterpret_cast<const char*>(packet.getBuffer()), packet.size());
    m_leftBehind->popRecv();
    read = true;
    // Counted before parsing, so a malformed message counts too.
    ++m_relayAfterMove;
    if (m_device.m_config.record) m_device.m_sink("relay frame " + simHex(bytes));
    SimTouFrame frame;
    if (simTouParse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), frame))
      m_device.onFrame(frame, Vornex::Infra::monotonicMilliseconds());
  }
  return read;
}

// False leaves the message to the caller. A Pause holds data from here on even when the script
// keeps the PauseAck back.
bool SimTunnelSwitch::onMainFrame(const SimTouFrame& frame) {
  switch (frame.type) {
    case simTouPause:
      m_paused = true;
      if (m_config.silentAfterPause) {
        m_device.m_sink("pause (silent)");
        return true;
      }
      m_device.sendRaw(simTouWrite(simTouPauseAck, 0, 0, m_token));
      m_device.m_sink("pause token " + simHex(m_token));
      return true;
    case simTouResume:
      onResume(frame, false);
      return true;
    case simTouResumeSuccess:
      m_device.m_sink("resume success");
      if (m_moved)
        dropOther(m_leftBehind, "relay");
      else
        dropOther(m_leg, "p2p");
      return true;
    default:
      return false;
  }
}

// Takes a Resume from either channel. It counts only while paused and with the expected token; a
// refused one leaves the pause in place, so a later correct Resume still works.
void SimTunnelSwitch::onResume(const SimTouFrame& frame, bool onLeg) {
  std::string expected = m_token;
  // Flipping bits of the first byte always gives a different token: 01020304 becomes 5b020304, so
  // the token handed out in the PauseAck is refused.
  if (m_config.wrongToken) expected[0] = static_cast<char>(expected[0] ^ 0x5A);
  if (!m_paused) {
    // The punched channel of a client whose relay tunnel took the Pause:
    // that tunnel answers it.
    if (!onLeg && m_device.m_resumeElsewhere && m_device.m_resumeElsewhere(frame.body, m_device.m_channel)) {
      m_device.m_handedOff = true;
      return;
    }
    m_device.m_sink(std::string("resume out of turn on ") + (onLeg ? "p2p" : "relay"));
    return;
  }
  if (frame.body != expected) {
    m_device.m_sink("resume wrong token " + simHex(frame.body));
    return;
  }
  if (onLeg) {
    if (m_config.silentAfterP2PResume) {
      m_device.m_sink("resume p2p (silent)");
      // Returns before anything is swapped, so the tunnel stays paused on the relay and the client
      // can still resume there.
      return;
    }
    // The tunnel's sessions now live on the leg; the relay stays readable
    // until the client confirms.
    m_leftBehind = m_device.m_channel;
    // The swap comes before the ResumeAck below, so that the answer goes out on the leg.
    m_device.m_channel = m_leg;
    Vornex::DAZEzaruz::ConnInfo legPath{};
    m_leg->getConnInfo(legPath);
    // An offered channel's socket belongs to whoever offered it.
    Vornex::Tou::SocketPtr legSocket = m_legSocket && m_legSocket->getFd() == legPath.fd
                                           ? m_legSocket
                                           : Vornex::Tou::SocketPtr(new Vornex::DAZEzaruz::Socket(legPath.fd, false));
    // Migrates the sessions' open sub channels and stores the path and socket with which
    // openSubChannel makes later ones.
    m_device.movePath(legPath, legSocket);
    // Only this pointer is dropped. Calling release here would close the channel that is now the
    // device's main one.
    m_leg.reset();
    m_moved = true;
    m_paused = false;
    // The mark from which sentSinceMove counts, taken before the ResumeAck goes out.
    m_sentAtMove = m_sentBytes;
    m_device.sendRaw(simTouWrite(simTouResumeAck, 0, 0, frame.body));
    m_device.m_sink("resume p2p");
    return;
  }
  if (m_config.silentAfterRelayResume) {
    m_device.m_sink("resume relay (silent)");
    return;
  }
  // Only now may data flow again; the silent case above leaves it held.
  m_paused = false;
  m_device.sendRaw(simTouWrite(simTouResumeAck, 0, 0, frame.body));
  m_device.m_sink("resume relay");
}

void SimTunnelSwitch::dropOther(P2PChannelPtr& channel, const char* what) {
  if (!channel) return;
  release(channel);
  // With the socket gone, legReady makes no further leg of its own.
  if (std::strcmp(what, "p2p") == 0) m_legSocket.reset();  // no second leg for this tunnel
  m_device.m_sink(std::string("dropped ") + what);
}

// The size is added to the budget only when the channel took the message, so a retry is not
// counted twice.
bool SimTunnelSwitch::sendOn(Vornex::Tou::CP2PChannel& channel, const std::string& message) {
  if (!mayWrite(message.size())) return false;
  Vornex::Memory::CPacket packet = packetOf(message);
  const bool sent = channel.send(packet) > 0;
  if (sent) wrote(message.size());
  return sent;
}

bool SimTunnelSwitch::command(const std::string& line) {
  if (line == "pause-ack") {
    m_device.sendRaw(simTouWrite(simTouPauseAck, 0, 0, m_token));
  } else if (line == "resume-ack-relay") {
    m_device.sendRaw(simTouWrite(simTouResumeAck, 0, 0, m_token));
  } else if (line == "resume-ack-leg") {
    m_legAckDue = true;  // goes out once the leg is connected
  } else if (line.compare(0, 6, "flood ") == 0) {
    unsigned count = 0, seed = 1;
    // The count is required; a missing seed stays 1.
    if (std::sscanf(line.c_str() + 6, "%u %u", &count, &seed) < 1) return false;
    flood(static_cast<int>(count), seed);
  } else if (line.compare(0, 12, "quiet-after ") == 0) {
    // The number counts from now: with 500 bytes sent, "quiet-after 100" sets the limit at 600.
    // The command line option counts from the start.
    m_config.quietAfterBytes = m_sentBytes + std::stoll(line.substr(12));
  } else {
    return false;
  }
  return true;
}

bool SimTunnelSwitch::mayWrite(size_t bytes) {
  // A message must fit whole. With a limit of 100 and 90 bytes sent, 10 more may go and 11 may
  // not. A negative limit means none.
  if (m_config.quietAfterBytes < 0 || m_sentBytes + static_cast<long long>(bytes) <= m_config.quietAfterBytes)
    return true;
  if (!m_quietSaid) m_device.m_sink("quiet after " + std::to_string(m_sentBytes) + " bytes");
  m_quietSaid = true;
  return false;
}

// Random and mutated messages: random bytes, any type with any length, and
// good data or acknowledgement messages with a few bytes changed.
void SimTunnelSwitch::flood(int count, unsigned seed) {
  // The same seed draws the same sequence of numbers, so a run can be repeated.
  std::mt19937 random(seed);
  // A live session's id, when there is one, lets part of the messages reach a real session;
  // otherwise a fixed id stands in.
  uint32_t session = m_device.m_sessions.empty() ? 0x01020304 : m_device.m_sessions.begin()->first;
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    std::string message;
    switch (random() % 3) {
      case 0:
        for (unsigned n = 1 + random() % 40; n > 0; --n) message.push_back(static_cast<char>(random()));
        break;
      case 1: {
        std::string body;
        for (unsigned n = random() % 64; n > 0; --n) body.push_back(static_cast<char>(random()));
        // Types run from 0 to 15, including those simTouFrameSize refuses. Session and length are
        // each right about half the time, so both the size check and the handling behind it are
        // exercised.
        message = simTouWrite(static_cast<int>(random() % 16), random() % 2 ? session : random(),
                              static_cast<uint16_t>(random() % 2 ? body.size() : random()), body);
        break;
      }
      default:
        message = random() % 2 ? simTouDataMessage(session, std::string(1 + random() % 100, 'x'))
                               : simTouAckMessage(session, "CONN");
        // One to three bytes are overwritten in place, so the size stays while header or body may
        // change.
        for (unsigned n = 1 + random() % 3; n > 0; --n)
          message[random() % message.size()] = static_cast<char>(random());
        break;
    }
    // A full channel gets a moment; what it still refuses is left out.
    for (int wait = 0; wait < 200 && mayWrite(message.size()) && !m_device.sendRaw(message); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++sent;
  }
  m_device.m_sink("flooded " + std::to_string(sent));
}

}  // namespace sim
