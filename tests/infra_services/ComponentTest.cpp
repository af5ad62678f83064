// The component registry: lookups and their error codes, replacement and
// unregistration, reference counting, error texts and version records.

#include "Component/Component.h"
#include "Component/ComponentError.h"
#include "Infra3/VersionInfo.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace Vornex::Component;
using Vornex::Infra::VersionInfo;

namespace {

// Widgets that count their own destruction, and a factory template that enters itself in the
// registry on construction and withdraws on destruction, let each test hold its entries for one
// scope. Registry tests go through a helper that clears the error slot first and then compare
// factory addresses, so an error read afterwards belongs to that lookup. Object tests create
// widgets and follow the reference count down to destruction. The registry, the error texts and
// the destruction counter outlive a test, so tests register their own factories and zero the
// counter before reading it.
class ITestWidget : public IUnknown {
public:
    virtual int answer() = 0;
};

// An empty interface is enough: it gives TestFactory a second base type, so a lookup by name can
// reach a factory of the wrong interface.
class IOtherWidget : public IUnknown {};

// Shared by all widgets and never reset by itself; a test that checks it sets it to 0 first.
int g_destroyed = 0;

class CTestWidget : public ITestWidget {
public:
    void destroy() override {
        // Counted before the delete, since no member may run afterwards. The object must come from
        // new.
        ++g_destroyed;
        delete this;
    }
    bool getVersion(VersionInfo& info) override {
        info.set("TestWidget", 1, 1, 1, "$Version$", "Oct 24 2025");
        return true;
    }
    int answer() override { return 42; }
};

// A factory of ITestWidget objects, registered while it lives.
template <class Interface = ITestWidget>
class TestFactory : public TComponentFactory<Interface> {
public:
    // The registry receives a pointer to an object still under construction, so both names are set
    // before the call and clsid() can already answer. The pointers are kept without copying the
    // text; the tests pass literals.
    TestFactory(const char* iid, const char* clsid) : m_iid(iid), m_clsid(clsid) { registerFactory(this, m_iid); }
    // Runs while the object is still a TestFactory, so its clsid() can still be called.
    ~TestFactory() override { unregisterFactory(this, m_iid); }
    const char* clsid() override { return m_clsid; }
    // Makes a CTestWidget whatever Interface is, so a refusal to create through
    // TestFactory<IOtherWidget> cannot be blamed on the object's type.
    IUnknown* create() override { return new CTestWidget; }

private:
    const char* m_iid;
    const char* m_clsid;
};

IFactoryUnknown* lookup(const char* iid, const char* clsid, IClient** client = nullptr) {
    // Without the reset, an error left by an earlier call on this thread would look like the
    // result of this one.
    setComponentError(0);
    return CComponentHelper::getComponentFactory(iid, ClassID{clsid}, defaultServerInfo, client);
}

TEST(ComponentRegistry, LookupFindsRegisteredPairsAndNamesWhatIsMissing) {
    TestFactory<> ice("ICEAgent", "Local");
    TestFactory<> abc("ICEAgent", "abc");

    IClient* client = reinterpret_cast<IClient*>(&ice);  // must be overwritten
    EXPECT_EQ(&ice, lookup("ICEAgent", "Local", &client));
    EXPECT_EQ(nullptr, client);
    EXPECT_EQ(0, getComponentError());

    struct Case {
        const char* iid;
        const char* clsid;
        int error;
    };
    // The interface is resolved before the class: an unknown or null iid gives the interface error
    // even with a valid class name, while a known iid with an unknown or null clsid gives the
    // class error.
    const Case missing[] = {
        {"NoSuchInterface", "Local", componentInterfaceNotFound},
        {nullptr, "Local", componentInterfaceNotFound},
        {"ICEAgent", "Remote", componentClassNotFound},
        {"ICEAgent", "ab", componentClassNotFound},  // whole names: "ab" is not "abc"
        {"ICEAgent", "abcd", componentClassNotFound},
        {"ICEAgent", nullptr, componentClassNotFound},
    };
    for (const Case& c : missing) {
        EXPECT_EQ(nullptr, lookup(c.iid, c.clsid)) << (c.iid ? c.iid : "null") << "/" << (c.clsid ? c.clsid : "null");
        EXPECT_EQ(c.error, getComponentError()) << (c.iid ? c.iid : "null") << "/" << (c.clsid ? c.clsid : "null");
    }
    // Pins the numbers themselves, so renumbering the constants fails here even though the table
    // above would still pass.
    EXPECT_EQ(0x10030000, componentInterfaceNotFound);
    EXPECT_EQ(0x10030001, componentClassNotFound);
}

TEST(ComponentRegistry, ReplacementIsLoggedAndSurvivesTheOldFactorysUnregistration) {
    testsupport::LogCapture log;
    // On the heap, so that it can be deleted while the factory that replaced it is still
    // registered.
    auto* first = new TestFactory<>("StunClient", "Local");
    TestFactory<> second("StunClient", "Local");
    EXPECT_TRUE(log.contains("registerFactory(): iid:StunClient clsid:Local"));
    EXPECT_EQ(&second, lookup("StunClient", "Local"));

    delete first;  // unregisters, but no longer owns the entry
    EXPECT_EQ(&second, lookup("StunClient", "Local"));

    // The destructor of second unregisters once more at the end of the scope, so a repeated call
    // has to be tolerated.
    EXPECT_TRUE(unregisterFactory(&second, "StunClient"));
    EXPECT_EQ(nullptr, lookup("StunClient", "Local"));
    EXPECT_EQ(0, getComponentError());  // an emptied entry is no error
}

TEST(ComponentRegistry, RefusesNullRegistrations) {
    // The constructor's own registration is refused as well, which is why the lookup below reports
    // an unknown interface and not merely an unknown class.
    TestFactory<> nullClass("Widget", nullptr);
    EXPECT_FALSE(registerFactory(nullptr, "Widget"));
    EXPECT_FALSE(registerFactory(&nullClass, "Widget"));
    EXPECT_EQ(nullptr, lookup("Widget", "Local"));
    EXPECT_EQ(componentInterfaceNotFound, getComponentError());
}

TEST(ComponentRegistry, RemoteServerCannotBeReachedWithoutAClient) {
    testsupport::LogCapture log;
    TestFactory<> factory("ICEAgent", "Local");
    const ServerInfo remote;  // any instance but the default one
    IClient* client = nullptr;

    setComponentError(0);
    // The class name is checked before any client is needed: an unknown class gives the class
    // error even for a remote server.
    EXPECT_EQ(nullptr, CComponentHelper::getComponentFactory("ICEAgent", ClassID{"Local.v2"}, remote, &client));
    EXPECT_EQ(componentClassNotFound, getComponentError());

    setComponentError(0);
    EXPECT_EQ(nullptr, CComponentHelper::getComponentFactory("ICEAgent", localClassID, remote, &client));
    EXPECT_EQ(componentClientNotFound, getComponentError());
    EXPECT_EQ(nullptr, client);
    EXPECT_TRUE(log.contains("get factory failed, clsid: Local"));
    EXPECT_TRUE(log.contains("iid:ICEAgent, clsid:Local could not been got because clientInstance could not be created."));
}

TEST(ComponentObjects, CreatedObjectIsDestroyedOnceByItsLastRelease) {
    TestFactory<> factory("TestWidget", "Local");
    g_destroyed = 0;
    ITestWidget* widget = createComponent<ITestWidget>("TestWidget");
    ASSERT_NE(nullptr, widget);
    EXPECT_EQ(42, widget->answer());
    // The count is 1 after creation, 2 after this call, then 1 and 0 by the releases; only the
    // step to 0 destroys.
    EXPECT_EQ(2, safeAddRef(widget));
    EXPECT_EQ(1, safeRelease(widget));
    EXPECT_EQ(0, g_destroyed);
    EXPECT_EQ(0, safeRelease(widget));
    EXPECT_EQ(1, g_destroyed);
    EXPECT_EQ(0, safeRelease(nullptr));
    EXPECT_EQ(0, safeAddRef(nullptr));

    // decreaseRefCount reaches 0 without destroying.
    widget = createComponent<ITestWidget>("TestWidget");
    EXPECT_EQ(0, decreaseRefCount(widget));
    EXPECT_EQ(1, g_destroyed);
    // The count is already 0 and nothing else will free the widget, so the test ends its life by
    // hand.
    widget->destroy();
    EXPECT_EQ(2, g_destroyed);
}

TEST(ComponentObjects, CreationFailsForAFactoryOfAnotherInterface) {
    TestFactory<IOtherWidget> other("OtherWidget", "Local");
    // The name is registered, but its factory is not one of ITestWidget, so the caller gets null
    // instead of a wrongly typed object.
    EXPECT_EQ(nullptr, createComponent<ITestWidget>("OtherWidget"));
    EXPECT_EQ(nullptr, createComponent<ITestWidget>("Unregistered"));
    EXPECT_EQ(componentInterfaceNotFound, getComponentError());
}

TEST(ComponentObjects, FinishingSetsErrorsForNullAndReferencesObjectsHandedOutAgain) {
    setComponentError(0);
    EXPECT_EQ(nullptr, finishCreate(nullptr));
    EXPECT_EQ(componentCreateFailed, getComponentError());
    EXPECT_EQ(nullptr, finishGetInstance(nullptr));
    EXPECT_EQ(componentGetInstanceFailed, getComponentError());

    g_destroyed = 0;
    IUnknown* widget = new CTestWidget;
    EXPECT_EQ(widget, finishGetInstance(widget));  // first hand-out: marks it made
    EXPECT_EQ(widget, finishGetInstance(widget));  // again: one more reference
    // Two hand-outs stand for two references, so the releases return 1 and then 0.
    EXPECT_EQ(1, safeRelease(widget));
    EXPECT_EQ(0, safeRelease(widget));
    EXPECT_EQ(1, g_destroyed);
}

TEST(ComponentErrors, TextsAreRegisteredOnceAndSlotsArePerThread) {
    TestFactory<> factory("TextWidget", "Local");  // registration registers the texts (once)
    TestFactory<> another("TextWidget2", "Local");
    EXPECT_EQ("Component error: interface not found!", errorText(0x10030000));
    EXPECT_EQ("Component error: tring login!", errorText(0x10030005));
    EXPECT_EQ("Component error: User or password not valid!", errorText(0x10030015));
    EXPECT_EQ("", errorText(componentNotImplemented));
    // An explicit registration replaces the text, and the repeated bulk registration below must
    // not put the first text back. Nothing here restores it, so later tests in the process see the
    // changed text.
    registerErrorText(componentClassNotFound, "changed again");
    registerComponentErrors();
    EXPECT_EQ("changed again", errorText(componentClassNotFound));

    setComponentError(componentNotImplemented);
    // Starts at -1 so that a thread that never stored its result differs from one that read an
    // empty slot; join() makes the read below well ordered.
    int seenElsewhere = -1;
    std::thread([&] { seenElsewhere = getComponentError(); }).join();
    EXPECT_EQ(0, seenElsewhere);
    EXPECT_EQ(componentNotImplemented, getComponentError());
}

TEST(VersionInfoSet, ReadsRevisionAndBuildDateTexts) {
    struct Case {
        const char* revisionText;
        const char* dateText;
        int sourceRevision, year, month, day;
    };
    // Digits are picked out of the revision text, as 812 from "$Rev: 812", and a text without
    // digits gives 0. An unknown month name gives 13, while the day and year are still read.
    const Case cases[] = {
        {"Windows", "Oct 24 2025", 0, 2025, 10, 24},
        {"$Rev: 812", "Jan  2 2024", 812, 2024, 1, 2},
        {"1234", "Dec 31 1999", 1234, 1999, 12, 31},
        {"812", "Oct 24 2025", 812, 2025, 10, 24},
        {"$Version$", "Oct 24 2025", 0, 2025, 10, 24},
        {"$Version$", "Xyz 24 2025", 0, 2025, 13, 24},
    };
    for (const Case& c : cases) {
        VersionInfo info;
        info.set("DAZEzaruz", 5, 3, 4, c.revisionText, c.dateText);
        EXPECT_STREQ("DAZEzaruz", info.name);
        EXPECT_EQ(5, info.majorVersion);
        EXPECT_EQ(3, info.minorVersion);
        EXPECT_EQ(4, info.revision);
        EXPECT_EQ(c.sourceRevision, info.sourceRevision) << c.revisionText;
        EXPECT_EQ(c.year, info.buildDate.year) << c.dateText;
        EXPECT_EQ(c.month, info.buildDate.month) << c.dateText;
        EXPECT_EQ(c.day, info.buildDate.day) << c.dateText;
        EXPECT_EQ(0, info.buildDate.hour);
    }
    VersionInfo longName;
    longName.set("a-component-name-of-more-than-31-characters", 1, 0, 0, nullptr, nullptr);
    // The name is cut to 31 characters plus the terminator. Null texts are accepted, and a null
    // date leaves the same month 13 as an unknown name.
    EXPECT_EQ(31u, strlen(longName.name));
    EXPECT_EQ(13, longName.buildDate.month);
}

} // namespace
