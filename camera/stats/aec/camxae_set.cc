// Set requests of the exposure plug-in: routing of the host's set list, the per-frame input-entry
// list of the core, the immediate parameters (operation mode, anti-banding, sensor information,
// frame-rate range, lock, manual control, role, peer and calibration data).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/camxae.h"
#include "camera/stats/aec/camxae_log.h"

namespace CamX {

namespace {

// The index counts 4-byte words, not bytes, and memcpy keeps the read valid when the host's buffer
// is not aligned. Nothing is bounds-checked here, so a caller compares entry->size first: reading
// word 10 needs 44 bytes.
uint32_t HostWord(const void* data, uint32_t index) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(data) + 4ull * index, sizeof(v));
  return v;
}

float HostFloat(const void* data, uint32_t index) {
  float v;
  std::memcpy(&v, static_cast<const uint8_t*>(data) + 4ull * index, sizeof(v));
  return v;
}

// Unlike the two readers above, the offset here is in bytes. The pointer is copied out with memcpy
// because it may sit at any alignment inside the host's record.
const void* HostPointer(const void* data, size_t offset) {
  const void* p;
  std::memcpy(&p, static_cast<const uint8_t*>(data) + offset, sizeof(p));
  return p;
}

// Returns 1 when the entry was stored and 0 when it was refused, the reverse of the host result
// codes. Callers therefore test for 0 and translate it.
int AddEntry(AECCustomData* instance, int32_t code, const void* payload, uint32_t size) {
  return aec_add_core_entry(code, size, payload, &instance->core_input.info);
}

// Touch ROI: {records, count}; a record is {left, top, width, height, weight}.
int SetTouchRoi(AECCustomData* instance, const ChiAlgoListEntry* entry) {
  q3a_core_roi_configuration_type roi;
  std::memset(&roi, 0, sizeof(roi));
  // The record is an 8-byte pointer followed by the count at word 2, hence 12 bytes. A shorter
  // entry is not refused: the zeroed structure is still added below, which replaces an earlier ROI
  // entry with one that has num_roi 0.
  if (entry->size >= 12) {
    const auto* records = static_cast<const uint8_t*>(HostPointer(entry->pData, 0));
    const uint32_t count = HostWord(entry->pData, 2);
    // A null record pointer counts as no regions, and at most ten records are read whatever count
    // the host sends.
    const uint32_t n = records != nullptr ? std::min<uint32_t>(count, 10) : 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* r = records + 20ull * i;
      const uint32_t left = HostWord(r, 0), top = HostWord(r, 1), width = HostWord(r, 2), height = HostWord(r, 3);
      // The host gives a corner and the core structure gets the centre. The halving is integer
      // division: left 100 and width 51 give x = 125, while dx keeps the full 51.
      roi.roi[i].x = static_cast<float>(left + width / 2);
      roi.roi[i].y = static_cast<float>(top + height / 2);
      roi.roi[i].dx = width;
      roi.roi[i].dy = height;
      roi.roi[i].weight = HostWord(r, 4);
    }
    roi.num_roi = static_cast<uint8_t>(n);
  }
  if (AddEntry(instance, AEC_INPUT_PARAM_ROI, &roi, sizeof(roi)) == 0) {
    AEC_SHELL_ERROR("Cannot set touch ROI AEC");
    return ChiResultInvalidPointer;
  }
  return ChiResultSuccess;
}

