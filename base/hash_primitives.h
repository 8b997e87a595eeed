// The building blocks that the base library's two 64-bit string hashes (FarmHash's and CityHash's)
// share: little-endian word reads, rotations, the 16-byte mix and the weak 32-byte hash with seeds.
#ifndef BASE_HASH_PRIMITIVES_H_
#define BASE_HASH_PRIMITIVES_H_

#include <cstddef>
#include <cstdint>
#include <utility>

namespace base_hash_internal {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;

using Pair = std::pair<uint64_t, uint64_t>;

// Little-endian reads, whatever the host.
inline uint64_t Fetch64(const char* p) {
  uint64_t result = 0;
  for (int i = 7; i >= 0; --i) result = (result << 8) | static_cast<uint8_t>(p[i]);
  return result;
}

inline uint32_t Fetch32(const char* p) {
  uint32_t result = 0;
  for (int i = 3; i >= 0; --i) result = (result << 8) | static_cast<uint8_t>(p[i]);
  return result;
}

inline uint64_t Rotate(uint64_t value, int shift) {
  return shift == 0 ? value : (value >> shift) | (value << (64 - shift));
}

inline uint64_t ShiftMix(uint64_t value) { return value ^ (value >> 47); }

inline uint64_t HashLen16(uint64_t u, uint64_t v, uint64_t mul) {
  uint64_t a = (u ^ v) * mul;
  a ^= a >> 47;
  uint64_t b = (v ^ a) * mul;
  b ^= b >> 47;
  b *= mul;
  return b;
}

// The hash of 1 to 3 bytes: its first, middle and last byte and the length, mixed with k2 and
// `z_mul` (the two hashes differ only there).
inline uint64_t HashLen1to3(const char* s, size_t len, uint64_t z_mul) {
  const uint8_t a = static_cast<uint8_t>(s[0]);
  const uint8_t b = static_cast<uint8_t>(s[len >> 1]);
  const uint8_t c = static_cast<uint8_t>(s[len - 1]);
  const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
  const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
  return ShiftMix(y * k2 ^ z * z_mul) * k2;
}

// Two 64-bit values from 32 bytes (w, x, y, z) and two seeds; weak on its own, used in loops.
inline Pair WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a, uint64_t b) {
  a += w;
  b = Rotate(b + a + z, 21);
  const uint64_t c = a;
  a += x;
  a += y;
  b += Rotate(a, 44);
  return Pair(a + z, b + c);
}

inline Pair WeakHashLen32WithSeeds(const char* s, uint64_t a, uint64_t b) {
  return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a, b);
}

}  // namespace base_hash_internal

#endif  // BASE_HASH_PRIMITIVES_H_
