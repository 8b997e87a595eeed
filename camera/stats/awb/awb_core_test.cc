/*
 * Tests the core entry points through three observable effects: return codes, captured log lines
 * and the allocator's counters. The fixture installs the log capture and clears the counters
 * before each test, then undoes the global hooks afterwards. TakeAwbLog empties the capture as it
 * reads, so tests call it once to discard set-up lines and again to collect the lines under test.
 * Balanced allocation and free counts stand for the absence of leaks.
 */
#include "camera/stats/awb/awb_core.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "camera/stats/awb/algorithm/awb_get.h"
#include "camera/stats/awb/awb_core_test_support.h"
#include "camera/stats/awb/awb_test_log.h"
#include "platform/camera/camx_utils.h"

namespace {

using awb_testing::AwbLogLine;
using awb_testing::InstallAwbLogCapture;
using awb_testing::TakeAwbLog;
using CamX::Utils::GetAllocationCounters;

// The text of %p differs between C libraries, null included, so expected lines are built with the
// same conversion instead of literals.
std::string Pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", p);
  return text;
}

// Checks group and level on the way, so callers compare only text. EXPECT is required here, since
// the ASSERT macros return void and would not compile in a function with a result.
std::vector<std::string> Texts(const std::vector<AwbLogLine>& lines) {
  std::vector<std::string> texts;
  for (const AwbLogLine& line : lines) {
    EXPECT_EQ(line.group, kAwbLogGroup);
    EXPECT_EQ(line.level, kAwbLogLevelError);
    texts.push_back(line.text);
  }
  return texts;
}

class AwbCoreEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallAwbLogCapture();
    CamX::Utils::ClearAllocationFailure();
    CamX::Utils::ResetAllocationCounters();
  }
  // The failure setting, size hook and log callback are process-wide. Resetting them here also
  // covers a test that stopped early on a failed ASSERT, so nothing carries into the next one.
  void TearDown() override {
    CamX::Utils::ClearAllocationFailure();
    awb_core_testing::SetObjectSizeFunction(nullptr);
    g_awbLogFunction = nullptr;
  }
};

TEST_F(AwbCoreEntryTest, InitCreatesAnEmptyInstanceAndDeinitFreesItsBlocks) {
  void* handle = nullptr;
  ASSERT_EQ(awb_init(&handle), 0);
  auto* awb = static_cast<_awb_internal_control*>(handle);
  EXPECT_EQ(awb->first_init, 1u);
  EXPECT_EQ(awb->bypass_temporal_filter, 0u);
  ASSERT_NE(awb->awb_custom_data_p, nullptr);
  // The zeroed control block leaves the history null, which is why the count below is two and not
  // three.
  EXPECT_EQ(awb->awb_history, nullptr);
  EXPECT_EQ(GetAllocationCounters().allocations, 2u);
  awb_deinit(handle);
  EXPECT_EQ(GetAllocationCounters().frees, 2u);
  // A null handle returns at once, so the free count stays at 2.
  awb_deinit(nullptr);
  EXPECT_EQ(GetAllocationCounters().frees, 2u);
  EXPECT_TRUE(TakeAwbLog().empty());
}

TEST_F(AwbCoreEntryTest, DeinitAfterAHistorySizeRequestFreesThreeBlocks) {
  auto adapter = awb_testing::GeneratedAdapter();
  // Holds a raw handle rather than the self-deleting Instance, so the test can destroy it
  // explicitly and count the frees.
  void* handle = nullptr;
  ASSERT_EQ(awb_init(&handle), 0);
  ASSERT_EQ(awb_testing::LoadTuning(static_cast<_awb_internal_control*>(handle), adapter.get()), 0);
  EXPECT_NE(static_cast<_awb_internal_control*>(handle)->awb_history, nullptr);
  // Two blocks come from awb_init and the third is the history allocated by the tuning load.
  EXPECT_EQ(GetAllocationCounters().allocations, 3u);
  awb_deinit(handle);
  EXPECT_EQ(GetAllocationCounters().frees, 3u);
}

TEST_F(AwbCoreEntryTest, NullArgumentsAreRefusedWithTheirLines) {
  auto awb = awb_testing::NewInstance();
  ASSERT_NE(awb, nullptr);
  TakeAwbLog();
  awb_get_param_info_type get_info{};
  awb_get_param_output_type get_out{};
  awb_set_param_info_type set_info{};
  awb_input_params_type in{};
  awb_output_params_type out{};
  void* h = awb.get();
  const std::string n = Pointer(nullptr);
  const std::string hp = Pointer(h);
  // The calls run while the array is being initialised. Braced initialisers are evaluated left to
  // right, so log line i belongs to case i; adding a case keeps that pairing.
  struct Case {
    int rc;
    std::string line;
  } cases[] = {
      {awb_init(nullptr), "invalid input " + n},
      {awb_get_param(nullptr, &get_info, &get_out),
       "invalid input " + n + "," + Pointer(&get_info) + "," + Pointer(&get_out)},
      {awb_get_param(h, nullptr, &get_out), "invalid input " + hp + "," + n + "," + Pointer(&get_out)},
      {awb_get_param(h, &get_info, nullptr), "invalid input " + hp + "," + Pointer(&get_info) + "," + n},
      {awb_set_param(nullptr, &set_info), "invalid input " + n + " " + Pointer(&set_info)},
      {awb_set_param(h, nullptr), "invalid input " + hp + " " + n},
      {awb_process(nullptr, &in, &out), "invalid input " + n + " " + Pointer(&in) + " " + Pointer(&out)},
      {awb_process(h, nullptr, &out), "invalid input " + hp + " " + n + " " + Pointer(&out)},
      {awb_process(h, &in, nullptr), "invalid input " + hp + " " + Pointer(&in) + " " + n},
  };
  const std::vector<std::string> lines = Texts(TakeAwbLog());
  // Must be fatal, because the loop indexes lines by case number and would read past the end of a
  // shorter log.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].rc, 3) << i;
    EXPECT_EQ(lines[i], cases[i].line) << i;
  }
}

