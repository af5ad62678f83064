// The remote path's clients: reuse by class and server, the idle sweep on a
// test clock, releases through the list, and the lookups that log in, with a
// fake client factory registered under "Client".

#include "Component/Client.h"
#include "Component/ClientFactory.h"
#include "Component/ComponentError.h"
#include "Infra3/Time.h"
#include "Infra3/Timer.h"

#include "eventually.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

using namespace Vornex::Component;
using Vornex::Infra::VersionInfo;
using testsupport::eventually;

namespace {

// Atomic because the idle sweep closes and destroys clients on its own threads while a test reads
// the counts.
std::atomic<int> g_closed{0};
std::atomic<int> g_destroyed{0};

// A client whose login result and broken state a test can switch at any moment, with counters that
// show what the framework did to it.
class FakeClient : public IClient {
public:
    bool loginWorks = true;
    bool brokenNow = false;
    int logins = 0;

    void destroy() override {
        ++g_destroyed;
        // Deletes itself, so an instance that is released through the framework has to come from
        // new.
        delete this;
    }
    bool getVersion(VersionInfo& info) override {
        info.set("FakeClient", 1, 0, 0, "1", "Oct 24 2025");
        return true;
    }
    bool isBroken(void* detail) override { return detail == nullptr && brokenNow; }
    bool login(const void* data, int length) override {
        ++logins;
        // Succeeds only without login data, which also checks that the lookup passes none.
        return data == nullptr && length == 0 && loginWorks;
    }
    void close() override { ++g_closed; }
    // A fixed code that the remote lookup test expects back from getClientError.
    void getLastError(int& code) override { code = 77; }
};

class FakeClientFactory : public IClient::IFactory {
public:
    // Keeps the pointer, not a copy, so the id must outlive the factory; the instances below pass
    // literals.
    explicit FakeClientFactory(const char* clsid) : m_clsid(clsid) { registerFactory(this, "Client"); }
    ~FakeClientFactory() override { unregisterFactory(this, "Client"); }
    const char* clsid() override { return m_clsid; }
    IClient* create(const ServerInfo&) override {
        if (failCreate) return nullptr;
        FakeClient* client = new FakeClient;
        // Copied at creation: changing the factory's flag later affects new clients only, and an
        // existing client keeps its own.
        client->loginWorks = loginWorks;
        return client;
    }
    bool failCreate = false;
    bool loginWorks = true;

private:
    const char* m_clsid;
};

// Live for the whole process: the wrappers of client factories are kept until exit.
FakeClientFactory g_abc("abc");
// A prefix of "abc", so a comparison that stopped at the shorter name would mix the two up.
FakeClientFactory g_ab("ab");
// Under this id each create gives a new client, even for the same server.
FakeClientFactory g_local("Local");

class IWidget : public IUnknown {};
// Shares the id "abc" with a client factory but sits under "Widget". create returns null because
// the tests compare only the factory's address.
class WidgetFactory : public TComponentFactory<IWidget> {
public:
    WidgetFactory() { registerFactory(this, "Widget"); }
    const char* clsid() override { return "abc"; }
    IUnknown* create() override { return nullptr; }
};
WidgetFactory g_widgets;

// Looks up the "Client" interface with the default server and no client pointer, which yields the
// wrapper around the registered factory; the cast gives null if there is none.
IClientFactoryWrap* wrapperOf(const char* clsid) {
    return dynamic_cast<IClientFactoryWrap*>(
        CComponentHelper::getComponentFactory("Client", ClassID{clsid}, defaultServerInfo, nullptr));
}

// The test thread moves this clock while timer threads read it, hence the atomic.
std::atomic<uint64_t> g_now{0};
uint64_t fakeNow() { return g_now.load(); }

// Tests also ask about clients that are already destroyed, so the pointer may be compared but not
// followed.
bool listed(IClient* client) { return CClientInstanceList::instance()->contains(client); }

class ClientFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_closed = 0;
        g_destroyed = 0;
        // The test's name becomes part of the reuse key, so a client left by one test cannot be
        // picked up by another.
        server.field1 = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        server.field2 = 6000;
    }
    ServerInfo server;
};

