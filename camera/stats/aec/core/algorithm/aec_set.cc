/*
 * Applies settings to the exposure control state, _aec_internal_control, which the functions here
 * read and write. Single commands enter through aec_set_param, which switches on the command type
 * and returns 0 when it was applied. Batches of per-frame inputs enter through
 * aec_process_parse_input_info, which follows a list of slots in ascending code order and returns
 * 1 when it reaches the end. Both first let the frame-skip helpers compare the new values with the
 * stored ones, so that check has to run before anything is written. The small setters they call
 * store one setting each, and the metering setter points the weights at either tuned or built-in
 * 16x16 tables.
 */
#include "camera/stats/aec/core/algorithm/aec_test.h"
#include "camera/stats/aec/core/algorithm/aec_led_calibration.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"

#include <cmath>
#include <cstring>

#include "camera/stats/aec/core/aec_core.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"

#define AEC_SET_LOG(mask, format, ...) AEC_CORE_LOG("aec_set", mask, format, ##__VA_ARGS__)

namespace {

// Indexed directly by command code, so the entries must stay in the order of the enum. The last
// entry is the name that out-of-range codes get.
const char* const kSetNames[] = {
    "AEC_SET_COPY_CHROMATIX_SENSOR", "AEC_SET_INIT_CHROMATIX_SENSOR", "AEC_SET_LED_RESET",
    "AEC_SET_PREPARE_FOR_SNAPSHOT", "AEC_SET_FORCE_LED_ESTIMATION", "AEC_SET_EZ_DISABLE", "AEC_SET_EZ_LOCK_OUTPUT",
    "AEC_SET_EZ_FORCE_EXP", "AEC_SET_EZ_FORCE_LINECOUNT", "AEC_SET_EZ_FORCE_GAIN", "AEC_SET_EZ_TEST_ENABLE",
    "AEC_SET_EZ_TEST_ROI", "AEC_SET_EZ_TEST_MOTION", "AEC_SET_EZ_FORCE_SNAP_EXP", "AEC_SET_EZ_FORCE_SNAP_LINECOUNT",
    "AEC_SET_EZ_FORCE_SNAP_GAIN", "AEC_SET_EZ_FORCE_DUAL_LED_IDX", "AEC_SET_EZ_TUNE_RUNNING", "AEC_SET_LOCK",
    "AEC_SET_LED_EST", "AEC_SET_INIT_SENSOR_INFO", "AEC_SET_ENABLE", "AEC_SET_VIDEO_HDR", "AEC_SET_SNAPSHOT_HDR",
    "AEC_SET_CAPTURE_MODE", "AEC_SET_DO_LED_EST_FOR_AF", "AEC_SET_PREPARE_FOR_LED_AF",
    "AEC_SET_PREP_FOR_SNAPSHOT_NOTIFY", "AEC_SET_PREP_FOR_SNAPSHOT_LEGACY", "AEC_SET_RESET_LED_EST",
    "AEC_SET_BRACKET", "AEC_SET_ENABLE_DEBUG_DATA", "AEC_SET_CLAMP_SNAP_LC_FOR_MIN_FPS", "AEC_SET_DEBUG_DATA_LEVEL",
    "AEC_SET_FPS_RANGE", "AEC_SET_ADRC_ENABLE", "AEC_SET_INIT_EXPOSURE_INDEX", "AEC_SET_LONGSHOT_ENABLE",
    "AEC_SET_INSTANT_AEC_TYPE", "AEC_SET_DUAL_LED_CALIB_MODE", "AEC_SET_MAX_FLASH_CURRENT",
    "AEC_SET_CONFIG_AE_SCAN_TEST", "AEC_SET_LIGHT_SENSOR_INFO", "AEC_SET_IR_MODE", "AEC_SET_CONV_SPEED",
    "AEC_SET_ROLE_SWITCH", "AEC_SET_LED_CAL", "AEC_SET_SENSOR_FLASH_MODE", "AEC_SET_LED_FD_COMPLETED",
    "AEC_SET_AF_FINE_SEARCH", "AEC_SET_EXTERNAL_FLASH_MODE", "AEC_SET_EV", "AEC_SET_AF_LUMA", "AEC_SET_CAMERA_INFO",
    "AEC_SET_PEER_INFO", "AEC_SET_CALIBRATION_DATA", "AEC_SET_MAX",
};
// Catches an added or removed name at compile time. It compares counts, so two swapped names still
// pass.
static_assert(sizeof(kSetNames) / sizeof(kSetNames[0]) == AEC_SET_MAX + 1, "set names");

const char* const kInputNames[] = {
    "AEC_INPUT_PARAM_EXP_COMPENSATION", "AEC_INPUT_PARAM_UI_FRAME_DIM", "AEC_INPUT_PARAM_BRIGHTNESS_LVL",
    "AEC_INPUT_PARAM_HJR_AF", "AEC_INPUT_PARAM_METERING_MODE", "AEC_INPUT_PARAM_ISO_MODE",
    "AEC_INPUT_PARAM_ISO_VALUE", "AEC_INPUT_PARAM_MANUAL_EXP_TIME_MODE", "AEC_INPUT_PARAM_MANUAL_EXP_TIME",
    "AEC_INPUT_PARAM_ANTIBANDING", "AEC_INPUT_PARAM_ROI", "AEC_INPUT_PARAM_MTR_AREA", "AEC_INPUT_PARAM_FD_ROI",
    "AEC_INPUT_PARAM_ASD_PARM", "AEC_INPUT_PARAM_AFD_PARM", "AEC_INPUT_PARAM_AWB_PARM",
    "AEC_INPUT_PARAM_GYRO_INFO", "AEC_INPUT_PARAM_LED_MODE", "AEC_INPUT_PARAM_ZSL_OP", "AEC_INPUT_MANUAL_SKIP",
    "AEC_INPUT_MOTION_TRACKING_ENABLE", "AEC_INPUT_PARAM_MAX",
};
static_assert(sizeof(kInputNames) / sizeof(kInputNames[0]) == AEC_INPUT_PARAM_MAX + 1, "input names");

const char* const kGetNames[] = {
    "AEC_GET_EXPOSURE_PARAMS", "AEC_GET_META_INFO", "AEC_GET_REAL_GAIN_FROM_ISO", "AEC_GET_STATS_REQUIRED",
    "AEC_GET_UNIFIED_FLASH", "AEC_GET_RGN_SKIP_PATTERN", "AEC_GET_RELOAD_EXPOSURE_PARAMS", "AEC_GET_LED_CAL_CONFIG",
    "AEC_GET_PEER_INFO", "AEC_GET_MAX",
};
static_assert(sizeof(kGetNames) / sizeof(kGetNames[0]) == AEC_GET_MAX + 1, "get names");

// The parameter last is the index of the final entry as well as the limit: a negative code, or one
// at or above last, yields names[last], so a log line has a string to print whatever the code.
const char* NameOf(const char* const* names, int32_t last, int32_t code) {
  return (code < 0 || code >= last) ? names[last] : names[code];
}

// The built-in tables; the same table serves 4:3 and 16:9 grids.
struct BuiltinTables {
  // Row-major weights of a 16x16 grid, 256 cells, with cell (r, c) at r * 16 + c.
  float spot[256];
  float center[256];
  BuiltinTables() {
    // Integer weights with a peak of 76. The table is symmetric left to right but not top to
    // bottom: row 4 peaks at 24 while row 11, its mirror, peaks at 32, so one half cannot be
    // generated from the other.
    static constexpr uint8_t kN[16][16] = {
        {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
        {2, 2, 2, 2, 2, 3, 4, 4, 4, 4, 3, 2, 2, 2, 2, 2},
        {2, 2, 2, 3, 4, 4, 6, 8, 8, 6, 4, 4, 3, 2, 2, 2},
        {2, 2, 3, 4, 6, 8, 8, 12, 12, 8, 8, 6, 4, 3, 2, 2},
        {2, 2, 4, 8, 8, 12, 16, 24, 24, 16, 12, 8, 8, 4, 2, 2},
        {2, 3, 4, 8, 16, 24, 32, 48, 48, 32, 24, 16, 8, 4, 3, 2},
        {2, 4, 8, 12, 16, 32, 64, 68, 68, 64, 32, 16, 12, 8, 4, 2},
        {2, 4, 8, 16, 32, 48, 64, 76, 76, 64, 48, 32, 16, 8, 4, 2},
        {2, 4, 8, 16, 32, 48, 64, 76, 76, 64, 48, 32, 16, 8, 4, 2},
        {2, 4, 8, 12, 16, 32, 64, 68, 68, 64, 32, 16, 12, 8, 4, 2},
        {2, 3, 4, 8, 16, 32, 48, 64, 64, 48, 32, 16, 8, 4, 3, 2},
        {2, 2, 4, 8, 16, 16, 24, 32, 32, 24, 16, 16, 8, 4, 2, 2},
        {2, 2, 4, 6, 8, 12, 16, 16, 16, 16, 12, 8, 6, 4, 2, 2},
        {2, 2, 2, 3, 4, 8, 12, 16, 16, 12, 8, 4, 3, 2, 2, 2},
        {2, 2, 2, 2, 3, 4, 6, 8, 8, 6, 4, 3, 2, 2, 2, 2},
        {2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2},
    };
    // N / 76 as stored, to five decimals.
    static constexpr struct {
      uint8_t n;
      float value;
    } kValues[] = {{2, 0.02632f},  {3, 0.03947f},  {4, 0.05263f},  {6, 0.07895f},  {8, 0.10526f},
                   {12, 0.15789f}, {16, 0.21053f}, {24, 0.31579f}, {32, 0.42105f}, {48, 0.63158f},
                   {64, 0.84211f}, {68, 0.89474f}, {76, 1.0f}};
    for (int r = 0; r < 16; ++r) {
      for (int c = 0; c < 16; ++c) {
        // The four middle cells, indices 119, 120, 135 and 136, share the whole weight at 2.4
        // each; the other 252 cells are zero.
        spot[r * 16 + c] = (r == 7 || r == 8) && (c == 7 || c == 8) ? 2.4f : 0.0f;
        // The rounded decimals are looked up rather than divided out, so 48 gives exactly the
        // stored 0.63158f. An integer in kN without an entry in kValues would silently keep this
        // 0, so a new weight needs a new entry.
        float v = 0.0f;
        for (const auto& e : kValues) {
          if (e.n == kN[r][c]) v = e.value;
        }
        center[r * 16 + c] = v;
      }
    }
  }
};

const BuiltinTables& Builtin() {
  // Built on the first call and kept until the program ends, so metering_weights may point into it
  // without owning anything.
  static const BuiltinTables tables;
  return tables;
}

// Reads 32-bit word number word of a payload, so word 33 starts at byte 132. The copy avoids
// alignment and aliasing trouble with a byte buffer. There is no bounds check: the caller must
// pick a word that lies inside the payload.
uint32_t Word(const void* payload, size_t word) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(payload) + 4 * word, sizeof(v));
  return v;
}

