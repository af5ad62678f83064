// The SYN cookie of the classic handshake: the first four MD5 bytes
// (little-endian) over a per-process secret followed by the text
// "host:port:isn" of the requesting address. The server recomputes it for
// every second request, so only a client that received the cookie answer
// at its own address can complete a handshake.
#pragma once
#include <stdint.h>
#include <sys/socket.h>

enum { NOLT_SYN_SECRET_LEN = 16 };

// Draws a new secret (every first initialisation).
void nolt_syn_cookie_new_secret(void);
// Empties the secret (tests: the cookie is then MD5 of the text alone).
void nolt_syn_cookie_clear_secret(void);
uint32_t nolt_compute_syn_cookie(const struct sockaddr *addr, int len, uint32_t isn);
