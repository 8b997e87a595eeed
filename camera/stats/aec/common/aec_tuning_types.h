// The exposure tuning adapter: the in-memory form of a chromatix blob's exposure section (16928
// bytes, 25 sub-structures in a fixed order), with the section's framing and group offsets, and
// the plug-in group after it. The plug-in fills both (parse_AEC_chromatix,
// parse_AEC_extension_groups), the core copies them and distributes them.
#ifndef CAMERA_STATS_AEC_COMMON_AEC_TUNING_TYPES_H_
#define CAMERA_STATS_AEC_COMMON_AEC_TUNING_TYPES_H_

#include <cstddef>
#include <cstdint>

// Lux-trigger zone bounds.
struct aec_lux_trigger_adapter {
  int32_t start;
  int32_t end;
};

constexpr size_t kAecExpTableEntries = 700;
struct aec_exposure_entry_t {
  uint16_t gain_q8;
  uint16_t reserved2;
  uint32_t line_count;
};
static_assert(sizeof(aec_exposure_entry_t) == 8, "exposure entry");

struct aec_ev_tuning_t {
  uint16_t steps_per_ev;
  int16_t min_num;
  int16_t max_num;
  uint16_t reserved6;
  float table[49];
  float bracket_table[49];
};
static_assert(sizeof(aec_ev_tuning_t) == 400, "EV block");

constexpr size_t kAecTuningCopyBytes = 16928;

// Framing of the section inside the chromatix blob. The section's own layout ends at byte 14382
// (kAecTuningLayoutBytes): a blob must hold at least that much (kAecTuningBlobMinBytes). After it a
// blob may carry the groups the layout has no place for: the IR-mode and sensor-HDR groups
// (aec_section::kIrMode, kShdrMode), then the plug-in group (aec_section::kPluginTuning), up to
// kAecTuningExtendedBytes; each is read only when the blob is long enough to hold it.
constexpr size_t kAecTuningSectionOffset = 34504;
constexpr size_t kAecTuningLayoutBytes = 14382;
constexpr size_t kAecTuningBlobMinBytes = kAecTuningSectionOffset + kAecTuningLayoutBytes;  // 48886
static_assert(kAecTuningBlobMinBytes == 48886, "exposure section end");
constexpr size_t kAecTuningExtendedBytes = 17596;
constexpr size_t kAecTuningExtendedBlobBytes = kAecTuningSectionOffset + kAecTuningExtendedBytes;  // 52100

// The plug-in's tuning block: a word the core copies (`tuning_aux_word`), the adapter from byte
// kAecTuningAdapterOffset, the three blocks after it the core copies on (72, 56 and 72 bytes), then
// the plug-in group (`aec_plugin_tuning_adapter`) from kAecPluginTuningOffset.
constexpr size_t kAecTuningAdapterOffset = 27544;
constexpr size_t kAecTuningAuxBlockBytes = 72 + 56 + 72;
constexpr size_t kAecPluginTuningOffset = kAecTuningAdapterOffset + kAecTuningCopyBytes + kAecTuningAuxBlockBytes;

