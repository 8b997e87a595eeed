// The 64-bit string hash of the model registry.
#ifndef BASE_HASH_H_
#define BASE_HASH_H_

#include <cstddef>
#include <cstdint>

// FarmHash's 64-bit hash of `bytes`, in its variant for processors without SSE4.2 (the "xo"
// Hash64), XORed with 0x5b. Stable across runs, processes and platforms.
uint64_t HashString(const char* bytes, size_t length);

#endif  // BASE_HASH_H_