TEST_F(ClientFactoryTest, SameClassAndServerReuseTheClientLocalNever) {
    IClientFactoryWrap* abc = wrapperOf("abc");
    ASSERT_NE(nullptr, abc);
    EXPECT_EQ(abc, wrapperOf("abc"));  // one wrapper per factory
    EXPECT_STREQ("abc", abc->clsid());

    IClient* first = abc->create(server);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(1, referenceCount(first));
    EXPECT_EQ(1, first->m_internal->inUse.load());
    // The second create finds the listed client and adds a reference instead of calling the
    // factory.
    EXPECT_EQ(first, abc->create(server));
    EXPECT_EQ(2, referenceCount(first));

    IClientFactoryWrap* local = wrapperOf("Local");
    IClient* one = local->create(server);
    IClient* two = local->create(server);
    EXPECT_NE(one, two);

    // A release that leaves a reference keeps the client listed; the last
    // one closes and destroys it.
    EXPECT_EQ(1, safeRelease(first));
    EXPECT_TRUE(listed(first));
    EXPECT_EQ(0, g_closed.load());
    EXPECT_EQ(0, safeRelease(first));
    EXPECT_FALSE(listed(first));
    EXPECT_EQ(0, safeRelease(one));
    EXPECT_EQ(0, safeRelease(two));
    // The shared client counts once, and the two local ones once each.
    EXPECT_EQ(3, g_closed.load());
    EXPECT_EQ(3, g_destroyed.load());
}

// Which server fields decide whether a client is reused.
TEST_F(ClientFactoryTest, ComparedServerFieldsDecideTheReuse) {
    struct Case {
        const char* what;
        std::function<void(ServerInfo&)> change;
        bool reused;
    };
    // Each case changes one field of a fresh copy. 0xfc sets bits 2 to 7 and leaves bits 0 and 1
    // clear, so it separates the ignored flag bits from the compared one.
    const Case cases[] = {
        {"nothing", [](ServerInfo&) {}, true},
        {"text 1", [](ServerInfo& s) { s.field1 = "other"; }, false},
        {"number 2", [](ServerInfo& s) { s.field2 = 6001; }, false},
        {"null text as empty", [](ServerInfo& s) { s.field3 = ""; }, true},
        {"text 3", [](ServerInfo& s) { s.field3 = "x"; }, false},
        {"16-bit 8 not compared", [](ServerInfo& s) { s.field8 = 9; }, true},
        {"text 12 not compared", [](ServerInfo& s) { s.field12 = "x"; }, true},
        {"flag bit 0", [](ServerInfo& s) { s.field16 = 1; }, false},
        {"flag bits 2..7 not compared", [](ServerInfo& s) { s.field16 = 0xfc; }, true},
        {"16-bit 17", [](ServerInfo& s) { s.field17 = 1; }, false},
        {"number 19 not compared", [](ServerInfo& s) { s.field19 = 1; }, true},
        {"text 22 not compared", [](ServerInfo& s) { s.field22 = "x"; }, true},
        {"byte 24", [](ServerInfo& s) { s.field24 = 1; }, false},
    };
    IClientFactoryWrap* abc = wrapperOf("abc");
    // Held through the loop, so there is always a listed client for each changed server to match
    // or miss.
    IClient* original = abc->create(server);
    for (const Case& c : cases) {
        ServerInfo changed = server;
        c.change(changed);
        IClient* got = abc->create(changed);
        EXPECT_EQ(c.reused, got == original) << c.what;
        // Gives back the added reference of a reused client, or destroys a new one, so that the
        // next case is again compared with the original alone.
        safeRelease(got);
    }
    // Zero here shows that the reuses and releases in the loop balanced.
    EXPECT_EQ(0, safeRelease(original));
}

TEST_F(ClientFactoryTest, ClassIdsCompareAsWholeNamesUpToTheirFirstDot) {
    IClient* abc = ClientFactory::createAndMakeClientObject(ClassID{"abc"}, server);
    ASSERT_NE(nullptr, abc);
    EXPECT_EQ("abc", abc->m_internal->clsid);
    // Only the part before the dot counts: "abc.v2" is compared as "abc", while "ab" and "abcd"
    // differ as whole names.
    EXPECT_TRUE(clientIsSameAs(abc, ClassID{"abc.v2"}, server));
    EXPECT_FALSE(clientIsSameAs(abc, ClassID{"ab"}, server));
    EXPECT_FALSE(clientIsSameAs(abc, ClassID{"abcd"}, server));

    IClient* ab = ClientFactory::createAndMakeClientObject(ClassID{"ab"}, server);
    ASSERT_NE(nullptr, ab);
    EXPECT_NE(abc, ab);
    EXPECT_EQ("ab", ab->m_internal->clsid);
    EXPECT_EQ(abc, ClientFactory::createAndMakeClientObject(ClassID{"abc.v2"}, server));

    // A new client comes with two references and a reuse adds one, so abc needs three releases and
    // ab two.
    for (IClient* client : {abc, abc, abc, ab, ab}) safeRelease(client);
    EXPECT_EQ(2, g_destroyed.load());
}

