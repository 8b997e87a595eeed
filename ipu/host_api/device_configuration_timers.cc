/*
 * Turns a filled set of timers into INFO lines, with the flag defined here deciding how many are
 * written. One function walks the struct in a fixed order: the overall timers first, then, from
 * level 2, the idle wait and the per-id maps, which share a helper that also reports an empty map.
 * The timers are only read, and nothing but the flag is kept between calls.
 */
#include "ipu/host_api/device_configuration_timers.h"

#include "base/logging.h"

DEFINE_int32(runtime_timing_info_log_level, 0,
             "Log level to determine amount of API/Runtime timing info. 0 => No timing info, 1 => "
             "Overall Timing Info only, 2 (and above) => Overall and Detailed Timing Info");

namespace {

// A timer that was started but not stopped counts as touched too, so it goes on to
// GetElapsedTimeUs, which requires a stop. Only a timer with neither end recorded is passed over.
bool Touched(const Timer& timer) { return timer.start_time_valid() || timer.stop_time_valid(); }

// The key type is left to Map, so the same loop serves plain ids and the (pool, line buffer)
// pairs. std::map iterates in ascending key order, which fixes the order of the lines.
template <typename Map, typename Line>
void LogMap(const Map& timers, const char* none, Line line) {
  if (timers.empty()) {
    LOG(INFO) << none;
    return;
  }
  for (const auto& [id, timer] : timers) line(id, timer);
}

}  // namespace

void LogDeviceConfigurationTimers(const DeviceConfigurationTimers& t) {
  const int32_t level = FLAGS_runtime_timing_info_log_level;
  if (level < 1) return;
  if (Touched(t.device_configuration)) {
    LOG(INFO) << "Overall Device Configuration time (us): "
              << t.device_configuration.GetElapsedTimeUs();
  }
  // Unlike the device and interrupt timers, the line buffer, DMA and STP timers are read without a
  // Touched test, so from level 1 on they must have been stopped even if they measured nothing of
  // interest.
  LOG(INFO) << "Overall Linebuffer Configuration time (us): "
            << t.linebuffer_configuration.GetElapsedTimeUs();
  LOG(INFO) << "Overall Dma Configuration time (us): " << t.dma_configuration.GetElapsedTimeUs();
  LOG(INFO) << "Overall Stp Configuration time (us): " << t.stp_configuration.GetElapsedTimeUs();
  if (Touched(t.interrupt_configuration)) {
    LOG(INFO) << "Overall Interrupt Configuration time (us): "
              << t.interrupt_configuration.GetElapsedTimeUs();
  }
  // Everything below, wait_for_idle included, is left unread at level 1 and may still be running
  // then.
  if (level < 2) return;
  LOG(INFO) << "Wait for idle time (us): " << t.wait_for_idle.GetElapsedTimeUs();
  LogMap(t.linebuffers, "No linebuffers were configured!", [](const auto& id, const Timer& timer) {
    LOG(INFO) << "Lbp Id: " << id.first << " Lb Id: " << id.second
              << " Configuration time (us): " << timer.GetElapsedTimeUs();
  });
  LogMap(t.mipi_dma_channels, "No mipi streams were configured!",
         [](uint32_t id, const Timer& timer) {
           LOG(INFO) << "Mipi Dma Channel Id: " << id
                     << " Configuration time (us): " << timer.GetElapsedTimeUs();
         });
  LogMap(t.dma_channels, "No dma channels were configured!", [](uint32_t id, const Timer& timer) {
    LOG(INFO) << "Dma Channel Id: " << id << " Configuration time (us): " << timer.GetElapsedTimeUs();
  });
  LogMap(t.stp_programs, "No STP programs uploaded!", [](uint32_t id, const Timer& timer) {
    LOG(INFO) << "Stp Id: " << id << " Program Configuration time (us): " << timer.GetElapsedTimeUs();
  });
  LogMap(t.stp_parameters, "No STP parameters uploaded!", [](uint32_t id, const Timer& timer) {
    LOG(INFO) << "Stp Id: " << id
              << " Parameters Configuration time (us): " << timer.GetElapsedTimeUs();
  });
  LogMap(t.stp_interrupts, "No STP interrupts configured!", [](uint32_t id, const Timer& timer) {
    LOG(INFO) << "Stp Id: " << id
              << " Interrupt Configuration time (us): " << timer.GetElapsedTimeUs();
  });
}
