// Dual-LED and dual-camera calibration files of the white-balance interface layer.
#include "camera/stats/awb/awb_calibration_files.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "camera/stats/awb/awb_log.h"
#include "platform/camera/camx_utils.h"
#include "platform/path_root.h"
#include "platform/properties/properties.h"

namespace {

// Loads and saves the dual-LED calibration results, and reads the dual-camera ratios and applies
// them to the interface's reference points. Each load reads a bounded prefix of its file and hands
// the bytes to a parser that does no file access itself. The parsers treat bad input differently:
// the LED one keeps the steps before the bad one, the camera one takes all twelve values or none.
// The camera file has to be parsed before the correction runs, which does nothing while the record
// is not marked valid.
constexpr char kLedCalibProperty[] = "persist.camera.ledcalib.enabled";
// Files larger than these are not calibration files; only their first bytes are looked at.
constexpr size_t kDualcamTextMax = 4096;

// NaN and infinity fail the finite test; 0 and negative values are refused, 16.0 is still accepted
// and 100.0 is not.
bool usable_ratio(float v) { return std::isfinite(v) && v > 0.0f && v <= kAwbCalibrationRatioMax; }

// Reads at most `capacity` bytes of `path` (under the path root); -1 when it cannot be opened.
long read_prefix(const char* path, const char* mode, void* out, size_t capacity) {
  FILE* file = CamX::Utils::FOpen(path, mode);
  if (file == nullptr) return -1;
  const size_t n = std::fread(out, 1, capacity, file);
  CamX::Utils::FClose(file);
  return static_cast<long>(n);
}

// The leading blank of each format also skips the line break left by the line before. %n stores
// the characters consumed and is not counted in the result of sscanf, so a good line returns 1.
constexpr const char* kDualcamLines[12] = {
    " wfov 3100K r_g %f%n", " wfov 3100K b_g %f%n", " wfov 3100K gr_gb %f%n",
    " nfov 3100K r_g %f%n", " nfov 3100K b_g %f%n", " nfov 3100K gr_gb %f%n",
    " wfov 5100K r_g %f%n", " wfov 5100K b_g %f%n", " wfov 5100K gr_gb %f%n",
    " nfov 5100K r_g %f%n", " nfov 5100K b_g %f%n", " nfov 5100K gr_gb %f%n"};

// The three groups together hold each index from 0 to 15 exactly once, so a parsed record leaves
// no light type unset.
constexpr int kDaylight[] = {0, 1, 6, 8, 9, 12, 13};
constexpr int kFluorescent[] = {3, 4, 7, 14, 15};
constexpr int kIncandescent[] = {2, 5, 10, 11};

}  // namespace

int awb_parse_dual_led_calibration(const uint8_t* data, size_t size, awb_dual_led_calibaration* record) {
  for (int step = 0; step < 3; ++step) {
    const size_t at = static_cast<size_t>(step) * 8;
    // Steps already taken stay in the record: 11 bytes cover step 0 (ends at 8) but not step 1
    // (ends at 16), so the result is 1.
    if (data == nullptr || size < at + 8) {
      AWB_LOG_ERROR("Error reading from the dual LED calibration file!");
      return step;
    }
    float rg = 0.0f;
    float bg = 0.0f;
    std::memcpy(&rg, data + at, 4);
    std::memcpy(&bg, data + at + 4, 4);
    if (!usable_ratio(rg) || !usable_ratio(bg)) {
      AWB_LOG_ERROR("Invalid value in the dual LED calibration file: step %d (%f, %f)", step, rg, bg);
      return step;
    }
    record->point[step].rg = rg;
    record->point[step].bg = bg;
    record->point[step].valid = 1;
  }
  return 3;
}

void awb_interface_load_dual_led_calibration(awb_dual_led_calibaration* record) {
  const bool enabled = property_get_bool(kLedCalibProperty, false);
  AWB_LOG_INFO("Dual LED calibration feature is %s", enabled ? "enabled" : "disabled");
  if (record == nullptr) return;
  // Clearing comes before the feature check and the read, so old results do not survive a disabled
  // feature or an absent file. The mode and step fields are not touched.
  std::memset(record->point, 0, sizeof(record->point));
  if (!enabled) return;
  uint8_t bytes[kAwbDualLedCalibrationFileBytes + 1];
  const long n = read_prefix(kAwbDualLedCalibrationPath, "rb", bytes, sizeof(bytes));
  if (n < 0) {
    AWB_LOG_INFO("Could not find the dual LED calibration data file.");
    return;
  }
  AWB_LOG_INFO("Found dual LED calibration data file. Loading...");
  awb_parse_dual_led_calibration(bytes, static_cast<size_t>(n), record);
}