float FloatWord(const void* payload, size_t word) {
  float v;
  std::memcpy(&v, static_cast<const uint8_t*>(payload) + 4 * word, sizeof(v));
  return v;
}

// A tuning-tool force: its enable (payload word 0) and its value (word 1, a float or a count).
template <typename Value>
void SetForce(const aec_core_set_param_type& param, uint32_t* enable, Value* value) {
  *enable = param.u.words[0];
  // The copy below moves one 32-bit word whatever Value is, so a wider or narrower target field is
  // rejected at compile time.
  static_assert(sizeof(Value) == 4, "a force value is one word");
  std::memcpy(value, &param.u.words[1], sizeof(Value));
}

// The sensor set-up of AEC_SET_INIT_SENSOR_INFO.
void SetSensorInfo(_aec_internal_control* aec, const _aec_set_parameter_init& init) {
  const _aec_sensor_info& s = init.sensor_info;
  const uint16_t binning = static_cast<uint16_t>(s.binning & 0xFFFFu);
  aec->op_mode = init.op_mode;
  switch (aec->op_mode) {
    case 2:
      aec->sensor.preview_fps_q8 = s.fps_q8;
      aec->sensor.preview_lines_per_frame = s.lines_per_frame;
      aec->sensor.snapshot_lines_per_frame = s.lines_per_frame;
      // Mode 2 takes the snapshot rate from the sensor's maximum rate, whereas mode 4 below takes
      // it from fps_q8, the same source as its preview rate.
      aec->sensor.snapshot_fps_q8 = s.max_fps_q8;
      aec->sensor.max_fps_q8 = s.max_fps_q8;
      aec->sensor.snapshot_max_line_count = s.max_line_count;
      aec->sensor.preview_max_line_count = s.max_line_count;
      aec->sensor.preview_binning = binning;
      break;
    case 4:
      aec->sensor.video_fps_q8 = s.video_fps_q8;
      aec->sensor.snapshot_fps_q8 = s.fps_q8;
      aec->sensor.preview_fps_q8 = s.fps_q8;
      aec->sensor.preview_lines_per_frame = s.lines_per_frame;
      aec->sensor.snapshot_lines_per_frame = s.lines_per_frame;
      aec->sensor.max_fps_q8 = s.max_fps_q8;
      aec->sensor.preview_max_line_count = s.max_line_count;
      aec->sensor.snapshot_max_line_count = s.max_line_count;
      aec->sensor.preview_binning = binning;
      break;
    // Mode 3 reads the separate snapshot_ fields of the input and stores the binning under
    // snapshot_binning, not preview_binning.
    case 3:
      aec->sensor.snapshot_lines_per_frame = s.snapshot_lines_per_frame;
      aec->sensor.snapshot_max_line_count = s.snapshot_max_line_count;
      aec->sensor.snapshot_fps_q8 = s.snapshot_fps_q8;
      aec->sensor.snapshot_binning = binning;
      break;
    // Another op_mode is still stored, but no rate, frame length or line limit changes.
    default:
      break;
  }
  aec->sensor.max_gain = s.max_gain;
  aec->sensor.current_fps = s.current_fps;
  aec->sensor.pixel_clock = s.pixel_clock;
  aec->sensor.pixel_clock_per_line = s.pixel_clock_per_line;
  aec->sensor.height = s.sensor_height;
  aec->sensor.width = s.sensor_width;
  aec->sensor.mode_flag = s.sensor_mode_flag;
  // The log of the squared ratio is twice the log of the ratio: a ratio of 4 gives log2(16) = 4,
  // and a ratio of 1 gives 0.
  aec->sensor.stats_bit_depth_log2 = std::log2(s.stats_bit_ratio * s.stats_bit_ratio);
  aec->sensor.svhdr_line_limit = s.svhdr_line_limit;
  aec->svhdr_min_line_count = s.svhdr_min_line_count;
  aec->sensor.svhdr_limit_b = s.svhdr_limit_b;
  aec->sensor.svhdr_limit_c = s.svhdr_limit_c;
  aec->svhdr_max_line_count = s.svhdr_max_line_count;
  AEC_SET_LOG(kAecLogTrace, "SHDR LIMITS:%d %d (%d %d) (%d %d)", static_cast<int>(aec->sensor.svhdr_line_limit),
              static_cast<int>(s.svhdr_line_limit_2), static_cast<int>(aec->svhdr_min_line_count),
              static_cast<int>(aec->sensor.svhdr_limit_c), static_cast<int>(aec->sensor.svhdr_limit_b),
              static_cast<int>(aec->svhdr_max_line_count));
  // A zero here is reported and nothing more: the values above are already stored and the caller
  // gets no status.
  if (aec->sensor.current_fps == 0 || aec->sensor.pixel_clock == 0 || aec->sensor.pixel_clock_per_line == 0 ||
      aec->sensor.height == 0 || aec->sensor.width == 0) {
    AEC_SET_LOG(kAecLogError, "Aec_Error: Sensor Config input is wrong");
  }
  AEC_SET_LOG(kAecLogTrace,
              "AEDBG:opMd=%d,FPS(P,S,V)=(%f,%f,%f),LPF(P,S)=(%d,%d),MaxLC(P,S)=(%d,%d),"
              "Sensor(clk,CPL,W,H,Bining)=(%d,%d,%d,%d,%d)",
              static_cast<int>(aec->op_mode), aec->sensor.preview_fps_q8 / 256.0,
              aec->sensor.snapshot_fps_q8 / 256.0, aec->sensor.video_fps_q8 / 256.0,
              static_cast<int>(aec->sensor.preview_lines_per_frame),
              static_cast<int>(aec->sensor.snapshot_lines_per_frame),
              static_cast<int>(aec->sensor.preview_max_line_count),
              static_cast<int>(aec->sensor.snapshot_max_line_count), static_cast<int>(aec->sensor.pixel_clock),
              static_cast<int>(aec->sensor.pixel_clock_per_line), static_cast<int>(aec->sensor.width),
              static_cast<int>(aec->sensor.height), static_cast<int>(aec->sensor.preview_binning));
}

