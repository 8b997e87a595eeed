/*
 * Computes CityHash64 by choosing a mixing routine from the length: up to 16 bytes, 17 to 32, 33
 * to 64, or a loop over 64-byte chunks. Instead of padding, the routines read words from both ends
 * of the string and let them overlap, so no byte past the end is touched. The results are fixed by
 * published values, so constants, rotations and the order of steps must stay as they are.
 */
#include "base/cityhash.h"

#include <utility>

#include "base/hash_primitives.h"

namespace {

using namespace base_hash_internal;

constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;

// The shift is 1..63 where it is used.
uint64_t RotateByAtLeast1(uint64_t value, int shift) { return (value >> shift) | (value << (64 - shift)); }

uint64_t HashLen16(uint64_t u, uint64_t v) { return base_hash_internal::HashLen16(u, v, 0x9ddfea08eb382d69ULL); }

// For 9 to 16 bytes the two 8-byte reads cover everything: at length 9 they take bytes 0..7 and
// 1..8. The length is also the rotation count, which is therefore at least 9. Lengths 4 to 8 do
// the same with 4-byte reads, and an empty string gives k2 without reading.
uint64_t HashLen0to16(const char* s, size_t len) {
  if (len > 8) {
    const uint64_t a = Fetch64(s);
    const uint64_t b = Fetch64(s + len - 8);
    return HashLen16(a, RotateByAtLeast1(b + len, static_cast<int>(len))) ^ b;
  }
  if (len >= 4) {
    const uint64_t a = Fetch32(s);
    return HashLen16(len + (a << 3), Fetch32(s + len - 4));
  }
  if (len > 0) return HashLen1to3(s, len, k3);
  return k2;
}

uint64_t HashLen17to32(const char* s, size_t len) {
  const uint64_t a = Fetch64(s) * k1;
  const uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + len - 8) * k2;
  const uint64_t d = Fetch64(s + len - 16) * k0;
  return HashLen16(Rotate(a - b, 43) + Rotate(c, 30) + d, a + Rotate(b ^ k3, 20) - c + len);
}

// Mixes the first 32 bytes into vf and vs and the last 32 into wf and ws; at length 33 the two
// halves share 31 bytes.
uint64_t HashLen33to64(const char* s, size_t len) {
  uint64_t z = Fetch64(s + 24);
  uint64_t a = Fetch64(s) + (len + Fetch64(s + len - 16)) * k0;
  uint64_t b = Rotate(a + z, 52);
  uint64_t c = Rotate(a, 37);
  a += Fetch64(s + 8);
  c += Rotate(a, 7);
  a += Fetch64(s + 16);
  const uint64_t vf = a + z;
  const uint64_t vs = b + Rotate(a, 31) + c;
  a = Fetch64(s + 16) + Fetch64(s + len - 32);
  z = Fetch64(s + len - 8);
  b = Rotate(a + z, 52);
  c = Rotate(a, 37);
  a += Fetch64(s + len - 24);
  c += Rotate(a, 7);
  a += Fetch64(s + len - 16);
  const uint64_t wf = a + z;
  const uint64_t ws = b + Rotate(a, 31) + c;
  const uint64_t r = ShiftMix((vf + ws) * k2 + (wf + vs) * k0);
  return ShiftMix(r * k0 + vs) * k2;
}

}  // namespace

uint64_t CityHash64(const char* s, size_t len) {
  if (len <= 32) return len <= 16 ? HashLen0to16(s, len) : HashLen17to32(s, len);
  if (len <= 64) return HashLen33to64(s, len);

  // Longer strings: the end first, then 64-byte chunks with 56 bytes of state (v, w, x, y, z).
  uint64_t x = Fetch64(s + len - 40);
  uint64_t y = Fetch64(s + len - 16) + Fetch64(s + len - 56);
  uint64_t z = HashLen16(Fetch64(s + len - 48) + len, Fetch64(s + len - 24));
  Pair v = WeakHashLen32WithSeeds(s + len - 64, len, z);
  Pair w = WeakHashLen32WithSeeds(s + len - 32, y + k1, x);
  x = x * k1 + Fetch64(s);

  // The length down to a multiple of 64; the chunks from the start.
  len = (len - 1) & ~static_cast<size_t>(63);
  // The length is at least 65 here, so one chunk or more remains. The last 64 bytes already went
  // into the starting state, which is why 128 bytes need only one pass and 129 need two.
  do {
    x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
    y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + Fetch64(s + 40);
    z = Rotate(z + w.first, 33) * k1;
    // Both z above and v here use w.first from the previous round, so w may be replaced only after
    // them.
    v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
    w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z, HashLen16(v.second, w.second) + x);
}
