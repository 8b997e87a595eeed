// The white-balance calibration files as they come from storage. The input is: byte 0 selects the
// file (even: the 24-byte dual-LED calibration, odd: the dual-camera calibration text), the rest is
// the file's content. Every parse must either load finite, in-range values or leave the step or the
// record not done.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "camera/stats/awb/awb_calibration_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  if ((data[0] & 1) == 0) {
    awb_dual_led_calibaration record{};
    const int steps = awb_parse_dual_led_calibration(body, n, &record);
    for (int s = 0; s < 3; ++s) {
      const awb_dual_led_calib_point& p = record.point[s];
      if ((p.valid != 0) != (s < steps)) std::abort();
      if (p.valid != 0 && !(std::isfinite(p.rg) && p.rg > 0.0f && p.rg <= kAwbCalibrationRatioMax &&
                            std::isfinite(p.bg) && p.bg > 0.0f && p.bg <= kAwbCalibrationRatioMax)) {
        std::abort();
      }
    }
    return 0;
  }
  auto iface = std::make_unique<_awb_interface_t>();
  if (awb_parse_dualcam_calibration(reinterpret_cast<const char*>(body), n, iface.get()) != 0) {
    for (const awb_dualcam_calib_type& m : iface->dualcam_calib) {
      if (!std::isfinite(m.gr_gb) || !(m.gr_gb > 0.0f)) std::abort();
      for (int t = 0; t < 16; ++t) {
        if (!std::isfinite(m.rg[t]) || !std::isfinite(m.bg[t])) std::abort();
      }
    }
  } else if (iface->dualcam_calib_valid != 0) {
    std::abort();
  }
  return 0;
}
