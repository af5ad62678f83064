/*
 * Runs one STUN binding at a time as a small state machine. setConfig stores the socket and
 * server, sendBindingRequest moves the state to binding, and from then on heartbeat does the work,
 * called either by the event driver or by the loop of the synchronous path. Each tick may send a
 * request and drains waiting datagrams; a later tick sees the final state, calls the handler and
 * returns the client to idle. The lock covers the state changes, while the configuration is read
 * without it because setConfig is refused during a binding.
 */
#include "StunClient/StunClient.h"

#include <cstring>

#include "Infra3/Thread.h"
#include "Infra3/Time.h"
#include "Net/NetLog.h"

namespace Vornex {
namespace DAZEzaruz {

namespace {

const int kMaxTimeoutMs = 10000;
const int kTickMs = 10;
const int kQuitWaitSteps = 300;
const int kReceiveBufferSize = 2048;
// Datagrams read in one tick at most, so a flood cannot hold the tick.
const int kMaxDatagramsPerTick = 64;
const char kSoftware[] = "stunclient";

}  // namespace

bool IStunClient::setConfig(const Tou::StunConfig&)
{
    Component::setComponentError(Component::componentNotImplemented);
    return false;
}

bool IStunClient::sendBindingRequest()
{
    Component::setComponentError(Component::componentNotImplemented);
    return false;
}

CStunClient::CStunClient()
    : m_link(new CSCLink()),
      m_state(stateIdle),
      m_lastSend(0),
      m_start(0),
      m_driver(new CNATEventDriver()),
      m_clock(&Infra::monotonicMilliseconds),
      m_requestCount(0)
{
    std::memset(&m_result, 0, sizeof m_result);
    std::memset(m_requestIds, 0, sizeof m_requestIds);
}

CStunClient::~CStunClient()
{
    int step = 0;
    // The enum order matters: every state from stateBinding upwards means that a binding still
    // runs or still has to report. The wait is bounded at 300 steps of 10 ms, about 3 seconds,
    // which is shorter than the longest binding.
    while (getState() >= stateBinding && step < kQuitWaitSteps) {
        Infra::CThread::sleep(kTickMs);
        ++step;
    }
    if (getState() >= stateBinding) {
        DAZ_LOG(kNetLogWarn, "stun client not finish[%d] when quit\n", getState());
    }
    // The attached tick handler refers to this object, so the driver is stopped before the members
    // are destroyed.
    m_driver->stop();
    DAZ_LOG(kNetLogInfo, "CStunClient::~CStunClient()[%p] !!!\n", static_cast<void*>(this));
}

void CStunClient::destroy()
{
    delete this;
}

bool CStunClient::getVersion(Infra::VersionInfo& info)
{
    info.set("StunClient", 1, 1, 1, "$Version$", "Oct 24 2025");
    return true;
}

// Takes no lock, so set the clock before a binding starts.
void CStunClient::setClock(std::function<uint64_t()> clock)
{
    m_clock = std::move(clock);
}

int CStunClient::getState()
{
    Infra::CMutexGuard guard(m_lock);
    return m_state;
}

void CStunClient::setState(int state)
{
    Infra::CMutexGuard guard(m_lock);
    m_state = state;
}

bool CStunClient::setConfig(const Tou::StunConfig& config)
{
    Infra::CMutexGuard guard(m_lock);
    // A running tick uses the socket, server address and configuration without the lock, so none
    // of them may change until the client is idle again.
    if (m_state >= stateBinding) {
        DAZ_LOG(kNetLogError, "StunClient is on binding!\n");
        return false;
    }
    if (config.fd == 0) {
        DAZ_LOG(kNetLogError, "CStunClient::setConfig fd is error!\n");
        return false;
    }
    m_socket = Memory::SharedPtr<Socket>(new Socket(config.fd, false));
    m_socket->setConnected(true);

    std::memcpy(m_config.serverIp, config.serverIp, sizeof m_config.serverIp);
    // The whole array is copied, so the last byte is forced to zero in case the caller's text
    // fills it.
    m_config.serverIp[sizeof m_config.serverIp - 1] = '\0';
    m_config.serverPort = config.serverPort;
    m_server = Address(m_config.serverIp, static_cast<unsigned short>(config.serverPort));
    m_config.fd = config.fd;
    m_config.async = config.async;
    // The unsigned comparison also catches negative values: -1 becomes a huge number and is stored
    // as 10000.
    m_config.timeoutMs = static_cast<unsigned>(config.timeoutMs) > static_cast<unsigned>(kMaxTimeoutMs)
                             ? kMaxTimeoutMs
                             : config.timeoutMs;
    m_config.handler = config.handler;
    m_config.user = config.user;
    m_config.invert = config.invert;
    m_state = stateConfigured;
    return true;
}

// True means the binding was started in asynchronous mode, but that an address was obtained in
// synchronous mode. A finished client is idle and keeps its configuration, so it can be run again
// without another setConfig.
bool CStunClient::sendBindingRequest()
{
    {
        Infra::CMutexGuard guard(m_lock);
        if (m_state >= stateBinding) {
            DAZ_LOG(kNetLogWarn, "StunClient is on binding!\n");
            return false;
        }
        if (m_config.handler.empty()) {
            DAZ_LOG(kNetLogError, "CStunClient::sendBindingRequest NOT set Handler!\n");
            return false;
        }
        m_state = stateBinding;
        // With zero here, the first tick normally sees a long gap since the last send and sends at
        // once.
        m_lastSend = 0;
        // Asynchronous ticks compare the driver's time with this value, so both clocks must share
        // one time base.
        m_start = m_clock();
        m_requestCount = 0;
    }
    return m_config.async != 0 ? sendBindingRequestAsyn() : sendBindingRequestSync();
}

bool CStunClient::sendBindingRequestAsyn()
{
    m_driver->attach(TickHandler::fromMember<&CStunClient::heartbeat>(this));
    if (!m_driver->start()) {
        DAZ_LOG(kNetLogWarn, "event driver start fail\n");
        setState(stateIdle);
        return false;
    }
    return true;
}

bool CStunClient::sendBindingRequestSync()
{
    bool mapped = false;
    while (getState() != stateIdle) {
        heartbeat(m_clock());
        // The mapped state is visible only between the tick that finds the address and the next
        // one, which reports and goes idle. It is therefore sampled after each tick.
        mapped = mapped || getState() == stateMapped;
        Infra::CThread::sleep(kTickMs);
    }
    return mapped;
}

bool CStunClient::heartbeat(uint64_t nowMs)
{
    switch (getState()) {
    case stateBinding: {
        const uint64_t timeout = static_cast<uint64_t>(m_config.timeoutMs);
        if (nowMs - m_start > timeout) {
            setState(stateTimedOut);
        }
        // Retries are spaced by a tenth of the timeout: with 5000 ms, a new request goes out once
        // more than 500 ms have passed.
        if (nowMs - m_lastSend > timeout / 10) {
            m_lastSend = nowMs;
            sendMessage();
        }
        // Runs even when this tick has just timed out or failed to send, so an answer already
        // waiting still turns the outcome into success.
        recvMessage();
        return true;
    }
    case stateSendFailed:
    case stateTimedOut:
        m_result.fd = m_socket->getFd();
        std::strcpy(m_result.mappedIp, "0.0.0.0");
        report(false);
        break;
    case stateMapped:
        report(true);
        break;
    default:
        setState(stateIdle);
        break;
    }
    DAZ_LOG(kNetLogInfo, "CStunClient::~leave()[%p] !!!\n", static_cast<void*>(this));
    return false;
}

void CStunClient::report(bool ok)
{
    // Called outside the client's lock: the handler may look at the client.
    m_config.handler(ok, &m_result, m_config.user);
    // Idle is set only after the handler returns. Until then setConfig and sendBindingRequest
    // refuse calls, so m_result stays unchanged while the handler reads it.
    setState(stateIdle);
}

void CStunClient::sendMessage()
{
    CStunMSG request;
    request.createBindingRequest();
    // The terminator is not sent: the 10 characters are padded to 12, giving a 36-byte message
    // with both headers.
    request.addSoftware(kSoftware, static_cast<int>(sizeof kSoftware - 1));
    rememberTransaction(request);
    IoVec* pieces = nullptr;
    int count = 0;
    // The pieces belong to the local request and are valid only until this method returns.
    if (!request.toIOVec(&pieces, &count) ||
        m_link->sendMsg(pieces, count, m_server, *m_socket, m_config.invert) < 0) {
        DAZ_LOG(kNetLogError, "CStunClient::sendBindingRequest: send error!\n");
        setState(stateSendFailed);
    }
}

void CStunClient::rememberTransaction(const CStunMSG& request)
{
    // The table is a ring: the 17th request, with the count at 16, overwrites entry 0.
    request.getMessageId(m_requestIds[m_requestCount % kRememberedRequests]);
    ++m_requestCount;
}

bool CStunClient::isOwnTransaction(const CStunMSG& response) const
{
    unsigned char tid[kStunTransactionIdSize];
    if (response.getMessageId(tid) != 0) {
        return false;
    }
    // Before the ring is full, only the entries written by this binding are compared, so ids left
    // from an earlier one cannot match.
    int remembered = m_requestCount < kRememberedRequests ? m_requestCount : kRememberedRequests;
    for (int i = 0; i < remembered; ++i) {
        if (std::memcmp(tid, m_requestIds[i], kStunTransactionIdSize) == 0) {
            return true;
        }
    }
    return false;
}

void CStunClient::recvMessage()
{
    char buf[kReceiveBufferSize];
    for (int i = 0; i < kMaxDatagramsPerTick; ++i) {
        Address from;
        int received = m_socket->recvFrom(buf, sizeof buf, from, 0);
        if (received <= 0) {
            return;
        }
        // Inverted traffic is restored before parsing, for example 0xFE back to 0x01. The parsed
        // message points into buf, so the bytes must not change afterwards.
        if (m_config.invert == 1) {
            for (int j = 0; j < received; ++j) {
                buf[j] = static_cast<char>(~buf[j]);
            }
        }
        CStunMSG response;
        if (response.parseMsg(reinterpret_cast<const unsigned char*>(buf), received) != 0) {
            continue;
        }
        // Only the answer to our own request from the configured server counts:
        // anyone else who reaches the socket could plant a false address.
        if (!(from == m_server) || !isOwnTransaction(response)) {
            DAZ_LOG(kNetLogTrace, "CStunClient drops a response that does not answer its request\n");
            continue;
        }
        const unsigned char* const* attributes = response.getAttributes();
        if (response.getType() == stunBindingSuccessResponse && attributes[stunSlotMappedAddress] != nullptr &&
            m_link->dealMappedAddress(attributes, &m_result, *m_socket) == 0) {
            setState(stateMapped);
        }
        // One matching response ends the tick even if it gave no address; the state then stays as
        // it was and later retries may still succeed.
        return;
    }
}

CStunClient::CFactory::CFactory()
{
    Component::registerFactory(this, "StunClient");
}

CStunClient::CFactory::~CFactory()
{
    Component::unregisterFactory(this, "StunClient");
}

const char* CStunClient::CFactory::clsid()
{
    return "Local";
}

Component::IUnknown* CStunClient::CFactory::create()
{
    // The caller releases the object through destroy(), which deletes it.
    return new CStunClient();
}

void ensureStunClientFactory()
{
    // Built on first use; its destruction at exit unregisters it.
    static CStunClient::CFactory factory;
    (void)factory;
}

}  // namespace DAZEzaruz
}  // namespace Vornex
