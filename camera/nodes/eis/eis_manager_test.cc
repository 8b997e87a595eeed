// The stabilisation manager against the camera host stand-in, the pipeline-library and motion-library
// stand-ins and the manual clock: set-up, set-buffer, metadata lists, fence slots and the checker.
#include "camera/nodes/eis/eis_manager.h"

#include <android/log.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "camera/nodes/common/vlor_chi_utils.h"
#include "camera/nodes/eis/chi_node_eis.h"
#include "platform/android/system_clock.h"
#include "platform/camera/camsensorlink/camsensorlink_script.h"
#include "platform/camera/node_host.h"
#include "platform/camera/rivlet/rivlet_script.h"
#include "platform/path_root.h"
#include "platform/path_root_test_support.h"
#include "platform/properties/properties.h"

#include "platform/temp_folder.h"
namespace camera_vellor_eis {

// Reads and drives the manager's internals through a bare pointer, so a peer must not outlive the
// manager it was given. It keeps no copies: each accessor reads the field at the moment of the
// call, which is why tests make a temporary peer wherever they need one.
class EisManagerTestPeer {
 public:
  explicit EisManagerTestPeer(EisManager* m) : m_(m) {}
  float cropping_ratio() const { return m_->cropping_ratio_; }
  float eis_crop_margin() const { return m_->eis_crop_margin_; }
  uint32_t frame_delay() const { return m_->frame_delay_; }
  uint32_t lookahead_frame_delay() const { return m_->lookahead_frame_delay_; }
  bool is_4k_video() const { return m_->is_4k_video_; }
  bool eis_enabled() const { return m_->eis_enabled_; }
  // Loaded atomically because RunAdvancing polls it from the test's thread while a worker thread
  // is inside ReleaseRemainingFences.
  bool checker_running() const { return m_->fence_checker_running_.load(); }
  // A std::thread stays joinable after its function returns, until it is joined. False therefore
  // means the checker was never started or has been joined, not merely that it has finished.
  bool checker_thread() const { return m_->fence_checker_thread_.joinable(); }
  int32_t vcm_delay() const { return m_->vcm_delay_; }
  bool riv_node() const { return m_->riv_node_ != nullptr; }
  bool gyro_poll_ready() const { return m_->gyro_poll_ready_; }
  bool gyro_direct_ready() const { return m_->gyro_direct_ready_; }
  bool gyro_poll_handle() const { return m_->gyro_poll_handle_ != nullptr; }
  bool gyro_direct_handle() const { return m_->gyro_direct_handle_ != nullptr; }
  float sensor_width_mm() const { return m_->sensor_width_mm_; }
  uint32_t binning(int i) const { return m_->sensor_binning_factor_[i]; }
  // Tests take this grid as the full, uncropped reference against which the stab-on and stab-off
  // grids are measured.
  const veviroru_zozurez_oravor::common::IcaGridRecord& lookahead_grid() const { return m_->lookahead_grid_; }
  const veviroru_zozurez_oravor::common::IcaGridRecord& stab_on() const { return m_->stab_on_input_grid_; }
  const veviroru_zozurez_oravor::common::IcaGridRecord& stab_off() const { return m_->stab_off_input_grid_; }
  const float* transform() const { return m_->compensation_transform_; }
  // Both limits are in nanoseconds. These are plain writes, so they belong on a manager whose
  // checker thread is not running, as in MakeWithoutChecker.
  void SetLimits(int64_t age, int64_t lag) {
    m_->fence_age_limit_ns_ = age;
    m_->fence_lag_limit_ns_ = lag;
  }
  // Runs one checker pass on the caller's thread with times the caller chooses. The value behind
  // previous is both input and output: it holds the last signalled frame and carries over from one
  // scan to the next.
  void Scan(int64_t now, int64_t latest, int32_t* previous) { m_->ScanFences(now, latest, previous); }
  void SetExposureStart(int64_t ns) { m_->exposure_start_ns_ = ns; }

 private:
  EisManager* m_;
};

namespace {

using base_testing::AndroidLogEntry;
using platform::camera::NodeHost;
using Peer = EisManagerTestPeer;
namespace rivlet = platform::camera::rivlet;
namespace csl = platform::camera::camsensorlink;

// Nanoseconds in one millisecond; the fence tests write their times as multiples of it.
constexpr int64_t kMs = 1000000;
// An integer cast to a handle, with no object behind it, so it can only be passed along and
// compared, not dereferenced.
CHIHANDLE const kSession = reinterpret_cast<CHIHANDLE>(0x5e55);

// One folder for the path root of the whole process (the root is read once).
const std::string& RootFolder() { return platform_testing::ProcessPathRoot(platform_testing::TempPath("eis_manager_test.XXXXXX").c_str()); }

// Deleter for ManagerPtr: the test owns the raw pointer that EisManager::Create returns. Calling
// reset on the pointer lets a test choose when destruction happens and then count what is still
// alive.
struct Manager {
  void operator()(EisManager* m) const { delete m; }
};
using ManagerPtr = std::unique_ptr<EisManager, Manager>;

class EisManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RootFolder();
    properties_ = RootFolder() + "/properties";
    std::filesystem::remove_all(properties_);
    std::filesystem::create_directories(properties_);
    // The last argument asks for overwriting, which matters because SetUp can run many times
    // within one test.
    setenv(platform::kPropertyRootVariable, properties_.c_str(), 1);
    std::filesystem::remove_all(RootFolder() + "/data");
    base_testing::InstallAndroidLogCapture();
    rivlet::Reset();
    csl::Reset();
    // The node host was built over *host_, so it goes before the camera host is replaced; in the
    // other order it would outlive the object it was given.
    nodes_.reset();
    host_ = std::make_unique<camera_host::CameraHost>();
    nodes_ = std::make_unique<NodeHost>(*host_);
    std::string error;
    ASSERT_TRUE(nodes_->Load(EIS_NODE_LIBRARY, &error)) << error;
    ASSERT_EQ(nodes_->QueryVendorTags(), 0);
    // Tests that install an altered copy of this record put this one back before they end.
    SetChiNodeInterface(&nodes_->interfaceRecord());
    // Taking the log also empties it, so lines from loading the library and querying tags cannot
    // match a later expectation.
    base_testing::TakeAndroidLog();
  }
  void TearDown() override { unsetenv(platform::kPropertyRootVariable); }

  void SetProperty(const std::string& name, const std::string& value) {
    ASSERT_EQ(property_set_for_test(name, value), 0);
  }
  static int property_set_for_test(const std::string& name, const std::string& value);

