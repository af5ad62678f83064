// The entry checks every flat call makes: the initialised test and the
// argument checks, in the order of the build's profile (the stand-alone
// library tests initialisation first, the older revision its arguments).
#pragma once
#include "core/nolt_profile.h"
#include "core/nolt_united.h"

// checkArgs() answers 0 or the argument error (and logs what it logs).
// The result is 0 to go on, else the code to return.
template <class CheckArgs>
int nolt_flat_gate(CheckArgs checkArgs) {
    const bool ready = nolt_united_ready();
    if (nolt_profile()->init_test_before_args && !ready) return -NOLT_ERR_UNINITIALIZED;
    int rc = checkArgs();
    if (rc != 0) return rc;
    return ready ? 0 : -NOLT_ERR_UNINITIALIZED;
}

inline int nolt_flat_gate() {
    return nolt_flat_gate([] { return 0; });
}

// Holds the use of a looked-up connection until the call returns.
class nolt_conn_use {
public:
    nolt_conn_use(int noltfd, const char *logAs) : m_conn(nolt_united_lookup(noltfd, &m_err, logAs)) {}
    ~nolt_conn_use() {
        if (m_conn != nullptr) nolt_connection_put(m_conn);
    }
    nolt_conn_use(const nolt_conn_use &) = delete;
    nolt_conn_use &operator=(const nolt_conn_use &) = delete;
    nolt_connection_t *get() const { return m_conn; }
    int error() const { return m_err; }

private:
    int m_err = 0;
    nolt_connection_t *m_conn;
};
