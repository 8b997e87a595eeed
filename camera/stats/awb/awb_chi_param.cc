// Parameter set and get in the shell: the host's numbered parameters into interface set and get
// requests, the flash sequence and the dual-camera role switch.
#include <algorithm>
#include <cstring>
#include <memory>

#include "camera/stats/awb/awb_chi_shell.h"
#include "camera/stats/awb/awb_chi_shell_log.h"
#include "camera/common/float_to_integer.h"

using CamX::AWBInternalDataType;
using CamX::g_module;

namespace {

using CamX::AWBHostWord;
using CamX::kAwbSetIsMasterOffset;
using CamX::kAwbSetPeerRoleOffset;
using CamX::kAwbSetRoleRecordOffset;
using CamX::kAwbSetSensorOffset;
// Leading part of a role record that the interpolated-gains query takes in and hands back.
// RoleSwitch copies the bytes after it straight from the host's record.
constexpr size_t kInterpolationBytes = 388;
// Full size of the tag reply in AWBGetParam: a 4-byte count, two 8-byte ids from byte 4, then
// zeros to the end.
constexpr uint32_t kPublishedTagsBytes = 404;

// The index counts 4-byte words, so word 4 is bytes 16 to 19. Copying the bits avoids alignment
// and aliasing trouble with the host's untyped record; the caller must have checked the size.
float Float(const void* data, size_t word) {
  float v;
  std::memcpy(&v, static_cast<const uint8_t*>(data) + 4 * word, sizeof(v));
  return v;
}

// Smallest record SetOne accepts for a type, checked before its switch so the cases can read fixed
// fields freely. Types 7 and 11 get just the 4-byte default here because their length depends on
// word 0, and they check again once they have read it.
uint32_t SetRecordMinimum(uint32_t type) {
  switch (type) {
    case 1: return sizeof(ChiSensorInfo);
    case 2: return kChiStatsRoiBytes;
    case 3: return sizeof(ChiTuningRecord);
    case 4: return kChiModuleCalibrationBytes;
    case 14: return kChiFlashInfoBytes;
    case 16: return sizeof(ChiCameraInfo);
    case 18: return kChiRoleRecordBytes;
    default: return 4;
  }
}

// True means the record is too small and the caller must stop before reading it. A record larger
// than needed passes.
bool Short(const ChiAlgoListEntry& e, uint32_t need) {
  if (e.size >= need) return false;
  AWB_LOG_ERROR("Set Param(%u): record of %u bytes, %u needed", e.type, e.size, need);
  return true;
}

int Fail(int rc) { return rc != 0 ? ChiResultFailed : ChiResultSuccess; }

// Host 0 becomes 10, host 1 becomes 0, 2 to 8 pass unchanged and anything above 8 falls back to
// 10. Output type 7 in GetAWBAlgoOutput maps the other way, so the two must change together.
uint32_t WbModeToInterface(uint32_t host) {
  if (host == 0) return 10;
  if (host == 1) return 0;
  return host <= 8 ? host : 10;
}

// Table indexed by the host's value: 4 gives 2 and 20 gives 21. Values above 20 give 0, the same
// result as host values 0 and 11.
uint32_t SceneToInterface(uint32_t host) {
  static constexpr uint32_t kScene[21] = {0, 19, 17, 7, 2, 6, 15, 16, 4, 3, 5, 0, 13, 9, 14, 12, 20, 8, 11, 18, 21};
  return host <= 20 ? kScene[host] : 0;
}

// The tuning manager pointer is checked here, so AWBCheckTuning is not called with a null one.
int SetTuning(AWBInternalDataType* object, const ChiTuningRecord* tuning) {
  if (tuning->pTuningManager == nullptr) {
    AWB_LOG_ERROR("Chromatix pointer is not valid!");
    return ChiResultFailed;
  }
  return Fail(CamX::AWBCheckTuning(object, tuning));
}

// Steps the flash sequence from word 4 of the record. Trigger 1 enters state 1 and a following 0
// moves it to 2, where further zeros leave it; trigger 2 enters state 3 and a following 0 returns
// it to 0. The state lives in g_module, not in the object, and AWBProcess reads it when it builds
// requests and outputs.
void FlashStateMachine(const void* d) {
  CamX::AWBModuleState& m = g_module;
  m.g_awbFlashType = static_cast<int32_t>(AWBHostWord(d, 0));
  // Saved before the state moves: GetAWBAlgoOutput recognises the start of a sequence by previous
  // state 0 with current state 1. A repeated trigger 1 makes both 1 and ends that condition.
  m.g_awbPrevFlashState = m.g_awbFlashState;
  // Withdraws the flash output that ProcessFrame marks ready with 2 when the type is 4.
  // AWBGetParam type 2 then reports nothing written.
  if (m.g_awbFlashType == 5 || m.g_awbFlashType == 6) m.g_awbFlashOutputState = 0;
  const uint32_t trigger = AWBHostWord(d, 4);
  if (trigger == 1) {
    m.g_awbFlashState = 1;
  } else if (trigger == 2) {
    // Replaces the type just read from word 0. Since 7 lies within 1 to 7, FillAecParams writes 1
    // at byte 56 for it.
    m.g_awbFlashType = 7;
    m.g_awbFlashState = 3;
  } else if (trigger == 0 && m.g_awbFlashState == 1) {
    m.g_awbFlashState = 2;
  } else if (trigger == 0 && m.g_awbFlashState == 3) {
    m.g_awbFlashState = 0;
  }
}

// Sends request 43 when the role changes or the host forces it, then passes on the lens type in
// either case. For a master role it also looks in the same parameter list for the peer's role
// record, which is why it needs the whole list.
int RoleSwitch(AWBInternalDataType* object, const ChiAlgoList* params, const void* d) {
  const uint32_t role = AWBHostWord(d, 0);
  // Must come before the gains query below, which asks for this camera.
  object->cameraId = static_cast<uint8_t>(AWBHostWord(d, 1));
  // A nonzero word 5 repeats the switch even when the role has not changed.
  if (role != object->algoRole || AWBHostWord(d, 5) != 0) {
    uint32_t isMaster = 1;
    uint32_t syncMode = 0;
    CamX::AWBRoleToSync(role, &isMaster, &syncMode);
    auto payload = std::make_unique<uint8_t[]>(kAwbSetPayloadBytes);
    // Parts not filled below go out as zero. A role that is not master therefore sends the sync
    // mode and nothing else.
    std::memset(payload.get(), 0, kAwbSetPayloadBytes);
    if (isMaster == 1) {
      const uint32_t one = 1;
      std::memcpy(payload.get() + kAwbSetIsMasterOffset, &one, 4);
      for (uint32_t i = 0; i < params->count; ++i) {
        const ChiAlgoListEntry& e = params->pEntries[i];
        if (e.pData == nullptr || e.type != 18) continue;
        // The size is checked here because the type 18 entry may stand later in the list, where
        // SetOne has not yet reached it.
        if (e.size >= kChiRoleRecordBytes && AWBHostWord(e.pData, 10) != 0) {
          auto get = std::make_unique<_awb_get_parameter>();
          std::memset(get.get(), 0, sizeof(*get));
          get->type = AWB_INTERFACE_GET_INTERPOLATED_GAINS;
          get->camera = object->cameraId;
          std::memcpy(&get->u.interpolation, e.pData, kInterpolationBytes);
          // If the query fails, both record areas stay zero, but request 43 still goes out with
          // the master flag and sync mode.
          if (awb_interface_get_params(get.get(), object->interfaceHandle) == 0) {
            const auto* peer = static_cast<const uint8_t*>(e.pData);
            std::memcpy(payload.get() + kAwbSetRoleRecordOffset, &get->u.interpolation, kInterpolationBytes);
            // The query's answer replaces the first 388 bytes and the host's record supplies the
            // rest, so the payload holds one complete role record.
            std::memcpy(payload.get() + kAwbSetRoleRecordOffset + kInterpolationBytes, peer + kInterpolationBytes,
                        kChiRoleRecordBytes - kInterpolationBytes);
            // A second copy, exactly as the host gave it, goes to the place that parameter type 18
            // also fills.
            std::memcpy(payload.get() + kAwbSetPeerRoleOffset, peer, kChiRoleRecordBytes);
          }
        }
        // The first type 18 entry with data ends the search, even if it was too short or its word
        // 10 was zero.
        break;
      }
    }
    // Written last because it lands on the first four bytes of the role record copied above. Done
    // earlier, that copy would overwrite the sync mode.
    std::memcpy(payload.get() + kAwbSetRoleRecordOffset, &syncMode, 4);
    CamX::AWBSendSet(object, 43, payload.get(), kAwbSetPayloadBytes);
    // Remembered so that a later call with the same role and word 5 at zero skips request 43.
    object->algoRole = role;
  }
  const uint32_t lens = AWBHostWord(d, 2);
  // Lens values 0, 1 and 2 pass and others become 0, the same rule as input type 6 in
  // ProcessFrame.
  object->sensorConfig.camera_type = lens <= 2 ? lens : 0;
  return Fail(CamX::AWBSendSet(object, 2, &object->sensorConfig, sizeof(object->sensorConfig), kAwbSetSensorOffset));
}

// Turns one host record into interface requests or a state change. AWBSetParam has already ensured
// that the data pointer is not null and the type is 1 to 20.
int SetOne(AWBInternalDataType* object, const ChiAlgoList* params, const ChiAlgoListEntry& e) {
  const void* d = e.pData;
  if (Short(e, SetRecordMinimum(e.type))) return ChiResultFailed;
  switch (e.type) {
    case 1: {
      const auto* s = static_cast<const ChiSensorInfo*>(d);
      object->sensorConfig.value24 = s->value0;
      object->sensorConfig.name = s->name;
      // The config stays in the object because the face request later takes its frame origin and
      // size from it. The origin goes back to 0, 0 with each sensor record.
      object->sensorConfig.offset[0] = 0;
      object->sensorConfig.offset[1] = 0;
      object->sensorConfig.width = s->width;
      object->sensorConfig.height = s->height;
      // The whole config is sent, so a camera type stored by an earlier role switch goes along
      // with the new size.
      return Fail(CamX::AWBSendSet(object, 2, &object->sensorConfig, sizeof(object->sensorConfig), kAwbSetSensorOffset));
    }
    case 2: {
      uint16_t roi[4];
      // Words 4 to 7 of the record, bytes 16 to 31, each narrowed to 16 bits.
      for (int k = 0; k < 4; ++k) roi[k] = static_cast<uint16_t>(AWBHostWord(d, 4 + k));
      return Fail(CamX::AWBSendSet(object, 26, roi, sizeof(roi)));
    }
    case 3: return SetTuning(object, static_cast<const ChiTuningRecord*>(d));
    case 4: {
      uint32_t calibration[10];
      // A zero return counts as nothing to send and is reported as success.
      if (CamX::AWBCalibrationPayload(d, calibration) == 0) return ChiResultSuccess;
      return Fail(CamX::AWBSendSet(object, 44, calibration, sizeof(calibration), CamX::kAwbSetCalibrationOffset));
    }
    case 7: {
      const uint32_t mode = AWBHostWord(d, 0);
      if (mode == 1) {
        // Mode 1 reads words 1 to 3, so it needs 16 bytes. Mode 0 reads the float in word 4 and
        // needs 20, while other modes are accepted without a request.
        if (Short(e, 16)) return ChiResultFailed;
        const uint32_t m[4] = {1, AWBHostWord(d, 1), AWBHostWord(d, 2), AWBHostWord(d, 3)};
        return Fail(CamX::AWBSendSet(object, 27, m, sizeof(m)));
      }
      if (mode == 0) {
        if (Short(e, 20)) return ChiResultFailed;
        // A plain cast of a float outside the uint32_t range would be undefined behaviour, hence
        // the conversion helper.
        const uint32_t m[2] = {0, camera_common::float_to_integer<uint32_t>(Float(d, 4))};
        return Fail(CamX::AWBSendSet(object, 27, m, sizeof(m)));
      }
      return ChiResultSuccess;
    }
    case 8: {
      const uint32_t mode = WbModeToInterface(AWBHostWord(d, 0));
      return Fail(CamX::AWBSendSet(object, 4, &mode, sizeof(mode)));
    }
    case 9: {
      const uint32_t lock = AWBHostWord(d, 0);
      return Fail(CamX::AWBSendSet(object, 6, &lock, sizeof(lock)));
    }
    case 10: {
      const uint32_t scene = SceneToInterface(AWBHostWord(d, 0));
      return Fail(CamX::AWBSendSet(object, 7, &scene, sizeof(scene)));
    }
    case 11: {
      uint32_t faces = AWBHostWord(d, 0);
      // Capped before the size check, so a record with too many faces need hold just the ones that
      // are kept. The cap also bounds the product below, which a huge count could wrap to a small
      // number, and keeps the loop within the fixed arrays.
      if (faces > kAwbMaxFaces) {
        AWB_LOG_DEBUG("face_count %d exceed stats roi limitation, cap to max", static_cast<int>(faces));
        faces = kAwbMaxFaces;
      }
      if (Short(e, 4 + 4 * kChiFaceWords * faces)) return ChiResultFailed;
      _awb_roi_info roi{};
      roi.type = 1;
      roi.num_roi = faces;
      for (uint32_t i = 0; i < faces; ++i) {
        // Word 0 is the count, so face 0 starts at word 1. Five words are read per face: x, y,
        // width, height and weight.
        const size_t base = 1 + kChiFaceWords * i;
        roi.roi[i].x = static_cast<uint16_t>(AWBHostWord(d, base));
        roi.roi[i].y = static_cast<uint16_t>(AWBHostWord(d, base + 1));
        roi.roi[i].dx = static_cast<uint16_t>(AWBHostWord(d, base + 2));
        roi.roi[i].dy = static_cast<uint16_t>(AWBHostWord(d, base + 3));
        roi.weight[i] = AWBHostWord(d, base + 4);
      }
      roi.frame_x = object->sensorConfig.offset[1];
      roi.frame_y = object->sensorConfig.offset[0];
      roi.frame_width = object->sensorConfig.width;
      roi.frame_height = object->sensorConfig.height;
      return Fail(CamX::AWBSendSet(object, 20, &roi, sizeof(roi)));
    }
    // No request is sent here. The change reaches the interface through request 12 when a later
    // frame carries exposure input.
    case 14: FlashStateMachine(d); return ChiResultSuccess;
    case 16: return RoleSwitch(object, params, d);
    case 18: return Fail(CamX::AWBSendSet(object, 48, d, kChiRoleRecordBytes, kAwbSetPeerRoleOffset));
    case 19: {
      const uint32_t host = AWBHostWord(d, 0);
      // 0 and 2 keep their values and everything else becomes 1, sent as a single byte.
      const uint8_t mode = host == 0 ? 0 : host == 2 ? 2 : 1;
      return Fail(CamX::AWBSendSet(object, 22, &mode, sizeof(mode)));
    }
    case 20: {
      // Each row holds the intent for request 24 and the mode for request 13. Host 3 sends 3 and
      // 4; a value above 5 sends 1 and 2.
      static constexpr uint32_t kIntent[6][2] = {{0, 2}, {1, 2}, {2, 3}, {3, 4}, {4, 3}, {5, 2}};
      const uint32_t host = AWBHostWord(d, 0);
      const uint32_t intent = host <= 5 ? kIntent[host][0] : 1;
      const uint32_t opMode = host <= 5 ? kIntent[host][1] : 2;
      CamX::AWBSendSet(object, 24, &intent, sizeof(intent));
      return Fail(CamX::AWBSendSet(object, 13, &opMode, sizeof(opMode), 56));
    }
    default: return ChiResultSuccess;  // 5, 6, 12, 13, 15 and 17: accepted, no effect
  }
}

// The index is a position in the host's array, not a search by type. A need of 0 skips the buffer
// check, for callers that test the buffer themselves or set the pointer.
ChiAlgoOutputEntry* OutputAt(ChiAlgoGetParam* param, uint32_t index, uint32_t need) {
  if (param->pOutputs == nullptr || index >= param->outputCount) {
    AWB_LOG_ERROR("Get Param(%u): no output entry %u", param->type, index);
    return nullptr;
  }
  ChiAlgoOutputEntry* e = &param->pOutputs[index];
  if (need != 0 && (e->pData == nullptr || e->bufferSize < need)) {
    AWB_LOG_ERROR("Get Param(%u): output entry %u of %u bytes, %u needed", param->type, index, e->bufferSize, need);
    return nullptr;
  }
  return e;
}

}  // namespace

