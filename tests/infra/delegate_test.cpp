/*
 * Checks a delegate record made of a function, an object, a kind number and a type name, where the
 * kind decides both how a call is made and which fields take part in a comparison. The call tests
 * bind small arithmetic functions and recognise the target by its result. The comparison tests
 * mostly fill the fields by hand, which allows kinds that the binding functions do not produce
 * here. Last error is shared state, so the test that reads it resets it before each call.
 */
#include "Infra3/ThreadLocal.h"
#include "Utils/Delegate.h"

#include <gtest/gtest.h>

#include <string>

using Vornex::Utils::TDelegate;
using Vornex::Utils::initPlainDelegate;

namespace {

// The methods use different formulas, so the result tells which one ran: with offset 3 and
// argument 5, apply gives 8, twice gives 13 and peek gives 503.
struct Base {
    int offset = 0;
    virtual ~Base() = default;
    virtual int apply(int x) { return x + offset; }
    int twice(int x) { return 2 * x + offset; }
    int peek(int x) const { return x * 100 + offset; }
};

// Subtracts where the base adds, so a call that misses the override shows up as 8 instead of 2.
struct Derived : Base {
    int apply(int x) override { return x - offset; }
};

int negate(int x) { return -x; }
int square(int x) { return x * x; }

typedef TDelegate<int(int)> IntDelegate;

// Fills the record without any binding, so any kind can be paired with any function and object.
// The function has lost its real type, and the records made here are only compared, never called.
IntDelegate raw(void (*fn)(), void* obj, int32_t kind) {
    IntDelegate d;
    d.function = fn;
    d.object = obj;
    d.kind = kind;
    return d;
}

}  // namespace

TEST(TDelegate, InvokesEachKind) {
    Derived derived;
    derived.offset = 3;

    IntDelegate plain;
    initPlainDelegate(plain, &negate);
    EXPECT_EQ(plain.kind, 2);
    EXPECT_EQ(plain.object, nullptr);
    EXPECT_EQ(plain.typeName, nullptr);
    EXPECT_EQ(plain(5), -5);

    IntDelegate member;
    member.bind<&Base::twice>(&derived);
    EXPECT_EQ(member.kind, 1);
    EXPECT_NE(member.typeName, nullptr);
    // 2 * 5 + 3 is 13; the offset shows that the bound object was reached as well as the function.
    EXPECT_EQ(member(5), 13);

    // Bound through a Base pointer to the Base method, yet the call gives 5 - 3 = 2, so virtual
    // dispatch still takes place.
    IntDelegate virtualMember = IntDelegate::fromMember<&Base::apply>(static_cast<Base*>(&derived));
    EXPECT_EQ(virtualMember(5), 2) << "the override must be called";

    const Derived& constRef = derived;
    IntDelegate constMember = IntDelegate::fromMember<&Base::peek>(&constRef);
    EXPECT_EQ(constMember(5), 503);

    // Kinds 3..15 and -1 are handled like a bound member.
    IntDelegate odd = member;
    odd.kind = 7;
    EXPECT_EQ(odd(1), 5);
    odd.kind = -1;
    EXPECT_EQ(odd(1), 5);

    IntDelegate copy(member);
    EXPECT_EQ(copy.function, member.function);
    EXPECT_EQ(copy.object, member.object);
    EXPECT_EQ(copy.typeName, member.typeName);
    // Assigning a record to itself must leave it usable, which the call below confirms.
    copy = copy;
    EXPECT_EQ(copy(5), 13);
}

TEST(TDelegate, InvalidKindIsRecordedAsLastErrorAndStillCalled) {
    Base base;
    base.offset = 1;
    IntDelegate d = IntDelegate::fromMember<&Base::twice>(&base);
    Vornex::Infra::setLastError(0);
    // The call still reaches the member, 2 * 4 + 1 = 9, and the kind number itself becomes the
    // last error.
    d.kind = 16;
    EXPECT_EQ(d(4), 9);
    EXPECT_EQ(Vornex::Infra::getLastError(), 16u);

    // Clears the 16 left by the call above; a valid kind must then leave the value at 0.
    Vornex::Infra::setLastError(0);
    d.kind = 1;
    d(4);
    EXPECT_EQ(Vornex::Infra::getLastError(), 0u);
}

