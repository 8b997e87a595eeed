// The plug-in entry, the host callbacks, the algorithm object and its keeping per camera.
#include "camera/stats/aec/camxae.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>

#include "camera/stats/aec/core/algorithm/aec_set.h"
#include "camera/stats/aec/camxae_log.h"
#include "platform/camera/camx_utils.h"

namespace CamX {

// Connects the camera host to one exposure object per camera. The entry point fills the host's
// callback table; through it the host passes its interface, which is copied here, and then creates
// cameras. A create either reuses the object in that camera's slot or builds a new one from create
// parameters, function table, core and initial settings, in that order. A destroy closes the
// camera but frees the object only when its flag is 1. Create, destroy and interface setup change
// the shared tables under g_aec_state_mutex.
ChiAlgorithmInterface g_ChiAlgoInterface{};
uint32_t g_aec_vendor_tag_base = 0;
// Indexed by camera id. A slot stays filled after a destroy whose flag is not 1, and the next
// create for that id returns the same object.
AECCustomData* g_aec_instances[kAecMaxCameras] = {};
std::atomic<uint8_t> g_debug_meta_mode{0};
uint32_t g_fatp_dump_enable = 0;
// Recursive because a create holds it while calling AECSetParam through the object's table; a
// callee on the same thread may lock it again without deadlock.
std::recursive_mutex g_aec_state_mutex;

namespace {

const ChiVendorTagData kAecVendorTags[] = {
    {"VendorTag1", 4, 0, 1},
    {"VendorTag2", 1, 0, 1},
};
const ChiVendorTagSectionData kAecVendorTagSection[] = {
    {"com.vellor.stats.aec", 0, 2, kAecVendorTags, 0xFFFFFFFFu, 0},
};
// Needs static storage: AECNodeQueryVendorTag hands the host a pointer to this record, not a copy.
const ChiVendorTagInfo kAecVendorTagInfo = {kAecVendorTagSection, 1, 0};

// Cameras open from creation to destroy; the host-interface copy goes when the last one closes.
std::set<AECCustomData*>& OpenInstances() {
  // A set, so creating an already open camera again adds nothing and one destroy is enough to
  // close it.
  static std::set<AECCustomData*> open;
  return open;
}

// Compares addresses without dereferencing, so a pointer to a freed object can be tested. Null
// would match an empty slot, so the caller must rule it out first.
bool KnownInstance(const AECCustomData* instance) {
  for (AECCustomData* slot : g_aec_instances) {
    if (slot == instance) return true;
  }
  return false;
}

// Releases an instance with everything it owns and clears every table slot that names it.
void ReleaseInstance(AECCustomData* instance) {
  // The core is null when creation failed before or in aec_init. It is shut down first, while the
  // tuning block that init_param.tuning_data points to still exists.
  if (instance->core != nullptr) aec_deinit(instance->core);
  instance->core = nullptr;
  delete instance->op_mode_map;
  instance->op_mode_map = nullptr;
  Utils::FreeAligned(instance->tuning_block);
  for (AECCustomData*& slot : g_aec_instances) {
    if (slot == instance) slot = nullptr;
  }
  OpenInstances().erase(instance);
  // The object came from zeroed raw memory, so no destructor runs here. A new field that owns
  // memory needs its own release above.
  Utils::FreeAligned(instance);
}

// What every destroy clears: the host-interface copy (once no camera is open) and the dump switch.
void ClearOnClose() {
  // An object kept in its slot after a destroy is not in the open set, so it does not hold the
  // interface copy alive.
  if (OpenInstances().empty()) std::memset(&g_ChiAlgoInterface, 0, sizeof(g_ChiAlgoInterface));
  g_fatp_dump_enable = 0;
}

void ReadFatpProperty() {
  // Only the value 1 switches the dump on; an unset property or a value such as 2 gives 0.
  g_fatp_dump_enable = Utils::GetPropertyInt("persist.camera.fatp.enable", 0) == 1 ? 1u : 0u;
}

// The camera id from the create list's camera-information entry (8 when the list has none).
uint32_t CreateCameraId(const ChiAlgoList* list) {
  const uint32_t count = list->pEntries != nullptr ? list->count : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ChiAlgoListEntry& e = list->pEntries[i];
    if (e.type != kChiAecCreateCameraInfo) continue;
    // The id occupies bytes 4 to 7, so 8 bytes are needed. A short entry ends the search with 8,
    // which the create rejects, as valid ids are 0 to 7.
    if (e.pData == nullptr || e.size < 8) return kAecMaxCameras;
    uint32_t id;
    std::memcpy(&id, static_cast<const uint8_t*>(e.pData) + 4, sizeof(id));
    return id;
  }
  return kAecMaxCameras;
}

void InsertOperationModes(AecOpModeMap* map) {
  auto put = [map](uint32_t camera, uint16_t mode, uint32_t usecase, uint32_t value) {
    (*map)[AecOpModeKey{camera, mode, usecase}] = value;
  };
  // Usecase 1 in sensor mode 0 gives 2 (preview) for cameras 0 to 3. With usecase 0 in that mode,
  // cameras 0 to 2 give 2 but camera 3 gives 4.
  for (uint32_t camera = 0; camera < 4; ++camera) put(camera, 0, 1, 2);
  put(0, 0, 0, 2);
  put(1, 0, 0, 2);
  put(2, 0, 0, 2);
  for (uint16_t mode : {1, 2, 4, 5, 6, 7, 8, 9, 10}) {
    put(0, mode, 0, 4);
    put(0, mode, 2, 4);
  }
  // Camera 0's mode 3 pairs usecase 0 with 5, not with 2 as its other nonzero modes do, so it
  // stays out of the loop.
  put(0, 3, 0, 4);
  put(0, 3, 5, 4);
  for (uint16_t mode : {1, 4}) {
    put(1, mode, 0, 4);
    put(1, mode, 2, 4);
  }
  put(2, 1, 0, 4);
  put(2, 1, 2, 4);
  put(3, 0, 0, 4);
  put(3, 0, 2, 4);
}

}  // namespace