// Section offsets of the groups (from the start of the section).
namespace aec_section {
constexpr size_t kExposureTable = 2492;
constexpr size_t kExposureEntries = 2504;
constexpr size_t kMeteringRegion = 8104;
constexpr size_t kLumaTarget = 8236;
constexpr size_t kCenterTable = 8304;
constexpr size_t kSpotTable = 9328;
constexpr size_t kFastConv = 10352;
constexpr size_t kSlowConv = 10400;
constexpr size_t kFlash = 10532;
constexpr size_t kLedMatchTable = 10556;
constexpr size_t kLedMatchTableStride = 256;
constexpr size_t kTouch = 12584;
constexpr size_t kFace = 12612;
constexpr size_t kLumaWeight = 12680;
constexpr size_t kExtremeColor = 12912;
constexpr size_t kHdrIndoor = 13128;
constexpr size_t kHistogram = 13204;
constexpr size_t kHistZones = 13260;
constexpr size_t kHistAux = 14036;
constexpr size_t kHdr = 14132;
constexpr size_t kHistScalars = 14148;
constexpr size_t kLedFd = 14200;
constexpr size_t kMotion = 14340;
constexpr size_t kMotionTail = 14372;
// The groups the section's own layout has no place for, after its end (4-byte aligned), each stored
// in the adapter's own layout: the IR-mode group (2396 bytes) and the sensor-HDR group (664 bytes).
constexpr size_t kIrMode = 14384;
constexpr size_t kShdrMode = 16780;
// The plug-in group (152 bytes, `aec_plugin_tuning_adapter`), after the sensor-HDR group, in its own
// layout: the core tunings the section's layout names no place for.
constexpr size_t kPluginTuning = 17444;
}  // namespace aec_section

constexpr size_t kAecLedTables = 6;
constexpr size_t kAecLedEntries = 16;
constexpr size_t kAecEvTableEntries = 49;
constexpr size_t kAecLumaTargetZones = 6;

// Start-up convergence tuning, kept as it is by the core.
struct aec_fast_aec_tuning_t {
  int32_t start_index;
  int32_t startup_skip;
  int32_t skip;
  int32_t min_settled_frames;
  uint32_t use_digital_gain;
};
struct aec_aggressive_aec_tuning_t {
  uint32_t startup_skip;
  uint32_t skip;
  float luma_tol_perc;
  uint32_t max_frames_conv;
  uint32_t min_settled_frames;
  uint32_t min_awb_settle_count;
};

// 1. Generic tuning (628 bytes).
struct aec_generic_tuning_adapter {
  uint32_t start_exp_index;
  uint16_t tol_legacy;
  uint16_t reserved6;
  uint32_t tol_by_pct;
  float tol_pct;
  uint32_t stream_on_skip_cnt;
  float startup_conv_speed;
  float conv_index_gain;
  float iso100_gain;
  uint32_t manual_iso_antibanding_enable;
  uint32_t iso_quantization_enable;
  float max_exp_time;
  uint32_t luma_target_default;
  uint16_t subsampling_factor;
  uint16_t reserved50;
  uint32_t ev_comp_ref_enable;
  uint32_t ev_comp_offset_enable;
  float ev_comp_ref_sensitivity;
  aec_ev_tuning_t ev;
  struct {
    float weights[3];
    uint32_t wb_adjust_enable;
    float ref_gains[3];
  } luma_weight_tuning;
  aec_fast_aec_tuning_t fast_aec;
  struct {
    uint32_t enable;
    float params[10];
    float last_param;
  } lls;
  float generic_tail_a;
  float generic_tail_b;
  int32_t generic_tail_c;
  uint32_t warm_start_enable;
  float warm_start_range;
  aec_aggressive_aec_tuning_t aggressive_aec;
  uint32_t generic_tail_d;
  float lux_index_filter_factor;
  int32_t rgn_skip_pattern;
  int16_t generic_tail_f;
  uint16_t reserved618;
  int32_t generic_tail_g;
  float generic_tail_h;
};
static_assert(sizeof(aec_generic_tuning_adapter) == 628, "generic tuning");
static_assert(offsetof(aec_generic_tuning_adapter, ev) == 64, "generic tuning");
static_assert(offsetof(aec_generic_tuning_adapter, fast_aec) == 492, "generic tuning");
static_assert(offsetof(aec_generic_tuning_adapter, lls) == 512, "generic tuning");
static_assert(offsetof(aec_generic_tuning_adapter, lux_index_filter_factor) == 608, "generic tuning");

// 2. Dynamic frame skip (four words).
struct aec_dynamic_frame_skip {
  uint32_t enable;
  uint32_t min_fps;
  uint32_t max_skip;
  uint32_t exp_range_thresh;
};

