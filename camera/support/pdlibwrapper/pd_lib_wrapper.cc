/*
 * Sits between a camera host and two dynamically opened libraries, with one process-wide
 * WrapperState shared by all calls. ChiPDLibraryEntry has to run first, as it obtains the platform
 * library's create function; CreatePDLib then gives the host the wrapper object and asks for the
 * platform object behind it. PDLibInitialize resolves the core function and stores the calibration
 * that PDLibProcess hands to it with a frame. Frames of sparse sensors go straight to the platform
 * object instead. Dense results stay in the state, so what a frame returns can depend on the
 * frames before it.
 */
#include "camera/support/pdlibwrapper/pd_lib_wrapper.h"

#include <android/log.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "camera/common/float_to_integer.h"
#include "platform/camera/pdaf_core.h"
#include "platform/path_root.h"

namespace vellor {
namespace pdaf {
namespace {

// Info line of the platform log, without tag.
// Open: log through CamX::Utils::Log once it has a form without a group prefix.
__attribute__((format(printf, 1, 2))) void LogInfo(const char* format, ...) {
  // The prefix takes 13 of the 512 bytes, which leaves room for 498 characters and the terminator;
  // vsnprintf cuts a longer message instead of overrunning the buffer.
  char line[512];
  const int prefix = snprintf(line, sizeof(line), "[VLOR_STATS] ");
  va_list args;
  va_start(args, format);
  vsnprintf(line + prefix, sizeof(line) - prefix, format, args);
  va_end(args);
  __android_log_write(ANDROID_LOG_INFO, "", line);
}

// Window of the main result in a 3 x 3 result, and the windows around it in output order.
constexpr int kCentreWindow = 4;
// Output slot i holds grid window i up to slot 3 and window i + 1 from slot 4 on, because window 4
// goes out as the main result: windows[4] carries grid window 5.
constexpr int kOuterWindows[8] = {0, 1, 2, 3, 5, 6, 7, 8};
constexpr int kGridWindows = 9;
// A PD image of this size is handed to the core library with gain 2.
constexpr uint32_t kDoubleGainWidth = 2016;
constexpr uint32_t kDoubleGainHeight = 284;

// Everything the wrapper keeps for the process: zero at load, cleared at unload.
struct WrapperState {
  void* core_library = nullptr;
  void* platform_library = nullptr;
  PFNPDAFGETDEFOCUS get_defocus = nullptr;
  CHIPDLibraryCallbacks platform_callbacks = {};
  CHIPDLib* inner = nullptr;
  CHIPDLib* wrapper = nullptr;
  // Calibration taken at initialisation.
  int32_t width = 0;
  int32_t height = 0;
  int32_t infinity_dac = 0;
  int32_t macro_dac = 0;
  uint32_t pixel_bits = 0;
  bool sparse_pd = false;
  float gain_map[kPdafMaxWindows] = {};
  uint8_t gain_map_columns = 0;
  uint8_t gain_map_rows = 0;
  // Results of the core library.
  VlorPDOutput output = {};
  // Outlives the frame together with output, because a frame that skips the core library reuses
  // both.
  int16_t window_count = 0;
  // Copy of the latest 3 x 3 result. PDLibProcess refreshes it whenever window_count ends at 9, so
  // a count of 9 at the start of a frame means that saved is filled.
  VlorPDOutput saved = {};
  bool fallback = false;
};

WrapperState& State() {
  static WrapperState state;
  return state;
}

// The root is read at every load rather than cached for the process: this library can be unloaded
// and loaded again, and keeps nothing past its unload.
void LoadLibrary(void*& handle, const char* path) {
  if (handle != nullptr) return;
  LogInfo("PDAF wrapper is loading %s library", path);
  const char* root = getenv(platform::kPathRootVariable);
  // A failed open only leaves the handle null; PDLibInitialize reports it later. RTLD_LOCAL keeps
  // the opened library's symbols out of the global scope, where the platform library's entry would
  // share its name with the one exported here.
  handle = dlopen(platform::PathUnderRoot(root != nullptr ? root : "", path).c_str(),
                  RTLD_NOW | RTLD_LOCAL);
}

void UnloadLibrary(void*& handle, const char* path) {
  if (handle == nullptr) return;
  LogInfo("PDAF wrapper is unloading %s library", path);
  dlclose(handle);
  handle = nullptr;
}

__attribute__((constructor)) void OnPDWrapperLoad() {
  WrapperState& s = State();
  LoadLibrary(s.core_library, kPdafCoreLibraryPath);
  LoadLibrary(s.platform_library, kPlatformPDLibraryPath);
}

__attribute__((destructor)) void OnPDWrapperUnload() {
  WrapperState& s = State();
  UnloadLibrary(s.core_library, kPdafCoreLibraryPath);
  UnloadLibrary(s.platform_library, kPlatformPDLibraryPath);
  delete s.wrapper;
  // The reset comes last, since closing needs the handles; it also drops the cached function
  // pointers into the closed libraries.
  s = WrapperState();
}

CDKResult PDGetCapabilities(void*) { return CDKResultSuccess; }
CDKResult PDLibQueryVendorTag(void*) { return CDKResultSuccess; }
void PDLibSetNodeInterface(ChiAlgorithmInterface*) {}

// The main result or an outer window's result from window `k` of the current output.
PDLibResult ResultOfWindow(const VlorPDOutput& output, int k) {
  PDLibResult result;
  result.defocus = camera_common::float_to_integer<int32_t>(output.arrays[VlorPDOutput::kDefocus][k]);
  result.confidence = camera_common::float_to_integer<uint32_t>(
      output.arrays[VlorPDOutput::kConfidence][k] * 1000.0f);
  result.phaseDifference = output.arrays[VlorPDOutput::kPhaseDifference][k];
  return result;
}

}  // namespace

CDKResult PDLibInitialize(CHIPDLib* self, const PDLibCreateParams* params) {
  if (self == nullptr || params == nullptr || params->pCalibration == nullptr) {
    return CDKResultEInvalidPointer;
  }
  WrapperState& s = State();
  if (s.core_library == nullptr) {
    LogInfo("PDAF wrapper failed to load %s library", kPdafCoreLibraryPath);
    return CDKResultEFailed;
  }
  if (s.platform_library == nullptr) {
    LogInfo("PDAF wrapper failed to load %s library", kPlatformPDLibraryPath);
    return CDKResultEFailed;
  }
  if (s.get_defocus == nullptr) {
    s.get_defocus = reinterpret_cast<PFNPDAFGETDEFOCUS>(dlsym(s.core_library, kPdafGetDefocusName));
    if (s.get_defocus == nullptr) {
      LogInfo("PDAF wrapper failed to get address to %s function", kPdafGetDefocusName);
      // Clearing the handle makes later initialisations fail at the first library check and keeps
      // the unload hook from closing it twice. get_defocus stays null, so PDLibProcess refuses
      // frames.
      dlclose(s.core_library);
      s.core_library = nullptr;
      return CDKResultEFailed;
    }
  }
  LogInfo("PDAF wrapper is successfully initialized");
  s.width = static_cast<int32_t>(params->pdImageWidth);
  s.height = static_cast<int32_t>(params->pdImageHeight);
  s.infinity_dac = params->infinityDAC;
  s.macro_dac = params->macroDAC;
  s.pixel_bits = params->bitDepthSelector == kPDBitDepthSelector16Bit ? 16 : 8;
  LogInfo("PDAF infinity DAC = %d, macro DAC = %d, image bits = %u", s.infinity_dac, s.macro_dac,
          s.pixel_bits);

  // The gain map: the calibration's columns x rows fixed-point gains, which must fit its room.
  const PDCalibrationData& calibration = *params->pCalibration;
  const uint32_t columns = calibration.gainMapColumns;
  const uint32_t rows = calibration.gainMapRows;
  // Checked before any entry is written, as gain_map has a fixed size: 25 x 8 = 200 passes, 20 x
  // 11 = 220 does not. On refusal the stored size becomes 0 x 0, so an earlier map is not handed
  // on with the new image size.
  if (columns * rows > static_cast<uint32_t>(kPdafMaxWindows)) {
    LogInfo("PD gain map of %u x %u entries exceeds its %d entries", columns, rows, kPdafMaxWindows);
    s.gain_map_columns = 0;
    s.gain_map_rows = 0;
    return CDKResultEFailed;
  }
  // The shift is the number of fractional bits, taken modulo 32 because shifting a 32-bit value by
  // 32 or more is undefined. A shift of 35 acts as 3, giving a divisor of 8 and turning a raw 12
  // into 1.5.
  const float divisor = static_cast<float>(uint32_t{1} << (calibration.gainMapShift % 32));
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < columns; ++j) {
      s.gain_map[j + i * columns] = static_cast<float>(calibration.gainMap[j + i * columns]) / divisor;
    }
  }
  s.gain_map_columns = static_cast<uint8_t>(columns);
  s.gain_map_rows = static_cast<uint8_t>(rows);

