// Camera host stand-in: the phase-detection (PD) library interface of the camera host.
//
// The host loads a PD library, calls its exported ChiPDLibraryEntry with a callback table, creates
// the library object through the table and then drives it through the object's four function slots.
// Only the members that the PD code of this system reads or writes are named; the rest of each record
// is kept as reserved bytes so that every named member sits at the host's byte offset.
#ifndef PLATFORM_CAMERA_CHI_PD_LIBRARY_H_
#define PLATFORM_CAMERA_CHI_PD_LIBRARY_H_

#include <cstddef>
#include <cstdint>

// Result of the host's library calls.
typedef int32_t CDKResult;
inline constexpr CDKResult CDKResultSuccess = 0;
inline constexpr CDKResult CDKResultEFailed = 1;
inline constexpr CDKResult CDKResultEInvalidPointer = 5;

// Host callbacks handed to algorithm libraries (opaque here).
struct ChiAlgorithmInterface;

// PD sensor type value of a sparse-PD sensor (`PDLibCreateParams::sensorPDType`).
inline constexpr uint32_t kPDSensorTypeSparse = 3;
// Bit-depth selector value of 16-bit PD pixels (`PDLibCreateParams::bitDepthSelector`).
inline constexpr uint32_t kPDBitDepthSelector16Bit = 2;

// The sensor module's PD calibration record.
struct PDCalibrationData {
  uint8_t reserved0[2860];
  int16_t gainMap[200];  // signed fixed-point gains, row-major, `gainMapColumns` per row
  uint8_t reserved1[2];
  uint16_t gainMapShift;  // fractional bits of the gain map
  uint16_t gainMapColumns;
  uint16_t gainMapRows;
  uint8_t reserved2[2];
};
static_assert(offsetof(PDCalibrationData, gainMap) == 2860);
static_assert(offsetof(PDCalibrationData, gainMapShift) == 3262);
static_assert(offsetof(PDCalibrationData, gainMapColumns) == 3264);
static_assert(offsetof(PDCalibrationData, gainMapRows) == 3266);

// Parameters of the library's creation and initialisation.
struct PDLibCreateParams {
  uint8_t reserved0[3136];
  uint32_t bitDepthSelector;  // kPDBitDepthSelector16Bit: 16-bit PD pixels, else 8-bit
  uint8_t reserved1[312];
  int16_t macroDAC;
  int16_t infinityDAC;
  uint8_t reserved2[8];
  const PDCalibrationData* pCalibration;  // required
  uint8_t reserved3[6196];
  uint32_t pdImageWidth;
  uint8_t reserved4[12];
  uint32_t pdImageHeight;
  uint8_t reserved5[12];
  uint32_t sensorPDType;  // kPDSensorTypeSparse: sparse PD
  uint8_t reserved6[4];
};
static_assert(offsetof(PDLibCreateParams, bitDepthSelector) == 3136);
static_assert(offsetof(PDLibCreateParams, macroDAC) == 3452);
static_assert(offsetof(PDLibCreateParams, infinityDAC) == 3454);
static_assert(offsetof(PDLibCreateParams, pCalibration) == 3464);
static_assert(offsetof(PDLibCreateParams, pdImageWidth) == 9668);
static_assert(offsetof(PDLibCreateParams, pdImageHeight) == 9684);
static_assert(offsetof(PDLibCreateParams, sensorPDType) == 9700);

// Parameters of a configuration request (passed through, not read here).
struct PDLibConfigParams {
  uint32_t configType;
  uint32_t reserved;
  const void* pConfigData;
};

// One parameter of a destruction request, and the list of them (passed through, not read here).
struct PDLibDestroyParam {
  uint32_t type;
  uint32_t size;
  const void* pData;
};
struct PDLibDestroyParamList {
  uint32_t paramCount;
  uint32_t reserved;
  const PDLibDestroyParam* pParamList;
};

// The lens record a frame may carry: three floats at bytes 8, 12 and 16 are used.
struct PDLibLensInfo {
  uint8_t reserved0[8];
  float values[3];
  uint8_t reserved1[4];
};
static_assert(offsetof(PDLibLensInfo, values) == 8);