// Faces: {records, count}; a record is {x, y, width, height} normalised to the frame.
int SetFaces(AECCustomData* instance, const ChiAlgoListEntry* entry) {
  // The payload holds ten 20-byte face records in bytes 0 to 199, the face count at byte 200 and
  // the preview size at bytes 368 and 372. It starts zeroed, so unused records and the gap between
  // stay zero.
  uint8_t payload[kAecInputPayloadBytes] = {};
  const float w = static_cast<float>(instance->init_param.preview_width);
  const float h = static_cast<float>(instance->init_param.preview_height);
  uint32_t count = 0;
  float first[4] = {};
  if (entry->size >= 12) {
    const auto* records = static_cast<const uint8_t*>(HostPointer(entry->pData, 0));
    count = HostWord(entry->pData, 2);
    const uint32_t n = records != nullptr ? std::min<uint32_t>(count, 10) : 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* r = records + 16ull * i;
      // Horizontal values scale with the preview width and vertical ones with its height: x = 0.25
      // on a width of 1920 becomes 480. The preview size is the one AECSetSensorInfo stored last,
      // so faces are scaled by the old size until new sensor information arrives.
      const float face[5] = {HostFloat(r, 0) * w, HostFloat(r, 1) * h, HostFloat(r, 2) * w, HostFloat(r, 3) * h, 1.0f};
      std::memcpy(payload + 20 * i, face, sizeof(face));
      if (i == 0) std::memcpy(first, face, sizeof(first));
    }
    payload[200] = static_cast<uint8_t>(n);
  }
  std::memcpy(payload + 368, &instance->init_param.preview_width, 4);
  std::memcpy(payload + 372, &instance->init_param.preview_height, 4);
  AEC_SHELL_VERB("Face info: %d, (%d, %d), (%.2f, %.2f, %.2f, %.2f)", static_cast<int>(count),
                 static_cast<int>(instance->init_param.preview_width),
                 static_cast<int>(instance->init_param.preview_height), first[0], first[1], first[2], first[3]);
  if (AddEntry(instance, AEC_INPUT_PARAM_FD_ROI, payload, sizeof(payload)) == 0) {
    AEC_SHELL_ERROR("Cannot set face info to AEC");
    return ChiResultInvalidPointer;
  }
  return ChiResultSuccess;
}

// White balance: gains at words 1-3, colour temperature at word 4, second gains when word 5 is set.
int SetAwbInfo(AECCustomData* instance, const ChiAlgoListEntry* entry) {
  // Word 10 is the last one read, and it ends at byte 44. An entry that is too short adds nothing,
  // so the list keeps what it had.
  if (entry->size < 44) {
    AEC_SHELL_ERROR("Cannot set AWB info to AEC");
    return ChiResultInvalidPointer;
  }
  uint32_t payload[14] = {};
  const void* d = entry->pData;
  payload[0] = HostWord(d, 1);
  payload[1] = HostWord(d, 2);
  payload[2] = HostWord(d, 3);
  payload[6] = HostWord(d, 4);
  // The second gains do not keep the host's order: slots 4 and 5 take words 8 and 7 crosswise,
  // whereas the first gains are copied straight.
  if (HostWord(d, 5) != 0) {
    payload[3] = HostWord(d, 6);
    payload[4] = HostWord(d, 8);
    payload[5] = HostWord(d, 7);
    payload[7] = HostWord(d, 9);
    payload[8] = HostWord(d, 10);
  } else {
    // Without second gains the first set is repeated, so the core finds values in slots 3 to 5 in
    // both cases.
    payload[3] = payload[0];
    payload[4] = payload[1];
    payload[5] = payload[2];
    const float one = 1.0f;
    // The payload is an array of integers, so the float's bits are copied. A plain assignment
    // would store the integer 1, which reads back as a tiny float.
    std::memcpy(&payload[7], &one, 4);
    payload[8] = 0;
  }
  if (AddEntry(instance, AEC_INPUT_PARAM_AWB_PARM, payload, sizeof(payload)) == 0) {
    AEC_SHELL_ERROR("Cannot set AWB info to AEC");
    return ChiResultInvalidPointer;
  }
  return ChiResultSuccess;
}

