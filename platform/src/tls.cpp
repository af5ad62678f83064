/*
 * Wraps one pthread key; stored values are not freed at thread exit, and set() and get() fail if
 * the key could not be created.
 */
#include "platform/tls.h"

#include <pthread.h>

namespace vxplat {

static_assert(sizeof(pthread_key_t) <= sizeof(unsigned), "key must fit the slot");

TlsSlot::TlsSlot() : m_key(0), m_valid(false) {
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) == 0) {
        m_key = key;
        m_valid = true;
    }
}

TlsSlot::~TlsSlot() {
    if (m_valid) pthread_key_delete(m_key);
}

bool TlsSlot::set(const void* value) { return m_valid && pthread_setspecific(m_key, value) == 0; }

// True with a null value means this thread has stored nothing, or stored null.
bool TlsSlot::get(void*& value) const {
    if (!m_valid) return false;
    value = pthread_getspecific(m_key);
    return true;
}

}  // namespace vxplat
