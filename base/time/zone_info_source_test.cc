/*
 * Tests the zone sources and their factory in a program without a built-in zone library, so
 * lookups go to the platform first and to the critical table second. The earlier tests call the
 * sources, the table search and the factory directly, with local platform factories that record
 * the names they are asked for. The last two go through absl::LoadTimeZone and check converted
 * times. Captured standard error shows whether the fallback warning was written.
 */
#include "base/time/zone_info_source.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

#include "platform/temp_folder.h"
namespace base_time {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The POSIX rule that ends the zone's data: standard time 8 hours behind UTC, daylight time from
// the second Sunday of March to the first Sunday of November.
constexpr char kCriticalRule[] = "\nPST8PDT,M3.2.0,M11.1.0\n";

// Relies on Read returning 0 only at the end; data longer than the buffer takes several rounds.
std::string ReadAll(ZoneInfoSource* source) {
  std::string bytes;
  char buffer[1000];
  while (size_t n = source->Read(buffer, sizeof(buffer))) bytes.append(buffer, n);
  return bytes;
}

// The length is passed explicitly because zone data is binary and would be cut at its first zero
// byte.
std::string EntryBytes(const ZoneInfoEntry& entry) {
  return std::string(reinterpret_cast<const char*>(entry.data), entry.length);
}

// The raw WARNING the factory writes when it falls back to the critical table.
std::string FallbackWarningRegex(const std::string& zone) {
  // Time, thread id and line number vary, so they are patterns. MatchesRegex must match the whole
  // output, so a second warning would fail the test.
  return "W0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ zone_info_source\\.cc:[0-9]+\\] RAW: Falling back to "
         "critical " + zone + " zoneinfo data\n";
}

// A default factory that finds nothing (no platform zone files) and records what it was asked.
struct HiddenPlatform {
  std::vector<std::string> asked;
  DefaultZoneInfoSourceFactory factory() {
    // The function holds a pointer to this object, which must therefore outlive it.
    return [this](const std::string& name) -> std::unique_ptr<ZoneInfoSource> {
      asked.push_back(name);
      return nullptr;
    };
  }
};

// Both source classes must keep the same range rules, so one template checks each of them.
template <typename Source>
void ExpectReadAndSkipStayInRange() {
  unsigned char data[100];
  // Each byte holds its own index, so a value read shows the position it came from.
  for (int i = 0; i < 100; ++i) data[i] = static_cast<unsigned char>(i);
  Source source(data, sizeof(data));
  EXPECT_EQ(source.Skip(60), 0);
  unsigned char out[100] = {};
  // Skipping 60 of 100 bytes leaves 40, with the values 60 to 99.
  EXPECT_EQ(source.Read(out, 100), 40u);
  EXPECT_EQ(out[0], 60);
  EXPECT_EQ(out[39], 99);
  EXPECT_EQ(source.Read(out, 100), 0u);
  EXPECT_EQ(source.Skip(5), 0);
  EXPECT_EQ(source.Read(out, 1), 0u);

  Source skipping(data, sizeof(data));
  // An offset past the end must stop at the end; a position beyond it would turn the count of
  // bytes left into a huge unsigned number.
  EXPECT_EQ(skipping.Skip(1000), 0);
  EXPECT_EQ(skipping.Read(out, 1), 0u);
  Source partial(data, sizeof(data));
  EXPECT_EQ(partial.Read(out, 3), 3u);
  EXPECT_EQ(partial.Read(out, 2), 2u);
  // The second read starts at index 3, so out holds 3 and 4.
  EXPECT_EQ(out[1], 4);
  // No built-in zone data library is linked into this program.
  EXPECT_EQ(source.Version(), "");
}

TEST(ZoneInfoSourceTest, ReadAndSkipStayInTheirRange) {
  ExpectReadAndSkipStayInRange<MemZoneInfoSource>();
  ExpectReadAndSkipStayInRange<CriticalZoneInfoSource>();
}

TEST(ZoneInfoSourceTest, CriticalTableHoldsTheSystemDataOfLosAngeles) {
  ASSERT_EQ(critical_zoneinfo_count, 1u);
  const ZoneInfoEntry& entry = critical_zoneinfo_entries[0];
  EXPECT_STREQ(entry.name, "America/Los_Angeles");
  const std::string bytes = EntryBytes(entry);
  EXPECT_EQ(bytes.substr(0, 5), "TZif2");
  // Keeps the subtraction below from wrapping around on short data.
  ASSERT_GT(bytes.size(), sizeof(kCriticalRule));
  EXPECT_EQ(bytes.substr(bytes.size() - strlen(kCriticalRule)), kCriticalRule);

  std::ifstream file("/usr/share/zoneinfo/America/Los_Angeles", std::ios::binary);
  // The extra parentheses keep this line from being parsed as a function declaration.
  const std::string system_bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Holds only while the machine running the test has the same zone data as the one that generated
  // the table.
  EXPECT_EQ(bytes, system_bytes);
}

TEST(ZoneInfoSourceTest, TableSearchIsExact) {
  static const unsigned char kByte[1] = {0};
  const ZoneInfoEntry table[] = {{"A/b", kByte, 1}, {"A/c", kByte, 1}, {"B", kByte, 1}, {"C/d", kByte, 1}};
  for (const char* name : {"A/b", "A/c", "B", "C/d"}) {
    const ZoneInfoEntry* found = FindZoneInfoEntry(table, 4, name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_STREQ(found->name, name);
  }
  // These are near misses that sort before, between or after the entries. "A/bb" makes the search
  // land on "A/c", which the equality check rejects; "D" lands on the end.
  for (const char* name : {"", "A", "A/bb", "A/", "Bz", "D", "C/d "}) {
    EXPECT_EQ(FindZoneInfoEntry(table, 4, name), nullptr) << name;
  }
  // With a count of 0 the begin and end are equal, so no entry is read.
  EXPECT_EQ(FindZoneInfoEntry(table, 0, "A/b"), nullptr);
}

TEST(ZoneInfoSourceTest, WithoutPlatformZoneFilesTheCriticalZoneStillLoads) {
  const std::string critical = EntryBytes(critical_zoneinfo_entries[0]);
  for (const std::string name : {"America/Los_Angeles", "crit:America/Los_Angeles"}) {
    SCOPED_TRACE(name);
    HiddenPlatform platform;
    testing::internal::CaptureStderr();
    std::unique_ptr<ZoneInfoSource> source = ZoneInfoSourceFactory(name, platform.factory());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(source, nullptr);
    EXPECT_NE(dynamic_cast<CriticalZoneInfoSource*>(source.get()), nullptr);
    EXPECT_EQ(ReadAll(source.get()), critical);
    EXPECT_THAT(err, MatchesRegex(FallbackWarningRegex("America/Los_Angeles")));
    // The name arrives with its "crit:" prefix, which is removed only for the critical lookup.
    EXPECT_THAT(platform.asked, ElementsAre(name));  // the platform was asked first
  }
}

TEST(ZoneInfoSourceTest, WithoutPlatformZoneFilesOtherZonesHaveNoSource) {
  // "Etc/Unknown" becomes "Etc/GMT", which the critical table lacks. "mem:" is stripped only when
  // a library is linked, and the comparison is case-sensitive, so neither spelling of Los Angeles
  // matches.
  for (const std::string name : {"Europe/Paris", "crit:Europe/Paris", "Etc/Unknown", "mem:America/Los_Angeles",
                                 "america/los_angeles", ""}) {
    SCOPED_TRACE(name);
    HiddenPlatform platform;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZoneInfoSourceFactory(name, platform.factory()), nullptr);
    // A plain miss is silent, because the warning is written only once a critical entry is found.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(ZoneInfoSourceTest, PlatformSourceComesFirstAndUnknownMeansGmt) {
  static const unsigned char kPlatformBytes[] = "platform data";
  std::vector<std::string> asked;
  auto platform = [&](const std::string& name) -> std::unique_ptr<ZoneInfoSource> {
    asked.push_back(name);
    // sizeof counts the literal's terminating zero as data, so the comparison below passes the
    // same length.
    return std::make_unique<MemZoneInfoSource>(kPlatformBytes, sizeof(kPlatformBytes));
  };
  testing::internal::CaptureStderr();
  for (const char* name : {"America/Los_Angeles", "Etc/Unknown", "Europe/Paris"}) {
    std::unique_ptr<ZoneInfoSource> source = ZoneInfoSourceFactory(name, platform);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(ReadAll(source.get()), std::string(reinterpret_cast<const char*>(kPlatformBytes),
                                                 sizeof(kPlatformBytes)));
  }
  // Los Angeles is in the critical table as well, so silence shows that the platform's answer
  // ended the search.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(asked, ElementsAre("America/Los_Angeles", "Etc/GMT", "Europe/Paris"));
}

// Through the time-zone loader itself, with the platform's zone folder pointed at an empty one.
TEST(ZoneInfoSourceLoaderTest, LoaderFallsBackToTheCriticalZone) {
  std::string folder_path = platform_testing::TempPath("zoneinfo_empty_XXXXXX");
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer, and
  // folder_path must live as long as this pointer.
  char* folder = folder_path.data();
  ASSERT_NE(mkdtemp(folder), nullptr);
  // The loader looks for zone files under TZDIR, so an empty folder hides the machine's own.
  setenv("TZDIR", folder, 1);

  absl::TimeZone paris;
  EXPECT_FALSE(absl::LoadTimeZone("Europe/Paris", &paris));

  testing::internal::CaptureStderr();
  absl::TimeZone los_angeles;
  // Abseil caches zones by name for the life of the process, so the warning can be seen only on
  // the first load of this name.
  ASSERT_TRUE(absl::LoadTimeZone("America/Los_Angeles", &los_angeles));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), MatchesRegex(FallbackWarningRegex("America/Los_Angeles")));

