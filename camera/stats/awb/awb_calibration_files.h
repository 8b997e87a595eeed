// The two calibration files of the white-balance interface layer: the dual-LED calibration result
// (binary, 24 bytes: rg and bg of steps 0, 1, 2 as little-endian f32) and the dual-camera
// calibration (text, twelve "<module> <light> <ratio> <value>" lines).
#ifndef CAMERA_STATS_AWB_AWB_CALIBRATION_FILES_H_
#define CAMERA_STATS_AWB_AWB_CALIBRATION_FILES_H_

#include <cstddef>
#include <cstdint>

#include "camera/stats/awb/awb_interface.h"

inline constexpr char kAwbDualLedCalibrationPath[] = "/data/vendor/camera/dual_led_calibration";
inline constexpr char kAwbDualcamCalibrationPath[] = "/persist/camera/AWB_calibration.cal";
inline constexpr size_t kAwbDualLedCalibrationFileBytes = 24;
// A stored ratio is taken only when it is finite and in (0, kAwbCalibrationRatioMax].
inline constexpr float kAwbCalibrationRatioMax = 16.0f;

// Reads the file contents `data` (`size` bytes) into the three results of `record`, which the caller
// has cleared: each step whose 8 bytes are present, finite and in range is done. Stops at the first
// short or refused step with one error line. Returns the number of steps loaded.
int awb_parse_dual_led_calibration(const uint8_t* data, size_t size, awb_dual_led_calibaration* record);

// Parses the dual-camera file text into `iface`'s record; only when all twelve values convert and are
// finite and positive does the record change (and become valid). Returns 1 when it did.
int awb_parse_dualcam_calibration(const char* text, size_t size, _awb_interface_t* iface);

// Corrects the interface's reference points with the dual-camera record of the module given by the
// sensor's camera type (1 wide, 2 narrow): rg[i] x record rg[i] / golden rg[i], bg likewise; a zero
// golden value leaves the point.
void awb_interface_apply_dualcam_calibration(_awb_interface_t* iface, const float* golden_rg,
                                             const float* golden_bg);

#endif  // CAMERA_STATS_AWB_AWB_CALIBRATION_FILES_H_
