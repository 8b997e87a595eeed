// Get requests of the white-balance core: queries about one instance by request code 0 to 10, most
// of them thin wrappers of the gain, colour-temperature, snapshot, dual-LED and colour-matrix
// computations; two do their own work (the debug-metadata copy and the misleading-colour zones in
// ratio space). Several write into the instance as a side effect.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_GET_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_GET_H_

#include <cstddef>
#include <cstdint>

#include "camera/stats/awb/algorithm/awb_bayer_ccm.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_core_types.h"
#include "camera/stats/awb/awb_internal_control.h"
#include "camera/stats/awb/awb_process.h"

enum awb_get_param_type : uint32_t {
  AWB_GET_CCT_BY_GAINS = 0,
  AWB_GET_CCM_INFO = 1,
  AWB_GET_GAINS_BY_CCT = 2,
  AWB_GET_SNAPSHOT_INFO = 3,
  AWB_GET_METADATA_INFO = 4,
  AWB_GET_EZTUNE_INFO = 5,
  AWB_GET_UNIFIED_FLASH = 6,
  AWB_GET_MISLEADING_ZONE_INFO = 7,
  AWB_GET_DUAL_LED_INFO = 8,
  AWB_GET_SKIP_PATTERN = 9,
  AWB_GET_INTERPOLATED_GAIN = 10,
};

// Snapshot request (codes 3 and 6): the capture uses the LED flash; exposure sensitivity without
// flash, with the pre-flash and with the main flash.
struct awb_snap_est_info_type {
  uint32_t use_led_estimation;
  float sensitivity_off;
  float sensitivity_low;
  float sensitivity_high;
};

struct awb_get_param_info_type {
  uint32_t type;
  union {
    chromatix_manual_white_balance_adapter gains;    // 0, 8
    awb_get_ccm_info_type ccm_info;                  // 1
    uint32_t color_temp;                             // 2
    awb_snap_est_info_type snap_est;                 // 3, 6
    uint32_t metadata_size;                          // 4: the caller's buffer size in bytes
    uint32_t skip_flags;                             // 9: bit 1 takes the tuned pattern
    _awb_interpolation_gain_params_t interpolation;  // 10
  } u;
};
static_assert(offsetof(awb_get_param_info_type, u) == 4, "request data from byte 4");
static_assert(sizeof(awb_get_param_info_type) == 392, "get request");

// The snapshot estimate's gains and colour temperature with the instance's decision, as the
// snapshot and unified-flash answers both begin.
struct awb_snapshot_gains_type {
  uint32_t unused0;
  float r_gain;
  float g_gain;
  float b_gain;
  uint32_t color_temp;
  uint32_t decision;
  uint8_t unused24[256];
};

struct awb_snapshot_info_type {
  awb_snapshot_gains_type snapshot;
  awb_ccm_type ccm;
};
static_assert(sizeof(awb_snapshot_info_type) == 332, "snapshot information");

struct awb_metadata_info_type {
  uint8_t* buffer;  // in: the caller's buffer
  uint32_t size;    // out: bytes copied
  uint32_t unused12;
};

struct awb_unified_flash_info_type {
  awb_snapshot_gains_type snapshot;
  awb_ccm_type ccm;           // current matrix
  awb_ccm_type ccm_snapshot;  // snapshot matrix
  uint8_t unused384[260];
  float ambient_gains[3];
  uint32_t ambient_color_temp;
};
static_assert(sizeof(awb_unified_flash_info_type) == 660, "unified flash information");
static_assert(offsetof(awb_unified_flash_info_type, ambient_gains) == 644, "ambient gains");

constexpr int kAwbMisleadingZoneInfoMax = 30;
struct awb_misleading_zone_type {
  float rg;  // centre
  float bg;
  float width;   // grid cells
  float height;  // grid cells
};
struct awb_misleading_zones_info_type {
  awb_misleading_zone_type zone[kAwbMisleadingZoneInfoMax];
  uint8_t zone_count;  // the tuned count (low byte), also when it exceeds the record
};

struct awb_get_param_output_type {
  uint32_t unused0;
  uint32_t unused4;
  union {
    uint32_t color_temp;                              // 0
    awb_ccm_type ccm;                                 // 1
    chromatix_manual_white_balance_adapter gains;     // 2
    awb_snapshot_info_type snapshot_info;             // 3
    awb_metadata_info_type metadata;                  // 4
    awb_output_eztune_data_type* eztune;              // 5: in, the caller's record
    awb_unified_flash_info_type unified_flash;        // 6
    awb_misleading_zones_info_type misleading_zones;  // 7
    awb_dual_led_data_type dual_led;                  // 8
    uint32_t skip_pattern;                            // 9
    _awb_interpolation_gain_params_t interpolation;   // 10
  } u;
};
static_assert(offsetof(awb_get_param_output_type, u) == 8, "result from byte 8");

// Debug-metadata sizes by debug-data level.
constexpr uint32_t kAwbMetadataBytesLevel1 = 1358;
constexpr uint32_t kAwbMetadataBytesLevel2 = kAwbDebugDataBytes;
// The region-skip pattern when the tuned one is not asked for.
constexpr uint32_t kAwbDefaultSkipPattern = 14;

// Dispatches a get request; 0 on success, 3 for a code it does not handle and for a request it
// refuses (one error line each, the output record untouched).
int awb_core_get_param(_awb_internal_control* awb, const awb_get_param_info_type* info,
                       awb_get_param_output_type* out);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_GET_H_
