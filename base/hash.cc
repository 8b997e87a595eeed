/*
 * Turns a byte range into a 64-bit hash: HashString passes it to XoHash64, which picks a routine
 * by length, and XORs the result with a constant. Short inputs are covered by words read from the
 * front and from the end, which may overlap, so no padding is needed. Long inputs are consumed in
 * 64-byte rounds and finished with the last 64 bytes. Arithmetic wraps modulo 2^64 and no state
 * survives a call. The constants, the rotations and the order of steps all determine the value, so
 * changing one changes the hashes.
 */
#include "base/hash.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/hash_primitives.h"

// FarmHash 64, the portable ("xo") variant: lengths up to 32 and over 96 go through the "na"
// hash (over 256 through the "uo" hash with seeds), 33 to 96 through the xo mixes. Words are read
// little-endian whatever the host.
namespace {

using namespace base_hash_internal;

// --- "na" ---

uint64_t NaHashLen0to16(const char* s, size_t len) {
  if (len >= 8) {
    // k2 is odd and the added amount even, so mul stays odd and multiplying by it modulo 2^64
    // loses no information. It also makes the length part of the hash.
    const uint64_t mul = k2 + len * 2;
    const uint64_t a = Fetch64(s) + k2;
    // The two reads overlap below 16 bytes: for length 10 they cover bytes 0 to 7 and 2 to 9.
    const uint64_t b = Fetch64(s + len - 8);
    const uint64_t c = Rotate(b, 37) * mul + a;
    const uint64_t d = (Rotate(a, 25) + b) * mul;
    return HashLen16(c, d, mul);
  }
  if (len >= 4) {
    const uint64_t mul = k2 + len * 2;
    // Same scheme with 4-byte words for lengths 4 to 7. Holding the word in 64 bits keeps the
    // shift by 3 below from losing its top bits.
    const uint64_t a = Fetch32(s);
    return HashLen16(len + (a << 3), Fetch32(s + len - 4), mul);
  }
  if (len > 0) return HashLen1to3(s, len, k0);
  // The empty input returns a constant without reading s.
  return k2;
}

// Reads 16 bytes from each end, which covers up to 32 bytes. For length 17 these are bytes 0 to 15
// and 1 to 16.
uint64_t NaHashLen17to32(const char* s, size_t len) {
  const uint64_t mul = k2 + len * 2;
  const uint64_t a = Fetch64(s) * k1;
  const uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + len - 8) * mul;
  const uint64_t d = Fetch64(s + len - 16) * k2;
  return HashLen16(Rotate(a + b, 43) + Rotate(c, 30) + d, a + Rotate(b + k2, 18) + c, mul);
}

uint64_t NaHashLen33to64(const char* s, size_t len) {
  const uint64_t mul = k2 + len * 2;
  const uint64_t a = Fetch64(s) * k2;
  const uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + len - 8) * mul;
  const uint64_t d = Fetch64(s + len - 16) * k2;
  const uint64_t y = Rotate(a + b, 43) + Rotate(c, 30) + d;
  const uint64_t z = HashLen16(y, a + Rotate(b + k2, 18) + c, mul);
  const uint64_t e = Fetch64(s + 16) * mul;
  const uint64_t f = Fetch64(s + 24);
  const uint64_t g = (y + Fetch64(s + len - 32)) * mul;
  const uint64_t h = (z + Fetch64(s + len - 24)) * mul;
  return HashLen16(Rotate(e + f, 43) + Rotate(g, 30) + h, e + Rotate(f + a, 18) + g, mul);
}

