// Debug-data blob of the white-balance core (the EXIF maker-note record): a packed little-endian
// record of the frame's internal state, 26,560 bytes at level 2 (full) and 1,358 bytes at level 1
// (concise). Both levels share bytes 0 to 937. Every writer does nothing while the blob is off
// (level 0 or 255).
#ifndef CAMERA_STATS_AWB_AWB_DEBUG_H_
#define CAMERA_STATS_AWB_AWB_DEBUG_H_

#include <cstdint>

#include "camera/stats/awb/awb_internal_control.h"

constexpr uint32_t kAwbDebugConciseBytes = 1358;

// Offsets of the blob's records.
enum awb_debug_offset : uint32_t {
  AWB_DEBUG_REFERENCE_POINTS = 12,
  AWB_DEBUG_OUTPUT = 108,
  AWB_DEBUG_INPUT = 136,
  AWB_DEBUG_OUTLIER_DISTANCES = 144,
  AWB_DEBUG_GREEN_ZONE = 164,
  AWB_DEBUG_SGW = 235,
  AWB_DEBUG_GREY_WORLD = 249,
  AWB_DEBUG_GREY_DAY = 261,
  AWB_DEBUG_GREY_F = 378,
  AWB_DEBUG_GREY_A = 459,
  AWB_DEBUG_GREY_H = 520,
  AWB_DEBUG_FAH = 551,
  AWB_DEBUG_WHITE_WORLD = 569,
  AWB_DEBUG_WHITE_DAY = 580,
  AWB_DEBUG_WHITE_F = 660,
  AWB_DEBUG_WHITE_A = 720,
  AWB_DEBUG_WHITE_H = 760,
  AWB_DEBUG_LUMA = 770,
  AWB_DEBUG_EXTREME_BLUE = 779,
  AWB_DEBUG_HEURISTICS = 795,
  AWB_DEBUG_HISTORY_STATS = 814,
  AWB_DEBUG_TEMPORAL_FILTER = 882,
  AWB_DEBUG_FLASH = 894,
  // Full layout.
  AWB_DEBUG_GAIN_ADJUST = 938,
  AWB_DEBUG_SUB_SAMPLING = 948,
  AWB_DEBUG_HISTORY = 950,
  AWB_DEBUG_STATISTICS = 1460,
  AWB_DEBUG_SUB_ZONES = 26040,
  AWB_DEBUG_MLC_ZONES = 26181,
  AWB_DEBUG_SNAPSHOT_CCM = 26491,
  AWB_DEBUG_FACE = 26528,
  AWB_DEBUG_AH_WARMUP = 26548,
  // Concise layout.
  AWB_DEBUG_CONCISE_HISTORY = 938,
  AWB_DEBUG_CONCISE_SUB_ZONES = 1178,
  AWB_DEBUG_CONCISE_SNAPSHOT_CCM = 1319,
  AWB_DEBUG_CONCISE_TUNING_VERSION = 1356,
};

// Conversions of the blob: x * 65536 (Q16) or x * 1024 (Q10) to the nearest integer, halves away
// from zero. Q16 stores a negative value as 0; every conversion holds its result to the field's
// range (a value that is not a number gives 0).
uint32_t awb_debug_q16(double x);
int32_t awb_debug_q16_signed(double x);
uint16_t awb_debug_q10(double x);

int is_awb_debug_data_enable(const _awb_internal_control* awb);
int awb_debug_data_get_level(const _awb_internal_control* awb);
// The platform illuminant number of a reference point (5 for "none" and any other value).
int map_to_external_AWB_decision(int decision);

void reset_awb_debug_data(_awb_internal_control* awb);
void update_awb_debug_data_after_frame(_awb_internal_control* awb);
int update_awb_debug_output_information(_awb_internal_control* awb, int with_valid_flag);
void update_awb_debug_temporal_filter_gains(_awb_internal_control* awb);
void update_awb_debug_gain_adjust(_awb_internal_control* awb, int unity);
void update_awb_debug_flash_information(_awb_internal_control* awb);
void update_awb_debug_heuristic_infomation(_awb_internal_control* awb);
void update_awb_debug_history_infomation(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_AWB_DEBUG_H_