TEST_F(ClientFactoryTest, FactoryFailuresSetTheirErrors) {
    testsupport::LogCapture log;
    // Cleared first, so the code checked below must come from this call.
    setComponentError(0);
    EXPECT_EQ(nullptr, ClientFactory::createAndMakeClientObject(ClassID{"nosuch.v1"}, server));
    EXPECT_EQ(componentClientNotFound, getComponentError());
    // The logged id is already cut at the dot: nosuch.v1 appears as nosuch.
    EXPECT_TRUE(log.contains("get factory failed, clsid: nosuch\n"));

    // Now the factory is found but returns null, which has its own error code. The factory is
    // shared by all tests, so the flag is put back right after the call.
    g_ab.failCreate = true;
    EXPECT_EQ(nullptr, ClientFactory::createAndMakeClientObject(ClassID{"ab"}, server));
    g_ab.failCreate = false;
    EXPECT_EQ(componentClientNotExist, getComponentError());
    EXPECT_TRUE(log.contains("create client failed, clsid: ab\n"));
}

TEST_F(ClientFactoryTest, IdleUnkeptClientsWithOneReferenceAreSwept) {
    // Brings the list into being while the real clock is still in force.
    CClientInstanceList::instance();
    g_now = Vornex::Infra::monotonicMilliseconds() + 1000000;  // ahead of what the timers have seen
    // The replacement clock applies to the whole process, so it has to be undone before the test
    // ends.
    Vornex::Infra::setTimerClock(&fakeNow);
    const uint64_t start = g_now.load();

    IClient* made = ClientFactory::createAndMakeClientObject(ClassID{"abc"}, server);  // 2 references
    ServerInfo otherServer = server;
    otherServer.field2 = 1;
    // Keeps both of its references, so it stays in use however long it idles.
    IClient* held = ClientFactory::createAndMakeClientObject(ClassID{"abc"}, otherServer);
    // Made through the wrapper directly, it has a single reference yet counts as kept, which shows
    // that one reference alone does not make a client sweepable.
    IClient* kept = wrapperOf("abc")->create(ServerInfo{"kept"});
    ASSERT_TRUE(made && held && kept);
    EXPECT_EQ(2, referenceCount(made));
    // Down to one reference, this is the only client of the three that the sweep may take.
    EXPECT_EQ(1, safeRelease(made));

    // Exactly at the limit the client must survive, because idle time has to exceed kClientIdleMs.
    g_now = start + kClientIdleMs;  // not more than the limit yet
    testsupport::settle();
    EXPECT_TRUE(listed(made));

    g_now = start + kClientIdleMs + 61;
    // The sweep runs on another thread, so the test waits for its effect instead of checking at
    // once.
    EXPECT_TRUE(eventually([&] { return g_destroyed.load() == 1; }));
    EXPECT_EQ(1, g_closed.load());
    EXPECT_FALSE(listed(made));

    // Well past the limit for the two others, so only their reference count or kept mark can be
    // holding them.
    g_now = start + 3 * kClientIdleMs;
    testsupport::settle();
    EXPECT_TRUE(listed(held));  // two references
    EXPECT_TRUE(listed(kept));  // kept
    EXPECT_EQ(1, g_destroyed.load());
    // Null puts the real clock back for later tests.
    Vornex::Infra::setTimerClock(nullptr);

    EXPECT_EQ(1, safeRelease(held));
    EXPECT_EQ(0, safeRelease(held));
    EXPECT_EQ(0, safeRelease(kept));
    EXPECT_EQ(3, g_destroyed.load());
}

TEST_F(ClientFactoryTest, RemoteLookupLogsInAndReusesTheClient) {
    IClient* client = nullptr;
    setComponentError(0);
    // With a client pointer given, the lookup finds or makes the client for this server, logs it
    // in, and returns the Widget factory of that class along with the client.
    EXPECT_EQ(&g_widgets, CComponentHelper::getComponentFactory("Widget", ClassID{"abc"}, server, &client));
    ASSERT_NE(nullptr, client);
    EXPECT_TRUE(clientIsLogined(client));
    // Login stores the client's own last error, here the fake's fixed 77.
    EXPECT_EQ(77, getClientError());
    EXPECT_EQ(1, referenceCount(client));  // the mark of use gave the make's extra one back

    IClient* again = nullptr;
    EXPECT_EQ(&g_widgets, CComponentHelper::getComponentFactory("Widget", ClassID{"abc"}, server, &again));
    EXPECT_EQ(client, again);
    // Each successful lookup hands the caller one reference to release.
    EXPECT_EQ(2, referenceCount(client));
    EXPECT_EQ(1, static_cast<FakeClient*>(client)->logins);  // logged in and not broken: no new login

    // Known client, unknown class of the interface: the reference is given back.
    EXPECT_EQ(nullptr, CComponentHelper::getComponentFactory("Widget", ClassID{"abc.v9"}, server, &again));
    // The client still matches, because its id ends at the dot, but no Widget factory is found for
    // abc.v9. The pointer filled by the previous lookup is therefore cleared.
    EXPECT_EQ(nullptr, again);
    EXPECT_EQ(componentClassNotFound, getComponentError());
    // Still the two references from the successful lookups, so the failed one kept none.
    EXPECT_EQ(2, referenceCount(client));

    safeRelease(client);
    EXPECT_EQ(0, safeRelease(client));
    EXPECT_EQ(1, g_closed.load());
}

