/*
 * Stores the latest component error of each thread as a number in a thread-local pointer slot, and
 * keeps the texts for the codes in one locked table shared by all threads. The two are
 * independent: setting an error does not look at the table, and errorText finds the standard texts
 * only after registerComponentErrors has run.
 */
#include "Component/ComponentError.h"

#include "Infra3/Mutex.h"
#include "Infra3/ThreadLocal.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace Vornex {
namespace Component {

namespace {

Infra::CThreadLocal& componentErrorSlot() {
    static Infra::CThreadLocal slot;
    return slot;
}

struct ErrorTexts {
    Infra::CMutex lock;
    std::map<int, std::string> texts;
};

// Built on first use, so a call from another source's static initializer already finds the table
// constructed.
ErrorTexts& errorTexts() {
    static ErrorTexts registry;
    return registry;
}

} // namespace

void setComponentError(int code) {
    // The pointer carries the number itself and is never dereferenced. Going through intptr_t
    // matches the pointer's width, and getComponentError narrows it back, so 0x1003000D comes back
    // as 0x1003000D.
    componentErrorSlot().set(reinterpret_cast<const void*>(static_cast<intptr_t>(code)));
}

int getComponentError() {
    void* value = nullptr;
    componentErrorSlot().get(value);
    return static_cast<int>(reinterpret_cast<intptr_t>(value));
}

void registerErrorText(int code, const char* text) {
    ErrorTexts& registry = errorTexts();
    Infra::CMutexGuard guard(registry.lock);
    registry.texts[code] = text == nullptr ? "" : text;
}

std::string errorText(int code) {
    ErrorTexts& registry = errorTexts();
    Infra::CMutexGuard guard(registry.lock);
    auto it = registry.texts.find(code);
    // Returned by value, so the caller's text outlives the lock and a later replacement of the
    // same code.
    return it == registry.texts.end() ? std::string() : it->second;
}

void registerComponentErrors() {
    static std::once_flag once;
    // The first call overwrites a text registered earlier for one of these codes; later calls
    // change nothing, so a replacement registered afterwards stays.
    std::call_once(once, [] {
        static const struct {
            int code;
            const char* text;
        } table[] = {
            {componentInterfaceNotFound, "Component error: interface not found!"},
            {componentClassNotFound, "Component error: class not found!"},
            {componentClientNotFound, "Component error: client not found!"},
            {componentClientNotExist, "Component error: client not exist!"},
            {componentNotLogin, "Component error: not login yet!"},
            {componentTryingLogin, "Component error: tring login!"},
            {componentUserNameInvalid, "Component error: user's name not valid!"},
            {componentPasswordInvalid, "Component error: password not valid!"},
            {componentPeerBlocked, "Component error: peer has been blocked!"},
            {componentPeerInBlocklist, "Component error: peer in Blocklist!"},
            {componentUserNameUsed, "Component error: user's name has been used!"},
            {componentTooManyConnections, "Component error: too many connections!"},
            {componentNoAuthority, "Component error: no authority!"},
            {componentCreateFailed, "Component error: creating object failed!"},
            {componentGetInstanceFailed, "Component error: getting instance failed!"},
            {componentLoginChallenge, "Component error: login challenge!"},
            {componentUserOrPasswordInvalid, "Component error: User or password not valid!"},
        };
        for (const auto& entry : table) registerErrorText(entry.code, entry.text);
    });
}

} // namespace Component
} // namespace Vornex