void SetConvergenceSpeed(_aec_internal_control* aec, float speed) {
  // Cleared before the value is looked at, so both 0 and an invalid speed leave the override off.
  // The last valid speed stays in conv_speed_override_val but has no enable beside it.
  aec->conv_speed_override = 0;
  AEC_SET_LOG(kAecLogTrace, "Convergence speed sent from app %f ", speed);
  if (speed == 0.0f) {
    AEC_SET_LOG(kAecLogTrace, "Manual Convergence is Disabled");
  } else if (speed >= 0.0f && speed <= 1.0f) {
    aec->conv_speed_override = 1;
    aec->conv_speed_override_val = speed;
  } else {
    AEC_SET_LOG(kAecLogError, "Invalid convergence value");
  }
}

}  // namespace

const char* aec_set_convert_set_param_string(int32_t code) { return NameOf(kSetNames, AEC_SET_MAX, code); }
const char* aec_set_convert_set_input_param_string(int32_t code) {
  return NameOf(kInputNames, AEC_INPUT_PARAM_MAX, code);
}
const char* aec_get_convert_get_param_string(int32_t code) { return NameOf(kGetNames, AEC_GET_MAX, code); }

// Returns 256 floats with static lifetime; the caller must not free them.
const float* aec_set_builtin_spot_table() { return Builtin().spot; }
const float* aec_set_builtin_center_table() { return Builtin().center; }

void aec_set_reset_dynamic_frame_skip(_aec_internal_control* aec) {
  aec->dfs.skip_count = 0;
  aec->dfs.settle_count = 0;
}

namespace {
// Lets the two checks below return early when there is nothing to cancel: enable must be exactly 1
// and some skip must still be pending.
bool FrameSkipActive(const _aec_internal_control* aec) { return aec->dfs.enable == 1 && aec->dfs.skip_count != 0; }
void CancelFrameSkip(_aec_internal_control* aec) {
  aec_set_reset_dynamic_frame_skip(aec);
  AEC_SET_LOG(kAecLogTrace, "Reset skip for new event");
}
}  // namespace

// Cancels a running frame skip when a command brings a new situation. It compares the payload with
// the values stored in aec, so it must run before aec_set_param writes them; afterwards the two
// would match and the change would go unseen.
void aec_set_reset_dynamic_frame_skip_for_set_param(_aec_internal_control* aec, const aec_core_set_param_type* param) {
  if (!FrameSkipActive(aec)) return;
  bool reset = false;
  switch (param->type) {
    // These commands cancel the skip whatever their payload holds.
    case AEC_SET_INIT_CHROMATIX_SENSOR:
    case AEC_SET_LED_RESET:
    case AEC_SET_PREPARE_FOR_SNAPSHOT:
    case AEC_SET_FORCE_LED_ESTIMATION:
    case AEC_SET_INIT_SENSOR_INFO:
    case AEC_SET_DO_LED_EST_FOR_AF:
    case AEC_SET_PREPARE_FOR_LED_AF:
    case AEC_SET_PREP_FOR_SNAPSHOT_NOTIFY:
    case AEC_SET_RESET_LED_EST:
      reset = true;
      break;
    // From here on, commands count only when they change something: sending the same lock value
    // again leaves the skip running.
    case AEC_SET_LOCK:
      reset = param->u.u32 != aec->lock.user;
      break;
    case AEC_SET_CLAMP_SNAP_LC_FOR_MIN_FPS:
      reset = param->u.u32 != aec->clamp_snap_lc_for_min_fps;
      break;
    case AEC_SET_FPS_RANGE:
      // Word 0 is the minimum rate and word 1 the maximum, the same layout aec_set_param unpacks
      // for aec_set_fps_range.
      reset = param->u.words[1] != aec->max_fps_q8 || param->u.words[0] != aec->min_fps_q8;
      break;
    default:
      break;
  }
  if (reset) CancelFrameSkip(aec);
}

// Makes the same check for a list of inputs. It is a read-only walk over the slots, run before
// aec_process_parse_input_info applies them, and the first slot with a changed value ends it.
void aec_set_reset_dynamic_frame_skip_for_input_info(_aec_internal_control* aec, const aec_core_input_info_type* info) {
  if (!FrameSkipActive(aec) || info == nullptr) return;
  int code = info->first;
  int steps = 0;
  // The step count bounds the walk in addition to the ascending-code test at the bottom, and an
  // out-of-range code simply ends it without an error.
  while (code < AEC_INPUT_PARAM_MAX && steps++ < AEC_INPUT_PARAM_MAX) {
    const aec_core_input_slot& slot = info->slots[code];
    const uint8_t* p = slot.payload;
    bool is_new = false;
    switch (code) {
      case AEC_INPUT_PARAM_BRIGHTNESS_LVL: is_new = Word(p, 0) != aec->brightness_level; break;
      case AEC_INPUT_PARAM_METERING_MODE:
        is_new = static_cast<int32_t>(Word(p, 0)) != aec->metering_mode;
        break;
      case AEC_INPUT_PARAM_ISO_MODE: is_new = Word(p, 0) != aec->iso_mode; break;
      case AEC_INPUT_PARAM_ISO_VALUE: is_new = Word(p, 0) != aec->iso_value; break;
      case AEC_INPUT_PARAM_MANUAL_EXP_TIME_MODE: is_new = Word(p, 0) != aec->manual_exp_time_mode; break;
      case AEC_INPUT_PARAM_MANUAL_EXP_TIME: is_new = FloatWord(p, 0) != aec->manual_exp_time; break;
      case AEC_INPUT_PARAM_ANTIBANDING:
        is_new = Word(p, 0) != aec->antibanding || Word(p, 1) != aec->antibanding_fps_policy;
        break;
      // A region counts as new even when it equals the current one, since it is not compared with
      // the stored region.
      case AEC_INPUT_PARAM_ROI: is_new = true; break;
      case AEC_INPUT_PARAM_AFD_PARM:
        // Words 1 and 2 are compared with the antibanding fields, not with afd, because this slot
        // writes those same fields when it is applied.
        is_new = Word(p, 0) != aec->afd.enable || Word(p, 1) != aec->antibanding ||
                 Word(p, 2) != aec->antibanding_fps_policy;
        break;
      default: break;
    }
    if (is_new) {
      CancelFrameSkip(aec);
      return;
    }
    if (slot.next <= code) return;  // not a list sorted by code: the walk itself refuses it
    code = slot.next;
  }
}

