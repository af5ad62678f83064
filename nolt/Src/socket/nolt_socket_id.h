// The allocator of socket ids (noltfd): a process-wide counter in
// 0x10000000..0x6FFFFFFF under its own lock.
#pragma once
#include <stdint.h>

enum : int32_t { NOLT_SOCKET_ID_MIN = 0x10000000, NOLT_SOCKET_ID_MAX = 0x6FFFFFFF };

int nolt_socket_id_init(void);    // creates the lock: 0, or -1
void nolt_socket_id_deinit(void); // deletes it
// Sets the counter when base is in range; otherwise logs the fatal line and
// leaves it.
void nolt_socket_id_set_base(int32_t base);
// The next id; after 0x6FFFFFFF it wraps to 0x10000000 and every later id is
// logged as out of range. -1 when no lock exists and none can be created.
int32_t nolt_socket_id_get(void);
