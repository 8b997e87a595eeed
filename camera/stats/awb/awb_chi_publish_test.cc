// Publication of a frame's extra data through the host: the debug mode of a request, the developer
// debug values, the debug-data blob or its dump file, and the statistics record.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "camera/stats/awb/awb_shell_test_support.h"
#include "platform/camera/camx_utils.h"
#include "platform/path_root_test_support.h"
#include "platform/properties/properties.h"

#include "platform/temp_folder.h"
namespace awb_shell_testing {
namespace {

// Dump files go under the path root, which is read once: a folder of this process.
const std::string& DumpRoot() { return platform_testing::ProcessPathRoot(platform_testing::TempPath("awb_publish_test.XXXXXX").c_str()); }
const bool kDumpRootSet = !DumpRoot().empty();

constexpr uint32_t k2016 = 0x80030000u;
constexpr uint32_t k2018 = 0x80040000u;

class PublishTest : public ShellTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kDumpRootSet);
    ShellTest::SetUp();
    CamX::Utils::SetLogSink([this](uint32_t, uint32_t level, const std::string& text) {
      platform_log_.push_back({level, text});
    });
    // The host knows the request tags and the publications at these places.
    host_->vendorTags().AddSection("com.vellor.orbel.experimental2016", k2016,
                                   {"devcamdebug_meta_enable", "devcamdebug_awb_r_gain", "devcamdebug_awb_g_gain",
                                    "devcamdebug_awb_b_gain", "devcamdebug_awb_cct", "devcamdebug_awb_decision"});
    host_->vendorTags().AddSection("com.vellor.orbel.experimental2018", k2018,
                                   {"3a.spectral_data", "requestBgStat", "awbDebugBlob", "bgStat_data"});
  }
  void TearDown() override {
    CamX::Utils::SetLogSink(nullptr);
    ShellTest::TearDown();
  }
  // True when the platform log got `text` (at `level`, when given) since the last call.
  bool PlatformLogged(const std::string& text, uint32_t level = ~0u) {
    bool found = false;
    for (const auto& [l, t] : platform_log_) found = found || (t.find(text) != std::string::npos && (level == ~0u || l == level));
    return found;
  }
  std::vector<std::pair<uint32_t, std::string>> platform_log_;
  // A frame whose request asks for debug mode `mode`.
  FrameInput DebugFrame(uint64_t request, uint8_t mode) {
    FrameInput f = Frame(request);
    f.tags.push_back(RequestByte(k2016, request, mode));
    return f;
  }
  static camera_host::ScriptedTag RequestByte(uint32_t tag, uint64_t request, uint8_t value) {
    return {tag | kChiTagFlagInternal, request, kChiMetadataRequest, {value}};
  }
  static std::vector<camera_host::PublishedTag> Tagged(const camera_host::FrameRecord& r, uint32_t tag) {
    std::vector<camera_host::PublishedTag> found;
    for (const auto& p : r.published) {
      if (p.tag == tag) found.push_back(p);
    }
    return found;
  }
};

float F32(const std::vector<uint8_t>& d, size_t at = 0) {
  float f;
  std::memcpy(&f, d.data() + at, 4);
  return f;
}
uint32_t U32(const std::vector<uint8_t>& d, size_t at = 0) {
  uint32_t u;
  std::memcpy(&u, d.data() + at, 4);
  return u;
}

TEST_F(PublishTest, DebugModeOnePublishesTheDebugValuesTheHostKnows) {
  // Two of the five tags are unknown to this host.
  host_->vendorTags().AddSection("com.vellor.orbel.experimental2016", k2016,
                                 {"devcamdebug_meta_enable", "devcamdebug_awb_r_gain", "devcamdebug_awb_cct",
                                  "devcamdebug_awb_decision"});
  ChiAWBAlgorithm* algo = Open(Options());
  ASSERT_NE(algo, nullptr);
  ScenarioDriver driver(host_.get(), algo, 0);
  const auto& r = driver.Run(DebugFrame(7, 1));
  ASSERT_EQ(r.result, 0);
  std::vector<uint32_t> tags;
  for (const auto& p : r.published) {
    if ((p.tag & 0xFFFF0000u) == k2016) tags.push_back(p.tag);
  }
  EXPECT_EQ(tags, (std::vector<uint32_t>{k2016 + 1, k2016 + 2, k2016 + 3}));
  const auto gain = Tagged(r, k2016 + 1);
  ASSERT_EQ(gain.size(), 1u);
  EXPECT_EQ(gain[0].requestId, 7u);
  ASSERT_EQ(gain[0].data.size(), 4u);
  EXPECT_FLOAT_EQ(F32(gain[0].data), r.Gain(0));
  EXPECT_EQ(U32(Tagged(r, k2016 + 2)[0].data), r.U32(2));
  // No blob in mode 1, no statistics record without the request tag.
  EXPECT_TRUE(Tagged(r, k2018 + 2).empty());
  EXPECT_TRUE(Tagged(r, k2018 + 3).empty());
}

