// The exposure plug-in's shell towards the camera host: the entry table and its callbacks, the
// per-camera algorithm object `CamX::AECCustomData`, its creation and destruction, the plug-in-wide
// state and the operation-mode map.
#ifndef CAMERA_STATS_AEC_CAMXAE_H_
#define CAMERA_STATS_AEC_CAMXAE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "camera/stats/aec/core/aec_core.h"
#include "platform/camera/chi_algorithm.h"

namespace CamX {

constexpr uint32_t kAecMaxCameras = 8;
constexpr uint16_t kAecNoKey = 0xFFFF;
// The tuning data set (`tuning_block`, kAecTuningBlockBytes): the exposure tuning adapter from byte
// kAecTuningAdapterOffset (27544, 16928 bytes), the three blocks after it (72, 56 and 72 bytes) and
// the plug-in group from kAecPluginTuningOffset (aec_tuning_types.h).
constexpr size_t kAecStatsPlaneRegions = 3888;
// Bins of one Bayer histogram the plug-in keeps for the core (its copy outlives the host's buffer).
constexpr uint32_t kAecHistMaxBins = 4096;

// Key of the operation-mode map: (camera id, sensor mode, usecase), compared in that order.
struct AecOpModeKey {
  uint32_t camera_id;
  uint16_t sensor_mode;
  uint32_t usecase;
  bool operator<(const AecOpModeKey& o) const {
    if (camera_id != o.camera_id) return camera_id < o.camera_id;
    if (sensor_mode != o.sensor_mode) return sensor_mode < o.sensor_mode;
    return usecase < o.usecase;
  }
  bool operator==(const AecOpModeKey& o) const {
    return camera_id == o.camera_id && sensor_mode == o.sensor_mode && usecase == o.usecase;
  }
};
using AecOpModeMap = std::map<AecOpModeKey, uint32_t>;  // value: 2 preview, 4 video

struct AECManualControl {
  uint32_t mode;
  uint32_t sensitivity;
  uint64_t exposure_time_ns;
};

// One camera's exposure algorithm object; the host sees its head, the callback table.
struct AECCustomData {
  ChiAECAlgorithm algo;
  _aec_internal_control* core;
  _aec_set_parameter_init init_param;
  aec_core_input_type core_input;
  uint32_t stats_planes[16][kAecStatsPlaneRegions];
  // The frame's video-HDR luma grid and Bayer histograms as the core reads them (copies of the
  // host's, kept until a frame brings new ones).
  uint32_t hdr_vid_luma[256];
  uint32_t hist_bins[4][kAecHistMaxBins];
  const void* loaded_blob;
  aec_core_output_type core_output;
  uint32_t last_op_mode;
  uint32_t chi_param_2;
  uint8_t chi_param_13[24];
  uint8_t chi_param_23[16];
  uint8_t chi_param_24;
  uint64_t request_id;
  uint8_t host_sensor_info[72];
  uint32_t camera_role[6];  // word 1 camera id, word 4 position
  CHISTATSHANDLE stats_handle;
  uint32_t last_usecase;
  uint16_t last_sensor_mode;
  uint8_t spectral[44];
  AECManualControl manual_ctrl;
  uint8_t create_calib[100];
  AecOpModeMap* op_mode_map;
  uint8_t* tuning_block;
};

// Plug-in-wide test seam: replaces the motion library's estimate (null restores the library).
using AecEstimateMotionFunction = int (*)(int width, int height, const void* planes, const void* param, void* out);
extern AecEstimateMotionFunction g_aec_estimate_motion_for_test;
static_assert(offsetof(AECCustomData, algo) == 0, "the callback table heads the object");

// Plug-in-wide state, shared by every camera and guarded by `g_aec_state_mutex`.
extern ChiAlgorithmInterface g_ChiAlgoInterface;
extern uint32_t g_aec_vendor_tag_base;
extern AECCustomData* g_aec_instances[kAecMaxCameras];
// Debug-metadata mode of the last request that carried "devcamdebug_meta_enable"; every camera's
// frame thread reads and writes it, hence atomic.
extern std::atomic<uint8_t> g_debug_meta_mode;
extern uint32_t g_fatp_dump_enable;
extern std::recursive_mutex g_aec_state_mutex;

uint32_t AECUpdateCreateParams(AECCustomData* instance, const ChiAlgoList* createList);
void AECSetFunctions(AECCustomData* instance);
uint32_t AECGetAlgoInstance(AECCustomData* instance);
uint32_t AecInitParam(AECCustomData* instance);
int CreateAECAlgoHandler(const ChiAlgoList* createList, ChiAECAlgorithm** out);
void AECAlgoSetNodeInterface(ChiAlgorithmInterface* iface);

// ---- Set side ----
// The highest host set type handled: the LED-calibration switch (32), the sensor flash mode (33) and
// the video-HDR switch (34) go with the immediate parameters; higher types are ignored.
constexpr uint32_t kAecLastHostSetType = kChiAecSetVideoHdr;
static_assert(kChiAecSetLedCalibration == 32 && kChiAecSetSensorFlashMode == 33 && kChiAecSetVideoHdr == 34,
              "flash calibration and video-HDR set types");
// Bounded copies: 0 when `exact` and the destination is smaller than the source, or when not
// `exact` and the destination is larger; else min of the sizes is copied and reported.
uint32_t copyParam(void* dst, uint32_t dstSize, const void* src, uint32_t srcSize, bool exact);
uint32_t copyData(void* dst, uint32_t dstSize, const void* src, uint32_t srcSize, bool exact);
// Adds or replaces entry `code` of the sorted input-entry list: 1 added, 0 refused.
int aec_add_core_entry(int32_t code, uint32_t size, const void* payload, aec_core_input_info_type* list);
int AECSetCoreInputInfo(AECCustomData* instance, const ChiAlgoListEntry* entry);
int AECSetParamTransfer(AECCustomData* instance, const ChiAlgoListEntry* entry);
int AECSetOperationMode(AECCustomData* instance, uint32_t mode);
int AECAntiBanding(AECCustomData* instance, uint32_t mode);
// Core payload of a host frame-rate range (a, b): word 0 = b, word 1 = a, each truncated x 256.
void AecFpsRangePayload(float a, float b, uint32_t words[2]);
int AECSetSensorInfo(AECCustomData* instance, const StatsSensorInfo* info);

// ---- Per-frame side ----
uint32_t AecInputTranslate(const ChiAlgoList* inputs, AECCustomData* instance);
int32_t AecSetDebugDataEnable(AECCustomData* instance);
uint32_t AecGetMetadata(AECCustomData* instance);
uint32_t AecFullManualControl(AECCustomData* instance);
uint32_t AecOutputTranslate(ChiAlgoOutputList* outputs, AECCustomData* instance);
uint32_t mapOutputFrameInfo(void* record, uint32_t size, const aec_core_output_type* out);
uint32_t mapOutputFrameControl(void* record, uint32_t size, const aec_core_output_type* out,
                               const AECCustomData* instance);
uint32_t mapOutputExifInfo(void* record, uint32_t size, const aec_core_output_type* out);
uint32_t mapOutputLEDCurrents(void* record, uint32_t size, const aec_core_output_type* out,
                              const AECCustomData* instance);
uint32_t mapOutputExposureSets(void* record, uint32_t size, const aec_core_output_type* out);
float AECConvertLineToExp(uint32_t lineCount, const _aec_sensor_info* sensor);
uint32_t convertHistType(uint32_t channel);
// The histogram type of the statistics input (which histogram the flat-scene detector reads) from
// the converted channel codes of the frame's histograms: 1 with a luma channel, else 3 with a green
// channel, else 4 with a green-red channel, else 0 (none).
uint32_t AecHistTypeOfChannels(const uint32_t* channels, uint32_t count);

// Host metadata: the id of (section, tag) (false when the lookup fails or is absent); one tag read
// (false without data); a publish of tags for the output's frame (tags without an id left out).
bool AecTagId(const char* section, const char* tag, uint32_t* id);
bool AecReadTag(CHISTATSHANDLE handle, uint32_t tag, uint64_t requestId, uint32_t kind, uint32_t expected,
                const void** data, uint32_t* size);
struct AecPublishItem {
  const char* section;
  const char* tag;
  const void* data;
  uint32_t size;
};
void AecPublishTags(AECCustomData* instance, const AecPublishItem* items, uint32_t count);
void GetUpdatedMetadata(uint32_t frameId, CHISTATSHANDLE handle);

// ---- Debug publication ----
constexpr uint32_t kAecDevCamDebugTags = 23;
constexpr uint32_t kAecExifDebugBlobBytes = 5000;
// The developer tags of section "com.vellor.orbel.experimental2016", in publication order.
extern const char* const kAecDevCamDebugTagNames[kAecDevCamDebugTags];
// Debug-meta mode 1: the 23 developer tags from the frame's output, for its request.
void populateDevCamDebugMetaAec(AECCustomData* instance);
// Debug-meta mode 2: the core's debug record in a 5000-byte blob, published as "aecDebugBlob" or, with
// "persist.camera.fatp.enable" set, written to the capture file of the frame.
void populateExifDebugMetaAec(AECCustomData* instance);
// The capture file of a frame under the path root.
std::string AecCaptureDebugPath(long long frameId);

// ---- Motion hook ----
void getMotionDetectionEnable(AECCustomData* instance, uint8_t* enable);
void populateEstimateMotionMeta(AECCustomData* instance);

// ---- Tuning the shell reads (the exposure tuning inside `tuning_block`) ----
float AecTuningIso100Gain(const AECCustomData* instance);
uint16_t AecTuningExpTableCount(const AECCustomData* instance);
// Gain x 256 and line count of table entry i (i below 700).
void AecTuningExpTableEntry(const AECCustomData* instance, uint32_t i, uint16_t* gainQ8, uint32_t* lineCount);
// Currents (LED1, LED2) and the first two floats of LED-match table `table`, entry 0.
void AecTuningLedMatch(const AECCustomData* instance, uint32_t table, uint16_t currents[2], float values[2]);
// Sends one core set request with `size` payload bytes (zero-filled record); the core's result.
int32_t AECSendCoreSet(AECCustomData* instance, uint32_t code, const void* payload, size_t size);

// Forgets every instance and clears the plug-in-wide state (tests only; instances are freed).
void ResetAECModuleForTest();

}  // namespace CamX

