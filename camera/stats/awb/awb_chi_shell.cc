// The plug-in entry, the host callbacks, the algorithm object and its keeping per camera.
#include "camera/stats/awb/awb_chi_shell.h"

#include <cstring>
#include <memory>

#include "camera/stats/awb/awb_chi_shell_log.h"
#include "camera/support/tuning/vtuning_manager.h"
#include "platform/camera/camx_utils.h"

namespace CamX {

namespace {


// Connects the host to the white-balance core. ChiAWBAlgorithmEntry fills the host's callback
// table; through it the host hands over its own functions, which are copied into g_module, and
// creates algorithm objects. CreateAWBAlgorithm reads the create list, then makes the camera's
// object or finds the one kept in g_module, and AWBSendSet carries its settings to the core. The
// host functions should be set before a create, because the lens facing read needs them.
// AWBDestroy clears them again, but frees the object only when the destroy list asks for it.
const ChiVendorTagData kAwbVendorTags[] = {
    {"AWBAlgoTag1", 4, 0, 1},
    {"AWBAlgoTag2", 1, 0, 1},
};
const ChiVendorTagSectionData kAwbVendorTagSection[] = {
    {"com.vellor.stats.awb", 0, 2, kAwbVendorTags, 0xFFFFFFFFu, 0},
};
const ChiVendorTagInfo kAwbVendorTagInfo = {kAwbVendorTagSection, 1, 0};

constexpr uint32_t kLensFacingTag = 0x80005;

// Minimum sizes of the create list's entries by type.
uint32_t CreateEntryMinimum(uint32_t type) {
  switch (type) {
    case 0: return sizeof(ChiTuningRecord);
    case 3: return sizeof(CHISTATSHANDLE);
    case 4: return 4;
    case 5: return sizeof(ChiCameraInfo);
    case 6: return kChiModuleCalibrationBytes;
    case 7: return kChiLedCalibrationBytes;
    // Unknown types pass the size check with a minimum of 0 and then end in the default case of
    // the create switch.
    default: return 0;
  }
}

}  // namespace

// Shared by all cameras: one copy of the host's functions, one object slot per camera id and the
// module-wide flags.
AWBModuleState g_module;

// The index counts 4-byte words, so word 13 is at byte 52. Copying avoids any alignment demand on
// data; the caller must make sure that 4 * word + 4 bytes are there.
uint32_t AWBHostWord(const void* data, size_t word) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(data) + 4 * word, sizeof(v));
  return v;
}

// Gives 1 and a filled payload only if words 11, 31 and 36 are all nonzero; otherwise the payload
// is all zero and the result 0. The values are moved as raw bits, grouped by ratio and not by
// light: payload[1] to payload[3] come from words 13, 33 and 38.
uint32_t AWBCalibrationPayload(const void* d, uint32_t payload[10]) {
  std::memset(payload, 0, 10 * sizeof(uint32_t));
  if (AWBHostWord(d, 11) == 0 || AWBHostWord(d, 31) == 0 || AWBHostWord(d, 36) == 0) return 0;
  // Daylight, fluorescent and incandescent rg, then their bg, then their third values.
  static constexpr size_t kWords[9] = {13, 33, 38, 14, 34, 39, 15, 35, 40};
  payload[0] = 1;
  for (int k = 0; k < 9; ++k) payload[1 + k] = AWBHostWord(d, kWords[k]);
  return 1;
}

// Sends the tuning to the core only when the manager returns another blob address than last time.
// Content changed in place at the same address counts as unchanged. Returns 0 for unchanged or
// accepted tuning, 1 otherwise.
int AWBCheckTuning(AWBInternalDataType* object, const ChiTuningRecord* tuning) {
  auto* manager = static_cast<VTuningManager*>(tuning->pTuningManager);
  VTuningHeader header = manager->GetChromatixData(
      static_cast<ChiTuningMode*>(const_cast<void*>(tuning->pTuningModes)), tuning->numTuningModes);
  if (header.blob == object->tuningBlob) return 0;
  // A blob too short for the white-balance section is refused: the tuning loaded before stays.
  if (header.blob != nullptr && awb_blob_section(header.blob, header.size) == nullptr) return 1;
  const void* blob = header.blob;
  // The payload is the pointer itself, not the blob's bytes, placed at payload offset 8.
  const int rc = AWBSendSet(object, 1, &blob, sizeof(blob), 8);
  object->tuningBlob = blob;
  return rc != 0 ? 1 : 0;
}

