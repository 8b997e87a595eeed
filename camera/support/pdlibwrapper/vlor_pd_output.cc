/*
 * Copies a clamped range of windows from one result set to another, array by array, leaving `dst`
 * as it was outside that range.
 */
#include "camera/support/pdlibwrapper/vlor_pd_output.h"

#include <algorithm>

namespace vellor {
namespace pdaf {

void CopyPDOutputInRange(VlorPDOutput& dst, const VlorPDOutput& src, int from, int to) {
  from = std::max(from, 0);
  to = std::min(to, kPdafMaxWindows);
  if (from >= to) return;
  for (int a = 0; a < VlorPDOutput::kArrays; ++a) {
    std::copy(src.arrays[a] + from, src.arrays[a] + to, dst.arrays[a] + from);
  }
}

}  // namespace pdaf
}  // namespace vellor
