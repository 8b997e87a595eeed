// Per-frame processing in the shell: the host's inputs into interface requests, the frame through
// the interface layer, and the packed output into the host's outputs.
#include <algorithm>
#include <cstring>
#include <memory>

#include "camera/stats/awb/awb_chi_shell.h"
#include "camera/stats/awb/awb_chi_shell_log.h"
#include "camera/stats/awb/awb_internal_control.h"
#include "platform/camera/stats_bayer_grid.h"

using CamX::AWBInternalDataType;
using CamX::AWBHostWord;
using CamX::g_module;

namespace {

constexpr uint32_t kLensFacingTag = 0x80005;
constexpr uint32_t kControlAeLockTag = 0x10002;
// Must agree with entry 5 of the table in AWBOutputDataBytes. Holds checks the buffer against that
// table, while the copy uses this constant.
constexpr uint32_t kStatsConfigBytes = 92;

// The offset is in bytes and is not checked; the caller must leave room for four bytes.
void PutWord(uint8_t* payload, size_t offset, uint32_t value) { std::memcpy(payload + offset, &value, 4); }

// Request 12's payload from the host's exposure words (copied bit for bit).
void FillAecParams(const void* aec, uint8_t* p) {
  // The index counts words of the host's record. The highest one read is 44, so the record must
  // hold at least 180 bytes; ProcessFrame compares it with kChiAecInfoBytes first.
  auto w = [aec](size_t k) { return AWBHostWord(aec, k); };
  // The payload order differs from the host's, so a block copy would not do: word 6 comes first
  // and word 7 goes to byte 60. Bytes without a write here stay zero from the caller's memset.
  PutWord(p, 0, w(6));
  PutWord(p, 4, w(0));
  PutWord(p, 8, w(1));
  PutWord(p, 12, w(8));
  PutWord(p, 16, w(9));
  PutWord(p, 20, w(4));
  PutWord(p, 24, w(5));
  PutWord(p, 28, w(10));
  PutWord(p, 32, w(11));
  PutWord(p, 36, w(12));
  // Values 0 to 4 pass in this word and the next; larger ones become 0.
  PutWord(p, 40, w(13) <= 4 ? w(13) : 0);
  PutWord(p, 44, w(14) <= 4 ? w(14) : 0);
  // States 2 and 3 count here, but state 1 does not.
  const uint32_t stillFlash = g_module.g_awbFlashState == 2 || g_module.g_awbFlashState == 3 ? 1u : 0u;
  PutWord(p, 48, stillFlash);
  PutWord(p, 52, w(17));
  // Types 1 to 7 give 1 whatever the state, and other types follow the flag above. With type 4 in
  // state 1, byte 48 is 0 and byte 56 is 1.
  PutWord(p, 56, g_module.g_awbFlashType >= 1 && g_module.g_awbFlashType <= 7 ? 1u : stillFlash);
  PutWord(p, 60, w(7));
  // Words 18 to 22 go to bytes 68 to 87.
  for (size_t k = 0; k < 5; ++k) PutWord(p, 68 + 4 * k, w(18 + k));
  for (size_t led = 0; led < 3; ++led) {
    // Seven host words pack into 24 bytes because the first two are narrowed to 16 bits and share
    // one word. For led 1, words 30 to 36 land at bytes 112 to 135.
    const size_t base = 88 + 24 * led;
    const size_t first = 23 + 7 * led;
    const uint16_t a = static_cast<uint16_t>(w(first));
    const uint16_t b = static_cast<uint16_t>(w(first + 1));
    std::memcpy(p + base, &a, 2);
    std::memcpy(p + base + 2, &b, 2);
    for (size_t k = 0; k < 5; ++k) PutWord(p, base + 4 + 4 * k, w(first + 2 + k));
  }
  PutWord(p, 336, w(44));
}

// The vendor-tag list of an input: count first, 32-byte items (the first overlapping the count).
void LogVendorTagList(const void* data, uint32_t size) {
  const uint32_t count = AWBHostWord(data, 0);
  // An item is read when it fits whole: with 70 bytes and a count of 5, two are logged. The 64-bit
  // product keeps a large index from wrapping past the size check.
  for (uint32_t i = 0; i < count && 32ull * (i + 1) <= size; ++i) {
    ChiVendorTagListItem item;
    std::memcpy(&item, static_cast<const uint8_t*>(data) + 32ull * i, sizeof(item));
    AWB_LOG_DEBUG("Received vendor tag id(%u) pData(%p) size(%u)", item.tagId, item.pData, item.size);
  }
}

// Reads the metadata of a request. The focus, lens facing and exposure lock tags are just logged,
// while the spectral sample and the portrait flag go on as requests 45 and 46. The caller must
// have checked that the host supplies its get and set metadata functions.
void ReadRequestTags(AWBInternalDataType* object, CHISTATSHANDLE handle, uint64_t requestId) {
  const ChiAlgorithmInterface& host = g_module.g_awbAlgoInterface;
  // The two focus tags have consecutive ids, starting at the base held in g_module.
  uint32_t afTags[2] = {g_module.g_afVendorTagBase, g_module.g_afVendorTagBase + 1};
  ChiMetadataEntry af[2] = {MakeChiMetadataEntry(requestId, nullptr, 0), MakeChiMetadataEntry(requestId, nullptr, 0)};
  ChiMetadataInfo afInfo = MakeChiMetadataInfo(handle, afTags, af, 2, kChiMetadataRequest);
  host.pGetMetadata(&afInfo);
  for (int k = 0; k < 2; ++k) {
    AWB_LOG_DEBUG("Received vendor tag using GetMetadat API. TagId(%u) pData(%p) DataSize(%u) reqID(%llu)", afTags[k],
                  af[k].pData, static_cast<uint32_t>(af[k].dataSize), static_cast<unsigned long long>(requestId));
  }
  void* data = nullptr;
  uint32_t size = 0;
  if (CamX::AWBReadTag(handle, kLensFacingTag, requestId, kChiMetadataStatic, 4, &data, &size) == 0 && data != nullptr &&
      size >= 1) {
    int32_t v = 0;
    // At most four bytes are copied into a zeroed value, so a shorter tag does not cause a read
    // past its end.
    std::memcpy(&v, data, std::min<size_t>(size, 4));
    AWB_LOG_DEBUG("Received static vendor tag Lens Facing.  id(%u) value(%d) DataSize(%d)", kLensFacingTag,
                  static_cast<int>(v), static_cast<int>(size));
  } else {
    AWB_LOG_ERROR("Failed to receive static vendor tag Lens Facing.  id(%u)", kLensFacingTag);
  }
  if (CamX::AWBReadTag(handle, kControlAeLockTag, requestId, kChiMetadataRequest, 1, &data, &size) == 0 &&
      data != nullptr && size >= 1) {
    AWB_LOG_DEBUG("Received input vendor tag ControlAELock.  id(%u) value(%d) DataSize(%d)", kControlAeLockTag,
                  static_cast<int>(*static_cast<const uint8_t*>(data)), static_cast<int>(size));
  } else {
    AWB_LOG_ERROR("Failed to receive input vendor tag ControlAELock id(%u) ", kControlAeLockTag);
  }
  // The tags below belong to the previous request. Request 0 has none, and subtracting 1 from it
  // would wrap to the largest 64-bit number.
  if (handle == nullptr || host.pQueryVendorTagLocation == nullptr || requestId == 0) return;
  uint32_t tag = 0;
  if (CamX::AWBQueryTagLocation("com.vellor.orbel.experimental2018", "3a.spectral_data", &tag) == 0) {
    // While request 10 is processed, this reads the sample stored with request 9.
    if (CamX::AWBReadTag(handle, tag, requestId - 1, kChiMetadataRequest, kChiSpectralSampleBytes, &data, &size) == 0 &&
        data != nullptr && size >= kChiSpectralSampleBytes) {
      const auto* s = static_cast<const uint8_t*>(data);
      float f[8];
      // The sample has one byte at 0, eight floats at bytes 4 to 35 and two integers at 36 and 40.
      std::memcpy(f, s + 4, sizeof(f));
      int32_t freq, conf;
      std::memcpy(&freq, s + 36, 4);
      std::memcpy(&conf, s + 40, 4);
      AWB_LOG_DEBUG("AWB SS :frame=%llu 0x%x R-G-B-UV-IR-CLR %.2f-%.2f-%.2f-%.2f-%.2f-%.2f,freq-conf %d-%d, "
                    "exposure: %.2f-%.2f",
                    static_cast<unsigned long long>(requestId - 1), s[0], f[0], f[1], f[2], f[3], f[4], f[5],
                    static_cast<int>(freq), static_cast<int>(conf), f[6], f[7]);
      // Request 45 takes the first byte and the eight floats, with bytes 1 to 3 zero. The two
      // integers go no further than the log.
      uint8_t sample[36] = {};
      sample[0] = s[0];
      std::memcpy(sample + 4, f, sizeof(f));
      CamX::AWBSendSet(object, 45, sample, sizeof(sample));
    }
  }
  if (CamX::AWBQueryTagLocation("com.vellor.internal", "rearCameraPortrait", &tag) == 0) {
    // Once the tag is located, request 46 is sent even if the read yields nothing, and then
    // carries 0. If the location is not found, no request is sent.
    uint32_t portrait = 0;
    if (CamX::AWBReadTag(handle, tag, requestId - 1, kChiMetadataStatic, 1, &data, &size) == 0 && data != nullptr &&
        size >= 1) {
      portrait = *static_cast<const uint8_t*>(data);
    }
    CamX::AWBSendSet(object, 46, &portrait, sizeof(portrait));
  }
}

// The width of the copy comes from T, not from the written argument, so callers pass a 4-byte type
// for a 4-byte output. Holds must have accepted the entry first.
template <typename T>
void Put(ChiAlgoOutputEntry& e, const T& value, uint32_t written) {
  std::memcpy(e.pData, &value, sizeof(T));
  e.writtenSize = written;
}

// Types with a table size of 0 pass even with a null buffer, so a case for such a type must not
// write through pData.
bool Holds(const ChiAlgoOutputEntry& e) {
  const uint32_t need = AWBOutputDataBytes(e.type);
  if (need == 0) return true;
  if (e.pData != nullptr && e.bufferSize >= need) return true;
  AWB_LOG_ERROR("output type %u: buffer of %u bytes cannot hold %u", e.type, e.bufferSize, need);
  return false;
}

}  // namespace

