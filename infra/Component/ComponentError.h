#pragma once
// Component error codes, the calling thread's component error slot and the
// process-wide table of error texts.

#include <string>

namespace Vornex {
namespace Component {

enum ComponentErrorCode {
    componentInterfaceNotFound = 0x10030000,
    componentClassNotFound = 0x10030001,
    componentClientNotFound = 0x10030002,
    componentClientNotExist = 0x10030003,
    componentNotLogin = 0x10030004,
    componentTryingLogin = 0x10030005,
    componentUserNameInvalid = 0x10030006,
    componentPasswordInvalid = 0x10030007,
    componentPeerBlocked = 0x10030008,
    componentPeerInBlocklist = 0x10030009,
    componentUserNameUsed = 0x1003000A,
    componentTooManyConnections = 0x1003000B,
    componentNoAuthority = 0x1003000C,
    componentCreateFailed = 0x1003000D,
    componentGetInstanceFailed = 0x1003000E,
    componentLoginChallenge = 0x1003000F,
    // Set by interface operations that a class does not implement (no text).
    componentNotImplemented = 0x10030010,
    componentUserOrPasswordInvalid = 0x10030015,
};

// The calling thread's component error slot (0 until something is stored).
void setComponentError(int code);
int getComponentError();

// Sets the text for code (null as the empty text), replacing an earlier one.
void registerErrorText(int code, const char* text);
// The registered text, empty when none.
std::string errorText(int code);
// Registers the texts of the component error codes, once per process.
void registerComponentErrors();

} // namespace Component
} // namespace Vornex