void awb_interface_save_dual_led_calibration(awb_dual_led_calibaration* record) {
  if (record == nullptr || record->dual_led_calib_mode == 0) return;
  uint8_t bytes[kAwbDualLedCalibrationFileBytes];
  for (int step = 0; step < 3; ++step) {
    if (record->point[step].valid == 0) return;
    std::memcpy(bytes + step * 8, &record->point[step].rg, 4);
    std::memcpy(bytes + step * 8 + 4, &record->point[step].bg, 4);
  }
  // The file is rewritten only when its content changes, and through a temporary file, so that an
  // interrupted write never leaves a short file behind.
  uint8_t stored[sizeof(bytes) + 1];
  // The spare byte in the buffer makes a longer file read as 25 bytes and so count as different; a
  // file that cannot be opened gives -1 and is written as well.
  if (read_prefix(kAwbDualLedCalibrationPath, "rb", stored, sizeof(stored)) ==
          static_cast<long>(sizeof(bytes)) &&
      std::memcmp(stored, bytes, sizeof(bytes)) == 0) {
    return;
  }
  const std::string temporary = std::string(kAwbDualLedCalibrationPath) + ".tmp";
  FILE* file = CamX::Utils::FOpen(temporary.c_str(), "wb");
  if (file == nullptr) {
    AWB_LOG_ERROR("Could not open to the dual LED calibration data file to save the data.");
    return;
  }
  AWB_LOG_INFO("Saving the dual LED calibration data file...");
  const bool written = CamX::Utils::FWrite(bytes, sizeof(bytes), 1, file) == 1;
  // The close has its own statement so that it also runs after a failed write; buffered data may
  // only reach the file here, so its result counts too.
  const bool closed = CamX::Utils::FClose(file) == 0;
  const std::string from = platform::PathUnderRoot(temporary);
  if (!written || !closed ||
      std::rename(from.c_str(), platform::PathUnderRoot(kAwbDualLedCalibrationPath).c_str()) != 0) {
    AWB_LOG_ERROR("Error! Failed to write to the dual LED calibration file!");
    std::remove(from.c_str());
  }
}

int awb_parse_dualcam_calibration(const char* text, size_t size, _awb_interface_t* iface) {
  if (text == nullptr || iface == nullptr) return 0;
  // Copying up to the first NUL or `size` bytes gives sscanf a terminated string even when the
  // text has no terminator.
  const std::string copy(text, strnlen(text, size));
  const char* p = copy.c_str();
  float v[12];
  for (int i = 0; i < 12; ++i) {
    int used = 0;
    if (std::sscanf(p, kDualcamLines[i], &v[i], &used) != 1 || used == 0) return 0;
    if (!std::isfinite(v[i]) || !(v[i] > 0.0f)) {
      AWB_LOG_ERROR("invalid dualcam calibration value %f on line %d", v[i], i + 1);
      return 0;
    }
    p += used;
  }
  // Nothing in the interface is written before this point, so a bad twelfth line leaves the
  // earlier record whole.
  iface->dualcam_calib_valid = 1;
  for (int m = 0; m < 2; ++m) {
    // For m = 1 the 3100 K ratios are v[3] and v[4], and the 5100 K ones v[9], v[10] and v[11].
    const float r3 = v[3 * m], b3 = v[3 * m + 1];
    const float r5 = v[6 + 3 * m], b5 = v[6 + 3 * m + 1], g5 = v[6 + 3 * m + 2];
    awb_dualcam_calib_type& c = iface->dualcam_calib[m];
    for (int t : kDaylight) {
      c.rg[t] = r5;
      c.bg[t] = b5;
    }
    for (int t : kFluorescent) {
      c.rg[t] = (r3 + r5) / 2;
      c.bg[t] = (b3 + b5) / 2;
    }
    for (int t : kIncandescent) {
      c.rg[t] = r3;
      c.bg[t] = b3;
    }
    c.gr_gb = g5;
  }
  return 1;
}

void awb_interface_set_dualcam_calibration_data(_awb_interface_t* iface) {
  char text[kDualcamTextMax + 1] = {0};
  const long n = read_prefix(kAwbDualcamCalibrationPath, "r", text, kDualcamTextMax);
  if (n < 0) {
    AWB_LOG_ERROR("No dualcam calibration data");
    return;
  }
  awb_parse_dualcam_calibration(text, static_cast<size_t>(n), iface);
}

// The points are scaled in place, so a second call on the same points applies the factor twice.
void awb_interface_apply_dualcam_calibration(_awb_interface_t* iface, const float* golden_rg,
                                             const float* golden_bg) {
  const uint32_t type = iface->sensor_info.camera_type;
  if (iface->dualcam_calib_valid == 0 || (type != 1 && type != 2)) return;
  const awb_dualcam_calib_type& c = iface->dualcam_calib[type - 1];
  for (int i = 0; i < 16; ++i) {
    if (golden_rg[i] != 0.0f) iface->ref_rg[i] = iface->ref_rg[i] * c.rg[i] / golden_rg[i];
    if (golden_bg[i] != 0.0f) iface->ref_bg[i] = iface->ref_bg[i] * c.bg[i] / golden_bg[i];
  }
}
