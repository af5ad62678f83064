// The STUN client against our own responder on loopback: the request on the
// wire, the retry schedule and time-out, and the replies a real server would
// never send.
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "StunBytesUtil.h"
#include "../infra/eventually.h"
#include "StunClientHelpers.h"
#include "peer/StunResponder.h"

using namespace stuntest;
using Vornex::DAZEzaruz::CStunClient;

namespace {

// The 36-byte Binding Request: type 1, length 16, cookie, a transaction id of
// bytes 0..254, SOFTWARE "stunclient" padded with two zero bytes.
void expectBindingRequest(const Bytes& request)
{
    ASSERT_EQ(36u, request.size());
    EXPECT_EQ(toHex(hex("00 01 00 10 21 12 a4 42")), toHex(Bytes(request.begin(), request.begin() + 8)));
    for (int i = 8; i < 20; ++i) {
        EXPECT_LT(request[i], 255);
    }
    Bytes software = concat({hex("80 22 00 0a"), Bytes{'s', 't', 'u', 'n', 'c', 'l', 'i', 'e', 'n', 't'}, hex("00 00")});
    EXPECT_EQ(toHex(software), toHex(Bytes(request.begin() + 20, request.end())));
}

Bytes withOtherTid(const Bytes& reply)
{
    Bytes out = reply;
    for (int i = 8; i < 20; ++i) {
        out[i] ^= 0x5a;
    }
    return out;
}

const char* const kPlantedIp = "198.51.100.7";

Bytes planted(const ReceivedRequest& request)
{
    return bindingSuccess(transactionIdOf(request.bytes), 0x0001, kPlantedIp, 9);
}

// A client on a loopback socket, our responder as its server, and the
// record of its reports.
struct ClientRig {
    explicit ClientRig(StunResponder::Policy policy) : responder(std::move(policy)) {}
    Vornex::Tou::StunConfig config(int timeoutMs, int async, int invert = 0)
    {
        return stunConfig(socket.fd, "127.0.0.1", responder.port(), timeoutMs, async, &outcome, invert);
    }

    StunResponder responder;
    LoopbackSocket socket;
    Outcome outcome;
    ClientHolder client;
};

// A client clock that stands still, so that only an answer ends a binding;
// past the no-progress limit it jumps beyond any time-out, so that a lost
// answer ends the binding as a failure instead of a hang.
std::function<uint64_t()> clockStandingStill(uint64_t at)
{
    const auto since = std::chrono::steady_clock::now();
    return [at, since] {
        const bool stalled =
            std::chrono::steady_clock::now() - since > std::chrono::milliseconds(testsupport::kNoProgressMs);
        return stalled ? at + 1000000 : at;
    };
}

// A client clock that passes (10 ms a look) only while the responder has
// answered all it read and nothing waits unread on either socket, so a
// responder thread that a busy machine runs late is never too late; past the
// no-progress limit it passes anyway, so a responder that hangs fails the
// binding instead of hanging the test.
std::function<uint64_t()> clockPacedBy(StunResponder& responder, int clientFd)
{
    struct Pace {
        std::atomic<uint64_t> now{1000000};
        std::chrono::steady_clock::time_point moved = std::chrono::steady_clock::now();
    };
    auto pace = std::make_shared<Pace>();
    return [&responder, clientFd, pace] {
        pollfd client{clientFd, POLLIN, 0};
        const bool waiting = !responder.idle() || ::poll(&client, 1, 0) > 0;
        const auto now = std::chrono::steady_clock::now();
        if (!waiting || now - pace->moved > std::chrono::milliseconds(testsupport::kNoProgressMs)) {
            pace->moved = now;
            pace->now += 10;
        }
        return pace->now.load();
    };
}

}  // namespace

