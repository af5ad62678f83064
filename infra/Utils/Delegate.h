// TDelegate: the 32-byte callback record {function, object, kind, type name}
// by which a lower layer calls back into an upper one.
//
// A member function is bound through a thunk generated per member, so the
// record holds a plain code pointer and distinct members keep distinct
// addresses (equality depends on it: never fold identical code at link time).
#pragma once

#include "Infra3/ThreadLocal.h"

#include <cstdint>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Vornex {
namespace Utils {

enum DelegateKind : int32_t {
    delegateEmpty = 0,
    delegateMember = 1,
    delegatePlain = 2,
};

namespace Detail {
template <class M>
struct MemberOf;
template <class C, class R, class... A>
struct MemberOf<R (C::*)(A...)> {
    using Class = C;
};
template <class C, class R, class... A>
struct MemberOf<R (C::*)(A...) const> {
    using Class = const C;
};
}  // namespace Detail

template <class Signature>
class TDelegate;

template <class R, class... A>
class TDelegate<R(A...)> {
public:
    using GenericFunction = void (*)();
    using PlainFunction = R (*)(A...);
    using MemberThunk = R (*)(void*, A...);

    // The record, public as a plain record: every field is copied as is.
    GenericFunction function;
    void* object;
    int32_t kind;
    const char* typeName;

    TDelegate() : function(nullptr), object(nullptr), kind(delegateEmpty), typeName(nullptr) {}

    void clear() { *this = TDelegate(); }
    bool empty() const { return kind == delegateEmpty; }

    // Kind 2 with the function; a null function leaves the empty delegate.
    TDelegate& setFunction(PlainFunction fn) {
        clear();
        if (fn != nullptr) {
            function = reinterpret_cast<GenericFunction>(fn);
            kind = delegatePlain;
        }
        return *this;
    }

    // Kind 1: Member (a member function of C) called on obj.
    //   d.bind<&CICEAgent::onResult>(agent);
    template <auto Member, class C>
    TDelegate& bind(C* obj) {
        using Target = typename Detail::MemberOf<decltype(Member)>::Class;
        static_assert(std::is_convertible_v<C*, Target*>, "object does not fit the member function");
        function = reinterpret_cast<GenericFunction>(&memberThunk<Member>);
        object = const_cast<void*>(static_cast<const void*>(static_cast<Target*>(obj)));
        kind = delegateMember;
        typeName = typeid(C*).name();
        return *this;
    }

    template <auto Member, class C>
    static TDelegate fromMember(C* obj) {
        TDelegate d;
        d.template bind<Member>(obj);
        return d;
    }

    static TDelegate fromFunction(PlainFunction fn) {
        TDelegate d;
        d.setFunction(fn);
        return d;
    }

    // Equality by kind, function and object; the type name never counts.
    bool operator==(const TDelegate& other) const {
        if (inTable(kind) || inTable(other.kind)) {
            if (kind != other.kind) return false;
            if (kind == delegateMember) return function == other.function && object == other.object;
            if (kind == delegatePlain) return function == other.function;
            return true;
        }
        if (kind == -1 || other.kind == -1) return function == other.function && object == other.object;
        return kind == other.kind && function == other.function && object == other.object;
    }
    bool operator!=(const TDelegate& other) const { return !(*this == other); }

    // Calls the target. Users test empty() first; a record without a function
    // returns a default value instead of jumping to address 0.
    R operator()(A... args) const {
        if (function == nullptr) return R();
        if (kind == delegatePlain) return reinterpret_cast<PlainFunction>(function)(std::forward<A>(args)...);
        if (!boundKind(kind)) Infra::setLastError(static_cast<unsigned>(kind));
        return reinterpret_cast<MemberThunk>(function)(object, std::forward<A>(args)...);
    }

private:
    static bool inTable(int32_t k) { return k >= 0 && k <= 15; }
    // Kinds handled like a bound member without complaint.
    static bool boundKind(int32_t k) { return k == -1 || (inTable(k) && k != delegatePlain); }

    template <auto Member>
    static R memberThunk(void* obj, A... args) {
        using Target = typename Detail::MemberOf<decltype(Member)>::Class;
        return (static_cast<Target*>(obj)->*Member)(std::forward<A>(args)...);
    }
};

static_assert(sizeof(TDelegate<void()>) == 32, "the delegate record is 32 bytes");
static_assert(sizeof(TDelegate<int(const char*, int)>) == 32, "the delegate record is 32 bytes");

// Kind 2 with the function (object and type name null); a null function
// gives the empty delegate.
template <class R, class... A>
TDelegate<R(A...)>& initPlainDelegate(TDelegate<R(A...)>& record,
                                      typename TDelegate<R(A...)>::PlainFunction fn) {
    return record.setFunction(fn);
}

}  // namespace Utils
}  // namespace Vornex