int32_t AECSendCoreSet(AECCustomData* instance, uint32_t code, const void* payload, size_t size) {
  aec_core_set_param_type request;
  std::memset(&request, 0, sizeof(request));
  request.type = code;
  // A payload longer than the record is cut to fit; a shorter one leaves zeros behind it, and a
  // null one sends all zeros.
  if (payload != nullptr) std::memcpy(request.u.raw, payload, std::min(size, sizeof(request.u.raw)));
  return aec_set_param(instance->core, &request);
}

// Takes the known entries from the create list and skips the rest. A missing or short entry leaves
// its field unchanged, so a reused object keeps its earlier calibration block unless the list
// brings a new one.
uint32_t AECUpdateCreateParams(AECCustomData* instance, const ChiAlgoList* createList) {
  const uint32_t count = createList->pEntries != nullptr ? createList->count : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ChiAlgoListEntry& e = createList->pEntries[i];
    switch (e.type) {
      case kChiAecCreateLog:
        // The entry's pData is itself the function address, not a pointer to one; the size test
        // asks for a full 8-byte pointer.
        if (e.pData != nullptr && e.size >= 8) g_core_log = reinterpret_cast<AecCoreLogFunction>(e.pData);
        break;
      case kChiAecCreateStatsHandle:
        AEC_SHELL_INFO("StaticAEC algo sizeOfParam for CHISTATSHANDLE is %d", static_cast<int>(e.size));
        if (e.pData != nullptr && e.size >= 8) {
          instance->stats_handle = static_cast<CHISTATSHANDLE>(e.pData);
          AEC_SHELL_INFO("StaticAEC algo create: chiSessionHandle is %p", e.pData);
        }
        break;
      case kChiAecCreateCalibration:
        if (e.pData != nullptr && e.size >= sizeof(instance->create_calib)) {
          std::memcpy(instance->create_calib, e.pData, sizeof(instance->create_calib));
        }
        break;
      default:
        break;
    }
  }
  // The logger is shared by all cameras, so a list without a log entry still succeeds once an
  // earlier create has supplied one.
  return g_core_log.load() != nullptr ? 0 : 1;
}

void AECSetFunctions(AECCustomData* instance) {
  instance->algo.AECProcess = AECProcess;
  instance->algo.AECGetParam = AECGetParam;
  instance->algo.AECSetParam = AECSetParam;
  instance->algo.AECGetFeatureCapability = AECGetFeatureCapability;
  instance->algo.AECDestroy = AECDestroy;
}

uint32_t AECGetAlgoInstance(AECCustomData* instance) {
  if (aec_init(&instance->core) != 0) {
    // Keeps ReleaseInstance from calling aec_deinit on a core that never started.
    instance->core = nullptr;
    return 1;
  }
  return 0;
}

