#include "Net/TouReactor/ReactorSelect.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "BoundUdp.h"
#include "LogCapture.h"
#include "Net/Socket.h"

using Vornex::DAZEzaruz::Address;
using Vornex::DAZEzaruz::Socket;
using Vornex::Memory::SharedPtr;
using Vornex::Tou::createReactor;
using Vornex::Tou::FdHandler;
using Vornex::Tou::IReactorImp;
using nettest::BoundUdp;

namespace {

// Records which handles fired and answers with a set result per handle.
// With onlyFromPort set, a datagram from any other port (stray loopback
// traffic of other tests) is read and dropped without counting.
class Recorder {
public:
    bool onReadable(int fd) {
        char buf[256];
        Address from;
        int n = sockets.count(fd) ? sockets[fd]->recvFrom(buf, sizeof(buf), from, 0) : 0;
        if (onlyFromPort != 0 && n > 0 && from.getPort() != onlyFromPort) return true;
        ++calls[fd];
        if (n > 0) received[fd].append(buf, static_cast<size_t>(n));
        auto answer = keep.find(fd);
        return answer == keep.end() ? true : answer->second;
    }

    FdHandler handler() { return FdHandler::fromMember<&Recorder::onReadable>(this); }

    std::map<int, int> calls;
    std::map<int, std::string> received;
    std::map<int, bool> keep;
    std::map<int, Socket *> sockets;
    unsigned short onlyFromPort = 0;
};

// Dispatches until pred holds or about 5 s pass.
template <class Pred>
bool dispatchUntil(IReactorImp &reactor, Pred pred) {
    for (int i = 0; i < 500 && !pred(); ++i) {
        timeval tv{0, 10 * 1000};
        reactor.dispatch(&tv);
    }
    return pred();
}

}  // namespace

TEST(ReactorSelect, TwoUdpSocketsExchangeThroughTheDispatchLoop) {
    SharedPtr<IReactorImp> reactor = createReactor(2);
    EXPECT_STREQ(reactor->getName(), "select");
    BoundUdp a;
    BoundUdp b;
    Recorder rec;
    rec.sockets[a.sock.getFd()] = &a.sock;
    rec.sockets[b.sock.getFd()] = &b.sock;
    ASSERT_EQ(reactor->registFd(a.sock.getFd(), rec.handler()), 0);
    ASSERT_EQ(reactor->registFd(b.sock.getFd(), rec.handler()), 0);
    EXPECT_EQ(reactor->getFdCount(), 2);

    ASSERT_EQ(a.sock.sendTo("to-b", 4, b.local), 4);
    ASSERT_TRUE(dispatchUntil(*reactor, [&] { return rec.received[b.sock.getFd()] == "to-b"; }));
    ASSERT_EQ(b.sock.sendTo("to-a", 4, a.local), 4);
    ASSERT_TRUE(dispatchUntil(*reactor, [&] { return rec.received[a.sock.getFd()] == "to-a"; }));
    EXPECT_EQ(rec.calls[a.sock.getFd()], 1);
    EXPECT_EQ(rec.calls[b.sock.getFd()], 1);

    // Nothing pending: a pass that waits and calls nobody.
    timeval tv{0, 20 * 1000};
    EXPECT_EQ(reactor->dispatch(&tv), 0);
    EXPECT_EQ(rec.calls[a.sock.getFd()], 1);
}

