/*
 * Runs PrintTraceAnalysis on small stage and rename maps and compares the files it leaves behind
 * with the exact text expected. SetUp makes a fresh directory, Read fetches a file and notes its
 * name, and TearDown deletes the noted names first, because rmdir fails on a directory that still
 * holds a file.
 */
#include "ipu/compiler/trace/trace_analysis.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

#include "platform/temp_folder.h"
namespace {

class TraceAnalysisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { base_testing::InstallAndroidLogCapture(); }
  void SetUp() override {
    std::string pattern_path = platform_testing::TempPath("trace_analysis_test.XXXXXX");
    char* pattern = pattern_path.data();
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const std::string& name : written_) unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }
  std::string Read(const std::string& name) {
    written_.push_back(name);
    std::ifstream in(dir_ + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    // A failed open leaves `in` false and gives the marker, while an existing empty file gives an
    // empty string.
    return in ? text.str() : "<missing>";
  }

  std::string dir_;
  std::vector<std::string> written_;
};

TEST_F(TraceAnalysisTest, WritesOneRenameFilePerStage) {
  // Stage {"sharpen", 2, 1} under key 3 yields the header sharpen@2 in stp3_launch1; with a middle
  // value of 0, as for blur, the suffix is left out.
  const std::map<int32_t, TraceStage> stages = {{0, {"blur", 0, 0}}, {3, {"sharpen", 2, 1}}};
  const std::map<TraceLocation, TraceLocation> renames = {
      {{"s0", 4, "t1"}, {"3", 12, "t7"}},
      {{"s0", 5, "t2"}, {"3@2", 13, "t8"}},
      {{"s1", 1, "p1"}, {"copy", 2, "p3"}},  // no leading digits: STP 0
      {{"s1", 2, "p2"}, {"7", 2, "p3"}},     // no stage on STP 7: dropped
  };
  ASSERT_TRUE(PrintTraceAnalysis(stages, renames, dir_));
  EXPECT_EQ(Read("stp0_launch0.rename"), "NAME blur\nstage:s1 pc:1 reg:p1 stage:copy pc:2 reg:p3\n");
  EXPECT_EQ(Read("stp3_launch1.rename"),
            "NAME sharpen@2\n"
            "stage:s0 pc:4 reg:t1 stage:3 pc:12 reg:t7\n"
            "stage:s0 pc:5 reg:t2 stage:3@2 pc:13 reg:t8\n");
  EXPECT_EQ(Read("stp7_launch0.rename"), "<missing>");

  // The same launch numbers write the same files again.
  ASSERT_TRUE(PrintTraceAnalysis({{3, {"other", 0, 1}}}, {}, dir_));
  // The earlier rename lines are gone too, so the file is replaced and not appended to.
  EXPECT_EQ(Read("stp3_launch1.rename"), "NAME other\n");
}

TEST_F(TraceAnalysisTest, StagelessRenamesGoNowhere) {
  // Text without digits stands for STP 0, which has no stage here.
  ASSERT_TRUE(PrintTraceAnalysis({{1, {"a", 0, 0}}}, {{{"s", 0, "t0"}, {"x", 0, "t1"}}}, dir_));
  EXPECT_EQ(Read("stp1_launch0.rename"), "NAME a\n");
}

TEST_F(TraceAnalysisTest, UnwritableDirectoryIsReportedNotFatal) {
  // Drops entries logged earlier, so that the list taken below belongs to this call.
  base_testing::TakeAndroidLog();
  EXPECT_FALSE(PrintTraceAnalysis({{0, {"a", 0, 0}}, {1, {"b", 0, 0}}}, {}, dir_ + "/missing"));
  const std::vector<base_testing::AndroidLogEntry> log = base_testing::TakeAndroidLog();
  ASSERT_FALSE(log.empty());
  // The last entry is about stage 1, which shows that the failure on stage 0 did not end the loop.
  EXPECT_NE(log.back().text.find("Cannot write the rename file " + dir_ + "/missing/stp1_launch0.rename"),
            std::string::npos)
      << log.back().text;
}

}  // namespace