// 5. Exposure table (5612 bytes).
struct exposure_table_adapter {
  uint16_t num_entries;
  uint16_t reserved2;
  uint32_t ext_enable;
  uint16_t ev_max_index;
  uint16_t fix_fps_index;
  aec_exposure_entry_t entries[kAecExpTableEntries];
};
static_assert(sizeof(exposure_table_adapter) == 5612, "exposure table");

struct metering_region_adapter {
  uint32_t word0;
  uint32_t word1;
  uint8_t byte8;
  uint8_t reserved9[3];
  uint8_t block[120];
};
static_assert(sizeof(metering_region_adapter) == 132, "metering region");

struct luma_target_adapter {
  uint32_t count;
  aec_lux_trigger_adapter triggers[5];
  uint32_t targets[kAecLumaTargetZones];
};
static_assert(sizeof(luma_target_adapter) == 68, "luma target");

// 10. Fast convergence: the section's third, fourth and fifth words come in the order 5, 3, 4.
struct aec_fast_conv_adapter {
  uint32_t enable;
  float f[4];
  int32_t last;
};
static_assert(sizeof(aec_fast_conv_adapter) == 24, "fast convergence");

struct aec_slow_conv_adapter {
  uint32_t w[2];
  float speed;
  uint32_t w12;
  float f16[3];
  uint32_t w28;
  float f32_;
  float blended[5];
  float f56;
  int32_t i60;
  float f64[2];
  float f72[8];
};
static_assert(sizeof(aec_slow_conv_adapter) == 104, "slow convergence");
static_assert(offsetof(aec_slow_conv_adapter, speed) == 8, "the speed is the third word");

// One LED mix entry: the two LED currents, the colour point of the mix and its flux, then three floats
// the exposure core does not read.
struct aec_led_match_entry {
  uint16_t led1_current;
  uint16_t led2_current;
  float ref_x;
  float ref_y;
  float flux;
  uint8_t reserved16[12];
};
using LED_mix_adapter = aec_led_match_entry;

// The lux-dependent flash luma target: below the trigger's start the first target, above its end the
// second, linear between.
struct aec_flash_target_adapter {
  uint32_t enable;
  aec_lux_trigger_adapter trigger;
  uint32_t targets[2];
  uint32_t reserved;
};
static_assert(sizeof(aec_flash_target_adapter) == 24, "flash target");
static_assert(sizeof(aec_led_match_entry) == 28, "LED match entry");