// Sends set type 0 with mode 0 through the object's own table, so AECSetFunctions and
// AECGetAlgoInstance must have run. The resets below happen whatever that call returns, and its
// result becomes the create's result.
uint32_t AecInitParam(AECCustomData* instance) {
  uint32_t mode = 0;
  ChiAlgoListEntry entry{&mode, sizeof(mode), 0};
  ChiAlgoList list{&entry, 1, 0};
  const int result = instance->algo.AECSetParam != nullptr ? instance->algo.AECSetParam(&instance->algo, &list)
                                                            : ChiResultFailed;
  // AEC_INPUT_PARAM_MAX marks the end of the entry chain, so having it as the first index empties
  // the list, whatever the set call left there.
  instance->core_input.info.first = AEC_INPUT_PARAM_MAX;
  // No sensor mode in the map equals kAecNoKey, so the first tuning request cannot pass for a
  // repeat of the previous key.
  instance->last_sensor_mode = kAecNoKey;
  instance->last_usecase = kAecNoKey;
  instance->manual_ctrl.mode = 0;
  if (instance->op_mode_map != nullptr) InsertOperationModes(instance->op_mode_map);
  return static_cast<uint32_t>(result);
}

int CreateAECAlgoHandler(const ChiAlgoList* createList, ChiAECAlgorithm** out) {
  if (createList == nullptr || out == nullptr) {
    AEC_SHELL_ERROR("Invalid argument: create list %p, output %p", static_cast<const void*>(createList),
                    static_cast<void*>(out));
    return ChiResultInvalidPointer;
  }
  std::lock_guard<std::recursive_mutex> lock(g_aec_state_mutex);
  int result = ChiResultSuccess;
  const uint32_t cameraId = CreateCameraId(createList);
  if (cameraId >= kAecMaxCameras) {
    AEC_SHELL_ERROR("Invalid camera id %u", cameraId);
    *out = nullptr;
    ReadFatpProperty();
    return ChiResultInvalidArg;
  }

  AECCustomData* instance = g_aec_instances[cameraId];
  // Reuse path: core, tuning and mode map stay as they are, and only the create parameters are
  // refreshed. The camera counts as open again.
  if (instance != nullptr) {
    result = static_cast<int>(AECUpdateCreateParams(instance, createList));
    OpenInstances().insert(instance);
    *out = &instance->algo;
    ReadFatpProperty();
    return result;
  }

  // Zeroed memory leaves the core, map and tuning pointers null, which lets ReleaseInstance clean
  // up an object that is only partly built.
  instance = static_cast<AECCustomData*>(Utils::CallocAligned(sizeof(AECCustomData), alignof(AECCustomData)));
  if (instance == nullptr) {
    *out = nullptr;
    ReadFatpProperty();
    return ChiResultNoMemory;
  }
  instance->tuning_block = static_cast<uint8_t*>(Utils::CallocAligned(kAecTuningBlockBytes, 8));
  if (instance->tuning_block == nullptr) {
    Utils::FreeAligned(instance);
    *out = nullptr;
    ReadFatpProperty();
    return ChiResultNoMemory;
  }
  // Open: the host's stored LED calibration record is not forwarded (init_param.led_calibration stays null).
  instance->init_param.tuning_data = instance->tuning_block;
  instance->op_mode_map = new (std::nothrow) AecOpModeMap();
  // Creation goes on without the map; AecInitParam then skips filling it.
  if (instance->op_mode_map == nullptr) AEC_SHELL_ERROR("Not enough memory!");

  result = static_cast<int>(AECUpdateCreateParams(instance, createList));
  if (result == ChiResultSuccess) {
    AECSetFunctions(instance);
    result = static_cast<int>(AECGetAlgoInstance(instance));
    if (result == ChiResultSuccess) {
      // The slot is filled before AecInitParam runs. If that fails, ReleaseInstance below clears
      // the slot again, so no freed object stays reachable.
      g_aec_instances[cameraId] = instance;
      result = static_cast<int>(AecInitParam(instance));
    }
  }
  if (result != ChiResultSuccess) {
    *out = nullptr;
    ReleaseInstance(instance);
    ClearOnClose();
  } else {
    OpenInstances().insert(instance);
    *out = &instance->algo;
  }
  // Comes after ClearOnClose, which zeroes the switch on the failure path.
  ReadFatpProperty();
  return result;
}