  // Construction itself reads the properties, the video size and the scripted margin, so a test
  // sets all of these before calling Make. The default mode word 0 is the ordinary case; the 60
  // fps rows pass 3.
  ManagerPtr Make(uint32_t mode_word = 0) {
    ChiNodeCreateInfo record{};
    record.size = sizeof(record);
    record.hChiSession = kSession;
    record.modeWord = mode_word;
    return ManagerPtr(EisManager::Create(&record));
  }
  uint32_t Tag(const char* section, const char* name) {
    uint32_t tag = 0;
    EXPECT_TRUE(nodes_->TagId(section, name, &tag)) << section << "." << name;
    return tag;
  }
  // The tag's value is eight bytes, width first and then height, each a 32-bit word in the
  // machine's own byte order. For 1920x1080 on a little-endian machine that is 80 07 00 00 38 04
  // 00 00.
  void PublishVideoSize(uint32_t width, uint32_t height) {
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &width, 4);
    std::memcpy(bytes.data() + 4, &height, 4);
    nodes_->PublishUpstream(Tag("org.quic.camera.streamDimension", "video"), 0, bytes);
  }
  // Hands the margin over as the four raw bytes of a float. Without this call the cropping ratio
  // ends up as 0, as the "margin not scripted" row shows.
  void ScriptMargin(float margin) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &margin, 4);
    rivlet::ScriptReceive(33, 0, bytes);
  }
  // The single publish of a tag (fails the test otherwise).
  platform::camera::NodePublish Published(uint32_t tag) {
    std::vector<platform::camera::NodePublish> found;
    for (const auto& p : nodes_->publishes()) {
      if (p.tag == tag) found.push_back(p);
    }
    EXPECT_EQ(found.size(), 1u) << "tag " << tag;
    // An empty record keeps the caller from indexing into nothing; ReadFloat and ReadWord then
    // turn its missing bytes into values that no case expects.
    return found.empty() ? platform::camera::NodePublish{} : found[0];
  }
  // The whole text must match, together with the priority and the tag. Messages with parts that
  // vary are searched for by prefix or substring in the tests themselves.
  static bool Logged(const std::vector<AndroidLogEntry>& log, int priority, const std::string& text) {
    return std::any_of(log.begin(), log.end(), [&](const AndroidLogEntry& e) {
      return e.priority == priority && e.tag == "vlor_eis" && e.text == text;
    });
  }
  // Keeps the order of the calls, which the property checks rely on when they compare by index.
  static std::vector<platform::camera::OutsideCall> RivCalls(const std::string& function) {
    std::vector<platform::camera::OutsideCall> found;
    for (const auto& c : rivlet::Calls()) {
      if (c.function == function) found.push_back(c);
    }
    return found;
  }

  std::string properties_;
  // Made afresh by each SetUp, so that a table of cases starts each case with empty records.
  std::unique_ptr<camera_host::CameraHost> host_;
  // Declared after host_ so that it is destroyed first, members being destroyed in reverse order;
  // it refers to the camera host.
  std::unique_ptr<NodeHost> nodes_;
};

int EisManagerTest::property_set_for_test(const std::string& name, const std::string& value) {
  return property_set(name.c_str(), value.c_str());
}

float ReadFloat(const std::vector<uint8_t>& bytes) {
  // Short data yields -1, which is no ratio in the tables, so a missing value cannot pass as a
  // margin of 0.
  float value = -1;
  if (bytes.size() >= 4) std::memcpy(&value, bytes.data(), 4);
  return value;
}
uint32_t ReadWord(const std::vector<uint8_t>& bytes) {
  // Short data yields all ones, so a missing value cannot be mistaken for a frame delay of 0 or
  // 18.
  uint32_t value = 0xFFFFFFFF;
  if (bytes.size() >= 4) std::memcpy(&value, bytes.data(), 4);
  return value;
}

// ---- Construction ----