  LogInfo("doDefaultPDProcess = %d", 0);
  s.sparse_pd = params->sensorPDType == kPDSensorTypeSparse;
  if (s.inner == nullptr) return CDKResultEFailed;
  LogInfo("Calling QC PDLibInitialize: run on sparse PD = %d", s.sparse_pd ? 1 : 0);
  return s.inner->PDLibInitialize(s.inner, params);
}

void PDLibDestroy(CHIPDLib* /*self*/, const PDLibDestroyParamList* params) {
  LogInfo("Calling PDLibDestroy in QC library");
  CHIPDLib* inner = State().inner;
  if (inner != nullptr) inner->PDLibDestroy(inner, params);
}

CDKResult PDLibConfigure(CHIPDLib* /*self*/, const PDLibConfigParams* params) {
  LogInfo("Calling PDLibConfigure in QC library");
  CHIPDLib* inner = State().inner;
  if (inner == nullptr) return CDKResultEFailed;
  return inner->PDLibConfigure(inner, params);
}

CDKResult PDLibProcess(CHIPDLib* self, const PDLibInputs* inputs, PDLibOutputs* outputs) {
  WrapperState& s = State();
  // get_defocus is set by PDLibInitialize, so a frame that comes before a successful lookup is
  // refused, for sparse sensors as well.
  if (self == nullptr || inputs == nullptr || outputs == nullptr || s.get_defocus == nullptr) {
    return CDKResultEInvalidPointer;
  }
  if (s.sparse_pd) {
    if (s.inner == nullptr) return CDKResultEFailed;
    return s.inner->PDLibProcess(s.inner, inputs, outputs);
  }

  PdafImageInfo image = {};
  image.buffer = inputs->pPDBuffer;
  image.width = static_cast<uint32_t>(s.width);
  image.height = static_cast<uint32_t>(s.height);
  image.strideWords = inputs->bufferStride / 4;
  image.infinityDAC = s.infinity_dac;
  image.macroDAC = s.macro_dac;
  image.gain = (image.width == kDoubleGainWidth && image.height == kDoubleGainHeight) ? 2.0f : 1.0f;
  image.pixelBits = s.pixel_bits;
  image.enabled = 1;
  if (inputs->pLensInfo != nullptr) {
    for (int i = 0; i < 3; ++i) image.lens[i] = inputs->pLensInfo->values[i];
  }
  PdafGainMap gain_map = {};
  gain_map.gains = s.gain_map;
  gain_map.columns = s.gain_map_columns;
  gain_map.rows = s.gain_map_rows;
  PdafRoi roi = {};
  roi.horizontalWindows = inputs->horizontalWindowCount;
  roi.verticalWindows = inputs->verticalWindowCount;
  for (int i = 0; i < 4; ++i) roi.roi[i] = inputs->roi[i];
  PdafResult result;
  for (int a = 0; a < VlorPDOutput::kArrays; ++a) result.arrays[a] = s.output.arrays[a];

  const uint32_t mode_a = inputs->modeA;
  const uint32_t mode_b = inputs->modeB;
  // After a frame of low confidence the next frame of this mode looks at the whole frame in 3 x 3.
  if (s.fallback && mode_a == 0 && mode_b == 1) {
    roi.horizontalWindows = 3;
    roi.verticalWindows = 3;
    roi.roi[0] = 0.0f;
    roi.roi[1] = 0.0f;
    roi.roi[2] = 1.0f;
    roi.roi[3] = 1.0f;
  }
  const float extent_x = roi.roi[2] - roi.roi[0];
  const float extent_y = roi.roi[3] - roi.roi[1];
  image.largeRoi = (extent_x >= 0.3f || extent_y >= 0.3f) ? 1 : 0;
  // Here either axis suffices: 0.04 x 0.02 qualifies through its width, 0.03 x 0.02 does not. A
  // value60 of exactly 16 is already too high.
  if (mode_a == 1 && (extent_y >= 0.025f || extent_x >= 0.035f) && inputs->value60 < 16.0f) {
    image.searchMode = 2;
  }

  // Taken before the call overwrites the count; the merge below needs to know whether the previous
  // result was 3 x 3.
  const int16_t count_before = s.window_count;
  // The core is skipped only for mode_a 0 with a nonzero mode_b and no pending fallback. output
  // and window_count then keep what the earlier frames left.
  if (!(!s.fallback && mode_a == 0 && mode_b != 0)) {
    s.window_count = s.get_defocus(&image, &gain_map, inputs->value16, &roi, &result,
                                   inputs->value60, 0.0f);
  }

  // Cleared only now, because the region override and the skip test above read it.
  s.fallback = false;
  if (mode_a == 0 && mode_b == 0 &&
      s.output.arrays[VlorPDOutput::kConfidence][0] < 0.2f) {
    s.fallback = true;
    if (count_before == kGridWindows) {
      // Keep the last 3 x 3 result around a centre taken from this frame.
      CopyPDOutputInRange(s.saved, s.output, kCentreWindow, kCentreWindow + 1);
      CopyPDOutputInRange(s.output, s.saved, 0, kGridWindows);
      s.window_count = kGridWindows;
    }
  }

  // These counts describe this frame's region, not the stored result: a skipped 1 x 1 frame
  // reports one window while a kept 3 x 3 result still sets multiWindowFlag.
  outputs->horizontalWindowCount = roi.horizontalWindows;
  outputs->verticalWindowCount = roi.verticalWindows;
  outputs->windowCount = roi.horizontalWindows * roi.verticalWindows;
  int main_window = 0;
  if (s.window_count == kGridWindows) {
    CopyPDOutputInRange(s.saved, s.output, 0, kGridWindows);
    outputs->multiWindowFlag = 1;
    for (int i = 0; i < 8; ++i) {
      outputs->windows[i].result = ResultOfWindow(s.output, kOuterWindows[i]);
    }
    main_window = kCentreWindow;
  }
  outputs->result = ResultOfWindow(s.output, main_window);
  return CDKResultSuccess;
}

}  // namespace pdaf
}  // namespace vellor