struct aec_flash_tuning_adapter {
  uint32_t led_low_lux_idx;   // at or below: the LED stops being needed
  uint32_t led_high_lux_idx;  // at or above: the LED becomes needed
  uint32_t flash_follows_snapshot_decision;
  uint32_t flux_check_enable;  // the fourth word; never set by the parse
  // Whether LED calibration checks the measured ratios against `rg_range`/`bg_range`; no place in the
  // section as parsed (off from a blob).
  uint32_t cal_validate_enable;
  // The flash tuning's debug switch and its two values, reported in the debug record's LED block; in
  // words the parse does not fill, so off from a blob until a tuning load places them.
  uint32_t debug_enable;
  float debug_value_a;
  float debug_value_b;
  uint32_t dual_led_enable;
  float locus_slope;
  uint16_t led_power_size;  // power levels (at most 6)
  uint16_t led_mix_size;    // mix entries per power level (at most 16)
  aec_led_match_entry led_match_table[kAecLedTables][kAecLedEntries];
  // LED calibration (the mix table's entries `ref_x`, `ref_y` are its R/G and B/G): the points to
  // calibrate, the allowed factor ranges of the measured ratios over the table's, the exposure index
  // of each point, the largest relative difference of two samples, the good samples to average and
  // the frames per flash attempt.
  uint16_t cal_num;
  struct {
    uint16_t pow_idx;
    uint16_t mix_idx;
  } cal_points[12];
  uint16_t reserved2782;
  uint32_t use_tuned_flux;
  struct {
    float low;
    float high;
  } rg_range[12], bg_range[12];
  aec_flash_target_adapter flash_target;
  uint32_t cal_exp_index[12];
  float max_sample_diff;
  uint16_t samples_needed;
  uint16_t frames_per_try;
  uint32_t bias_exp_enable;
  float bias_exp_strength;
  uint32_t bias_awb_enable;
  float bias_awb_strength;
  uint32_t w3076[2];
  // The LED convergence of the pre-flash: the first seven words of the 40-byte block at section 12444
  // (bright-cell luma threshold and margin, bright saturation threshold and margin, the luma limit of a
  // bright region, the step limit, the speed), as the block stores them; then 12 bytes not named.
  struct {
    uint32_t bright_luma;
    int32_t luma_margin;
    float bright_sat;
    float sat_margin;
    int32_t luma_limit;
    int32_t step_limit;
    float speed;
  } led_conv;
  uint8_t b3112[12];
  uint8_t b3124[24];
  float preview_flux;  // section 12508
  float high_flux;     // section 12512
  uint32_t hybrid_enable;      // section 12516
  uint32_t w3160;              // section 12520
  int32_t hybrid_max_adjust;  // section 492
  int32_t hybrid_luma_ref;    // section 496
  float f3172;         // section 500
  int32_t k_adj_enable;         // section 12524
  int32_t speckle_enable;       // section 12528
  float k_top_percentile;       // section 12532
  float sat_prevent_strength;   // section 12536
  float speckle_sat_start;      // section 12540
  float speckle_sat_end;        // section 12544
  int32_t sat_luma_thresh;      // section 12548
  float sat_thresh;             // section 12552
  float max_sat_ratio;          // section 12556
  float k_cap_percentile;       // section 12560
  int32_t min_region_luma;      // section 12564
  float k_cap_floor;            // section 12568: 0.0 becomes 1.0
  float blend_ratio_low;        // section 12572
  float blend_ratio_high;       // section 12576
  float f3232;                  // section 12580
};
static_assert(sizeof(aec_flash_tuning_adapter) == 3236, "flash tuning");
static_assert(offsetof(aec_flash_tuning_adapter, led_match_table) == 44, "LED match table");
static_assert(offsetof(aec_flash_tuning_adapter, preview_flux) == 3148, "flash tuning");

struct aec_touch_adapter {
  uint32_t enable;
  float f[4];
  int32_t i20;
  int32_t i24;
  int16_t i28;
  uint16_t reserved30;
  float f32_[2];
};
static_assert(sizeof(aec_touch_adapter) == 40, "touch");

struct aec_face_priority_adapter {
  uint32_t enable;
  float f4;
  float f8[7];
  int32_t i36;
  float f40[4];
  float f56;  // the value of f4 again
  float f60[3];
};
static_assert(sizeof(aec_face_priority_adapter) == 72, "face priority");

struct aec_led_fd_adapter {
  int32_t enable;
  int32_t low_lux_idx;   // LED face detection: at or below, no longer needed
  int32_t high_lux_idx;  // at or above, needed
  float weight_large;    // face weights for large and small faces
  float weight_small;
  float size_large;      // face size ratios bounding the weight ramp
  float size_small;
  int8_t i28;
  uint8_t reserved29[3];
  int32_t face_flash_target;
  float blend_size_high;  // [0, 1], at least blend_size_low: face sizes bounding the flash-index blend
  float blend_size_low;   // [0, 1]
};
static_assert(sizeof(aec_led_fd_adapter) == 44, "LED-FD");