// Gyro: flag, u16 sample count at byte 4, up to 32 samples per axis at bytes 8, 136 and 264.
constexpr uint32_t kGyroMaxSamples = 32;
// This comes to 392 bytes: an 8-byte header and three axes of 128 bytes. The full record is
// demanded even for a small sample count, because the axis offsets are fixed.
constexpr uint32_t kGyroRecordBytes = 8 + 3 * 4 * kGyroMaxSamples;
int SetGyro(AECCustomData* instance, const ChiAlgoListEntry* entry) {
  if (entry->size < kGyroRecordBytes) {
    AEC_SHELL_ERROR("Cannot set gyro info to AEC");
    return ChiResultInvalidPointer;
  }
  const auto* d = static_cast<const uint8_t*>(entry->pData);
  uint16_t count;
  std::memcpy(&count, d + 4, sizeof(count));
  // Returning here avoids the division by the count below and leaves an earlier gyro entry in the
  // list as it is.
  if (count == 0) {
    AEC_SHELL_INFO(" gyro sample is 0: do nothing");
    return ChiResultSuccess;
  }
  if (count > kGyroMaxSamples) count = kGyroMaxSamples;
  uint32_t payload[8] = {};
  payload[0] = HostWord(d, 0);
  for (uint32_t axis = 0; axis < 3; ++axis) {
    float mean = 0.0f;
    // Each axis is reduced to its mean by adding samples already divided by the count: with four
    // samples each adds a quarter of its value. Only the flag and the three means reach the core,
    // in words 0 to 3.
    for (uint32_t k = 0; k < count; ++k) mean += 1.0f / static_cast<float>(count) * HostFloat(d + 8 + 128 * axis, k);
    std::memcpy(&payload[1 + axis], &mean, 4);
  }
  if (AddEntry(instance, AEC_INPUT_PARAM_GYRO_INFO, payload, sizeof(payload)) == 0) {
    AEC_SHELL_ERROR("Cannot set gyro info to AEC");
    return ChiResultInvalidPointer;
  }
  return ChiResultSuccess;
}

}  // namespace

// With exact set, the whole source must fit, and a larger destination keeps its tail untouched.
// Without it, the destination must be filled completely and surplus source bytes are dropped: an
// 8-byte destination takes 8 bytes of a 12-byte source but refuses a 4-byte one. The result is the
// number of bytes copied, so 0 means refusal or nothing to copy.
uint32_t copyParam(void* dst, uint32_t dstSize, const void* src, uint32_t srcSize, bool exact) {
  if (dst == nullptr || src == nullptr) return 0;
  if (exact ? dstSize < srcSize : dstSize > srcSize) return 0;
  const uint32_t n = std::min(dstSize, srcSize);
  std::memcpy(dst, src, n);
  return n;
}

uint32_t copyData(void* dst, uint32_t dstSize, const void* src, uint32_t srcSize, bool exact) {
  return copyParam(dst, dstSize, src, srcSize, exact);
}

// The list is a chain of slot numbers: each code owns the slot of the same index, next names the
// following code in ascending order, and AEC_INPUT_PARAM_MAX marks the end. Adding a code that is
// already linked only replaces its payload. Returns 1 on success and 0 on bad arguments, in which
// case the list is unchanged.
int aec_add_core_entry(int32_t code, uint32_t size, const void* payload, aec_core_input_info_type* list) {
  if (list == nullptr || code < 0 || code >= AEC_INPUT_PARAM_MAX || size > kAecInputPayloadBytes ||
      (payload == nullptr && size != 0)) {
    AEC_SHELL_CORE_LOG(kAecLogError, "invalid input: entry_type: %d, entry_size: %d", static_cast<int>(code),
                       static_cast<int>(size));
    return 0;
  }
  const auto c = static_cast<uint8_t>(code);
  uint8_t h = list->first;
  if (h > AEC_INPUT_PARAM_MAX) h = AEC_INPUT_PARAM_MAX;  // a broken head reads as the empty list
  // An empty list has its head at AEC_INPUT_PARAM_MAX, above every valid code, so the first
  // insertion also takes this branch.
  if (c < h) {
    list->slots[c].next = h;
    list->first = c;
  } else if (c > h) {
    // The walk stops at the last linked code below c. With 2 linked to 5, adding 4 stops at 2,
    // points slot 4 at 5 and then slot 2 at 4. Since it moves only to codes below c, the index
    // stays in range.
    uint8_t at = h;
    // The list is sorted; a next code not above the current one ends the walk (a broken link).
    while (list->slots[at].next < c && list->slots[at].next > at) at = list->slots[at].next;
    if (list->slots[at].next != c) {
      const uint8_t next = list->slots[at].next;
      const uint8_t last = AEC_INPUT_PARAM_MAX;
      // A successor that does not ascend, or lies past the end marker, is replaced by the end
      // marker, so a damaged chain is cut here and not carried on.
      const uint8_t after = next > at && next <= last ? next : last;
      list->slots[c].next = after;
      list->slots[at].next = c;
    }
  }
  // Clearing the whole slot first keeps bytes of an earlier, longer payload from showing behind a
  // shorter one.
  std::memset(list->slots[c].payload, 0, kAecInputPayloadBytes);
  if (size != 0) std::memcpy(list->slots[c].payload, payload, size);
  return 1;
}

