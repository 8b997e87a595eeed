// Test support: instances of the white-balance core, with or without a generated tuning loaded.
#ifndef CAMERA_STATS_AWB_AWB_CORE_TEST_SUPPORT_H_
#define CAMERA_STATS_AWB_AWB_CORE_TEST_SUPPORT_H_

#include <memory>
#include <vector>

#include "camera/stats/awb/algorithm/awb_set.h"
#include "camera/stats/awb/awb_chromatix_wrapper.h"
#include "camera/stats/awb/awb_core.h"
#include "tools/camera_tuning_gen/camera_tuning_gen.h"

namespace awb_testing {

struct InstanceDeleter {
  void operator()(_awb_internal_control* awb) const { awb_deinit(awb); }
};
using Instance = std::unique_ptr<_awb_internal_control, InstanceDeleter>;

inline Instance NewInstance() {
  void* handle = nullptr;
  if (awb_init(&handle) != 0) return nullptr;
  return Instance(static_cast<_awb_internal_control*>(handle));
}

// The tuning adapter of generated chromatix blob `index` (0 to 19).
inline std::unique_ptr<awb_algo_tuning_adapter> GeneratedAdapter(int index = 0) {
  auto section = std::make_unique<awb_algo_struct_type>();
  camera_tuning_gen::generate_awb_section(camera_tuning_gen::chromatix_blob_specs()[index],
                                          section.get());
  auto adapter = std::make_unique<awb_algo_tuning_adapter>();
  parse_AWB_chromatix(section.get(), adapter.get());
  return adapter;
}

// Sends core set request 0 with `adapter`.
inline int LoadTuning(_awb_internal_control* awb, const awb_algo_tuning_adapter* adapter,
                      uint32_t reinit = 0) {
  static uint8_t tuning_override[92] = {};
  auto info = std::make_unique<awb_set_param_info_type>();
  info->type = AWB_SET_PARAM_INIT_CHROMATIX;
  info->u.init_param = awb_tuning_params_type{};
  info->u.init_param.reinit = reinit;
  info->u.init_param.adapter = adapter;
  info->u.init_param.tuning_override = tuning_override;
  return awb_set_param(awb, info.get());
}

}  // namespace awb_testing

#endif  // CAMERA_STATS_AWB_AWB_CORE_TEST_SUPPORT_H_
