// Tuning-tool and bring-up hooks of the exposure core: deterministic patterns that replace parts of
// the per-frame behaviour (convergence sweep, staggered-HDR reflection, touch-ROI walk, motion sweep)
// and the AE scan, a scripted sequence of exposure ramps with the centre luma written every frame.
//
// The scan's streams are written only while the system property "persist.camera.fatp.enable" reads
// 1 when a scan starts, as six files under /data/vendor/camera/ (taken under the path root):
// "AEC_scan_test<1|2>_method<0|1|2>.txt", one per set (TEST_1, TEST_2) and method.
#ifndef CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_TEST_H_
#define CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_TEST_H_

#include <cstdint>

#include "camera/stats/aec/core/aec_core_types.h"

void aec_test_convergence(_aec_internal_control* aec);
void aec_test_svhdr_reflection(_aec_internal_control* aec);
void aec_test_roi(_aec_internal_control* aec);
float aec_test_motion_iso(_aec_internal_control* aec);
void aec_test_ae_scan_setup(_aec_internal_control* aec, int config);
void aec_test_scan_enter(_aec_internal_control* aec);
void aec_test_scan_get_method_setup(_aec_internal_control* aec);
void aec_test_get_next_setting(aec_test_ae_scan_t* scan);
int aec_test_scan_is_current_method_done(aec_test_ae_scan_t* scan);
float aec_test_scan_calc_center_luma(const _aec_internal_control* aec);
void aec_test_scan_openfile(_aec_internal_control* aec);
void aec_test_scan_write_file(_aec_internal_control* aec);
void aec_test_scan_close_file(_aec_internal_control* aec);

// The path of stream `index` (0-2 TEST_1 methods 0-2, 3-5 TEST_2).
const char* aec_test_scan_stream_path(int index);

namespace aec_test_testing {
// Puts the process-wide reflection direction back to its start (-1).
void Reset();
}  // namespace aec_test_testing

#endif  // CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_TEST_H_