TEST(StunClient, MappedAddressFromTheAnswerSyncAndAsync)
{
    for (int async : {0, 1}) {
        SCOPED_TRACE(async ? "async" : "sync");
        ClientRig rig(answerEach());
        // An asynchronous binding ticks on its event driver's clock.
        if (!async) {
            rig.client->setClock(clockPacedBy(rig.responder, rig.socket.fd));
        }
        ASSERT_TRUE(rig.client->setConfig(rig.config(3000, async)));
        ASSERT_TRUE(rig.client->sendBindingRequest());
        if (!async) {
            EXPECT_EQ(1, rig.outcome.calls) << "a synchronous binding reports before it returns";
        }
        ASSERT_TRUE(rig.outcome.waitCalls(1, 5000));
        EXPECT_TRUE(rig.outcome.ok);
        EXPECT_STREQ("127.0.0.1", rig.outcome.result.mappedIp);
        EXPECT_EQ(rig.socket.port, rig.outcome.result.mappedPort);
        EXPECT_EQ(rig.socket.fd, rig.outcome.result.fd);
        EXPECT_EQ(&rig.outcome, rig.outcome.user);
        EXPECT_EQ(async != 0, rig.outcome.thread != std::this_thread::get_id());
        ASSERT_GE(rig.responder.requests().size(), 1u);
        expectBindingRequest(rig.responder.requests()[0].bytes);
        rig.client.reset();
        EXPECT_EQ(1, rig.outcome.calls);
    }
}

TEST(StunClient, SilenceGivesRetriesThenOneFailureKeepingTheLastPort)
{
    // Both bindings are synchronous on the client's clock, so the responder's
    // thread may run as late as the machine lets it. The first is answered
    // while the clock stands still: no retry or time-out comes before the
    // answer. The second meets silence on a clock that every reading moves
    // on by 10 ms.
    std::atomic<int> answered{0};
    ClientRig rig([&](const ReceivedRequest& request) {
        return answered++ == 0 ? std::vector<Reply>{mappedReplyTo(request)} : std::vector<Reply>{};
    });
    const uint64_t base = 1000000;
    rig.client->setClock(clockStandingStill(base));
    ASSERT_TRUE(rig.client->setConfig(rig.config(3000, 0)));
    ASSERT_TRUE(rig.client->sendBindingRequest());
    ASSERT_EQ(1, rig.outcome.calls);
    ASSERT_TRUE(rig.outcome.ok);
    ASSERT_EQ(1u, rig.responder.requests().size());

    const int timeoutMs = 600;
    std::atomic<uint64_t> now{base};
    rig.client->setClock([&] { return now += 10; });
    ASSERT_TRUE(rig.client->setConfig(rig.config(timeoutMs, 0)));
    EXPECT_FALSE(rig.client->sendBindingRequest());
    const uint64_t start = base + 10;  // the binding's first reading
    ASSERT_EQ(2, rig.outcome.calls);
    EXPECT_FALSE(rig.outcome.ok);
    EXPECT_STREQ("0.0.0.0", rig.outcome.result.mappedIp);
    EXPECT_EQ(rig.socket.fd, rig.outcome.result.fd);
    EXPECT_EQ(rig.socket.port, rig.outcome.result.mappedPort) << "the port of the earlier success stays";
    // Reported on the ticks just past the time-out, not before it.
    EXPECT_GT(now.load() - start, static_cast<uint64_t>(timeoutMs));
    EXPECT_LE(now.load() - start, static_cast<uint64_t>(timeoutMs + 20));

    // At once, then each time more than a tenth of the time-out has passed:
    // at 10, 80, ..., 570 ms of the client's clock.
    const size_t retryCount = 9;
    ASSERT_TRUE(rig.responder.waitForRequests(1 + retryCount, testsupport::kNoProgressMs));
    std::vector<ReceivedRequest> all = rig.responder.requests();
    std::vector<ReceivedRequest> retries(all.begin() + 1, all.end());
    ASSERT_EQ(retryCount, retries.size());
    std::set<Bytes> ids;
    for (const ReceivedRequest& retry : retries) {
        ids.insert(transactionIdOf(retry.bytes));
    }
    EXPECT_EQ(retries.size(), ids.size()) << "each request has its own transaction id";
    rig.client.reset();
    EXPECT_EQ(2, rig.outcome.calls);
}

