// Interface layer of the white-balance plug-in: one record per algorithm instance between the
// plug-in's shell and the core. It keeps the core handle, the white-balance mode and lock, the last
// gains, colour temperature, decision and colour-correction matrix, the core's per-frame input and
// output records, and the state that bridges flash captures, manual white balance and dual-camera
// operation.
//
// Results: 0 success, 1 failure of a step, 2 out of memory, 3 invalid argument; a core code is
// passed up unchanged.
#ifndef CAMERA_STATS_AWB_AWB_INTERFACE_H_
#define CAMERA_STATS_AWB_AWB_INTERFACE_H_

#include <cstddef>
#include <cstdint>

#include "camera/stats/awb/awb_core_types.h"
#include "camera/stats/awb/awb_eeprom_calibration.h"
#include "camera/stats/awb/awb_process.h"

// The shell's per-frame statistics descriptor (the fields this layer uses).
constexpr uint32_t kAwbStatsTypeBayerGrid = 2;  // bit 1: Bayer grid statistics present
struct stats_t {
  uint32_t stats_type_mask;
  uint32_t frame_id;
  uint8_t camera_index;
  uint8_t unused9[3];
  uint32_t offline;  // 1: statistics of an offline pass
};

// The statistics configuration the layer asks the host to program (552 bytes).
struct awb_stats_config_type {
  uint32_t enable;  // always 1
  uint32_t num_h_regions;  // 64
  uint32_t num_v_regions;  // 48
  uint32_t roi[4];  // second sensor offset, first offset, width, height (16 bits each)
  uint32_t saturation[4];
  uint8_t unused44[508];
};
static_assert(sizeof(awb_stats_config_type) == 552, "statistics configuration");

// Sensor information of set request 2.
struct awb_sensor_info_type {
  uint32_t width;
  uint32_t height;
  uint32_t offset[2];
  uint32_t value16;
  uint32_t camera_type;  // 1 wide, 2 narrow
  uint32_t value24;
  const char* name;
};

struct _awb_interface_t {
  uint32_t first_init;
  awb_stats_config_type stats_config;
  awb_sensor_info_type sensor_info;
  int16_t stats_roi[4];
  float wb_gains_fluorescent[3];
  float wb_gains_daylight[3];
  float wb_gains_incandescent[3];
  float wb_gains_d65[3];
  struct {
    float r;
    float b;
  } light_gain_factor[16];
  float bestshot_b_factor[2];
  float b_factor;
  uint32_t awb_lock;
  uint32_t awb_bypass;
  uint32_t converged;
  uint32_t awb_state;
  uint32_t awb_last_state;
  float saved_b_factor;
  uint32_t saved_wb_mode;
  uint32_t bestshot_mode;
  uint32_t current_wb;  // awb_config3a_wb_t: 0 auto ... 9 manual, 10 off
  float gains[3];
  float auto_gains[3];
  float decision_gains[3];
  float smoothed_gains[3];
  float gain_adj_r;
  float gain_adj_b;
  uint32_t auto_mode;
  uint32_t decision;
  uint32_t cct;
  float snapshot_gains[3];
  uint32_t snapshot_cct;
  int32_t flash_skip_cnt;
  uint8_t manual_to_auto_skip_cnt;
  uint32_t last_op_mode;
  uint32_t op_mode;  // 2 preview, 3 still capture, 4 video, 0 not configured
  stats_t last_stats;
  uint32_t hdr_mode;
  uint32_t eztune_enable;
  uint32_t debug_data_enable;
  uint32_t debug_data_level;
  uint32_t request_id;
  int32_t decision_map[64];
  uint32_t still_capture_skip;
  uint32_t snapshot_flash;
  uint32_t flash_in_use;
  float flash_sensitivity[3];  // off, pre-flash, main flash
  awb_input_params_type core_input;
  awb_output_params_type core_output;  // its ccm and ccm_snapshot are this layer's matrices too
  void* handle;
  uint32_t stats_bit_depth;
  uint32_t ccm_override;
  uint32_t saved_cct;
  float saved_gains[3];
  float saved_decision_gains[3];
  awb_ccm_type saved_ccm;
  uint32_t dual_led_calib_mode;
  uint32_t stats_config_pending;
  uint32_t longshot;
  float gray_world[3];
  uint8_t ref_points_out[128];
  float ref_rg[16];
  float ref_bg[16];
  float manual_gains[3];
  uint32_t manual_cct;
  uint32_t manual_wb_set;
  uint32_t manual_wb_type;
  uint8_t awb_enabled;
  uint8_t auto_wb_mode;
  uint8_t control_mode;
  void* saved_state;
  uint32_t wb_calibration_valid;
  wbcalib_data_t wb_calibration;
  uint32_t led_calib_valid;
  float led_calib_rg;
  float led_calib_bg;
  uint32_t intent_start;
  int32_t intent_skip_cnt;
  uint32_t debug_meta_mode;
  uint32_t light_source_index;
  uint32_t is_master;
  uint32_t dual_sync;
  uint8_t own_role_info[648];
  uint8_t peer_role_info[648];
  uint32_t dualcam_calib_valid;
};