// Inputs of one frame.
struct PDLibInputs {
  const void* pPDBuffer;
  uint8_t reserved0[24];
  uint32_t modeA;
  float roi[4];  // r0, r1, r2, r3: left, top, right, bottom as fractions of the PD image
  uint32_t horizontalWindowCount;
  uint32_t verticalWindowCount;
  float value60;
  uint8_t reserved1[8];
  int16_t value16;
  uint8_t reserved2[30];
  uint32_t bufferStride;  // bytes
  uint8_t reserved3[20];
  uint32_t modeB;
  uint8_t reserved4[20];
  const PDLibLensInfo* pLensInfo;  // may be null
};
static_assert(offsetof(PDLibInputs, pPDBuffer) == 0);
static_assert(offsetof(PDLibInputs, modeA) == 32);
static_assert(offsetof(PDLibInputs, roi) == 36);
static_assert(offsetof(PDLibInputs, horizontalWindowCount) == 52);
static_assert(offsetof(PDLibInputs, value60) == 60);
static_assert(offsetof(PDLibInputs, value16) == 72);
static_assert(offsetof(PDLibInputs, bufferStride) == 104);
static_assert(offsetof(PDLibInputs, modeB) == 128);
static_assert(offsetof(PDLibInputs, pLensInfo) == 152);

// One focus result: defocus, confidence x 1000, phase difference.
struct PDLibResult {
  int32_t defocus;
  uint32_t confidence;
  float phaseDifference;
};
static_assert(sizeof(PDLibResult) == 12);

// One outer window of a multi-window result (4 bytes of each entry are not written).
struct PDLibWindowResult {
  PDLibResult result;
  uint8_t reserved[4];
};
static_assert(sizeof(PDLibWindowResult) == 16);

// Outputs of one frame.
struct PDLibOutputs {
  PDLibResult result;
  uint8_t reserved0[3188];
  uint16_t multiWindowFlag;
  uint8_t reserved1[2];
  PDLibWindowResult windows[8];
  uint32_t horizontalWindowCount;
  uint32_t verticalWindowCount;
  uint32_t windowCount;
};
static_assert(offsetof(PDLibOutputs, result) == 0);
static_assert(offsetof(PDLibOutputs, multiWindowFlag) == 3200);
static_assert(offsetof(PDLibOutputs, windows) == 3204);
static_assert(offsetof(PDLibOutputs, horizontalWindowCount) == 3332);
static_assert(offsetof(PDLibOutputs, windowCount) == 3340);

// The library object: four function slots in this order.
struct CHIPDLib {
  CDKResult (*PDLibInitialize)(CHIPDLib* self, const PDLibCreateParams* params);
  void (*PDLibDestroy)(CHIPDLib* self, const PDLibDestroyParamList* params);
  CDKResult (*PDLibConfigure)(CHIPDLib* self, const PDLibConfigParams* params);
  CDKResult (*PDLibProcess)(CHIPDLib* self, const PDLibInputs* inputs, PDLibOutputs* outputs);
};

typedef CDKResult (*PFNPDGETCAPABILITIES)(void* capabilities);
typedef CDKResult (*PFNPDQUERYVENDORTAG)(void* vendorTagQuery);
typedef CDKResult (*PFNPDCREATE)(CHIPDLib** ppLib, const PDLibCreateParams* params);
typedef void (*PFNPDSETNODEINTERFACE)(ChiAlgorithmInterface* nodeInterface);

// The callback table a PD library fills in ChiPDLibraryEntry (48 bytes; `size` is the caller's).
struct CHIPDLibraryCallbacks {
  uint32_t size;
  uint32_t reserved0;
  PFNPDGETCAPABILITIES pfnGetCapabilities;
  PFNPDQUERYVENDORTAG pfnQueryVendorTag;
  PFNPDCREATE pfnCreate;
  PFNPDSETNODEINTERFACE pfnSetNodeInterface;
  void* reserved1;
};
static_assert(sizeof(CHIPDLibraryCallbacks) == 48);

// The entry every PD library exports under this plain name.
typedef void (*PFNCHIPDLIBRARYENTRY)(CHIPDLibraryCallbacks* callbacks);
inline constexpr char kChiPDLibraryEntryName[] = "ChiPDLibraryEntry";

// Where the host's platform PD library lives on the device.
inline constexpr char kPlatformPDLibraryPath[] = "/vendor/lib64/camera/components/com.vuz.stats.pdlib.so";

#endif  // PLATFORM_CAMERA_CHI_PD_LIBRARY_H_