  const absl::Time summer = absl::FromCivil(absl::CivilSecond(2021, 7, 1, 19, 0, 0), absl::UTCTimeZone());
  // July is daylight time, 7 hours behind UTC, so 19:00 UTC is 12:00.
  EXPECT_EQ(absl::ToCivilHour(summer, los_angeles), absl::CivilHour(2021, 7, 1, 12));
  EXPECT_EQ(los_angeles.At(summer).zone_abbr, std::string("PDT"));
  // Far past the table's transitions the rule text decides.
  const absl::Time winter = absl::FromCivil(absl::CivilSecond(2100, 1, 15, 20, 0, 0), absl::UTCTimeZone());
  // January is standard time, 8 hours behind UTC, so 20:00 UTC is 12:00.
  EXPECT_EQ(absl::ToCivilHour(winter, los_angeles), absl::CivilHour(2100, 1, 15, 12));
  EXPECT_EQ(los_angeles.At(winter).zone_abbr, std::string("PST"));

  absl::TimeZone prefixed;
  testing::internal::CaptureStderr();
  // The prefixed name is a separate zone to the loader's cache, so this goes through the factory
  // again.
  ASSERT_TRUE(absl::LoadTimeZone("crit:America/Los_Angeles", &prefixed));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(absl::ToCivilHour(summer, prefixed), absl::CivilHour(2021, 7, 1, 12));