// Most types here only fill the core's input list. Type 2 is just stored in the instance, and type
// 30 goes to the core at once.
int AECSetCoreInputInfo(AECCustomData* instance, const ChiAlgoListEntry* entry) {
  if (instance == nullptr || entry == nullptr || entry->pData == nullptr || entry->size == 0) {
    return ChiResultInvalidPointer;
  }
  switch (entry->type) {
    case 2:
      if (entry->size >= 4) instance->chi_param_2 = HostWord(entry->pData, 0);
      return ChiResultSuccess;
    case 8: {
      // An entry too short for a mode gets the largest value, so it falls into the range check
      // below. It is logged and turned into mode 0, as an unknown mode is, and the request still
      // succeeds.
      uint32_t mode = entry->size >= 4 ? HostWord(entry->pData, 0) : ~0u;
      if (mode > 2) {
        AEC_SHELL_ERROR("Invalid parameter");
        mode = 0;
      }
      if (AddEntry(instance, AEC_INPUT_PARAM_LED_MODE, &mode, sizeof(mode)) == 0) {
        AEC_SHELL_ERROR("Can not added parameter into core info");
        return ChiResultInvalidPointer;
      }
      return ChiResultSuccess;
    }
    case 9: return SetTouchRoi(instance, entry);
    case 10: return SetFaces(instance, entry);
    case 11: return SetAwbInfo(instance, entry);
    case 12: return SetGyro(instance, entry);
    case 29: {
      // One byte is enough, and the size check at the top has already ruled out an empty entry.
      const uint8_t enable = *static_cast<const uint8_t*>(entry->pData);
      if (AddEntry(instance, AEC_INPUT_MOTION_TRACKING_ENABLE, &enable, 1) == 0) return ChiResultInvalidPointer;
      return ChiResultSuccess;
    }
    case 30: {
      if (entry->size < 28) {
        AEC_SHELL_ERROR("AECAlgoSetParamAFInfo null ptr");
        return ChiResultInvalidPointer;
      }
      const uint32_t fine = HostWord(entry->pData, 5);
      const float luma = HostFloat(entry->pData, 6);
      // Both values are sent even if the core refuses the first, and the first non-zero result is
      // returned. Here a refusal by the core reaches the host, whereas AECSetParamTransfer only
      // logs it.
      int result = AECSendCoreSet(instance, AEC_SET_AF_FINE_SEARCH, &fine, sizeof(fine));
      const int second = AECSendCoreSet(instance, AEC_SET_AF_LUMA, &luma, sizeof(luma));
      return result != 0 ? result : second;
    }
    // AECSetParam routes only the types handled above to this function, so this code is for direct
    // callers.
    default: return 2;
  }
}

// Both rates become fixed-point words with 8 fraction bits, but the fraction is dropped before the
// shift. Inputs of 29.97 and 15 give words[1] = 29 * 256 = 7424 and words[0] = 3840.
void AecFpsRangePayload(float a, float b, uint32_t words[2]) {
  // The host record carries the maximum first; the core reads word 1 as the maximum.
  auto q8 = [](float v) -> uint32_t {
    // Written as a negation so that NaN, which fails every comparison, also gives 0. Converting it
    // to an integer would be undefined.
    if (!(v > 0.0f)) return 0;
    // 16777215 is the largest whole number that still fits after a shift by 8 bits. Larger rates
    // are held at its result.
    if (v >= 16777215.0f) return 0xFFFFFF00u;
    return static_cast<uint32_t>(v) << 8;
  };
  words[0] = q8(b);
  words[1] = q8(a);
}

