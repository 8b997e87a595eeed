// Timings of loading a job's configuration onto the IPU, and their log lines.
#ifndef IPU_HOST_API_DEVICE_CONFIGURATION_TIMERS_H_
#define IPU_HOST_API_DEVICE_CONFIGURATION_TIMERS_H_

#include <cstdint>
#include <map>
#include <utility>

#include "base/commandlineflags.h"
#include "base/time_helpers.h"

DECLARE_int32(runtime_timing_info_log_level);

struct DeviceConfigurationTimers {
  Timer device_configuration;
  Timer linebuffer_configuration;
  Timer dma_configuration;
  Timer stp_configuration;
  Timer interrupt_configuration;
  Timer wait_for_idle;
  std::map<std::pair<uint32_t, uint32_t>, Timer> linebuffers;  // (pool id, line-buffer id)
  std::map<uint32_t, Timer> dma_channels;
  std::map<uint32_t, Timer> mipi_dma_channels;
  std::map<uint32_t, Timer> stp_programs;
  std::map<uint32_t, Timer> stp_parameters;
  std::map<uint32_t, Timer> stp_interrupts;
};

// Writes the timings at INFO at the detail runtime_timing_info_log_level asks for: nothing below 1,
// the overall timings from 1, the detailed ones as well from 2. Every timer written must have been
// stopped.
void LogDeviceConfigurationTimers(const DeviceConfigurationTimers& timers);

#endif  // IPU_HOST_API_DEVICE_CONFIGURATION_TIMERS_H_
