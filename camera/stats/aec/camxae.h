// The exposure plug-in's shell towards the camera host: the entry table and its callbacks, the
// per-camera algorithm object `CamX::AECCustomData`, its creation and destruction, the plug-in-wide
// state and the operation-mode map.
#ifndef CAMERA_STATS_AEC_CAMXAE_H_
#define CAMERA_STATS_AEC_CAMXAE_H_

#include <cstdint>
#include <map>
#include <mutex>

#include "camera/stats/aec/core/aec_core.h"
#include "platform/camera/chi_algorithm.h"

namespace CamX {

constexpr uint32_t kAecMaxCameras = 8;
constexpr uint16_t kAecNoKey = 0xFFFF;
// The tuning data set: the exposure tuning adapter from byte 27544 (16928 bytes) and the three
// blocks after it (72, 56 and 72 bytes).
constexpr size_t kAecTuningAdapterOffset = 27544;
constexpr size_t kAecTuningBlockBytes = kAecTuningAdapterOffset + kAecTuningCopyBytes + 72 + 56 + 72;
constexpr size_t kAecStatsPlaneRegions = 3888;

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
static_assert(offsetof(AECCustomData, algo) == 0, "the callback table heads the object");

// Plug-in-wide state, shared by every camera and guarded by `g_aec_state_mutex`.
extern ChiAlgorithmInterface g_ChiAlgoInterface;
extern uint32_t g_aec_vendor_tag_base;
extern AECCustomData* g_aec_instances[kAecMaxCameras];
extern uint8_t g_debug_meta_mode;
extern uint32_t g_fatp_dump_enable;
extern std::recursive_mutex g_aec_state_mutex;

uint32_t AECUpdateCreateParams(AECCustomData* instance, const ChiAlgoList* createList);
void AECSetFunctions(AECCustomData* instance);
uint32_t AECGetAlgoInstance(AECCustomData* instance);
uint32_t AecInitParam(AECCustomData* instance);
int CreateAECAlgoHandler(const ChiAlgoList* createList, ChiAECAlgorithm** out);
void AECAlgoSetNodeInterface(ChiAlgorithmInterface* iface);

// The set side the shell needs at creation: the host's set list and the operation mode.
int AECSetParamTransfer(AECCustomData* instance, const ChiAlgoListEntry* entry);
int AECSetOperationMode(AECCustomData* instance, uint32_t mode);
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
int AECGetFeatureCapability(ChiAECAlgorithm* algo, void* query);
void AECDestroy(ChiAECAlgorithm* algo, const ChiAlgoDestroyList* list);

#endif  // CAMERA_STATS_AEC_CAMXAE_H_
