// Base64 codec: the RFC 4648 vectors, round trips, where decoding stops,
// and the output bound.

#include "Utils/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Vornex::Utils;

namespace {

// The count from base64Encode includes the NUL, so "f" gives 5 for four characters of text, and
// the NUL is cut off again here.
std::string encode(const std::string& in) {
    std::vector<char> out(base64EncodedSize(int(in.size())), '#');
    const int written = base64Encode(out.data(), in.data(), int(in.size()));
    // Empty input writes not even a NUL, so out[written - 1] would be out of range.
    if (written == 0) return "";
    EXPECT_EQ(written, int(out.size())) << "text + NUL fills the sized buffer";
    EXPECT_EQ('\0', out[written - 1]);
    return std::string(out.data(), written - 1);
}

// Unlike the encoder's count, n leaves out the NUL, so out[n] is the terminator.
std::string decode(const std::string& in) {
    std::vector<char> out(base64DecodedSize(in.c_str()), '#');
    const int n = base64Decode(out.data(), out.size(), in.c_str());
    EXPECT_GE(n, 0);
    EXPECT_EQ('\0', out[n]);
    return std::string(out.data(), n);
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(v.second, encode(v.first));
        EXPECT_EQ(v.first, decode(v.second));
    }
    EXPECT_EQ(5, base64EncodedSize(1));
    EXPECT_EQ(1, base64EncodedSize(0));
}

TEST(Base64, EncodeOfNothingWritesNothing) {
    char out[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(0, base64Encode(out, "abc", 0));
    EXPECT_EQ(0, base64Encode(out, "abc", -3));
    // The buffer stays untouched, so after a 0 result it must not be read as a string.
    EXPECT_EQ(std::string(4, '#'), std::string(out, 4));
}

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
    for (size_t len = 0; len <= 260; ++len) {
        std::string data(len, '\0');
        // Counts down from 255 and wraps, so lengths of 256 and up hold every byte value.
        for (size_t i = 0; i < len; ++i) data[i] = char(255 - i);
        const std::string text = encode(data);
        // Each started group of three bytes takes four characters: 4 bytes give 6 / 3 * 4 = 8.
        ASSERT_EQ((len + 2) / 3 * 4, text.size());
        ASSERT_EQ(data, decode(text)) << "len " << len;
    }
}

TEST(Base64, DecodingEndsAtFirstCharacterOutsideTheAlphabet) {
    // One leftover character carries 6 bits, less than a byte, while three carry 18, enough for
    // two bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9v\nYmFy", "foo"},  // a line break ends the input
        {"Zm9vYg==Zm9v", "foob"},  // so does padding in the middle
        {"Zm9v YmFy", "foo"},
        {"Zm9vY", "foo"},  // one trailing character adds nothing
        {"Zm9", "fo"},     // unpadded tails still decode
        {"=Zm9v", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, decode(c.first)) << c.first;
}

TEST(Base64, DecodeNeverWritesPastTheOutput) {
    // "Zm9vYmFy" decodes to 6 bytes and the NUL: 7 fit, 6 do not.
    const char* text = "Zm9vYmFy";
    // Two groups of four give 2 * 3 + 1 = 7; five characters count as two groups as well.
    EXPECT_EQ(7u, base64DecodedSize(text));
    EXPECT_EQ(7u, base64DecodedSize("Zm9vY"));  // a bound: 4 would do
    char out[8];
    // Size 6 holds the data but not the NUL. The output must still be all '#' afterwards, so a
    // refusal may leave no partial text.
    for (size_t size : {size_t(0), size_t(1), size_t(6)}) {
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(-1, base64Decode(out, size, text)) << size;
        EXPECT_EQ(std::string(8, '#'), std::string(out, 8)) << size;
    }
    EXPECT_EQ(-1, base64Decode(nullptr, 100, text));
    EXPECT_EQ(6, base64Decode(out, 7, text));
    EXPECT_STREQ("foobar", out);

    // A null input decodes as empty.
    EXPECT_EQ(1u, base64DecodedSize(nullptr));
    EXPECT_EQ(0, base64Decode(out, 1, nullptr));
    EXPECT_EQ('\0', out[0]);
}

} // namespace