using vellor::pdaf::LogInfo;
using vellor::pdaf::State;
using vellor::pdaf::WrapperState;

extern "C" __attribute__((visibility("default"))) void ChiPDLibraryEntry(
    CHIPDLibraryCallbacks* callbacks) {
  if (callbacks == nullptr) {
    LogInfo("Invalid argument: pCallBacks is NULL");
    return;
  }
  // Checked before any slot is written, so a refused table is left as it was.
  if (callbacks->size < sizeof(CHIPDLibraryCallbacks)) {
    LogInfo("pCallBacks is smaller than expected");
    return;
  }
  callbacks->pfnGetCapabilities = vellor::pdaf::PDGetCapabilities;
  callbacks->pfnQueryVendorTag = vellor::pdaf::PDLibQueryVendorTag;
  callbacks->pfnCreate = CreatePDLib;
  callbacks->pfnSetNodeInterface = vellor::pdaf::PDLibSetNodeInterface;
  LogInfo("Calling ChiPDLibraryEntry in QC library");
  WrapperState& s = State();
  s.platform_callbacks.size = callbacks->size;
  // Without the platform library there is nothing to look in (a search without a handle would find
  // this library's own entry).
  auto entry = s.platform_library == nullptr
                   ? nullptr
                   : reinterpret_cast<PFNCHIPDLIBRARYENTRY>(
                         dlsym(s.platform_library, kChiPDLibraryEntryName));
  if (entry == nullptr) {
    LogInfo("Failed: no %s found in QC library", kChiPDLibraryEntryName);
    return;
  }
  entry(&s.platform_callbacks);
}

extern "C" __attribute__((visibility("default"))) CDKResult CreatePDLib(
    CHIPDLib** out, const PDLibCreateParams* params) {
  if (out == nullptr) return CDKResultEInvalidPointer;
  WrapperState& s = State();
  if (s.wrapper != nullptr) {
    LogInfo("PDLibData already assigned");
  } else {
    LogInfo("PDLibData creation");
    s.wrapper = new CHIPDLib{vellor::pdaf::PDLibInitialize, vellor::pdaf::PDLibDestroy,
                             vellor::pdaf::PDLibConfigure, vellor::pdaf::PDLibProcess};
    LogInfo("PDLibData first time creation %p", static_cast<void*>(s.wrapper));
  }
  *out = s.wrapper;
  LogInfo("Calling CreatePDLib in QC library");
  // out is already set here, so the host holds the wrapper object even when creation reports a
  // failure.
  if (s.platform_callbacks.pfnCreate == nullptr) return CDKResultEFailed;
  return s.platform_callbacks.pfnCreate(&s.inner, params);
}

extern "C" __attribute__((visibility("default"))) CDKResult CreatePDLibWrapper(
    CHIPDLib** out, const PDLibCreateParams* params) {
  return CreatePDLib(out, params);
}