  // Without this the next test would look for its zones in the removed folder.
  unsetenv("TZDIR");
  rmdir(folder);
}

TEST(ZoneInfoSourceLoaderTest, LoaderReadsPlatformFilesAndMapsUnknownToGmt) {
  testing::internal::CaptureStderr();
  absl::TimeZone unknown;
  // Neither name in this test was requested while TZDIR pointed at the empty folder, so no cached
  // failure can be returned.
  ASSERT_TRUE(absl::LoadTimeZone("Etc/Unknown", &unknown));
  absl::TimeZone tokyo;
  ASSERT_TRUE(absl::LoadTimeZone("Asia/Tokyo", &tokyo));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const absl::Time t = absl::FromCivil(absl::CivilSecond(2021, 7, 1, 19, 0, 0), absl::UTCTimeZone());
  EXPECT_EQ(unknown.At(t).offset, 0);
  // The abbreviation tells "Etc/GMT" from plain UTC, which also has offset 0.
  EXPECT_EQ(unknown.At(t).zone_abbr, std::string("GMT"));
  // Tokyo is 9 hours ahead of UTC, so 19:00 becomes 04:00 on the next day.
  EXPECT_EQ(absl::ToCivilHour(t, tokyo), absl::CivilHour(2021, 7, 2, 4));
}

}  // namespace
}  // namespace base_time