// Modes 1 and 2 are fixed choices. Modes 3 to 5 start with detection on and a fallback value,
// which the spectral reading may then override. Modes without a case give all zeros.
int AECAntiBanding(AECCustomData* instance, uint32_t mode) {
  uint32_t afd_on = 0, afd_result = 0, antibanding = 0;
  switch (mode) {
    case 1: afd_result = antibanding = 2; break;
    case 2: afd_result = antibanding = 1; break;
    case 3: afd_on = 1; afd_result = antibanding = 3; break;
    case 4: afd_on = 1; afd_result = antibanding = 2; break;
    case 5: afd_on = 1; afd_result = antibanding = 1; break;
    default: break;
  }
  if (mode >= 3 && mode <= 5) {
    int32_t frequency, confidence;
    std::memcpy(&frequency, instance->spectral + 36, 4);
    std::memcpy(&confidence, instance->spectral + 40, 4);
    const uint32_t position = instance->camera_role[4];
    // The confidence needed to trust the reading depends on the position from camera_role: above
    // 100 for positions 1 and 3, above 400 for the others.
    const int32_t minimum = (position == 1 || position == 3) ? 100 : 400;
    // A pair of zeros is treated as no reading, so the values chosen by the mode stand. Without
    // this test the zero confidence would reach the last branch and could switch detection off.
    if (frequency == 0 && confidence == 0) {
      AEC_SHELL_VERB("Spectral sensor not enabled");
    } else if (confidence > minimum) {
      // A frequency within 1 of 100 or 120 settles the choice and turns detection off: 99 at
      // confidence 450 gives result 2. Any other frequency keeps the mode's values. The
      // subtraction is done in 64 bits, so an extreme reading cannot overflow.
      if (std::llabs(static_cast<long long>(frequency) - 100) <= 1) {
        afd_on = 0;
        afd_result = antibanding = 2;
      } else if (std::llabs(static_cast<long long>(frequency) - 120) <= 1) {
        afd_on = 0;
        afd_result = antibanding = 1;
      }
    } else if (confidence <= 50 && instance->camera_role[1] == 0) {
      // A reading of 50 or less clears everything only when camera_role[1] is 0. Confidence from
      // 51 up to the minimum changes nothing.
      afd_on = afd_result = antibanding = 0;
    }
    AEC_SHELL_INFO("afd=%d, flk=(%d, %d),minConf=%d,final_result=%d,position=%d", static_cast<int>(mode),
                   static_cast<int>(frequency), static_cast<int>(confidence), static_cast<int>(minimum),
                   static_cast<int>(antibanding), static_cast<int>(position));
  }
  const uint32_t afd[3] = {afd_on, afd_result, 0};
  const uint32_t band[2] = {antibanding, 0};
  // Both entries are written on every call, including the all-zero case, so an earlier choice
  // cannot linger in the list.
  AddEntry(instance, AEC_INPUT_PARAM_AFD_PARM, afd, sizeof(afd));
  AddEntry(instance, AEC_INPUT_PARAM_ANTIBANDING, band, sizeof(band));
  return ChiResultSuccess;
}