TEST(StunClient, TimeoutAboveTenSecondsIsCappedOnTheClientsClock)
{
    // A synchronous binding reads the injected clock; every reading moves it
    // on by 100 ms. Time-out 20000 works as 10000: requests at 100, 1200, ...,
    // 10000 (ten of them) and the failure on the tick after 10100.
    ClientRig rig(silent());
    const uint64_t base = 1000000;
    std::atomic<uint64_t> now{base - 100};  // the start reads base
    rig.client->setClock([&] { return now += 100; });
    ASSERT_TRUE(rig.client->setConfig(rig.config(20000, 0)));
    EXPECT_FALSE(rig.client->sendBindingRequest());
    ASSERT_EQ(1, rig.outcome.calls);
    EXPECT_FALSE(rig.outcome.ok);
    EXPECT_EQ(base + 10200, now.load());
    ASSERT_TRUE(rig.responder.waitForRequests(10, 5000));
    EXPECT_EQ(10u, rig.responder.requests().size());
}

TEST(StunClient, AnswerReadInTheTickThatNoticesTheTimeoutIsASuccess)
{
    // The clock stands still until the first request has arrived; then, in
    // the clock reading of the next tick, the responder's answer is put on
    // the wire and the clock jumps past the time-out.
    ClientRig rig(silent());
    const uint64_t base = 1000000;
    const int timeoutMs = 3000;
    bool jumped = false;
    rig.client->setClock([&]() -> uint64_t {
        std::vector<ReceivedRequest> seen = rig.responder.requests();
        if (!jumped && !seen.empty()) {
            rig.responder.send(mappedReplyTo(seen[0]).bytes, seen[0].from, false);
            jumped = true;
        }
        return jumped ? base + timeoutMs + 1 : base;
    });
    ASSERT_TRUE(rig.client->setConfig(rig.config(timeoutMs, 0)));
    EXPECT_TRUE(rig.client->sendBindingRequest());
    ASSERT_EQ(1, rig.outcome.calls);
    EXPECT_TRUE(rig.outcome.ok);
    EXPECT_EQ(rig.socket.port, rig.outcome.result.mappedPort);
    // The answer was to the first request, read after the second was sent.
    ASSERT_TRUE(rig.responder.waitForRequests(2, 5000));
}