void AECAlgoSetNodeInterface(ChiAlgorithmInterface* iface) {
  if (iface == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(g_aec_state_mutex);
  std::memcpy(&g_ChiAlgoInterface, iface, sizeof(g_ChiAlgoInterface));
  PFNCHIGETVENDORTAGBASE base = g_ChiAlgoInterface.pGetVendorTagBase;
  // Without the lookup callback, or when the lookup fails, the earlier tag base stays.
  if (base == nullptr) return;
  ChiVendorTagBaseInfo query{sizeof(ChiVendorTagBaseInfo), 0, "com.vellor.stats.aec", nullptr};
  if (base(&query) == 0) g_aec_vendor_tag_base = query.vendorTagBase;
}

void ResetAECModuleForTest() {
  std::lock_guard<std::recursive_mutex> lock(g_aec_state_mutex);
  // Works on a copy because ReleaseInstance erases from the open set, which would invalidate a
  // loop over it. The slots add objects that were closed but not freed.
  std::set<AECCustomData*> all(OpenInstances().begin(), OpenInstances().end());
  for (AECCustomData* slot : g_aec_instances) {
    if (slot != nullptr) all.insert(slot);
  }
  for (AECCustomData* instance : all) ReleaseInstance(instance);
  OpenInstances().clear();
  std::memset(&g_ChiAlgoInterface, 0, sizeof(g_ChiAlgoInterface));
  g_aec_vendor_tag_base = 0;
  g_core_log = nullptr;
  g_debug_meta_mode = 0;
  g_fatp_dump_enable = 0;
}

}  // namespace CamX

using CamX::AECCustomData;

extern "C" __attribute__((visibility("default"))) void ChiAECAlgorithmEntry(ChiAECAlgorithmCallbacks* callbacks) {
  AEC_SHELL_VERB("ChiAECAlgorithmEntry static");
  if (callbacks == nullptr) return;
  callbacks->size = sizeof(ChiAECAlgorithmCallbacks);
  callbacks->pfnGetCapabilities = AECGetCapabilities;
  callbacks->pfnQueryVendorTag = AECNodeQueryVendorTag;
  callbacks->pfnCreate = CamX::CreateAECAlgoHandler;
  callbacks->pfnSetAlgoInterface = CamX::AECAlgoSetNodeInterface;
}

int AECGetCapabilities(ChiAlgoCapabilities* caps) {
  if (caps != nullptr) {
    AEC_SHELL_VERB("Get supported Capabilities size:%d, algo mask: %d", static_cast<int>(caps->size),
                   static_cast<int>(caps->algorithmMask));
  }
  return ChiResultSuccess;
}

int AECNodeQueryVendorTag(ChiQueryVendorTag* query) {
  if (query == nullptr) {
    AEC_SHELL_ERROR("Invalid argument: pQueryVendorTag is NULL");
    return ChiResultInvalidPointer;
  }
  // The caller must set size before the call; a smaller record is refused before its pointer field
  // is written.
  if (query->size < sizeof(ChiQueryVendorTag)) {
    AEC_SHELL_ERROR("pQueryVendorTag is smaller than expected");
    return ChiResultFailed;
  }
  query->pVendorTagInfo = &CamX::kAecVendorTagInfo;
  return ChiResultSuccess;
}

int AECGetFeatureCapability(ChiAECAlgorithm*, void*) { return ChiResultSuccess; }

// The object pointer alone selects what is destroyed; the camera id from the list is only logged.
// Missing or short entries leave flag 0, which closes the camera but keeps its object for a later
// create.
void AECDestroy(ChiAECAlgorithm* algo, const ChiAlgoDestroyList* list) {
  uint32_t flag = 0;
  uint32_t cameraId = CamX::kAecMaxCameras;
  if (list != nullptr && list->pEntries != nullptr) {
    for (uint32_t i = 0; i < list->count; ++i) {
      const ChiAlgoDestroyEntry& e = list->pEntries[i];
      if (e.pData == nullptr) continue;
      const auto* words = static_cast<const uint8_t*>(e.pData);
      if (e.type == kChiAecDestroyFlag && e.size >= 4) std::memcpy(&flag, words, 4);
      if (e.type == kChiAecDestroyCameraInfo && e.size >= 8) std::memcpy(&cameraId, words + 4, 4);
    }
  }
  std::lock_guard<std::recursive_mutex> lock(CamX::g_aec_state_mutex);
  // Valid because the callback table is the first member of AECCustomData, which a static_assert
  // in the header checks.
  auto* instance = reinterpret_cast<AECCustomData*>(algo);
  // Only an object this plug-in created and still holds is touched: a repeated destroy of a freed
  // object does nothing.
  if (instance != nullptr && CamX::KnownInstance(instance)) {
    instance->stats_handle = nullptr;
    // Erased even when the object is kept, so that ClearOnClose below sees this camera as closed.
    CamX::OpenInstances().erase(instance);
    if (flag == 1) CamX::ReleaseInstance(instance);
  }
  AEC_SHELL_INFO("destroy flag %u, camera id %u", flag, cameraId);
  CamX::ClearOnClose();
}