// Data size by output type, 0 where no data is written. Type 4, for example, is 64 cells of 4
// bytes, 256 in all. The host-facing writers rely on it to reject short buffers.
uint32_t AWBOutputDataBytes(uint32_t type) {
  static constexpr uint32_t kBytes[13] = {0, 12, 4, 4, 256, 92, 4, 4, 4, 0, 160, 4, 24};
  return type < 13 ? kBytes[type] : 0;
}

// Several decisions share an illuminant, so the result cannot be mapped back: 8 and 9 both give 3.
// Anything outside 0 to 15 gives -1.
int decision_map_to_illuminant(int decision) {
  static constexpr int kMap[16] = {2, 1, 7, 6, 4, 8, 3, 5, 3, 3, 7, 7, 3, 3, 5, 5};
  return decision >= 0 && decision < 16 ? kMap[decision] : -1;
}

namespace CamX {

// Walks the host's list and fills each entry by its type from the packed output. Entries of an
// unknown type or with too small a buffer are skipped and keep their written size.
void GetAWBAlgoOutput(AWBInternalDataType* object, _awb_output_data* out, ChiAlgoOutputList* outputs) {
  if (outputs->pEntries == nullptr) return;
  auto* iface = static_cast<_awb_interface_t*>(object->interfaceHandle);
  for (uint32_t i = 0; i < outputs->count; ++i) {
    ChiAlgoOutputEntry& e = outputs->pEntries[i];
    if (e.type > 12 || !Holds(e)) continue;
    switch (e.type) {
      case 0: e.writtenSize = 16; break;
      case 1: {
        const float* gains = out->gains;
        // Gains are saved at the start of a flash sequence and handed back for type 5 or state 2,
        // so the host then sees the values from before. The states change just on a flash
        // parameter, so frames processed between two of them save again and the latest gains win.
        // The saving frame still returns its live gains.
        if (g_module.g_awbPrevFlashState == 0 && g_module.g_awbFlashState == 1) {
          std::memcpy(g_module.g_awbSavedGains, out->gains, sizeof(g_module.g_awbSavedGains));
        } else if (g_module.g_awbFlashType == 5 || g_module.g_awbFlashState == 2) {
          gains = g_module.g_awbSavedGains;
        }
        std::memcpy(e.pData, gains, 12);
        e.writtenSize = 12;
        break;
      }
      case 2: Put(e, out->cct, 4); break;
      case 3:
        // A decision above 15 is logged and the entry is left as it was.
        if (out->decision <= 15) {
          Put(e, static_cast<int32_t>(decision_map_to_illuminant(static_cast<int>(out->decision))), 4);
        } else {
          AWB_LOG_ERROR("wb output decision incorrect %d", static_cast<int>(out->decision));
        }
        break;
      case 4: {
        auto* cells = static_cast<uint8_t*>(e.pData);
        for (int k = 0; k < 64; ++k) {
          // In-range cells go through the same table as the single decision above; cell 5 is
          // written at byte 20.
          const int32_t v = out->decision_map[k];
          if (v >= 0 && v <= 15) {
            const int32_t mapped = decision_map_to_illuminant(v);
            std::memcpy(cells + 4 * k, &mapped, 4);
          }
        }
        e.writtenSize = 256;
        break;
      }
      case 5: {
        // The written size serves as input here. A buffer of exactly 92 bytes not yet marked as
        // filled forces the config to be packed now; once it holds 92, the entry is refreshed just
        // when the flag below is set.
        if (e.bufferSize == kStatsConfigBytes && e.writtenSize != kStatsConfigBytes && iface != nullptr) {
          iface->stats_config_pending = 1;
          awb_interface_pack_stats_config(iface, out);
        }
        // Tested after the forced packing, which is given the same output. With no new config the
        // entry stays untouched, written size included.
        if (out->stats_config_flag == 0) break;
        const awb_stats_config_type& c = out->stats_config;
        // The object's copy takes the four values in the order 0, 2, 1, 3 and the record below in
        // the order 0, 1, 3, 2. Neither can be copied from the other directly.
        object->saturation[0] = static_cast<uint16_t>(c.saturation[0]);
        object->saturation[1] = static_cast<uint16_t>(c.saturation[2]);
        object->saturation[2] = static_cast<uint16_t>(c.saturation[1]);
        object->saturation[3] = static_cast<uint16_t>(c.saturation[3]);
        // Ten words fill bytes 0 to 39, and bytes 56, 60 and 80 are set one by one. The rest stays
        // zero rather than carrying stack contents to the host.
        uint8_t r[kStatsConfigBytes] = {};
        const uint32_t head[10] = {c.num_h_regions, c.num_v_regions, c.roi[0], c.roi[1], c.roi[2], c.roi[3],
                                   c.saturation[0], c.saturation[1], c.saturation[3], c.saturation[2]};
        std::memcpy(r, head, sizeof(head));
        PutWord(r, 56, 2);
        // The depth of the latest grid that supplied one, stored by ProcessFrame.
        r[60] = static_cast<uint8_t>(object->statsBitDepth);
        PutWord(r, 80, 1);
        std::memcpy(e.pData, r, sizeof(r));
        e.writtenSize = kStatsConfigBytes;
        break;
      }
      case 6: {
        // States 0 to 3 pass through; a larger one is logged and reported as -1.
        int32_t state = -1;
        if (out->awb_state <= 3) {
          state = static_cast<int32_t>(out->awb_state);
        } else {
          AWB_LOG_ERROR("output incorrect awb state");
        }
        Put(e, state, 4);
        break;
      }
      case 7: {
        // Reverses WbModeToInterface: 0 becomes 1, 2 to 8 stay and 10 becomes 0. Values such as 1
        // or 9 are logged and also reported as 0.
        uint32_t mode = 0;
        if (out->wb_mode == 0) {
          mode = 1;
        } else if (out->wb_mode >= 2 && out->wb_mode <= 8) {
          mode = out->wb_mode;
        } else if (out->wb_mode != 10) {
          AWB_LOG_ERROR("output incorrect wb mode");
        }
        Put(e, mode, 4);
        break;
      }
      case 8: Put(e, out->awb_lock, 4); break;
      case 10: AWBPutColorCorrection(&e, out->ccm_override, out->ccm); break;
      case 11: Put(e, out->light_source_index, 4); break;
      case 12: {
        // Built in a zeroed local record and copied once: 1 at byte 0, three gains at 4, one word
        // at 16 and, at 20, a flag set for mode 2.
        uint8_t r[24] = {};
        PutWord(r, 0, 1);
        std::memcpy(r + 4, out->decision_gains, 12);
        std::memcpy(r + 16, out->unused_after_lock, 4);
        PutWord(r, 20, out->wb_mode == 2 ? 1u : 0u);
        std::memcpy(e.pData, r, sizeof(r));
        e.writtenSize = 24;
        break;
      }
      default: break;
    }
  }
}

// Serves parameter type 2 of AWBGetParam. It packs a fresh output through request 21 with request
// id 0 and takes the snapshot gains, colour temperature and matrix instead of the frame's own.
void GetFlashOutput(AWBInternalDataType* object, ChiAlgoOutputList* outputs) {
  auto out = std::make_unique<_awb_output_data>();
  std::memset(out.get(), 0, sizeof(*out));
  const uint32_t requestId = 0;
  AWBSendSet(object, 21, &requestId, sizeof(requestId), 0, out.get());
  if (outputs == nullptr || outputs->pEntries == nullptr) return;
  for (uint32_t i = 0; i < outputs->count; ++i) {
    ChiAlgoOutputEntry& e = outputs->pEntries[i];
    // Entries of other types are left untouched, so the host may pass its usual list.
    if ((e.type != 1 && e.type != 2 && e.type != 10) || !Holds(e)) continue;
    if (e.type == 1) {
      std::memcpy(e.pData, out->snapshot_gains, 12);
      e.writtenSize = 12;
      AWB_LOG_DEBUG("Populating Main Flash AWB Gain (R:%f, G:%f, B:%f)", out->snapshot_gains[0],
                    out->snapshot_gains[1], out->snapshot_gains[2]);
    } else if (e.type == 2) {
      Put(e, out->snapshot_cct, 4);
    } else {
      AWBPutColorCorrection(&e, out->ccm_override, out->ccm_snapshot);
    }
  }
}

}  // namespace CamX

