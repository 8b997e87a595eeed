// A performance-monitor configuration file as the device reads it: any text either loads with every
// counter field in range, or is refused with an empty configuration and a problem.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ipu/host_api/device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  proto::PerformanceMonitorConfigs configs;
  std::string problem;
  const PerformanceMonitorConfigResult result =
      ParsePerformanceMonitorConfigs(text, 16, &configs, &problem);
  if (result == PerformanceMonitorConfigResult::kOk) {
    for (const auto& c : configs.performance_monitor_config()) {
      if (static_cast<uint32_t>(c.channel_id_0()) >= 16 || static_cast<uint32_t>(c.rd_pointer()) > 255 ||
          static_cast<uint32_t>(c.inc().sel()) > 63) {
        __builtin_trap();
      }
    }
  } else if (configs.performance_monitor_config_size() != 0 || problem.empty()) {
    __builtin_trap();
  }
  return 0;
}