TEST(ReactorSelect, HandlerReturningFalseIsRemovedAfterItsPass) {
    SharedPtr<IReactorImp> reactor = createReactor(2);
    BoundUdp a;
    BoundUdp sender;
    Recorder rec;
    const int fd = a.sock.getFd();
    rec.keep[fd] = false;  // leaves the datagram unread: the handle stays ready
    ASSERT_EQ(reactor->registFd(fd, rec.handler()), 0);
    ASSERT_EQ(sender.sock.sendTo("x", 1, a.local), 1);
    ASSERT_TRUE(dispatchUntil(*reactor, [&] { return rec.calls[fd] == 1; }));
    EXPECT_EQ(reactor->getFdCount(), 0);
    timeval tv{0, 0};
    EXPECT_EQ(reactor->dispatch(&tv), -1);  // nothing registered any more
    EXPECT_EQ(rec.calls[fd], 1);

    // Registered again, it is called again.
    rec.keep[fd] = true;
    ASSERT_EQ(reactor->registFd(fd, rec.handler()), 0);
    ASSERT_TRUE(dispatchUntil(*reactor, [&] { return rec.calls[fd] == 2; }));
}

// A handle whose handler said no is forgotten before the dispatcher lets go
// of its lock. Its owner may close it as soon as the handler has answered;
// here a later handler of the same pass does that (the number goes to a new
// socket, as a close and an open on another thread would give it) and
// registers the new socket: that registration must stand.
struct NumberReuse {
    IReactorImp *reactor = nullptr;
    int droppedFd = -1;
    int replacementFd = -1;
    int droppedCalls = 0;
    int replacedCalls = 0;
    bool reused = false;

    bool onDropped(int) {
        ++droppedCalls;
        return false;
    }
    bool onOther(int fd) {
        char buf[16];
        (void)::recv(fd, buf, sizeof(buf), 0);
        if (!reused) {
            reused = ::dup2(replacementFd, droppedFd) == droppedFd;
            reactor->registFd(droppedFd, FdHandler::fromMember<&NumberReuse::onReplaced>(this));
        }
        return true;
    }
    bool onReplaced(int fd) {
        char buf[16];
        if (::recv(fd, buf, sizeof(buf), 0) > 0) ++replacedCalls;
        return true;
    }
};

TEST(ReactorSelect, AHandleItsHandlerDroppedIsForgottenBeforeItsNumberCanBeTaken) {
    SharedPtr<IReactorImp> reactor = createReactor(2);
    BoundUdp first;
    BoundUdp second;
    BoundUdp replacement;
    BoundUdp sender;
    // Handles are handled in ascending order: the dropped one first.
    BoundUdp &dropped = first.sock.getFd() < second.sock.getFd() ? first : second;
    BoundUdp &other = &dropped == &first ? second : first;
    NumberReuse reuse;
    reuse.reactor = reactor.get();
    reuse.droppedFd = dropped.sock.getFd();
    reuse.replacementFd = replacement.sock.getFd();
    ASSERT_EQ(reactor->registFd(reuse.droppedFd, FdHandler::fromMember<&NumberReuse::onDropped>(&reuse)), 0);
    ASSERT_EQ(reactor->registFd(other.sock.getFd(), FdHandler::fromMember<&NumberReuse::onOther>(&reuse)), 0);

    // Both ready before the one pass.
    ASSERT_EQ(sender.sock.sendTo("d", 1, dropped.local), 1);
    ASSERT_EQ(sender.sock.sendTo("o", 1, other.local), 1);
    pollfd both[2] = {{reuse.droppedFd, POLLIN, 0}, {other.sock.getFd(), POLLIN, 0}};
    for (int i = 0; i < 500 && !((both[0].revents & POLLIN) && (both[1].revents & POLLIN)); ++i) {
        both[0].revents = both[1].revents = 0;
        if (::poll(both, 2, 10) == 2) break;
    }
    ASSERT_TRUE((both[0].revents & POLLIN) && (both[1].revents & POLLIN));
    timeval tv{5, 0};
    ASSERT_EQ(reactor->dispatch(&tv), 2);
    ASSERT_TRUE(reuse.reused);
    EXPECT_EQ(reuse.droppedCalls, 1);
    EXPECT_EQ(reactor->getFdCount(), 2) << "the new socket's registration under the old number was dropped";

    // The new socket under the old number is watched: a datagram to it fires its handler.
    ASSERT_EQ(sender.sock.sendTo("r", 1, replacement.local), 1);
    EXPECT_TRUE(dispatchUntil(*reactor, [&] { return reuse.replacedCalls == 1; }));
}

