// Epoll sets over nolt connections. Every connection owns one binding and
// raises or clears readiness bits on it; a binding whose bits are wanted
// sits on its set's ready list, and a wait reports that list, oldest first.
// Readiness is level-triggered.
//
// Locks, in this order: the manager lock -> a set's tree lock -> a
// binding's mutex -> the set's list lock -> the set's condition lock.
// The manager lock serialises add, modify, remove, create and destroy, so a
// move between two sets takes their tree locks one after the other. A wait
// holds no lock while it sleeps; a set is freed only once no thread is
// inside a wait on it (the waiter count).
#pragma once
#include <stdint.h>

#include <atomic>

#include "nolt/nolt.h"

struct nolt_mutex_t;
struct nolt_cond_t;
struct nolt_idmap_t;
struct nolt_connection_t;
struct nolt_epoll_impl_t;

enum { NOLT_EPOLL_ALL = NOLT_EPOLL_IN | NOLT_EPOLL_OUT | NOLT_EPOLL_ERR };

// A connection's place in an epoll set.
struct nolt_epoll_binding_t {
    nolt_epoll_binding_t *next;  // ready-list links, null while off the list
    nolt_epoll_binding_t *prev;
    int ready;                   // the bits the connection has raised
    int noltfd;                  // -1 until added to a set
    nolt_epoll_impl_t *epoll;    // null when unbound
    int wanted;
    uint8_t on_list;
    nolt_mutex_t *lock;
    nolt_connection_t *conn;
};

// One epoll set.
struct nolt_epoll_impl_t {
    int eid;
    nolt_idmap_t *watch;         // noltfd -> binding, under m_treemtx
    nolt_epoll_binding_t head;   // the ready list: new entries at head.next
    std::atomic<int> waiters;    // threads inside a wait
    uint8_t has_ready;           // set under m_listmtx and m_condmtx, read under m_condmtx
    uint8_t notify_pending;      // under m_condmtx
    nolt_mutex_t *m_treemtx;
    nolt_mutex_t *m_listmtx;
    nolt_mutex_t *m_condmtx;
    nolt_cond_t *m_conditon;
    std::atomic<int> released;
    std::atomic<uint64_t> sleeps;  // waits that went to sleep (tests count them)
};

// The manager in the library state.
struct nolt_epoll_united_t {
    int last_eid;
    nolt_idmap_t *sets;  // eid -> nolt_epoll_impl_t
    nolt_mutex_t *lock;
};

// Binding operations, used by the connection.
nolt_epoll_binding_t *nolt_epoll_binding_create(nolt_connection_t *conn);  // null when it cannot be built
void nolt_epoll_binding_destroy(nolt_epoll_binding_t *binding);             // detaches first
int nolt_epoll_binding_raise(nolt_epoll_binding_t *binding, int bits, int raise);
void nolt_epoll_binding_detach(nolt_epoll_binding_t *binding);

// Set operations.
nolt_epoll_impl_t *nolt_epoll_impl_init(int eid);
int nolt_epoll_impl_add(nolt_epoll_impl_t *self, nolt_epoll_binding_t *binding, int noltfd, int events);
int nolt_epoll_impl_modify(nolt_epoll_impl_t *self, nolt_epoll_binding_t *binding, int noltfd, int events);
// 0, or -3001 when the noltfd is not watched.
int nolt_epoll_impl_remove(nolt_epoll_impl_t *self, int noltfd);
int nolt_epoll_impl_wait(nolt_epoll_impl_t *self, nolt_epoll_event_t *events, int max, int timeout_ms);
void nolt_epoll_impl_notify(nolt_epoll_impl_t *self);
// Waits until no thread is inside a wait, detaches every binding, frees.
void nolt_epoll_impl_release(nolt_epoll_impl_t *self);

// Manager operations (-1001 without a manager).
nolt_epoll_united_t *nolt_epoll_united_init(void);
void nolt_epoll_united_free(nolt_epoll_united_t *self);
int nolt_epoll_united_create(nolt_epoll_united_t *self);
int nolt_epoll_united_destroy(nolt_epoll_united_t *self, int eid);
int nolt_epoll_united_add(nolt_epoll_united_t *self, int eid, int noltfd, int events);
int nolt_epoll_united_modify(nolt_epoll_united_t *self, int eid, int noltfd, int events);
int nolt_epoll_united_remove(nolt_epoll_united_t *self, int eid, int noltfd);
int nolt_epoll_united_wait(nolt_epoll_united_t *self, int eid, nolt_epoll_event_t *events, int max, int timeout_ms);
int nolt_epoll_united_notify(nolt_epoll_united_t *self, int eid);
// A connection being released: out of the set that watches it, unbound.
void nolt_epoll_united_leave(nolt_epoll_united_t *self, nolt_epoll_binding_t *binding);

// Test seam: the next create hands out last + 1 (0 after 0x7FFFFFFE).
void nolt_epoll_united_set_last_eid(nolt_epoll_united_t *self, int last);