TEST_F(EisManagerTest, ConstructionOverItsInputs) {
  // One row gives the inputs, from enable to fail_create, and then the state expected after
  // construction. frame_delay and lookahead are fields of the manager, while published_delay is
  // what goes out in the FrameDelay tag.
  struct Case {
    const char* name;
    const char* enable;  // persist.camera.eis.enable (null: unset)
    uint32_t video_w, video_h;  // 0: no video size published
    uint32_t mode_word;
    float margin;  // < 0: not scripted
    bool fail_create;
    float ratio;
    uint32_t frame_delay, lookahead, published_delay;
    bool is_4k, checker;
    std::vector<std::string> lines;  // log lines that must appear
  };
  // The 4K limit includes 3840x2160, while one line less, 3840x2159, is still cropped. Mode word 3
  // sets the same 4K flag at 1080p, and does so even when the node is disabled, which gives a
  // delay of 18 instead of 0. The checker runs in exactly the rows whose lookahead delay is not 0.
  // An enable text of "on" has no leading number and counts as disabled, as does -1.
  const Case cases[] = {
      {"enabled, 1080p, margin 0.1", nullptr, 1920, 1080, 0, 0.1f, false, 0.1f, 18, 18, 18, false, true, {}},
      {"4K", "1", 3840, 2160, 0, 0.1f, false, 0.0f, 18, 0, 18, true, false,
       {"Do not crop frames for 4k video. Frame delay is set to 18. The assumption that 4k video only supports <= "
        "30 fps must be met!"}},
      {"just under 4K", "1", 3840, 2159, 0, 0.1f, false, 0.1f, 18, 18, 18, false, true, {}},
      {"no video size", "1", 0, 0, 0, 0.2f, false, 0.2f, 18, 18, 18, false, true,
       {"Cannot get video resolution for cropping ration setting."}},
      {"disabled", "0", 1920, 1080, 0, 0.1f, false, 0.0f, 0, 0, 0, false, false, {}},
      {"60 fps, disabled", "0", 1920, 1080, 3, 0.1f, false, 0.0f, 18, 0, 18, true, false,
       {"Disable Lookahead in 60Fps video mode, cropping_ratio_ 0.000000"}},
      {"60 fps, enabled", "1", 1920, 1080, 3, 0.1f, false, 0.0f, 18, 0, 18, true, false, {}},
      {"margin not scripted", "1", 1920, 1080, 0, -1, false, 0.0f, 18, 18, 18, false, true, {}},
      {"no pipeline node", "1", 1920, 1080, 0, 0.1f, true, 0.0f, 18, 18, 18, false, true,
       {"RivWarpingNode failed to create."}},
      {"text without a number", "on", 1920, 1080, 0, 0.1f, false, 0.0f, 0, 0, 0, false, false,
       {"persist.camera.eis.enable is set to on"}},
      {"minus one", "-1", 1920, 1080, 0, 0.1f, false, 0.0f, 0, 0, 0, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set-up for each row; otherwise publishes from earlier rows would pile up and
    // Published would find more than one.
    SetUp();
    if (c.enable != nullptr) SetProperty("persist.camera.eis.enable", c.enable);
    if (c.video_w != 0) PublishVideoSize(c.video_w, c.video_h);
    if (c.margin >= 0) ScriptMargin(c.margin);
    // Set in every row, false included, so the outcome never depends on the row before.
    rivlet::FailCreate(4, c.fail_create);
    ManagerPtr m = Make(c.mode_word);
    ASSERT_NE(m, nullptr);
    Peer peer(m.get());
    // Taken straight after construction so that the checks below see construction's lines and
    // nothing from destruction.
    const auto log = base_testing::TakeAndroidLog();
    EXPECT_FLOAT_EQ(peer.cropping_ratio(), c.ratio);
    EXPECT_EQ(peer.frame_delay(), c.frame_delay);
    EXPECT_EQ(peer.lookahead_frame_delay(), c.lookahead);
    EXPECT_EQ(peer.is_4k_video(), c.is_4k);
    EXPECT_EQ(peer.checker_running(), c.checker);
    EXPECT_EQ(peer.checker_thread(), c.checker);
    EXPECT_EQ(peer.riv_node(), !c.fail_create);
    for (const auto& line : c.lines) {
      // The table holds only texts, so a line may appear at any of these three priorities.
      EXPECT_TRUE(Logged(log, ANDROID_LOG_INFO, line) || Logged(log, ANDROID_LOG_ERROR, line) ||
                  Logged(log, ANDROID_LOG_DEBUG, line))
          << line;
    }
    // The margin is published in every row, as 0 when the node is disabled or the video is 4K, so
    // whoever reads the tag does not depend on stabilisation being on.
    const auto margin = Published(Tag("vlor.camera.settings", "eis_margin"));
    EXPECT_EQ(margin.requestId, 0u);
    EXPECT_EQ(margin.count, 4u);
    EXPECT_FLOAT_EQ(ReadFloat(margin.bytes), c.ratio);
    const auto delay = Published(Tag("org.quic.camera.eislookahead", "FrameDelay"));
    EXPECT_EQ(delay.flags, 0x20000000u);
    EXPECT_EQ(delay.count, 4u);
    EXPECT_EQ(ReadWord(delay.bytes), c.published_delay);
    EXPECT_TRUE(Logged(log, ANDROID_LOG_DEBUG, "Extra request Buffer num " + std::to_string(c.published_delay)));
    // The margin is asked for only on an enabled node with a pipeline node.
    const bool asked = !RivCalls("ReceiveDataFromRivNode").empty();
    // A 4K video still asks for the margin although its cropping ratio stays 0: the margin is then
    // used to crop the stab-on grid, as GridsFollowTheCropRatio shows.
    EXPECT_EQ(asked, peer.eis_enabled() && !c.fail_create);
    // Pipeline-node properties, in order, with their types and values.
    const auto props = RivCalls("RivNodeSetProperty");
    if (c.fail_create) {
      EXPECT_TRUE(props.empty());
    } else {
      // Fatal on a wrong count because the loop and the checks after it index all five entries.
      ASSERT_EQ(props.size(), 5u);
      const std::pair<const char*, int64_t> expected[] = {{"persist.camera.eis.checktripod", 0},
                                                          {"persist.camera.eis.debug", 0},
                                                          {"persist.camera.eis.vcmdelay", 1},
                                                          {"persist.camera.eis.is4kvideo", 0},
                                                          {"persist.camera.eis.stabmode", 6}};
      for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(props[i].text, expected[i].first);
        EXPECT_EQ(props[i].args[1], expected[i].second);
        EXPECT_EQ(props[i].args[2], 1);
      }
      EXPECT_EQ(props[0].data, std::vector<uint8_t>{1});  // checktripod defaults to 1
      EXPECT_EQ(props[3].data, std::vector<uint8_t>{static_cast<uint8_t>(c.is_4k)});
      // The initial mode follows the resulting ratio, not the enable property: 4K with margin 0.1
      // has ratio 0 and so starts in mode 0.
      EXPECT_EQ(ReadWord(props[4].data), c.ratio > 0 ? 1u : 0u);
    }
    // Destroyed here and not at the end of the scope, so that the next check can show that the
    // manager gave its pipeline node back.
    m.reset();
    EXPECT_EQ(rivlet::LiveNodes(), 0);
  }
}

TEST_F(EisManagerTest, PropertiesAreReadByTheirLeadingInteger) {
  // Parsing stops at the first character that is not part of the number, so "-5ms" gives -5, sign
  // included. The log line, in contrast, repeats the property's text unchanged.
  SetProperty("persist.camera.eis.vcmdelay", "-5ms");
  SetProperty("persist.camera.eis.checktripod", "0");
  SetProperty("persist.camera.eis.rawois", "2");
  ManagerPtr m = Make();
  const auto log = base_testing::TakeAndroidLog();
  EXPECT_EQ(Peer(m.get()).vcm_delay(), -5);
  EXPECT_TRUE(Logged(log, ANDROID_LOG_DEBUG, "persist.camera.eis.vcmdelay is set to -5ms"));
  EXPECT_TRUE(Logged(log, ANDROID_LOG_DEBUG, "persist.camera.eis.checktripod is set to 0"));
  // This property is not set here: the line reports the default of 1, so defaults are logged like
  // values that were set.
  EXPECT_TRUE(Logged(log, ANDROID_LOG_DEBUG, "persist.camera.eis.usegyropoll is set to 1"));
  EXPECT_TRUE(Logged(log, ANDROID_LOG_ERROR,
                     "Raw OIS is used. This is for the debug dump + calibration mode only (EIS should be disabled "
                     "in KQA)."));
  const auto props = RivCalls("RivNodeSetProperty");
  // Indices 0 and 2 are read below; by the fixed order of the calls they are checktripod and
  // vcmdelay.
  ASSERT_GE(props.size(), 3u);
  EXPECT_EQ(props[0].data, std::vector<uint8_t>{0});
  int32_t delay = 0;
  // The size is checked before four bytes are copied. The copy goes into a signed word because the
  // delay may be negative.
  ASSERT_EQ(props[2].data.size(), 4u);
  std::memcpy(&delay, props[2].data.data(), 4);
  EXPECT_EQ(delay, -5);
}

