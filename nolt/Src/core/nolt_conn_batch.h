// Datagrams of one connection that leave together. A library thread that
// sends several datagrams of one connection in a row (the receive thread's
// acknowledgements for a batch of received datagrams, the send thread's
// burst of data) opens a batch for the connection: its sends then queue in
// the thread's batch and leave when the batch ends, in order, with one
// system call, runs of equal-size datagrams with segmentation offload where
// the system offers it. The datagrams are the same as sent one by one.
//
// A batch is flushed under the connection's path lock, and only when no
// link migration happened since its first datagram was queued (else the
// datagrams are dropped, as a send that failed): nothing leaves through a
// replaced socket once the migration has returned.
#pragma once
#include <stdint.h>
#include <sys/socket.h>

struct nolt_connection_t;
struct nolt_socket_t;

// Opens the calling thread's batch for conn (nested opens for the same
// connection are counted; a batch open for another connection is ended
// first).
void nolt_conn_batch_begin(nolt_connection_t *conn);
// Closes one open; the last sends what is queued.
void nolt_conn_batch_end(nolt_connection_t *conn);
// Under conn's path lock: queues the datagram when the calling thread
// batches conn's sends (true), else leaves it to the caller (false).
bool nolt_conn_batch_take(nolt_connection_t *conn, const nolt_socket_t *socket, const void *data, int len,
                          const struct sockaddr *to, int tolen);
// How many datagrams wait in the calling thread's batch (tests: what has
// not left yet).
int nolt_conn_batch_pending(void);
// Frees the calling thread's batch (library threads, when they end).
void nolt_conn_batch_thread_release(void);
