// Helpers shared by the exposure plug-in's tests.
#ifndef CAMERA_STATS_AEC_CAMXAE_TEST_SUPPORT_H_
#define CAMERA_STATS_AEC_CAMXAE_TEST_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace aec_testing {

// The value of type T at byte `offset` of a host record.
template <typename T>
T At(const void* base, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(T));
  return value;
}

}  // namespace aec_testing

#endif  // CAMERA_STATS_AEC_CAMXAE_TEST_SUPPORT_H_