TEST_F(EisManagerTest, RefusedPipelinePropertiesAreLoggedAndConstructionGoesOn) {
  const std::pair<const char*, const char*> cases[] = {
      {"persist.camera.eis.checktripod", "Cannot set tripod mode property for EIS node."},
      {"persist.camera.eis.debug", "Cannot set dumping data property for EIS node."},
      {"persist.camera.eis.vcmdelay", "Failed to set VCM readout delay for EIS node."},
      {"persist.camera.eis.is4kvideo", "Cannot set is_4k_video_ property for EIS node."},
      {"persist.camera.eis.stabmode", "Failed to set initial stabilization mode."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    SetUp();
    // One refusal per round: each of the five properties has its own message, and a refusal still
    // leaves a usable manager.
    rivlet::RefuseProperty(c.first, true);
    ManagerPtr m = Make();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(Logged(base_testing::TakeAndroidLog(), ANDROID_LOG_ERROR, c.second));
  }
}

// ---- Grids ----

// Vertex k of a grid record.
std::pair<float, float> Vertex(const veviroru_zozurez_oravor::common::IcaGridRecord& grid, int k) {
  // Coordinates are interleaved: x of vertex k is at 2k and y at 2k + 1, so a grid holds twice as
  // many floats as vertices.
  return {grid.vertices[2 * k], grid.vertices[2 * k + 1]};
}

TEST_F(EisManagerTest, GridsFollowTheCropRatio) {
  using veviroru_zozurez_oravor::common::IcaGridRecord;
  using veviroru_zozurez_oravor::common::kIcaGridVertices;
  // A margin m on each side scales the grid about its centre by 1 - 2m. With m = 0.2 that is 0.6;
  // with m = -1/3 it is 5/3, the inverse of 0.6, so the stab-off grid undoes a crop of 0.2. With
  // ratio 0 the stab-off margin is 0 / -1 = 0 and the grid stays full.
  struct Case {
    const char* name;
    uint32_t video_w, video_h;
    float margin;
    float on_scale, off_scale;  // corner distance from the centre relative to the full grid
  };
  // r = 0.2: stabilisation on, input grid uncropped; stab-off margin r/(2r-1) = -1/3, scale 1 + 2/3.
  // 4K with margin 0.2: mode 0, input grid cropped by the margin (scale 0.6), stab-off grid full.
  const Case cases[] = {{"r 0.2", 1920, 1080, 0.2f, 1.0f, 5.0f / 3.0f},
                        {"4K, margin 0.2", 3840, 2160, 0.2f, 0.6f, 1.0f},
                        {"r 0", 1920, 1080, 0.0f, 1.0f, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    PublishVideoSize(c.video_w, c.video_h);
    ScriptMargin(c.margin);
    ManagerPtr m = Make();
    Peer peer(m.get());
    const IcaGridRecord& full = peer.lookahead_grid();
    const auto first = Vertex(full, 0);
    const auto last = Vertex(full, kIcaGridVertices - 1);
    // The first and last vertices are opposite corners, so their midpoint is the centre that the
    // scaling leaves fixed.
    const float cx = (first.first + last.first) / 2, cy = (first.second + last.second) / 2;
    // In a grid of identical points every vertex would equal the centre and the scale checks would
    // hold for any scale; this rules that out.
    EXPECT_NE(first, last);
    for (const auto* grid_scale : {&c.on_scale, &c.off_scale}) {
      // The address of the scale tells which grid is meant. Comparing the values would not do,
      // since both scales are 1 in the last row.
      const IcaGridRecord& grid = grid_scale == &c.on_scale ? peer.stab_on() : peer.stab_off();
      EXPECT_EQ(grid.gridWidth, full.gridWidth);
      EXPECT_EQ(grid.gridHeight, full.gridHeight);
      for (int k : {0, 16, 412, 824}) {
        const auto v = Vertex(grid, k);
        const auto f = Vertex(full, k);
        // The distance from the centre is what scales: a vertex 100 units away is expected 60
        // units away at scale 0.6. The tolerance allows for float rounding.
        EXPECT_NEAR(v.first, cx + (f.first - cx) * *grid_scale, 1e-3) << k;
        EXPECT_NEAR(v.second, cy + (f.second - cy) * *grid_scale, 1e-3) << k;
      }
    }
    // The compensation transform starts as the 3x3 identity whatever the crop.
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_TRUE(std::equal(identity, identity + 9, peer.transform()));
  }
}

TEST_F(EisManagerTest, AMarginOutsideItsRangeIsTakenAsZero) {
  // 0.5 is the excluded end because r / (2r - 1) would divide by zero there. NaN compares false
  // with everything, so a check that only looks for values too low or too high would let it
  // through.
  for (float margin : {0.5f, -0.1f, 1.0f, NAN, INFINITY}) {
    SCOPED_TRACE(margin);
    SetUp();
    PublishVideoSize(1920, 1080);
    ScriptMargin(margin);
    ManagerPtr m = Make();
    Peer peer(m.get());
    char line[128];
    // Built with the same %f conversion as the expected message, so the C library spells NaN and
    // infinity here as well.
    std::snprintf(line, sizeof(line), "Crop margin %f from the pipeline node is outside [0, 0.5); taken as 0.",
                  static_cast<double>(margin));
    EXPECT_TRUE(Logged(base_testing::TakeAndroidLog(), ANDROID_LOG_ERROR, line));
    EXPECT_EQ(peer.cropping_ratio(), 0.0f);
    EXPECT_EQ(peer.eis_crop_margin(), 0.0f);
    // Covers the x and y of every vertex. With a margin of 0 the three grids must be equal bit for
    // bit in value, hence no tolerance, and the fatal checks stop at the first bad vertex instead
    // of reporting hundreds.
    for (uint32_t k = 0; k < 2 * veviroru_zozurez_oravor::common::kIcaGridVertices; ++k) {
      ASSERT_TRUE(std::isfinite(peer.stab_off().vertices[k])) << k;
      ASSERT_EQ(peer.stab_off().vertices[k], peer.lookahead_grid().vertices[k]) << k;
      ASSERT_EQ(peer.stab_on().vertices[k], peer.lookahead_grid().vertices[k]) << k;
    }
  }
}

// ---- Set-buffer ----

int SetBuffer(EisManager* m, uint32_t width, uint32_t height) {
  // The format and the info record live in this function's frame, so the pointers handed over are
  // good only during the call.
  ChiNodeImageFormat format{width, height, 3, 0};
  ChiNodeSetBufferPropertiesInfo info{};
  info.size = sizeof(info);
  info.hNodeSession = m;
  info.pFormat = &format;
  return m->SetBufferInfo(&info);
}

TEST_F(EisManagerTest, SetBufferCreatesTheGyroSourcesItsPropertiesName) {
  struct Case {
    const char* poll;
    const char* direct;
    bool fail_poll, fail_direct;
    int32_t poll_enable, direct_enable;
    bool poll_handle, poll_ready, direct_handle, direct_ready;
    const char* line;
  };
  // With both properties unset, only polling is used. In the second row enabling the direct source
  // returns -3: its handle is kept but it is not ready, and polling is unaffected. In the last two
  // rows creation fails, which leaves neither a handle nor a ready flag.
  const Case cases[] = {
      {nullptr, nullptr, false, false, 0, 0, true, true, false, false, nullptr},
      {"1", "1", false, false, 0, -3, true, true, true, false, nullptr},
      {"0", "1", false, false, 0, 0, false, false, true, true, nullptr},
      {"1", "0", true, false, 0, 0, false, false, false, false, "Failed to create vlor_gyro_poll handle"},
      {"0", "1", false, true, 0, 0, false, false, false, false, "Failed to create vlor_gyro_direct handle"},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.poll != nullptr) SetProperty("persist.camera.eis.usegyropoll", c.poll);
    if (c.direct != nullptr) SetProperty("persist.camera.eis.usegyrodirect", c.direct);
    csl::FailCreate(csl::Source::kGyroPoll, c.fail_poll);
    csl::FailCreate(csl::Source::kGyroDirect, c.fail_direct);
    csl::SetEnableResult(csl::Source::kGyroPoll, c.poll_enable);
    csl::SetEnableResult(csl::Source::kGyroDirect, c.direct_enable);
    ManagerPtr m = Make();
    base_testing::TakeAndroidLog();
    // The step reports success in every row, including those where a gyro source cannot be created
    // or enabled; the ready flags carry that outcome.
    EXPECT_EQ(SetBuffer(m.get(), 1920, 1080), 0);
    Peer peer(m.get());
    EXPECT_EQ(peer.gyro_poll_handle(), c.poll_handle);
    EXPECT_EQ(peer.gyro_poll_ready(), c.poll_ready);
    EXPECT_EQ(peer.gyro_direct_handle(), c.direct_handle);
    EXPECT_EQ(peer.gyro_direct_ready(), c.direct_ready);
    const auto log = base_testing::TakeAndroidLog();
    const bool failure_logged = std::any_of(log.begin(), log.end(), [&](const AndroidLogEntry& e) {
      // Matched by its beginning and a substring, since the message has more text between the two.
      return c.line != nullptr && e.priority == ANDROID_LOG_ERROR &&
             e.text.rfind("SetBufferInfo ", 0) == 0 && e.text.find(c.line) != std::string::npos;
    });
    EXPECT_EQ(failure_logged, c.line != nullptr);
    // A second set-buffer step replaces the handles without leaking the first ones.
    const int live = csl::LiveHandles();
    SetBuffer(m.get(), 1920, 1080);
    EXPECT_EQ(csl::LiveHandles(), live);
    m.reset();
    EXPECT_EQ(csl::LiveHandles(), 0);
  }
}

TEST_F(EisManagerTest, SetBufferHandsTheFrameDimensionToThePipelineNode) {
  ManagerPtr m = Make();
  SetBuffer(m.get(), 4032, 3024);
  const auto calls = RivCalls("RivNodeHALSetupFrameDimension");
  ASSERT_EQ(calls.size(), 1u);
  // The frame is handed over under this stream name, and its width and height are the last two
  // arguments. The first argument is left out of the comparison below.
  EXPECT_EQ(calls[0].text, "frame_in;");
  EXPECT_EQ(std::vector<int64_t>(calls[0].args.begin() + 1, calls[0].args.end()),
            (std::vector<int64_t>{1, 8, 0, 4032, 3024}));
}

TEST_F(EisManagerTest, DebugFolderIsMadeOnlyWithTheDebugProperty) {
  // Maps the absolute device path into the test's own folder, so nothing outside it is touched.
  const std::string folder = platform::PathUnderRoot("/data/vendor/camera/eis");
  {
    ManagerPtr m = Make();
    SetBuffer(m.get(), 64, 64);
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
  // Set between managers, not during one's life: each stage below makes a new manager, so the
  // property is in place when its construction reads the properties.
  SetProperty("persist.camera.eis.debug", "1");
  {
    // The parent folder is missing: creation fails.
    ManagerPtr m = Make();
    base_testing::TakeAndroidLog();
    SetBuffer(m.get(), 64, 64);
    const auto log = base_testing::TakeAndroidLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const AndroidLogEntry& e) {
      return e.text.rfind("SetBufferInfo: ", 0) == 0 &&
             e.text.find(": createing /data/vendor/camera/eis failed. (errno: " + std::to_string(ENOENT) + ")") !=
                 std::string::npos;
    }));
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
  std::filesystem::create_directories(platform::PathUnderRoot("/data/vendor/camera"));
  {
    ManagerPtr m = Make();
    SetBuffer(m.get(), 64, 64);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Sets known permissions as a marker: a second step that made the folder again or reset its
    // mode could show up in the comparison below.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    SetBuffer(m.get(), 64, 64);  // an existing folder is left alone
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  // Clears the tree and rebuilds it one level short, so that the name camera is free for a regular
  // file.
  std::filesystem::remove_all(platform::PathUnderRoot("/data/vendor/camera"));
  std::filesystem::create_directories(platform::PathUnderRoot("/data/vendor"));
  { std::ofstream(platform::PathUnderRoot("/data/vendor/camera")) << "x"; }
  {
    // A file where a folder should be: the look-up itself fails.
    ManagerPtr m = Make();
    base_testing::TakeAndroidLog();
    SetBuffer(m.get(), 64, 64);
    const auto log = base_testing::TakeAndroidLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const AndroidLogEntry& e) {
      // A regular file in the middle of the path makes stat fail with ENOTDIR. That differs from
      // ENOENT, which means the folder is merely missing and may be created.
      return e.text.find(": stat(/data/vendor/camera/eis) failed: (errno: " + std::to_string(ENOTDIR) + ").") !=
             std::string::npos;
    }));
  }
}

