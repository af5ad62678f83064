// The component framework's bookkeeping: the type census (counted at
// construction, moved to the type name when named, taken back at
// destruction), the map of named components with destroyComponent, and the
// owner list an object's last release leaves.

#include "Component/Component.h"
#include "Component/ComponentBookkeeping.h"

#include <gtest/gtest.h>

#include <string>

using namespace Vornex::Component;

namespace censustest {

int g_destroyed = 0;

class CWidget : public IUnknown {
public:
    void destroy() override {
        ++g_destroyed;
        delete this;
    }
    bool getVersion(Vornex::Infra::VersionInfo&) override { return false; }
};

class CGadget : public CWidget {};

}  // namespace censustest

namespace {

using censustest::CGadget;
using censustest::CWidget;
using censustest::g_destroyed;

const char kWidget[] = "censustest::CWidget";
const char kGadget[] = "censustest::CGadget";

// The census counts of the unnamed objects and of the two types, taken
// relative to where the test began.
struct Counts {
    long unnamed, widgets, gadgets;
    bool operator==(const Counts& o) const {
        return unnamed == o.unnamed && widgets == o.widgets && gadgets == o.gadgets;
    }
};
std::ostream& operator<<(std::ostream& out, const Counts& c) {
    return out << "{unnamed " << c.unnamed << ", widgets " << c.widgets << ", gadgets " << c.gadgets << "}";
}

class Census {
public:
    Census() : m_start(read()) {}
    Counts delta() const {
        const Counts now = read();
        return {now.unnamed - m_start.unnamed, now.widgets - m_start.widgets, now.gadgets - m_start.gadgets};
    }

private:
    static Counts read() {
        return {componentTypeCount(""), componentTypeCount(kWidget), componentTypeCount(kGadget)};
    }
    Counts m_start;
};

TEST(ComponentCensus, CountsMoveFromUnnamedToTheTypeAndBackOnDestruction) {
    Census census;
    g_destroyed = 0;
    IUnknown* widget = new CWidget;
    IUnknown* gadget = new CGadget;
    IUnknown* neverNamed = new CGadget;
    EXPECT_EQ((Counts{3, 0, 0}), census.delta());

    finishCreate(widget);
    finishGetInstance(gadget);
    EXPECT_EQ((Counts{1, 1, 1}), census.delta());  // the run-time type, not the static one
    finishGetInstance(gadget);                      // named once: nothing moves again
    EXPECT_EQ((Counts{1, 1, 1}), census.delta());

    safeRelease(widget);
    EXPECT_EQ((Counts{1, 0, 1}), census.delta());
    safeRelease(neverNamed);  // taken back under the empty name
    EXPECT_EQ((Counts{0, 0, 1}), census.delta());
    safeRelease(gadget);  // two references from the second hand-out
    safeRelease(gadget);
    EXPECT_EQ((Counts{0, 0, 0}), census.delta());
    EXPECT_EQ(3, g_destroyed);
}

TEST(ComponentMap, NamedObjectsLeaveTheirEntryThroughTheirLastRelease) {
    g_destroyed = 0;
    IUnknown* first = finishCreate(new CWidget);
    IUnknown* second = finishCreate(new CGadget);
    const std::string texts[3] = {"a", "b", "c"};
    ASSERT_TRUE(addComponentInstance(first, "camera", texts));
    ASSERT_TRUE(addComponentInstance(second, "camera", texts));
    EXPECT_FALSE(addComponentInstance(first, "other", texts));  // has its name already
    EXPECT_FALSE(addComponentInstance(nullptr, "camera", texts));

    ComponentMapEntry entry;
    ASSERT_TRUE(componentMapEntry("camera", entry));
    EXPECT_EQ(2, entry.count);
    ASSERT_EQ(2u, entry.instances.size());
    EXPECT_EQ(first, entry.instances.front().object);
    EXPECT_EQ("c", entry.instances.front().texts[2]);
    EXPECT_FALSE(componentMapEntry("other", entry));

    safeAddRef(first);
    EXPECT_EQ(1, safeRelease(first));
    ASSERT_TRUE(componentMapEntry("camera", entry));
    EXPECT_EQ(2, entry.count);
    EXPECT_EQ(0, safeRelease(first));
    EXPECT_EQ(1, g_destroyed);
    ASSERT_TRUE(componentMapEntry("camera", entry));
    EXPECT_EQ(1, entry.count);
    ASSERT_EQ(1u, entry.instances.size());
    EXPECT_EQ(second, entry.instances.front().object);

    // Not named: destroyed without a look at the map.
    EXPECT_TRUE(destroyComponent(finishCreate(new CWidget), "camera", false));
    EXPECT_EQ(2, g_destroyed);
    EXPECT_FALSE(destroyComponent(nullptr, "camera", false));

    safeRelease(second);
    ASSERT_TRUE(componentMapEntry("camera", entry));
    EXPECT_EQ(0, entry.count);
    EXPECT_TRUE(entry.instances.empty());
    EXPECT_EQ(3, g_destroyed);
}

TEST(ComponentMapDeathTest, DestroyingANamedObjectTheMapDoesNotHoldStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string texts[3];
    EXPECT_DEATH(destroyComponent(new CWidget, "nobody", true), "pi != s_componentMap.end\\(\\)");
    IUnknown* filed = new CWidget;
    ASSERT_TRUE(addComponentInstance(filed, "filed", texts));
    EXPECT_DEATH(destroyComponent(new CWidget, "filed", true), "pj != \\(\\*pi\\).second.instances.end\\(\\)");
    safeRelease(filed);
}

TEST(ComponentOwnerList, LastReleaseLeavesTheListAndHandOutsAddNoReference) {
    g_destroyed = 0;
    ComponentOwnerList owners;
    IUnknown* owned = new CWidget;
    IUnknown* other = new CWidget;
    ASSERT_TRUE(joinComponentOwnerList(owned, &owners));
    ASSERT_TRUE(joinComponentOwnerList(other, &owners));
    EXPECT_FALSE(joinComponentOwnerList(owned, &owners));
    EXPECT_FALSE(joinComponentOwnerList(nullptr, &owners));

    // An owned object is never marked made, so a second hand-out adds no reference.
    finishGetInstance(owned);
    finishGetInstance(owned);
    EXPECT_EQ(1, referenceCount(owned));

    EXPECT_EQ(0, safeRelease(owned));
    EXPECT_EQ(1, g_destroyed);
    ASSERT_EQ(1u, owners.objects.size());
    EXPECT_EQ(other, owners.objects.front());
    EXPECT_EQ(0, safeRelease(other));
    EXPECT_TRUE(owners.objects.empty());
    EXPECT_EQ(2, g_destroyed);
}

}  // namespace