extern "C" {
void ChiAECAlgorithmEntry(ChiAECAlgorithmCallbacks* callbacks);
}
int AECGetCapabilities(ChiAlgoCapabilities* caps);
int AECNodeQueryVendorTag(ChiQueryVendorTag* query);
int AECSetParam(ChiAECAlgorithm* algo, const ChiAlgoList* params);
int AECProcess(ChiAECAlgorithm* algo, const ChiAlgoList* inputs, ChiAlgoOutputList* outputs);
int AECGetParam(ChiAECAlgorithm* algo, ChiAlgoGetParam* query);
int AECGetParamTransfer(CamX::AECCustomData* instance, ChiAlgoGetParam* query);
int AecGetStartExposure(CamX::AECCustomData* instance, ChiAlgoGetParam* query);
int AecGetSnapshotExposure(CamX::AECCustomData* instance, ChiAlgoGetParam* query);
int AECLoadTuning(CamX::AECCustomData* instance, const ChiTuningRecord* tuning);
int32_t aec_estimate_motion(const aec_core_input_type* input, const uint32_t (*planes)[CamX::kAecStatsPlaneRegions],
                            aec_core_output_type* output);
int AECGetFeatureCapability(ChiAECAlgorithm* algo, void* query);
void AECDestroy(ChiAECAlgorithm* algo, const ChiAlgoDestroyList* list);

#endif  // CAMERA_STATS_AEC_CAMXAE_H_