TEST(TDelegate, EmptyDelegates) {
    IntDelegate empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty(3), 0) << "a record without function must not jump to address 0";

    IntDelegate d;
    initPlainDelegate(d, &square);
    EXPECT_FALSE(d.empty());
    // Setting a null function on a delegate that was in use empties it, the same as one never set.
    initPlainDelegate(d, nullptr);
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(d.function, nullptr);

    Base base;
    d.bind<&Base::twice>(&base);
    d.clear();
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(d.object, nullptr);
    EXPECT_EQ(d.typeName, nullptr);
}

TEST(TDelegate, EqualityTable) {
    Base a, b;
    // Only the addresses matter for the comparison. Calling through the cast type would be
    // undefined.
    auto f1 = reinterpret_cast<void (*)()>(&negate);
    auto f2 = reinterpret_cast<void (*)()>(&square);
    struct Case {
        const char* what;
        IntDelegate x, y;
        bool equal;
    };
    // Kind 2 compares the function alone, kind 1 the function and the object, and two records of
    // kind 5 are equal whatever they hold. Kinds outside the table do not all behave alike: -1 and
    // 20 are equal when their fields agree, while 16 and 17 differ even then.
    const Case cases[] = {
        {"two empty", IntDelegate(), IntDelegate(), true},
        {"empty vs plain", IntDelegate(), raw(f1, nullptr, 2), false},
        {"plain same function, different objects", raw(f1, &a, 2), raw(f1, &b, 2), true},
        {"plain different functions", raw(f1, nullptr, 2), raw(f2, nullptr, 2), false},
        {"member same function and object", raw(f1, &a, 1), raw(f1, &a, 1), true},
        {"member different object", raw(f1, &a, 1), raw(f1, &b, 1), false},
        {"member different function", raw(f1, &a, 1), raw(f2, &a, 1), false},
        {"member vs plain, same function", raw(f1, &a, 1), raw(f1, &a, 2), false},
        {"kind 5 equal whatever the fields", raw(f1, &a, 5), raw(f2, &b, 5), true},
        {"kind 5 vs kind 6", raw(f1, &a, 5), raw(f1, &a, 6), false},
        {"in-table vs out-of-table", raw(f1, &a, 15), raw(f1, &a, 16), false},
        {"-1 vs 20 same function and object", raw(f1, &a, -1), raw(f1, &a, 20), true},
        {"-1 vs -1 different object", raw(f1, &a, -1), raw(f1, &b, -1), false},
        {"16 vs 16 same fields", raw(f1, &a, 16), raw(f1, &a, 16), true},
        {"16 vs 17 same fields", raw(f1, &a, 16), raw(f1, &a, 17), false},
        {"16 vs 16 different function", raw(f1, &a, 16), raw(f2, &a, 16), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.x == c.y, c.equal) << c.what;
        // Tried both ways round, since the two sides may have different kinds and the result must
        // not depend on which one is on the left.
        EXPECT_EQ(c.y == c.x, c.equal) << c.what << " (swapped)";
    }
}

TEST(TDelegate, BoundMembersCompareByMemberAndObject) {
    Base a, b;
    EXPECT_EQ(IntDelegate::fromMember<&Base::twice>(&a), IntDelegate::fromMember<&Base::twice>(&a));
    EXPECT_NE(IntDelegate::fromMember<&Base::twice>(&a), IntDelegate::fromMember<&Base::twice>(&b));
    // Same object and same signature, so only the member that was bound can tell these two apart.
    EXPECT_NE(IntDelegate::fromMember<&Base::twice>(&a), IntDelegate::fromMember<&Base::apply>(&a));

    // The type name is carried but never compared.
    IntDelegate named = IntDelegate::fromMember<&Base::twice>(&a);
    named.typeName = "something else";
    EXPECT_EQ(named, IntDelegate::fromMember<&Base::twice>(&a));
}