// Lays out the flag at byte 4, ccm.c from byte 8 and ccm.k from byte 44. All 160 bytes are copied,
// so pData needs room for them although writtenSize reports 52.
void AWBPutColorCorrection(ChiAlgoOutputEntry* entry, uint32_t flag, const awb_ccm_type& ccm) {
  uint8_t record[160] = {};
  const uint32_t one = 1;
  std::memcpy(record, &one, 4);
  std::memcpy(record + 4, &flag, 4);
  std::memcpy(record + 8, ccm.c, sizeof(ccm.c));
  std::memcpy(record + 44, ccm.k, sizeof(ccm.k));
  std::memcpy(entry->pData, record, sizeof(record));
  entry->writtenSize = 52;
}

AWBModuleState& AWBModule() { return g_module; }
void ResetAWBModule() { g_module = AWBModuleState{}; }

// Any role other than 1 or 2 is treated as a master with sync mode 0.
void AWBRoleToSync(uint32_t role, uint32_t* isMaster, uint32_t* syncMode) {
  switch (role) {
    case 1: *isMaster = 1; *syncMode = 1; break;
    case 2: *isMaster = 0; *syncMode = 1; break;
    default: *isMaster = 1; *syncMode = 0; break;
  }
}

// Wraps one setting in a zeroed parameter block with the object's camera id and returns the core's
// result. A null payload sends zeros. The block is freed on return, so its address is valid only
// during the call.
int AWBSendSet(AWBInternalDataType* object, uint32_t code, const void* payload, size_t size, size_t offset,
               _awb_output_data* out) {
  auto param = std::make_unique<_awb_set_parameter>();
  std::memset(param.get(), 0, sizeof(*param));
  param->type = code;
  param->camera = object->cameraId;
  // The offset test also keeps the subtraction below from wrapping; a payload that runs past the
  // end is cut there.
  if (payload != nullptr && offset < kAwbSetPayloadBytes) {
    std::memcpy(param->payload + offset, payload, std::min(size, kAwbSetPayloadBytes - offset));
  }
  return awb_interface_set_params(param.get(), out, out != nullptr ? 1 : 0, object->interfaceHandle);
}

// Asks the host for one tag. On success *data is the pointer the host put into the entry, not a
// copy, and a size above 32 bits is capped. On failure, or without a read callback, *data is null
// and *size 0.
int AWBReadTag(CHISTATSHANDLE handle, uint32_t tag, uint64_t requestId, uint32_t kind, uint32_t expectedSize,
               void** data, uint32_t* size) {
  *data = nullptr;
  *size = 0;
  PFNCHIGETMETADATA get = g_module.g_awbAlgoInterface.pGetMetadata;
  if (get == nullptr) return 1;
  ChiMetadataEntry entry = MakeChiMetadataEntry(requestId, nullptr, expectedSize);
  ChiMetadataInfo info = MakeChiMetadataInfo(handle, &tag, &entry, 1, kind);
  const int rc = get(&info);
  if (rc == 0) {
    *data = entry.pData;
    *size = entry.dataSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(entry.dataSize);
  }
  return rc;
}

int AWBQueryTagLocation(const char* section, const char* tag, uint32_t* id) {
  PFNCHIQUERYVENDORTAGLOCATION query = g_module.g_awbAlgoInterface.pQueryVendorTagLocation;
  return query == nullptr ? 1 : query(section, tag, id);
}

void AWBAlgoSetNodeInterface(ChiAlgorithmInterface* iface) {
  if (iface == nullptr) return;
  // The copy comes first because the base query below and all later host calls go through
  // g_module. A failed base query leaves the stored base as it was.
  std::memcpy(&g_module.g_awbAlgoInterface, iface, sizeof(ChiAlgorithmInterface));
  PFNCHIGETVENDORTAGBASE base = g_module.g_awbAlgoInterface.pGetVendorTagBase;
  if (base == nullptr) return;
  ChiVendorTagBaseInfo query{sizeof(ChiVendorTagBaseInfo), 0, "com.vellor.stats.awb", nullptr};
  if (base(&query) == 0) g_module.g_awbVendorTagBase = query.vendorTagBase;
  query = ChiVendorTagBaseInfo{sizeof(ChiVendorTagBaseInfo), 0, "com.vellor.stats.af", nullptr};
  if (base(&query) == 0) g_module.g_afVendorTagBase = query.vendorTagBase;
}

}  // namespace CamX

