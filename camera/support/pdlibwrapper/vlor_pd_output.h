// Per-window results of the PDAF core library as the phase-detection wrapper keeps them.
#ifndef CAMERA_SUPPORT_PDLIBWRAPPER_VLOR_PD_OUTPUT_H_
#define CAMERA_SUPPORT_PDLIBWRAPPER_VLOR_PD_OUTPUT_H_

#include "platform/camera/pdaf_core.h"

namespace vellor {
namespace pdaf {

// Six arrays of kPdafMaxWindows results: 0 phase difference, 1 confidence, 2 defocus, 3 to 5 further
// per-window results of the core library.
struct VlorPDOutput {
  static constexpr int kPhaseDifference = 0;
  static constexpr int kConfidence = 1;
  static constexpr int kDefocus = 2;
  static constexpr int kArrays = 6;
  float arrays[kArrays][kPdafMaxWindows];
};

// Copies windows from .. to - 1 of all six arrays from `src` to `dst`. Nothing happens when `from` is
// not below `to`; windows outside 0 .. kPdafMaxWindows - 1 are never touched.
void CopyPDOutputInRange(VlorPDOutput& dst, const VlorPDOutput& src, int from, int to);

}  // namespace pdaf
}  // namespace vellor

#endif  // CAMERA_SUPPORT_PDLIBWRAPPER_VLOR_PD_OUTPUT_H_