// Applies the records in list order and stops at the first failure. Records before it stay
// applied: if the second of three fails, the first remains in force and the third is not tried.
// The handle must point to an AWBInternalDataType.
int AWBSetParam(ChiAWBAlgorithm* algo, const ChiAlgoList* params) {
  if (algo == nullptr || params == nullptr) return ChiResultInvalidArg;
  auto* object = reinterpret_cast<AWBInternalDataType*>(algo);
  if (params->pEntries == nullptr) return ChiResultSuccess;
  int result = ChiResultSuccess;
  for (uint32_t i = 0; i < params->count && result == ChiResultSuccess; ++i) {
    const ChiAlgoListEntry& e = params->pEntries[i];
    // Entries without data or with a type outside 1 to 20 are passed over and do not fail the
    // list.
    if (e.pData == nullptr || e.type < 1 || e.type > 20) continue;
    result = SetOne(object, params, e);
  }
  return result;
}

// Answers one numbered query. A missing or too small output entry is logged and still returns
// success with nothing written; failure comes from the interface, and a type without a case
// returns unsupported.
int AWBGetParam(ChiAWBAlgorithm* algo, ChiAlgoGetParam* param) {
  if (algo == nullptr || param == nullptr) return ChiResultInvalidArg;
  auto* object = reinterpret_cast<AWBInternalDataType*>(algo);
  CamX::AWBModuleState& m = g_module;
  switch (param->type) {
    case 1: {
      auto get = std::make_unique<_awb_get_parameter>();
      std::memset(get.get(), 0, sizeof(*get));
      get->type = AWB_INTERFACE_GET_CAPTURE_GAINS;
      get->camera = object->cameraId;
      // The query runs before the output is looked up, so an interface failure is reported even
      // when the host gave no usable entry.
      if (awb_interface_get_params(get.get(), object->interfaceHandle) != 0) return ChiResultFailed;
      ChiAlgoOutputEntry* entry = OutputAt(param, 1, sizeof(ChiAlgoOutputList));
      if (entry == nullptr) return ChiResultSuccess;
      // Entry 1 carries a nested output list, and the results go into that list's own entries.
      auto* list = static_cast<ChiAlgoOutputList*>(entry->pData);
      if (list->pEntries == nullptr) return ChiResultSuccess;
      const awb_capture_gains_type& g = get->u.gains;
      ChiAlgoOutputEntry* outs[3] = {nullptr, nullptr, nullptr};
      static constexpr uint32_t kIndex[3] = {1, 2, 10};
      for (int k = 0; k < 3; ++k) {
        // Positions 1, 2 and 10 of the nested list are wanted. With a count of 3 the first two are
        // filled and the third is skipped silently.
        if (kIndex[k] >= list->count) continue;
        ChiAlgoOutputEntry& o = list->pEntries[kIndex[k]];
        // Three gains take 12 bytes, the colour temperature 4 and the colour correction 160,
        // matching AWBOutputDataBytes for types 1, 2 and 10.
        const uint32_t need = kIndex[k] == 1 ? 12 : kIndex[k] == 2 ? 4 : 160;
        if (o.pData != nullptr && o.bufferSize >= need) {
          outs[k] = &o;
        } else {
          AWB_LOG_ERROR("Get Param(1): output entry %u of %u bytes, %u needed", kIndex[k], o.bufferSize, need);
        }
      }
      if (outs[0] != nullptr) {
        std::memcpy(outs[0]->pData, g.gains, 12);
        outs[0]->writtenSize = 12;
      }
      if (outs[1] != nullptr) {
        std::memcpy(outs[1]->pData, &g.cct, 4);
        outs[1]->writtenSize = 4;
      }
      if (outs[2] != nullptr) {
        CamX::AWBPutColorCorrection(outs[2], g.ccm_override, g.ccm);
      }
      return ChiResultSuccess;
    }
    case 2: {
      ChiAlgoOutputEntry* entry = OutputAt(param, 1, 0);
      if (entry == nullptr) return ChiResultSuccess;
      // State 2 is set by ProcessFrame for flash type 4. Until then a written size of 0 tells the
      // host that there is no flash output.
      if (m.g_awbFlashOutputState == 2 && entry->pData != nullptr && entry->bufferSize >= sizeof(ChiAlgoOutputList)) {
        CamX::GetFlashOutput(object, static_cast<ChiAlgoOutputList*>(entry->pData));
        entry->writtenSize = 4;
      } else {
        entry->writtenSize = 0;
      }
      return ChiResultSuccess;
    }
    case 5: {
      ChiAlgoOutputEntry* entry = OutputAt(param, 5, 4);
      if (entry != nullptr) {
        std::memcpy(entry->pData, &m.g_awbFlashOutputState, 4);
        entry->writtenSize = 4;
      }
      return ChiResultSuccess;
    }
    case 6: {
      ChiAlgoOutputEntry* entry = OutputAt(param, 6, kPublishedTagsBytes);
      if (entry != nullptr) {
        auto* p = static_cast<uint8_t*>(entry->pData);
        std::memset(p, 0, kPublishedTagsBytes);
        const uint32_t count = 2;
        // Widened before the addition, so the second id is computed in 64 bits. The ids start at
        // byte 4, which is not 8-byte aligned, so they are copied as bytes.
        const uint64_t ids[2] = {m.g_awbVendorTagBase, static_cast<uint64_t>(m.g_awbVendorTagBase) + 1};
        std::memcpy(p, &count, 4);
        std::memcpy(p + 4, ids, sizeof(ids));
        entry->writtenSize = kPublishedTagsBytes;
      }
      return ChiResultSuccess;
    }
    case 7: {
      ChiAlgoOutputEntry* entry = OutputAt(param, 7, 4);
      if (entry != nullptr) {
        const uint32_t none = 0;
        std::memcpy(entry->pData, &none, 4);
        entry->writtenSize = 8;
      }
      return ChiResultSuccess;
    }
    case 8: {
      // A missing entry does not end this case: the query still runs and refreshes the object's
      // role record.
      ChiAlgoOutputEntry* entry = OutputAt(param, 8, 0);
      auto get = std::make_unique<_awb_get_parameter>();
      std::memset(get.get(), 0, sizeof(*get));
      get->type = AWB_INTERFACE_GET_ROLE_INFO;
      get->camera = object->cameraId;
      if (awb_interface_get_params(get.get(), object->interfaceHandle) != 0) {
        if (entry != nullptr) entry->writtenSize = 0;
        return ChiResultFailed;
      }
      std::memcpy(object->roleRecord, get->u.role_info, sizeof(object->roleRecord));
      if (entry != nullptr) {
        // The host gets a pointer into the object, not a copy. It is valid while the object lives,
        // and the next query of this type overwrites what it points to.
        entry->pData = object->roleRecord;
        entry->writtenSize = 8;
      }
      return ChiResultSuccess;
    }
    default:
      AWB_LOG_ERROR("Get Param(%d) Not yet implemented!", static_cast<int>(param->type));
      return ChiResultUnsupported;
  }
}
