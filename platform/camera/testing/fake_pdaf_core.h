// Test stand-in of the device maker's PDAF core library: PdafGetDefocus computes a deterministic
// result per focus window from the PD pixels it is handed, and records what it was given. The
// confidences of the next call can be scripted.
#ifndef PLATFORM_CAMERA_TESTING_FAKE_PDAF_CORE_H_
#define PLATFORM_CAMERA_TESTING_FAKE_PDAF_CORE_H_

#include <array>
#include <vector>

#include "platform/camera/pdaf_core.h"

namespace fake_pdaf_core {

struct Record {
  int calls = 0;
  PdafImageInfo image = {};
  PdafGainMap gain_map = {};
  std::vector<float> gains;  // the columns x rows gains read through the gain map
  int value16 = 0;
  PdafRoi roi = {};
  PdafResult result = {};
  float value60 = 0.0f;
  float zero = 0.0f;
  // What the last call wrote: windows x six arrays.
  std::array<std::vector<float>, 6> written;
};

Record& Calls();
// Confidences (window by window) of the next call only; the rest keep the computed value.
void ScriptNextConfidences(std::vector<float> confidences);
void Reset();

// The deterministic result of window `window` (arrays 0 to 5) for the given records, as
// PdafGetDefocus computes it before any scripted confidence.
std::array<float, 6> WindowResult(const PdafImageInfo& image, const PdafRoi& roi, int window);

}  // namespace fake_pdaf_core

#endif  // PLATFORM_CAMERA_TESTING_FAKE_PDAF_CORE_H_