using CamX::AWBInternalDataType;
using CamX::g_module;

extern "C" __attribute__((visibility("default"))) void ChiAWBAlgorithmEntry(ChiAlgorithmCallbacks* callbacks) {
  CamX::Utils::Log(CamX::kLogGroupStatsAwb, CamX::kLogLevelVerbose, "ChiAWBAlgorithmEntry static");
  if (callbacks == nullptr) {
    CamX::Utils::Log(CamX::kLogGroupStatsAwb, CamX::kLogLevelError, "Invalid argument: pCallBacks is NULL");
    return;
  }
  if (callbacks->size <= 47) {
    CamX::Utils::Log(CamX::kLogGroupStatsAwb, CamX::kLogLevelError, "pCallBacks is smaller than expected");
    return;
  }
  callbacks->pfnGetCapabilities = AWBGetCapabilities;
  callbacks->pfnQueryVendorTag = AWBNodeQueryVendorTag;
  callbacks->pfnCreate = CreateAWBAlgorithm;
  callbacks->pfnSetAlgoInterface = CamX::AWBAlgoSetNodeInterface;
}

// Only logs: caps is not filled in, and null also gives success.
int AWBGetCapabilities(ChiAlgoCapabilities* caps) {
  if (caps != nullptr) {
    AWB_LOG_INFO("Get supported Capabilities size:%d, algo mask: %d", caps->size, caps->algorithmMask);
  }
  return ChiResultSuccess;
}

int AWBNodeQueryVendorTag(ChiQueryVendorTag* query) {
  if (query == nullptr) {
    AWB_SHELL_ERROR("Invalid argument: pQueryVendorTag is NULL");
    return ChiResultInvalidPointer;
  }
  if (query->size < sizeof(ChiQueryVendorTag)) {
    AWB_SHELL_ERROR("pQueryVendorTag is smaller than expected");
    return ChiResultFailed;
  }
  query->pVendorTagInfo = &CamX::kAwbVendorTagInfo;
  return ChiResultSuccess;
}