TEST_F(ClientFactoryTest, RemoteLookupFailuresGiveNullWithTheirLines) {
    // The list's sweep threads start before the capture, so that their
    // debug-level start lines do not race with its end.
    CClientInstanceList::instance();
    testsupport::settle();
    testsupport::LogCapture log;
    // Lowered for the lines checked below and set back to info at the end, since the level is
    // shared by the process.
    Vornex::Infra::setLogLevel(Vornex::Infra::logLevelDebug);
    IClient* client = nullptr;

    // A new client that cannot log in.
    g_abc.loginWorks = false;
    EXPECT_EQ(nullptr, CComponentHelper::getComponentFactory("Widget", ClassID{"abc"}, server, &client));
    // The client just made copied the flag when it was created, so it goes on refusing to log in.
    g_abc.loginWorks = true;
    EXPECT_TRUE(log.contains("iid:Widget, clsid:abc could not been generated because login failed.\n"));
    // Finds the client without adding a reference, as the count below shows.
    IClient* listedClient = CClientInstanceList::instance()->findUsable(ClassID{"abc"}, server);
    ASSERT_NE(nullptr, listedClient);  // left to the idle sweep, with one reference
    EXPECT_EQ(1, referenceCount(listedClient));

    // The same client found again (state 0) still cannot log in.
    EXPECT_EQ(nullptr, CComponentHelper::getComponentFactory("Widget", ClassID{"abc"}, server, &client));
    // The wording tells a client that was found, "got", from one newly made, "generated".
    EXPECT_TRUE(log.contains("iid:Widget, clsid:abc could not been got because login failed.\n"));
    EXPECT_EQ(1, referenceCount(listedClient));

    // Logged in, then broken, and the new login fails.
    FakeClient* fake = static_cast<FakeClient*>(listedClient);
    fake->loginWorks = true;
    // Needs one successful login first, because only a logged-in client that then breaks takes the
    // re-login path.
    ASSERT_TRUE(clientLogin(fake));
    fake->brokenNow = true;
    fake->loginWorks = false;
    EXPECT_EQ(nullptr, CComponentHelper::getComponentFactory("Widget", ClassID{"abc"}, server, &client));
    EXPECT_TRUE(log.contains("iid:Widget, clsid:abc could not been got because re-login failed.\n"));
    EXPECT_TRUE(clientIsBroken(fake));

    // Written directly to reach the branch for a state the lookup does not know; it must refuse
    // and return no client.
    fake->m_internal->state = 7;
    EXPECT_EQ(nullptr, CComponentHelper::getComponentFactory("Widget", ClassID{"abc"}, server, &client));
    EXPECT_TRUE(log.contains("iid:Widget, clsid:abc client state is unknown!\n"));
    EXPECT_EQ(nullptr, client);

    // Three lookups found this client and failed in different ways, and each must have returned
    // its reference.
    EXPECT_EQ(1, referenceCount(fake));
    EXPECT_EQ(0, safeRelease(fake));  // through the list: closed, then destroyed
    EXPECT_EQ(1, g_closed.load());
    EXPECT_EQ(1, g_destroyed.load());
    Vornex::Infra::setLogLevel(Vornex::Infra::logLevelInfo);
}

TEST(ClientHelperDeathTest, ClientsWithoutARecordEndTheProcess) {
    // Lives on the stack, so it must not be released through the framework: destroy would delete
    // it.
    FakeClient bare;
    // EXPECT_DEATH runs the call in a child process and matches its error output, so the failed
    // assertion does not end the test run.
    EXPECT_DEATH(clientIsLogined(&bare), "client != NULL && client->m_internal != NULL");
    EXPECT_DEATH(ClientFactory::releaseClientObject(nullptr), "client != NULL");
    // Runs in the test's own process and attaches the record, so the same call in the next child
    // finds one already there and stops.
    clientCreateInternal(&bare, "abc", ServerInfo{}, true);
    EXPECT_DEATH(clientCreateInternal(&bare, "abc", ServerInfo{}, true), "client->m_internal == NULL");
}

}  // namespace