TEST_F(PublishTest, DebugModeReadsTheRequestTagAndNeedsARequestId) {
  ChiAWBAlgorithm* algo = Open(Options());
  ASSERT_NE(algo, nullptr);
  CHISTATSHANDLE handle = host_->Handle(0);
  host_->metadata().Set(k2016 | kChiTagFlagInternal, 9, kChiMetadataRequest, {2});
  host_->metadata().ClearRecords();
  EXPECT_EQ(AWB_get_debug_mode(handle, 0), 0);
  EXPECT_TRUE(host_->metadata().reads().empty());
  EXPECT_EQ(AWB_get_debug_mode(handle, 9), 2);
  ASSERT_EQ(host_->metadata().reads().size(), 1u);
  EXPECT_EQ(host_->metadata().reads()[0].tag, k2016 | kChiTagFlagInternal);
  EXPECT_EQ(host_->metadata().reads()[0].kind, kChiMetadataRequest);
  host_->logs().clear();
  EXPECT_EQ(AWB_get_debug_mode(handle, 10), 0);
  EXPECT_TRUE(PlatformLogged("Failed to receive vendor tag devcamdebug_meta_enable (2147680256)"));
  EXPECT_EQ(AWB_get_debug_mode(nullptr, 9), 0);
}

TEST_F(PublishTest, DebugModeTwoPublishesTheBlobOrDumpsItWithFactoryTesting) {
  ChiAWBAlgorithm* algo = Open(Options());
  ASSERT_NE(algo, nullptr);
  ScenarioDriver driver(host_.get(), algo, 0);
  const auto& r = driver.Run(DebugFrame(11, 2));
  ASSERT_EQ(r.result, 0);
  const auto blob = Tagged(r, k2018 + 2);
  ASSERT_EQ(blob.size(), 1u);
  ASSERT_EQ(blob[0].data.size(), 26560u);
  EXPECT_EQ(U32(blob[0].data, 0), 0xA3BF9009u);
  EXPECT_EQ(U32(blob[0].data, 8), 26560u);

  // Factory testing: the blob goes to the dump file of the request, nothing is published.
  const std::string dir = DumpRoot() + "/data/vendor/camera";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(property_set("persist.camera.fatp.enable", "1"), 0);
  ASSERT_NE(Open(Options()), nullptr);
  ASSERT_EQ(AWBModule().g_awbFatpEnable, 1u);
  const auto& dumped = driver.Run(DebugFrame(1234, 2));
  EXPECT_TRUE(Tagged(dumped, k2018 + 2).empty());
  const std::string path = dir + "/AWB_CaptureDebug_1234.bin";
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(file.size(), 26568u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "awbDebug");
  EXPECT_EQ(U32(file, 8), 0xA3BF9009u);
  EXPECT_TRUE(PlatformLogged("Dump complete 1234"));
  platform_log_.clear();
  std::filesystem::remove(path);

  // A dump that cannot be written says so, and claims no completed dump.
  std::filesystem::remove_all(dir);
  const auto& failed = driver.Run(DebugFrame(1235, 2));
  EXPECT_EQ(failed.result, 0);
  EXPECT_FALSE(PlatformLogged("Dump complete"));
  EXPECT_TRUE(PlatformLogged("Debug dump failed: cannot open /data/vendor/camera/AWB_CaptureDebug_1235.bin",
                             CamX::kLogLevelError));
}

// A host grid of two regions with two sets of sums each, built by hand so that the sets differ.
struct TwoSetGrid {
  TwoSetGrid() {
    grid.horizontalRegions = 2;
    grid.verticalRegions = 1;
    grid.totalRegions = 2;
    grid.regionWidth = 8;
    grid.regionHeight = 6;
    grid.flags = kStatsBayerGridTwoSetsFlag;
    // Region 0: all zero. Region 1: set one {100, 200, 300, 400} over 10 pixels each, set two
    // {50, 0, 30, 40} over 40, 10, 20, 30 pixels.
    sets[2] = StatsBayerGridChannelSet{{100, 200, 300, 400}, {10, 10, 10, 10}};
    sets[3] = StatsBayerGridChannelSet{{50, 0, 30, 40}, {40, 10, 20, 30}};
    grid.regionData = reinterpret_cast<const uint8_t*>(sets);
  }
  StatsBayerGrid grid{};
  StatsBayerGridChannelSet sets[4] = {};
};