TEST(StunClient, OnlyTheServersAnswerToItsOwnRequestCounts)
{
    using Policy = StunResponder::Policy;
    struct Case {
        const char* name;
        Policy policy;
        int invert;
        bool ok;
    } cases[] = {
        {"another transaction id",
         [](const ReceivedRequest& r) { return std::vector<Reply>{{withOtherTid(planted(r)), false}}; }, 0, false},
        {"from another port", [](const ReceivedRequest& r) { return std::vector<Reply>{{planted(r), true}}; }, 0,
         false},
        {"XOR-MAPPED-ADDRESS only",
         [](const ReceivedRequest& r) {
             return std::vector<Reply>{{bindingSuccess(transactionIdOf(r.bytes), 0x0020, "127.0.0.1", 5), false}};
         },
         0, false},
        {"IPv6 MAPPED-ADDRESS",
         [](const ReceivedRequest& r) { return std::vector<Reply>{{bindingSuccessIpv6(transactionIdOf(r.bytes), 5), false}}; },
         0, false},
        {"attribute running past the datagram",
         [](const ReceivedRequest& r) {
             Bytes reply = mappedReplyTo(r).bytes;
             reply[23] = 0x40;  // MAPPED-ADDRESS claims 64 bytes
             return std::vector<Reply>{{reply, false}};
         },
         0, false},
        {"inverted answer to a plain client",
         [](const ReceivedRequest& r) { return std::vector<Reply>{{inverted(mappedReplyTo(r).bytes), false}}; }, 0,
         false},
        {"plain answer to an inverting client",
         [](const ReceivedRequest& r) {
             ReceivedRequest plain = r;
             plain.bytes = inverted(r.bytes);
             return std::vector<Reply>{mappedReplyTo(plain)};
         },
         1, false},
        {"forged id, then the genuine answer",
         [](const ReceivedRequest& r) {
             return std::vector<Reply>{{withOtherTid(planted(r)), false}, mappedReplyTo(r)};
         },
         0, true},
        {"forged port, then the genuine answer",
         [](const ReceivedRequest& r) { return std::vector<Reply>{{planted(r), true}, mappedReplyTo(r)}; }, 0, true},
        {"inverted on both sides",
         [](const ReceivedRequest& r) {
             ReceivedRequest plain = r;
             plain.bytes = inverted(r.bytes);
             return std::vector<Reply>{{inverted(mappedReplyTo(plain).bytes), false}};
         },
         1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRig rig(c.policy);
        rig.client->setClock(clockPacedBy(rig.responder, rig.socket.fd));
        ASSERT_TRUE(rig.client->setConfig(rig.config(400, 0, c.invert)));
        EXPECT_EQ(c.ok, rig.client->sendBindingRequest());
        ASSERT_EQ(1, rig.outcome.calls);
        EXPECT_EQ(c.ok, rig.outcome.ok);
        EXPECT_STREQ(c.ok ? "127.0.0.1" : "0.0.0.0", rig.outcome.result.mappedIp);
        if (c.ok) {
            EXPECT_EQ(rig.socket.port, rig.outcome.result.mappedPort);
        } else {
            // Its requests are all out; the responder's thread takes them in its own time.
            EXPECT_TRUE(testsupport::eventually([&] { return rig.responder.requests().size() >= 2u; }))
                << "the client kept asking";
        }
        if (c.invert == 1) {
            expectBindingRequest(inverted(rig.responder.requests()[0].bytes));
        }
    }
}

TEST(StunClient, RefusesToConfigureOrStartWhatItCannotRun)
{
    ClientRig rig(silent());
    EXPECT_FALSE(rig.client->sendBindingRequest()) << "no handler yet";
    Vornex::Tou::StunConfig noSocket = rig.config(300, 1);
    noSocket.fd = 0;
    EXPECT_FALSE(rig.client->setConfig(noSocket));

    ASSERT_TRUE(rig.client->setConfig(rig.config(300, 1)));
    ASSERT_TRUE(rig.client->sendBindingRequest());
    EXPECT_FALSE(rig.client->sendBindingRequest()) << "a binding runs";
    EXPECT_FALSE(rig.client->setConfig(rig.config(300, 1)));
    ASSERT_TRUE(rig.outcome.waitCalls(1, 5000));
    EXPECT_FALSE(rig.outcome.ok);

    // Back to idle once reported: it may be configured and run again.
    ASSERT_TRUE(configureWhenIdle(rig.client.client, rig.config(300, 1)));
    EXPECT_TRUE(rig.client->sendBindingRequest());
    ASSERT_TRUE(rig.outcome.waitCalls(2, 5000));
}

TEST(StunClient, DestructionWaitsForTheRunningBindingsReport)
{
    ClientRig rig(silent());
    ASSERT_TRUE(rig.client->setConfig(rig.config(300, 1)));
    ASSERT_TRUE(rig.client->sendBindingRequest());
    rig.client.reset();
    EXPECT_EQ(1, rig.outcome.calls);
    EXPECT_FALSE(rig.outcome.ok);
    // The socket belongs to the caller: still open after the client is gone.
    EXPECT_NE(-1, ::fcntl(rig.socket.fd, F_GETFD));
}

TEST(StunClient, TheRegistryMakesStunClientsOfClassLocal)
{
    using namespace Vornex;
    DAZEzaruz::ensureStunClientFactory();
    Component::IClient* remote = reinterpret_cast<Component::IClient*>(1);
    Component::IFactoryUnknown* factory = Component::CComponentHelper::getComponentFactory(
        "StunClient", Component::localClassID, Component::defaultServerInfo, &remote);
    ASSERT_NE(nullptr, factory);
    EXPECT_EQ(nullptr, remote);
    EXPECT_STREQ("Local", factory->clsid());
    DAZEzaruz::IStunClient* client = Component::createComponent<DAZEzaruz::IStunClient>("StunClient");
    ASSERT_NE(nullptr, client);
    Infra::VersionInfo version;
    EXPECT_TRUE(client->getVersion(version));
    EXPECT_STREQ("StunClient", version.name);
    EXPECT_EQ(1, version.majorVersion);
    EXPECT_EQ(1, version.minorVersion);
    EXPECT_EQ(1, version.revision);
    Component::safeRelease(client);
}
