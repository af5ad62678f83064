// Cipher helpers and device password authentication against published
// vectors and values computed outside the library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "P2PSDK/Kdf.h"
#include "Util/AesOfb.h"
#include "Util/DevicePasswordAuth.h"
#include "Util/SignalKeys.h"

using namespace Vornex::Tou;

namespace {

// Decodes two digits per byte, so "2b7e" gives 0x2b, 0x7e. The bound i + 1 < size drops an odd
// last digit instead of reading past the end, and std::stoi throws on a pair that does not start
// with a hex digit.
std::vector<unsigned char> fromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// High nibble first and in lower case, the spelling of the vectors in this file, so that results
// can be compared as plain strings: 0x3b becomes "3b".
std::string toHex(const unsigned char* bytes, size_t length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Local-address vector configured by the test itself, forgotten afterwards.
class LocalAddrVector : public ::testing::Test {
 protected:
  // The vector is exactly 16 characters, one AES block; CSignalKeys refuses other lengths for this
  // secret. A fatal failure here makes gtest skip the test body, so no test runs against a missing
  // vector.
  void SetUp() override { ASSERT_TRUE(CSignalKeys::set(SignalSecret::localAddrIv, "LocalAddrVector!")); }
  // The settings are static and outlive the fixture. Without this, a later test in the same
  // process would find a vector it never configured.
  void TearDown() override { CSignalKeys::clear(SignalSecret::localAddrIv); }
};

// Every digest, proof and cipher text expected below was computed from these constants. A change
// to one of them means computing those values again with the openssl commands quoted above the
// tests.
const char kUser[] = "admin";
const char kPassword[] = "pa55";
const char kSalt[] = "5a1t";
const char kNonce[] = "987654";
const char kCreated[] = "2026-12-13T15:21:33+08:00";
// 31 characters on purpose: not a multiple of the 16-byte block, so the address tests also cover a
// partial last block.
const char kAddresses[] = "192.168.1.10:5000|10.0.0.7:5000";

}  // namespace

// NIST SP 800-38A, F.4.1 (OFB-AES128) and F.4.5 (OFB-AES256).
TEST(AesOfb, NistVectorsBothKeySizes) {
  // Four blocks, 64 bytes. More than one block is needed to show that the keystream is chained
  // correctly and not merely started correctly.
  const auto plain = fromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const auto iv = fromHex("000102030405060708090a0b0c0d0e0f");
  struct Case {
    int keyType;
    const char* key;
    const char* cipher;
  } cases[] = {
      {CAesOfb::keyAes128, "2b7e151628aed2a6abf7158809cf4f3c",
       "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
       "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
      {CAesOfb::keyAes256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d"
       "71ab47a086e86eedf39d1c5bba97c4080126141d67f37be8538f5a8be740e484"},
  };
  for (const auto& c : cases) {
    const auto key = fromHex(c.key);
    CAesOfb aes;
    // The key length is passed beside the key type and has to agree with it: 16 bytes for
    // keyAes128, 32 for keyAes256.
    ASSERT_TRUE(aes.init(2, key.data(), key.size(), iv.data(), c.keyType));
    std::vector<unsigned char> out(plain.size());
    int length = 0;
    ASSERT_TRUE(aes.encrypt(plain.data(), static_cast<int>(plain.size()), out.data(),
                            static_cast<int>(out.size()), &length));
    // The text is built from the length that encrypt reported, not from the buffer size, so a
    // wrong length fails here as surely as wrong bytes.
    EXPECT_EQ(c.cipher, toHex(out.data(), static_cast<size_t>(length)));
    // OFB needs no padding: a partial block gives as many bytes back.
    std::vector<unsigned char> back(5);
    // The object has just encrypted 64 bytes, yet decrypting the first 5 cipher bytes gives the
    // first 5 plain bytes. Decryption therefore starts at the vector given to init and does not go
    // on from where the encryption stopped.
    ASSERT_TRUE(aes.decrypt(out.data(), 5, back.data(), 5, &length));
    EXPECT_EQ(5, length);
    EXPECT_EQ(std::vector<unsigned char>(plain.begin(), plain.begin() + 5), back);
  }
}

TEST(AesOfb, RefusesUseBeforeInitWrongKeySizeAndShortOutput) {
  unsigned char key[32] = {}, iv[16] = {}, in[8] = {}, out[8];
  int length = 0;
  CAesOfb aes;
  EXPECT_FALSE(aes.encrypt(in, 8, out, 8, &length));
  // 16 key bytes offered as an AES-256 key. The call must fail, as going on would read 16 bytes
  // beyond what the caller supplied.
  EXPECT_FALSE(aes.init(2, key, 16, iv, CAesOfb::keyAes256));
  // A refused init leaves the object as unusable as before; it does not fall back to the smaller
  // key size.
  EXPECT_FALSE(aes.encrypt(in, 8, out, 8, &length));
  ASSERT_TRUE(aes.init(2, key, 16, iv, CAesOfb::keyAes128));
  // Seven bytes of room for eight of output is refused. The next call shows that this refusal does
  // not spoil the object: with enough room the same instance encrypts without another init.
  EXPECT_FALSE(aes.encrypt(in, 8, out, 7, &length));
  EXPECT_TRUE(aes.encrypt(in, 8, out, 8, &length));
}

// RFC 6070 (HMAC-SHA-1) and RFC 7914 section 11 (HMAC-SHA-256).
TEST(Pbkdf2, PublishedVectors) {
  struct Case {
    // std::string and not const char*, because one vector has NUL bytes inside password and salt.
    // Its rows give explicit lengths (9 and 5); a C string would end at "pass" and "sa".
    std::string password;
    std::string salt;
    int iterations;
    int digest;
    const char* key;
  } cases[] = {
      {"password", "salt", 1, kdfDigestSha1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, kdfDigestSha1, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, kdfDigestSha1, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, kdfDigestSha1,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, kdfDigestSha1,
       "56fa6aa75548099dcc37d7f03425e0c3"},
      {"passwd", "salt", 1, kdfDigestSha256,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const auto& c : cases) {
    // The length to derive follows from the expected text, two digits per byte. The 50-digit row
    // asks for 25 bytes, more than one 20-byte SHA-1 output, so a second PBKDF2 block must be
    // computed and cut; the 32-digit row cuts the first block to 16.
    std::vector<unsigned char> key(std::strlen(c.key) / 2);
    ASSERT_EQ(0, ToU_PKCS5_PBKDF2(c.password.data(), static_cast<int>(c.password.size()),
                                  reinterpret_cast<const unsigned char*>(c.salt.data()),
                                  static_cast<int>(c.salt.size()), c.iterations, c.digest,
                                  static_cast<int>(key.size()), key.data()));
    EXPECT_EQ(c.key, toHex(key.data(), key.size())) << c.password << " " << c.iterations;
  }
}

// Each call spoils a single argument, in the order digest, password pointer, password length,
// iterations, key length, output buffer. Keep it so when adding cases, or a refusal no longer
// shows which check caused it.
TEST(Pbkdf2, RefusesBadParameters) {
  unsigned char key[32];
  const unsigned char salt[] = "salt";
  EXPECT_EQ(-1, ToU_PKCS5_PBKDF2("p", 1, salt, 4, 1, 2, 32, key));  // digest not supported
  EXPECT_EQ(-1, ToU_PKCS5_PBKDF2(nullptr, 1, salt, 4, 1, 0, 32, key));
  EXPECT_EQ(-1, ToU_PKCS5_PBKDF2("p", 0, salt, 4, 1, 0, 32, key));
  EXPECT_EQ(-1, ToU_PKCS5_PBKDF2("p", 1, salt, 4, 0, 0, 32, key));
  EXPECT_EQ(-1, ToU_PKCS5_PBKDF2("p", 1, salt, 4, 1, 0, 0, key));
  EXPECT_EQ(-1, ToU_PKCS5_PBKDF2("p", 1, salt, 4, 1, 0, 32, nullptr));
  EXPECT_FALSE(kdf256("", "salt", key, true));  // an empty password cannot be derived
}

// Expected values computed outside the library with the openssl tool:
//   digest  printf '%s' 'admin:Login to 5a1t:pa55' | openssl dgst -md5   (upper-cased)
//   proof   printf '%s' "$nonce$created" | openssl dgst -sha256 -hmac "$digest" -binary | base64
TEST(DevicePasswordProof, MatchesValuesComputedByHand) {
  // The upper case matters beyond looks: this hex text itself is the HMAC key of the proof, so a
  // lower-case digest would give a different proof.
  EXPECT_EQ("4CFC1FA63FEF147EC5153C0592D4353C",
            CDevicePasswordAuth::loginDigest(kUser, kPassword, kSalt));
  // The salt comes before the password: exchanging them changes the digest.
  EXPECT_EQ("B8F726927B5EC725D5BF21144CF0582F",
            CDevicePasswordAuth::loginDigest(kUser, kSalt, kPassword));

  std::string proof = calcDevPwdAuth(kUser, kPassword, kSalt, kNonce, kCreated);
  EXPECT_EQ("eSXO2C7gGkKP/FHgl4m/EmzTdTeNbo/9LKBuyOJIR+I=", proof);
  // A SHA-256 HMAC is 32 bytes, which Base64 writes as 11 groups of 4 characters, the last one
  // padded.
  EXPECT_EQ(44u, proof.size());
  // An empty last argument equals leaving it out, while a non-empty one, as in the next check,
  // changes the proof.
  EXPECT_EQ(proof, calcDevPwdAuth(kUser, kPassword, kSalt, kNonce, kCreated, ""));
  EXPECT_EQ("PHVm+GWoeyBkDsn3ZyEYF05kreSxrwtRNjtnglQSBH0=",
            calcDevPwdAuth(kUser, kPassword, kSalt, kNonce, kCreated, "tail"));
}

// Expected texts computed outside the library:
//   key     openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:$digest
//                   -kdfopt salt:987654 -kdfopt iter:10|20000 PBKDF2
//   cipher  printf '%s' "$addresses" | openssl enc -aes-256-ofb -K $key -iv $vector | base64
TEST_F(LocalAddrVector, AddressEncryptionMatchesValuesComputedByHand) {
  // The same addresses under the two iteration settings give unrelated texts of equal length: OFB
  // keeps the 31 bytes as 31, and Base64 turns them into 44 characters with two '=' at the end.
  struct Case {
    bool fast;
    const char* cipher;
  } cases[] = {
      {true, "qcKLc7X2KCCqCwFMx8mgPsFeIV25EyXnUncCt3pG4A=="},
      {false, "LW4KhCdEKD+6fO+B4ZUXfKOP4d1AhhPoE5ZDCtm3Ww=="},
  };
  for (const auto& c : cases) {
    std::string cipher, plain;
    ASSERT_TRUE(CDevicePasswordAuth::encryptLocalIpAddr(kUser, kPassword, kSalt, kNonce,
                                                        kAddresses, cipher, c.fast));
    EXPECT_EQ(c.cipher, cipher);
    ASSERT_TRUE(CDevicePasswordAuth::decryptLocalIpAddr(kUser, kPassword, kSalt, kNonce, cipher,
                                                        plain, c.fast));
    EXPECT_EQ(kAddresses, plain);
    // The other iteration setting derives another key: no address comes back.
    ASSERT_TRUE(CDevicePasswordAuth::decryptLocalIpAddr(kUser, kPassword, kSalt, kNonce, cipher,
                                                        plain, !c.fast));
    EXPECT_NE(kAddresses, plain);
  }
}

TEST_F(LocalAddrVector, TextHelpersRoundTripAndRefuseBadInput) {
  unsigned char key[32], iv[16];
  // The largest product is 31 * 7 = 217, so each key byte is distinct and none wraps at 256.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
  std::string cipher, plain;
  ASSERT_TRUE(aesOfb265Encrypt2Str(key, iv, kAddresses, cipher));
  ASSERT_TRUE(aesOfb265StrDecrypt(key, iv, cipher, plain));
  EXPECT_EQ(kAddresses, plain);
  // Both refusals come from the text and not from the key: the first has nothing to decode, the
  // second holds characters outside the Base64 alphabet.
  EXPECT_FALSE(aesOfb265StrDecrypt(key, iv, "", plain));
  EXPECT_FALSE(aesOfb265StrDecrypt(key, iv, "!!!!", plain));

  // A decrypted text ends at its first NUL.
  ASSERT_TRUE(aesOfb265Encrypt2Str(key, iv, std::string("ab\0cd", 5), cipher));
  ASSERT_TRUE(aesOfb265StrDecrypt(key, iv, cipher, plain));
  EXPECT_EQ("ab", plain);
}

TEST(SignalKeySettings, ComeFromSetterOrEnvironmentAndHaveNoDefault) {
  // Both sources are emptied first, because either could hold a value from an earlier test or from
  // the shell that started the run.
  CSignalKeys::clear(SignalSecret::localAddrIv);
  unsetenv("PELLIX_LOCALADDR_IV");
  std::string value, cipher;
  EXPECT_FALSE(CSignalKeys::get(SignalSecret::localAddrIv, value));
  // With no vector configured the encryption fails as a whole; it does not go on with a built-in
  // one.
  EXPECT_FALSE(CDevicePasswordAuth::encryptLocalIpAddr(kUser, kPassword, kSalt, kNonce,
                                                       kAddresses, cipher, true));

  // Takes effect without a restart or a setter call. The vector equals the fixture's, so the
  // cipher text below must be the one from the fast row of the address test.
  setenv("PELLIX_LOCALADDR_IV", "LocalAddrVector!", 1);
  ASSERT_TRUE(CDevicePasswordAuth::encryptLocalIpAddr(kUser, kPassword, kSalt, kNonce, kAddresses,
                                                      cipher, true));
  EXPECT_EQ("qcKLc7X2KCCqCwFMx8mgPsFeIV25EyXnUncCt3pG4A==", cipher);

  // Nine characters instead of 16. That get now fails, although the previous value worked, shows
  // that the environment is read again and its length checked on each use.
  setenv("PELLIX_LOCALADDR_IV", "too short", 1);
  EXPECT_FALSE(CSignalKeys::get(SignalSecret::localAddrIv, value));
  // The malformed environment value is still in place here, so the successful get below can come
  // only from the setter.
  EXPECT_TRUE(CSignalKeys::set(SignalSecret::localAddrIv, "0123456789abcdef"));  // setter wins
  EXPECT_TRUE(CSignalKeys::get(SignalSecret::localAddrIv, value));
  EXPECT_EQ("0123456789abcdef", value);
  EXPECT_FALSE(CSignalKeys::set(SignalSecret::deviceInfoKey, "0123456789abcdef"));  // needs 32
  CSignalKeys::clear(SignalSecret::localAddrIv);
  unsetenv("PELLIX_LOCALADDR_IV");

  EXPECT_FALSE(CSignalKeys::modeKey(0, value));  // mode 0 travels in clear: no key
  // modeKey translates the mode number into the matching secret: a key stored as mode2Key comes
  // back for mode 2.
  EXPECT_TRUE(CSignalKeys::set(SignalSecret::mode2Key, "mode-two-key-16b"));
  EXPECT_TRUE(CSignalKeys::modeKey(2, value));
  EXPECT_EQ("mode-two-key-16b", value);
  CSignalKeys::clear(SignalSecret::mode2Key);
}
