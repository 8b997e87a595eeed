/*
 * Converts RSA public keys between OpenSSL's EVP_PKEY and a fixed little-endian byte layout.
 * Encoding takes n and e from the key, computes two Montgomery values from n and writes them all
 * at chained offsets. Decoding reads back just the word count, n and e, then builds a new key
 * through an OpenSSL parameter list. Owning pointers release the OpenSSL objects on the early
 * failure returns.
 */
#include "security/ramoops/android_pubkey.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

namespace ramoops {
namespace {

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

constexpr size_t kN0InvOffset = 4;
constexpr size_t kModulusOffset = 8;
constexpr size_t kRrOffset = kModulusOffset + ANDROID_PUBKEY_MODULUS_SIZE;
constexpr size_t kExponentOffset = kRrOffset + ANDROID_PUBKEY_MODULUS_SIZE;

void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Each byte is widened to uint32_t before shifting; as a promoted int, a top byte of 0x80 or more
// would overflow at << 24.
uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Passing in a null BIGNUM pointer makes OpenSSL allocate the number, which the returned BnPtr
// then owns.
BnPtr GetBnParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return BnPtr(bn);
}

}  // namespace

bool android_pubkey_encode(const EVP_PKEY* key, uint8_t* key_buffer, size_t size) {
  if (key == nullptr || key_buffer == nullptr || size < ANDROID_PUBKEY_ENCODED_SIZE) return false;
  if (!EVP_PKEY_is_a(key, "RSA")) return false;
  BnPtr n = GetBnParam(key, OSSL_PKEY_PARAM_RSA_N);
  BnPtr e = GetBnParam(key, OSSL_PKEY_PARAM_RSA_E);
  if (n == nullptr || e == nullptr) return false;
  if (static_cast<size_t>(BN_num_bytes(n.get())) != ANDROID_PUBKEY_MODULUS_SIZE) return false;
  if (BN_num_bits(e.get()) > 32) return false;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  BnPtr r32(BN_new());
  BnPtr n0(BN_new());
  BnPtr n0inv(BN_new());
  // BN_new yields zero, so setting bit 256 * 8 * 2 = 4096 below gives exactly 2^4096; reduced mod
  // n, it fits the 256-byte field.
  BnPtr rr(BN_new());
  if (ctx == nullptr || r32 == nullptr || n0 == nullptr || n0inv == nullptr || rr == nullptr) return false;

  // n0inv = 2^32 - (n mod 2^32)^-1 mod 2^32.
  if (!BN_set_bit(r32.get(), 32) || !BN_nnmod(n0.get(), n.get(), r32.get(), ctx.get()) ||
      BN_mod_inverse(n0inv.get(), n0.get(), r32.get(), ctx.get()) == nullptr ||
      !BN_sub(n0inv.get(), r32.get(), n0inv.get())) {
    // An even n has no inverse mod 2^32 and ends here. For a low word of 3 the inverse is
    // 0xAAAAAAAB, so n0inv is 0x55555555, and 3 * 0x55555555 = 0xFFFFFFFF, which is -1 mod 2^32.
    return false;
  }
  // rr = 2^(2 * 2048) mod n.
  if (!BN_set_bit(rr.get(), static_cast<int>(ANDROID_PUBKEY_MODULUS_SIZE * 8 * 2)) ||
      !BN_mod(rr.get(), rr.get(), n.get(), ctx.get())) {
    return false;
  }

  // This is the first write to the buffer; the checks and arithmetic above fail without touching
  // it.
  StoreLe32(key_buffer, static_cast<uint32_t>(ANDROID_PUBKEY_MODULUS_SIZE_WORDS));
  StoreLe32(key_buffer + kN0InvOffset, static_cast<uint32_t>(BN_get_word(n0inv.get())));
  if (BN_bn2lebinpad(n.get(), key_buffer + kModulusOffset, ANDROID_PUBKEY_MODULUS_SIZE) < 0 ||
      BN_bn2lebinpad(rr.get(), key_buffer + kRrOffset, ANDROID_PUBKEY_MODULUS_SIZE) < 0) {
    return false;
  }
  StoreLe32(key_buffer + kExponentOffset, static_cast<uint32_t>(BN_get_word(e.get())));
  return true;
}

bool android_pubkey_decode(const uint8_t* key_buffer, size_t size, EVP_PKEY** key) {
  if (key_buffer == nullptr || key == nullptr || size < ANDROID_PUBKEY_ENCODED_SIZE) return false;
  if (LoadLe32(key_buffer) != ANDROID_PUBKEY_MODULUS_SIZE_WORDS) return false;

  BnPtr n(BN_lebin2bn(key_buffer + kModulusOffset, ANDROID_PUBKEY_MODULUS_SIZE, nullptr));
  BnPtr e(BN_new());
  if (n == nullptr || e == nullptr || !BN_set_word(e.get(), LoadLe32(key_buffer + kExponentOffset))) return false;
  // A modulus whose top byte is zero counts as shorter than 256 bytes and is refused.
  if (static_cast<size_t>(BN_num_bytes(n.get())) != ANDROID_PUBKEY_MODULUS_SIZE || BN_is_zero(e.get())) {
    return false;
  }

  // The builder refers to n and e until OSSL_PARAM_BLD_to_param copies them, so both must outlive
  // that call.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return false;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1) return false;
  // *key is assigned only after success, so a failed decode leaves the caller's pointer unchanged.
  EVP_PKEY* decoded = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &decoded, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return false;
  *key = decoded;
  return true;
}

}  // namespace ramoops