struct aec_luma_weight_record_48 {
  uint32_t w[2];
  uint8_t triggers[40];
  uint8_t table[48];
  float f[2];
};
struct aec_luma_weight_record_72 {
  uint32_t w[2];
  uint8_t triggers[40];
  uint8_t table[72];
  float f[2];
};
struct luma_weight_adapter {
  aec_luma_weight_record_48 first;
  aec_luma_weight_record_72 second;
};
static_assert(sizeof(luma_weight_adapter) == 232, "luma weight");

// Extreme-colour detector tuning: lux zones with a target ratio per zone for red, green and blue,
// the colour thresholds with their relative tolerances, the region-luma limits and the count fractions.
struct aec_extreme_color_adapter {
  uint32_t enable;
  uint32_t num_zones;  // at most 6
  aec_lux_trigger_adapter lux_trigger[5];
  float adj_ratio[6][3];  // red, green, blue
  float red_rg;
  float red_tol;
  float green_rg;
  float green_rg_tol;
  float green_bg;
  float green_bg_tol;
  float green_dist;
  float green_dist_tol;
  float blue_bg;
  float blue_tol;
  float bright_luma;
  float dark_luma;
  float count_full_frac;
  float count_start_frac;
  float log_frac;
};
static_assert(sizeof(aec_extreme_color_adapter) == 180, "extreme colour");

struct hdr_indoor_adapter {
  uint32_t w0[4];
  float f16[6];
  uint32_t w40[2];
  float f48[5];
  uint32_t w68[2];
};
static_assert(sizeof(hdr_indoor_adapter) == 76, "HDR indoor");

// A band of a histogram as fractions of all pixels, counted from the bright end (saturation bands)
// or from the dark end (dark band).
struct aec_hist_band_t {
  float start;
  float end;
};

// One lux zone of the histogram target: the limits of the adjusted target as multiples of the input
// target, the desired band means (8-bit scale), the bands per channel (R, G, B; the luma channel uses
// the first), the largest ADRC gain, and the ADRC convergence rate and gain curve.
struct aec_hist_zone_adapter {
  float max_target_ratio;
  float min_target_ratio;
  uint16_t sat_pushup_ref;
  uint16_t sat_pushdown_ref;
  uint16_t hist_dark_low_ref;
  uint16_t hist_dark_high_ref;
  aec_hist_band_t sat_pushup_pct[3];
  aec_hist_band_t sat_pushdown_pct[3];
  aec_hist_band_t hist_dark_pct[3];
  float max_drc_gain;
  float adrc_conv_rate;  // fraction of the remaining ADRC distance covered per frame
  float adrc_curve[4];   // ADRC gain curve points
};
static_assert(sizeof(aec_hist_zone_adapter) == 112, "histogram zone");
static_assert(offsetof(aec_hist_zone_adapter, max_drc_gain) == 88, "histogram zone");

struct aec_hist_metering_adapter {
  uint32_t enable;
  uint32_t adrc_tuning_enable;
  uint32_t dark_end_control_enable;
  uint32_t num_lux_zones;
  aec_lux_trigger_adapter lux_trigger[5];
  aec_hist_zone_adapter zones[kAecLumaTargetZones];
  float target_filter_factor;
  int32_t adrc_antibanding_cap_enable;
  int32_t ab_cap_index_50hz;
  int32_t ab_cap_index_60hz;
  int32_t ab_cap_ramp_start;
  int32_t ab_cap_ramp_end;
  int32_t adrc_curve_enable[4];
  int32_t unused_word;  // not read by the exposure core
  int32_t bin_clamp_enable;
  int32_t backlit_face_enable;
  float backlit_ratio_high;
  float backlit_ratio_low;
  float backlit_face_offset_high;
  float backlit_face_offset_low;
  int32_t max_dark_boost_ratio_enable;
  float max_dark_boost_ratio;
  int32_t touch_roi_enable;
  int32_t face_roi_enable;
  // ROI parameter sets per zone: for an ROI darker and brighter than the frame.
  float dark_roi_max_target_ratio[kAecLumaTargetZones];
  float dark_roi_min_target_ratio[kAecLumaTargetZones];
  float dark_roi_dark_low_ref[kAecLumaTargetZones];
  float dark_roi_sat_pushdown_ref[kAecLumaTargetZones];
  float bright_roi_max_target_ratio[kAecLumaTargetZones];
  float bright_roi_min_target_ratio[kAecLumaTargetZones];
  float bright_roi_dark_low_ref[kAecLumaTargetZones];
  float bright_roi_sat_pushdown_ref[kAecLumaTargetZones];
  float roi_luma_ratio_trigger[4][kAecLumaTargetZones];  // ascending ROI-to-frame luma ratios t1..t4
};
static_assert(sizeof(aec_hist_metering_adapter) == 1100, "histogram metering");
static_assert(offsetof(aec_hist_metering_adapter, target_filter_factor) == 728, "histogram metering");
static_assert(offsetof(aec_hist_metering_adapter, bin_clamp_enable) == 772, "histogram metering");
static_assert(offsetof(aec_hist_metering_adapter, dark_roi_max_target_ratio) == 812, "histogram metering");