// ---- Metadata lists ----

TEST_F(EisManagerTest, MetadataListIsReadyOnceTheStaticListIsReadAndIsRetried) {
  ManagerPtr m = Make();
  base_testing::TakeAndroidLog();
  // The same manager is used for both attempts: a failed one leaves the list not ready but does
  // not prevent a later one from succeeding.
  m->SetupMetadataList();
  EXPECT_FALSE(m->metadata_list_ready());
  EXPECT_TRUE(Logged(base_testing::TakeAndroidLog(), ANDROID_LOG_ERROR, "Failed to obtain all static vendor tag values"));
  // The static values arrive; the next request's attempt succeeds.
  std::vector<uint8_t> width(8, 0);
  const float mm = 6.4f;
  // The value has room for two floats; the manager's sensor width comes from the first, and the
  // second stays 0.
  std::memcpy(width.data(), &mm, 4);
  nodes_->PublishStatic(0x000F0005, width);
  std::vector<uint8_t> mode(88, 0);
  const uint32_t factors[2] = {2, 4};
  // The two binning factors fill the last eight bytes of the 88-byte record, at offsets 80 and 84.
  // They differ so that a swap or a wrong offset would be noticed.
  std::memcpy(mode.data() + 80, factors, 8);
  nodes_->PublishUpstream(Tag("org.codeaurora.qcamera3.sensor_meta_data", "sensor_mode_info"), 0, mode);
  m->SetupMetadataList();
  EXPECT_TRUE(m->metadata_list_ready());
  Peer peer(m.get());
  EXPECT_FLOAT_EQ(peer.sensor_width_mm(), 6.4f);
  EXPECT_EQ(peer.binning(0), 2u);
  EXPECT_EQ(peer.binning(1), 4u);
}

