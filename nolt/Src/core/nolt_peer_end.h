// How a link's reading ended, for the channel that reads it: nolt_recv
// answers -2006 (broken) both once everything the peer sent before its
// goodbye was read and when the link broke (a refused ACK or NAK, 60 s of
// silence), and a channel must tell a stream the peer ended from one that
// was cut. Not exported: the channels inside the library's own build use it.
#pragma once

// 1 when the peer said goodbye on the link (its shutdown came, after the
// last byte it sent), 0 when not, or the error of the lookup (-2010 once the
// link was released). Found in any state, a broken or closed link too.
int nolt_peer_said_goodbye(int noltfd);

// The ICMP port unreachables that came for datagrams the link sent to its
// peer since the last datagram from the peer (0 or more: the network saying
// nothing listens at the peer's address any more; the peer's next datagram
// clears it), or the error of the lookup. Found in any state.
int nolt_peer_refusals(int noltfd);