struct hist_aux_adapter {
  uint32_t w[2];
  uint8_t b8[40];
  uint8_t b48[48];
};
static_assert(sizeof(hist_aux_adapter) == 96, "histogram auxiliary");

struct aec_hdr_tuning_adapter {
  uint32_t w[2];
  float ratio;  // 8.0 when the section's value is below 1.0
};

struct motion_adapter {
  uint32_t enable;
  float f[3];
};

struct motion_tail {
  uint32_t w[2];
  uint16_t u8;
  uint16_t reserved10;
};

// IR mode and sensor HDR: laid out by their own steps; the parse copies them byte for byte from the
// section's groups at aec_section::kIrMode and kShdrMode.
struct aec_ir_mode_adapter {
  uint32_t enable;
  float region_weight[256];  // weight of each statistics region in IR mode (metering, daylight test)
  float region_luma[256];    // per-region IR luma of the metering
  // IR convergence: speed, illuminator level bounds, intensity per level, the index where the
  // illuminator takes over and a second index shown in the log.
  float ir_speed;
  int32_t ir_level_max;
  int32_t ir_level_min;
  float intensity_per_level;
  int32_t ir_exp_index;
  int32_t ir_exp_index_log;
  // Day/IR switch: ambient-light or exposure-index thresholds, check counts and interval, the skip after
  // a switch and the daylight test (ratios in percent).
  uint32_t als_enable;
  float als_day2ir_lux;
  float als_ir2day_lux;
  int32_t day2ir_exp_index;
  int32_t ir2day_exp_index;
  int32_t day2ir_check_cnt_thres;
  int32_t ir2day_check_cnt_thres;
  int32_t check_interval;
  int32_t switch_skip_cnt;
  float normal_light_cnt_thres;
  float target_thres;
  int32_t gb_ratio_max;
  uint32_t unread_a;
  int32_t gr_ratio_max;
  uint32_t unread_b;
  int32_t rb_ratio_max;
  int32_t rb_ratio_min;
  uint8_t reserved[252];
};
// Sensor (staggered) HDR tuning: enable, the two table entry counts and the coarse-ratio filter weight
// (the head words), the ratio LUT (16 places, ordered by decreasing ratio), the lux table (16 places,
// ordered by increasing lux), then the convergence filter weight and the gamma-applied flag (the tail
// words). Counts above 16 read as 16.
struct aec_shdr_lut_entry {
  float ratio;
  float gamma;
  float change_high;
  float change_low;
  int32_t low_clip;
  int32_t high_clip;
};
struct aec_shdr_lux_entry {
  int32_t lux;
  float ratio_mult;
  float max_ratio;
  float min_ratio;
};
constexpr uint32_t kAecShdrTableEntries = 16;
struct aec_shdr_mode_adapter {
  uint32_t enable;
  uint32_t lut_count;
  uint32_t lux_count;
  float ratio_filter;
  aec_shdr_lut_entry lut[kAecShdrTableEntries];
  aec_shdr_lux_entry lux_table[kAecShdrTableEntries];
  float gamma_filter;
  uint32_t gamma_applied;
};

