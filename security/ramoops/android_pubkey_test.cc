/*
 * Checks the RSA public key encoder and decoder against OpenSSL, which supplies the keys, the
 * big-number arithmetic and the cipher. One 2048-bit key is generated for the whole suite and
 * shared by its tests, which read it and leave it unchanged. The tests move from the raw byte
 * layout, through a round trip that encrypts with the decoded key and decrypts with the original,
 * to inputs that have to be refused.
 */
#include "security/ramoops/android_pubkey.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace ramoops {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// The top byte is widened before its shift, because 0x80 or more shifted by 24 would not fit a
// signed int. Bytes 01 00 01 00 give 1 + 65536 = 65537.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// With `bn` null on entry OpenSSL allocates the number, and the returned pointer owns it. A failed
// lookup is recorded as a test failure and gives a null pointer.
BnPtr Param(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
  return BnPtr(bn);
}

BnPtr LittleEndian(const uint8_t* p, size_t size) { return BnPtr(BN_lebin2bn(p, static_cast<int>(size), nullptr)); }

class AndroidPubkeyTest : public ::testing::Test {
 protected:
  // RSA key generation is slow, so it runs once per suite; a failure shows up as the null check
  // that opens each test.
  static void SetUpTestSuite() { key_ = EVP_RSA_gen(2048); }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    key_ = nullptr;
  }
  static EVP_PKEY* key_;
};
EVP_PKEY* AndroidPubkeyTest::key_ = nullptr;

TEST_F(AndroidPubkeyTest, EncodesTheMincryptLayout) {
  ASSERT_NE(key_, nullptr);
  ASSERT_EQ(ANDROID_PUBKEY_ENCODED_SIZE, 524u);
  // The 8 extra bytes hold a marker value, so a write past the encoded size would show.
  std::vector<uint8_t> buffer(ANDROID_PUBKEY_ENCODED_SIZE + 8, 0xAA);
  ASSERT_TRUE(android_pubkey_encode(key_, buffer.data(), ANDROID_PUBKEY_ENCODED_SIZE));
  // Nothing past the encoded form is touched.
  EXPECT_EQ(buffer[ANDROID_PUBKEY_ENCODED_SIZE], 0xAA);

  BnPtr n = Param(key_, OSSL_PKEY_PARAM_RSA_N);
  // 64 words of 32 bits make 2048 bits. The fields follow one another: word count at 0, n0inv at
  // 4, modulus at 8 to 263, rr at 264 to 519, exponent at 520 to 523.
  EXPECT_EQ(Le32(&buffer[0]), 64u);
  EXPECT_EQ(BN_cmp(LittleEndian(&buffer[8], 256).get(), n.get()), 0);
  EXPECT_EQ(Le32(&buffer[520]), 65537u);

  // n0inv * n == -1 (mod 2^32).
  uint32_t n0 = Le32(&buffer[8]);
  // Unsigned multiplication wraps modulo 2^32, where -1 is 0xFFFFFFFF.
  EXPECT_EQ(static_cast<uint32_t>(Le32(&buffer[4]) * n0), 0xFFFFFFFFu);

  // rr == 2^4096 mod n.
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  BnPtr two(BN_new()), exponent(BN_new()), rr(BN_new());
  // 4096 is twice the modulus width: rr is R squared for R = 2^2048.
  ASSERT_TRUE(BN_set_word(two.get(), 2) && BN_set_word(exponent.get(), 4096));
  ASSERT_TRUE(BN_mod_exp(rr.get(), two.get(), exponent.get(), n.get(), ctx.get()));
  EXPECT_EQ(BN_cmp(LittleEndian(&buffer[264], 256).get(), rr.get()), 0);
}

TEST_F(AndroidPubkeyTest, DecodedKeyEncryptsForThePrivateKey) {
  ASSERT_NE(key_, nullptr);
  uint8_t buffer[ANDROID_PUBKEY_ENCODED_SIZE];
  ASSERT_TRUE(android_pubkey_encode(key_, buffer, sizeof(buffer)));
  EVP_PKEY* raw = nullptr;
  ASSERT_TRUE(android_pubkey_decode(buffer, sizeof(buffer), &raw));
  PkeyPtr decoded(raw);
  EXPECT_EQ(EVP_PKEY_eq(decoded.get(), key_), 1);

  // The terminating NUL counts, so 12 bytes are encrypted and compared.
  const uint8_t message[] = "z5eA record";
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> enc(EVP_PKEY_CTX_new(decoded.get(), nullptr),
                                                            EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_PKCS1_PADDING), 1);
  uint8_t cipher[256];
  size_t cipher_length = sizeof(cipher);
  ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), cipher, &cipher_length, message, sizeof(message)), 1);

  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> dec(EVP_PKEY_CTX_new(key_, nullptr), EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_decrypt_init(dec.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(dec.get(), RSA_PKCS1_PADDING), 1);
  uint8_t plain[256];
  size_t plain_length = sizeof(plain);
  ASSERT_EQ(EVP_PKEY_decrypt(dec.get(), plain, &plain_length, cipher, cipher_length), 1);
  ASSERT_EQ(plain_length, sizeof(message));
  EXPECT_EQ(std::memcmp(plain, message, sizeof(message)), 0);
}

TEST_F(AndroidPubkeyTest, RefusesWhatDoesNotFit) {
  ASSERT_NE(key_, nullptr);
  uint8_t buffer[ANDROID_PUBKEY_ENCODED_SIZE];
  EXPECT_FALSE(android_pubkey_encode(key_, buffer, sizeof(buffer) - 1));

  PkeyPtr small(EVP_RSA_gen(1024));
  ASSERT_NE(small, nullptr);
  EXPECT_FALSE(android_pubkey_encode(small.get(), buffer, sizeof(buffer)));

  // A good encoding is made again here, so that each decode below differs from it in one respect.
  ASSERT_TRUE(android_pubkey_encode(key_, buffer, sizeof(buffer)));
  EVP_PKEY* raw = nullptr;
  EXPECT_FALSE(android_pubkey_decode(buffer, sizeof(buffer) - 1, &raw));

  uint8_t wrong_words[sizeof(buffer)];
  std::memcpy(wrong_words, buffer, sizeof(buffer));
  // Byte 0 is the low byte of the word count: 64 becomes 32, which claims a 1024-bit key.
  wrong_words[0] = 32;
  EXPECT_FALSE(android_pubkey_decode(wrong_words, sizeof(wrong_words), &raw));

  uint8_t short_modulus[sizeof(buffer)];
  std::memcpy(short_modulus, buffer, sizeof(buffer));
  // The modulus is little-endian, so its last byte is the highest; zeroing it leaves fewer than
  // 2048 bits.
  short_modulus[8 + 255] = 0;  // the modulus's top byte
  EXPECT_FALSE(android_pubkey_decode(short_modulus, sizeof(short_modulus), &raw));
  EXPECT_EQ(raw, nullptr);
}

}  // namespace
}  // namespace ramoops
