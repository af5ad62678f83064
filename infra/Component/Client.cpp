/*
 * Keeps the bookkeeping behind a remote client: a record hung on the client holds a copy of its
 * server, its state, its last activity and its error code. clientCreateInternal must run first,
 * because the other helpers, apart from propagateClientError, end the process when the record is
 * absent. Login and broken checks move the state and stamp the activity time, which the idle test
 * later reads. The match against a class and server lets a client be reused, and the last error
 * travels through a per-thread slot.
 */
#include "Component/Client.h"

#include "Component/ClientFactory.h"

#include "Infra3/Assert.h"
#include "Infra3/ThreadLocal.h"
#include "Infra3/Timer.h"

#include <cstring>

namespace Vornex {
namespace Component {

namespace {

// The client is tested before its record, so a null client is reported without being dereferenced.
#define CLIENT_ASSERT(client) \
    INFRA_ASSERT_TEXT((client) != nullptr && (client)->m_internal != nullptr, "client != NULL && client->m_internal != NULL")

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// Null and empty count as equal, matching how orEmpty stored the text when the record was made.
bool sameText(const std::string& kept, const char* text) { return kept == orEmpty(text); }

void stampActivity(ClientRecord* record) { record->lastActivity.store(Infra::timerClockMilliseconds()); }

}  // namespace

// "abc.2" gives "abc", "abc" stays whole, and null or a text starting with a dot gives an empty
// string.
std::string baseClassId(const char* clsid) {
    if (clsid == nullptr) return std::string();
    const char* dot = std::strchr(clsid, '.');
    return dot == nullptr ? std::string(clsid) : std::string(clsid, dot);
}

void clientCreateInternal(IClient* client, const char* clsid, const ServerInfo& server, bool keep) {
    INFRA_ASSERT_TEXT(client != nullptr && client->m_internal == nullptr,
                      "client != NULL && client->m_internal == NULL");
    ClientRecord* record = new ClientRecord;
    record->clsid = orEmpty(clsid);
    record->text1 = orEmpty(server.field1);
    record->number2 = server.field2;
    record->text3 = orEmpty(server.field3);
    record->text4 = orEmpty(server.field4);
    record->text5 = orEmpty(server.field5);
    record->byte6 = server.field6;
    record->byte7 = server.field7;
    record->short8 = server.field8;
    record->text9 = orEmpty(server.field9);
    record->text10 = orEmpty(server.field10);
    record->text11 = orEmpty(server.field11);
    record->text12 = orEmpty(server.field12);
    record->number13 = server.field13;
    record->text14 = orEmpty(server.field14);
    record->byte15 = server.field15;
    // Bit 1 is dropped: a field16 of 13 (binary 1101) gives flagBit0 true and flagHighBits 3.
    record->flagBit0 = (server.field16 & 0x01) != 0;
    record->flagHighBits = static_cast<uint8_t>(server.field16 >> 2);
    record->short17 = server.field17;
    record->number18 = server.field18;
    record->number19 = server.field19;
    record->text20 = orEmpty(server.field20);
    record->text21 = orEmpty(server.field21);
    record->text22 = orEmpty(server.field22);
    record->text23 = orEmpty(server.field23);
    record->byte24 = server.field24;
    stampActivity(record);
    record->keep = keep ? 1 : 0;
    // Attached last, once the record is filled in; from here the client owns it and its destructor
    // deletes it.
    client->m_internal = record;
}

bool clientIsCreated(IClient* client) {
    CLIENT_ASSERT(client);
    return true;
}

bool clientIsLogined(IClient* client) {
    CLIENT_ASSERT(client);
    return client->m_internal->state.load() == clientStateLogined;
}

bool clientIsBroken(IClient* client) {
    CLIENT_ASSERT(client);
    return client->m_internal->state.load() == clientStateBroken;
}

bool clientLogin(IClient* client) {
    CLIENT_ASSERT(client);
    // Stamped before the attempt, so a failed login also postpones the idle sweep.
    stampActivity(client->m_internal);
    const bool ok = client->login(nullptr, 0);
    if (ok) {
        client->m_internal->loginTime = Infra::CTime::now();
        // Leaving the created state exempts the client from clientIsIdle; a failed login leaves
        // the state as it was.
        client->m_internal->state.store(clientStateLogined);
    }
    return ok;
}

bool clientUpdateBroken(IClient* client) {
    CLIENT_ASSERT(client);
    stampActivity(client->m_internal);
    const bool broken = client->isBroken(nullptr);
    // A false answer does not clear an earlier broken state.
    if (broken) client->m_internal->state.store(clientStateBroken);
    return broken;
}

bool clientIsSameAs(IClient* client, const ClassID& clsid, const ServerInfo& server) {
    CLIENT_ASSERT(client);
    const ClientRecord& r = *client->m_internal;
    if (baseClassId(clsid.clsid) != baseClassId(r.clsid.c_str())) return false;
    // Fields 8, 12, 19, 22 and the bits of field16 above bit 0 are left out, so servers that
    // differ just there share one client.
    return sameText(r.text1, server.field1) && r.number2 == server.field2 && sameText(r.text3, server.field3) &&
           sameText(r.text4, server.field4) && sameText(r.text5, server.field5) && r.byte6 == server.field6 &&
           r.byte7 == server.field7 && sameText(r.text9, server.field9) && sameText(r.text10, server.field10) &&
           sameText(r.text11, server.field11) && r.number13 == server.field13 &&
           sameText(r.text14, server.field14) && r.byte15 == server.field15 &&
           r.flagBit0 == ((server.field16 & 0x01) != 0) && r.short17 == server.field17 &&
           r.number18 == server.field18 && sameText(r.text20, server.field20) &&
           sameText(r.text21, server.field21) && sameText(r.text23, server.field23) && r.byte24 == server.field24;
}

void clientGetAndMarkUsing(IClient* client) {
    if (client == nullptr) return;
    CLIENT_ASSERT(client);
    // The exchange lets a single caller see 0, so the extra reference from createAndMake is given
    // back once even if threads race. Clients made by create start with the mark set and lose
    // nothing here.
    if (client->m_internal->inUse.exchange(1) == 0) safeRelease(client);
}

bool clientIsIdle(IClient* client) {
    CLIENT_ASSERT(client);
    const ClientRecord& record = *client->m_internal;
    const uint64_t now = Infra::timerClockMilliseconds();
    const uint64_t last = record.lastActivity.load();
    // now > last guards the unsigned subtraction: another thread may stamp activity after now was
    // read, and the difference would wrap to a huge value. With last at 1000, the client is still
    // not idle at 301000 but is at 301001.
    return record.state.load() == clientStateCreated && record.keep == 0 && now > last && now - last > kClientIdleMs;
}

void propagateClientError(IClient* client) {
    if (client == nullptr) return;
    // This is the fallback that getLastError leaves in place when the client has no error to
    // report.
    int code = client->m_internal != nullptr ? client->m_internal->errorCode : -1;
    client->getLastError(code);
    // The number itself is stored as the pointer value, so nothing is allocated and the pointer
    // must not be dereferenced.
    clientErrorSlot().set(reinterpret_cast<const void*>(static_cast<intptr_t>(code)));
}

int getClientError() {
    void* value = nullptr;
    clientErrorSlot().get(value);
    return static_cast<int>(reinterpret_cast<intptr_t>(value));
}

}  // namespace Component
}  // namespace Vornex