uint64_t NaHash64(const char* s, size_t len) {
  const uint64_t seed = 81;
  if (len <= 16) return NaHashLen0to16(s, len);
  if (len <= 32) return NaHashLen17to32(s, len);
  if (len <= 64) return NaHashLen33to64(s, len);

  // Over 64 bytes: 64 bytes per round over the state v, w, x, y, z; the last round takes the last
  // 64 bytes of the input (overlapping the previous round).
  uint64_t x = seed;
  uint64_t y = seed * k1 + 113;
  uint64_t z = ShiftMix(y * k2 + 113) * k2;
  Pair v(0, 0);
  Pair w(0, 0);
  x = x * k2 + Fetch64(s);

  // Using len - 1 leaves 1 to 64 bytes after the rounds, so an exact multiple of 64 does not get
  // an extra round. For length 100, end is at 64 and last64 at 64 + 35 - 63 = 36, so the final
  // step reads bytes 36 to 99.
  const char* end = s + ((len - 1) / 64) * 64;
  const char* last64 = end + ((len - 1) & 63) - 63;
  // The body runs before the test, which needs end to differ from s at the start; more than 64
  // bytes guarantee that.
  do {
    x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
    y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + Fetch64(s + 40);
    z = Rotate(z + w.first, 33) * k1;
    // v and w use x, y and z as updated above, and w.first and w.second from the round before, so
    // v must be computed before w and the swap must come after both.
    v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
    w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
    std::swap(z, x);
    s += 64;
  } while (s != end);
  // The final multiplier depends on the state; doubling the low byte of z keeps the sum with the
  // odd k1 odd.
  const uint64_t mul = k1 + ((z & 0xff) << 1);
  s = last64;
  // Mixes in the length modulo 64, because the overlapping last block does not show how many of
  // its bytes are new.
  w.first += ((len - 1) & 63);
  v.first += w.first;
  w.first += v.first;
  x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * mul;
  y = Rotate(y + v.second + Fetch64(s + 48), 42) * mul;
  x ^= w.second * 9;
  y += v.first * 9 + Fetch64(s + 40);
  z = Rotate(z + w.first, 33) * mul;
  v = WeakHashLen32WithSeeds(s, v.second * mul, x + w.first);
  w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
  std::swap(z, x);
  return HashLen16(HashLen16(v.first, w.first, mul) + ShiftMix(y) * k0 + z,
                   HashLen16(v.second, w.second, mul) + x, mul);
}

// --- "uo" (only reached for more than 256 bytes) ---

uint64_t UoH(uint64_t x, uint64_t y, uint64_t mul, int r) {
  uint64_t a = (x ^ y) * mul;
  a ^= a >> 47;
  const uint64_t b = (y ^ a) * mul;
  return Rotate(b, r) * mul;
}

uint64_t UoHash64WithSeeds(const char* s, size_t len, uint64_t seed0, uint64_t seed1) {
  uint64_t x = seed0;
  uint64_t y = seed1 * k2 + 113;
  uint64_t z = ShiftMix(y * k2) * k2;
  Pair v(seed0, seed1);
  Pair w(0, 0);
  uint64_t u = x - z;
  x *= k2;
  // The mask keeps two even bits, so mul is k2 plus 0, 2, 128 or 130 and stays odd.
  const uint64_t mul = k2 + (u & 0x82);

  const char* end = s + ((len - 1) / 64) * 64;
  const char* last64 = end + ((len - 1) & 63) - 63;
  do {
    const uint64_t a0 = Fetch64(s);
    const uint64_t a1 = Fetch64(s + 8);
    const uint64_t a2 = Fetch64(s + 16);
    const uint64_t a3 = Fetch64(s + 24);
    const uint64_t a4 = Fetch64(s + 32);
    const uint64_t a5 = Fetch64(s + 40);
    const uint64_t a6 = Fetch64(s + 48);
    const uint64_t a7 = Fetch64(s + 56);
    // Each of the eight words enters the state here, before the rotations, and again in the
    // additions after the first swap.
    x += a0 + a1;
    y += a2;
    z += a3;
    v.first += a4;
    v.second += a5 + a1;
    w.first += a6;
    w.second += a7;

    x = Rotate(x, 26);
    x *= 9;
    y = Rotate(y, 29);
    z *= mul;
    v.first = Rotate(v.first, 33);
    v.second = Rotate(v.second, 30);
    w.first ^= x;
    w.first *= 9;
    z = Rotate(z, 32);
    z += w.second;
    w.second += z;
    z *= 9;
    // u takes no input word directly. With the second swap below, the rotated y ends the round in
    // z, the old u continues in y, and z is kept in u.
    std::swap(u, y);

    z += a0 + a6;
    v.first += a2;
    v.second += a3;
    w.first += a4;
    w.second += a5 + a6;
    x += a1;
    y += a7;

    y += v.first;
    v.first += x - y;
    v.second += w.first;
    w.first += v.second;
    w.second += x - y;
    x += w.second;
    w.second = Rotate(w.second, 34);
    std::swap(u, z);
    s += 64;
  } while (s != end);
  // Same overlapping tail as in NaHash64: for length 300 the rounds stop at 256 and this block is
  // bytes 236 to 299.
  s = last64;
  u *= 9;
  v.second = Rotate(v.second, 28);
  v.first = Rotate(v.first, 20);
  w.first += ((len - 1) & 63);
  u += y;
  y += u;
  x = Rotate(y - x + v.first + Fetch64(s + 8), 37) * mul;
  y = Rotate(y ^ v.second ^ Fetch64(s + 48), 42) * mul;
  x ^= w.second * 9;
  y += v.first + Fetch64(s + 40);
  z = Rotate(z + w.first, 33) * mul;
  v = WeakHashLen32WithSeeds(s, v.second * mul, x + w.first);
  w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
  return UoH(HashLen16(v.first + x, w.first ^ y, mul) + z - u,
             UoH(v.second + y, w.second + z, k2, 30) ^ x, k2, 31);
}