TEST_F(AwbCoreEntryTest, SizeMismatchFreesTheBlockAndLogsBothLines) {
  awb_core_testing::SetObjectSizeFunction([](_awb_internal_control*) { return 1234u; });
  // A marker that is never dereferenced; finding it unchanged shows that the failed call did not
  // write the handle.
  void* handle = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(awb_init(&handle), 2);
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(Texts(TakeAwbLog()),
            (std::vector<std::string>{"ERROR: AWB control structure size mismatch.",
                                      "ERROR: Newly allocated size=7106968, precompiled mm-camera-lib size=1234"}));
  // The mismatch is found before the custom data is requested, so one block is allocated and the
  // same one freed.
  EXPECT_EQ(GetAllocationCounters().allocations, 1u);
  EXPECT_EQ(GetAllocationCounters().frees, 1u);
}

TEST_F(AwbCoreEntryTest, FailedAllocationsLeaveNothingBehind) {
  struct Case {
    uint64_t successes;
    const char* line;
    // With 0 successes the control block itself fails and there is nothing to free. With 1 the
    // custom data fails and the control block is released, giving one free.
    uint64_t frees;
  } cases[] = {{0, "memory alloc failed", 0}, {1, "memory alloc failed for awb custom data", 1}};
  for (const Case& c : cases) {
    // Restarts the totals for each case; otherwise the second round would add to the first.
    CamX::Utils::ResetAllocationCounters();
    CamX::Utils::FailAllocationsAfter(c.successes);
    void* handle = nullptr;
    EXPECT_EQ(awb_init(&handle), 2);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(Texts(TakeAwbLog()), std::vector<std::string>{c.line});
    // Only successful allocations are counted, so the total equals the number allowed through.
    EXPECT_EQ(GetAllocationCounters().allocations, c.successes);
    EXPECT_EQ(GetAllocationCounters().frees, c.frees);
    CamX::Utils::ClearAllocationFailure();
  }
}

TEST_F(AwbCoreEntryTest, UnhandledRequestCodesPassTheDispatchersAnswerUp) {
  auto awb = awb_testing::NewInstance();
  TakeAwbLog();
  awb_set_param_info_type set_info{};
  // An unhandled code gives two lines in order: the dispatcher's own, then the entry point's with
  // the returned 3.
  set_info.type = 13;
  EXPECT_EQ(awb_set_param(awb.get(), &set_info), 3);
  EXPECT_EQ(Texts(TakeAwbLog()),
            (std::vector<std::string>{"invalid param, type: 13", "awb set parameter failed: 3"}));
  awb_get_param_info_type get_info{};
  get_info.type = 99;
  awb_get_param_output_type get_out{};
  EXPECT_EQ(awb_get_param(awb.get(), &get_info, &get_out), 3);
  EXPECT_EQ(Texts(TakeAwbLog()),
            (std::vector<std::string>{"invalid param, type: 99", "awb get parameter failed: 3"}));
}

TEST_F(AwbCoreEntryTest, DebugDataHasOneAddressPerInstance) {
  auto a = awb_testing::NewInstance();
  // Both instances are alive together, so the allocator cannot give the second one the first one's
  // address and spoil the comparison.
  auto b = awb_testing::NewInstance();
  void* first = awb_core_get_EXIF_debug_data(a.get());
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(awb_core_get_EXIF_debug_data(a.get()), first);
  EXPECT_NE(awb_core_get_EXIF_debug_data(b.get()), first);
  EXPECT_TRUE(TakeAwbLog().empty());
  EXPECT_EQ(awb_core_get_EXIF_debug_data(nullptr), nullptr);
  EXPECT_EQ(Texts(TakeAwbLog()), std::vector<std::string>{"awb handle NULL"});
}

TEST_F(AwbCoreEntryTest, NothingIsLoggedWithoutACallback) {
  // Removes the callback that SetUp installed. The error paths must still return their results
  // with nowhere to send the text.
  g_awbLogFunction = nullptr;
  EXPECT_EQ(awb_init(nullptr), 3);
  EXPECT_EQ(awb_core_get_EXIF_debug_data(nullptr), nullptr);
  EXPECT_TRUE(TakeAwbLog().empty());
}

}  // namespace