// Takes the first region of the list. It returns 1 on every path, so a refused point does not stop
// the input walk that called it.
int32_t aec_set_roi(_aec_internal_control* aec, const q3a_core_roi_configuration_type* roi) {
  if (roi == nullptr || roi->num_roi == 0) {
    // A null or empty list switches the region off; its last coordinates and the updated flag are
    // left alone.
    aec->roi.enable = 0;
    return 1;
  }
  const float x = roi->roi[0].x;
  const float y = roi->roi[0].y;
  const int32_t width = static_cast<int32_t>(aec->preview_width);
  const uint32_t height = aec->preview_height;
  // The point must lie inside the preview, with the far edges excluded: for a width of 1920, x =
  // 1919.5 passes and x = 1920 does not. A NaN fails the comparisons too. Until a preview size has
  // been stored, no point can pass.
  if (width > 0 && height != 0 && x >= 0.0f && x < static_cast<float>(width) && y >= 0.0f &&
      y < static_cast<float>(height)) {
    aec->roi.x = x;
    aec->roi.y = y;
    aec->roi.dx = roi->roi[0].dx;
    aec->roi.dy = roi->roi[0].dy;
    aec->roi.enable = 1;
    aec->roi.updated = 1;
    AEC_SET_LOG(kAecLogTrace, "roi point (%f, %f), enable %d", x, y, static_cast<int>(aec->roi.enable));
  } else {
    // On refusal the earlier region stays as it was, including its enable flag.
    AEC_SET_LOG(kAecLogWarning, "WARNING: Invalid ROI setting, preview size (%d, %d), ROI point (%f, %f)",
                static_cast<int>(aec->preview_width), static_cast<int>(aec->preview_height), x, y);
  }
  return 1;
}

// Records the mode and chooses the weight table for it. Modes of 7 and above return -1 with
// nothing changed; a negative mode is stored and falls through to the null table.
int32_t aec_set_exp_metering_mode(_aec_internal_control* aec, int32_t mode) {
  if (mode >= 7) {
    AEC_SET_LOG(kAecLogError, "Aec_Error: Aec metering modes > max set from HAL ");
    return -1;
  }
  aec->metering_mode = mode;
  // With a fixed target the requested mode is replaced by 2, in the stored field as well as in the
  // choice below.
  if (aec->fixed_target_mode != 0) {
    mode = 2;
    aec->metering_mode = 2;
  }
  const uint64_t w = aec->preview_width;
  const uint64_t h = aec->preview_height;
  AEC_SET_LOG(kAecLogTrace, "preview width %d, preview height %d", static_cast<int>(w), static_cast<int>(h));
  // Tests for 4:3 or 16:9 by cross-multiplying, which needs no rounding: 640x480 gives 1920 on
  // both sides, 1920x1080 gives 17280. The 64-bit operands keep the products from overflowing, and
  // the zero tests matter because 0x0 would otherwise match.
  const bool known_aspect = w != 0 && h != 0 && (w * 3 == h * 4 || w * 9 == h * 16);
  // The tables have 256 entries, one per region. With any other grid size the weights are cleared
  // so that none is read with the wrong layout.
  if (aec->stats.num_regions != 256) {
    aec->metering_weights = nullptr;
    return 1;
  }
  switch (mode) {
    case 1: aec->metering_weights = aec->metering.center_table; break;
    case 2: aec->metering_weights = aec->metering.spot_table; break;
    // Modes 5 and 6 prefer the built-in tables when the preview has a known aspect and otherwise
    // use the tuned table of modes 2 and 1. The size used is the one stored at this moment; within
    // one input list the frame dimensions have a lower code than the metering mode, so they are
    // applied first.
    case 5: aec->metering_weights = known_aspect ? Builtin().spot : aec->metering.spot_table; break;
    case 6: aec->metering_weights = known_aspect ? Builtin().center : aec->metering.center_table; break;
    default: aec->metering_weights = nullptr; break;
  }
  return 1;
}

int32_t aec_set_antibanding(_aec_internal_control* aec, uint32_t mode, uint32_t sub_mode) {
  if (mode >= 4) return -1;
  aec->antibanding = mode;
  // 7680 is 30 frames per second in Q8. At or below that rate the requested sub_mode is dropped
  // and 1 is stored: a request of 2 stays 2 at 15360 but becomes 1 at 7680.
  aec->antibanding_fps_policy = aec->max_fps_q8 > 7680 ? sub_mode : 1;
  return 1;
}

// Derives a second exposure from the current one with half the lines and twice the gain, without
// touching the current one. Unlike most setters here, it returns 0.
int32_t aec_set_hjr(_aec_internal_control* aec) {
  aec->hjr.line_count = aec->line_count;
  aec->hjr.gain = aec->gain;
  // Lines times gain stays the same for an even count: 40 lines at gain 1.5 become 20 lines at
  // gain 3.0, both 60. Below 20 lines the pair is copied unchanged.
  if (aec->hjr.line_count >= 20) {
    aec->hjr.gain *= 2.0f;
    aec->hjr.line_count /= 2;
  }
  return 0;
}

// Starts an LED estimation or records that none is needed. Either outcome returns 1, so the caller
// learns which one it was from led_state and prep_no_led, not from the result.
int32_t aec_set_flash_prepare_snapshot(_aec_internal_control* aec, uint32_t force) {
  // Dropped before the lock query below, so that the query sees lock.af already at 0.
  aec->lock.af = 0;
  // A lock wins even over force, unless est_when_locked is 1. This path leaves before
  // af_est_request is cleared, so a pending request survives it.
  if (aec_process_is_locked(aec) != 0 && aec->flash.est_when_locked != 1) {
    aec->flash.prep_no_led = 1;
    AEC_SET_LOG(kAecLogTrace, "Prepare snapshot called with AEC lock, hence LED is not set ");
    return 1;
  }
  bool start = false;
  // The three reasons have the same effect and differ only in the log text; the first one that
  // holds is reported.
  if (force != 0) {
    AEC_SET_LOG(kAecLogTrace, "Force start estimation");
    start = true;
  } else if (aec->flash.af_est_request != 0) {
    AEC_SET_LOG(kAecLogTrace, "Start estimation for LED AF");
    start = true;
  } else if (aec->flash.snapshot_led_needed != 0) {
    AEC_SET_LOG(kAecLogTrace, "Start estimation for snapshot");
    start = true;
  }
  // The request is used up here whether or not an estimation starts, so it cannot trigger a second
  // one.
  aec->flash.af_est_request = 0;
  if (start) {
    // The state is stored before led_state changes to 1 and before the frame, skip and settle
    // counters restart from zero for the new estimation.
    aec_process_led_store_estimation(aec, Q3A_LED_OFF);
    aec->flash.led_state = 1;
    aec->proc_frame_count = 0;
    aec->led_skip_cnt = 0;
    aec->luma_settled_cnt = 0;
    AEC_SET_LOG(kAecLogTrace, "Prepare snapshot with LED estimation");
  } else {
    aec->flash.prep_no_led = 1;
    AEC_SET_LOG(kAecLogTrace, "Prepare snapshot called, but LED is not required. ");
  }
  return 1;
}

