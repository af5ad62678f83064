/* The public header from a C program: every connection option by its name,
 * set (and read back where it can be) on a socket of libNOLTmd.so. Exits 0
 * when the names and the library agree. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "nolt/nolt.h"

static int checks = 0, failures = 0;

/* Counts and reports a failed check but carries on, so one run shows every mismatch. The do-while
   makes it a single statement that can stand wherever a function call can. */
#define CHECK(cond)                                                  \
    do {                                                             \
        ++checks;                                                    \
        if (!(cond)) {                                               \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                              \
        }                                                            \
    } while (0)

static int setInt(int fd, int option, int value) { return nolt_setsockopt(fd, 0, option, &value, sizeof value); }

/* Gives -12345 both when the call fails and when the returned length is not that of an int, so
   either makes a comparison with the expected value fail. */
static int getInt(int fd, int option) {
    int value = -12345, len = sizeof value;
    return nolt_getsockopt(fd, 0, option, &value, &len) == 0 && len == sizeof value ? value : -12345;
}

int main(void) {
    nolt_init_config_t config;
    memset(&config, 0, sizeof config);
    config.thread_count = 1;
    CHECK(nolt_initialization(&config) == 0);
    int fd = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(fd > 0);

    CHECK(setInt(fd, NOLT_OPT_MSS, 1000) == 0);
    CHECK(getInt(fd, NOLT_OPT_MSS) == 1000);
    CHECK(setInt(fd, NOLT_OPT_MSS, 91) == -1);
    /* The buffer is kept in whole packets, so this relies on the MSS of 1000 set above: 100
       packets read back as exactly 100000. With an MSS of 1316, 75 packets would give 98700. */
    CHECK(setInt(fd, NOLT_OPT_SNDBUF, 100 * 1000) == 0);
    CHECK(getInt(fd, NOLT_OPT_SNDBUF) == 100 * 1000);
    CHECK(setInt(fd, NOLT_OPT_RCVBUF, 300000) == 0);
    CHECK(getInt(fd, NOLT_OPT_RCVBUF) == 300000);
    CHECK(setInt(fd, NOLT_OPT_RZMODE, 1) == 0);
    CHECK(getInt(fd, NOLT_OPT_RZMODE) == 1);
    CHECK(setInt(fd, NOLT_OPT_RZMODE, 0) == 0);
    CHECK(setInt(fd, NOLT_OPT_LINK_PRIORITY, 1) == 0);
    /* The free send bytes are a reading, not a setting, so setting them is refused while getting
       them works. */
    CHECK(setInt(fd, NOLT_OPT_SNDBUF_AVAIL, 1) == -NOLT_ERR_NOT_IMPLEMENTED);
    CHECK(getInt(fd, NOLT_OPT_SNDBUF_AVAIL) >= 0);
    CHECK(setInt(fd, NOLT_OPT_DATA_PRIORITY, 1) == 0);
    /* The length covers the six letters without the terminating zero. */
    CHECK(nolt_setsockopt(fd, 0, NOLT_OPT_TLOG, "device", 6) == 0);
    {
        uint32_t ids[2] = {7, 9};
        CHECK(nolt_setsockopt(fd, 0, NOLT_OPT_LINK_ID, ids, sizeof ids) == 0);
    }
    CHECK(setInt(fd, NOLT_OPT_HS_PADDING, 1) == 0);
    CHECK(setInt(fd, NOLT_OPT_HS_MSS_NEGO, 1) == 0);
    {
        /* The value is 8 bytes, a 32-bit switch and a 16-bit packet count followed by padding, but
           it reads back as two ints. */
        struct {
            int32_t enable;
            uint16_t packets;
            uint16_t unused;
        } pmtu = {1, 20, 0};
        int back[2] = {0, 0}, len = sizeof back;
        CHECK(nolt_setsockopt(fd, 0, NOLT_OPT_DPLPMTUD, &pmtu, sizeof pmtu) == 0);
        CHECK(nolt_getsockopt(fd, 0, NOLT_OPT_DPLPMTUD, back, &len) == 0 && back[0] == 1 && back[1] == 20);
    }
    CHECK(setInt(fd, NOLT_OPT_DPLPMTUD_ADAPTIVE, 1) == 0);
    CHECK(getInt(fd, NOLT_OPT_DPLPMTUD_ADAPTIVE) == 1);
    CHECK(setInt(fd, NOLT_OPT_FAST_RETRANSMISSION, 1) == 0);
    CHECK(setInt(fd, NOLT_OPT_FEC_CODEC, 1) == 0);
    CHECK(setInt(fd, NOLT_OPT_CONNECT_TIMEOUT, 5) == 0);
    /* A time-out of 0 is a known option with a bad value, while the number after it is an unknown
       option, and the two errors must differ. */
    CHECK(setInt(fd, NOLT_OPT_CONNECT_TIMEOUT, 0) == -NOLT_ERR_INVALID_PARAM);
    CHECK(setInt(fd, NOLT_OPT_CONNECT_TIMEOUT + 1, 1) == -NOLT_ERR_NOT_IMPLEMENTED);

    /* The socket is closed while the library still runs, before it is shut down. */
    CHECK(nolt_close(fd) == 0);
    CHECK(nolt_deinitialization() == 0);
    printf("option names: %d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
