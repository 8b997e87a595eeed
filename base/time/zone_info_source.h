// Zone information for the Abseil time-zone loader.
//
// ZoneInfoSourceFactory is installed as the loader's source factory. For a zone name it tries, in
// order: the built-in zone data library (only when one is linked into the program; names may carry
// the prefix "mem:"), the loader's default sources (the platform's zone files), and the critical
// table, a built-in copy of the one zone the programs cannot do without (names may carry the
// prefix "crit:"). "Etc/Unknown" is answered as "Etc/GMT".
#ifndef BASE_TIME_ZONE_INFO_SOURCE_H_
#define BASE_TIME_ZONE_INFO_SOURCE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "absl/time/internal/cctz/include/cctz/zone_info_source.h"

namespace base_time {

using absl::time_internal::cctz::ZoneInfoSource;

// One zone of a built-in table: its name and its compiled data (the public time-zone database's
// binary format).
struct ZoneInfoEntry {
  const char* name;
  const unsigned char* data;
  size_t length;
};

// A built-in zone data library: entries sorted by name, and the version of the data.
struct EmbeddedZoneInfo {
  const ZoneInfoEntry* entries;
  size_t count;
  const char* version;
};

// Defined only by a program that links a built-in zone data library.
extern const EmbeddedZoneInfo embedded_zoneinfo __attribute__((weak));

// The critical table (generated at build time from the system's zone data): "America/Los_Angeles".
extern const ZoneInfoEntry critical_zoneinfo_entries[];
extern const size_t critical_zoneinfo_count;

// A source over a byte range in memory.
class MemZoneInfoSource : public ZoneInfoSource {
 public:
  MemZoneInfoSource(const unsigned char* data, size_t length) : position_(data), end_(data + length) {}
  ~MemZoneInfoSource() override;

  // Copies the smaller of `length` and the bytes left; returns that count.
  std::size_t Read(void* destination, std::size_t length) override;
  // Advances by the smaller of `offset` and the bytes left; returns 0.
  int Skip(std::size_t offset) override;
  // The built-in zone data library's version, or "" when none is linked.
  std::string Version() const override;

 private:
  const unsigned char* position_;
  const unsigned char* end_;
};

// The same over an entry of the critical table.
class CriticalZoneInfoSource : public ZoneInfoSource {
 public:
  CriticalZoneInfoSource(const unsigned char* data, size_t length)
      : position_(data), end_(data + length) {}
  ~CriticalZoneInfoSource() override;

  std::size_t Read(void* destination, std::size_t length) override;
  int Skip(std::size_t offset) override;
  std::string Version() const override;

 private:
  const unsigned char* position_;
  const unsigned char* end_;
};

using DefaultZoneInfoSourceFactory =
    std::function<std::unique_ptr<ZoneInfoSource>(const std::string& name)>;

// The loader's source factory (see the top of this file).
std::unique_ptr<ZoneInfoSource> ZoneInfoSourceFactory(
    const std::string& name, const DefaultZoneInfoSourceFactory& default_factory);

// The binary search of a sorted table; null when `name` is not there.
const ZoneInfoEntry* FindZoneInfoEntry(const ZoneInfoEntry* entries, size_t count,
                                       const std::string& name);

}  // namespace base_time

#endif  // BASE_TIME_ZONE_INFO_SOURCE_H_