// Ends an LED estimation and brings the exposure back. Without a valid estimation it does nothing
// and still returns 1, so repeated calls are harmless to the counters.
int32_t aec_set_led_reset(_aec_internal_control* aec) {
  if (aec->flash.est_valid != 1) return 1;
  // The restore runs first, while est_records and est_valid still hold the estimation; the lines
  // below wipe them.
  aec_process_led_restore_exp(aec);
  std::memset(aec->flash.est_records, 0, sizeof(aec->flash.est_records));
  // This also drops a limit set earlier through AEC_SET_MAX_FLASH_CURRENT, which has to be sent
  // again if it is still wanted.
  aec->flash.max_current = 0;
  aec->flash.est_valid = 0;
  aec->snap.flash_used = 0;
  aec->flash.ready_cnt = 5;
  aec->flash.reset_hold_count = 3;
  return 1;
}

// Maps a switch onto the level field that aec_set_metadata_level also writes: 1 becomes level 2,
// and any other value becomes 0. Whichever of the two is called last decides the level.
void set_aec_debug_data_enable(_aec_internal_control* aec, int32_t enable) {
  if (aec == nullptr) return;
  aec->debug_data_level = enable == 1 ? 2 : 0;
}

// Success is 0 here and a null aec gives 3, unlike the setters that return 1 for success;
// aec_set_param compares with 0 for this reason.
int32_t aec_set_metadata_level(_aec_internal_control* aec, uint32_t level) {
  if (aec == nullptr) {
    AEC_SET_LOG(kAecLogError, "invalid input: %p", static_cast<void*>(aec));
    return 3;
  }
  aec->debug_data_level = level;
  AEC_SET_LOG(kAecLogTrace, "Setting metadata level:%d", static_cast<int>(level));
  return 0;
}

int32_t aec_set_ir_mode_type(_aec_internal_control* aec, int32_t mode) {
  if (aec == nullptr || aec->ir_ctrl.tuning == nullptr) return 0;
  // The first word of the tuning block is its enable. Unless it is exactly 1 the mode is left
  // alone, and the copy reads it without assuming the block's type or alignment.
  uint32_t enable;
  std::memcpy(&enable, aec->ir_ctrl.tuning, sizeof(enable));
  if (enable != 1) return 0;
  if (mode < 0 || mode >= 3) {
    AEC_SET_LOG(kAecLogError, "invalid IR mode %d, mode %d kept", static_cast<int>(mode), static_cast<int>(aec->ir_mode));
    return 0;
  }
  aec->ir_mode = static_cast<uint32_t>(mode);
  return 1;
}

// Turns the stored level into a modifier around the neutral level 3. With tol_pct = 2.5 the step
// is 5, so level 5 gives 10, level 3 gives 0 and level 1 gives -10. It reads tol_pct at the time
// of the call, so a changed tolerance takes effect when this runs again.
void aec_set_brightness(_aec_internal_control* aec) {
  const float step = 2.0f * aec->tol_pct;
  // The level is unsigned; widening it to a signed 64-bit value before subtracting makes level 0
  // come out as -3 instead of wrapping to a huge number.
  aec->brightness_modifier = step * static_cast<float>(static_cast<int64_t>(aec->brightness_level) - 3);
  AEC_SET_LOG(kAecLogTrace, "step = %f, brightness_modifier = %f", step, aec->brightness_modifier);
}

int32_t aec_set_brightness_level(_aec_internal_control* aec, uint32_t level) {
  aec->brightness_level = level;
  aec_set_brightness(aec);
  AEC_SET_LOG(kAecLogTrace, "brightness level = %d", static_cast<int>(level));
  return 1;
}

int32_t aec_set_iso_mode(_aec_internal_control* aec, uint32_t mode) {
  aec->iso_mode = mode;
  AEC_SET_LOG(kAecLogTrace, "ISO mode = %d", static_cast<int>(mode));
  return 1;
}

// Converts each requested EV step into an exposure ratio through the table prepared in aec->ev. It
// accepts 1 to 5 entries and returns 1 once all of them have been looked up.
int32_t aec_set_calculate_exp_bracketing(_aec_internal_control* aec, const aec_bracket_t* bracket) {
  aec->bracket.count = bracket->count;
  if (bracket->count == 0) {
    AEC_SET_LOG(kAecLogError, "Aec_Error: String passed from HAL is null");
    return 0;
  }
  if (bracket->count > 5) {
    AEC_SET_LOG(kAecLogError, "Aec_Error: Bracketing entries input = %d exceeds the max supported = %d ",
                static_cast<int>(bracket->count), 5);
    return 0;
  }
  // The limits are whole EVs scaled to steps. With min_num -2, max_num 2 and 6 steps per EV the
  // range is -12 to 12.
  const int32_t minimum = static_cast<int32_t>(aec->ev.min_num) * aec->ev.steps_per_ev;
  const int32_t maximum = static_cast<int32_t>(aec->ev.max_num) * aec->ev.steps_per_ev;
  constexpr int32_t kTableSize = static_cast<int32_t>(sizeof(aec->ev.bracket_table) / sizeof(float));
  for (int i = 0; i < bracket->count; ++i) {
    int32_t step = bracket->steps[i];
    if (step < minimum) step = minimum;
    if (step > maximum) step = maximum;
    // Table entry 0 belongs to the lowest step. In the range -12 to 12, step 3 reads entry 15,
    // while step 20 is first clamped to 12 and reads entry 24.
    const int32_t at = step - minimum;
    // The EV range comes from the tuning: a range wider than the table is refused, not read past.
    if (at < 0 || at >= kTableSize) {
      AEC_SET_LOG(kAecLogError, "Aec_Error: Bracketing step %d outside the EV table", static_cast<int>(step));
      // Ratios written for earlier entries stay in place when a later one is refused.
      return 0;
    }
    aec->bracket.ratio[i] = aec->ev.bracket_table[at];
  }
  return 1;
}

