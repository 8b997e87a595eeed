/*
 * Drives one profile slot directly with small device-buffer records, checking what reaches the
 * file and what is logged at ERROR. /dev/full can be opened but fails writes for lack of space, so
 * it plays the file whose writes go wrong. Reading the captured log also empties it, so the
 * Errors() calls split a test into periods and their order matters.
 */
#include "ipu/profiler/profile_output.h"

#include <string>
#include <vector>

#include "base/logging.h"
#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/profiler/profiler_test_util.h"
#include "proto/profiler/profiler.pb.h"

namespace {

using base_testing::AndroidLogEntry;
using profile_output::ProfileOutputSlot;
using profiler::TessarelDeviceBuffer;
using ::testing::MatchesRegex;

class ProfileOutputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { base_testing::InstallAndroidLogCapture(); }
  void SetUp() override { base_testing::TakeAndroidLog(); }

  static void AppendMany(ProfileOutputSlot* slot, int count) {
    TessarelDeviceBuffer record;
    for (int i = 0; i < count; ++i) {
      record.set_size_bytes(static_cast<uint64_t>(i));
      // The negated index marks a record's place in its batch: a call with count 2 ends with a
      // difference of -1.
      record.set_difference(-i);
      slot->Append(record);
    }
  }

  // The ERROR lines logged since the last call.
  static std::vector<std::string> Errors() {
    std::vector<std::string> errors;
    for (const AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
      if (entry.priority == 6) errors.push_back(entry.text);
    }
    return errors;
  }
};

const char kFullDeviceError[] =
    "profile_output\\.cc:[0-9]+ Could not write profile records to /dev/full: No space left on "
    "device\n";

TEST_F(ProfileOutputTest, WriteErrorIsReportedOncePerFile) {
  ProfileOutputSlot slot;
  ASSERT_TRUE(slot.SetOutputFile("/dev/full"));
  AppendMany(&slot, 20);  // still buffered
  EXPECT_THAT(Errors(), ::testing::IsEmpty());
  // The error surfaces here inside Append, from the write that empties a full block, without any
  // Flush. The output then remembers that it has reported, so its later failures return 0.
  AppendMany(&slot, 5000);  // fills the stream's block several times over
  std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], MatchesRegex(kFullDeviceError));
  AppendMany(&slot, 5000);
  slot.Flush();
  EXPECT_THAT(Errors(), ::testing::IsEmpty());

  // Another file gets its own report, here at the switch that closes it.
  ASSERT_TRUE(slot.SetOutputFile("/dev/../dev/full"));
  // The path differs as text, so the slot opens it anew instead of returning early, and the new
  // output starts with its own unset error flag.
  EXPECT_THAT(Errors(), ::testing::IsEmpty());  // the first file's error was reported already
  // One record fits in the buffer, so the failing write comes only when the next switch destroys
  // this output.
  AppendMany(&slot, 1);
  profiler_test::TempDir dir;
  ASSERT_TRUE(slot.SetOutputFile(dir.Path("profile")));
  errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], MatchesRegex(
      "profile_output\\.cc:[0-9]+ Could not write profile records to /dev/\\.\\./dev/full: No "
      "space left on device\n"));
  slot.Close();
  EXPECT_THAT(Errors(), ::testing::IsEmpty());
}

TEST_F(ProfileOutputTest, FlushWritesBufferedRecordsAndReportsItsError) {
  profiler_test::TempDir dir;
  const std::string path = dir.Path("profile");
  ProfileOutputSlot slot;
  ASSERT_TRUE(slot.SetOutputFile(path));
  AppendMany(&slot, 3);
  EXPECT_EQ(profiler_test::ReadFile(path), "");  // buffered
  slot.Flush();
  EXPECT_EQ(profiler_test::ReadRecords<TessarelDeviceBuffer>(path).size(), 3u);
  AppendMany(&slot, 2);  // the stream goes on after a flush
  slot.Close();
  EXPECT_FALSE(slot.IsEnabled());
  AppendMany(&slot, 2);  // dropped
  const std::vector<TessarelDeviceBuffer> records =
      profiler_test::ReadRecords<TessarelDeviceBuffer>(path);
  ASSERT_EQ(records.size(), 5u);
  // Three records came before the flush, so index 4 is the second of the later batch, made with i
  // = 1.
  EXPECT_EQ(records[4].difference(), -1);

  ASSERT_TRUE(slot.SetOutputFile("/dev/full"));
  AppendMany(&slot, 1);
  slot.Flush();
  const std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], MatchesRegex(kFullDeviceError));
}

TEST_F(ProfileOutputTest, DestroyingTheSlotClosesItsFile) {
  profiler_test::TempDir dir;
  const std::string path = dir.Path("profile");
  {
    // The inner scope ends the slot before the file is read; its destructor writes the four
    // buffered records.
    ProfileOutputSlot slot;
    ASSERT_TRUE(slot.SetOutputFile(path));
    AppendMany(&slot, 4);
  }
  EXPECT_EQ(profiler_test::ReadRecords<TessarelDeviceBuffer>(path).size(), 4u);
  // Its fatal-check listener went with it: a later message must not reach the dead slot.
  LOG(ERROR) << "after the slot";
  EXPECT_EQ(Errors().size(), 1u);
}

}  // namespace
