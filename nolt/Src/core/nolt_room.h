// The room notice of a connection, for the channel that sends on it: told
// on the receive thread, with no lock of the library held, when a send it
// was refused (or a look at the room that found less than a quarter of the
// send buffer free) can go on: a quarter of the send buffer is free again.
// Not exported: the channels inside the library's own build use it.
#pragma once

// 0, or the error of the lookup. Found in any state (a broken connection
// too), so a channel that ends can always take its notice back; null
// `notify` takes it back, and once that returns it is not running and is
// not called again.
int nolt_set_room_notify(int noltfd, void (*notify)(void *context), void *context);