// Applies one command. The active member of the payload union depends on the type, so each case
// must read the member its sender filled in. The result is 0 for applied and 1 for refused, the
// reverse of the input parser, which is why cases that call a setter compare its result before
// storing applied.
int32_t aec_set_param(_aec_internal_control* aec, const aec_core_set_param_type* param) {
  if (aec == nullptr || param == nullptr) return 1;
  // A local object, so it stays in existence until the function returns and covers the entire
  // update.
  const AecCoreBusyMark busy(aec);
  aec_set_reset_dynamic_frame_skip_for_set_param(aec, param);
  AEC_SET_LOG(kAecLogTrace, "AEC_EVENT: %s", aec_set_convert_set_param_string(static_cast<int32_t>(param->type)));
  bool applied = true;
  const auto& u = param->u;
  switch (param->type) {
    case AEC_SET_LED_RESET:
      AEC_SET_LOG(kAecLogTrace, "AEDBG:AEC_SET_LED_RESET");
      aec_set_led_reset(aec);
      // The longshot state is cleared even when aec_set_led_reset found no valid estimation and
      // changed nothing.
      aec->lock.longshot = 0;
      aec->longshot.state = 0;
      break;
    case AEC_SET_PREPARE_FOR_SNAPSHOT:
      AEC_SET_LOG(kAecLogTrace, "AEDBG:AEC_SET_PREPARE_FOR_SNAPSHOT");
      // This only raises a request flag; AEC_SET_FORCE_LED_ESTIMATION below starts the estimation
      // directly. A payload other than 1 is accepted and ignored.
      if (u.u8 == 1) aec->flash.prepare_snapshot_req = 1;
      break;
    case AEC_SET_FORCE_LED_ESTIMATION:
      if (u.u8 == 1) applied = aec_set_flash_prepare_snapshot(aec, 1) == 1;
      break;
    // Writes the same field as AEC_SET_LOCK, but without looking at led_state and without updating
    // luma_settled.
    case AEC_SET_EZ_DISABLE: aec->lock.user = u.u32; break;
    case AEC_SET_EZ_LOCK_OUTPUT: aec->ez.lock_output = u.u32; break;
    case AEC_SET_EZ_FORCE_EXP:
      SetForce(*param, &aec->ez.force_exp_enable, &aec->ez.force_exp_value);
      break;
    case AEC_SET_EZ_FORCE_LINECOUNT:
      SetForce(*param, &aec->ez.force_linecount_enable, &aec->ez.force_linecount_value);
      break;
    case AEC_SET_EZ_FORCE_GAIN:
      SetForce(*param, &aec->ez.force_gain_enable, &aec->ez.force_gain_value);
      break;
    case AEC_SET_EZ_TEST_ENABLE: aec->ez.test_enable = u.u32; break;
    case AEC_SET_EZ_TEST_ROI: aec->ez.test_roi = u.u32; break;
    case AEC_SET_EZ_TEST_MOTION: aec->ez.test_motion = u.u32; break;
    case AEC_SET_EZ_FORCE_SNAP_EXP:
      SetForce(*param, &aec->ez.force_snap_exp_enable, &aec->ez.force_snap_exp_value);
      break;
    case AEC_SET_EZ_FORCE_SNAP_LINECOUNT:
      SetForce(*param, &aec->ez.force_snap_linecount_enable, &aec->ez.force_snap_linecount_value);
      break;
    case AEC_SET_EZ_FORCE_SNAP_GAIN:
      SetForce(*param, &aec->ez.force_snap_gain_enable, &aec->ez.force_snap_gain_value);
      break;
    case AEC_SET_EZ_FORCE_DUAL_LED_IDX: aec->ez.force_dual_led_idx = u.i8; break;
    case AEC_SET_EZ_TUNE_RUNNING: aec->ez.tune_running = u.u32; break;
    case AEC_SET_LOCK:
      // While led_state is 1 a lock request is stored as unlocked, since an estimation needs the
      // exposure free to move. luma_settled follows the stored value, not the requested one.
      aec->lock.user = aec->flash.led_state == 1 ? 0 : u.u32;
      aec->luma_settled = aec->lock.user != 0 ? 1 : 0;
      break;
    case AEC_SET_INIT_SENSOR_INFO: SetSensorInfo(aec, u.init); break;
    case AEC_SET_ENABLE:
      // The payload says enable and the field says disabled, hence the inversion. Enabling also
      // switches off the six forces so that none keeps overriding the exposure; their values
      // remain stored.
      aec->aec_disabled = u.u32 == 0 ? 1 : 0;
      if (aec->aec_disabled == 0) {
        aec->ez.force_exp_enable = 0;
        aec->ez.force_linecount_enable = 0;
        aec->ez.force_gain_enable = 0;
        aec->ez.force_snap_exp_enable = 0;
        aec->ez.force_snap_linecount_enable = 0;
        aec->ez.force_snap_gain_enable = 0;
      }
      break;
    case AEC_SET_VIDEO_HDR: aec->video_hdr = u.u32; break;
    case AEC_SET_SNAPSHOT_HDR:
      // All three HDR switches are cleared first, so at most one is on afterwards. A payload of 0,
      // or one outside 1 to 3, leaves HDR off.
      aec->sensor_hdr_enable = 0;
      aec->hdr_type1_enable = 0;
      aec->svhdr_ctrl.svhdr_enable = 0;
      if (u.u32 == 1) {
        aec->hdr_type1_enable = 1;
      } else if (u.u32 == 2) {
        aec->sensor_hdr_enable = 1;
        aec->drc_gain = 1.0f;
      } else if (u.u32 == 3) {
        aec->svhdr_ctrl.svhdr_enable = 1;
      }
      AEC_SET_LOG(kAecLogTrace, "HDR type : %d", static_cast<int>(u.u32));
      break;
    case AEC_SET_DO_LED_EST_FOR_AF:
      AEC_SET_LOG(kAecLogTrace, "AEDBG:AEC_SET_DO_LED_EST_FOR_AF,estAF=%d", static_cast<int>(u.u32));
      if (u.u32 == 1) {
        // Both flags are needed: the first asks for the preparation, and the second makes
        // aec_set_flash_prepare_snapshot start an estimation even if no snapshot needs the LED.
        aec->flash.prepare_snapshot_req = 1;
        aec->flash.af_est_request = 1;
      } else if (aec->longshot.state != 2) {
        aec_process_led_restore_exp(aec);
        aec->flash.led_state = 0;
        aec->lock.longshot = 0;
        aec->flash.prepare_snapshot_req = 0;
        aec->flash.af_est_request = 0;
        aec->flash.reset_hold_count = 3;
      }
      break;
    case AEC_SET_PREPARE_FOR_LED_AF:
      // Stores the state and restarts the counters as a flash preparation does, but leaves
      // led_state alone, so no estimation begins here. Any payload other than 1 restores the
      // exposure.
      if (u.u32 == 1) {
        aec_process_led_store_estimation(aec, Q3A_LED_OFF);
        aec->proc_frame_count = 0;
        aec->led_skip_cnt = 0;
        aec->luma_settled_cnt = 0;
      } else {
        aec_process_led_restore_exp(aec);
      }
      break;
    case AEC_SET_PREP_FOR_SNAPSHOT_NOTIFY:
      if (u.u8 == 1) aec->flash.prep_notify = 1;
      break;
    case AEC_SET_RESET_LED_EST:
      AEC_SET_LOG(kAecLogTrace, "AEDBG:AEC_SET_RESET_LED_EST");
      // Only marks the estimation invalid and drops the request; the exposure is not restored as
      // in AEC_SET_LED_RESET. After this, a later aec_set_led_reset returns early because
      // est_valid is no longer 1.
      aec->flash.est_valid = 0;
      aec->lock.longshot = 0;
      aec->flash.prepare_snapshot_req = 0;
      break;
    case AEC_SET_BRACKET: aec_set_calculate_exp_bracketing(aec, &u.bracket); break;
    case AEC_SET_ENABLE_DEBUG_DATA: set_aec_debug_data_enable(aec, u.i32); break;
    case AEC_SET_CLAMP_SNAP_LC_FOR_MIN_FPS: aec->clamp_snap_lc_for_min_fps = u.u32; break;
    case AEC_SET_DEBUG_DATA_LEVEL: applied = aec_set_metadata_level(aec, u.u32) == 0; break;
    case AEC_SET_ADRC_ENABLE:
      aec->adrc_feature_enable = u.u32;
      AEC_SET_LOG(kAecLogTrace, "AEC ADRC aec->adrc_feature_enable %d", static_cast<int>(aec->adrc_feature_enable));
      break;
    case AEC_SET_LONGSHOT_ENABLE:
      aec->longshot.enable = u.u32;
      // Runs after the new enable value is stored, because the call passes nothing but aec.
      aec_process_handle_longshot_state(aec);
      break;
    case AEC_SET_INSTANT_AEC_TYPE:
      // 2 starts the fast type and 1 the aggressive type, each with fresh counters. Neither turns
      // the other off; any other value turns both off.
      if (u.u32 == 2) {
        aec->fast_aec.enable = 1;
        aec->fast_aec.frame_count = 0;
        aec->fast_aec.skip_count = 0;
        aec->fast_aec.first_adjust = 1;
        aec->luma_settled = 0;
      } else if (u.u32 == 1) {
        aec->aggressive_aec.enable = 1;
        aec->aggressive_aec.frame_count = 0;
        aec->aggressive_switch_skip_cnt = 0;
        aec->aggressive_aec.first_frame = 1;
      } else {
        aec->fast_aec.enable = 0;
        aec->aggressive_aec.enable = 0;
      }
      // Must follow the branches above: the fast type clears luma_settled, and under a user lock
      // of 1 it has to read as settled.
      if (aec->lock.user == 1) aec->luma_settled = 1;
      AEC_SET_LOG(kAecLogTrace, "aec convergnece type  = %d", static_cast<int>(u.u32));
      break;
    case AEC_SET_DUAL_LED_CALIB_MODE:
      aec->dual_led_calib.enable = u.i8;
      aec->dual_led_calib.exp_index = u.words[1];
      AEC_SET_LOG(kAecLogTrace, "dual led calib: enable: %d, exp_index: %d",
                  static_cast<int>(aec->dual_led_calib.enable),
                  static_cast<int>(aec->dual_led_calib.exp_index));
      break;
    case AEC_SET_MAX_FLASH_CURRENT: aec->flash.max_current = u.u32; break;
    case AEC_SET_CONFIG_AE_SCAN_TEST:
      // The frequency word is taken first, so that the set-up of a new scan uses it.
      aec->ae_scan.param = u.words[1];
      // Repeating the current configuration updates the parameter without setting the scan up
      // again.
      if (u.words[0] != aec->ae_scan.config) {
        AEC_SET_LOG(kAecLogTrace, "[AE SCAN CONFIG]: Change in test config Old=%d New = %d",
                    static_cast<int>(aec->ae_scan.config), static_cast<int>(u.words[0]));
        aec_test_ae_scan_setup(aec, static_cast<int>(u.words[0]));
      }
      break;
    case AEC_SET_LIGHT_SENSOR_INFO:
      AEC_SET_LOG(kAecLogTrace, "Light Sensor Update Received lux %f", u.f32);
      // An infinite or NaN reading is logged and the last good lux is kept. The command still
      // counts as applied.
      if (std::isfinite(u.f32)) {
        aec->light_sensor_lux = u.f32;
      } else {
        AEC_SET_LOG(kAecLogError, "invalid light sensor lux, %f kept", static_cast<double>(aec->light_sensor_lux));
      }
      break;
    case AEC_SET_IR_MODE:
      AEC_SET_LOG(kAecLogTrace, "IR Mode Received lux %d", static_cast<int>(u.i32));
      aec_set_ir_mode_type(aec, u.i32);
      break;
    case AEC_SET_CONV_SPEED: SetConvergenceSpeed(aec, u.f32); break;
    // Follows the same rule as AEC_SET_LOCK: no lock is taken while led_state is 1.
    case AEC_SET_AF_FINE_SEARCH: aec->lock.af = aec->flash.led_state == 1 ? 0 : u.u32; break;
    case AEC_SET_EXTERNAL_FLASH_MODE:
      aec->external_flash_mode = u.u32;
      AEC_SET_LOG(kAecLogTrace, "AEC_SET_EXTERNAL_FLASH_MODE param->u.external_flash_mode= %d ",
                  static_cast<int>(u.u32));
      break;
    case AEC_SET_AF_LUMA:
      aec->af_luma = u.f32;
      AEC_SET_LOG(kAecLogTrace, "AEC_SET_AF_LUMA %f", u.f32);
      break;
    case AEC_SET_CAMERA_INFO:
      if (u.pointer == nullptr) {
        applied = false;
        break;
      }
      // The block is copied whole, so the caller must supply at least that many bytes and may
      // release them afterwards. A null pointer is refused with the old data and its valid flag
      // unchanged.
      std::memcpy(&aec->camera_info, u.pointer, sizeof(aec->camera_info));
      aec->camera_info_valid = 1;
      if (aec->camera_info.words[5] == 1) aec->camera_info_reset_word = 0;
      break;
    case AEC_SET_PEER_INFO:
      if (u.handle == 0) {
        applied = false;
        break;
      }
      // The handle itself is stored and nothing behind it is copied here; 0 is refused and leaves
      // the earlier handle in place.
      aec->peer_info = u.handle;
      break;
    case AEC_SET_CALIBRATION_DATA:
      if (u.pointer == nullptr) {
        applied = false;
        break;
      }
      std::memcpy(&aec->calibration_data, u.pointer, sizeof(aec->calibration_data));
      aec->calibration_data_valid = 1;
      break;
    case AEC_SET_COPY_CHROMATIX_SENSOR: applied = aec_set_copy_chromatix_sensor(aec, &u.init) == 1; break;
    case AEC_SET_INIT_CHROMATIX_SENSOR: applied = aec_set_init_chromatix_sensor(aec, &u.init) == 1; break;
    // The payload has the minimum in word 0 and the maximum in word 1, while the function takes
    // the maximum first, so the words are passed in reverse.
    case AEC_SET_FPS_RANGE: applied = aec_set_fps_range(aec, u.words[1], u.words[0]) == 1; break;
    case AEC_SET_INIT_EXPOSURE_INDEX:
      applied = aec_set_init_exposure_index(aec, u.i32) == 1;
      break;
    case AEC_SET_ROLE_SWITCH: {
      _aec_role_switch_params_t params;
      // Copied out of the raw bytes into a properly typed local, so the setter gets an aligned
      // structure.
      std::memcpy(&params, u.raw, sizeof(params));
      applied = aec_set_role_switch(aec, &params) == 1;
      break;
    }
    case AEC_SET_EV: applied = aec_set_exposure_compensation(aec, u.i32, 0) == 1; break;
    case AEC_SET_LED_CAL:
      if (u.u32 != 0) {
        aec_led_cal_init(aec);
      } else {
        aec_led_cal_deinit(aec);
      }
      break;
    case AEC_SET_SENSOR_FLASH_MODE: aec_led_cal_set_flash_mode(aec, u.u32); break;
    case AEC_SET_LED_FD_COMPLETED:
      AEC_SET_LOG(kAecLogTrace, "led_fd received completed event");
      aec_process_led_fd_update(aec);
      break;
    // Refused by design.
    case AEC_SET_LED_EST:
    case AEC_SET_CAPTURE_MODE:
    case AEC_SET_PREP_FOR_SNAPSHOT_LEGACY:
    default:
      applied = false;
      break;
  }
  return applied ? 0 : 1;
}