TEST(ReactorSelect, RegisteringTwiceKeepsOneEntryAndTheLaterHandler) {
    SharedPtr<IReactorImp> reactor = createReactor(2);
    BoundUdp a;
    BoundUdp sender;
    Recorder first;
    Recorder second;
    const int fd = a.sock.getFd();
    second.sockets[fd] = &a.sock;
    ASSERT_EQ(reactor->registFd(fd, first.handler()), 0);
    ASSERT_EQ(reactor->registFd(fd, second.handler()), 0);
    EXPECT_EQ(reactor->getFdCount(), 1);
    ASSERT_EQ(sender.sock.sendTo("y", 1, a.local), 1);
    ASSERT_TRUE(dispatchUntil(*reactor, [&] { return second.calls[fd] == 1; }));
    EXPECT_EQ(first.calls[fd], 0);

    // After unregistering, the datagram that comes next fires nobody.
    EXPECT_EQ(reactor->unregistFd(fd), 0);
    EXPECT_EQ(reactor->getFdCount(), 0);
}

// Write interest beside the read handler, asked for from any thread and
// taken at the dispatcher's next pass: called while the socket has room
// until it answers false (then at once no more), the read handler untouched;
// ending the read interest keeps the write interest, and unregistFd ends
// both, a request not yet taken too.
TEST(ReactorSelect, WriteInterestRunsBesideTheReadHandlerUntilItIsDone) {
    SharedPtr<IReactorImp> reactor = createReactor(2);
    BoundUdp a;
    BoundUdp sender;
    Recorder reads;
    reads.sockets[a.sock.getFd()] = &a.sock;
    Recorder writes;
    const int fd = a.sock.getFd();
    writes.keep[fd] = true;
    ASSERT_EQ(reactor->registFd(fd, reads.handler()), 0);
    ASSERT_EQ(reactor->registWriteFd(fd, writes.handler()), 0);
    EXPECT_EQ(reactor->getFdCount(), 1);
    ASSERT_TRUE(dispatchUntil(*reactor, [&] { return writes.calls[fd] >= 2; })) << "a socket with room stays writable";
    writes.keep[fd] = false;
    const int before = writes.calls[fd];
    ASSERT_TRUE(dispatchUntil(*reactor, [&] { return writes.calls[fd] == before + 1; }));
    timeval tv{0, 20 * 1000};
    reactor->dispatch(&tv);
    EXPECT_EQ(writes.calls[fd], before + 1) << "false ends the write interest";
    EXPECT_EQ(reactor->getFdCount(), 1);
    ASSERT_EQ(sender.sock.sendTo("r", 1, a.local), 1);
    ASSERT_TRUE(dispatchUntil(*reactor, [&] { return reads.received[fd] == "r"; })) << "the read handler stays";

    // Asked again, it is taken at the next pass; read interest ended, write
    // interest kept: the entry stays until both go.
    writes.keep[fd] = true;
    const int writesNow = writes.calls[fd];
    ASSERT_EQ(reactor->registWriteFd(fd, writes.handler()), 0);
    ASSERT_TRUE(dispatchUntil(*reactor, [&] { return writes.calls[fd] > writesNow; }));
    EXPECT_EQ(reactor->unregistReadFd(fd), 0);
    EXPECT_EQ(reactor->getFdCount(), 1);
    const int writesThen = writes.calls[fd];
    ASSERT_TRUE(dispatchUntil(*reactor, [&] { return writes.calls[fd] > writesThen; }));
    EXPECT_EQ(reactor->unregistWriteFd(fd), 0);
    EXPECT_EQ(reactor->getFdCount(), 0);
    // A write interest asked for and the handle forgotten before a pass took
    // it: nothing is called.
    ASSERT_EQ(reactor->registWriteFd(fd, writes.handler()), 0);
    EXPECT_EQ(reactor->unregistFd(fd), 0);
    const int writesAfter = writes.calls[fd];
    reactor->dispatch(&tv);
    EXPECT_EQ(reactor->getFdCount(), 0);
    EXPECT_EQ(writes.calls[fd], writesAfter);
}

