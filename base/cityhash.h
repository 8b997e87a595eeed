// CityHash64, version 1.0.3, without a seed: the 64-bit hash of a byte string, pinned by the
// published outputs of that version (data/cityhash64-v1.0.3.txt). Device-buffer content hashes and
// the precompiled-graph file names use it, so its value must never change.
#ifndef BASE_CITYHASH_H_
#define BASE_CITYHASH_H_

#include <cstddef>
#include <cstdint>

uint64_t CityHash64(const char* bytes, size_t length);

#endif  // BASE_CITYHASH_H_
