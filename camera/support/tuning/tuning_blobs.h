// The constant tuning blobs of one tuning library, defined by the source that the tuning
// generator writes for that library (tools/camera_tuning_gen).
#ifndef CAMERA_SUPPORT_TUNING_TUNING_BLOBS_H_
#define CAMERA_SUPPORT_TUNING_TUNING_BLOBS_H_

#include <cstddef>

constexpr size_t kChromatixBlobSize = 97424;
constexpr size_t kAFBlobSize = 8816;

struct VTuningBlobs {
  // One chromatix blob per row of the library's chromatix table, in row order.
  const unsigned char* const* chromatix;
  size_t chromatixCount;
  // The library's distinct AF blobs, in the order of their letters (A, B, C).
  const unsigned char* const* af;
  size_t afCount;
};

// The blobs of this library (each library has its own, not exported).
extern const VTuningBlobs kVTuningBlobs;

#endif  // CAMERA_SUPPORT_TUNING_TUNING_BLOBS_H_