// First gathers the settings from the list, whose entries may come in any order apart from the log
// callback at index 1. Then it returns the camera's existing object or builds a new one. Sensor,
// calibration, LED and role settings reach the core only for a new object, while tuning is checked
// in both cases.
int CreateAWBAlgorithm(const ChiAlgoList* createList, ChiAWBAlgorithm** out) {
  if (createList == nullptr || out == nullptr) return ChiResultInvalidArg;
  int result = ChiResultSuccess;
  const ChiTuningRecord* tuning = nullptr;
  uint32_t cameraId = 0;
  uint32_t role = 0;
  uint32_t lensType = 0;
  uint32_t calibration[10] = {};
  struct {
    uint32_t valid;
    float rg;
    float bg;
  } led{};
  const uint32_t count = createList->pEntries != nullptr ? createList->count : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ChiAlgoListEntry& e = createList->pEntries[i];
    if (e.pData == nullptr) continue;
    if (e.type == 3) {
      AWB_LOG_INFO("StaticAWB algo sizeOfParam for CHISTATSHANDLE is %d", static_cast<int>(e.size));
    }
    if (e.size < CamX::CreateEntryMinimum(e.type)) continue;
    switch (e.type) {
      case 0: tuning = static_cast<const ChiTuningRecord*>(e.pData); break;
      case 3: {
        CHISTATSHANDLE handle;
        std::memcpy(&handle, e.pData, sizeof(handle));
        void* data = nullptr;
        uint32_t size = 0;
        const int rc = CamX::AWBReadTag(handle, CamX::kLensFacingTag, 0, kChiMetadataStatic, 4, &data, &size);
        if (rc == 0 && data != nullptr && size >= 1) {
          int32_t facing = 0;
          // The host may give fewer than 4 bytes; facing starts at 0 so that the uncopied bytes
          // are defined.
          std::memcpy(&facing, data, std::min<size_t>(size, sizeof(facing)));
          AWB_LOG_INFO("Received static vendor tag Lens Facing.  id(%u) value(%d) DataSize(%d)", CamX::kLensFacingTag,
                       static_cast<int>(facing), static_cast<int>(size));
        } else {
          AWB_SHELL_ERROR("Failed to receive static vendor tag Lens Facing.  id(%u)", CamX::kLensFacingTag);
          // This code doesn't fail the create, as result is set again below. It only keeps the log
          // callback and debug property from being taken up.
          if (rc != 0) result = rc;
        }
        break;
      }
      case 4:
        AWB_LOG_INFO("StaticAWB algo create: overrideCameraOpen is %u", CamX::AWBHostWord(e.pData, 0));
        break;
      case 5: {
        const auto* info = static_cast<const ChiCameraInfo*>(e.pData);
        role = info->algoRole;
        // Only the low byte counts, so id 0x102 becomes camera 2. A lens type above 2 becomes 0.
        cameraId = info->cameraId & 0xffu;
        lensType = info->lensType <= 2 ? info->lensType : 0;
        AWB_LOG_INFO("AWBCreateParamTypeCameraInfo camera_id=%d algoRole=%d lens_type=(%d,%d)",
                     static_cast<int>(cameraId), static_cast<int>(role), static_cast<int>(info->lensType),
                     static_cast<int>(lensType));
        break;
      }
      case 6: {
        const void* d = e.pData;
        CamX::AWBCalibrationPayload(d, calibration);
        float f[9];
        static constexpr size_t kPrint[9] = {13, 14, 15, 33, 34, 35, 38, 39, 40};
        for (int k = 0; k < 9; ++k) {
          const uint32_t w = CamX::AWBHostWord(d, kPrint[k]);
          std::memcpy(&f[k], &w, sizeof(float));
        }
        AWB_LOG_INFO("AWBCreateParamsTypeCalibrationData (%f %f %f) (%f %f %f) (%f %f %f)", f[0], f[1], f[2], f[3],
                     f[4], f[5], f[6], f[7], f[8]);
        break;
      }
      case 7: {
        const auto* bytes = static_cast<const uint8_t*>(e.pData);
        // Byte 0 tells whether the LED data is valid; if it is 0, led stays all zero. The two
        // ratios are words 1 and 13, at bytes 4 and 52.
        if (bytes[0] != 0) {
          led.valid = 1;
          const uint32_t rg = CamX::AWBHostWord(bytes, 1);
          const uint32_t bg = CamX::AWBHostWord(bytes, 13);
          std::memcpy(&led.rg, &rg, sizeof(float));
          std::memcpy(&led.bg, &bg, sizeof(float));
        }
        AWB_LOG_INFO("AWBCreateParamsTypeCalibrationData valid=%d led_rg=%f led_bg=%f", static_cast<int>(led.valid),
                     led.rg, led.bg);
        break;
      }
      default: break;
    }
  }
  // Must come before the slot array is indexed. On this path *out is not written.
  if (cameraId >= CamX::kAwbMaxCameras) return ChiResultInvalidArg;

  if (result == ChiResultSuccess && count >= 2) {
    // The host's log callback travels at index 1 of the list, by position.
    void* callback = createList->pEntries[1].pData;
    if (callback != nullptr) g_awbLogFunction = reinterpret_cast<AwbLogFunction>(callback);
    g_awbDebug = CamX::Utils::GetPropertyInt("persist.camera.stats.awb.debug", 0);
  }

  AWB_LOG_INFO("g_pAWBInternalData[%u] before %p", cameraId, static_cast<void*>(g_module.g_pAWBInternalData[cameraId]));
  AWBInternalDataType* object = g_module.g_pAWBInternalData[cameraId];
  if (object != nullptr) {
    *out = &object->functions;
    AWB_LOG_INFO("pAWBInternalData after %p", static_cast<void*>(object));
    result = ChiResultSuccess;
  } else {
    object = static_cast<AWBInternalDataType*>(CamX::Utils::CallocAligned(sizeof(AWBInternalDataType), 8));
    if (object == nullptr) {
      result = ChiResultNoMemory;
    } else if (awb_interface_init(&object->interfaceHandle) != 0) {
      CamX::Utils::FreeAligned(object);
      object = nullptr;
      result = ChiResultFailed;
    } else {
      object->functions.AWBProcess = AWBProcess;
      object->functions.AWBGetParam = AWBGetParam;
      object->functions.AWBSetParam = AWBSetParam;
      object->functions.reserved3 = nullptr;
      object->functions.AWBDestroy = AWBDestroy;
      g_module.g_pAWBInternalData[cameraId] = object;
      *out = &object->functions;
      AWB_LOG_INFO("pAWBInternalData first time %p", static_cast<void*>(object));
      g_module.g_awbFlashState = 0;
      // Set before the first AWBSendSet, which copies the id into each parameter block.
      object->cameraId = static_cast<uint8_t>(cameraId);
      object->sensorConfig = awb_sensor_info_type{4032, 3024, {0, 0}, 0, lensType, 30, ""};
      object->statsBitDepth = 14;
      // 16383 is 2^14 - 1, the largest value at the bit depth of 14 set above.
      for (uint16_t& t : object->saturation) t = 16383;
      // With null here, the first non-null blob differs and is sent by AWBCheckTuning.
      object->tuningBlob = nullptr;
      object->algoRole = role;

      CamX::AWBSendSet(object, 2, &object->sensorConfig, sizeof(object->sensorConfig), CamX::kAwbSetSensorOffset);
      CamX::AWBSendSet(object, 44, calibration, sizeof(calibration), CamX::kAwbSetCalibrationOffset);
      CamX::AWBSendSet(object, 47, &led, sizeof(led), CamX::kAwbSetLedOffset);
      uint32_t isMaster = 1;
      uint32_t syncMode = 0;
      CamX::AWBRoleToSync(role, &isMaster, &syncMode);
      auto roleSwitch = std::make_unique<uint8_t[]>(kAwbSetPayloadBytes);
      std::memset(roleSwitch.get(), 0, kAwbSetPayloadBytes);
      std::memcpy(roleSwitch.get() + CamX::kAwbSetIsMasterOffset, &isMaster, 4);
      std::memcpy(roleSwitch.get() + CamX::kAwbSetRoleRecordOffset, &syncMode, 4);
      // The whole payload is sent at once because its two words lie at separate offsets. Of the
      // settings sent for a new object, only this one decides the result.
      const int rc = CamX::AWBSendSet(object, 43, roleSwitch.get(), kAwbSetPayloadBytes);
      result = rc != 0 ? ChiResultFailed : ChiResultSuccess;
    }
  }

  // Runs for a reused object too, so a repeated create can bring new tuning.
  if (result == ChiResultSuccess && object != nullptr && tuning != nullptr && tuning->pTuningManager != nullptr) {
    result = CamX::AWBCheckTuning(object, tuning) != 0 ? ChiResultFailed : ChiResultSuccess;
  }

  AWB_LOG_INFO("pAWBInternalData after %p", static_cast<void*>(object));
  // Read anew at each create; only the value 1 turns on the dump file in populateEXIFDebugMetaAWB.
  g_module.g_awbFatpEnable = CamX::Utils::GetPropertyInt("persist.camera.fatp.enable", 0) == 1 ? 1u : 0u;
  return result;
}