namespace {

// Declared ahead so that AWBProcess can wrap it. The flag comes back by reference and not through
// the result, because the grid pointer must be replaced on failed frames too.
int ProcessFrame(AWBInternalDataType* object, const ChiAlgoList* inputs, ChiAlgoOutputList* outputs,
                 bool& haveStats);

}  // namespace

// Runs one frame and then points the interface away from the host's grid, whether the frame
// succeeded or not.
int AWBProcess(ChiAWBAlgorithm* algo, const ChiAlgoList* inputs, ChiAlgoOutputList* outputs) {
  if (algo == nullptr || inputs == nullptr || outputs == nullptr) return ChiResultInvalidArg;
  auto* object = reinterpret_cast<AWBInternalDataType*>(algo);
  bool haveStats = false;
  const int result = ProcessFrame(object, inputs, outputs, haveStats);
  if (haveStats) {
    // The host's grid is gone once this call returns; keep only its header in reach.
    const StatsBayerGrid* header = &object->lastGridHeader;
    // The payload of request 50 is the pointer itself, hence the address of the variable and the
    // size of a pointer.
    CamX::AWBSendSet(object, 50, &header, sizeof(header));
  }
  return result;
}

namespace {

// The inputs are turned into requests first, then metadata is read, the frame is processed, and
// its result is packed and copied to the host's outputs. Requests sent for the inputs stay in
// force even if the frame fails later.
int ProcessFrame(AWBInternalDataType* object, const ChiAlgoList* inputs, ChiAlgoOutputList* outputs,
                 bool& haveStats) {
  auto out = std::make_unique<_awb_output_data>();
  std::memset(out.get(), 0, sizeof(*out));
  uint64_t requestId = 0;
  bool haveRequest = false;
  CHISTATSHANDLE handle = nullptr;
  // A null list counts as empty and ends in the missing-input error below.
  const uint32_t count = inputs->pEntries != nullptr ? inputs->count : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ChiAlgoListEntry& e = inputs->pEntries[i];
    if (e.pData == nullptr || e.size == 0) continue;
    switch (e.type) {
      case 0:
        // A record too short for its type is ignored here; the missing request id or grid is
        // caught after the loop.
        if (e.size < sizeof(uint64_t)) break;
        std::memcpy(&requestId, e.pData, sizeof(requestId));
        haveRequest = true;
        break;
      case 1: {
        if (e.size < offsetof(StatsBayerGrid, bitDepthNotTaken) + 4) break;
        const auto* grid = static_cast<const StatsBayerGrid*>(e.pData);
        // A flag of 1 keeps the depth of an earlier frame. The stored value is sent either way.
        if (grid->bitDepthNotTaken != 1) object->statsBitDepth = grid->bitDepth;
        const uint32_t depth = object->statsBitDepth;
        CamX::AWBSendSet(object, 28, &depth, sizeof(depth));
        // Hands over the address of the host's grid, not a copy, so it must be replaced before
        // AWBProcess returns.
        CamX::AWBSendSet(object, 50, &grid, sizeof(grid));
        // Cleared first and then filled at most up to the region data, so a short grid leaves
        // zeros and not fields of the previous frame.
        object->lastGridHeader = StatsBayerGrid{};
        std::memcpy(&object->lastGridHeader, grid, std::min<size_t>(e.size, offsetof(StatsBayerGrid, regionData)));
        haveStats = true;
        break;
      }
      case 2: {
        if (e.size < kChiAecInfoBytes) break;
        auto payload = std::make_unique<uint8_t[]>(kAwbSetPayloadBytes);
        // FillAecParams relies on this: it does not write the gaps between its fields or the bytes
        // after its last one.
        std::memset(payload.get(), 0, kAwbSetPayloadBytes);
        FillAecParams(e.pData, payload.get());
        CamX::AWBSendSet(object, 12, payload.get(), kAwbSetPayloadBytes);
        break;
      }
      case 4:
        if (e.size >= 4) LogVendorTagList(e.pData, e.size);
        break;
      case 5:
        if (e.size >= sizeof(CHISTATSHANDLE)) std::memcpy(&handle, e.pData, sizeof(handle));
        break;
      case 6: {
        // Words 0 to 2 must be present, although just words 1 and 2 are read.
        if (e.size < 12) break;
        object->cameraId = static_cast<uint8_t>(AWBHostWord(e.pData, 1));
        const uint32_t lens = AWBHostWord(e.pData, 2);
        object->sensorConfig.camera_type = lens <= 2 ? lens : 0;
        CamX::AWBSendSet(object, 2, &object->sensorConfig, sizeof(object->sensorConfig), CamX::kAwbSetSensorOffset);
        break;
      }
      default: break;
    }
  }
  const ChiAlgorithmInterface& host = g_module.g_awbAlgoInterface;
  // Done after the loop because the handle and the request id may stand anywhere in the input
  // list.
  if (host.pGetMetadata != nullptr && host.pSetMetaData != nullptr) ReadRequestTags(object, handle, requestId);
  // Set before the input check, so the flash output becomes available even on a frame that is
  // rejected below.
  if (g_module.g_awbFlashType == 4) g_module.g_awbFlashOutputState = 2;
  if (!haveRequest || !haveStats) {
    AWB_LOG_ERROR("No Input requestId or No Input stats");
    return ChiResultFailed;
  }
  stats_t stats{};
  stats.stats_type_mask = kAwbStatsTypeBayerGrid;
  // The interface takes 32 bits, so this is the low half of the host's 64-bit id.
  stats.frame_id = static_cast<uint32_t>(requestId);
  stats.camera_index = object->cameraId;
  const int debugMode = AWB_get_debug_mode(handle, requestId);
  // Mode 2 turns on debugging in the interface before the frame and writes the EXIF data after it.
  // Mode 1 leaves this at 0 and writes the DevCam metadata instead.
  const uint32_t debugEnable = debugMode == 2 ? 1u : 0u;
  int result = ChiResultSuccess;
  std::unique_ptr<_awb_output_data> packed;
  if (CamX::AWBSendSet(object, 16, &debugEnable, sizeof(debugEnable)) != 0) {
    result = ChiResultFailed;
  } else {
    auto* iface = static_cast<_awb_interface_t*>(object->interfaceHandle);
    if (iface->handle != nullptr) {
      auto* control = static_cast<_awb_internal_control*>(iface->handle);
      // Filled in before awb_interface_process, so that the frame does not run with the id and
      // metadata handle of the previous one.
      control->request_id = static_cast<uint32_t>(requestId);
      control->stats_handle = handle;
      control->host_interface = &g_module.g_awbAlgoInterface;
    }
    if (awb_interface_process(&stats, object->interfaceHandle, out.get(), 1) != 0) {
      result = ChiResultFailed;
    } else {
      // The host's outputs come from this second buffer, which request 21 fills, and not from the
      // one given to awb_interface_process.
      packed = std::make_unique<_awb_output_data>();
      std::memset(packed.get(), 0, sizeof(*packed));
      const uint32_t id = static_cast<uint32_t>(requestId);
      result = CamX::AWBSendSet(object, 21, &id, sizeof(id), 0, packed.get()) != 0 ? ChiResultFailed : ChiResultSuccess;
      // Skipped when packing failed, so the host's entries keep their old contents.
      if (result == ChiResultSuccess) CamX::GetAWBAlgoOutput(object, packed.get(), outputs);
      if (debugMode == 1) CamX::populateDevCamDebugMetaAWB(packed.get(), handle, requestId);
      if (debugMode == 2) {
        CamX::populateEXIFDebugMetaAWB(awb_interface_getEXIF_debug_data(object->interfaceHandle), handle, requestId);
      }
    }
  }
  // Reached on failed processing too, but not when the request id or the grid was missing. It must
  // run before AWBProcess replaces the grid pointer.
  if (CamX::shouldPopulateBgStats(handle, requestId) != 0) CamX::populateBgStats(object, handle, requestId);
  return result;
}

}  // namespace