// Returns non-zero, which the interface's callers take as failure; the output record is left
// untouched.
int FailVendorTagBase(ChiVendorTagBaseInfo*) { return 1; }

TEST_F(EisManagerTest, MetadataListFailsWhenATagDoesNotResolve) {
  ManagerPtr m = Make();
  // A copy with one entry replaced, made after construction so that the manager itself was built
  // with working tag look-ups.
  ChiNodeInterface broken = nodes_->interfaceRecord();
  broken.pGetVendorTagBase = &FailVendorTagBase;
  SetChiNodeInterface(&broken);
  base_testing::TakeAndroidLog();
  m->SetupMetadataList();
  EXPECT_FALSE(m->metadata_list_ready());
  // sensor_binning_factor is the static list's only vendor tag.
  EXPECT_TRUE(Logged(base_testing::TakeAndroidLog(), ANDROID_LOG_ERROR,
                     "Cannot obtain static vendor tag id of sensor_binning_factor"));
  // The local copy is destroyed before the manager is, so the host's record goes back first and
  // the manager's destruction does not depend on the copy.
  SetChiNodeInterface(&nodes_->interfaceRecord());
}

// ---- Fences ----

class EisFenceTest : public EisManagerTest {
 protected:
  // A manager without a checker thread (4K video), whose scans the test makes itself.
  ManagerPtr MakeWithoutChecker() {
    // At this size the lookahead delay is 0, so no checker starts and nothing but the test's own
    // calls touches the slots.
    PublishVideoSize(3840, 2160);
    ManagerPtr m = Make();
    EXPECT_FALSE(Peer(m.get()).checker_running());
    // Fixes the limits that the scan cases are measured against: 270 ms since the fence was set
    // and 250 ms of exposure progress.
    Peer(m.get()).SetLimits(270 * kMs, 250 * kMs);
    base_testing::TakeAndroidLog();
    return m;
  }
};

TEST_F(EisFenceTest, ASlotIsSetSignalledThroughTheHostAndReleased) {
  // While this object lives the manager takes its time from it, so the set time below is exactly
  // 1000 ms.
  android::ManualClock clock(1000 * kMs);
  ManagerPtr m = MakeWithoutChecker();
  m->SetFence(1, 5 * kMs);
  CHIFENCEHANDLE handle = m->GetFence(1)->GetChiFence();
  ASSERT_NE(handle, nullptr);
  // Frames 20 apart share a slot, so frame 21 looks up the one that frame 1 occupies.
  EXPECT_EQ(m->GetFence(21), m->GetFence(1));
  Fence::Values v = m->GetFence(1)->GetValues();
  EXPECT_EQ(v.frame_number, 1u);
  EXPECT_EQ(v.exposure_start_ns, 5 * kMs);
  // The set time comes from the clock and is independent of the exposure start that was passed in.
  EXPECT_EQ(v.set_time_ns, 1000 * kMs);
  EXPECT_FALSE(v.signaled);
  m->SignalFence(1);
  m->SignalFence(1);  // second signal: logged, no host call
  EXPECT_EQ(nodes_->fencesSignalled(), std::vector<CHIFENCEHANDLE>{handle});
  EXPECT_TRUE(Logged(base_testing::TakeAndroidLog(), ANDROID_LOG_ERROR, "Fence for 1 is already signaled."));
  // Release clears the slot only: the host fence stays the host's to release.
  m->ReleaseFence(1);
  EXPECT_TRUE(nodes_->fencesReleased().empty());
  EXPECT_EQ(nodes_->liveFences(), 1);
  EXPECT_EQ(m->GetFence(1)->GetChiFence(), nullptr);
  // An empty slot: release and signal are logged and change nothing.
  m->ReleaseFence(1);
  m->SignalFence(1);
  const auto log = base_testing::TakeAndroidLog();
  EXPECT_TRUE(Logged(log, ANDROID_LOG_ERROR, "Fence is nullptr. Cannot release."));
  EXPECT_TRUE(Logged(log, ANDROID_LOG_ERROR, "Fence is nullptr. Cannot signal."));
  EXPECT_TRUE(nodes_->fencesReleased().empty());
  // Frame 21 takes the slot afresh.
  m->SetFence(21, 0);
  EXPECT_EQ(m->GetFence(21)->GetValues().frame_number, 21u);
  // Two are live because the handle of frame 1 was cleared from its slot but not released to the
  // host, and frame 21 has added its own.
  EXPECT_EQ(nodes_->liveFences(), 2);
  // Leaves the slot empty, so that destruction has no pending fence to deal with while the manual
  // clock stands still.
  m->ReleaseFence(21);
}