// --- "xo" ---

uint64_t XoH32(const char* s, size_t len, uint64_t mul, uint64_t seed0 = 0, uint64_t seed1 = 0) {
  uint64_t a = Fetch64(s) * k1;
  uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + len - 8) * mul;
  const uint64_t d = Fetch64(s + len - 16) * k2;
  const uint64_t u = Rotate(a + b, 43) + Rotate(c, 30) + d + seed0;
  const uint64_t v = a + Rotate(b + k2, 18) + c + seed1;
  a = ShiftMix((u ^ v) * mul);
  b = ShiftMix((v ^ a) * mul);
  return b;
}

uint64_t XoHashLen33to64(const char* s, size_t len) {
  const uint64_t mul0 = k2 - 30;
  const uint64_t mul1 = k2 - 30 + 2 * len;
  const uint64_t h0 = XoH32(s, 32, mul0);
  // The second window ends at the last byte and overlaps the first below 64 bytes. Only mul1
  // carries the length.
  const uint64_t h1 = XoH32(s + len - 32, 32, mul1);
  return ((h1 * mul1) + h0) * mul1;
}

uint64_t XoHashLen65to96(const char* s, size_t len) {
  const uint64_t mul0 = k2 - 114;
  const uint64_t mul1 = k2 - 114 + 2 * len;
  const uint64_t h0 = XoH32(s, 32, mul0);
  const uint64_t h1 = XoH32(s + 32, 32, mul1);
  // The third window also ends at the last byte, bytes 38 to 69 for length 70, and is seeded with
  // the hashes of the first two.
  const uint64_t h2 = XoH32(s + len - 32, 32, mul1, h0, h1);
  return (h2 * 9 + (h0 >> 17) + (h1 >> 21)) * mul1;
}

// The limits are tested in ascending order, and each routine relies on the minimum length that the
// tests before it ensure.
uint64_t XoHash64(const char* s, size_t len) {
  if (len <= 16) return NaHashLen0to16(s, len);
  if (len <= 32) return NaHashLen17to32(s, len);
  if (len <= 64) return XoHashLen33to64(s, len);
  if (len <= 96) return XoHashLen65to96(s, len);
  if (len <= 256) return NaHash64(s, len);
  return UoHash64WithSeeds(s, len, 81, 0);
}

}  // namespace

uint64_t HashString(const char* bytes, size_t length) {
  // XOR with a constant is reversible, so it adds no collisions. An empty input gives k2 ^ 0x5b,
  // which is 0x9ae16a3b2f904014.
  return XoHash64(bytes, length) ^ 0x5b;
}
