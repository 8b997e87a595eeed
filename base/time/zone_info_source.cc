/*
 * Answers the time-zone loader's requests for zone data from a table linked into the program, the
 * loader's own factory, or a small fallback table, in that order. A zone found in a table is
 * wrapped in a source that walks a pointer through the entry's bytes without copying them, so the
 * table must outlive the source. Both source classes share the same range helpers. The factory
 * variable at the end connects all this to the loader.
 */
#include "base/time/zone_info_source.h"

#include <string.h>

#include <algorithm>
#include <atomic>

#include "absl/base/internal/raw_logging.h"

namespace base_time {
namespace {

constexpr char kMemPrefix[] = "mem:";
constexpr char kCritPrefix[] = "crit:";

// Process-wide, so the message appears once however many zones are looked up; exchange lets just
// one of several racing threads see false and log.
std::atomic<bool> embedded_message_written{false};

bool HasPrefix(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

std::string Version() {
  // The symbol is weak and its address is null when no library is linked, so the address must be
  // tested before a field is read.
  return &embedded_zoneinfo != nullptr && embedded_zoneinfo.version != nullptr
             ? embedded_zoneinfo.version
             : "";
}

std::size_t ReadRange(const unsigned char** position, const unsigned char* end, void* destination,
                      std::size_t length) {
  // Clamping to the bytes left keeps the position from passing the end: with 40 bytes left, a
  // request for 100 copies 40 and the next one returns 0.
  const std::size_t n = std::min(length, static_cast<std::size_t>(end - *position));
  memcpy(destination, *position, n);
  *position += n;
  return n;
}

int SkipRange(const unsigned char** position, const unsigned char* end, std::size_t offset) {
  *position += std::min(offset, static_cast<std::size_t>(end - *position));
  return 0;
}

}  // namespace

MemZoneInfoSource::~MemZoneInfoSource() = default;
std::size_t MemZoneInfoSource::Read(void* destination, std::size_t length) {
  return ReadRange(&position_, end_, destination, length);
}
int MemZoneInfoSource::Skip(std::size_t offset) { return SkipRange(&position_, end_, offset); }
std::string MemZoneInfoSource::Version() const { return base_time::Version(); }

CriticalZoneInfoSource::~CriticalZoneInfoSource() = default;
std::size_t CriticalZoneInfoSource::Read(void* destination, std::size_t length) {
  return ReadRange(&position_, end_, destination, length);
}
int CriticalZoneInfoSource::Skip(std::size_t offset) { return SkipRange(&position_, end_, offset); }
std::string CriticalZoneInfoSource::Version() const { return base_time::Version(); }

const ZoneInfoEntry* FindZoneInfoEntry(const ZoneInfoEntry* entries, size_t count,
                                       const std::string& name) {
  const ZoneInfoEntry* end = entries + count;
  // Finds the first entry that does not sort before the name. That may be another zone or the end,
  // so both are checked afterwards. The entries must be in std::string byte order.
  const ZoneInfoEntry* it = std::lower_bound(
      entries, end, name,
      [](const ZoneInfoEntry& entry, const std::string& key) { return key.compare(entry.name) > 0; });
  return it != end && name == it->name ? it : nullptr;
}

std::unique_ptr<ZoneInfoSource> ZoneInfoSourceFactory(
    const std::string& requested_name, const DefaultZoneInfoSourceFactory& default_factory) {
  const std::string name = requested_name == "Etc/Unknown" ? "Etc/GMT" : requested_name;

  if (&embedded_zoneinfo != nullptr) {
    // The prefix is removed for this lookup only; the default factory below still receives it.
    const std::string key = HasPrefix(name, kMemPrefix) ? name.substr(strlen(kMemPrefix)) : name;
    if (!embedded_message_written.exchange(true)) {
      ABSL_RAW_LOG(INFO, "Using embedded zoneinfo data");
    }
    if (const ZoneInfoEntry* entry =
            FindZoneInfoEntry(embedded_zoneinfo.entries, embedded_zoneinfo.count, key)) {
      return std::make_unique<MemZoneInfoSource>(entry->data, entry->length);
    }
  }

  if (default_factory) {
    if (auto source = default_factory(name)) return source;
  }

  const std::string key = HasPrefix(name, kCritPrefix) ? name.substr(strlen(kCritPrefix)) : name;
  if (const ZoneInfoEntry* entry =
          FindZoneInfoEntry(critical_zoneinfo_entries, critical_zoneinfo_count, key)) {
    ABSL_RAW_LOG(WARNING, "Falling back to critical %s zoneinfo data", key.c_str());
    return std::make_unique<CriticalZoneInfoSource>(entry->data, entry->length);
  }
  return nullptr;
}

}  // namespace base_time

// Installed statically, before any time-zone lookup, as the loader's source factory.
namespace absl {
ABSL_NAMESPACE_BEGIN
namespace time_internal {
namespace cctz_extension {
// A function's address is a constant initialiser, so the variable is set before any dynamic
// initialiser runs.
ZoneInfoSourceFactory zone_info_source_factory = base_time::ZoneInfoSourceFactory;
}  // namespace cctz_extension
}  // namespace time_internal
ABSL_NAMESPACE_END
}  // namespace absl

// Referenced from the link line of every program that links the base library, so that this file
// (and with it the factory above) is always part of the program.
extern "C" const char base_zone_info_source_linked = 1;