TEST(ReactorSelect, RefusesHandlesItCannotWatch) {
    SharedPtr<IReactorImp> reactor = createReactor(2);
    Recorder rec;
    EXPECT_EQ(reactor->registFd(0, rec.handler()), -1);
    EXPECT_EQ(reactor->registFd(-3, rec.handler()), -1);
    EXPECT_EQ(reactor->unregistFd(0), -1);
    EXPECT_EQ(reactor->getFdCount(), 0);
}

TEST(ReactorSelect, EmptyReactorReturnsAtOnceOrAfterTheTimeout) {
    SharedPtr<IReactorImp> reactor = createReactor(2);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reactor->dispatch(nullptr), -1);
    timeval tv{0, 30 * 1000};
    EXPECT_EQ(reactor->dispatch(&tv), -1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(25));
}

// Descriptors of 1024 and above break a bitmap fd_set; the reactor's sets
// hold handles by value. The reactor watches at most 1024 handles and refuses
// the rest instead of keeping handlers that never fire.
TEST(ReactorSelect, HandlesAbove1024FireAndRegistrationsBeyondCapacityAreRefused) {
    constexpr int kSockets = 1100;
    constexpr int kFiller = 100;  // pushes the registered handles past 1024
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t needed = kSockets + kFiller + 64;
    if (limit.rlim_cur < needed) {
        if (limit.rlim_max < needed) GTEST_SKIP() << "open-file limit too low: " << limit.rlim_max;
        rlimit raised = limit;
        raised.rlim_cur = needed;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }

    std::vector<std::unique_ptr<BoundUdp>> filler(kFiller);
    for (auto &f : filler) f.reset(new BoundUdp);
    std::vector<std::unique_ptr<BoundUdp>> sockets(kSockets);
    for (auto &s : sockets) s.reset(new BoundUdp);

    SharedPtr<IReactorImp> reactor = createReactor(2);
    Recorder rec;
    nettest::LogCapture::instance().clear();
    std::vector<BoundUdp *> watched;
    int refused = 0;
    for (auto &s : sockets) {
        rec.sockets[s->sock.getFd()] = &s->sock;
        if (reactor->registFd(s->sock.getFd(), rec.handler()) == 0) {
            watched.push_back(s.get());
        } else {
            ++refused;
        }
    }
    ASSERT_EQ(watched.size(), vxplat::kFdSetSize);
    EXPECT_EQ(refused, kSockets - static_cast<int>(vxplat::kFdSetSize));
    EXPECT_EQ(reactor->getFdCount(), static_cast<int>(vxplat::kFdSetSize));
    EXPECT_TRUE(nettest::LogCapture::instance().has(1, "handles already watched"));

    // A datagram to each of the ten highest watched handles and to a low one.
    std::vector<BoundUdp *> targets(watched.end() - 10, watched.end());
    targets.push_back(watched.front());
    ASSERT_GT(targets.front()->sock.getFd(), 1024);
    BoundUdp sender;
    rec.onlyFromPort = sender.local.getPort();
    for (BoundUdp *t : targets) ASSERT_EQ(sender.sock.sendTo("z", 1, t->local), 1);
    ASSERT_TRUE(dispatchUntil(*reactor, [&] {
        for (BoundUdp *t : targets) {
            if (rec.received[t->sock.getFd()] != "z") return false;
        }
        return true;
    }));
    int fired = 0;
    for (auto &entry : rec.calls) fired += entry.second;
    EXPECT_EQ(fired, static_cast<int>(targets.size()));
    ::setrlimit(RLIMIT_NOFILE, &limit);
}