// Histogram flat-scene detector and the flat-scene compensation of the Bayer metering.
struct aec_flat_scene_tuning_t {
  uint32_t enable;        // the compensation (the detector runs on every Bayer frame with a histogram)
  float near_grey_tol;
  float non_grey_low;   // qL
  float non_grey_high;  // qH
  float low_mult;
  float high_mult;
  uint32_t hist_start_bin;
  uint32_t hist_end_bin;  // exclusive
  uint32_t hist_window;
  float window_thres;  // also the low end of the delta_max interpolation
  float delta_max_high;
  float bright_flat_factor;
  float dark_flat_factor;
  float dark_ratio;
  int32_t exp_index_low;
  int32_t exp_index_high;
  uint32_t bypass_enable;
};
static_assert(sizeof(aec_flat_scene_tuning_t) == 68, "flat-scene tuning");

// Convergence tuning: region speed adjustment and lux speed factor of the smooth convergences, the
// high-lux step limit and the two ASD offset caps.
struct aec_conv_tuning_t {
  uint32_t region_speed_enable;
  float bright_exponent;
  float dark_exponent;
  float dark_knee;  // fraction of the target
  uint32_t lux_speed_enable;
  float lux_break[4];  // b0 < b1 < b2 < b3 on the lux index
  float lux_factor[3];
  float high_lux_threshold;
  float high_lux_max_step;
  int32_t asd_cap_first;
  float asd_cap_second;
};
static_assert(sizeof(aec_conv_tuning_t) == 64, "convergence tuning");

// The plug-in group (aec_section::kPluginTuning), stored in this layout and copied byte for byte
// into the tuning block at kAecPluginTuningOffset; the core copies it at the tuning copy and
// distributes it with the adapter. Every value is accepted; the readers bound what they index with.
struct aec_plugin_tuning_adapter {
  aec_flat_scene_tuning_t flat_scene;
  aec_conv_tuning_t conv;
  // Scene-detection thresholds of the extreme-colour pass: blue on B/G, green on R/G and on B/G
  // (0 = class off).
  float ec_asd_thresholds[3];
  // Face size bounds (share of the preview height) of the face target's ramp and the histogram
  // target's face allowance: both 0 = the face tuning's weight-by-size bounds.
  float face_size_ratio_high;
  float face_size_ratio_low;
};
static_assert(sizeof(aec_plugin_tuning_adapter) == 152, "plug-in tuning group");
static_assert(aec_section::kPluginTuning + sizeof(aec_plugin_tuning_adapter) == kAecTuningExtendedBytes,
              "the plug-in group ends the groups after the section");

constexpr size_t kAecTuningBlockBytes = kAecPluginTuningOffset + sizeof(aec_plugin_tuning_adapter);

