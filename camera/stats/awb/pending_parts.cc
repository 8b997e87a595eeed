// Stages of the core whose own work lands with later changes. Each keeps the neutral form that
// stage takes for an empty input until its body replaces the one here; none of them computes a
// result that a caller could take for the real one.
#include <cstring>

#include "camera/stats/awb/algorithm/awb_bayer_algo.h"
#include "camera/stats/awb/algorithm/awb_bayer_face.h"
#include "camera/stats/awb/algorithm/awb_bayer_history.h"
#include "camera/stats/awb/algorithm/awb_dual_led_calibration.h"
#include "camera/stats/awb/algorithm/ss_awb.h"
#include "camera/stats/awb/awb_chi_shell.h"
#include "camera/stats/awb/awb_debug.h"
#include "camera/stats/awb/awb_interface.h"
#include "camera/stats/awb/awb_log.h"
#include "camera/stats/awb/awb_process.h"

// Face and spectral-sensor initialisation: the zeroed extension record stays as it is.
int awb_bayer_face_init(_awb_internal_control*) { return 1; }
void ss_awb_init(_awb_internal_control*) {}
void ss_lsi_init(_awb_internal_control*) {}

// Face measurement of a frame: no face sample is recorded yet.
int awb_bayer_face_frame_init(_awb_internal_control*) { return 1; }
int awb_bayer_face_stat_screening_pixel(_awb_internal_control*, const q3a_core_bg_stats_type*, unsigned,
                                        float, float, float) {
  return 1;
}
// Spectral frame start: the spectral state stays as initialised.
void ss_awb_frame_init(_awb_internal_control*) {}
// Dual-LED calibration data: nothing is collected yet.
void awb_dual_led_calibration_collect_data(_awb_internal_control*) {}

// Face weight: the neutral weight 1.0 until the face screening measures faces.
float awb_bayer_face_weight(_awb_internal_control* awb) {
  awb->awb_custom_data_p->face_weight = 1.0f;
  return 1.0f;
}
// Colour temperature below H: the line estimate stays until the face extrapolation replaces it.
float face_awb_cct_below_H(_awb_internal_control* awb, int, int) { return awb->bayer.sample_cct; }
// Spectral weight: neutral until the spectral sensor weighting lands.
float ss_awb_weight(_awb_internal_control*) { return 1.0f; }
// Face and spectral history of a frame: no face or spectral sample is measured yet, so there is
// nothing to record.
int awb_bayer_face_history_update(_awb_internal_control*, int) { return 1; }
int ss_awb_history_update(_awb_internal_control*) { return 0; }
void ss_lsi_history_update(_awb_internal_control*) {}

// Frame skip: every frame is counted and none is skipped until the dynamic and correlation skips
// land; configuring them therefore chooses nothing.
int is_frame_to_skip(_awb_internal_control* awb) {
  ++awb->frame_cnt;
  return 0;
}
void awb_bayer_configure_frame_skip(_awb_internal_control*, float, float, float) {}

// Debug data: disabled, nothing is written into the blob.
void reset_awb_debug_data(_awb_internal_control*) {}
void update_awb_debug_data_after_frame(_awb_internal_control*) {}
int update_awb_debug_output_information(_awb_internal_control*, int) { return 0; }
void update_awb_debug_temporal_filter_gains(_awb_internal_control*) {}
void update_awb_debug_gain_adjust(_awb_internal_control*, int) {}
void update_awb_debug_flash_information(_awb_internal_control*) {}

// Dual-LED and dual-camera calibration files, as with "persist.camera.ledcalib.enabled" unset and no
// dual-camera file: results cleared, nothing saved, no dual-camera calibration.
void awb_interface_load_dual_led_calibration(awb_dual_led_calibaration* record) {
  std::memset(record->point, 0, sizeof(record->point));
}
void awb_interface_save_dual_led_calibration(awb_dual_led_calibaration*) {}
void awb_interface_set_dualcam_calibration_data(_awb_interface_t* iface) { iface->dualcam_calib_valid = 0; }

// Debug metadata and statistics publication of the shell: no debug mode is asked for and nothing is
// published until the publication lands.
int AWB_get_debug_mode(CHISTATSHANDLE, uint64_t) { return 0; }
namespace CamX {
int shouldPopulateBgStats(CHISTATSHANDLE, uint64_t) { return 0; }
void populateDevCamDebugMetaAWB(const _awb_output_data*, CHISTATSHANDLE, uint64_t) {}
void populateEXIFDebugMetaAWB(void*, CHISTATSHANDLE, uint64_t) {}
void populateBgStats(AWBInternalDataType*, CHISTATSHANDLE, uint64_t) {}
}  // namespace CamX