TEST_F(PublishTest, StatisticsRecordHoldsTheMeansOfBothSets) {
  ChiAWBAlgorithm* algo = Open(Options());
  ASSERT_NE(algo, nullptr);
  AWBInternalDataType* object = Object(algo);
  object->saturation[0] = 1000;
  object->saturation[3] = 1003;
  TwoSetGrid host;
  Iface(algo)->core_input.stats_grid = &host.grid;
  host_->metadata().ClearRecords();
  CamX::populateBgStats(object, host_->Handle(0), 42);
  const auto& published = host_->metadata().published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].tag, k2018 + 3);
  EXPECT_EQ(published[0].requestId, 42u);
  const std::vector<uint8_t>& d = published[0].data;
  ASSERT_EQ(d.size(), 49180u);
  EXPECT_EQ(U32(d, 0), 2u);
  EXPECT_EQ(U32(d, 8), 2u);
  EXPECT_EQ(U32(d, 12), 6u);  // height first
  EXPECT_EQ(U32(d, 16), 8u);
  uint16_t sat[4];
  std::memcpy(sat, d.data() + 20, 8);
  EXPECT_EQ(sat[0], 1000);
  EXPECT_EQ(sat[3], 1003);
  const float expected[4] = {150.0f / 50, 200.0f / 20, 330.0f / 30, 440.0f / 40};
  for (int c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(F32(d, 28 + (c * 3072 + 0) * 4), 0.0f);  // region 0: no light
    EXPECT_FLOAT_EQ(F32(d, 28 + (c * 3072 + 1) * 4), expected[c]);
    EXPECT_EQ(F32(d, 28 + (c * 3072 + 2) * 4), 0.0f);  // past the grid
  }

  // Without the location, or without a grid: one error line, nothing published.
  host_->metadata().ClearRecords();
  host_->vendorTags().AddSection("com.vellor.orbel.experimental2018", k2018, {"3a.spectral_data", "requestBgStat"});
  CamX::populateBgStats(object, host_->Handle(0), 43);
  EXPECT_TRUE(PlatformLogged("ERROR: query awb.bgState_data location fail", CamX::kLogLevelError));
  Iface(algo)->core_input.stats_grid = nullptr;
  CamX::populateBgStats(object, host_->Handle(0), 43);
  EXPECT_TRUE(PlatformLogged("ERROR: pstatsBayerGrid == Null ", CamX::kLogLevelError));
  EXPECT_TRUE(host_->metadata().published().empty());
}

TEST_F(PublishTest, RequestTagAsksForTheStatisticsRecordOfTheFrame) {
  ChiAWBAlgorithm* algo = Open(Options());
  ASSERT_NE(algo, nullptr);
  ScenarioDriver driver(host_.get(), algo, 0);
  FrameInput f = Frame(21, 0.6f, 0.4f);
  f.tags.push_back(RequestByte(k2018 + 1, 21, 1));
  const auto& r = driver.Run(f);
  ASSERT_EQ(r.result, 0);
  const auto record = Tagged(r, k2018 + 3);
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(U32(record[0].data, 0), 64u);
  EXPECT_EQ(U32(record[0].data, 8), 3072u);
  // Region 0 holds the palette's first surface under the scene's light: its red over green mean is
  // the light's rg times the surface's.
  const float r0 = F32(record[0].data, 28);
  const float g0 = F32(record[0].data, 28 + 2 * 3072 * 4);
  ASSERT_GT(g0, 0.0f);
  const auto surface = synthetic_stats::Scene::DefaultPalette()[0];
  EXPECT_NEAR(r0 / g0, 0.6f * surface.r / surface.g, 0.02f);
  EXPECT_TRUE(PlatformLogged("requestBgStat vendor tag received. id(2147745793), ret value(0), Data value (1), DataSize(1)"));
  EXPECT_GT(r0, 0.0f);
  // The next request does not ask.
  EXPECT_TRUE(Tagged(driver.Run(Frame(22)), k2018 + 3).empty());
}

}  // namespace
}  // namespace awb_shell_testing
