// The platform statistics service stand-in: an IStats that appends every report it receives as one line
// to a record file, so that tests in other processes read what a service sent.
#ifndef PLATFORM_STATS_STATS_SERVICE_H_
#define PLATFORM_STATS_STATS_SERVICE_H_

#include <android/frameworks/stats/1.0/IStats.h>

#include <mutex>
#include <string>

namespace platform {

// One line per report: "hardwareFailed <type> <location> <errorCode>".
std::string StatsRecordLine(const ::android::frameworks::stats::V1_0::HardwareFailed& record);

class RecordingStatsService : public ::android::frameworks::stats::V1_0::IStats {
 public:
  explicit RecordingStatsService(std::string record_path) : record_path_(std::move(record_path)) {}
  // Appends the report's line to the record file (a file that cannot be written loses the line).
  ::android::hardware::Return<void> reportHardwareFailed(
      const ::android::frameworks::stats::V1_0::HardwareFailed& record) override;

 private:
  const std::string record_path_;
  std::mutex mutex_;
};

}  // namespace platform

#endif  // PLATFORM_STATS_STATS_SERVICE_H_
