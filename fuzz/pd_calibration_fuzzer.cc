// The phase-detection wrapper reads the sensor module's PD calibration (its gain map: columns, rows,
// fractional bits and the gains) and the creation parameters at initialisation, then one frame's
// focus windows. The input is a flag byte (bit 0: 16-bit pixels, bit 1: sparse PD), image width and
// height (one byte each, 1 to 256), macro and infinity DAC (two bytes each), the frame's window
// counts (a byte each) and region (four floats), then the calibration record (cut or zero padded to
// its size). The wrapper is loaded as the camera host loads it, with the test libraries at the
// device paths under a path root.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/android_log_sink.h"
#include "fuzz/fuzz_support.h"
#include "platform/camera/chi_pd_library.h"

namespace {

constexpr char kCorePath[] = "/vendor/lib64/libvlor_pdaf_core_imx363.so";
constexpr char kPlatformPath[] = "/vendor/lib64/camera/components/com.vuz.stats.pdlib.so";

CHIPDLib* lib = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::DropAndroidLog();
  const std::string root = fuzz_support::MakeTempFolder("pd_calibration_fuzzer");
  std::filesystem::create_directories(root + "/vendor/lib64/camera/components");
  std::filesystem::create_symlink(FAKE_PDAF_CORE, root + kCorePath);
  std::filesystem::create_symlink(FAKE_PD_LIBRARY, root + kPlatformPath);
  setenv("VENDOR_PATH_ROOT", root.c_str(), 1);
  void* wrapper = dlopen(PD_WRAPPER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (wrapper == nullptr) abort();
  auto entry = reinterpret_cast<PFNCHIPDLIBRARYENTRY>(dlsym(wrapper, "ChiPDLibraryEntry"));
  if (entry == nullptr) abort();
  CHIPDLibraryCallbacks host = {};
  host.size = sizeof(host);
  entry(&host);
  auto params = std::make_unique<PDLibCreateParams>();
  memset(params.get(), 0, sizeof(*params));
  auto calibration = std::make_unique<PDCalibrationData>();
  memset(calibration.get(), 0, sizeof(*calibration));
  params->pCalibration = calibration.get();
  if (host.pfnCreate == nullptr || host.pfnCreate(&lib, params.get()) != CDKResultSuccess || lib == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kPrefix = 1 + 2 + 4 + 2 + 16;
  if (size < kPrefix) return 0;
  const uint8_t flags = data[0];
  auto params = std::make_unique<PDLibCreateParams>();
  memset(params.get(), 0, sizeof(*params));
  params->bitDepthSelector = (flags & 1) ? kPDBitDepthSelector16Bit : 0;
  params->sensorPDType = (flags & 2) ? kPDSensorTypeSparse : 0;
  params->pdImageWidth = 1u + data[1];
  params->pdImageHeight = 1u + data[2];
  memcpy(&params->macroDAC, data + 3, 2);
  memcpy(&params->infinityDAC, data + 5, 2);
  const uint32_t horizontal = data[7];
  const uint32_t vertical = data[8];
  float roi[4];
  memcpy(roi, data + 9, sizeof(roi));
  data += kPrefix;
  size -= kPrefix;
  // The record in a block of its own size, so that a read past it is caught.
  auto calibration = std::make_unique<PDCalibrationData>();
  memset(calibration.get(), 0, sizeof(*calibration));
  memcpy(calibration.get(), data, size < sizeof(*calibration) ? size : sizeof(*calibration));
  params->pCalibration = calibration.get();
  if (lib->PDLibInitialize(lib, params.get()) != CDKResultSuccess) return 0;

  const uint32_t pixel_bytes = (flags & 1) ? 2 : 1;
  const uint32_t stride = (params->pdImageWidth * pixel_bytes + 3) / 4 * 4;
  std::vector<uint8_t> pixels(static_cast<size_t>(stride) * params->pdImageHeight, 0x5a);
  auto inputs = std::make_unique<PDLibInputs>();
  memset(inputs.get(), 0, sizeof(*inputs));
  inputs->pPDBuffer = pixels.data();
  inputs->bufferStride = stride;
  inputs->horizontalWindowCount = horizontal;
  inputs->verticalWindowCount = vertical;
  memcpy(inputs->roi, roi, sizeof(roi));
  auto outputs = std::make_unique<PDLibOutputs>();
  memset(outputs.get(), 0, sizeof(*outputs));
  lib->PDLibProcess(lib, inputs.get(), outputs.get());
  return 0;
}
