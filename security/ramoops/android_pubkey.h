// The Android RSA public-key form (the mincrypt layout) for 2048-bit keys.
//
// Layout, 524 bytes, every word unsigned 32-bit little-endian:
//   0    modulus size in 32-bit words (64)
//   4    n0inv: -1 / n mod 2^32, the Montgomery constant of the modulus
//   8    modulus n, 256 bytes, least significant byte first
//   264  rr = (2^2048)^2 mod n, 256 bytes, least significant byte first
//   520  public exponent
#ifndef SECURITY_RAMOOPS_ANDROID_PUBKEY_H_
#define SECURITY_RAMOOPS_ANDROID_PUBKEY_H_

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

namespace ramoops {

inline constexpr size_t ANDROID_PUBKEY_MODULUS_SIZE = 2048 / 8;
inline constexpr size_t ANDROID_PUBKEY_MODULUS_SIZE_WORDS = ANDROID_PUBKEY_MODULUS_SIZE / 4;
inline constexpr size_t ANDROID_PUBKEY_ENCODED_SIZE = 3 * sizeof(uint32_t) + 2 * ANDROID_PUBKEY_MODULUS_SIZE;

// Encodes the public half of the RSA key `key` into `key_buffer` (room for `size` bytes). False when
// the key is not an RSA key with a 2048-bit modulus and a 32-bit exponent, or the room is too small.
bool android_pubkey_encode(const EVP_PKEY* key, uint8_t* key_buffer, size_t size);

// Decodes a public key from `key_buffer` (`size` bytes, of which the first
// ANDROID_PUBKEY_ENCODED_SIZE are used) into a new RSA key in *key, which the caller frees. False when
// the buffer is too short or does not hold a 2048-bit key.
bool android_pubkey_decode(const uint8_t* key_buffer, size_t size, EVP_PKEY** key);

}  // namespace ramoops

#endif  // SECURITY_RAMOOPS_ANDROID_PUBKEY_H_
