// A program that links a built-in zone data library: its table comes before the platform's files.
#include <string>
#include <vector>

#include "base/time/zone_info_source.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base_time {
namespace {

// There is no terminating zero, so sizeof is the exact data length: 5 here and 4 for kBeta.
const unsigned char kAlpha[] = {'a', 'l', 'p', 'h', 'a'};
const unsigned char kBeta[] = {'b', 'e', 't', 'a'};
// Must stay sorted by name, because the lookup is a binary search.
const ZoneInfoEntry kEmbeddedEntries[] = {{"Test/Alpha", kAlpha, sizeof(kAlpha)},
                                          {"Test/Beta", kBeta, sizeof(kBeta)}};

// Reads in pieces of up to 16 bytes until a read returns 0, which marks the end.
std::string ReadAll(ZoneInfoSource* source) {
  std::string bytes;
  char buffer[16];
  while (size_t n = source->Read(buffer, sizeof(buffer))) bytes.append(buffer, n);
  return bytes;
}

}  // namespace

// Stands outside the unnamed namespace to have external linkage and so define the header's weak
// symbol; this makes the factory's address test true in this program.
const EmbeddedZoneInfo embedded_zoneinfo = {kEmbeddedEntries, 2, "2099z"};

namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

TEST(EmbeddedZoneInfoTest, EmbeddedTableComesFirst) {
  std::vector<std::string> asked;
  auto platform = [&](const std::string& name) -> std::unique_ptr<ZoneInfoSource> {
    // Records the name and finds nothing, so the test sees both whether the platform was asked and
    // what the factory tries next.
    asked.push_back(name);
    return nullptr;
  };

  testing::internal::CaptureStderr();
  std::unique_ptr<ZoneInfoSource> beta = ZoneInfoSourceFactory("Test/Beta", platform);
  // The message comes once, on first use.
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              MatchesRegex("I0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ zone_info_source\\.cc:[0-9]+\\] "
                           "RAW: Using embedded zoneinfo data\n"));
  ASSERT_NE(beta, nullptr);
  EXPECT_NE(dynamic_cast<MemZoneInfoSource*>(beta.get()), nullptr);
  EXPECT_EQ(ReadAll(beta.get()), "beta");
  EXPECT_EQ(beta->Version(), "2099z");

  testing::internal::CaptureStderr();
  std::unique_ptr<ZoneInfoSource> alpha = ZoneInfoSourceFactory("mem:Test/Alpha", platform);
  // The flag was set by the first lookup, so this one is silent.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(ReadAll(alpha.get()), "alpha");
  EXPECT_TRUE(asked.empty());

  // Not in the table: the platform, then the critical table (whose version is the library's too).
  testing::internal::CaptureStderr();
  std::unique_ptr<ZoneInfoSource> critical = ZoneInfoSourceFactory("America/Los_Angeles", platform);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(critical, nullptr);
  EXPECT_NE(dynamic_cast<CriticalZoneInfoSource*>(critical.get()), nullptr);
  EXPECT_EQ(critical->Version(), "2099z");
  // Misses the library's table, reaches the platform with its prefix intact, and misses the
  // critical table too, where only "crit:" is stripped.
  EXPECT_EQ(ZoneInfoSourceFactory("mem:Test/Gamma", platform), nullptr);
  EXPECT_THAT(asked, ElementsAre("America/Los_Angeles", "mem:Test/Gamma"));
}

}  // namespace
}  // namespace base_time