// The order matters: the sensor block is filled first, then handed to the core in several set
// requests, and only then are the exposure parameters reloaded. The role data is read here, so
// type 18 has to arrive before type 17 to have an effect.
int AECSetSensorInfo(AECCustomData* instance, const StatsSensorInfo* info) {
  if (instance == nullptr || info == nullptr) return ChiResultInvalidPointer;
  _aec_sensor_info& s = instance->init_param.sensor_info;
  // Fields that are not assigned below become zero and do not keep values from the previous sensor
  // mode.
  std::memset(&s, 0, sizeof(s));
  s.current_fps = s.fps_q8 = s.snapshot_fps_q8 = s.video_fps_q8 = info->fps;
  s.max_fps_q8 = info->maxFps;
  s.lines_per_frame = s.snapshot_lines_per_frame = info->linesPerFrame;
  s.snapshot_max_line_count = s.max_line_count = info->maxLineCount;
  s.max_gain = info->maxGain;
  s.pixel_clock = info->pixelClock;
  s.pixel_clock_per_line = info->pixelClockPerLine;
  s.word12 = 1;
  s.sensor_width = info->sensorWidth;
  s.sensor_height = info->sensorHeight;
  // The same factor goes into both 16-bit halves: 2 becomes 0x00020002.
  s.binning = static_cast<uint32_t>(info->binning) | (static_cast<uint32_t>(info->binning) << 16);
  s.stats_bit_ratio = info->statsBitRatio;
  s.sensor_mode_flag = instance->camera_role[1] == 0 ? 1 : 0;

  AECSendCoreSet(instance, AEC_SET_INIT_SENSOR_INFO, &instance->init_param, sizeof(instance->init_param));
  const uint32_t zero = 0;
  AECSendCoreSet(instance, AEC_SET_INSTANT_AEC_TYPE, &zero, sizeof(zero));
  AECSendCoreSet(instance, AEC_SET_COPY_CHROMATIX_SENSOR, &instance->init_param, sizeof(instance->init_param));
  // A copy is used because the two changed fields are meant for this request alone; init_param
  // keeps its own values for later sends.
  _aec_set_parameter_init init = instance->init_param;
  init.init_aux_word = 1;
  init.led_est_when_locked = 0;
  AECSendCoreSet(instance, AEC_SET_INIT_CHROMATIX_SENSOR, &init, sizeof(init));
  const uint32_t current = 1000;
  AECSendCoreSet(instance, AEC_SET_MAX_FLASH_CURRENT, &current, sizeof(current));
  // The preview size is stored after the requests above, so they carried the earlier one. The
  // entry added next and later face requests use the new size.
  instance->init_param.preview_width = info->previewWidth;
  instance->init_param.preview_height = info->previewHeight;
  // The whole init_param is the payload, so it must not grow beyond kAecInputPayloadBytes or the
  // list refuses it.
  AddEntry(instance, AEC_INPUT_PARAM_UI_FRAME_DIM, &instance->init_param, sizeof(instance->init_param));
  if (instance->init_param.op_mode == 3) return ChiResultSuccess;
  // With a tuning key the exposure parameters are reloaded through the core's get side; without one the
  // host's order was wrong.
  if (instance->last_sensor_mode == kAecNoKey || instance->last_usecase == kAecNoKey) {
    AEC_SHELL_ERROR("Wrong initial sequence from HAL!");
    return ChiResultSuccess;
  }
  aec_get_param_query_t query{AEC_GET_RELOAD_EXPOSURE_PARAMS, 0};
  aec_get_param_output_t answer{};
  // The reload writes its result straight into the instance's core_output. If it fails, only a
  // warning is logged, because the sensor information itself has been taken.
  answer.reload_output = &instance->core_output;
  if (aec_get_param(instance->core, &query, &answer) != 0) {
    AEC_SHELL_CORE_LOG(kAecLogWarning, "AEC_GET_RELOAD_EXPOSURE_PARAMS failed");
  }
  return ChiResultSuccess;
}

// Host mode 0 maps to op_mode 1, and modes 1, 3 and 4 map to 2. Mode 2 leaves op_mode alone and
// only asks for the LED estimation.
int AECSetOperationMode(AECCustomData* instance, uint32_t mode) {
  AEC_SHELL_INFO("mode %d, no direct way to set mode in custom AE, wait until sensor info comes",
                 static_cast<int>(mode));
  switch (mode) {
    case 0: instance->init_param.op_mode = 1; break;
    case 1: {
      instance->init_param.op_mode = 2;
      // This needs the previous request's mode, which is why last_op_mode is updated only after
      // the switch. The sequence 2 then 1 resets the LED state and sets the flash current again.
      if (instance->last_op_mode == 2) {
        AECSendCoreSet(instance, AEC_SET_LED_RESET, nullptr, 0);
        const uint32_t current = 1000;
        AECSendCoreSet(instance, AEC_SET_MAX_FLASH_CURRENT, &current, sizeof(current));
      }
      break;
    }
    case 2: {
      const uint32_t one = 1;
      AECSendCoreSet(instance, AEC_SET_DO_LED_EST_FOR_AF, &one, sizeof(one));
      break;
    }
    case 3:
    case 4: instance->init_param.op_mode = 2; break;
    default: break;
  }
  instance->last_op_mode = mode;
  // Mode 0 is only stored, and the core learns of it with the next sensor information. Other modes
  // send the block at once.
  if (mode != 0) {
    AECSendCoreSet(instance, AEC_SET_INIT_SENSOR_INFO, &instance->init_param, sizeof(instance->init_param));
  }
  return 0;
}

