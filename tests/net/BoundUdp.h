#pragma once
#include <gtest/gtest.h>

#include "Net/Socket.h"

namespace nettest {

// A UDP socket bound to 127.0.0.1 with a port from the library's range.
struct BoundUdp {
    Vornex::DAZEzaruz::Socket sock{1};
    Vornex::DAZEzaruz::Address local{"127.0.0.1", 0};
    BoundUdp() { EXPECT_EQ(sock.bind(local), 0); }
};

}  // namespace nettest