// White-balance states.
enum awb_interface_state : uint32_t {
  AWB_STATE_INACTIVE = 0,
  AWB_STATE_SEARCHING = 1,
  AWB_STATE_CONVERGED = 2,
  AWB_STATE_LOCKED = 3,
};
constexpr uint32_t kAwbWbModeAuto = 0;
constexpr uint32_t kAwbWbModeManual = 9;
constexpr uint32_t kAwbWbModeOff = 10;
constexpr uint32_t kAwbOpModePreview = 2;
constexpr uint32_t kAwbOpModeStill = 3;
constexpr uint32_t kAwbOpModeVideo = 4;
// Header words of the debug-data blob handed to the host.
constexpr uint32_t kAwbExifMagic = 0xA3BF9009u;
constexpr uint32_t kAwbExifVersion = 0x18000001u;

int awb_interface_init(void** handle);
void awb_interface_deinit(void* handle);
void* awb_interface_getEXIF_debug_data(void* handle);

int awb_interface_stats_skip_check(_awb_interface_t* iface);
int awb_interface_check_skip_needed(_awb_interface_t* iface);
void awb_interface_pack_process_input(_awb_interface_t* iface, stats_t* stats);
void awb_interface_pack_process_output(_awb_interface_t* iface);
void awb_interface_update_state(_awb_interface_t* iface);

int awb_interface_is_awb_locked(_awb_interface_t* iface);
int awb_interface_is_converged(_awb_interface_t* iface);
int awb_interface_is_manual_or_off(_awb_interface_t* iface);
int awb_interface_is_longshot_flash(_awb_interface_t* iface);

void awb_interface_prepare_for_zsl(_awb_interface_t* iface);
void awb_interface_post_zsl(_awb_interface_t* iface);
void awb_interface_reset_flash_info(_awb_interface_t* iface);
void awb_restore_gains_ccm_after_flash(_awb_interface_t* iface);
int awb_interface_get_dual_led_settings(_awb_interface_t* iface, chromatix_manual_white_balance_adapter* gains);

// Sends the operational mode to the core (core set request 5): 2 gives 0, 3 gives 2, 4 gives 1,
// any other 0.
int awb_interface_set_operational_mode(_awb_interface_t* iface);
// The core's matrix at a colour temperature and the core input's lux index (core get request 1);
// the core's result, without logging.
int awb_interface_estimate_ccm(_awb_interface_t* iface, float cct, awb_ccm_type* out, unsigned char camera);

// Platform illuminant number to light type (16 for none).
int map_decision_from_q3a_to_interface(int decision);

// Dual-LED calibration file of the output's calibration record.
void awb_interface_save_dual_led_calibration(_awb_interface_t* iface, const awb_dual_led_calibaration* record);

#endif  // CAMERA_STATS_AWB_AWB_INTERFACE_H_