// The object is freed only if an entry of type 0 carries the value 1. Otherwise it stays in its
// slot, and the next create for that camera returns it with its state.
void AWBDestroy(ChiAWBAlgorithm* algo, const ChiAlgoDestroyList* list) {
  uint32_t overrideCameraClose = 0;
  if (list != nullptr && list->pEntries != nullptr) {
    for (uint32_t i = 0; i < list->count; ++i) {
      const ChiAlgoDestroyEntry& e = list->pEntries[i];
      if (e.type == 0 && e.pData != nullptr) std::memcpy(&overrideCameraClose, e.pData, sizeof(uint32_t));
    }
  }
  if (overrideCameraClose == 1 && algo != nullptr) {
    // The host holds the address of the object's function table, so this cast needs functions to
    // stay the first member.
    auto* object = reinterpret_cast<AWBInternalDataType*>(algo);
    if (object->interfaceHandle != nullptr) awb_interface_deinit(object->interfaceHandle);
    // The slot is emptied before the memory is freed, so that a later create builds a new object.
    for (AWBInternalDataType*& slot : g_module.g_pAWBInternalData) {
      if (slot == object) slot = nullptr;
    }
    CamX::Utils::FreeAligned(object);
  }
  AWB_LOG_INFO("overrideCameraClose in AWBDestroy %u", overrideCameraClose);
  // Happens whether or not the object was freed, and for all cameras. Until the host sets its
  // interface again, AWBReadTag and AWBQueryTagLocation return 1.
  std::memset(&g_module.g_awbAlgoInterface, 0, sizeof(g_module.g_awbAlgoInterface));
  g_module.g_awbFatpEnable = 0;
}