// Fixed-size records are checked before they are read, and a short one returns
// ChiResultInvalidPointer. Cases that only store data return directly; those that send to the core
// leave its answer in core for the check at the end.
int AECSetParamTransfer(AECCustomData* instance, const ChiAlgoListEntry* entry) {
  if (instance == nullptr || entry == nullptr || entry->pData == nullptr || entry->size == 0) {
    return ChiResultInvalidPointer;
  }
  const void* d = entry->pData;
  const uint32_t size = entry->size;
  auto needs = [&](uint32_t bytes) {
    if (size >= bytes) return true;
    AEC_SHELL_ERROR("Set parameter type %u is %u bytes, %u expected", entry->type, size, bytes);
    return false;
  };
  int32_t core = 0;
  switch (entry->type) {
    case 0: {
      if (!needs(4)) return ChiResultInvalidPointer;
      const uint32_t mode = HostWord(d, 0);
      AEC_SHELL_VERB("Set Operation Mode %d", static_cast<int>(mode));
      AECSetOperationMode(instance, mode);
      instance->last_op_mode = mode;
      return ChiResultSuccess;
    }
    case 1:
      if (!needs(sizeof(ChiTuningRecord))) return ChiResultInvalidPointer;
      return AECLoadTuning(instance, static_cast<const ChiTuningRecord*>(d));
    case 3: {
      if (!needs(4)) return ChiResultInvalidPointer;
      const int32_t ev = static_cast<int32_t>(HostWord(d, 0));
      core = AECSendCoreSet(instance, AEC_SET_EV, &ev, sizeof(ev));
      break;
    }
    case 4:
      if (!needs(4)) return ChiResultInvalidPointer;
      return AECAntiBanding(instance, HostWord(d, 0));
    case 5:
      if (!needs(sizeof(instance->manual_ctrl))) return ChiResultInvalidPointer;
      // The record is only kept here, and no request goes to the core.
      std::memcpy(&instance->manual_ctrl, d, sizeof(instance->manual_ctrl));
      return ChiResultSuccess;
    case 6: {
      if (!needs(4)) return ChiResultInvalidPointer;
      // Only the value 1 locks; anything else unlocks.
      const uint32_t lock = HostWord(d, 0) == 1 ? 1 : 0;
      core = AECSendCoreSet(instance, AEC_SET_LOCK, &lock, sizeof(lock));
      break;
    }
    case 7: {
      if (!needs(8)) return ChiResultInvalidPointer;
      uint32_t words[2];
      AecFpsRangePayload(HostFloat(d, 0), HostFloat(d, 1), words);
      core = AECSendCoreSet(instance, AEC_SET_FPS_RANGE, words, sizeof(words));
      break;
    }
    case 13:
      if (!needs(sizeof(instance->chi_param_13))) return ChiResultInvalidPointer;
      std::memcpy(instance->chi_param_13, d, sizeof(instance->chi_param_13));
      return ChiResultSuccess;
    case 17:
      if (!needs(sizeof(StatsSensorInfo))) return ChiResultInvalidPointer;
      std::memcpy(instance->host_sensor_info, d, sizeof(instance->host_sensor_info));
      return AECSetSensorInfo(instance, static_cast<const StatsSensorInfo*>(d));
    case 18:
      if (!needs(sizeof(instance->camera_role))) return ChiResultInvalidPointer;
      // AECAntiBanding and AECSetSensorInfo read the role when they run, so a new role does not
      // alter what they have already sent.
      std::memcpy(instance->camera_role, d, sizeof(instance->camera_role));
      return ChiResultSuccess;
    case 23:
      if (!needs(sizeof(instance->chi_param_23))) return ChiResultInvalidPointer;
      std::memcpy(instance->chi_param_23, d, sizeof(instance->chi_param_23));
      return ChiResultSuccess;
    case 24:
      instance->chi_param_24 = *static_cast<const uint8_t*>(d);
      return ChiResultSuccess;
    case 25: {
      uint64_t peer = 0;
      // Passing false demands at least 8 bytes and ignores anything after them, so a longer record
      // still works and a shorter one is refused.
      if (copyParam(&peer, sizeof(peer), d, size, false) == 0) return ChiResultInvalidPointer;
      core = AECSendCoreSet(instance, AEC_SET_PEER_INFO, &peer, sizeof(peer));
      break;
    }
    case kChiAecSetLedCalibration: {
      if (!needs(4)) return ChiResultInvalidPointer;
      const uint32_t enable = HostWord(d, 0);
      core = AECSendCoreSet(instance, AEC_SET_LED_CAL, &enable, sizeof(enable));
      break;
    }
    case kChiAecSetSensorFlashMode: {
      if (!needs(4)) return ChiResultInvalidPointer;
      const uint32_t mode = HostWord(d, 0);
      core = AECSendCoreSet(instance, AEC_SET_SENSOR_FLASH_MODE, &mode, sizeof(mode));
      break;
    }
    case kChiAecSetVideoHdr: {
      if (!needs(4)) return ChiResultInvalidPointer;
      const uint32_t enable = HostWord(d, 0);
      core = AECSendCoreSet(instance, AEC_SET_VIDEO_HDR, &enable, sizeof(enable));
      break;
    }
    case 31:
      // The core copies the record at set time; the host pointer is not kept.
      if (!needs(sizeof(aec_calibration_data_t))) return ChiResultInvalidPointer;
      // The payload is the pointer itself, hence the address of d and the size of a pointer, not
      // of the record.
      core = AECSendCoreSet(instance, AEC_SET_CALIBRATION_DATA, &d, sizeof(d));
      break;
    // Types without a case are accepted silently, so a host that sends them sees no failure.
    default: return ChiResultSuccess;
  }
  // The core's refusal is logged; the host's request itself was taken.
  if (core != 0) {
    AEC_SHELL_WARN("Set parameter type %u refused by the core (%d)", entry->type, static_cast<int>(core));
  }
  return ChiResultSuccess;
}

}  // namespace CamX

