/*
 * Pins down the 12-byte message header from both sides. One test fixes the bytes touWriteHeader
 * lays out, one gives touReadHeader bytes written by hand, and the last passes values through
 * both. The fixed bytes are needed because a round trip alone would still pass if writer and
 * reader shared the same wrong byte order.
 */
#include "Proxy/TouHeader.h"

#include <gtest/gtest.h>

#include <array>

using namespace Vornex::Tou;

// The header of a session open request for session 0x01020304 with the short
// (8-byte) body, as a device receives it.
TEST(TouHeader, WritesTheFixedSynHeaderBytes)
{
    std::array<uint8_t, 12> bytes;
    // The filler is not zero, so the last four bytes match only if the writer clears them itself.
    bytes.fill(0xEE);
    touWriteHeader(bytes.data(), touTypeSyn, 8, 0x01020304);
    const std::array<uint8_t, 12> expected = {0x11, 0x00, 0x00, 0x08, 0x01, 0x02,
                                              0x03, 0x04, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(bytes, expected);
}

TEST(TouHeader, ReadsEveryFieldWhateverTheVersionAndReservedBytes)
{
    struct Case {
        std::array<uint8_t, 12> bytes;
        uint8_t version, type;
        uint16_t length;
        uint32_t sessionId;
    };
    // 0x2C splits into version 2 and type 12. The reader reports both without judging them, and
    // ignores bytes 1 and 8 to 11. The large lengths and ids would expose a signed conversion.
    const Case cases[] = {
        {{0x10, 0, 0xFF, 0xFF, 0, 0, 0, 7, 0, 0, 0, 0}, 1, touTypeData, 65535, 7},
        {{0x2C, 9, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, 2, 12, 256, 0xFFFFFFFF},
        {{0x05, 0, 0x00, 0x10, 0x80, 0, 0, 1, 0, 0, 0, 0}, 0, 5, 16, 0x80000001},
    };
    for (const Case& c : cases) {
        const TouHeader h = touReadHeader(c.bytes.data());
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.type, c.type);
        EXPECT_EQ(h.length, c.length);
        EXPECT_EQ(h.sessionId, c.sessionId);
    }
}

TEST(TouHeader, WhatIsWrittenReadsBack)
{
    std::array<uint8_t, 12> bytes{};
    touWriteHeader(bytes.data(), touTypeResumeSuccess, 0x1234, 0xA1B2C3D4);
    const TouHeader h = touReadHeader(bytes.data());
    EXPECT_EQ(h.version, kTouVersion);
    EXPECT_EQ(h.type, touTypeResumeSuccess);
    EXPECT_EQ(h.length, 0x1234);
    EXPECT_EQ(h.sessionId, 0xA1B2C3D4u);
}
