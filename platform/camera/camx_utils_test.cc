/*
 * Exercises the camera utility functions against real memory, files and environment variables, one
 * test per group of functions. Several of these functions keep state that outlives a call:
 * allocation counters, an armed allocation failure, the log sink and the trace depth. The tests
 * therefore reset or balance that state themselves. The property and file tests redirect the
 * stores to a fresh temporary folder through an environment variable.
 */
#include "platform/camera/camx_utils.h"

#include "platform/properties/properties.h"

#include "platform/temp_folder.h"
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace CamX::Utils;

TEST(CamxUtilsMemory, ZeroFilledAlignedCountedAndInjectableFailure) {
  ResetAllocationCounters();
  for (size_t alignment : {size_t{1}, size_t{8}, size_t{64}, size_t{4096}}) {
    auto* block = static_cast<uint8_t*>(CallocAligned(1000, alignment));
    ASSERT_NE(block, nullptr);
    // Alignments below pointer size are held to pointer alignment: with 8-byte pointers, a request
    // for 1 must still give an address divisible by 8.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % std::max(alignment, sizeof(void*)), 0u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(block[i], 0) << i;
    FreeAligned(block);
  }
  EXPECT_EQ(CallocAligned(0, 8), nullptr);
  EXPECT_EQ(CallocAligned(16, 24), nullptr);  // not a power of two
  FreeAligned(nullptr);
  // Only the four blocks of the loop count; the two rejected requests and the null free leave both
  // counters alone.
  EXPECT_EQ(GetAllocationCounters().allocations, 4u);
  EXPECT_EQ(GetAllocationCounters().frees, 4u);

  // One more allocation succeeds, then each one fails until the failure is cleared. Failed calls
  // are not counted, so the totals below go from 4 to 6.
  FailAllocationsAfter(1);
  void* first = CallocAligned(8, 8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(CallocAligned(8, 8), nullptr);
  EXPECT_EQ(CallocAligned(8, 8), nullptr);
  ClearAllocationFailure();
  void* second = CallocAligned(8, 8);
  EXPECT_NE(second, nullptr);
  FreeAligned(first);
  FreeAligned(second);
  EXPECT_EQ(GetAllocationCounters().allocations, 6u);
  EXPECT_EQ(GetAllocationCounters().frees, 6u);
}

TEST(CamxUtilsText, BoundedPrintTerminatesAndReportsFullLength) {
  char buffer[8];
  // The full text "abcdef-42" has 9 characters, but 8 bytes hold only 7 of them plus the
  // terminator.
  EXPECT_EQ(SNPrintF(buffer, sizeof(buffer), "%s-%d", "abcdef", 42), 9);
  EXPECT_STREQ(buffer, "abcdef-");
  char copy[4] = {1, 2, 3, 4};
  Memset(copy, 0x5a, 2);
  EXPECT_EQ(copy[0], 0x5a);
  EXPECT_EQ(copy[2], 3);
  Memcpy(copy + 2, copy, 2);
  EXPECT_EQ(copy[3], 0x5a);
}

TEST(CamxUtilsProperties, IntegerReadFromThePropertyStore) {
  std::string folder_path = platform_testing::TempPath("camx_utils_props_XXXXXX");
  // mkdtemp replaces the X characters in place, so it needs this writable pointer into the string.
  char* folder = folder_path.data();
  ASSERT_NE(mkdtemp(folder), nullptr);
  setenv("VENDOR_PROPERTY_ROOT", folder, 1);
  const std::pair<const char*, const char*> values[] = {
      {"a.dec", "12"}, {"a.hex", "0x1f"}, {"a.neg", "-3"}, {"a.bad", "12abc"}, {"a.big", "99999999999"}};
  for (const auto& [name, value] : values) ASSERT_EQ(property_set(name, value), 0) << name;
  struct Case {
    const char* name;
    // The fallback 7 is expected for trailing text, for a value beyond int32_t and for an unset
    // name.
    int32_t expected;
  } cases[] = {{"a.dec", 12}, {"a.hex", 31}, {"a.neg", -3}, {"a.bad", 7}, {"a.big", 7}, {"a.unset", 7}};
  for (const Case& c : cases) EXPECT_EQ(GetPropertyInt(c.name, 7), c.expected) << c.name;
  EXPECT_EQ(GetPropertyInt(nullptr, 5), 5);
  // rmdir removes only empty folders, so the property files go first.
  for (const auto& [name, value] : values) unlink((std::string(folder) + "/" + name).c_str());
  rmdir(folder);
  unsetenv("VENDOR_PROPERTY_ROOT");
}

TEST(CamxUtilsLog, LinesReachTheSinkWithGroupAndLevel) {
  std::vector<std::string> lines;
  SetLogSink([&](uint32_t group, uint32_t level, const std::string& text) {
    lines.push_back(std::string(LogGroupTag(group)) + "/" + std::to_string(level) + " " + text);
  });
  Log(CamX::kLogGroupStatsAwb, CamX::kLogLevelError, "gain %d", 3);
  Log(CamX::kLogGroupStats, CamX::kLogLevelInfo, "x");
  // The sink holds a reference to the local vector, so it must be removed before the test returns.
  SetLogSink(nullptr);
  Log(CamX::kLogGroupStatsAwb, CamX::kLogLevelError, "not captured");
  EXPECT_EQ(lines, (std::vector<std::string>{"[STATS_AWB]/0 gain 3", "[STATS]/2 x"}));
}

TEST(CamxUtilsFiles, AbsolutePathsLandUnderThePathRoot) {
  // The root is read once, on first use: set it before the first open.
  std::string folder_path = platform_testing::TempPath("camx_utils_test_XXXXXX");
  char* folder = folder_path.data();
  ASSERT_NE(mkdtemp(folder), nullptr);
  setenv("VENDOR_PATH_ROOT", folder, 1);
  FILE* file = FOpen("/out.bin", "wb");
  ASSERT_NE(file, nullptr);
  const char data[] = "abc";
  EXPECT_EQ(FWrite(data, 1, 3, file), 3u);
  EXPECT_EQ(FWrite(nullptr, 1, 3, file), 0u);
  EXPECT_EQ(FClose(file), 0);
  EXPECT_EQ(FClose(nullptr), EOF);
  std::string path = std::string(folder) + "/out.bin";
  std::ifstream in(path, std::ios::binary);
  // The parentheses around the first iterator stop this line from being parsed as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "abc");
  EXPECT_EQ(FOpen(nullptr, "r"), nullptr);
  EXPECT_EQ(FOpen("/missing/dir/x", "rb"), nullptr);
  unlink(path.c_str());
  rmdir(folder);
  unsetenv("VENDOR_PATH_ROOT");
}

TEST(CamxUtilsTrace, SectionsNest) {
  EXPECT_EQ(TraceDepth(), 0);
  TraceBegin("a");
  TraceBegin("b");
  EXPECT_EQ(TraceDepth(), 2);
  TraceEnd();
  TraceEnd();
  // Two begins and three ends would give -1 without the floor at 0.
  TraceEnd();  // unmatched end is ignored
  EXPECT_EQ(TraceDepth(), 0);
}

}  // namespace
