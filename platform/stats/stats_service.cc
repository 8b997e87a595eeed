/*
 * Turns each hardware failure report into a line of text and appends it to the record file, with a
 * mutex keeping concurrent reports from mixing.
 */
#include "platform/stats/stats_service.h"

#include <android/log.h>

#include <fstream>

namespace platform {

using ::android::frameworks::stats::V1_0::HardwareFailed;

std::string StatsRecordLine(const HardwareFailed& record) {
  return "hardwareFailed " + std::to_string(static_cast<int32_t>(record.hardwareType)) + " " +
         std::to_string(record.hardwareLocation) + " " + std::to_string(static_cast<int32_t>(record.errorCode));
}

::android::hardware::Return<void> RecordingStatsService::reportHardwareFailed(const HardwareFailed& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ofstream out(record_path_, std::ios::app);
  out << StatsRecordLine(record) << "\n";
  out.flush();
  // Tested after the flush, when buffered write errors show; a failed open is caught too. The
  // caller gets the same answer either way.
  if (!out) __android_log_print(ANDROID_LOG_ERROR, "stats_service", "cannot write %s", record_path_.c_str());
  return ::android::hardware::Void();
}

}  // namespace platform
