// The plug-in's outer shell towards the camera host: the exported entry, the host callbacks it hands
// out, the per-camera algorithm object with its function table, the per-frame entry, the parameter
// entries and the module-wide state they share.
#ifndef CAMERA_STATS_AWB_AWB_CHI_SHELL_H_
#define CAMERA_STATS_AWB_AWB_CHI_SHELL_H_

#include <cstddef>
#include <cstdint>

#include "camera/stats/awb/awb_interface.h"
#include "platform/camera/chi_algorithm.h"
#include "platform/camera/stats_bayer_grid.h"

namespace CamX {

// The algorithm object of one camera (zero-filled at allocation). The function table comes first:
// the host calls the object through it.
struct AWBInternalDataType {
  ChiAWBAlgorithm functions;
  void* interfaceHandle;  // _awb_interface_t
  uint8_t cameraId;
  awb_sensor_info_type sensorConfig;  // width, height, offsets, 0, lens type, value, name
  uint32_t statsBitDepth;
  uint16_t saturation[4];
  const void* tuningBlob;
  uint32_t algoRole;
  uint8_t roleRecord[kAwbRoleInfoBytes];
  // The header of the last frame's statistics grid (no region data). The host's grid lives only
  // for its process call; between frames the interface is pointed here, so a face region set
  // between frames still reads the grid's size.
  StatsBayerGrid lastGridHeader;
};

constexpr uint32_t kAwbMaxCameras = 8;

// The module-wide state of the plug-in, shared by all cameras. The host's log callback and the
// debug level (g_awbLogFunction, g_awbDebug) live with the logging that every layer uses.
struct AWBModuleState {
  AWBInternalDataType* g_pAWBInternalData[kAwbMaxCameras] = {};
  ChiAlgorithmInterface g_awbAlgoInterface = {};
  uint32_t g_awbVendorTagBase = 0;
  uint32_t g_afVendorTagBase = 0;
  uint32_t g_awbFatpEnable = 0;
  int32_t g_awbFlashType = 0;
  int32_t g_awbFlashState = 0;
  int32_t g_awbPrevFlashState = 0;
  int32_t g_awbFlashOutputState = 0;
  float g_awbSavedGains[3] = {1.9352690f, 1.0f, 1.6774690f};
};
extern AWBModuleState g_module;
AWBModuleState& AWBModule();
// Back to the state of a fresh load (the objects it holds are not freed).
void ResetAWBModule();

void AWBAlgoSetNodeInterface(ChiAlgorithmInterface* iface);

// Payload offsets of the interface set requests the shell builds.
constexpr size_t kAwbSetIsMasterOffset = 80;      // request 43
constexpr size_t kAwbSetRoleRecordOffset = 84;    // request 43
constexpr size_t kAwbSetPeerRoleOffset = 732;     // requests 43 and 48
constexpr size_t kAwbSetCalibrationOffset = 1380; // request 44
constexpr size_t kAwbSetLedOffset = 1420;         // request 47
constexpr size_t kAwbSetSensorOffset = 16;        // request 2

// Word `word` (32 bits) of a host record.
uint32_t AWBHostWord(const void* data, size_t word);
// The module calibration record into request 44's payload {valid, rg x 3, bg x 3, third x 3}; all
// zero unless the three light blocks are valid. Returns the valid word.
uint32_t AWBCalibrationPayload(const void* record, uint32_t payload[10]);
// The tuning blob of the record's modes from its manager; request 1 when it differs from the
// object's (the object keeps the new pointer). 0, or 1 when request 1 failed.
int AWBCheckTuning(AWBInternalDataType* object, const ChiTuningRecord* tuning);
// The 160-byte colour-correction output: count 1, then {flag, 3 x 3 matrix, offsets} and two zero
// entries; written size 52.
void AWBPutColorCorrection(ChiAlgoOutputEntry* entry, uint32_t flag, const awb_ccm_type& ccm);

// Interface set and get requests of the shell: a zeroed record with the code, the object's camera
// id and `size` bytes of `payload` at payload offset `offset`.
int AWBSendSet(AWBInternalDataType* object, uint32_t code, const void* payload, size_t size, size_t offset = 0,
               _awb_output_data* out = nullptr);

// Host metadata through the interface the host handed over (non-zero: failed or no callback).
int AWBReadTag(CHISTATSHANDLE handle, uint32_t tag, uint64_t requestId, uint32_t kind, uint32_t expectedSize,
               void** data, uint32_t* size);

// The location of a vendor tag through the host's query callback (non-zero: failed or no callback).
int AWBQueryTagLocation(const char* section, const char* tag, uint32_t* id);
// The role to (is_master, synchronisation mode) table of creation and the role switch.
void AWBRoleToSync(uint32_t role, uint32_t* isMaster, uint32_t* syncMode);

// Per frame and outputs.
void GetAWBAlgoOutput(AWBInternalDataType* object, _awb_output_data* out, ChiAlgoOutputList* outputs);
void GetFlashOutput(AWBInternalDataType* object, ChiAlgoOutputList* outputs);

// Publication of a frame's extra data (debug tags, the debug-data blob, the statistics record).
constexpr uint32_t kAwbDebugBlobBytes = 26560;
constexpr uint32_t kAwbBgStatRegions = 3072;
constexpr uint32_t kAwbBgStatBytes = 49180;
constexpr char kAwbDebugDumpPattern[] = "/data/vendor/camera/AWB_CaptureDebug_%lld.bin";
int shouldPopulateBgStats(CHISTATSHANDLE handle, uint64_t requestId);
void populateDevCamDebugMetaAWB(const _awb_output_data* out, CHISTATSHANDLE handle, uint64_t requestId);
void populateEXIFDebugMetaAWB(void* debugData, CHISTATSHANDLE handle, uint64_t requestId);
void populateBgStats(AWBInternalDataType* object, CHISTATSHANDLE handle, uint64_t requestId);

}  // namespace CamX

// Debug mode of a request: 0 none, 1 developer debug tags, 2 the EXIF debug blob.
int AWB_get_debug_mode(CHISTATSHANDLE handle, uint64_t requestId);

int decision_map_to_illuminant(int decision);

// Sizes of the host outputs by type (0 where the type writes no data).
uint32_t AWBOutputDataBytes(uint32_t type);

// The exported entry and the host callbacks.
extern "C" void ChiAWBAlgorithmEntry(ChiAlgorithmCallbacks* callbacks);
int AWBGetCapabilities(ChiAlgoCapabilities* caps);
int AWBNodeQueryVendorTag(ChiQueryVendorTag* query);
int CreateAWBAlgorithm(const ChiAlgoList* createList, ChiAWBAlgorithm** out);
void AWBDestroy(ChiAWBAlgorithm* algo, const ChiAlgoDestroyList* list);
int AWBProcess(ChiAWBAlgorithm* algo, const ChiAlgoList* inputs, ChiAlgoOutputList* outputs);
int AWBSetParam(ChiAWBAlgorithm* algo, const ChiAlgoList* params);
int AWBGetParam(ChiAWBAlgorithm* algo, ChiAlgoGetParam* param);

#endif  // CAMERA_STATS_AWB_AWB_CHI_SHELL_H_