TEST_F(EisFenceTest, AnOverwrittenPendingFenceIsSignalledAndReleasedFirst) {
  android::ManualClock clock;
  ManagerPtr m = MakeWithoutChecker();
  m->SetFence(1, 0);
  CHIFENCEHANDLE first = m->GetFence(1)->GetChiFence();
  m->SetFence(21, 0);
  EXPECT_TRUE(Logged(base_testing::TakeAndroidLog(), ANDROID_LOG_ERROR,
                     "Fence of frame 1 still held when frame 21 takes its slot; releasing it."));
  // A waiter on the old fence must not be left hanging once its slot is reused, so it is signalled
  // before it goes. Unlike ReleaseFence, this path also releases the fence to the host, which
  // leaves only the new one live.
  EXPECT_EQ(nodes_->fencesSignalled(), std::vector<CHIFENCEHANDLE>{first});
  EXPECT_EQ(nodes_->fencesReleased(), std::vector<CHIFENCEHANDLE>{first});
  EXPECT_EQ(nodes_->liveFences(), 1);
  m->ReleaseFence(21);
}

// The two failing calls return different codes, 7 and 9, so the log lines show that the host's own
// result is reported.
int FailCreateFence(CHIHANDLE, ChiFenceCreateParams*, CHIFENCEHANDLE*) { return 7; }
int FailSignalFence(CHIHANDLE, CHIFENCEHANDLE, int) { return 9; }

TEST_F(EisFenceTest, FailingHostFenceCallsAreLogged) {
  android::ManualClock clock;
  ManagerPtr m = MakeWithoutChecker();
  ChiNodeInterface broken = nodes_->interfaceRecord();
  broken.pCreateFence = &FailCreateFence;
  SetChiNodeInterface(&broken);
  m->SetFence(2, 0);
  EXPECT_TRUE(Logged(base_testing::TakeAndroidLog(), ANDROID_LOG_ERROR, "Create fence failure 7"));
  EXPECT_EQ(m->GetFence(2)->GetChiFence(), nullptr);
  // The working interface goes back before frame 3, which needs a real fence for SignalFence to
  // reach the host call at all.
  SetChiNodeInterface(&nodes_->interfaceRecord());
  m->SetFence(3, 0);
  // Copied afresh so that only the signal entry fails and the create entry works again.
  broken = nodes_->interfaceRecord();
  broken.pSignalFence = &FailSignalFence;
  SetChiNodeInterface(&broken);
  m->SignalFence(3);
  EXPECT_TRUE(Logged(base_testing::TakeAndroidLog(), ANDROID_LOG_ERROR, "Signal fence failure 9"));
  // The slot counts as signalled even though the host refused, so a later SignalFence for it would
  // stop at the "already signaled" check and not call the host again.
  EXPECT_TRUE(m->GetFence(3)->GetValues().signaled);
  SetChiNodeInterface(&nodes_->interfaceRecord());
  m->ReleaseFence(3);
}

TEST_F(EisFenceTest, CheckerRulesOverAgeAndLag) {
  // Age is the time since the fence was set; lag is how far the latest exposure start has moved
  // past the fence's own.
  struct Case {
    int64_t age_ms, lag_ms;
    bool signalled, forced_line;
  };
  // Both limits are strict: 271/251 signals, while 270/251 and 271/250 do not. Past 280 ms, 10 ms
  // over the age limit, age alone is enough and the forced line is logged: 281/100 does this,
  // 280/100 does not. At 281/251 the ordinary rule already applies, so no forced line appears. Lag
  // alone, as in 100/900, never signals.
  const Case cases[] = {
      {271, 251, true, false},  {270, 251, false, false}, {271, 250, false, false},
      {280, 100, false, false}, {281, 100, true, true},   {281, 251, true, false},
      {100, 900, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "age " << c.age_ms << " lag " << c.lag_ms);
    SetUp();
    ManagerPtr m = MakeWithoutChecker();
    {
      // Needed only while the fence is set, to fix its set time at 10000 ms; the scan below gets
      // its time as an argument.
      android::ManualClock clock(10000 * kMs);
      m->SetFence(1, 500 * kMs);
    }
    int32_t previous = 0;
    // Turns the row into absolute times. For 271/251 the scan runs at 10271 ms with a latest
    // exposure start of 751 ms, against a fence set at 10000 ms with exposure start 500 ms.
    Peer(m.get()).Scan(10000 * kMs + c.age_ms * kMs, 500 * kMs + c.lag_ms * kMs, &previous);
    EXPECT_EQ(m->GetFence(1)->GetValues().signaled, c.signalled);
    EXPECT_EQ(nodes_->fencesSignalled().size(), c.signalled ? 1u : 0u);
    EXPECT_EQ(Logged(base_testing::TakeAndroidLog(), ANDROID_LOG_INFO,
                     "Fence waiting timed out. Force processing the frame 1"),
              c.forced_line);
    // Moves on to the frame only when it was signalled; a frame left waiting must not count as
    // processed.
    EXPECT_EQ(previous, c.signalled ? 1 : 0);
    m->ReleaseFence(1);
  }
}

TEST_F(EisFenceTest, OutOfOrderSignallingIsLogged) {
  ManagerPtr m = MakeWithoutChecker();
  int32_t previous = 0;
  {
    android::ManualClock clock(0);
    for (uint64_t f : {1, 2, 3}) m->SetFence(f, 0);
  }
  // At an age of 300 ms all three fences are forced without any lag. They go in the order 1, 2, 3,
  // each one more than the frame before it, so nothing is reported.
  Peer(m.get()).Scan(300 * kMs, 0, &previous);
  auto log = base_testing::TakeAndroidLog();
  EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const AndroidLogEntry& e) {
    return e.text.rfind("Out of order processing", 0) == 0;
  }));
  EXPECT_EQ(previous, 3);
  {
    android::ManualClock clock(0);
    m->SetFence(5, 0);
  }
  // Back to 0, so that frame 5 is not the direct successor and the jump is reported.
  previous = 0;
  Peer(m.get()).Scan(300 * kMs, 7, &previous);
  log = base_testing::TakeAndroidLog();
  EXPECT_TRUE(Logged(log, ANDROID_LOG_ERROR, "Out of order processing 5 0 5"));
  // The second line gives the scan's own time and the latest exposure start; 7 is passed above so
  // that it stands apart from the zeros used elsewhere.
  EXPECT_TRUE(Logged(log, ANDROID_LOG_ERROR, std::to_string(300 * kMs) + " 7"));
  for (uint64_t f : {1, 2, 3, 5}) m->ReleaseFence(f);
}

