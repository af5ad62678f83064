// A thread's batch of one connection's datagrams (see nolt_conn_batch.h).
#include "core/nolt_conn_batch.h"

#include <new>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_internal.h"
#include "platform/datagram_batch.h"
#include "socket/nolt_socket.h"

namespace {

struct ThreadBatch {
    nolt_connection_t *conn = nullptr;
    int depth = 0;
    int fd = -1;               // the socket of the queued datagrams
    uint32_t generation = 0;   // the connection's path when the first was queued
    vxplat::DatagramBatch datagrams;
};

// Only a pointer is thread-local (a thread-local with a destructor would keep
// the library from unloading); library threads free it when they end.
thread_local ThreadBatch *t_batch = nullptr;

void flush(ThreadBatch &batch) {
    if (batch.datagrams.empty()) return;
    nolt_connection_t *conn = batch.conn;
    nolt_lock_guard guard(conn->path_lock);
    if (conn->path_generation == batch.generation) {
        batch.datagrams.flush(batch.fd);
    } else {
        batch.datagrams.clear();  // the path moved: dropped like a failed send
    }
}

}  // namespace

void nolt_conn_batch_begin(nolt_connection_t *conn) {
    if (t_batch == nullptr) {
        void *block = nolt_calloc(1, sizeof(ThreadBatch));
        if (block == nullptr) return;  // sends go one by one
        t_batch = new (block) ThreadBatch;
    }
    ThreadBatch &batch = *t_batch;
    if (batch.conn != conn && batch.conn != nullptr) {
        flush(batch);
        batch.depth = 0;
    }
    batch.conn = conn;
    ++batch.depth;
}

void nolt_conn_batch_end(nolt_connection_t *conn) {
    ThreadBatch *batch = t_batch;
    if (batch == nullptr || batch->conn != conn || --batch->depth > 0) return;
    flush(*batch);
    batch->conn = nullptr;
    batch->depth = 0;
}

bool nolt_conn_batch_take(nolt_connection_t *conn, const nolt_socket_t *socket, const void *data, int len,
                          const struct sockaddr *to, int tolen) {
    ThreadBatch *batch = t_batch;
    if (batch == nullptr || batch->conn != conn || data == nullptr || len <= 0) return false;
    // Under the path lock: one path for the whole batch. What was queued
    // before a migration is dropped (its socket may be gone); another socket
    // of the same path sends what came before first.
    if (!batch->datagrams.empty() && batch->generation != conn->path_generation) {
        batch->datagrams.clear();
    } else if (!batch->datagrams.empty() && batch->fd != socket->sock) {
        batch->datagrams.flush(batch->fd);
    }
    if (batch->datagrams.empty()) {
        batch->fd = socket->sock;
        batch->generation = conn->path_generation;
    }
    vxplat::WSABUF piece{static_cast<unsigned long>(len), static_cast<char *>(const_cast<void *>(data))};
    batch->datagrams.add(&piece, 1, to, static_cast<socklen_t>(tolen));
    if (batch->datagrams.size() >= static_cast<size_t>(vxplat::kMaxDatagramBatch)) batch->datagrams.flush(batch->fd);
    return true;
}

int nolt_conn_batch_pending(void) { return t_batch == nullptr ? 0 : static_cast<int>(t_batch->datagrams.size()); }

void nolt_conn_batch_thread_release(void) {
    if (t_batch == nullptr) return;
    t_batch->~ThreadBatch();
    nolt_free(t_batch);
    t_batch = nullptr;
}
