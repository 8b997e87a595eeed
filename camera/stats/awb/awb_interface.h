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

#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/algorithm/awb_set.h"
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

// Role record of a dual-camera pair (648 bytes): the same record travels between the two cameras.
// Its first 388 bytes are the dual-camera gain request of core get request 10.
struct awb_role_info_type {
  uint32_t sync_mode;  // 1 fixed-gain mapping, 2 overlap-colour mapping
  float gains[3];
  float last_gains[3];
  float gain_adj[2];  // R, B
  uint32_t decision;
  uint32_t cct;
  float ref_rg[16];  // the writer's reference points
  float ref_bg[16];
  float other_ref_rg[16];  // the other camera's
  float other_ref_bg[16];
  float gray_world[3];
  float other_gray_world[3];
  float mapped[2];
  uint32_t ccm_flag;
  awb_ccm_type ccm;
  int32_t decision_map[64];
  uint32_t awb_state;
};
static_assert(sizeof(awb_role_info_type) == 648, "role record");
static_assert(offsetof(awb_role_info_type, decision_map) == 388, "the gain request's part first");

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

// One module's dual-camera calibration, by light type.
struct awb_dualcam_calib_type {
  float rg[16];
  float bg[16];
  float gr_gb;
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
  float wb_calibration_extra;
  uint32_t led_calib_valid;
  float led_calib_rg;
  float led_calib_bg;
  uint32_t intent_start;
  int32_t intent_skip_cnt;
  uint32_t debug_meta_mode;
  uint32_t light_source_index;
  uint32_t is_master;
  uint32_t dual_sync;
  awb_role_info_type own_role_info;
  awb_role_info_type peer_role_info;
  uint32_t dualcam_calib_valid;
  awb_dualcam_calib_type dualcam_calib[2];  // wide, narrow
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


// The host output record of one frame (zeroed by awb_interface_pack_output before it fills it).
constexpr uint32_t kAwbOutputMetadataBytes = 45000;
struct _awb_output_data {
  uint32_t output_valid;
  uint8_t unused4[492];
  uint32_t stats_frame_id;
  uint8_t unused500[4];
  awb_stats_config_type stats_config;
  uint32_t stats_config_flag;  // 1 when the configuration above is new this frame
  uint32_t converged;
  uint32_t awb_state;
  float gains[3];
  float decision_gains[3];
  float last_gains[3];
  float snapshot_gains[3];
  uint32_t snapshot_cct;
  uint32_t cct;
  uint32_t auto_mode;
  uint32_t decision;
  int32_t decision_map[64];
  uint32_t wb_mode;
  uint32_t bestshot_mode;
  uint32_t request_id;
  awb_output_eztune_data_type eztune;
  uint8_t unused_after_eztune[4];
  uint32_t awb_lock;
  uint8_t unused_after_lock[192];
  uint32_t ccm_override;
  awb_ccm_type ccm;
  awb_ccm_type ccm_snapshot;
  uint8_t unused_after_ccm[4];
  float gray_world[3];
  uint8_t ref_points[128];
  uint32_t metadata_size;
  uint8_t metadata[kAwbOutputMetadataBytes];
  uint32_t light_source_index;
  float gain_adj[2];  // R, B
};
static_assert(offsetof(_awb_output_data, stats_frame_id) == 496, "output frame id");
static_assert(offsetof(_awb_output_data, stats_config) == 504, "output statistics configuration");

// Shell get request: type, camera index, then the request's data at fixed byte offsets.
constexpr int kAwbMultiFrameEntries = 8;
struct awb_multi_frame_entry_type {
  uint32_t unused0;
  uint32_t flash_frame;  // 1: the frame is lit by the flash
  float r_gain;
  float b_gain;
  float g_gain;
  uint32_t cct;
  awb_ccm_type ccm;
};
static_assert(sizeof(awb_multi_frame_entry_type) == 76, "multi-frame entry");

struct awb_capture_gains_type {
  float gains[3];           // 12
  float decision_gains[3];  // 24
  uint32_t cct;             // 36
  uint8_t unused40[16];
  uint32_t ccm_override;    // 56
  awb_ccm_type ccm;         // 60
};

struct awb_stats_requirements_type {
  uint8_t host_flags[2];       // 12: bit 7 of the first: the host offers Bayer grid statistics
  uint8_t unused14[6];
  uint32_t required_stats;     // 20 (out)
  uint8_t further_flags;       // 24
  uint8_t unused25[3];
  uint32_t skip_pattern;       // 28 (out)
};

constexpr size_t kAwbRoleInfoBytes = 648;
struct _awb_get_parameter {
  uint32_t type;
  uint8_t camera;
  uint8_t unused5[7];
  union {
    awb_capture_gains_type gains;  // 0, 1
    struct {
      int16_t frame_count;
      uint8_t unused14[2];
      awb_multi_frame_entry_type entry[kAwbMultiFrameEntries];
    } multi_frame;  // 2
    awb_stats_requirements_type stats;  // 3
    _awb_interpolation_gain_params_t interpolation;  // 4
    uint8_t role_info[kAwbRoleInfoBytes];  // 5
  } u;
};
static_assert(offsetof(_awb_get_parameter, u) == 12, "request data from byte 12");
static_assert(offsetof(_awb_get_parameter, u.gains.ccm_override) == 56, "capture gains");
static_assert(offsetof(_awb_get_parameter, u.multi_frame.entry) == 16, "multi-frame entries");
static_assert(offsetof(_awb_get_parameter, u.stats.skip_pattern) == 28, "skip pattern");

enum awb_interface_get_type : uint32_t {
  AWB_INTERFACE_GET_CURRENT_GAINS = 0,
  AWB_INTERFACE_GET_CAPTURE_GAINS = 1,
  AWB_INTERFACE_GET_MULTI_FRAME_GAINS = 2,
  AWB_INTERFACE_GET_REQUIRED_STATS = 3,
  AWB_INTERFACE_GET_INTERPOLATED_GAINS = 4,
  AWB_INTERFACE_GET_ROLE_INFO = 5,
};

// The plug-in's debug-metadata globals, set by the shell's debug request: mask 0x20000 and level 2
// while the debug metadata mode is on, else 0 and 0.
extern uint32_t g_awbDebugMetadataMask;
extern uint32_t g_awbDebugMetadataLevel;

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

// One frame (0, or 3 for a bad call or state, or the core's code).
int awb_interface_process(stats_t* stats, void* handle, _awb_output_data* out, unsigned char num_outputs);
void awb_interface_process_offline_stats(stats_t* stats, _awb_interface_t* iface, _awb_output_data* out);
void awb_interface_set_debug_data_enable(_awb_interface_t* iface);

int awb_interface_get_params(_awb_get_parameter* param, void* handle);
void awb_interface_pack_output(_awb_interface_t* iface, _awb_output_data* out);
void awb_interface_pack_stats_config(_awb_interface_t* iface, _awb_output_data* out);
int awb_interface_estimate_cct_by_gains(_awb_interface_t* iface, float r, float g, float b, unsigned* cct,
                                        unsigned char camera);
int awb_interface_estimate_gains_by_cct(_awb_interface_t* iface, float* r, float* g, float* b, unsigned cct,
                                        unsigned char camera);
void awb_interface_get_snapshot_info(_awb_interface_t* iface, _awb_get_parameter* param);
void awb_interface_get_longshot_flash_settings(_awb_interface_t* iface, _awb_get_parameter* param);


// Shell set request: code, camera index, then the payload; each code reads its field at a fixed
// byte offset of the payload.
constexpr size_t kAwbSetPayloadBytes = 1432;
struct _awb_set_parameter {
  uint32_t type;
  uint8_t camera;
  uint8_t unused5[3];
  uint8_t payload[kAwbSetPayloadBytes];
};

// Built by set request 1 for the tuning load.
struct _awb_set_parameter_init {
  uint32_t one;
  const uint8_t* chromatix;  // the host's chromatix blob; its white-balance section from byte 48
  uint8_t unused16[16];
  void* saved_state;
};

int awb_interface_set_params(_awb_set_parameter* param, _awb_output_data* out, unsigned char num_outputs,
                             void* handle);
int awb_interface_set_init(_awb_interface_t* iface, _awb_set_parameter_init* init, unsigned char camera);
int awb_interface_set_current_wb(_awb_interface_t* iface, uint32_t mode);
int awb_interface_set_bestshot_mode(_awb_interface_t* iface, uint32_t mode);
void awb_interface_set_awb_mode(_awb_interface_t* iface);
// Face regions of set request 20.
constexpr uint32_t kAwbMaxFaces = 10;
struct _awb_roi_info {
  uint32_t type;
  uint32_t num_roi;  // capped at 10 here as in the shell
  struct {
    uint16_t x;
    uint16_t y;
    uint16_t dx;
    uint16_t dy;
  } roi[kAwbMaxFaces];
  uint32_t weight[kAwbMaxFaces];
  uint32_t frame_x;
  uint32_t frame_y;
  uint32_t frame_width;
  uint32_t frame_height;
};
static_assert(sizeof(_awb_roi_info) == 144, "face regions");

// Face regions into the core input's face list, in grid cells (result 1 for a grid or frame
// without size).
int awb_set_fd_roi(_awb_interface_t* iface, const _awb_roi_info* roi);
// Core-forwarding set requests (the core's code; "awb set param failed" on a refusal).
int awb_set_force_dual_led_idx(_awb_interface_t* iface, uint8_t idx);
int awb_interface_set_hdr_mode(_awb_interface_t* iface, uint32_t hdr_type);
int awb_interface_set_fast_aec_data(_awb_interface_t* iface, const uint32_t* fast_aec_data);
int awb_interface_set_dual_led_calibration_mode(_awb_interface_t* iface, int mode);

// Exposure parameters of set request 12 (read from the request's payload by offset) into the core
// input, the interface and core set request 7.
int awb_set_aec_param(_awb_interface_t* iface, const _awb_set_parameter* param);

// Platform illuminant number to light type (16 for none).
int map_decision_from_q3a_to_interface(int decision);

// Dual-LED and dual-camera calibration files: the dual-LED file into a record's three results,
// a complete calibration record into the file, the dual-camera file into the interface record.
void awb_interface_load_dual_led_calibration(awb_dual_led_calibaration* record);
void awb_interface_save_dual_led_calibration(awb_dual_led_calibaration* record);
void awb_interface_set_dualcam_calibration_data(_awb_interface_t* iface);
// Member-wise copy of an LED setting of the exposure parameters (two u16, five 32-bit values).
void awb_interface_copy_dual_led_setting(const awb_led_combination_core_type* in, awb_led_combination_core_type* out);

#endif  // CAMERA_STATS_AWB_AWB_INTERFACE_H_