// Runs ReleaseRemainingFences on a thread and, once it has cleared the running flag, advances the
// manual clock in 1 ms steps until it returns (so the clock moves only by what the stop waits for).
void RunAdvancing(android::ManualClock& clock, EisManager* m) {
  // Atomic because the worker writes it while the loop below reads it.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    m->ReleaseRemainingFences();
    done = true;
  });
  while (!done) {
    // Holds the clock until the stop has cleared the running flag, so the time counted belongs to
    // the stop. The short limit on the wait lets the loop look at done again when nobody is
    // sleeping.
    if (EisManagerTestPeer(m).checker_running() || !clock.WaitForSleepers(1, 5)) continue;
    clock.Advance(kMs);
    // Paced: the next step waits until the sleeper has woken (or briefly, when it slept again at once).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (clock.Sleepers() != 0 && !done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  // Required even though done is set: destroying a thread that is still joinable ends the process.
  worker.join();
}

TEST_F(EisFenceTest, TheCheckerThreadForcesAnOldFenceAndStopsAtStreamOff) {
  android::ManualClock clock(0);
  PublishVideoSize(1920, 1080);
  ManagerPtr m = Make();
  ASSERT_TRUE(Peer(m.get()).checker_running());
  m->SetFence(4, 0);
  // Makes sure the checker is asleep on the manual clock before it is moved; otherwise the jump
  // could come before the sleep had begun.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Exactly at the age limit and below the 280 ms for forcing, so the wake-up this causes must
  // leave the fence alone.
  clock.Advance(270 * kMs);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_TRUE(nodes_->fencesSignalled().empty());
  // Past 280 ms a wake-up forces it. The checker sleeps 10 ms of the clock from wherever the clock
  // stands when it goes to sleep, and a sleeper still counts until it has woken: one jump of the clock
  // could come between its scan and its next sleep and leave that sleep's end out of reach. So the
  // clock moves in 1 ms steps while the checker sleeps, until the fence is forced (the checker runs
  // when the machine lets it: a sanitizer build on a loaded machine can keep it waiting for seconds).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The limit is in real time, so a checker that never signals ends in a failed count below
  // instead of a hang.
  while (nodes_->fencesSignalled().empty() && std::chrono::steady_clock::now() < until) {
    if (clock.WaitForSleepers(1, 5)) clock.Advance(kMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(nodes_->fencesSignalled().size(), 1u);
  EXPECT_GT(clock.Now(), 280 * kMs);
  // Empties the slot first, so the stop below has only the thread to end and no fence to wait for.
  m->ReleaseFence(4);
  RunAdvancing(clock, m.get());
  // Not joinable any more: ReleaseRemainingFences joins the thread and does not just ask it to
  // stop.
  EXPECT_FALSE(Peer(m.get()).checker_thread());
  const auto log = base_testing::TakeAndroidLog();
  EXPECT_TRUE(Logged(log, ANDROID_LOG_INFO, "Start fence check thread."));
  EXPECT_TRUE(Logged(log, ANDROID_LOG_INFO, "Fence waiting timed out. Force processing the frame 4"));
  EXPECT_TRUE(Logged(log, ANDROID_LOG_ERROR, "Stop fence checker."));
}

TEST_F(EisFenceTest, ReleaseRemainingFencesSignalsWaitsAndReleasesOnce) {
  android::ManualClock clock(0);
  PublishVideoSize(1920, 1080);
  ManagerPtr m = Make();
  m->SetFence(7, 0);
  m->SetFence(8, 0);
  m->SignalFence(8);  // already signalled: left alone
  // Kept aside because the checks below look for this handle by value among the host's records.
  const CHIFENCEHANDLE pending = m->GetFence(7)->GetChiFence();
  const int64_t start = clock.Now();
  RunAdvancing(clock, m.get());
  // Signalled once, waited 16 ms for pass 2 and then released to the host.
  const auto signalled = nodes_->fencesSignalled();
  // Counted by handle, since the record also holds the earlier signal of frame 8.
  EXPECT_EQ(std::count(signalled.begin(), signalled.end(), pending), 1);
  EXPECT_EQ(nodes_->fencesReleased(), std::vector<CHIFENCEHANDLE>{pending});
  // The bound is a minimum: the clock moves in 1 ms steps and may go a little further before the
  // stop returns.
  EXPECT_GE(clock.Now() - start, 16 * kMs);
  // The slot is left as it was; a second call (destruction) does nothing.
  EXPECT_EQ(m->GetFence(7)->GetChiFence(), pending);
  // The slot still holds a handle that the host has already released, so running the release again
  // would release it twice; the call must notice that the work is done.
  m->ReleaseRemainingFences();
  EXPECT_EQ(nodes_->fencesReleased().size(), 1u);
  m->ReleaseFence(8);  // clears the slot, releases nothing
  m.reset();
  EXPECT_EQ(nodes_->fencesReleased().size(), 1u);
}

TEST_F(EisFenceTest, ReleaseRemainingFencesStopsWaitingWhenPassTwoClearsTheSlot) {
  android::ManualClock clock(0);
  PublishVideoSize(1920, 1080);
  ManagerPtr m = Make();
  m->SetFence(3, 0);
  // Pass 2 of the frame releases the slot once it has been signalled.
  std::thread pass2([&] {
    while (nodes_->fencesSignalled().empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    m->ReleaseFence(3);
  });
  RunAdvancing(clock, m.get());
  // Joined before the checks so that ReleaseFence has finished and the slot and host records no
  // longer change.
  pass2.join();
  // Pass 2 cleared the slot, so the stream-off stopped waiting and released nothing: the fence is
  // the host's.
  EXPECT_TRUE(nodes_->fencesReleased().empty());
  EXPECT_EQ(nodes_->liveFences(), 1);
}

// No manual clock is made here, so the checker sleeps and measures age in real time.
TEST_F(EisFenceTest, RealClockSmoke) {
  PublishVideoSize(1920, 1080);
  ManagerPtr m = Make();
  m->SetFence(1, 0);
  const auto start = std::chrono::steady_clock::now();
  // Polls with a generous real-time limit, so a slow machine passes and a stuck checker fails the
  // count below.
  while (nodes_->fencesSignalled().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(nodes_->fencesSignalled().size(), 1u);
  // 270 ms is the smaller of the two age limits, so the bound holds whichever rule signalled the
  // fence. It also leaves 10 ms of slack against the forced limit, since the measurement starts
  // slightly after the fence was set.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(270));
  m->ReleaseFence(1);
  m.reset();
  EXPECT_EQ(nodes_->liveFences(), 1);  // the host's to release
  EXPECT_TRUE(nodes_->fencesReleased().empty());
}

}  // namespace
}  // namespace camera_vellor_eis
