// Several messages in one send, for the channel that cuts a stream into
// messages: each is queued as nolt_send would queue it alone (the same
// packets, the same message boundaries on the wire), under one lookup, one
// hold of the connection's locks and one wake-up of the send thread, so the
// sender's thread and the receive thread's acknowledgements are not met
// once per message. Not exported: the channels inside the library's own
// build use it.
#pragma once

// The messages data[0..count) (len[i] bytes each, at least 1), in order,
// with the flags of nolt_send. Answers how many it took, from the first,
// each as nolt_send would have answered above 0: it stops at one the send
// buffer takes nothing of, and after one it took in part (as nolt_send takes
// it, when the buffer's room ends inside it). 0 while the link connects;
// the error nolt_send gives (the lookup's, the link's state, -1003 for a
// null array, a null message, an empty one or count below 1).
int nolt_send_many(int noltfd, const char *const *data, const int *len, int count, int flags);
