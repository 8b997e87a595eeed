// The device maker's PDAF core library, outside this system: the records its PdafGetDefocus takes
// (little-endian, natural alignment) and where the library lives on the device.
#ifndef PLATFORM_CAMERA_PDAF_CORE_H_
#define PLATFORM_CAMERA_PDAF_CORE_H_

#include <cstddef>
#include <cstdint>

// The PD image of one frame (64 bytes).
struct PdafImageInfo {
  const void* buffer;
  uint32_t width;
  uint32_t height;
  uint32_t strideWords;  // buffer stride in bytes divided by 4
  int32_t infinityDAC;
  int32_t macroDAC;
  float gain;
  uint32_t pixelBits;  // 8 or 16
  uint8_t enabled;     // always 1
  uint8_t reserved0[3];
  float lens[3];
  uint8_t largeRoi;
  uint8_t reserved1[3];
  uint32_t searchMode;
  uint8_t reserved2[4];
};
static_assert(sizeof(PdafImageInfo) == 64);
static_assert(offsetof(PdafImageInfo, gain) == 28);
static_assert(offsetof(PdafImageInfo, enabled) == 36);
static_assert(offsetof(PdafImageInfo, lens) == 40);
static_assert(offsetof(PdafImageInfo, largeRoi) == 52);
static_assert(offsetof(PdafImageInfo, searchMode) == 56);

// The PD gain map (16 bytes).
struct PdafGainMap {
  const float* gains;  // row-major, `columns` per row
  uint8_t columns;
  uint8_t rows;
  uint8_t reserved[6];
};
static_assert(sizeof(PdafGainMap) == 16);

// The focus windows (24 bytes).
struct PdafRoi {
  uint32_t horizontalWindows;
  uint32_t verticalWindows;
  float roi[4];  // left, top, right, bottom as fractions of the PD image
};
static_assert(sizeof(PdafRoi) == 24);

// Number of windows each result array has room for.
inline constexpr int kPdafMaxWindows = 200;

// The six result arrays, each of kPdafMaxWindows floats: phase difference, confidence, defocus, and
// three further per-window results.
struct PdafResult {
  float* arrays[6];
};
static_assert(sizeof(PdafResult) == 48);

// Fills the result arrays and answers the number of windows written.
typedef int16_t (*PFNPDAFGETDEFOCUS)(const PdafImageInfo* image, const PdafGainMap* gainMap,
                                      int value16, const PdafRoi* roi, PdafResult* result,
                                      float value60, float zero);
inline constexpr char kPdafGetDefocusName[] = "PdafGetDefocus";

// Where the core library lives on the device.
inline constexpr char kPdafCoreLibraryPath[] = "/vendor/lib64/libvlor_pdaf_core_imx363.so";

#endif  // PLATFORM_CAMERA_PDAF_CORE_H_