int AECSetParam(ChiAECAlgorithm* algo, const ChiAlgoList* params) {
  if (algo == nullptr || params == nullptr) {
    AEC_SHELL_ERROR("Invalid parameter");
    return ChiResultInvalidPointer;
  }
  // The host's handle is the address of the instance, so the algorithm table has to remain at the
  // very start of AECCustomData.
  auto* instance = reinterpret_cast<CamX::AECCustomData*>(algo);
  int result = ChiResultSuccess;
  // A null entry array is read as an empty list, whatever count says, and gives success.
  const uint32_t count = params->pEntries != nullptr ? params->count : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ChiAlgoListEntry& e = params->pEntries[i];
    // Skipped entries leave result untouched: a failed entry followed by a skipped one still
    // returns the failure.
    if (e.pData == nullptr || e.size == 0) continue;
    const uint32_t t = e.type;
    if (t == 28 || t > CamX::kAecLastHostSetType) continue;
    int rc;
    if (t == 2 || (t >= 8 && t <= 12) || t == 29 || t == 30) {
      rc = CamX::AECSetCoreInputInfo(instance, &e);
    } else {
      rc = CamX::AECSetParamTransfer(instance, &e);
    }
    AEC_SHELL_VERB("pCurrentParam->setParamType=%d", static_cast<int>(t));
    // The last entry handled decides the result; a failure before it is logged.
    if (rc != ChiResultSuccess) AEC_SHELL_ERROR("Set parameter type %u failed (%d)", t, rc);
    result = rc;
  }
  return result;
}