struct aec_tuning_adapter {
  aec_generic_tuning_adapter generic;        // 1
  aec_dynamic_frame_skip dynamic_frame_skip; // 2
  float misc_floats[7];                      // 3
  float line_count_step;                     // 4
  uint32_t face_target[18];
  exposure_table_adapter exposure_table;     // 5
  metering_region_adapter metering_region;   // 6
  luma_target_adapter luma_target;           // 7
  float center_table[256];                   // 8
  float spot_table[256];                     // 9
  aec_fast_conv_adapter fast_conv;           // 10
  aec_slow_conv_adapter slow_conv;           // 11
  aec_flash_tuning_adapter flash;            // 12
  aec_touch_adapter touch;                   // 13
  aec_face_priority_adapter face;            // 14
  aec_led_fd_adapter led_fd;                 // 15
  luma_weight_adapter luma_weight;           // 16
  aec_extreme_color_adapter extreme_color;   // 17
  hdr_indoor_adapter hdr_indoor;             // 18
  aec_hist_metering_adapter histogram;       // 19
  hist_aux_adapter hist_aux;                 // 20
  aec_hdr_tuning_adapter hdr;                // 21
  motion_adapter motion;                     // 22
  motion_adapter motion_alt;
  motion_tail motion_tail_;                  // 23
  aec_ir_mode_adapter ir_mode;               // 24
  aec_shdr_mode_adapter shdr_mode;           // 25
};
static_assert(sizeof(aec_ir_mode_adapter) == 2396, "IR mode");
static_assert(sizeof(aec_shdr_mode_adapter) == 664, "sensor HDR");
static_assert(offsetof(aec_tuning_adapter, dynamic_frame_skip) == 628, "adapter order");
static_assert(offsetof(aec_tuning_adapter, misc_floats) == 644, "adapter order");
static_assert(offsetof(aec_tuning_adapter, line_count_step) == 672, "adapter order");
static_assert(offsetof(aec_tuning_adapter, exposure_table) == aec_section::kExposureTable - 1744, "adapter order");
static_assert(offsetof(aec_tuning_adapter, metering_region) == aec_section::kMeteringRegion - 1744, "adapter order");
static_assert(offsetof(aec_tuning_adapter, luma_target) == aec_section::kLumaTarget - 1744, "adapter order");
static_assert(offsetof(aec_tuning_adapter, center_table) == aec_section::kCenterTable - 1744, "adapter order");
static_assert(offsetof(aec_tuning_adapter, spot_table) == aec_section::kSpotTable - 1744, "adapter order");
static_assert(offsetof(aec_tuning_adapter, fast_conv) == 8608, "adapter order");
static_assert(offsetof(aec_tuning_adapter, slow_conv) == 8632, "adapter order");
static_assert(offsetof(aec_tuning_adapter, flash) == 8736, "adapter order");
static_assert(offsetof(aec_tuning_adapter, touch) == 11972, "adapter order");
static_assert(offsetof(aec_tuning_adapter, face) == 12012, "adapter order");
static_assert(offsetof(aec_tuning_adapter, led_fd) == 12084, "adapter order");
static_assert(offsetof(aec_tuning_adapter, luma_weight) == 12128, "adapter order");
static_assert(offsetof(aec_tuning_adapter, extreme_color) == 12360, "adapter order");
static_assert(offsetof(aec_tuning_adapter, hdr_indoor) == 12540, "adapter order");
static_assert(offsetof(aec_tuning_adapter, histogram) == 12616, "adapter order");
static_assert(offsetof(aec_tuning_adapter, hist_aux) == 13716, "adapter order");
static_assert(offsetof(aec_tuning_adapter, hdr) == 13812, "adapter order");
static_assert(offsetof(aec_tuning_adapter, motion) == 13824, "adapter order");
static_assert(offsetof(aec_tuning_adapter, motion_tail_) == 13856, "adapter order");
static_assert(offsetof(aec_tuning_adapter, ir_mode) == 13868, "adapter order");
static_assert(offsetof(aec_tuning_adapter, shdr_mode) == 16264, "adapter order");
static_assert(sizeof(aec_tuning_adapter) == kAecTuningCopyBytes, "exposure tuning adapter");
static_assert(aec_section::kIrMode >= kAecTuningLayoutBytes &&
                  aec_section::kShdrMode == aec_section::kIrMode + sizeof(aec_ir_mode_adapter) &&
                  aec_section::kShdrMode + sizeof(aec_shdr_mode_adapter) == aec_section::kPluginTuning,
              "IR-mode and sensor-HDR groups after the section's layout");

#endif  // CAMERA_STATS_AEC_COMMON_AEC_TUNING_TYPES_H_