// Walks the slot array as a linked list: the code is the index, next is the following index, and
// AEC_INPUT_PARAM_MAX ends it. It returns 1 for a full walk, 0 for null arguments or a broken
// list, and otherwise the status of the setter that failed. Slots applied before a failure stay
// applied.
int32_t aec_process_parse_input_info(_aec_internal_control* aec, const aec_core_input_info_type* info) {
  if (aec == nullptr || info == nullptr) return 0;
  // Runs over the whole list before any slot is applied, since it compares the slots with the
  // values still stored.
  aec_set_reset_dynamic_frame_skip_for_input_info(aec, info);
  int32_t status = 1;
  int code = info->first;
  // An empty list starts at the end code and returns 1 straight away.
  while (code != AEC_INPUT_PARAM_MAX) {
    AEC_SET_LOG(kAecLogTrace, "AEC_EVENT: %s", aec_set_convert_set_input_param_string(code));
    if (code > AEC_INPUT_PARAM_MAX) {
      // No slot of this code: the list cannot be followed further.
      AEC_SET_LOG(kAecLogError, "AEC error: invalid param type: %d", code);
      return 0;
    }
    const aec_core_input_slot& slot = info->slots[code];
    const uint8_t* p = slot.payload;
    switch (code) {
      case AEC_INPUT_PARAM_UI_FRAME_DIM:
        aec->preview_width = Word(p, 33);
        aec->preview_height = Word(p, 34);
        AEC_SET_LOG(kAecLogTrace, "Updated aec preview_width to %d and preview_height to %d",
                    static_cast<int>(aec->preview_width), static_cast<int>(aec->preview_height));
        break;
      case AEC_INPUT_PARAM_BRIGHTNESS_LVL: status = aec_set_brightness_level(aec, Word(p, 0)); break;
      case AEC_INPUT_PARAM_METERING_MODE:
        status = aec_set_exp_metering_mode(aec, static_cast<int32_t>(Word(p, 0)));
        break;
      case AEC_INPUT_PARAM_ISO_MODE: status = aec_set_iso_mode(aec, Word(p, 0)); break;
      case AEC_INPUT_PARAM_HJR_AF: status = aec_set_hjr_af(aec, Word(p, 0)); break;
      case AEC_INPUT_PARAM_ISO_VALUE: status = aec_set_iso_value(aec, Word(p, 0)); break;
      case AEC_INPUT_PARAM_MANUAL_EXP_TIME_MODE: aec->manual_exp_time_mode = Word(p, 0); break;
      case AEC_INPUT_PARAM_MANUAL_EXP_TIME: aec->manual_exp_time = FloatWord(p, 0); break;
      case AEC_INPUT_PARAM_ANTIBANDING:
        // Under a user lock the walk ends here with the status so far, so slots with higher codes
        // are not applied either.
        if (aec->lock.user != 0) return status;
        status = aec_set_antibanding(aec, Word(p, 0), Word(p, 1));
        break;
      case AEC_INPUT_PARAM_ROI:
        // During led_state 1 a new region is skipped and the walk goes on. Otherwise the touch
        // skip count restarts at 5, whether or not aec_set_roi then accepts the point.
        if (aec->flash.led_state != 1) {
          aec->touch_ev.skip_count = 5;
          q3a_core_roi_configuration_type roi;
          std::memcpy(&roi, p, sizeof(roi));
          status = aec_set_roi(aec, &roi);
        }
        break;
      case AEC_INPUT_PARAM_MTR_AREA: std::memcpy(aec->mtr_area, p, sizeof(aec->mtr_area)); break;
      case AEC_INPUT_PARAM_FD_ROI: std::memcpy(&aec->fd_roi, p, sizeof(aec->fd_roi)); break;
      case AEC_INPUT_PARAM_ASD_PARM:
        // Words 1, 5 and 7 are not read; the field names carry the payload word numbers.
        aec->asd.word0 = Word(p, 0);
        aec->asd.word2 = Word(p, 2);
        aec->asd.word3 = Word(p, 3);
        aec->asd.word4 = Word(p, 4);
        aec->asd.word8 = Word(p, 8);
        aec->asd.word6 = Word(p, 6);
        break;
      case AEC_INPUT_PARAM_AFD_PARM:
        if (aec->lock.user != 0) return status;
        aec->afd.enable = Word(p, 0);
        // Shares its fields with the antibanding slot and applies the same 30 frames per second
        // rule to the policy. This slot has the higher code, so its values win when both are in
        // one list.
        aec->antibanding = Word(p, 1);
        aec->antibanding_fps_policy = aec->max_fps_q8 > 7680 ? Word(p, 2) : 1;
        break;
      case AEC_INPUT_PARAM_AWB_PARM:
        // Words 0 to 2 fill the first set of gains and words 3 to 5 the second; word 6 is skipped.
        for (int i = 0; i < 3; ++i) {
          aec->awb_gains[i] = FloatWord(p, i);
          aec->awb_gains2[i] = FloatWord(p, 3 + i);
        }
        aec->awb_info.dual_led_flux_gain = FloatWord(p, 7);
        aec->awb_info.decision = Word(p, 8);
        // Called after the gains and the decision are stored, because it receives nothing but aec.
        aec_adjust_luma_weight(aec);
        break;
      case AEC_INPUT_PARAM_GYRO_INFO: std::memcpy(&aec->gyro, p, sizeof(aec->gyro)); break;
      case AEC_INPUT_PARAM_LED_MODE: {
        const uint32_t mode = Word(p, 0);
        // An estimation made under one LED mode is not valid for another, so a change of mode
        // drops it, along with the note that the flash was used.
        if (mode != aec->flash.led_mode) {
          aec->flash.est_valid = 0;
          aec->snap.flash_used = 0;
        }
        aec->flash.led_mode = mode;
        // Covers mode 0 sent again: the mode has not changed, so the test above leaves the
        // estimation alone, yet one may have become valid since.
        if (mode == 0 && aec->flash.est_valid != 0) {
          AEC_SET_LOG(kAecLogTrace, "LED off, reset led estimation.");
          aec->flash.est_valid = 0;
          aec->snap.flash_used = 0;
        }
        break;
      }
      // Any nonzero request becomes 1, but only in op_mode 2; in other modes it is stored as 0.
      // The check uses the op_mode of this moment and is not repeated if the mode changes later.
      case AEC_INPUT_PARAM_ZSL_OP: aec->zsl_op = (Word(p, 0) != 0 && aec->op_mode == 2) ? 1 : 0; break;
      case AEC_INPUT_MANUAL_SKIP: aec->manual_skip = Word(p, 0); break;
      // This payload is a single byte, so it is not read through Word.
      case AEC_INPUT_MOTION_TRACKING_ENABLE: aec->motion_tracking_enable = p[0]; break;
      default:
        AEC_SET_LOG(kAecLogError, "AEC error: invalid param type: %d", code);
        break;
    }
    // Cases that do not assign status leave it at 1, so only a setter's own failure stops the
    // walk.
    if (status != 1) return status;
    // Requiring each link to go up bounds the walk by the number of codes: a slot 4 that links to
    // 4 or 2 is refused here, after its own value was applied. A link beyond the end code passes
    // this test and is caught at the top of the loop.
    if (slot.next <= code) {
      // The list is kept sorted by code; a link back would never end.
      AEC_SET_LOG(kAecLogError, "AEC error: invalid param type: %d", static_cast<int>(slot.next));
      return 0;
    }
    code = slot.next;
  }
  return status;
}
