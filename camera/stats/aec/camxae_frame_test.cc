// The exposure plug-in's set, get and frame paths through the camera host stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "camera/stats/aec/camxae.h"
#include "camera/stats/aec/common/aec_tuning_types.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"
#include "camera/stats/aec/camxae_test_support.h"
#include "camera/support/tuning/vtuning_manager.h"
#include "platform/camera/camera_host.h"
#include "platform/camera/camx_utils.h"
#include "platform/camera/exposure_scene.h"
#include "platform/camera/exposure_scene_stats.h"
#include "platform/camera/stats_bayer_grid.h"
#include "platform/path_root_test_support.h"
#include "platform/properties/properties.h"

#include "platform/temp_folder.h"
namespace {

using camera_host::AecOpenOptions;
using camera_host::CameraHost;
using CamX::AECCustomData;

using aec_testing::At;

// A tuning manager that answers every request with one scripted blob and counts the requests.
class ScriptedManager : public VTuningManager {
 public:
  VTuningHeader GetChromatixData(ChiTuningMode*, uint32_t) override {
    ++calls;
    return VTuningHeader(blob, "scripted", size);
  }
  void PopulateChromatixData(VTuningData&) override {}
  void PopulateAFTuningData(VTuningData&) override {}
  const void* blob = nullptr;
  size_t size = 0;
  int calls = 0;
};

class AecFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(properties_.ok());
    host_ = std::make_unique<CameraHost>();
    host_->AttachAecEntry(ChiAECAlgorithmEntry);
    CamX::Utils::SetLogSink([this](uint32_t group, uint32_t, const std::string& text) {
      if (group == CamX::kLogGroupStatsAec) shell_.push_back(text);
    });
    ChiAECAlgorithm* algo = nullptr;
    ASSERT_EQ(host_->OpenAec(AecOpenOptions{}, &algo), 0);
    instance_ = reinterpret_cast<AECCustomData*>(algo);
  }
  void TearDown() override {
    CamX::Utils::SetLogSink(nullptr);
    CamX::g_aec_estimate_motion_for_test = nullptr;
    CamX::ResetAECModuleForTest();
    host_.reset();
  }
  int Set(uint32_t type, void* data, uint32_t size) {
    ChiAlgoListEntry e{data, size, type};
    ChiAlgoList list{&e, 1, 0};
    return AECSetParam(&instance_->algo, &list);
  }
  bool Logged(const std::string& text) const {
    for (const auto& l : shell_) {
      if (l == text) return true;
    }
    return false;
  }
  bool CoreLogged(const std::string& text) const {
    for (const auto& l : host_->logs()) {
      if (l.text == text) return true;
    }
    return false;
  }
  std::vector<uint8_t> ListOrder() const {
    std::vector<uint8_t> order;
    const aec_core_input_info_type& info = instance_->core_input.info;
    for (uint8_t c = info.first; c < AEC_INPUT_PARAM_MAX && order.size() < 22; c = info.slots[c].next) order.push_back(c);
    return order;
  }
  // A sensor with a 1 us line and an exposure table of two entries (1x at 100 lines, 8x at 30000).
  void ScriptSensorAndTable() {
    instance_->init_param.sensor_info.pixel_clock = 100000000;
    instance_->init_param.sensor_info.pixel_clock_per_line = 100;
    auto* adapter = reinterpret_cast<aec_tuning_adapter*>(instance_->tuning_block + kAecTuningAdapterOffset);
    adapter->generic.iso100_gain = 1.0f;
    adapter->exposure_table.num_entries = 2;
    adapter->exposure_table.entries[0].gain_q8 = 256;
    adapter->exposure_table.entries[0].line_count = 100;
    adapter->exposure_table.entries[1].gain_q8 = 2048;
    adapter->exposure_table.entries[1].line_count = 30000;
  }

  aec_testing::ScopedPropertyRoot properties_;
  std::unique_ptr<CameraHost> host_;
  AECCustomData* instance_ = nullptr;
  std::vector<std::string> shell_;
};

TEST_F(AecFrameTest, TheInputListStaysSortedAndHoldsEachCodeOnce) {
  aec_core_input_info_type& info = instance_->core_input.info;
  uint32_t payload[2] = {7, 0};
  for (int code : {17, 9, 12, 1}) ASSERT_EQ(CamX::aec_add_core_entry(code, 8, payload, &info), 1);
  EXPECT_EQ(ListOrder(), (std::vector<uint8_t>{1, 9, 12, 17}));
  // Two LED-mode entries in one frame: one list entry, the second value.
  uint32_t led = 1;
  EXPECT_EQ(Set(8, &led, 4), 0);
  led = 2;
  EXPECT_EQ(Set(8, &led, 4), 0);
  EXPECT_EQ(ListOrder(), (std::vector<uint8_t>{1, 9, 12, 17}));
  EXPECT_EQ(At<uint32_t>(info.slots[17].payload, 0), 2u);
  led = 7;  // not a mode: 0 is used
  EXPECT_EQ(Set(8, &led, 4), 0);
  EXPECT_EQ(At<uint32_t>(info.slots[17].payload, 0), 0u);
  // A one-byte entry never carries stale bytes of an earlier payload.
  std::memset(info.slots[20].payload, 0xAB, 8);
  uint8_t tracking = 1;
  EXPECT_EQ(Set(29, &tracking, 1), 0);
  EXPECT_EQ(At<uint32_t>(info.slots[20].payload, 0), 1u);
  // Refusals: code out of range, payload beyond a slot.
  uint8_t big[400] = {};
  EXPECT_EQ(CamX::aec_add_core_entry(21, 4, big, &info), 0);
  EXPECT_EQ(CamX::aec_add_core_entry(-1, 4, big, &info), 0);
  EXPECT_EQ(CamX::aec_add_core_entry(3, 377, big, &info), 0);
  EXPECT_TRUE(CoreLogged("invalid input: entry_type: 3, entry_size: 377"));
  EXPECT_EQ(ListOrder(), (std::vector<uint8_t>{1, 9, 12, 17, 20}));
}

TEST_F(AecFrameTest, HostSetTypes) {
  uint32_t words[2];
  CamX::AecFpsRangePayload(30.0f, 15.0f, words);
  EXPECT_EQ(words[0], 3840u);
  EXPECT_EQ(words[1], 7680u);
  CamX::AecFpsRangePayload(29.97f, -1.0f, words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 29u * 256u);

  // Gyro: no samples does nothing; more samples than the record holds are cut to 32.
  std::vector<uint8_t> gyro(8 + 3 * 128, 0);
  EXPECT_EQ(Set(12, gyro.data(), static_cast<uint32_t>(gyro.size())), 0);
  EXPECT_TRUE(Logged("[ INFO]  gyro sample is 0: do nothing"));
  EXPECT_TRUE(ListOrder().empty());
  const uint16_t samples = 500;
  std::memcpy(gyro.data() + 4, &samples, 2);
  for (int k = 0; k < 32; ++k) {
    const float x = 2.0f;
    std::memcpy(gyro.data() + 8 + 4 * k, &x, 4);
  }
  EXPECT_EQ(Set(12, gyro.data(), static_cast<uint32_t>(gyro.size())), 0);
  EXPECT_NEAR(At<float>(instance_->core_input.info.slots[16].payload, 4), 2.0f, 1e-5);

  // Faces in preview pixels.
  instance_->init_param.preview_width = 1000;
  instance_->init_param.preview_height = 500;
  float face[4] = {0.25f, 0.5f, 0.1f, 0.2f};
  struct {
    const void* records;
    uint32_t count;
    uint32_t pad;
  } faces{face, 1, 0};
  EXPECT_EQ(Set(10, &faces, sizeof(faces)), 0);
  EXPECT_TRUE(Logged("[ VERB] Face info: 1, (1000, 500), (250.00, 250.00, 100.00, 100.00)"));
  const uint8_t* fd = instance_->core_input.info.slots[12].payload;
  EXPECT_EQ(fd[200], 1u);
  EXPECT_EQ(At<float>(fd, 16), 1.0f);
  EXPECT_EQ(At<uint32_t>(fd, 368), 1000u);

  // Sensor information without a tuning key, and a sensor record cut short.
  StatsSensorInfo sensor{};
  sensor.fps = 30 * 256;
  sensor.pixelClock = 100000000;
  sensor.pixelClockPerLine = 100;
  sensor.binning = 2;
  sensor.previewWidth = 640;
  EXPECT_EQ(Set(17, &sensor, sizeof(sensor)), 0);
  EXPECT_TRUE(Logged("[ERROR] Wrong initial sequence from HAL!"));
  EXPECT_EQ(instance_->init_param.sensor_info.binning, 0x00020002u);
  EXPECT_EQ(instance_->init_param.sensor_info.fps_q8, 30u * 256u);
  EXPECT_EQ(instance_->init_param.sensor_info.sensor_mode_flag, 1u);
  EXPECT_EQ(instance_->init_param.preview_width, 640u);
  EXPECT_EQ(Set(17, &sensor, 71), 5);

  // Short fixed-size records are refused (each with an error line); the last entry handled gives
  // the list's result, and an entry skipped for its null data does not count.
  uint8_t role[24] = {};
  uint32_t mode = 0;
  ChiAlgoListEntry list[] = {{role, 20, 18}, {&mode, 4, 0}, {role, 8, 13}};
  ChiAlgoList l{list, 3, 0};
  EXPECT_EQ(AECSetParam(&instance_->algo, &l), 5);
  ChiAlgoListEntry ends_well[] = {{role, 20, 18}, {role, 8, 13}, {&mode, 4, 0}, {nullptr, 4, 18}};
  ChiAlgoList l2{ends_well, 4, 0};
  EXPECT_EQ(AECSetParam(&instance_->algo, &l2), 0);
  EXPECT_TRUE(Logged("[ERROR] Set parameter type 18 failed (5)"));
  // A set the core refuses (an EV outside its range) is still taken: 0, with a warning.
  int32_t ev = 1000;
  EXPECT_EQ(Set(3, &ev, sizeof(ev)), 0);
  EXPECT_TRUE(Logged("[ WARN] Set parameter type 3 refused by the core (1)"));
}

// The LED-calibration switch (32) and the sensor flash mode (33) reach the core's calibration; the
// types after them are ignored, and short payloads are refused.
TEST_F(AecFrameTest, FlashCalibrationSetTypes) {
  _aec_internal_control* core = instance_->core;
  core->flash.tuning.cal_num = 2;
  core->flash.tuning.samples_needed = 3;
  core->flash.tuning.led_power_size = 1;
  core->flash.tuning.led_mix_size = 2;
  core->flash.tuning.cal_points[1] = {0, 1};
  core->exp_tbl_val = 10;
  uint32_t value = 1;
  EXPECT_EQ(Set(kChiAecSetLedCalibration, &value, 4), 0);
  EXPECT_EQ(core->led_cal.is_calib_mode, 1u);
  EXPECT_EQ(core->led_cal.max_cal_count, 5u);
  value = 2;
  EXPECT_EQ(Set(kChiAecSetSensorFlashMode, &value, 4), 0);
  EXPECT_EQ(core->led_cal.flash_mode, 2u);
  // The flash goes off after an attempt without success: one more attempt, the same point.
  value = 0;
  EXPECT_EQ(Set(kChiAecSetSensorFlashMode, &value, 4), 0);
  EXPECT_EQ(core->led_cal.flash_mode, 0u);
  EXPECT_EQ(core->led_cal.cal_count, 1u);
  EXPECT_EQ(core->led_cal.cal_index, 0u);
  EXPECT_EQ(Set(kChiAecSetLedCalibration, &value, 2), 5);
  EXPECT_EQ(core->led_cal.is_calib_mode, 1u);
  value = 2;
  EXPECT_EQ(Set(CamX::kAecLastHostSetType + 1, &value, 4), 0);
  EXPECT_EQ(core->led_cal.flash_mode, 0u);
  value = 0;
  EXPECT_EQ(Set(kChiAecSetLedCalibration, &value, 4), 0);
  EXPECT_EQ(core->led_cal.is_calib_mode, 0u);
  // Without calibration points in the tuning calibration mode is refused.
  core->flash.tuning.cal_num = 0;
  value = 1;
  EXPECT_EQ(Set(kChiAecSetLedCalibration, &value, 4), 0);
  EXPECT_EQ(core->led_cal.is_calib_mode, 0u);
  EXPECT_TRUE(CoreLogged("Invalid tuning calibration number: 0"));
}

TEST_F(AecFrameTest, AntiBandingAndTheSpectralOverride) {
  struct Case {
    uint32_t mode;
    int32_t frequency, confidence;
    uint32_t position, cameraId;
    uint32_t afdOn, afdResult, band;
  };
  const Case cases[] = {
      {1, 0, 0, 0, 0, 0, 2, 2},       {2, 0, 0, 0, 0, 0, 1, 1},     {3, 0, 0, 0, 0, 1, 3, 3},
      {4, 0, 0, 0, 0, 1, 2, 2},       {5, 0, 0, 0, 0, 1, 1, 1},     {9, 101, 900, 0, 0, 0, 0, 0},
      {3, 101, 401, 0, 0, 0, 2, 2},   {3, 122, 401, 0, 0, 1, 3, 3}, {3, 119, 401, 0, 0, 0, 1, 1},
      {3, 101, 400, 0, 0, 1, 3, 3},   {3, 101, 101, 1, 0, 0, 2, 2}, {4, 0, 50, 0, 0, 0, 0, 0},
      {4, 0, 50, 0, 1, 1, 2, 2},
  };
  for (const Case& c : cases) {
    std::memcpy(instance_->spectral + 36, &c.frequency, 4);
    std::memcpy(instance_->spectral + 40, &c.confidence, 4);
    instance_->camera_role[4] = c.position;
    instance_->camera_role[1] = c.cameraId;
    instance_->core_input.info.first = AEC_INPUT_PARAM_MAX;
    uint32_t m = c.mode;
    EXPECT_EQ(Set(4, &m, 4), 0);
    EXPECT_EQ(ListOrder(), (std::vector<uint8_t>{9, 14})) << c.mode;
    const uint8_t* afd = instance_->core_input.info.slots[14].payload;
    EXPECT_EQ(At<uint32_t>(afd, 0), c.afdOn) << c.mode << " " << c.frequency;
    EXPECT_EQ(At<uint32_t>(afd, 4), c.afdResult) << c.mode << " " << c.frequency;
    EXPECT_EQ(At<uint32_t>(instance_->core_input.info.slots[9].payload, 0), c.band) << c.mode << " " << c.frequency;
  }
  EXPECT_TRUE(Logged("[ INFO] afd=3, flk=(101, 401),minConf=400,final_result=2,position=0"));
}

TEST_F(AecFrameTest, TuningLoad) {
  ScriptedManager manager;
  // A whole (zero) chromatix blob: the load parses its exposure section.
  static const std::vector<uint8_t> whole(kAecTuningBlobMinBytes + 8, 0);
  const uint8_t* blob = whole.data();
  manager.blob = blob;
  manager.size = whole.size();
  ChiTuningMode modes[] = {{ChiModeTypeSensor, 3}, {ChiModeTypeUsecase, 0}, {ChiModeTypeSensor, 1}};
  ChiTuningRecord record{0, modes, 3, 0, &manager};
  EXPECT_EQ(Set(1, &record, sizeof(record)), 0);
  EXPECT_EQ(manager.calls, 1);
  EXPECT_EQ(instance_->last_sensor_mode, 1u);  // the last sensor entry wins
  EXPECT_EQ(instance_->init_param.op_mode, 4u);
  EXPECT_TRUE(Logged("[ WARN] load tuning(cameraID,SensorMode,Usecase)=(0,1,0),opMode=4, name:scripted"));
  EXPECT_EQ(Set(1, &record, sizeof(record)), 0);  // same key: the manager is not asked
  EXPECT_EQ(manager.calls, 1);
  modes[1].value = 2;  // new key, same blob
  EXPECT_EQ(Set(1, &record, sizeof(record)), 0);
  EXPECT_EQ(manager.calls, 2);
  EXPECT_TRUE(Logged("[ INFO] Same tuning"));
  modes[2].value = 11;  // a combination the map does not hold
  manager.blob = blob + 8;
  manager.size = whole.size() - 8;
  EXPECT_EQ(Set(1, &record, sizeof(record)), 0);
  EXPECT_TRUE(Logged("[ERROR] Not supported combination (0,11,2)"));
  // A blob one byte short of the exposure section is refused before it is read; the blob loaded
  // before stays, and the same short blob is refused again on the next request.
  std::vector<uint8_t> short_blob(kAecTuningBlobMinBytes - 1, 0xFF);
  manager.blob = short_blob.data();
  manager.size = short_blob.size();
  modes[2].value = 5;
  EXPECT_EQ(Set(1, &record, sizeof(record)), 1);
  EXPECT_TRUE(Logged("[ERROR] Tuning blob of 48885 bytes, the exposure section needs 48886"));
  EXPECT_TRUE(Logged("[ERROR] Cannot load custom tuning data"));
  EXPECT_EQ(instance_->loaded_blob, blob + 8);
  const auto* adapter =
      reinterpret_cast<const aec_tuning_adapter*>(instance_->tuning_block + kAecTuningAdapterOffset);
  EXPECT_EQ(adapter->generic.start_exp_index, 0u);  // not the 0xFF bytes of the short blob
  modes[2].value = 6;
  EXPECT_EQ(Set(1, &record, sizeof(record)), 1);
  manager.size = whole.size() - 8;
  manager.blob = blob + 8;
  // No blob: refused, and the key stays open so the load is tried again.
  manager.blob = nullptr;
  modes[2].value = 4;
  EXPECT_EQ(Set(1, &record, sizeof(record)), 1);
  EXPECT_TRUE(Logged("[ERROR] Cannot load custom tuning data"));
  EXPECT_EQ(Set(1, &record, sizeof(record)), 1);
  EXPECT_EQ(manager.calls, 7);
  // A list without a use case forgets the key.
  record.numTuningModes = 1;
  EXPECT_EQ(Set(1, &record, sizeof(record)), 1);
  EXPECT_EQ(instance_->last_sensor_mode, CamX::kAecNoKey);
  EXPECT_EQ(instance_->loaded_blob, nullptr);
}

// The create-time calibration block, when enabled, replaces the calibration values of LED tables 0
// and 1 in the parsed tuning; the blob itself is left as the tuning manager holds it.
TEST_F(AecFrameTest, TheCalibrationBlockReplacesTheLedCalibrationValues) {
  ScriptedManager manager;
  std::vector<uint8_t> blob(kAecTuningBlobMinBytes, 0);
  const float tuned = 0.5f;
  std::memcpy(blob.data() + kAecTuningSectionOffset + 10560, &tuned, sizeof(tuned));
  const std::vector<uint8_t> before = blob;
  manager.blob = blob.data();
  manager.size = blob.size();
  const float a = 0.25f;
  const float b = 0.75f;
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    instance_->create_calib[0] = enabled ? 1 : 0;
    std::memcpy(instance_->create_calib + 4, &a, sizeof(a));
    std::memcpy(instance_->create_calib + 52, &b, sizeof(b));
    instance_->loaded_blob = nullptr;
    ChiTuningMode modes[] = {{ChiModeTypeSensor, enabled ? 2u : 1u}, {ChiModeTypeUsecase, 0}};
    ChiTuningRecord record{0, modes, 2, 0, &manager};
    ASSERT_EQ(Set(1, &record, sizeof(record)), 0);
    const auto* adapter =
        reinterpret_cast<const aec_tuning_adapter*>(instance_->tuning_block + kAecTuningAdapterOffset);
    for (size_t table = 0; table < 2; ++table) {
      EXPECT_EQ(adapter->flash.led_match_table[table][0].ref_x, enabled ? a : (table == 0 ? tuned : 0.0f)) << table;
      EXPECT_EQ(adapter->flash.led_match_table[table][0].ref_y, enabled ? b : 0.0f) << table;
    }
    EXPECT_EQ(blob, before);
  }
}

TEST_F(AecFrameTest, InputTranslation) {
  // Two regions with both sets, Gb from the Gr channel.
  StatsBayerGridChannelSet regions[4] = {};
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 4; ++c) {
      regions[2 * r].sum[c] = 100u * (r + 1) + c;
      regions[2 * r].count[c] = static_cast<uint16_t>(10 * (r + 1) + c);
      regions[2 * r + 1].sum[c] = 1000u * (r + 1) + c;
      regions[2 * r + 1].count[c] = static_cast<uint16_t>(50 + c);
    }
  }
  StatsBayerGrid grid{};
  grid.horizontalRegions = 2;
  grid.verticalRegions = 1;
  grid.regionWidth = 4;
  grid.regionHeight = 3;
  grid.bitDepth = 10;
  grid.flags = kStatsBayerGridGbFromGrFlag | kStatsBayerGridTwoSetsFlag;
  grid.saturation[0] = 1, grid.saturation[1] = 2, grid.saturation[2] = 3, grid.saturation[3] = 4;
  grid.regionData = reinterpret_cast<const uint8_t*>(regions);
  uint64_t request = 0x100000007ull;
  ChiAlgoListEntry in[] = {{&request, 8, kChiAecInputRequestId}, {&grid, sizeof(grid), kChiAecInputBayerGrid}};
  ChiAlgoList list{in, 2, 0};
  ASSERT_EQ(CamX::AecInputTranslate(&list, instance_), 0u);
  const auto& p = instance_->stats_planes;
  const q3a_core_bg_stats_type& bg = instance_->core_input.stats.bg;
  EXPECT_EQ(instance_->core_input.stats.frame_id, 7u);
  EXPECT_EQ(bg.frame_id, 7u);
  EXPECT_EQ(bg.pixels_per_region, 12u);
  EXPECT_EQ(bg.sat_b, 2u);
  EXPECT_EQ(bg.sat_gr, 3u);
  EXPECT_EQ(p[3][1], 202u);   // Gb sum = the Gr channel
  EXPECT_EQ(p[7][1], 22u);
  EXPECT_EQ(p[8][1], 2000u);  // second sums
  EXPECT_EQ(p[15][0], 53u);
  EXPECT_EQ(bg.gr_sum, p[2]);
  EXPECT_EQ(bg.b_sum, p[1]);

  // One set, Gb its own: the second planes copy the first.
  StatsBayerGridChannelSet one[2] = {regions[0], regions[2]};
  grid.flags = 0;
  grid.regionData = reinterpret_cast<const uint8_t*>(one);
  ASSERT_EQ(CamX::AecInputTranslate(&list, instance_), 0u);
  EXPECT_EQ(p[3][1], 203u);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(p[8 + k][1], p[k][1]) << k;

  // A grid larger than the planes is refused.
  grid.horizontalRegions = 73;
  instance_->stats_planes[0][0] = 4242;
  ASSERT_EQ(CamX::AecInputTranslate(&list, instance_), 0u);
  EXPECT_EQ(p[0][0], 4242u);
  EXPECT_TRUE(Logged("[ERROR] Bayer grid of 73 x 1 regions does not fit the planes"));

  // Histograms: four taken, the host's bin count, converted channel codes; too few bins refused.
  static const uint32_t bins[1024] = {};
  StatsBayerHist hist{6, 1024, {bins, bins, bins, bins}, {0, 5, 6, 3}, 9, 0};
  ChiAlgoListEntry h{&hist, sizeof(hist), kChiAecInputBayerHist};
  ChiAlgoList hl{&h, 1, 0};
  ASSERT_EQ(CamX::AecInputTranslate(&hl, instance_), 0u);
  const q3a_core_bhist_stats_type& bh = instance_->core_input.stats.bhist;
  EXPECT_EQ(bh.count, 4u);
  EXPECT_EQ(bh.num_bins, 1024u);
  EXPECT_EQ(bh.host_word14, 9u);
  EXPECT_EQ(bh.channel[0], 1u);
  EXPECT_EQ(bh.channel[1], 6u);
  EXPECT_EQ(bh.channel[2], 0u);
  for (uint32_t code = 0; code < 8; ++code) EXPECT_EQ(CamX::convertHistType(code), code <= 5 ? code + 1 : 0u);
  EXPECT_EQ(CamX::convertHistType(0xFFFFFFFFu), 0u);
  hist.numBins = 16;
  hist.count = 1;
  ASSERT_EQ(CamX::AecInputTranslate(&hl, instance_), 0u);
  EXPECT_EQ(bh.count, 4u);

  // Request id 0: no spectral request.
  ASSERT_EQ(CamX::AecInputTranslate(&list, nullptr), 1u);
  instance_->request_id = 0;
  host_->metadata().ClearRecords();
  EXPECT_EQ(CamX::AecGetMetadata(instance_), 1u);
  EXPECT_TRUE(host_->metadata().reads().empty());
}

TEST_F(AecFrameTest, StatisticsWithoutABayerGridAndTheInvalidMarker) {
  aec_stats_input_type& stats = instance_->core_input.stats;
  const auto& p = instance_->stats_planes;
  StatsBayerGridChannelSet regions[2] = {};
  for (int c = 0; c < 4; ++c) regions[0].sum[c] = 500 + c, regions[1].sum[c] = 900 + c, regions[1].count[c] = 7;
  StatsBayerGrid be{};
  be.horizontalRegions = 2;
  be.verticalRegions = 1;
  be.regionWidth = 4;
  be.regionHeight = 4;
  be.bitDepth = 12;
  be.saturation[0] = 4095;
  be.regionData = reinterpret_cast<const uint8_t*>(regions);
  uint64_t request = 3;
  auto translate = [&](std::vector<ChiAlgoListEntry> in) {
    ChiAlgoList list{in.data(), static_cast<uint32_t>(in.size()), 0};
    ASSERT_EQ(CamX::AecInputTranslate(&list, instance_), 0u);
  };
  // Bayer exposure statistics: type 5 in the grid record and its planes.
  ASSERT_NO_FATAL_FAILURE(translate({{&request, 8, kChiAecInputRequestId}, {&be, sizeof(be), kChiAecInputBayerExposure}}));
  EXPECT_EQ(stats.type, 5u);
  EXPECT_EQ(stats.invalid, 0u);
  EXPECT_EQ(stats.bg.frame_id, 3u);
  EXPECT_EQ(stats.bg.bit_depth, 12u);
  EXPECT_EQ(stats.bg.pixels_per_region, 16u);
  EXPECT_EQ(p[1][1], 901u);  // the host's channel 1 (blue)
  EXPECT_EQ(stats.bg.b_sum, p[1]);
  EXPECT_EQ(p[7][1], 7u);
  // With a Bayer grid in the same frame the grid is the frame's statistics, whatever the order.
  StatsBayerGrid grid = be;
  grid.bitDepth = 10;
  StatsBayerGridChannelSet gridRegions[2] = {regions[1], regions[0]};
  grid.regionData = reinterpret_cast<const uint8_t*>(gridRegions);
  ASSERT_NO_FATAL_FAILURE(translate({{&grid, sizeof(grid), kChiAecInputBayerGrid}, {&be, sizeof(be), kChiAecInputBayerExposure}}));
  EXPECT_EQ(stats.type, 1u);
  EXPECT_EQ(stats.bg.bit_depth, 10u);
  EXPECT_EQ(p[0][0], 900u);

  // Video-HDR luma: copied, so the core's grid outlives the host's buffer.
  std::vector<uint32_t> luma(256);
  for (uint32_t i = 0; i < 256; ++i) luma[i] = i;
  ASSERT_NO_FATAL_FAILURE(translate({{luma.data(), 1024, kChiAecInputHdrVideoLuma}}));
  EXPECT_EQ(stats.type, 4u);
  ASSERT_EQ(stats.hdr_vid_luma, instance_->hdr_vid_luma);
  luma[200] = 0;
  EXPECT_EQ(stats.hdr_vid_luma[200], 200u);
  EXPECT_EQ(stats.hdr_vid_luma[255], 255u);
  // YUV statistics: the type alone (the data is not read).
  ASSERT_NO_FATAL_FAILURE(translate({{nullptr, 0, kChiAecInputYuvStats}}));
  EXPECT_EQ(stats.type, 0u);
  EXPECT_EQ(stats.invalid, 0u);

  // A statistics entry the plug-in refuses makes the frame's statistics invalid; the next frame
  // with good statistics clears the marker.
  struct Refused {
    ChiAlgoListEntry entry;
    const char* log;
  };
  StatsBayerGrid wide = grid;
  wide.horizontalRegions = 73;
  const Refused refused[] = {
      {{&wide, sizeof(wide), kChiAecInputBayerGrid}, "[ERROR] Bayer grid of 73 x 1 regions does not fit the planes"},
      {{&wide, sizeof(wide), kChiAecInputBayerExposure}, "[ERROR] Bayer grid of 73 x 1 regions does not fit the planes"},
      {{&grid, sizeof(grid) - 1, kChiAecInputBayerGrid}, "[ERROR] Bayer grid entry of 63 bytes not taken"},
      {{nullptr, sizeof(be), kChiAecInputBayerExposure}, "[ERROR] Bayer exposure entry of 64 bytes not taken"},
      {{luma.data(), 1020, kChiAecInputHdrVideoLuma}, "[ERROR] Video HDR luma entry of 1020 bytes not taken"},
  };
  for (const Refused& r : refused) {
    shell_.clear();
    ASSERT_NO_FATAL_FAILURE(translate({r.entry}));
    EXPECT_EQ(stats.invalid, 1u) << r.log;
    EXPECT_TRUE(Logged(r.log)) << r.log;
    ASSERT_NO_FATAL_FAILURE(translate({{&grid, sizeof(grid), kChiAecInputBayerGrid}}));
    EXPECT_EQ(stats.invalid, 0u) << r.log;
  }
  // Types the plug-in does not take leave the statistics as they are.
  ASSERT_NO_FATAL_FAILURE(translate({{&be, sizeof(be), 3}, {&be, sizeof(be), 12}}));
  EXPECT_EQ(stats.type, 1u);
  EXPECT_EQ(stats.invalid, 0u);
}

TEST_F(AecFrameTest, HistogramsAreCopiedWithTheTypeTheirChannelsGive) {
  const aec_stats_input_type& stats = instance_->core_input.stats;
  std::vector<uint32_t> bins[4];
  for (uint32_t i = 0; i < 4; ++i) bins[i].assign(512, i + 1);
  // Host channel codes (converted: code + 1) and the histogram type they give.
  struct Case {
    std::vector<uint32_t> codes;
    uint32_t type;
  };
  const Case cases[] = {
      {{0, 4, 1}, 3},     // red, green, green-red: the green histogram
      {{0, 1, 3, 5}, 1},  // a luma channel wins
      {{1}, 4},           // green-red alone
      {{0, 3}, 0},        // red and blue: none for the detector
      {{}, 0},
  };
  for (const Case& c : cases) {
    StatsBayerHist hist{static_cast<uint32_t>(c.codes.size()), 512, {}, {}, 0, 0};
    for (size_t i = 0; i < c.codes.size(); ++i) hist.pHist[i] = bins[i].data(), hist.channel[i] = c.codes[i];
    ChiAlgoListEntry e{&hist, sizeof(hist), kChiAecInputBayerHist};
    ChiAlgoList list{&e, 1, 0};
    ASSERT_EQ(CamX::AecInputTranslate(&list, instance_), 0u);
    EXPECT_EQ(stats.hist_type, c.type) << c.codes.size();
  }
  // The core reads the plug-in's copy of the last histograms taken.
  const auto* first = static_cast<const uint32_t*>(stats.bhist.hist[0]);
  bins[0][511] = 99;
  EXPECT_EQ(first[511], 1u);
  EXPECT_EQ(first, instance_->hist_bins[0]);
  // More bins than the core's record holds, or a histogram without bins, is refused and the last
  // histograms stay.
  StatsBayerHist big{1, 4097, {bins[0].data()}, {5}, 0, 0};
  StatsBayerHist missing{2, 256, {bins[0].data(), nullptr}, {5, 5}, 0, 0};
  for (StatsBayerHist* h : {&big, &missing}) {
    ChiAlgoListEntry e{h, sizeof(*h), kChiAecInputBayerHist};
    ChiAlgoList list{&e, 1, 0};
    ASSERT_EQ(CamX::AecInputTranslate(&list, instance_), 0u);
    EXPECT_EQ(stats.bhist.num_bins, 512u);
    EXPECT_EQ(stats.hist_type, 0u);
  }
  EXPECT_TRUE(Logged("[ERROR] Bayer histogram with 4097 bins not taken"));
  EXPECT_TRUE(Logged("[ERROR] Bayer histograms without their bins not taken"));
}

TEST_F(AecFrameTest, PerRequestMetadataDrivesTheDebugSwitch) {
  uint32_t debugId = 0;
  ASSERT_TRUE(host_->vendorTags().Location("com.vellor.orbel.experimental2016", "devcamdebug_meta_enable", &debugId));
  debugId |= kChiTagFlagInternal;
  host_->metadata().Set(debugId, 4, kChiMetadataRequest, {2});
  host_->metadata().Set(debugId, 6, kChiMetadataRequest, {1});
  host_->metadata().Set(camera_host::kTagLensFacing, camera_host::MetadataStore::kAnyRequest, kChiMetadataStatic,
                        {1, 0, 0, 0});
  struct Step {
    uint64_t request;
    uint32_t level;  // the core's debug level after the frame's switch
  };
  for (const Step& step : {Step{4, 2}, Step{5, 2}, Step{6, 0}}) {
    uint64_t request = step.request;
    ChiAlgoListEntry in[] = {{&request, 8, kChiAecInputRequestId}, {host_->Handle(0), 8, kChiAecInputStatsHandle}};
    ChiAlgoList list{in, 2, 0};
    ASSERT_EQ(CamX::AecInputTranslate(&list, instance_), 0u);
    EXPECT_EQ(CamX::AecSetDebugDataEnable(instance_), 0);
    EXPECT_EQ(instance_->core->debug_data_level, step.level) << step.request;
  }
  EXPECT_TRUE(Logged("[ INFO] Recevied devcamdebug_meta_enable vendor tag. id(" + std::to_string(debugId) +
                     ") value(2) DataSize(1)"));
  EXPECT_TRUE(Logged("[ INFO] Failed to receive input vendor tag devcamdebug_meta_enable id(" +
                     std::to_string(debugId) + ") "));
  EXPECT_TRUE(Logged("[ INFO] Received static vendor tag Lens Facing.  id(524293) value(1) DataSize(4)"));
  // Without a statistics handle nothing is read.
  host_->metadata().ClearRecords();
  CamX::GetUpdatedMetadata(7, nullptr);
  EXPECT_TRUE(host_->metadata().reads().empty());
}

TEST_F(AecFrameTest, OutputRecordsAreByteExact) {
  aec_core_output_type& out = instance_->core_output;
  out.luma_settled_cnt = 4;
  out.settled = 1;
  out.touch_ev_status = 1;
  out.region_luma[255] = 77;
  out.exp_index = 123;
  out.target_luma = 50.7f;
  out.cur_luma = 25.2f;
  out.antibanding = 1;
  out.dual_led.entries[2].led2_current = 300;
  out.dual_led.entries[2].mix_weight2 = 0.5f;
  out.preview_fps = 30 * 256;
  out.lock_af = 1;
  std::vector<uint8_t> info(1240, 0xEE);
  ASSERT_EQ(CamX::mapOutputFrameInfo(info.data(), 1240, &out), 1240u);
  EXPECT_EQ(At<uint32_t>(info.data(), 0), 1u);
  EXPECT_EQ(At<uint32_t>(info.data(), 20), 3u);
  EXPECT_EQ(At<float>(info.data(), 28 + 4 * 255), 77.0f);
  EXPECT_EQ(At<uint32_t>(info.data(), 1072), 123u);
  EXPECT_EQ(At<uint32_t>(info.data(), 1084), 50u);
  EXPECT_EQ(At<uint32_t>(info.data(), 1088), 25u);
  EXPECT_EQ(At<uint32_t>(info.data(), 1200 + 4), 300u);
  EXPECT_EQ(At<float>(info.data(), 1200 + 24), 0.5f);
  EXPECT_EQ(info[1232], 2u);
  EXPECT_EQ(At<uint32_t>(info.data(), 1236), 1u);
  EXPECT_EQ(info[1064], 0xEE);  // bytes not listed are not written
  EXPECT_EQ(info[1140], 0xEE);

  out.exposure_time = 0.5f;
  out.sensor_gain = 2.0f;
  out.drc_gain = 1.5f;
  out.dark_boost_ratio = 2.0f;
  out.apex[0] = 3.5f;
  ChiAecExposureSetEntry sets[3] = {};
  ChiAecExposureSets record{sets, 3, 32, 0, 0};
  ChiAecExposureSets small{sets, 2, 32, 0, 0};
  uint8_t control[40], exif[20];
  uint32_t currents[2];
  ChiAlgoOutputEntry entries[] = {
      {info.data(), 1239, 9, 0, 0}, {&record, 24, 0, 4, 0}, {&small, 24, 9, 4, 0}, {control, 40, 0, 1, 0},
      {exif, 20, 0, 2, 0},            {currents, 8, 0, 3, 0},
  };
  ChiAlgoOutputList list{entries, 6, 0};
  ASSERT_EQ(CamX::AecOutputTranslate(&list, instance_), 0u);
  EXPECT_EQ(entries[0].writtenSize, 0u);
  EXPECT_EQ(entries[1].writtenSize, 24u);
  EXPECT_EQ(entries[2].writtenSize, 0u);
  EXPECT_TRUE(Logged("[ERROR] wrong input size"));
  EXPECT_EQ(record.count, 3u);
  EXPECT_EQ(sets[0].exposureTimeNs, 500000000u);
  EXPECT_FLOAT_EQ(sets[0].sensitivity, 0.5f * 2.0f * 1e9f);
  EXPECT_FLOAT_EQ(sets[1].sensitivity, 0.5f * 2.0f * 1e9f * 1.5f * 2.0f);
  EXPECT_FLOAT_EQ(sets[2].sensitivity, 0.5f * 2.0f * 1e9f * 1.5f);
  EXPECT_FLOAT_EQ(sets[2].deltaEv, std::log2(50.7f / 25.2f));
  EXPECT_EQ(entries[3].writtenSize, 40u);
  EXPECT_EQ(At<float>(control, 4), 1.0f);
  EXPECT_EQ(At<float>(control, 36), 1.0f);
  EXPECT_EQ(entries[4].writtenSize, 20u);
  EXPECT_EQ(At<float>(exif, 0), 3.5f);
  EXPECT_EQ(entries[5].writtenSize, 8u);
}

TEST_F(AecFrameTest, FullManualControl) {
  instance_->manual_ctrl = {3, 50, 0};
  EXPECT_EQ(CamX::AecFullManualControl(instance_), 1u);  // no sensor information yet
  ScriptSensorAndTable();
  instance_->core_output.target_luma = 40.0f;
  ASSERT_EQ(CamX::AecFullManualControl(instance_), 0u);
  EXPECT_TRUE(Logged("[ERROR] Input ExposureTime is out of range! 0.000000 < 0.000100"));
  EXPECT_TRUE(Logged("[ERROR] Input Gain is out of range! 0.500000 < 1.000000"));
  const aec_core_output_type& out = instance_->core_output;
  EXPECT_FLOAT_EQ(out.exposure_time, 0.0001f);
  EXPECT_EQ(out.sensor_gain, 1.0f);
  EXPECT_EQ(out.manual_iso, 100u);
  EXPECT_EQ(out.cur_luma, 40.0f);
  EXPECT_EQ(out.touch_ev_status, 2u);
  EXPECT_NEAR(out.lux_idx, std::log10(1.0 * 0.03 / 0.0001) / std::log10(1.03), 1e-3);
  instance_->manual_ctrl = {3, 5000, 1000000000};
  ASSERT_EQ(CamX::AecFullManualControl(instance_), 0u);
  EXPECT_TRUE(Logged("[ERROR] Input ExposureTime is out of range! 1.000000 > 0.030000"));
  EXPECT_TRUE(Logged("[ERROR] Input Gain is out of range! 50.000000 > 8.000000"));
  EXPECT_EQ(out.manual_iso, 800u);

  instance_->manual_ctrl.mode = 2;
  uint64_t id = 1;
  ChiAlgoListEntry in{&id, 8, 0};
  ChiAlgoList inputs{&in, 1, 0};
  ChiAlgoOutputList outputs{nullptr, 0, 0};
  EXPECT_EQ(AECProcess(&instance_->algo, &inputs, &outputs), 2);
  EXPECT_TRUE(Logged("[ERROR] not supported manual mode 2"));
  EXPECT_EQ(AECProcess(&instance_->algo, nullptr, &outputs), 5);
}

TEST_F(AecFrameTest, GetQueries) {
  ChiAecSnapshotQuery request{1, 0, 0};
  ChiAlgoGetInput input{1, 0, &request};
  uint8_t control[40] = {};
  uint32_t currents[2] = {9, 9};
  // Output types by the get numbering: frame control 0, LED currents 2.
  ChiAlgoOutputEntry outputs[] = {{control, 40, 0, kChiAecGetOutputFrameControl, 0},
                                  {currents, 8, 0, kChiAecGetOutputLEDCurrents, 0},
                                  {nullptr, 0, 0, 9, 0}};
  ChiAlgoGetParam query{1, 0, &input, 1, 0, outputs, 3, 0};
  instance_->core_output.snap.snap_lux_idx = 250.0f;
  instance_->core_output.snap.snap_iso = 400;
  EXPECT_EQ(AECGetParamTransfer(instance_, &query), 0);
  EXPECT_EQ(At<uint32_t>(control, 0), 2u);
  EXPECT_EQ(At<float>(control, 16), 250.0f);
  EXPECT_EQ(At<uint32_t>(control, 20), 400u);
  EXPECT_EQ(outputs[1].writtenSize, 8u);
  EXPECT_TRUE(Logged("[ VERB] Unhandled Get Output type: 9."));
  request.type = 2;  // like 0: the preview exposure, no LED currents
  EXPECT_EQ(AECGetParamTransfer(instance_, &query), 0);
  EXPECT_EQ(currents[0], 0u);
  EXPECT_EQ(At<uint32_t>(control, 0), 0u);
  request.type = 5;
  EXPECT_EQ(AECGetParamTransfer(instance_, &query), 1);
  EXPECT_TRUE(Logged("[ERROR] Non supported snapshot query!"));
  query.inputCount = 0;
  EXPECT_EQ(AECGetParamTransfer(instance_, &query), 1);
  query.type = 7;
  EXPECT_EQ(AECGetParamTransfer(instance_, &query), 2);
  EXPECT_EQ(AECGetParam(&instance_->algo, nullptr), 5);
  EXPECT_EQ(AECGetParam(&instance_->algo, &query), 0);
}

int g_motion_result = 1;
int ScriptedMotion(int, int, const void*, const void*, void* out) {
  const float values[3] = {0.25f, -0.5f, 0.75f};
  std::memcpy(out, values, sizeof(values));
  return g_motion_result;
}

TEST_F(AecFrameTest, MotionHook) {
  CamX::g_aec_estimate_motion_for_test = ScriptedMotion;
  instance_->core_output.frame_id = 5;
  uint32_t enableId = 0;
  ASSERT_TRUE(host_->vendorTags().Location("com.vellor.orbel.experimental2017", "stats.motion_detection_enable",
                                           &enableId));
  uint8_t enable = 9;
  instance_->stats_handle = nullptr;
  CamX::getMotionDetectionEnable(instance_, &enable);  // no handle
  EXPECT_EQ(enable, 0u);
  EXPECT_TRUE(CoreLogged("ERROR: g_ChiAlgoInterface.size == 0!"));
  instance_->stats_handle = host_->Handle(0);
  for (uint8_t value : {2, 1}) {
    host_->metadata().Set(enableId | kChiTagFlagInternal, 5, kChiMetadataRequest, {value});
    CamX::getMotionDetectionEnable(instance_, &enable);
    EXPECT_EQ(enable, value == 1 ? 1u : 0u);
  }
  // A failing library result: the fallback values, nothing published.
  g_motion_result = 0;
  EXPECT_EQ(aec_estimate_motion(&instance_->core_input, instance_->stats_planes, &instance_->core_output), 0);
  EXPECT_EQ(instance_->core_output.motion[2], 1.0f);
  EXPECT_EQ(aec_estimate_motion(nullptr, instance_->stats_planes, &instance_->core_output), 0);
  g_motion_result = 1;
  EXPECT_EQ(aec_estimate_motion(&instance_->core_input, instance_->stats_planes, &instance_->core_output), 1);
  EXPECT_EQ(instance_->core_output.motion[1], -0.5f);
  // One tag that cannot be resolved leaves the other two published.
  host_->vendorTags().AddSection("com.vellor.orbel.experimental2017", 0x80070000u,
                                 {"stats.motion_detection_enable", "stats.camera_motion_x", "stats.subject_motion"});
  host_->metadata().ClearRecords();
  CamX::populateEstimateMotionMeta(instance_);
  const auto& published = host_->metadata().published();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].tag, 0x80070001u);
  EXPECT_EQ(published[0].requestId, 5u);
  EXPECT_EQ(At<float>(published[0].data.data(), 0), 0.25f);
  EXPECT_EQ(At<float>(published[1].data.data(), 0), 0.75f);
}

// One frame through the host: statistics in, the core run, the records and the motion tags out.
TEST_F(AecFrameTest, DebugPublicationWithoutAStatisticsHandleOnlyLogs) {
  instance_->stats_handle = nullptr;
  host_->metadata().ClearRecords();
  CamX::populateExifDebugMetaAec(instance_);
  EXPECT_TRUE(Logged("[ INFO]  ERROR: g_ChiAlgoInterface.size == 0!"));
  CamX::populateDevCamDebugMetaAec(instance_);
  EXPECT_TRUE(CoreLogged("ERROR: g_ChiAlgoInterface.size == 0!"));
  EXPECT_TRUE(host_->metadata().published().empty());
}

TEST_F(AecFrameTest, AFrameEndToEnd) {
  StatsBayerGridChannelSet regions[64 * 48] = {};
  for (auto& r : regions) {
    for (int c = 0; c < 4; ++c) r.sum[c] = 5000, r.count[c] = 100;
  }
  StatsBayerGrid grid{};
  grid.horizontalRegions = 64;
  grid.verticalRegions = 48;
  grid.regionData = reinterpret_cast<const uint8_t*>(regions);
  uint64_t request = 12;
  uint32_t enableId = 0;
  host_->vendorTags().Location("com.vellor.orbel.experimental2017", "stats.motion_detection_enable", &enableId);
  // The enable is read for the output's frame id: the statistics frame id that output packing reports.
  host_->metadata().Set(enableId | kChiTagFlagInternal, 12, kChiMetadataRequest, {1});
  ChiAlgoListEntry in[] = {{&request, 8, 0}, {&grid, sizeof(grid), 1}, {host_->Handle(0), 8, 6}};
  ChiAlgoList inputs{in, 3, 0};
  uint8_t control[40] = {};
  std::vector<uint8_t> info(1240);
  ChiAlgoOutputEntry out[] = {{control, 40, 0, 1, 0}, {info.data(), 1240, 0, 0, 0}};
  ChiAlgoOutputList outputs{out, 2, 0};
  uint32_t preview = 1;
  ASSERT_EQ(Set(0, &preview, 4), 0);
  uint32_t led = 1;
  ASSERT_EQ(Set(8, &led, 4), 0);
  ASSERT_EQ(AECProcess(&instance_->algo, &inputs, &outputs), 0);
  EXPECT_EQ(instance_->core_input.info.first, AEC_INPUT_PARAM_MAX);  // the list is empty again
  EXPECT_EQ(instance_->core->stats.bg.num_regions_h, 64u);
  EXPECT_EQ(instance_->core->stats.frame_id, 12u);
  EXPECT_EQ(out[0].writtenSize, 40u);
  EXPECT_EQ(out[1].writtenSize, 1240u);
  // The real motion library ran on the planes and its three tags went out for the frame.
  size_t motionTags = 0;
  for (const auto& p : host_->metadata().published()) motionTags += (p.tag >> 16) == 0x8007 ? 1 : 0;
  EXPECT_EQ(motionTags, 3u);
}

}  // namespace

namespace {

// Capture files go under the path root, which is read once: a folder of this process.
const std::string& DumpRoot() { return platform_testing::ProcessPathRoot(platform_testing::TempPath("aec_debug_publish.XXXXXX").c_str()); }
const bool kDumpRootSet = !DumpRoot().empty();

// The plug-in and a tuning library loaded by file name, a camera opened, with role, sensor
// information (10 us line), tuning load of a generated blob and preview mode set.
struct PluginSession {
  void Open() {
    std::string error;
    ASSERT_TRUE(host.LoadAecPlugin(AEC_PLUGIN_LIBRARY, &error)) << error;
    manager = host.LoadTuning(std::string(TUNING_LIBRARY_DIR) + "/com.vellor.3atuning.k9t3_imx363.so",
                                              &error);
    ASSERT_NE(manager, nullptr) << error;
    ASSERT_NO_FATAL_FAILURE(OpenCamera(0, &algo));
    instance = reinterpret_cast<AECCustomData*>(algo);
  }
  // Opens one more camera of the plug-in in the same host, with the session's sensor and tuning.
  void OpenCamera(uint32_t cameraId, ChiAECAlgorithm** camera) {
    AecOpenOptions options;
    options.cameraId = cameraId;
    ASSERT_EQ(host.OpenAec(options, camera), 0);
    ASSERT_NE((*camera)->AECProcess, nullptr);
    ASSERT_NE((*camera)->AECGetParam, nullptr);
    uint32_t role[6] = {0, 0, 0, 0, 0, 0};
    StatsSensorInfo sensor{};
    sensor.fps = 30 * 256;
    sensor.maxFps = 30 * 256;
    sensor.linesPerFrame = 3000;
    sensor.maxLineCount = 3000;
    sensor.maxGain = 16.0f;
    sensor.pixelClock = 100000000;
    sensor.pixelClockPerLine = 1000;
    sensor.binning = 1;
    sensor.previewWidth = 1920;
    sensor.previewHeight = 1080;
    ChiTuningMode modes[2] = {{ChiModeTypeSensor, 0}, {ChiModeTypeUsecase, ChiModeUsecaseSubModePreview}};
    ChiTuningRecord tuning{0, modes, 2, 0, manager};
    uint32_t preview = 1;
    ChiAlgoListEntry sets[] = {{role, sizeof(role), 18}, {&sensor, sizeof(sensor), 17},
                               {&tuning, sizeof(tuning), 1}, {&preview, 4, 0}};
    ChiAlgoList setList{sets, 4, 0};
    ASSERT_EQ((*camera)->AECSetParam(*camera, &setList), 0);
  }
  void Close() {
    if (algo != nullptr) host.CloseAec(algo, 1, 0);
    algo = nullptr;
  }
  CameraHost host;
  VTuningManager* manager = nullptr;
  ChiAECAlgorithm* algo = nullptr;
  AECCustomData* instance = nullptr;
};

TEST(AecPluginEndToEnd, OneFrameThroughTheHost) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  {
    PluginSession session;
    ASSERT_NO_FATAL_FAILURE(session.Open());
    CameraHost& host = session.host;
    ChiAECAlgorithm* algo = session.algo;
    AECCustomData* instance = session.instance;
    EXPECT_NE(instance->loaded_blob, nullptr);
    EXPECT_EQ(instance->last_usecase, 0u);
    EXPECT_EQ(instance->init_param.preview_width, 1920u);
    EXPECT_EQ(instance->core->op_mode, 2u);  // preview, as the operation-mode map gives

    std::vector<StatsBayerGridChannelSet> regions(64 * 48);
    for (size_t i = 0; i < regions.size(); ++i) {
      for (int c = 0; c < 4; ++c) regions[i].sum[c] = 4000 + static_cast<uint32_t>(i), regions[i].count[c] = 64;
    }
    StatsBayerGrid grid{};
    grid.horizontalRegions = 64;
    grid.verticalRegions = 48;
    grid.regionWidth = 30;
    grid.regionHeight = 22;
    grid.bitDepth = 10;
    grid.regionData = reinterpret_cast<const uint8_t*>(regions.data());
    uint64_t request = 21;
    ChiAlgoListEntry in[] = {{&request, 8, 0}, {&grid, sizeof(grid), 1}, {host.Handle(0), 8, 6}};
    ChiAlgoList inputs{in, 3, 0};
    std::vector<uint8_t> info(1240, 0xEE);
    uint8_t control[40] = {}, exif[20] = {};
    ChiAecExposureSetEntry entries[3] = {};
    ChiAecExposureSets exposures{entries, 3, 32, 0, 0};
    ChiAlgoOutputEntry out[] = {{info.data(), 1240, 0, 0, 0}, {control, 40, 0, 1, 0}, {exif, 20, 0, 2, 0},
                                {&exposures, 24, 0, 4, 0}};
    ChiAlgoOutputList outputs{out, 4, 0};
    // Motion detection on for the output's frame (the statistics frame id that output packing reports).
    uint32_t enableId = 0;
    ASSERT_TRUE(host.vendorTags().Location("com.vellor.orbel.experimental2017", "stats.motion_detection_enable",
                                           &enableId));
    host.metadata().Set(enableId | kChiTagFlagInternal, 21, kChiMetadataRequest, {1});
    ASSERT_EQ(algo->AECProcess(algo, &inputs, &outputs), 0);
    // The core took the translated grid of this frame.
    EXPECT_EQ(instance->core->stats.frame_id, 21u);
    EXPECT_EQ(instance->core->stats.bg.num_regions_h, 64u);
    EXPECT_EQ(instance->core->stats.bg.r_sum[100], 4100u);
    EXPECT_EQ(instance->core->stats.bg.pixels_per_region, 660u);
    // The records come back in host form with their sizes.
    EXPECT_EQ(out[0].writtenSize, 1240u);
    EXPECT_EQ(At<uint32_t>(info.data(), 1068), 1u);
    EXPECT_EQ(info[1064], 0xEE);
    EXPECT_EQ(out[1].writtenSize, 40u);
    EXPECT_EQ(At<float>(control, 32), 1.0f);
    EXPECT_EQ(out[2].writtenSize, 20u);
    EXPECT_EQ(out[3].writtenSize, 24u);
    EXPECT_EQ(exposures.count, 3u);
    EXPECT_EQ(entries[2].index, 2u);
    // The records carry the core's packed exposure: index, time and gain, and the APEX time value.
    const _aec_internal_control* core = instance->core;
    EXPECT_EQ(At<uint32_t>(info.data(), 1072), static_cast<uint32_t>(core->exp_index));
    EXPECT_EQ(At<uint32_t>(info.data(), 1080), core->exp_tbl_val);
    EXPECT_EQ(At<uint32_t>(info.data(), 1084), static_cast<uint32_t>(core->luma_ctrl.comp_target));
    const double seconds = core->line_count * 1e-5;  // 1000 clocks a line at 100 MHz
    EXPECT_GT(core->line_count, 0u);
    EXPECT_NEAR(static_cast<double>(entries[0].exposureTimeNs) * 1e-9, seconds, 1e-8);
    EXPECT_EQ(entries[0].linearGain, core->gain);
    EXPECT_NEAR(At<float>(exif, 12), std::log2(1.0 / seconds), 1e-3);
    // The per-request reads went to the host for this frame.
    bool lensFacing = false, aeLock = false;
    for (const auto& r : host.metadata().reads()) {
      lensFacing |= r.tag == camera_host::kTagLensFacing && r.kind == kChiMetadataStatic;
      aeLock |= r.tag == camera_host::kTagControlAeLock && r.requestId == 21;
    }
    EXPECT_TRUE(lensFacing);
    EXPECT_TRUE(aeLock);
    // The motion estimate's three tags, four bytes each, in one publish.
    std::vector<uint32_t> tags;
    for (const auto& p : host.metadata().published()) {
      EXPECT_EQ(p.data.size(), 4u);
      tags.push_back(p.tag);
    }
    EXPECT_EQ(tags, (std::vector<uint32_t>{0x80070001u, 0x80070002u, 0x80070003u}));
    session.Close();
  }
}

// One frame of the scene model's statistics through the plug-in as request `*request` (advanced).
void RunSceneFrame(PluginSession& session, synthetic_stats::ExposureSceneModel& model, uint64_t* request) {
  StatsBayerGrid grid = model.NextFrame();
  ChiAlgoListEntry in[] = {{request, 8, 0}, {&grid, sizeof(grid), 1}, {session.host.Handle(0), 8, 6}};
  ChiAlgoList inputs{in, 3, 0};
  std::vector<uint8_t> info(1240);
  ChiAlgoOutputEntry out[] = {{info.data(), 1240, 0, 0, 0}};
  ChiAlgoOutputList outputs{out, 1, 0};
  ASSERT_EQ(session.algo->AECProcess(session.algo, &inputs, &outputs), 0);
  ++*request;
}

// A uniform grey scene from the scene model through the plug-in: the metered luma follows the
// exposure in force, and the lux index falls as the scene brightens.
TEST(AecPluginEndToEnd, MeteredLumaFollowsTheSceneModel) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  PluginSession session;
  ASSERT_NO_FATAL_FAILURE(session.Open());
  _aec_internal_control* core = session.instance->core;
  const uint32_t delay = core->history.reflect_delay;
  // The test sets the model's exposure itself: a convergence gain of 0 keeps the core's index. The lux
  // index is read from the first frame on, so no stream-on frame skips the exposure update.
  core->conv_index_gain = 0.0f;
  core->stream_on_skip_cnt = 0;
  synthetic_stats::GridShape shape;  // 64 x 48 regions of 32 x 24 pixels, 10 bits
  synthetic_stats::ExposureScene scene;
  scene.uniform_radiance = 4.0f;  // green share per second at gain 1
  synthetic_stats::ExposureSceneModel model(scene, shape, 1e-5, delay, 1.0f, 1000);  // 10 ms
  ASSERT_TRUE(model.valid());

  uint64_t request = 1;
  auto frame = [&](synthetic_stats::ExposureSceneModel& m) { RunSceneFrame(session, m, &request); };
  ASSERT_NO_FATAL_FAILURE(frame(model));
  EXPECT_EQ(core->stats_mode, 1u);
  const float luma_10ms = core->cur_luma;  // 4.0 x 0.01 = 0.04 of 255
  const float lux_dim = core->lux_idx;
  // Twice the exposure, published now, reaches the statistics `delay` frames later.
  model.Publish(1.0f, 2000);
  for (uint32_t f = 1; f < delay; ++f) {
    ASSERT_NO_FATAL_FAILURE(frame(model));
    EXPECT_NEAR(core->cur_luma, luma_10ms, 1e-3f) << "frame " << f;
  }
  ASSERT_NO_FATAL_FAILURE(frame(model));
  EXPECT_NEAR(core->cur_luma / luma_10ms, 2.0f, 0.02f);
  EXPECT_NEAR(luma_10ms, 0.04f * 255.0f * (core->luma_weights.r + core->luma_weights.g + core->luma_weights.b),
              0.1f);

  // A brighter scene at the same exposure: a lower lux index.
  scene.uniform_radiance = 16.0f;
  synthetic_stats::ExposureSceneModel bright(scene, shape, 1e-5, delay, 1.0f, 2000);
  ASSERT_NO_FATAL_FAILURE(frame(bright));
  const float lux_after_one = core->lux_idx;
  EXPECT_LT(lux_after_one, lux_dim);
  for (int f = 0; f < 3; ++f) ASSERT_NO_FATAL_FAILURE(frame(bright));
  EXPECT_LT(core->lux_idx, lux_after_one);
  // The brighter scene meters four times the luma (still below saturation: 16 x 0.02 = 0.32).
  EXPECT_NEAR(core->cur_luma / luma_10ms, 8.0f, 0.1f);
  session.Close();
}


// Each statistics type from the scene model through the plug-in into the core: Bayer exposure and
// video-HDR statistics (lens-shaded as the sensor delivers them, the core's roll-off undoing the
// shading) meter a uniform grey scene as the Bayer grid does and follow the exposure; a YUV frame
// keeps the luma grid; a refused frame keeps the previous state.
TEST(AecPluginEndToEnd, EveryStatisticsTypeMetersTheScene) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  PluginSession session;
  ASSERT_NO_FATAL_FAILURE(session.Open());
  _aec_internal_control* core = session.instance->core;
  const uint32_t delay = core->history.reflect_delay;
  core->conv_index_gain = 0.0f;  // the test sets the model's exposure itself
  core->stream_on_skip_cnt = 0;
  synthetic_stats::GridShape shape;  // 64 x 48 regions, 10 bits
  synthetic_stats::ExposureScene scene;
  scene.uniform_radiance = 20.0f;
  synthetic_stats::ExposureSceneModel model(scene, shape, 1e-5, delay, 1.0f, 2000);  // 20 ms: level 0.4
  ASSERT_TRUE(model.valid());
  std::vector<float> shading(256);
  for (int c = 0; c < 256; ++c) shading[c] = 1.0f / aec_process_rolloff_gain(c);
  synthetic_stats::ShadedExposureStats shaded(shading);
  ASSERT_TRUE(shaded.valid());
  EXPECT_FALSE(synthetic_stats::ShadedExposureStats(std::vector<float>(255, 1.0f)).valid());
  EXPECT_FALSE(synthetic_stats::ShadedExposureStats(std::vector<float>(256, 1.5f)).valid());
  const float level8 = 0.4f * 255.0f;
  uint64_t request = 1;
  // One frame whose statistics entry is of `type` (the model's grid, its BE grid or its video-HDR
  // luma, or a YUV entry).
  auto frame = [&](uint32_t type) {
    StatsBayerGrid grid = model.NextFrame();
    ASSERT_TRUE(shaded.Build(model));
    StatsBayerGrid be = shaded.be_grid();
    std::vector<ChiAlgoListEntry> in = {{&request, 8, kChiAecInputRequestId},
                                        {session.host.Handle(0), 8, kChiAecInputStatsHandle}};
    if (type == kChiAecInputBayerGrid) in.push_back({&grid, sizeof(grid), type});
    if (type == kChiAecInputBayerExposure) in.push_back({&be, sizeof(be), type});
    if (type == kChiAecInputHdrVideoLuma) {
      in.push_back({const_cast<uint32_t*>(shaded.hdr_luma().data()), 1024, type});
    }
    if (type == kChiAecInputYuvStats) in.push_back({nullptr, 0, type});
    ChiAlgoList inputs{in.data(), static_cast<uint32_t>(in.size()), 0};
    std::vector<uint8_t> info(1240);
    ChiAlgoOutputEntry out[] = {{info.data(), 1240, 0, 0, 0}};
    ChiAlgoOutputList outputs{out, 1, 0};
    ASSERT_EQ(session.algo->AECProcess(session.algo, &inputs, &outputs), 0);
    EXPECT_EQ(out[0].writtenSize, 1240u);
    ++request;
  };
  auto gridSpread = [&]() {
    const auto mm = std::minmax_element(std::begin(core->hybrid_stats), std::end(core->hybrid_stats));
    return *mm.second - *mm.first;
  };

  ASSERT_NO_FATAL_FAILURE(frame(kChiAecInputBayerGrid));
  EXPECT_EQ(core->stats_mode, 1u);
  const float weights = core->luma_weights.r + core->luma_weights.g + core->luma_weights.b;
  EXPECT_NEAR(core->cur_luma / weights, level8, 1.0f);

  // BE statistics: a flat luma grid again after the roll-off, metered on the grid.
  ASSERT_NO_FATAL_FAILURE(frame(kChiAecInputBayerExposure));
  EXPECT_EQ(core->stats.type, 5u);
  EXPECT_EQ(core->stats_mode, 2u);
  EXPECT_LT(gridSpread(), 3.0f);
  EXPECT_NEAR(core->cur_luma, level8, 2.5f);

  // Video-HDR luma: refused by the core while video HDR is off (the frame keeps its luma), metered
  // once the host's video-HDR set request has switched it on.
  auto setVideoHdr = [&](uint32_t enable, uint32_t size) {
    ChiAlgoListEntry set[] = {{&enable, size, kChiAecSetVideoHdr}};
    ChiAlgoList list{set, 1, 0};
    return session.algo->AECSetParam(session.algo, &list);
  };
  const float be_luma = core->cur_luma;
  const uint32_t frames = core->proc_frame_count;
  session.host.logs().clear();
  ASSERT_NO_FATAL_FAILURE(frame(kChiAecInputHdrVideoLuma));
  EXPECT_EQ(core->proc_frame_count, frames);
  EXPECT_EQ(core->cur_luma, be_luma);
  bool refused = false;
  for (const auto& l : session.host.logs()) refused |= l.text == "Error: invalid stats";
  EXPECT_TRUE(refused);
  EXPECT_EQ(setVideoHdr(1, 2), 5);  // a short payload is refused
  EXPECT_EQ(core->video_hdr, 0u);
  ASSERT_EQ(setVideoHdr(1, 4), 0);
  EXPECT_EQ(core->video_hdr, 1u);
  ASSERT_NO_FATAL_FAILURE(frame(kChiAecInputHdrVideoLuma));
  EXPECT_EQ(core->stats.type, 4u);
  EXPECT_EQ(core->stats_mode, 2u);
  EXPECT_EQ(core->proc_frame_count, frames + 1);
  EXPECT_LT(gridSpread(), 3.0f);
  EXPECT_NEAR(core->cur_luma, level8, 2.5f);
  // Switched off again, the video-HDR luma is refused again.
  ASSERT_EQ(setVideoHdr(0, 4), 0);
  EXPECT_EQ(core->video_hdr, 0u);
  session.host.logs().clear();
  ASSERT_NO_FATAL_FAILURE(frame(kChiAecInputHdrVideoLuma));
  EXPECT_EQ(core->proc_frame_count, frames + 1);
  refused = false;
  for (const auto& l : session.host.logs()) refused |= l.text == "Error: invalid stats";
  EXPECT_TRUE(refused);

  // YUV statistics: metered on the luma grid the last frame left.
  float kept[256];
  std::copy(std::begin(core->hybrid_stats), std::end(core->hybrid_stats), kept);
  const float hdr_luma = core->cur_luma;
  ASSERT_NO_FATAL_FAILURE(frame(kChiAecInputYuvStats));
  EXPECT_EQ(core->stats_mode, 2u);
  EXPECT_TRUE(std::equal(std::begin(kept), std::end(kept), std::begin(core->hybrid_stats)));
  EXPECT_FLOAT_EQ(core->cur_luma, hdr_luma);

  // A grid the plug-in refuses: the core does not meter the previous statistics again.
  {
    StatsBayerGrid wide = model.NextFrame();
    wide.horizontalRegions = 73;
    ChiAlgoListEntry in[] = {{&request, 8, kChiAecInputRequestId}, {&wide, sizeof(wide), kChiAecInputBayerGrid}};
    ChiAlgoList inputs{in, 2, 0};
    ChiAlgoOutputList outputs{nullptr, 0, 0};
    const uint32_t before = core->proc_frame_count;
    session.host.logs().clear();
    ASSERT_EQ(session.algo->AECProcess(session.algo, &inputs, &outputs), 0);
    ++request;
    EXPECT_EQ(core->proc_frame_count, before);
    bool invalid = false;
    for (const auto& l : session.host.logs()) invalid |= l.text == "aec is null or invalid";
    EXPECT_TRUE(invalid);
  }

  // Half the exposure: the BE-metered luma halves once it reaches the statistics.
  ASSERT_NO_FATAL_FAILURE(frame(kChiAecInputBayerExposure));
  const float before = core->cur_luma;
  model.Publish(1.0f, 1000);
  for (uint32_t f = 0; f < delay; ++f) ASSERT_NO_FATAL_FAILURE(frame(kChiAecInputBayerExposure));
  EXPECT_NEAR(before / core->cur_luma, 2.0f, 0.06f);
  session.Close();
}

// Closed loop through the plug-in: each frame's statistics come from the scene model, and the exposure
// the plug-in hands the host for the frame (the first exposure set's time and gain, and the settled flag
// of the frame record) is published back to the model, which shows it `reflect_delay` frames later.
struct ClosedLoop {
  static constexpr double kLineTime = 1e-5;  // the session's sensor: 1000 clocks a line at 100 MHz
  ClosedLoop(PluginSession& s, synthetic_stats::ExposureSceneModel& m) : session(s), model(m) {}
  // The host's set requests of one frame: white-balance gains once when asked, and the faces the host
  // detects in the scene (or none once it loses them) every frame when `report_faces` is set.
  void SetRequests() {
    std::vector<ChiAlgoListEntry> sets;
    uint32_t awb[11] = {};
    if (send_awb_gains) {
      for (int c = 0; c < 3; ++c) std::memcpy(&awb[1 + c], &awb_gains[c], 4);
      awb[4] = 5000;
      sets.push_back({awb, sizeof(awb), 11});
      send_awb_gains = false;
    }
    const std::vector<float> records = face_detected ? model.FaceRecords() : std::vector<float>();
    struct {
      const float* records;
      uint32_t count;
      uint32_t reserved;
    } faces{records.data(), static_cast<uint32_t>(records.size() / 4), 0};
    if (report_faces) sets.push_back({&faces, sizeof(faces), 10});
    if (sets.empty()) return;
    ChiAlgoList list{sets.data(), static_cast<uint32_t>(sets.size()), 0};
    ASSERT_EQ(session.algo->AECSetParam(session.algo, &list), 0);
  }
  void Frame() {
    ASSERT_NO_FATAL_FAILURE(SetRequests());
    StatsBayerGrid grid = model.NextFrame();
    // The model's 256-bin histogram as the host's one luma channel (code 5), when asked.
    StatsBayerHist hist{1, 256, {model.histogram().data(), nullptr, nullptr, nullptr}, {5, 0, 0, 0}, 0, 0};
    std::vector<ChiAlgoListEntry> in = {{&request, 8, 0}, {&grid, sizeof(grid), 1}, {session.host.Handle(0), 8, 6}};
    // In the staggered-HDR mode: the merged frame's four Bayer histograms (host channels 0 to 3: R,
    // Gr, Gb, B) in place of the luma one.
    StatsBayerHist merged{4, 256,
                          {model.merged_histogram(0).data(), model.merged_histogram(1).data(),
                           model.merged_histogram(2).data(), model.merged_histogram(3).data()},
                          {0, 1, 2, 3}, 0, 0};
    if (staggered_histograms) {
      in.push_back({&merged, sizeof(merged), kChiAecInputBayerHist});
    } else if (histograms) {
      in.push_back({&hist, sizeof(hist), kChiAecInputBayerHist});
    }
    ChiAlgoList inputs{in.data(), static_cast<uint32_t>(in.size()), 0};
    std::vector<uint8_t> info(1240);
    ChiAecExposureSetEntry entries[3] = {};
    ChiAecExposureSets exposures{entries, 3, 32, 0, 0};
    ChiAlgoOutputEntry out[] = {{info.data(), 1240, 0, 0, 0}, {&exposures, sizeof(exposures), 0, 4, 0}};
    ChiAlgoOutputList outputs{out, 2, 0};
    ASSERT_EQ(session.algo->AECProcess(session.algo, &inputs, &outputs), 0);
    ++request;
    ASSERT_EQ(exposures.count, 3u);
    exposure_time = static_cast<double>(entries[0].exposureTimeNs) * 1e-9;
    gain = entries[0].linearGain;
    // The DRC gain of the third exposure set; the image pipeline applies it before the statistics.
    drc_gain = entries[0].sensitivity > 0.0f ? entries[2].sensitivity / entries[0].sensitivity : 1.0f;
    settled = At<uint32_t>(info.data(), 4);
    record = info;
    model.Publish(gain * drc_gain, static_cast<uint32_t>(std::llround(exposure_time / kLineTime)));
  }
  // Runs until the host is told settled with the metered luma inside tolerance; the frames taken, or -1.
  int Settle(int limit, std::vector<float>* lumas) {
    const _aec_internal_control* core = session.instance->core;
    for (int f = 1; f <= limit; ++f) {
      Frame();
      if (::testing::Test::HasFatalFailure()) return -1;
      lumas->push_back(core->cur_luma);
      if (settled == 1 &&
          aec_process_is_luma_in_tolerance(core->cur_luma, core->luma_ctrl.comp_target, core->tol_pct,
                                           core->tol_legacy, static_cast<int>(core->tol_by_pct)) == 1) {
        return f;
      }
    }
    return -1;
  }
  // The published exposure: time x gain.
  double Exposure() const { return exposure_time * gain; }
  // The image's exposure: the published one with the DRC gain.
  double ImageExposure() const { return Exposure() * drc_gain; }
  PluginSession& session;
  synthetic_stats::ExposureSceneModel& model;
  uint64_t request = 1;
  std::vector<uint8_t> record;  // the frame record of the last frame
  double exposure_time = 0.0;
  float gain = 0.0f;
  float drc_gain = 1.0f;
  uint32_t settled = 0;
  bool histograms = false;
  bool staggered_histograms = false;
  bool report_faces = false;
  bool face_detected = true;  // the reported faces: the model's, or none
  bool send_awb_gains = false;
  float awb_gains[3] = {1.0f, 1.0f, 1.0f};
};

// Sign changes of (luma - target) over a run.
int TargetCrossings(const std::vector<float>& lumas, float target) {
  int crossings = 0;
  for (size_t i = 1; i < lumas.size(); ++i) {
    if ((lumas[i - 1] - target) * (lumas[i] - target) < 0.0f) ++crossings;
  }
  return crossings;
}

// The flat-scene detector on the host's luma histogram in the closed loop: once the exposure has
// converged, a uniform grey scene is definitely flat and bright-flat, a grey scene under a bright
// band is definitely flat and dark-flat, a textured scene is never flat; a flat scene that turns
// textured is released only after the detector's frame count.
TEST(AecPluginEndToEnd, FlatSceneDetectorDecidesOnTheHostHistogram) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  std::vector<float> band(256, 2.0f), texture(256);
  for (int i = 0; i < 5 * 16; ++i) band[i] = 8.0f;  // the top five of sixteen rows, four times brighter
  for (int i = 0; i < 256; ++i) texture[i] = 2.0f * (0.3f + 1.4f * static_cast<float>((i * 37) % 64) / 63.0f);
  struct Case {
    const char* name;
    std::vector<float> radiance;
    uint32_t flat, bright, dark;
  };
  const Case cases[] = {
      {"uniform grey", {}, 1, 1, 0},
      {"grey under a bright band", band, 1, 0, 1},
      {"textured", texture, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginSession session;
    ASSERT_NO_FATAL_FAILURE(session.Open());
    _aec_internal_control* core = session.instance->core;
    core->dfs.enable = 0;
    // The detector's tuning as the generated blob's plug-in group brings it: a 16-bin window over bins
    // 16 to 239 holding more than half the pixels marks the frame flat (the compensation is on).
    const aec_flat_scene_tuning_t& t = core->flat_tuning;
    ASSERT_EQ(t.hist_start_bin, 16u);
    ASSERT_EQ(t.hist_end_bin, 240u);
    ASSERT_EQ(t.hist_window, 16u);
    ASSERT_EQ(t.window_thres, 0.5f);
    ASSERT_EQ(t.dark_ratio, 1.0f);
    ASSERT_EQ(t.enable, 1u);
    synthetic_stats::GridShape shape;
    synthetic_stats::ExposureScene scene;
    scene.uniform_radiance = 2.0f;
    scene.radiance = c.radiance;
    scene.noise = 0.03f;
    synthetic_stats::ExposureSceneModel model(scene, shape, ClosedLoop::kLineTime, core->history.reflect_delay,
                                              core->gain, core->line_count);
    ASSERT_TRUE(model.valid());
    ClosedLoop loop(session, model);
    loop.histograms = true;
    std::vector<float> lumas;
    ASSERT_GT(loop.Settle(400, &lumas), 0) << "never settled, luma " << core->cur_luma;
    EXPECT_EQ(core->stats.hist_type, 1u);
    for (int f = 0; f < 12; ++f) ASSERT_NO_FATAL_FAILURE(loop.Frame());
    EXPECT_EQ(core->flat_state.definitely_flat, static_cast<int32_t>(c.flat));
    EXPECT_EQ(core->hist_flat_bright, c.bright);
    EXPECT_EQ(core->hist_flat_dark, c.dark);
    if (c.flat == 1) {
      EXPECT_GE(core->flat_state.flat_cnt, 11);
      EXPECT_GT(core->delta_max, 0.5f);
      EXPECT_EQ(core->hist_flat_detector, 1u);
    } else {
      EXPECT_EQ(core->flat_state.flat_cnt, 0);
      EXPECT_LT(core->delta_max, 0.5f);
    }
    if (c.radiance.empty()) {
      // The scene turns textured at the exposure in force: still definitely flat for ten frames,
      // released on the eleventh.
      synthetic_stats::ExposureScene textured = scene;
      textured.radiance = texture;
      synthetic_stats::ExposureSceneModel next(textured, shape, ClosedLoop::kLineTime, core->history.reflect_delay,
                                               loop.gain * loop.drc_gain,
                                               static_cast<uint32_t>(std::llround(loop.exposure_time / ClosedLoop::kLineTime)));
      ASSERT_TRUE(next.valid());
      ClosedLoop after(session, next);
      after.histograms = true;
      after.request = loop.request;
      for (int f = 1; f <= 10; ++f) {
        ASSERT_NO_FATAL_FAILURE(after.Frame());
        EXPECT_EQ(core->flat_state.definitely_flat, 1) << "frame " << f;
      }
      ASSERT_NO_FATAL_FAILURE(after.Frame());
      EXPECT_EQ(core->flat_state.definitely_flat, 0);
      EXPECT_EQ(core->flat_state.not_flat_cnt, 11);
    }
    session.Close();
  }
}

// The flat-scene compensation on the detector's decision in the closed loop, with the generated
// blob's flat-scene tuning: a uniform bright-flat scene, once definitely flat, is metered by the
// tuning's bright-flat factor (in full at the exposure it settles at), so the exposure settles that
// much higher than with the compensation switched off.
TEST(AecPluginEndToEnd, ABrightFlatSceneSettlesHigherUnderTheFlatSceneCompensation) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  float factor = 0.0f;
  double exposures[2] = {0.0, 0.0};
  float lumas_metered[2] = {0.0f, 0.0f};
  for (int compensate = 0; compensate < 2; ++compensate) {
    SCOPED_TRACE(compensate);
    PluginSession session;
    ASSERT_NO_FATAL_FAILURE(session.Open());
    _aec_internal_control* core = session.instance->core;
    core->dfs.enable = 0;
    aec_flat_scene_tuning_t& t = core->flat_tuning;
    ASSERT_EQ(t.enable, 1u);
    factor = t.bright_flat_factor;
    ASSERT_LT(factor, 1.0f);
    t.enable = static_cast<uint32_t>(compensate);
    synthetic_stats::GridShape shape;
    synthetic_stats::ExposureScene scene;
    scene.uniform_radiance = 2.0f;
    scene.noise = 0.03f;
    synthetic_stats::ExposureSceneModel model(scene, shape, ClosedLoop::kLineTime, core->history.reflect_delay,
                                              core->gain, core->line_count);
    ASSERT_TRUE(model.valid());
    ClosedLoop loop(session, model);
    loop.histograms = true;
    loop.send_awb_gains = true;  // unit gains: the grey regions are near grey
    std::vector<float> lumas;
    ASSERT_GT(loop.Settle(400, &lumas), 0) << "never settled, luma " << core->cur_luma;
    for (int f = 0; f < 80; ++f) ASSERT_NO_FATAL_FAILURE(loop.Frame());
    EXPECT_EQ(core->flat_state.definitely_flat, 1);
    EXPECT_EQ(core->hist_flat_bright, 1u);
    EXPECT_NEAR(core->cur_luma, core->luma_ctrl.comp_target, 3.0f);
    EXPECT_NEAR(core->flat_state.flat_factor_smooth, compensate == 1 ? factor : 1.0f, 1e-3f);
    EXPECT_LT(core->exp_index, t.exp_index_low);  // below the range: the full factor
    exposures[compensate] = loop.ImageExposure();
    lumas_metered[compensate] = core->cur_luma;
    session.Close();
  }
  // The compensated luma is the factor times the scene's: the exposure rises by 1 / factor (up to
  // where each run settled inside its tolerance).
  EXPECT_NEAR(exposures[1] / exposures[0], lumas_metered[1] / lumas_metered[0] / factor, 0.01);
  EXPECT_GT(exposures[1] / exposures[0], 1.1);
}

// The plug-in group of the generated blob through the shell's tuning load: the tuning block holds the
// section's group, and each core group it tunes took its values.
TEST(AecPluginEndToEnd, ThePluginTuningGroupReachesTheCoreThroughTheTuningLoad) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  PluginSession session;
  ASSERT_NO_FATAL_FAILURE(session.Open());
  const AECCustomData* instance = session.instance;
  ASSERT_NE(instance->loaded_blob, nullptr);
  const uint8_t* section = static_cast<const uint8_t*>(instance->loaded_blob) + kAecTuningSectionOffset;
  aec_plugin_tuning_adapter blob;
  std::memcpy(&blob, section + aec_section::kPluginTuning, sizeof(blob));
  EXPECT_EQ(std::memcmp(instance->tuning_block + kAecPluginTuningOffset, &blob, sizeof(blob)), 0);
  const _aec_internal_control* core = instance->core;
  const struct {
    const char* group;
    const void* core;
    const void* tuned;
    size_t bytes;
  } rows[] = {
      {"flat scene", &core->flat_tuning, &blob.flat_scene, sizeof(blob.flat_scene)},
      {"convergence", &core->conv_tuning, &blob.conv, sizeof(blob.conv)},
      {"extreme-colour scene detection", core->ec_asd_thresholds, blob.ec_asd_thresholds,
       sizeof(blob.ec_asd_thresholds)},
      {"face size bound high", &core->fd_ctrl.size_ratio_high, &blob.face_size_ratio_high, sizeof(float)},
      {"face size bound low", &core->fd_ctrl.size_ratio_low, &blob.face_size_ratio_low, sizeof(float)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.group);
    EXPECT_EQ(std::memcmp(r.core, r.tuned, r.bytes), 0);
  }
  EXPECT_NE(blob.flat_scene.hist_window, 0u);
  EXPECT_NE(blob.conv.lux_speed_enable, 0u);
  EXPECT_NE(blob.face_size_ratio_high, 0.0f);
  session.Close();
}

// Extreme colour in the closed loop with the generated blob's tuning (unit white-balance gains from the
// host): a grey scene is left alone; a deep red scene lowers the luma target by the red ratio of its
// lux zones; green and blue scenes fill the scene-detection classes the output reports.
TEST(AecPluginEndToEnd, ExtremeColourScenesFromTheGeneratedTuning) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  const struct {
    const char* name;
    float rg, bg;
    bool red, green, blue;
  } cases[] = {
      {"grey", 1.0f, 1.0f, false, false, false},
      {"deep red", 2.0f, 0.5f, true, false, false},
      {"green", 0.5f, 0.6f, false, true, false},
      {"blue", 0.8f, 2.0f, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginSession session;
    ASSERT_NO_FATAL_FAILURE(session.Open());
    _aec_internal_control* core = session.instance->core;
    core->dfs.enable = 0;
    ASSERT_EQ(core->extreme_color.tuning.enable, 1u);
    synthetic_stats::GridShape shape;
    synthetic_stats::ExposureScene scene;
    scene.uniform_radiance = 2.0f;
    scene.rg = c.rg;
    scene.bg = c.bg;
    scene.noise = 0.02f;
    synthetic_stats::ExposureSceneModel model(scene, shape, ClosedLoop::kLineTime, core->history.reflect_delay,
                                              core->gain, core->line_count);
    ASSERT_TRUE(model.valid());
    ClosedLoop loop(session, model);
    loop.send_awb_gains = true;
    std::vector<float> lumas;
    ASSERT_GT(loop.Settle(400, &lumas), 0) << "never settled, luma " << core->cur_luma;
    for (int f = 0; f < 5; ++f) ASSERT_NO_FATAL_FAILURE(loop.Frame());
    const aec_extreme_color_t& ec = core->extreme_color;
    const uint32_t n = ec.num_subsmpl_rgn;
    ASSERT_GT(n, 0u);
    EXPECT_EQ(ec.asd_green_count, c.green ? n : 0u);
    EXPECT_EQ(ec.asd_blue_count, c.blue ? n : 0u);
    if (c.red) {
      // Every region deep red, all counted in full: the ratio of the lux zones, 0.8 to 0.9.
      EXPECT_GE(ec.ratio_r, 0.8f);
      EXPECT_LE(ec.ratio_r, 0.9f);
      EXPECT_EQ(ec.ratio_final, ec.ratio_r);
      EXPECT_LT(core->ec_offset, 0.0f);
      EXPECT_NEAR(core->ec_offset, (ec.ratio_final - 1.0f) * (core->ev0_luma_target - core->ec_offset), 0.5f);
    } else if (!c.green) {
      EXPECT_EQ(ec.ratio_final, 1.0f);
      EXPECT_EQ(core->ec_offset, 0.0f);
    }
    session.Close();
  }
}

// Camera launch with aggressive start-up: it converges within the tuning's frame budget and reports
// settled; the host then hands over to the smooth algorithm, and the frames still counted by the
// aggressive skip are skipped at the switch.
TEST(AecPluginEndToEnd, AggressiveStartUpConvergesWithinItsBudgetThenHandsOver) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  PluginSession session;
  ASSERT_NO_FATAL_FAILURE(session.Open());
  _aec_internal_control* core = session.instance->core;
  core->dfs.enable = 0;
  aec_core_set_param_type type{};
  type.type = AEC_SET_INSTANT_AEC_TYPE;
  type.u.u32 = 1;
  ASSERT_EQ(aec_set_param(core, &type), 0);
  const auto& t = core->aggressive_aec_tuning;
  ASSERT_GT(t.max_frames_conv, 0u);
  synthetic_stats::GridShape shape;
  synthetic_stats::ExposureScene scene;
  scene.uniform_radiance = 0.5f;  // far below the target at the start exposure
  synthetic_stats::ExposureSceneModel model(scene, shape, 1e-5, core->history.reflect_delay, core->gain,
                                            core->line_count);
  ASSERT_TRUE(model.valid());
  ClosedLoop loop(session, model);
  const float start_luma_ratio = [&] {
    loop.Frame();
    return core->cur_luma / core->luma_ctrl.comp_target;
  }();
  ASSERT_LT(start_luma_ratio, 1.0f - t.luma_tol_perc);
  uint32_t frames = 1;
  while (loop.settled == 0 && frames < t.max_frames_conv + 2) {
    ASSERT_NO_FATAL_FAILURE(loop.Frame());
    ++frames;
  }
  EXPECT_EQ(loop.settled, 1u);
  EXPECT_LE(core->aggressive_aec.frame_count, t.max_frames_conv);
  EXPECT_NEAR(core->cur_luma / core->luma_ctrl.comp_target, 1.0f, 2.0f * t.luma_tol_perc)
      << "frames " << frames << " luma " << core->cur_luma;
  // The host switches to the normal algorithm; a pending aggressive skip is spent first.
  core->aggressive_switch_skip_cnt = 1;
  type.u.u32 = 0;
  ASSERT_EQ(aec_set_param(core, &type), 0);
  session.host.logs().clear();
  const uint32_t aggressive_frames = core->aggressive_aec.frame_count;
  ASSERT_NO_FATAL_FAILURE(loop.Frame());
  bool switched = false;
  for (const auto& l : session.host.logs()) switched |= l.text == "Skip for Aggressive AEC to normal AEC algo switch";
  EXPECT_TRUE(switched);
  for (int f = 0; f < 4; ++f) ASSERT_NO_FATAL_FAILURE(loop.Frame());
  EXPECT_EQ(core->aggressive_aec.frame_count, aggressive_frames);
  EXPECT_EQ(loop.settled, 1u);
  session.Close();
}

// A converged static scene: the dynamic frame skip skips frames (the host is handed the same exposure)
// until the scene changes, after which every frame is processed again.
TEST(AecPluginEndToEnd, AStaticConvergedSceneRunsTheFrameSkipUntilTheSceneChanges) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  PluginSession session;
  ASSERT_NO_FATAL_FAILURE(session.Open());
  _aec_internal_control* core = session.instance->core;
  ASSERT_EQ(core->dfs.enable, 1);
  ASSERT_GT(core->dfs.max_skip, 0u);
  core->dfs.min_fps = 1;  // the session's sensor rate is above it
  synthetic_stats::GridShape shape;
  synthetic_stats::ExposureScene scene;
  scene.uniform_radiance = 2.0f;
  synthetic_stats::ExposureSceneModel model(scene, shape, 1e-5, core->history.reflect_delay, core->gain,
                                            core->line_count);
  ASSERT_TRUE(model.valid());
  ClosedLoop loop(session, model);
  std::vector<float> lumas;
  ASSERT_GT(loop.Settle(400, &lumas), 0);
  int skipped = 0;
  for (int f = 0; f < 30; ++f) {
    const uint32_t processed = core->proc_frame_count;
    const double before = loop.Exposure();
    ASSERT_NO_FATAL_FAILURE(loop.Frame());
    if (core->proc_frame_count == processed) {
      ++skipped;
      EXPECT_EQ(loop.Exposure(), before);
      EXPECT_EQ(loop.settled, 1u);
    }
  }
  EXPECT_GT(skipped, 0);
  // The scene brightens: at most the skip in progress passes, then every frame is processed.
  model.StepBrightness(model.frame() + 1, 16.0);
  for (uint32_t f = 0; f < core->dfs.max_skip; ++f) ASSERT_NO_FATAL_FAILURE(loop.Frame());
  const double settled_exposure = loop.Exposure();
  for (int f = 0; f < 6; ++f) {
    const uint32_t processed = core->proc_frame_count;
    ASSERT_NO_FATAL_FAILURE(loop.Frame());
    EXPECT_EQ(core->proc_frame_count, processed + 1) << f;
  }
  EXPECT_LT(loop.Exposure(), settled_exposure);
  session.Close();
}

TEST(AecPluginEndToEnd, ClosedLoopConvergesAfterASixteenFoldBrightnessStepBothWays) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  PluginSession session;
  ASSERT_NO_FATAL_FAILURE(session.Open());
  _aec_internal_control* core = session.instance->core;
  // Aggressive start-up, fast AEC and dynamic frame skip off: the smooth algorithms run alone.
  ASSERT_EQ(core->aggressive_aec.enable, 0u);
  ASSERT_EQ(core->fast_aec.enable, 0u);
  core->dfs.enable = 0;
  const uint32_t delay = core->history.reflect_delay;
  ASSERT_GE(delay, 3u);
  ASSERT_LE(delay, 4u);
  synthetic_stats::GridShape shape;
  synthetic_stats::ExposureScene scene;
  scene.uniform_radiance = 2.0f;
  synthetic_stats::ExposureSceneModel model(scene, shape, 1e-5, delay, core->gain, core->line_count);
  ASSERT_TRUE(model.valid());
  ClosedLoop loop(session, model);
  // Frames the tuning's convergence allows for a 16x change (log10(16) / log10(1.03) = 94 index
  // steps): each adjustment leaves at most max(1 - speed, 1 - 1 / D) of the remaining steps (D the
  // reflect delay less the frame to wait), one adjustment every other frame while the tuning waits a
  // frame after each, plus the delay before the first shows.
  const float speed = core->fast_conv.tuning.f[0];
  ASSERT_GT(speed, 0.0f);
  const int wait = core->fast_conv.tuning.last != 0 ? 1 : 0;
  const double keep = std::max(1.0 - speed, 1.0 - 1.0 / (static_cast<double>(delay) - wait));
  const int adjustments = static_cast<int>(std::ceil(std::log(94.0) / -std::log(keep))) + 2;
  const int limit = (1 + wait) * adjustments + static_cast<int>(delay) + 2;

  std::vector<float> lumas;
  ASSERT_GT(loop.Settle(400, &lumas), 0) << "dark start never settled, luma " << core->cur_luma;
  for (int f = 0; f < 10; ++f) ASSERT_NO_FATAL_FAILURE(loop.Frame());
  const double dark_exposure = loop.Exposure();
  const float target = core->luma_ctrl.comp_target;

  model.StepBrightness(model.frame() + 1, 16.0);
  lumas.clear();
  const int frames = loop.Settle(limit, &lumas);
  ASSERT_GT(frames, 0) << "bright step never settled, luma " << core->cur_luma << " target " << target;
  for (int f = 0; f < 2 * static_cast<int>(delay) + 4; ++f) {
    ASSERT_NO_FATAL_FAILURE(loop.Frame());
    lumas.push_back(core->cur_luma);
  }
  EXPECT_EQ(loop.settled, 1u);
  const double bright_exposure = loop.Exposure();
  EXPECT_NEAR(dark_exposure / bright_exposure, 16.0, 16.0 * 0.15);
  EXPECT_LE(TargetCrossings(lumas, target), 2);

  // And back: the 16x darker scene settles at the dark exposure again.
  model.StepBrightness(model.frame() + 1, 1.0);
  lumas.clear();
  ASSERT_GT(loop.Settle(limit, &lumas), 0) << "dark step never settled, luma " << core->cur_luma;
  for (int f = 0; f < 2 * static_cast<int>(delay) + 4; ++f) {
    ASSERT_NO_FATAL_FAILURE(loop.Frame());
    lumas.push_back(core->cur_luma);
  }
  EXPECT_EQ(loop.settled, 1u);
  EXPECT_NEAR(loop.Exposure() / dark_exposure, 1.0, 0.15);
  EXPECT_LE(TargetCrossings(lumas, target), 2);
  session.Close();
}


// A backlit face through the host: a dark face (1/8 of the background's radiance) that the host
// reports in its face set request. With face metering the image's exposure rises until the
// face-weighted luma settles on the face-adjusted target (the backlit allowance traced, the histogram
// target's ADRC share converged), well above the exposure of the same scene metered on the frame; when
// the host loses the face, the exposure holds through the switch-off delay and then returns to the
// frame-metered one.
TEST(AecPluginEndToEnd, BacklitFaceRaisesTheExposureUntilTheFaceMeetsItsTarget) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  PluginSession session;
  ASSERT_NO_FATAL_FAILURE(session.Open());
  _aec_internal_control* core = session.instance->core;
  core->dfs.enable = 0;
  // The background is flat: the flat-scene compensation would move the frame-metered exposure while
  // the detector's severity builds up over the run.
  core->flat_tuning.enable = 0;
  ASSERT_EQ(core->fd_ctrl.tuning.enable, 1u);
  ASSERT_NE(core->hist_ctrl.tuning.backlit_face_enable, 0);
  synthetic_stats::GridShape shape;
  synthetic_stats::ExposureScene scene;
  scene.uniform_radiance = 16.0f;
  const synthetic_stats::SceneFace face{0.375f, 0.35f, 0.25f, 0.3f, 2.0f};
  scene.faces = {face};
  synthetic_stats::ExposureSceneModel model(scene, shape, 1e-5, core->history.reflect_delay, core->gain,
                                            core->line_count);
  ASSERT_TRUE(model.valid());
  EXPECT_FALSE(model.SetFaces({{0.9f, 0.0f, 0.2f, 0.1f, 1.0f}}));  // past the frame's right edge
  EXPECT_EQ(model.faces().size(), 1u);
  ClosedLoop loop(session, model);
  loop.histograms = true;
  loop.send_awb_gains = true;
  std::vector<float> lumas;

  // The face is in the scene but not reported: the frame is metered.
  ASSERT_GT(loop.Settle(400, &lumas), 0) << "frame-metered scene never settled, luma " << core->cur_luma;
  for (int f = 0; f < 10; ++f) ASSERT_NO_FATAL_FAILURE(loop.Frame());
  const double frame_metered = loop.ImageExposure();

  // The host reports the face.
  session.host.logs().clear();
  loop.report_faces = true;
  // Face metering starts after the switch-on delay (frames of 1/30 s).
  const int on_frames = static_cast<int>(std::ceil(core->fd_ctrl.tuning.on_delay * 30.0f));
  int frames = 0;
  while (core->fd_status == 0 && frames < 4 * on_frames + 4) {
    ASSERT_NO_FATAL_FAILURE(loop.Frame());
    ++frames;
  }
  EXPECT_GE(frames, on_frames);
  lumas.clear();
  ASSERT_GT(loop.Settle(400, &lumas), 0) << "face never settled, luma " << core->cur_luma;
  for (int f = 0; f < 10; ++f) ASSERT_NO_FATAL_FAILURE(loop.Frame());
  EXPECT_EQ(core->fd_status, 1u);
  EXPECT_EQ(aec_process_is_luma_in_tolerance(core->cur_luma, core->luma_ctrl.comp_target, core->tol_pct,
                                             core->tol_legacy, static_cast<int>(core->tol_by_pct)),
            1);
  const double face_metered = loop.ImageExposure();
  EXPECT_GT(face_metered, 1.5 * frame_metered);
  EXPECT_NEAR(core->hist_ctrl.adrc_index, core->hist_ctrl.adrc_target_index, 1.0f);
  bool backlit = false;
  for (const auto& l : session.host.logs()) backlit |= l.text.rfind("Backlit adjust: ROI_luma_ratio ", 0) == 0;
  EXPECT_TRUE(backlit);

  // The host reports no face any more.
  loop.face_detected = false;
  // The face-metered luma holds until the switch-off delay has passed.
  const int off_frames = static_cast<int>(std::ceil(core->fd_ctrl.tuning.off_delay * 30.0f));
  frames = 0;
  while (core->fd_status == 1 && frames < 4 * off_frames + 4) {
    ASSERT_NO_FATAL_FAILURE(loop.Frame());
    ++frames;
    if (frames < off_frames) {
      EXPECT_NEAR(loop.ImageExposure() / face_metered, 1.0, 0.15) << frames;
    }
  }
  EXPECT_GE(frames, off_frames);
  lumas.clear();
  ASSERT_GT(loop.Settle(400, &lumas), 0) << "frame never settled again, luma " << core->cur_luma;
  for (int f = 0; f < 10; ++f) ASSERT_NO_FATAL_FAILURE(loop.Frame());
  EXPECT_EQ(core->fd_status, 0u);
  EXPECT_NEAR(loop.ImageExposure() / frame_metered, 1.0, 0.05);
  session.Close();
}

// Flickering light through the plug-in: with the host's antibanding at the light's frequency (or at
// auto with a spectral record that names it) every exposure time from settling on is a whole number
// of flicker periods, or under one period at the minimum gain, and the scene shows no banding; with
// antibanding off the same scene bands.
TEST(AecPluginEndToEnd, AntibandingKeepsFlickerOutOfTheSettledExposure) {
  struct Case {
    const char* name;
    float flicker_hz;
    uint32_t mode;             // the host's antibanding setting
    int32_t spectral_hz;       // frequency in the spectral record, 0 none
    bool banding_free;
  } cases[] = {
      {"50 Hz mains", 100.0f, 1, 0, true},
      {"60 Hz mains", 120.0f, 2, 0, true},
      {"auto, spectral 100 Hz", 100.0f, 3, 100, true},
      {"auto, spectral 120 Hz", 120.0f, 3, 120, true},
      {"off", 100.0f, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aec_testing::ScopedPropertyRoot properties;
    ASSERT_TRUE(properties.ok());
    PluginSession session;
    ASSERT_NO_FATAL_FAILURE(session.Open());
    _aec_internal_control* core = session.instance->core;
    if (c.spectral_hz != 0) {
      const int32_t confidence = 1000;
      std::memcpy(session.instance->spectral + 36, &c.spectral_hz, 4);
      std::memcpy(session.instance->spectral + 40, &confidence, 4);
    }
    uint32_t mode = c.mode;
    ChiAlgoListEntry set[] = {{&mode, 4, 4}};
    ChiAlgoList setList{set, 1, 0};
    ASSERT_EQ(session.algo->AECSetParam(session.algo, &setList), 0);

    synthetic_stats::GridShape shape;
    synthetic_stats::ExposureScene scene;
    scene.uniform_radiance = 9.0f;  // settles near 20 ms at unit gain: between one and three periods
    scene.flicker_hz = c.flicker_hz;
    scene.min_gain = 1.0f;
    synthetic_stats::ExposureSceneModel model(scene, shape, 1e-5, core->history.reflect_delay, core->gain,
                                              core->line_count);
    ASSERT_TRUE(model.valid());
    ClosedLoop loop(session, model);
    std::vector<float> lumas;
    ASSERT_GT(loop.Settle(80, &lumas), 0) << "luma " << core->cur_luma;
    const double period = 1.0 / c.flicker_hz;
    double worst = 0.0;
    for (int f = 0; f < 30; ++f) {
      ASSERT_NO_FATAL_FAILURE(loop.Frame());
      worst = std::max(worst, model.banding());
      if (!c.banding_free) continue;
      const double t = loop.exposure_time;
      const double cycles = t / period;
      const bool whole = std::fabs(cycles - std::round(cycles)) * period <= 1e-5 && cycles >= 0.5;
      EXPECT_TRUE(whole || (t < period && loop.gain <= 1.001f)) << "frame " << f << ": " << t << " s at gain "
                                                                << loop.gain;
    }
    if (c.banding_free) {
      EXPECT_EQ(worst, 0.0);
    } else {
      EXPECT_GT(worst, 0.05);
    }
    session.Close();
  }
}

}  // namespace

namespace {

TEST(AecPluginEndToEnd, StartExposureAndPeerInformationComeFromTheCore) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  PluginSession session;
  ASSERT_NO_FATAL_FAILURE(session.Open());
  AECCustomData* instance = session.instance;
  // The tuning load's sensor information reloaded the exposure into the output record (no frame ran yet).
  EXPECT_NE(instance->core_output.line_count, 0u);
  EXPECT_EQ(instance->core_output.line_count, instance->core->line_count);
  EXPECT_EQ(instance->core_output.exp_index, static_cast<uint32_t>(instance->core->exp_index));

  uint8_t control[40] = {};
  std::vector<uint8_t> entries(3 * 32, 0xEE);
  ChiAecExposureSets sets{entries.data(), 3, 32, 0, 0};
  uint32_t currents[2] = {9, 9};
  uint8_t exif[20];
  uint8_t skipped[4] = {7, 7, 7, 7};
  ChiAlgoOutputEntry outputs[] = {{control, 40, 0, 0, 0}, {&sets, sizeof(sets), 0, 1, 0}, {currents, 8, 0, 2, 0},
                                  {exif, 20, 0, 3, 0},    {skipped, 4, 0, 4, 0}};
  ChiAlgoGetParam query{0, 0, nullptr, 0, 0, outputs, 5, 0};
  ASSERT_EQ(AECGetParamTransfer(instance, &query), 0);
  const _aec_internal_control* core = instance->core;
  float g = 0.0f;
  std::memcpy(&g, control + 16, 4);
  EXPECT_EQ(g, static_cast<float>(core->lux_idx));
  EXPECT_EQ(At<uint32_t>(control, 0), 0u);  // left as the host filled it outside operation mode 2
  EXPECT_EQ(outputs[0].writtenSize, 40u);
  EXPECT_EQ(sets.count, 3u);
  EXPECT_EQ(outputs[1].writtenSize, 24u);
  ChiAecExposureSetEntry first;
  std::memcpy(&first, entries.data(), sizeof(first));
  EXPECT_EQ(first.linearGain, core->gain);
  EXPECT_NEAR(static_cast<double>(first.exposureTimeNs), static_cast<double>(core->line_count) * 10000.0, 10.0);
  EXPECT_EQ(outputs[2].writtenSize, 8u);
  EXPECT_EQ(outputs[3].writtenSize, 20u);
  EXPECT_EQ(skipped[0], 7);
  EXPECT_EQ(outputs[4].writtenSize, 0u);

  instance->last_op_mode = 2;
  ASSERT_EQ(AECGetParamTransfer(instance, &query), 0);
  EXPECT_EQ(At<uint32_t>(control, 0), 1u);
  // Too small an exposure-set array is refused and not written.
  std::fill(entries.begin(), entries.end(), 0xEE);
  sets = {entries.data(), 2, 32, 0, 0};
  ASSERT_EQ(AECGetParamTransfer(instance, &query), 0);
  EXPECT_EQ(sets.count, 0u);
  EXPECT_EQ(entries[0], 0xEE);

  // Peer information: the core's own handle, into an entry of 8 bytes only.
  uint64_t handle = 0;
  ChiAlgoOutputEntry peer[] = {{&handle, 8, 0, 0, 0}};
  ChiAlgoGetParam peerQuery{12, 0, nullptr, 0, 0, peer, 1, 0};
  ASSERT_EQ(AECGetParamTransfer(instance, &peerQuery), 0);
  EXPECT_EQ(handle, core->self_ref);
  EXPECT_EQ(peer[0].writtenSize, 8u);
  uint32_t small = 0;
  ChiAlgoOutputEntry shortPeer[] = {{&small, 4, 0, 0, 0}};
  peerQuery.pOutputs = shortPeer;
  ASSERT_EQ(AECGetParamTransfer(instance, &peerQuery), 0);
  EXPECT_EQ(small, 0u);
  EXPECT_EQ(shortPeer[0].writtenSize, 0u);

  // Before the core has an exposure index the query is refused.
  const int32_t saved = instance->core->exp_index;
  instance->core->exp_index = -1;
  EXPECT_EQ(AECGetParamTransfer(instance, &query), 1);
  instance->core->exp_index = saved;
  session.Close();
}

// Two cameras of the plug-in in one host: after a camera-information record asking for it, the camera
// that takes over (role 1, no calibration) inherits its peer's exposure times 1.478 in its next frame
// and hands it to the host; both cameras are then destroyed (the copy took no block of the peer's).
TEST(AecPluginEndToEnd, ACameraTakingOverInheritsItsPeersExposure) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  PluginSession session;
  ASSERT_NO_FATAL_FAILURE(session.Open());
  ChiAECAlgorithm* second = nullptr;
  ASSERT_NO_FATAL_FAILURE(session.OpenCamera(1, &second));
  auto* taker = reinterpret_cast<AECCustomData*>(second);
  ASSERT_NE(taker->core, session.instance->core);

  synthetic_stats::ExposureScene scene;
  scene.uniform_radiance = 2.0f;
  synthetic_stats::ExposureSceneModel model(scene, synthetic_stats::GridShape{}, 1e-5, 2, 1.0f, 1000);
  ASSERT_TRUE(model.valid());
  uint64_t request = 1;
  for (int f = 0; f < 6; ++f) ASSERT_NO_FATAL_FAILURE(RunSceneFrame(session, model, &request));
  const _aec_internal_control* peer = session.instance->core;

  // The peer's handle, from its get request 12, handed to the taking-over camera with set type 25.
  uint64_t handle = 0;
  ChiAlgoOutputEntry peerOut[] = {{&handle, 8, 0, 0, 0}};
  ChiAlgoGetParam peerQuery{12, 0, nullptr, 0, 0, peerOut, 1, 0};
  ASSERT_EQ(session.algo->AECGetParam(session.algo, &peerQuery), 0);
  ChiAlgoListEntry peerSet[] = {{&handle, sizeof(handle), 25}};
  ChiAlgoList peerList{peerSet, 1, 0};
  ASSERT_EQ(second->AECSetParam(second, &peerList), 0);

  const float peer_gain = peer->gain;
  const float peer_time = peer->exp_time;
  const float peer_lux = peer->lux_idx;
  ChiCameraInfo info{1, 1, 1, {0, 0}, 1};  // synchronisation on, role 1, synchronise now
  StatsBayerGrid grid = model.NextFrame();
  ChiAlgoListEntry in[] = {{&request, 8, 0},
                           {&grid, sizeof(grid), 1},
                           {session.host.Handle(1), 8, kChiAecInputStatsHandle},
                           {&info, sizeof(info), kChiAecInputCameraInfo}};
  ChiAlgoList inputs{in, 4, 0};
  std::vector<uint8_t> record(1240);
  ChiAecExposureSetEntry entries[3] = {};
  ChiAecExposureSets exposures{entries, 3, 32, 0, 0};
  ChiAlgoOutputEntry out[] = {{record.data(), 1240, 0, 0, 0}, {&exposures, sizeof(exposures), 0, 4, 0}};
  ChiAlgoOutputList outputs{out, 2, 0};
  ASSERT_EQ(second->AECProcess(second, &inputs, &outputs), 0);

  const _aec_internal_control* core = taker->core;
  EXPECT_EQ(core->camera_info_reset_word, 1u);
  EXPECT_FLOAT_EQ(core->gain, peer_gain * 1.478f);
  EXPECT_EQ(core->line_count, static_cast<uint32_t>(std::lround(peer_time / 1e-5f)));
  EXPECT_NEAR(core->lux_idx, peer_lux + std::log(1.478f) / std::log(1.03f), 1e-3f);
  ASSERT_EQ(exposures.count, 3u);
  EXPECT_FLOAT_EQ(entries[0].linearGain, core->gain);
  EXPECT_NE(core->custom_data, peer->custom_data);
  EXPECT_NE(core->exp_table, peer->exp_table);

  session.host.CloseAec(second, 1, 1);
  session.Close();
}

// Debug publication after a frame of the scene model, by the request's "devcamdebug_meta_enable".
struct DebugSession {
  static constexpr const char* kDev = "com.vellor.orbel.experimental2016";
  void Open() {
    ASSERT_TRUE(kDumpRootSet);
    ASSERT_NO_FATAL_FAILURE(session.Open());
    ASSERT_TRUE(session.host.vendorTags().Location(kDev, "devcamdebug_meta_enable", &modeTag));
    ASSERT_TRUE(
        session.host.vendorTags().Location("com.vellor.orbel.experimental2018", "aecDebugBlob", &blobTag));
  }
  ~DebugSession() { session.Close(); }
  // One frame as request `request` carrying debug-meta mode `mode`.
  void Frame(uint64_t request, uint8_t mode) {
    session.host.metadata().Set(modeTag | kChiTagFlagInternal, request, kChiMetadataRequest, {mode});
    session.host.metadata().ClearRecords();
    ASSERT_NO_FATAL_FAILURE(RunSceneFrame(session, model, &request));
  }
  // Tags published in a section (by its base) for `request`: tag id to bytes.
  std::map<uint32_t, std::vector<uint8_t>> Published(uint32_t base, uint64_t request) {
    std::map<uint32_t, std::vector<uint8_t>> tags;
    for (const auto& p : session.host.metadata().published()) {
      if ((p.tag & 0xFFFF0000u) == base) {
        EXPECT_EQ(p.requestId, request);
        tags[p.tag] = p.data;
      }
    }
    return tags;
  }
  uint32_t Tag(const char* name) {
    uint32_t id = 0;
    EXPECT_TRUE(session.host.vendorTags().Location(kDev, name, &id)) << name;
    return id;
  }

  aec_testing::ScopedPropertyRoot properties;
  PluginSession session;
  synthetic_stats::ExposureSceneModel model{synthetic_stats::ExposureScene{}, synthetic_stats::GridShape{}, 1e-5, 2,
                                            1.0f, 1000};
  uint32_t modeTag = 0;
  uint32_t blobTag = 0;
};

TEST(AecDebugPublish, DeveloperTagsInModeOneAndTheRecordBlobInModeTwo) {
  DebugSession d;
  ASSERT_NO_FATAL_FAILURE(d.Open());
  ASSERT_NO_FATAL_FAILURE(d.Frame(20, 1));
  auto tags = d.Published(0x80030000u, 20);
  ASSERT_EQ(tags.size(), 23u);
  for (const auto& [id, data] : tags) EXPECT_EQ(data.size(), 4u) << id;
  const aec_core_output_type& o = d.session.instance->core_output;
  EXPECT_EQ(o.frame_id, 20u);
  EXPECT_EQ(At<uint32_t>(tags[d.Tag("devcamdebug_aec_exp_index")].data(), 0), o.exp_index);
  EXPECT_EQ(At<uint32_t>(tags[d.Tag("devcamdebug_aec_linecount")].data(), 0), o.line_count);
  EXPECT_EQ(At<float>(tags[d.Tag("devcamdebug_aec_real_gain")].data(), 0), o.real_gain);
  EXPECT_EQ(At<float>(tags[d.Tag("devcamdebug_aec_lux_idx")].data(), 0), o.lux_idx);
  EXPECT_EQ(At<int32_t>(tags[d.Tag("devcamdebug_aec_target_luma")].data(), 0), static_cast<int32_t>(o.target_luma));
  EXPECT_EQ(At<float>(tags[d.Tag("devcamdebug_aec_subject_motion")].data(), 0), o.motion[2]);
  EXPECT_TRUE(d.Published(0x80040000u, 20).empty());

  // Mode 2: the core's full record in the 5000-byte blob, zero after its 4190 bytes; no developer tags.
  ASSERT_NO_FATAL_FAILURE(d.Frame(21, 2));
  EXPECT_TRUE(d.Published(0x80030000u, 21).empty());
  auto blob = d.Published(0x80040000u, 21);
  ASSERT_EQ(blob.size(), 1u);
  const std::vector<uint8_t>& record = blob[d.blobTag];
  ASSERT_EQ(record.size(), 5000u);
  const _aec_internal_control* core = d.session.instance->core;
  EXPECT_EQ(At<uint32_t>(record.data(), 0), 0xAECF9009u);
  EXPECT_EQ(At<uint32_t>(record.data(), 8), 4190u);
  EXPECT_EQ(At<uint16_t>(record.data(), 46), static_cast<uint16_t>(core->exp_index));
  EXPECT_EQ(At<uint16_t>(record.data(), 72), static_cast<uint16_t>(core->line_count));
  EXPECT_EQ(At<uint32_t>(record.data(), 4176), 21u);  // the statistics frame id
  EXPECT_EQ(std::count(record.begin() + 4190, record.end(), 0), 810);

  // A developer tag the host does not know is left out; the others go.
  std::vector<std::string> known = {"devcamdebug_meta_enable"};
  for (const char* name : CamX::kAecDevCamDebugTagNames) {
    if (std::string(name) != "devcamdebug_aec_lux_idx") known.push_back(name);
  }
  d.session.host.vendorTags().AddSection(DebugSession::kDev, 0x80030000u, known);
  ASSERT_NO_FATAL_FAILURE(d.Frame(22, 1));
  EXPECT_EQ(d.Published(0x80030000u, 22).size(), 22u);
}

TEST(AecDebugPublish, TheCaptureFileReplacesTheBlobBehindItsSwitch) {
  namespace fs = std::filesystem;
  DebugSession d;
  ASSERT_EQ(property_set("persist.camera.fatp.enable", "1"), 0);
  ASSERT_NO_FATAL_FAILURE(d.Open());
  const fs::path folder = fs::path(DumpRoot()) / "data/vendor/camera";
  fs::create_directories(folder);
  EXPECT_EQ(CamX::AecCaptureDebugPath(30), (folder / "AEC_CaptureDebug_30.bin").string());
  fs::remove(folder / "AEC_CaptureDebug_30.bin");
  ASSERT_NO_FATAL_FAILURE(d.Frame(30, 2));
  EXPECT_TRUE(d.Published(0x80040000u, 30).empty());
  auto read = [&](const char* name) {
    std::ifstream in(folder / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string file = read("AEC_CaptureDebug_30.bin");
  ASSERT_EQ(file.size(), 5008u);
  EXPECT_EQ(file.substr(0, 8), "aecDebug");
  EXPECT_EQ(At<uint32_t>(file.data(), 8), 0xAECF9009u);
  EXPECT_EQ(At<uint32_t>(file.data(), 8 + 4176), 30u);
  EXPECT_EQ(fs::status(folder / "AEC_CaptureDebug_30.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A longer file of an earlier run is cut to the new record.
  { std::ofstream(folder / "AEC_CaptureDebug_31.bin") << std::string(6000, 'x'); }
  ASSERT_NO_FATAL_FAILURE(d.Frame(31, 2));
  EXPECT_EQ(read("AEC_CaptureDebug_31.bin").size(), 5008u);
  // A link in the file's place is not followed: its target keeps its bytes and nothing is dumped.
  { std::ofstream(folder / "victim") << "keep"; }
  fs::remove(folder / "AEC_CaptureDebug_32.bin");
  fs::create_symlink(folder / "victim", folder / "AEC_CaptureDebug_32.bin");
  ASSERT_NO_FATAL_FAILURE(d.Frame(32, 2));
  EXPECT_EQ(read("victim"), "keep");
  // Without the folder the dump is skipped quietly.
  fs::remove_all(folder);
  ASSERT_NO_FATAL_FAILURE(d.Frame(33, 2));
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace

namespace {

// The LED calibration of a unit through the plug-in: the tuning names two points of one power level;
// the host enters calibration mode, fires and stops the flash point by point (at the currents of the
// frame record's main-flash setting, which the plug-in forces to the point's) while the scene model
// shows a grey target in the dark lit by that LED of R/G 0.8 and B/G 0.6 at the exposure the plug-in
// forces. The
// validated ratios come out in the frame output; handed back at the next tuning load, they rewrite
// the mix table.
TEST(AecPluginEndToEnd, LedCalibrationOfAGreyTargetAndItsResultsAtTheNextTuningLoad) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  PluginSession session;
  ASSERT_NO_FATAL_FAILURE(session.Open());
  AECCustomData* instance = session.instance;
  _aec_internal_control* core = instance->core;
  core->dfs.enable = 0;

  // The calibration points in the plug-in's tuning, loaded as the shell loads it.
  auto* adapter = reinterpret_cast<aec_tuning_adapter*>(instance->tuning_block + kAecTuningAdapterOffset);
  aec_flash_tuning_adapter& t = adapter->flash;
  t.led_power_size = 1;
  t.led_mix_size = 2;
  t.led_match_table[0][0] = {200, 0, 0.7f, 0.5f, 0, {}};
  t.led_match_table[0][1] = {100, 100, 0.9f, 0.7f, 0, {}};
  t.cal_num = 2;
  t.cal_points[0] = {0, 0};
  t.cal_points[1] = {0, 1};
  const uint32_t index = core->exp_tbl_val / 2;
  t.cal_exp_index[0] = t.cal_exp_index[1] = index;
  t.max_sample_diff = 0.05f;
  t.samples_needed = 3;
  t.frames_per_try = 10;
  auto load = [&] {
    _aec_set_parameter_init init = instance->init_param;
    init.init_aux_word = 1;
    ASSERT_EQ(CamX::AECSendCoreSet(instance, AEC_SET_COPY_CHROMATIX_SENSOR, &init, sizeof(init)), 0);
    ASSERT_EQ(CamX::AECSendCoreSet(instance, AEC_SET_INIT_CHROMATIX_SENSOR, &init, sizeof(init)), 0);
  };
  ASSERT_NO_FATAL_FAILURE(load());
  ASSERT_EQ(core->flash.tuning.cal_num, 2u);

  // The scene: no light of its own; the LED at a point's 200 mA gives green at 40% of full scale at the
  // points' exposure.
  const aec_exposure_entry_t entry = core->exp_table[index];
  const double exposure = entry.gain_q8 / 256.0 * entry.line_count * ClosedLoop::kLineTime;
  synthetic_stats::GridShape shape;
  synthetic_stats::ExposureScene scene;
  scene.uniform_radiance = 0.0f;
  scene.led.radiance_per_current = static_cast<float>(0.4 / exposure / 200.0);
  scene.led.rg = 0.8f;
  scene.led.bg = 0.6f;
  synthetic_stats::ExposureSceneModel model(scene, shape, ClosedLoop::kLineTime, core->history.reflect_delay,
                                            core->gain, core->line_count);
  ASSERT_TRUE(model.valid());
  ClosedLoop loop(session, model);

  // The host's set requests: the calibration switch (type 32) and the sensor flash mode (type 33).
  auto hostSet = [&](uint32_t type, uint32_t value) {
    ChiAlgoListEntry e{&value, sizeof(value), type};
    ChiAlgoList list{&e, 1, 0};
    return session.algo->AECSetParam(session.algo, &list);
  };
  ASSERT_EQ(hostSet(kChiAecSetLedCalibration, 1), 0);
  ASSERT_EQ(core->led_cal.is_calib_mode, 1u);
  ASSERT_NO_FATAL_FAILURE(loop.Frame());  // the first point's setting, the flash still off
  int flashes = 0;
  while (core->led_cal.state != 6 && core->led_cal.state != 7 && flashes < 6) {
    ASSERT_EQ(hostSet(kChiAecSetSensorFlashMode, 2), 0);  // fired
    const uint32_t led1 = At<uint32_t>(loop.record.data(), 1172), led2 = At<uint32_t>(loop.record.data(), 1176);
    const auto& point = t.led_match_table[0][t.cal_points[core->led_cal.cal_index].mix_idx];
    EXPECT_EQ(led1, point.led1_current);
    EXPECT_EQ(led2, point.led2_current);
    model.PublishLed(led1, led2, true);
    ++flashes;
    for (int f = 0; f < 12 && core->led_cal.state != 1 && core->led_cal.state != 6; ++f) {
      ASSERT_NO_FATAL_FAILURE(loop.Frame());
      // Each frame hands the host the point's exposure.
      EXPECT_EQ(core->exp_index, static_cast<int32_t>(index));
    }
    ASSERT_EQ(hostSet(kChiAecSetSensorFlashMode, 0), 0);  // off
    model.PublishLed(0, 0, false);
    ASSERT_NO_FATAL_FAILURE(loop.Frame());
  }
  ASSERT_EQ(core->led_cal.state, 6u);
  EXPECT_EQ(flashes, 2);  // one flash per point
  ASSERT_NO_FATAL_FAILURE(loop.Frame());
  const _aec_led_cal_output_t stored = instance->core_output.led_cal;
  EXPECT_EQ(stored.status, 2u);
  ASSERT_EQ(stored.count, 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(stored.rg[i], 0.8f, 0.01f);
    EXPECT_NEAR(stored.bg[i], 0.6f, 0.01f);
  }
  ASSERT_EQ(hostSet(kChiAecSetLedCalibration, 0), 0);
  EXPECT_EQ(core->led_cal.is_calib_mode, 0u);

  // The next tuning load takes the stored results.
  instance->init_param.led_calibration = const_cast<_aec_led_cal_output_t*>(&stored);
  ASSERT_NO_FATAL_FAILURE(load());
  instance->init_param.led_calibration = nullptr;
  EXPECT_NEAR(core->flash.tuning.led_match_table[0][0].ref_x, stored.rg[0], 1e-6);
  EXPECT_NEAR(core->flash.tuning.led_match_table[0][1].ref_y, stored.bg[1], 1e-6);
  session.Close();
}

// ---- IR illuminator, camera motion and staggered HDR through the host ----

// The host's side of the IR illuminator, the gyro and the staggered-HDR sensor around one closed-loop
// frame: the gyro record of the scene's turn rate goes in before the frame; after it the illuminator
// is driven at the intensity the core output asks for, and in staggered HDR the sensor takes the long
// and short exposures of the core's staggered output with its tone-mapping gamma.
struct SceneHost {
  SceneHost(ClosedLoop& l) : loop(l) {}
  void Frame() {
    if (send_gyro) {
      std::vector<uint8_t> gyro = loop.model.GyroRecord();
      ChiAlgoListEntry e{gyro.data(), static_cast<uint32_t>(gyro.size()), 12};
      ChiAlgoList list{&e, 1, 0};
      ASSERT_EQ(loop.session.algo->AECSetParam(loop.session.algo, &list), 0);
    }
    ASSERT_NO_FATAL_FAILURE(loop.Frame());
    const aec_core_output_type& out = loop.session.instance->core_output;
    ASSERT_TRUE(loop.model.PublishIrIntensity(std::min(100.0f, std::max(0.0f, out.ir_intensity))));
    if (staggered) {
      const aec_svhdr_output_t& o = out.svhdr;
      ASSERT_EQ(o.exp_count, 2u);
      loop.model.Publish(o.gain[1], o.line_count[1]);
      ASSERT_TRUE(loop.model.PublishStaggered(o.gain[1], o.line_count[1], o.gain[0], o.line_count[0],
                                              o.hdr_gtm_gamma))
          << o.gain[1] << " " << o.line_count[1] << " " << o.gain[0] << " " << o.line_count[0] << " "
          << o.hdr_gtm_gamma;
    }
  }
  // Runs until, for twice the reflect delay in a row (the frames an exposure takes to show), the host
  // is told settled with the metered luma inside tolerance and `also` holds; the frames taken, or -1.
  template <typename Also>
  int Settle(int limit, Also also) {
    const int steady = 2 * static_cast<int>(loop.session.instance->core->history.reflect_delay);
    int run = 0;
    for (int f = 1; f <= limit; ++f) {
      Frame();
      if (::testing::Test::HasFatalFailure()) return -1;
      run = loop.settled == 1 && also() && InTolerance() ? run + 1 : 0;
      if (run >= steady) return f;
    }
    return -1;
  }
  bool InTolerance() const {
    const _aec_internal_control* core = loop.session.instance->core;
    return aec_process_is_luma_in_tolerance(core->cur_luma, core->luma_ctrl.comp_target, core->tol_pct,
                                            core->tol_legacy, static_cast<int>(core->tol_by_pct)) == 1;
  }
  ClosedLoop& loop;
  bool send_gyro = false;
  bool staggered = false;
};

// Reloads the session's tuning as the shell loads it (copy and initialisation), after the test has
// placed groups in the plug-in's tuning adapter.
void ReloadTuning(PluginSession& session) {
  _aec_set_parameter_init init = session.instance->init_param;
  ASSERT_EQ(CamX::AECSendCoreSet(session.instance, AEC_SET_COPY_CHROMATIX_SENSOR, &init, sizeof(init)), 0);
  ASSERT_EQ(CamX::AECSendCoreSet(session.instance, AEC_SET_INIT_CHROMATIX_SENSOR, &init, sizeof(init)), 0);
}

// Night and day with an IR illuminator, mode automatic: a dim daylight scene drives the exposure index
// past the day-to-IR index; after the checks the core switches to IR, holds the index at the IR
// take-over index and raises the illuminator until the (now IR-lit) scene meets the target. When
// daylight returns the illuminator goes down to its minimum first, then the index falls; below the
// IR-to-day index, with daylight-coloured regions bright enough, the core switches back to day, the
// illuminator off, and the scene settles by exposure alone.
TEST(AecPluginEndToEnd, InTheDarkTheIrIlluminatorTakesOverAndDaylightHandsBack) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  PluginSession session;
  ASSERT_NO_FATAL_FAILURE(session.Open());
  AECCustomData* instance = session.instance;
  auto* adapter = reinterpret_cast<aec_tuning_adapter*>(instance->tuning_block + kAecTuningAdapterOffset);
  aec_ir_mode_adapter& ir = adapter->ir_mode;
  ir.enable = 1;
  std::fill(std::begin(ir.region_weight), std::end(ir.region_weight), 1.0f);
  std::fill(std::begin(ir.region_luma), std::end(ir.region_luma), 1.0f);
  constexpr int32_t kTakeOver = 300;  // 1.03^300 lines at gain 1: 71 ms x gain 1
  ir.ir_speed = 0.5f;
  ir.ir_level_max = 100;
  ir.ir_level_min = 0;
  ir.intensity_per_level = 1.0f;  // percent per level
  ir.ir_exp_index = kTakeOver;
  ir.ir_exp_index_log = kTakeOver;
  ir.als_enable = 0;
  ir.day2ir_exp_index = kTakeOver - 20;
  ir.ir2day_exp_index = kTakeOver - 40;
  ir.day2ir_check_cnt_thres = 2;
  ir.ir2day_check_cnt_thres = 2;
  ir.check_interval = 1;
  ir.switch_skip_cnt = 1;
  ir.normal_light_cnt_thres = 0.5f;  // half the weight in daylight-coloured regions
  ir.target_thres = 0.5f;            // whose green is above half the target
  ir.gb_ratio_max = 120;             // G/B above 1.2, or G/R above 1.2, or R/B outside 0.7..1.3
  ir.gr_ratio_max = 120;
  ir.rb_ratio_max = 130;
  ir.rb_ratio_min = 70;
  ASSERT_NO_FATAL_FAILURE(ReloadTuning(session));
  _aec_internal_control* core = instance->core;
  core->dfs.enable = 0;
  ASSERT_EQ(core->ir_ctrl.tuning, &core->tuning_copy.ir_mode);
  const int32_t automatic = 2;
  ASSERT_EQ(CamX::AECSendCoreSet(instance, AEC_SET_IR_MODE, &automatic, sizeof(automatic)), 0);
  ASSERT_EQ(core->ir_mode, 2u);
  const int32_t invalid = 7;
  ASSERT_EQ(CamX::AECSendCoreSet(instance, AEC_SET_IR_MODE, &invalid, sizeof(invalid)), 0);
  EXPECT_EQ(core->ir_mode, 2u);  // refused, kept

  // Daylight of a warm colour that alone would need the index well past the take-over index; the
  // illuminator at 60 % meets the target there.
  const aec_exposure_entry_t take_over = core->exp_table[kTakeOver];
  const double exposure = take_over.gain_q8 / 256.0 * take_over.line_count * ClosedLoop::kLineTime;
  const double wanted = 50.0 / 255.0 / exposure;  // radiance about on target at E
  synthetic_stats::GridShape shape;
  synthetic_stats::ExposureScene scene;
  scene.uniform_radiance = static_cast<float>(0.1 * wanted);
  scene.rg = 0.6f;
  scene.bg = 0.5f;
  scene.ir.radiance_at_full = static_cast<float>(0.9 * wanted / 0.6);
  synthetic_stats::ExposureSceneModel model(scene, shape, ClosedLoop::kLineTime, core->history.reflect_delay,
                                            core->gain, core->line_count);
  ASSERT_TRUE(model.valid());
  ClosedLoop loop(session, model);
  SceneHost host(loop);

  int frames = host.Settle(600, [&] { return core->ir_active == 1 && core->ir_level > 0; });
  ASSERT_GT(frames, 0) << "IR never settled: active " << core->ir_active << " index " << core->exp_index
                       << " level " << core->ir_level << " luma " << core->cur_luma;
  for (int f = 0; f < 10; ++f) ASSERT_NO_FATAL_FAILURE(host.Frame());
  EXPECT_TRUE(host.InTolerance()) << core->cur_luma;
  EXPECT_EQ(core->ir_active, 1u);
  EXPECT_EQ(core->exp_index, kTakeOver);
  const int32_t level = static_cast<int32_t>(core->ir_level);
  EXPECT_GT(level, 30);
  EXPECT_LT(level, 90);
  EXPECT_EQ(instance->core_output.ir_intensity, static_cast<float>(level));
  EXPECT_GT(model.ir_share(), 0.8);  // the scene is lit by the illuminator

  // Daylight returns, 100 times brighter.
  model.StepBrightness(model.frame() + 1, 100.0);
  bool level_first = true;
  frames = 0;
  while (core->ir_active == 1 && frames < 600) {
    ASSERT_NO_FATAL_FAILURE(host.Frame());
    ++frames;
    // The index leaves the take-over index only once the illuminator is at its minimum.
    if (core->exp_index < kTakeOver && core->ir_active == 1) level_first &= core->ir_level == 0;
  }
  ASSERT_EQ(core->ir_active, 0u) << "never back to day: index " << core->exp_index;
  EXPECT_TRUE(level_first);
  EXPECT_EQ(core->ir_level, 0u);
  EXPECT_EQ(core->ir_intensity, 0.0f);
  EXPECT_LE(core->exp_index, kTakeOver - 40);
  ASSERT_GT(host.Settle(400, [] { return true; }), 0) << "day never settled, luma " << core->cur_luma;
  EXPECT_EQ(core->ir_active, 0u);
  EXPECT_EQ(model.ir_share(), 0.0);
  session.Close();
}

// A camera turning in a dim scene: the gyro records the host hands on shorten the exposure time and
// raise the gain by the motion factor (the image's exposure, and so its luma, stays); once the camera
// is still again the factor falls back slowly and the exposure time returns.
TEST(AecPluginEndToEnd, ATurningCameraTradesExposureTimeForGainUntilItIsStill) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  PluginSession session;
  ASSERT_NO_FATAL_FAILURE(session.Open());
  _aec_internal_control* core = session.instance->core;
  core->dfs.enable = 0;
  ASSERT_EQ(core->motion_comp.enable, 1u);
  ASSERT_NE(core->motion_tuning.enable, 0u);
  synthetic_stats::GridShape shape;
  synthetic_stats::ExposureScene scene;
  scene.uniform_radiance = 0.5f;  // about 400 ms x gain 1 on target: a lux index of the full factor
  synthetic_stats::ExposureSceneModel model(scene, shape, ClosedLoop::kLineTime, core->history.reflect_delay,
                                            core->gain, core->line_count);
  ASSERT_TRUE(model.valid());
  ClosedLoop loop(session, model);
  SceneHost host(loop);
  host.send_gyro = true;
  ASSERT_GT(host.Settle(400, [] { return true; }), 0) << "still camera never settled, luma " << core->cur_luma;
  for (int f = 0; f < 5; ++f) ASSERT_NO_FATAL_FAILURE(host.Frame());
  ASSERT_GE(core->lux_idx, 346.0f);
  EXPECT_EQ(core->motion_comp.tf_etto, 1.0f);
  const double still_time = loop.exposure_time;
  const double still_exposure = loop.Exposure();

  ASSERT_TRUE(model.SetCameraMotion(0.4f, 0.2f, 0.0f));  // 0.2 (rad/s)^2: the full factor 2.5
  for (int f = 0; f < 10; ++f) ASSERT_NO_FATAL_FAILURE(host.Frame());
  EXPECT_NEAR(core->gyro.angular_velocity[0], 0.4f, 1e-6f);
  EXPECT_NEAR(core->motion_comp.tf_etto, 2.5f, 0.01f);
  EXPECT_NEAR(loop.exposure_time / still_time, 1.0 / 2.5, 0.05);
  EXPECT_NEAR(loop.Exposure() / still_exposure, 1.0, 0.05);
  EXPECT_TRUE(host.InTolerance()) << core->cur_luma;

  ASSERT_TRUE(model.SetCameraMotion(0.0f, 0.0f, 0.0f));
  ASSERT_NO_FATAL_FAILURE(host.Frame());
  const float after_one = core->motion_comp.tf_etto;
  EXPECT_NEAR(after_one, 2.5f - 0.025f * 1.5f, 0.01f);  // 2.5 % of the gap a frame
  for (int f = 0; f < 250; ++f) ASSERT_NO_FATAL_FAILURE(host.Frame());
  EXPECT_LT(core->motion_comp.tf_etto, 1.01f);
  EXPECT_NEAR(loop.exposure_time / still_time, 1.0, 0.05);
  EXPECT_NEAR(loop.Exposure() / still_exposure, 1.0, 0.05);
  session.Close();
}

// Staggered HDR of a half-dark, half-bright scene through the host: the sensor takes the core's long
// and short exposures and merges them; the core measures the scene's contrast from the merged frame's
// histograms and moves the exposure ratio (and the tone-mapping gamma with it) from the tuning's first
// ratio to the contrast, within the dead band, while the merged luma settles on the target.
TEST(AecPluginEndToEnd, StaggeredHdrConvergesTheExposureRatioToTheSceneContrast) {
  for (const float contrast : {3.0f, 6.0f, 12.0f}) {
    SCOPED_TRACE(contrast);
    aec_testing::ScopedPropertyRoot properties;
    ASSERT_TRUE(properties.ok());
    PluginSession session;
    ASSERT_NO_FATAL_FAILURE(session.Open());
    AECCustomData* instance = session.instance;
    auto* adapter = reinterpret_cast<aec_tuning_adapter*>(instance->tuning_block + kAecTuningAdapterOffset);
    aec_shdr_mode_adapter& t = adapter->shdr_mode;
    t.enable = 1;
    t.lut_count = 5;
    t.lut[0] = {16.0f, 0.45f, 1.1f, 0.9f, 0, 255};
    t.lut[1] = {8.0f, 0.5f, 1.1f, 0.9f, 0, 255};
    t.lut[2] = {4.0f, 0.6f, 1.1f, 0.9f, 0, 255};
    t.lut[3] = {2.0f, 0.8f, 1.1f, 0.9f, 0, 255};
    t.lut[4] = {1.0f, 0.95f, 1.1f, 0.9f, 0, 255};
    t.lux_count = 1;
    t.lux_table[0] = {0, 1.0f, 16.0f, 1.0f};
    t.ratio_filter = 0.5f;
    t.gamma_filter = 0.5f;
    t.gamma_applied = 0;  // the core linearises the tone-mapped histograms
    const uint32_t staggered = 3;
    ASSERT_EQ(CamX::AECSendCoreSet(instance, AEC_SET_SNAPSHOT_HDR, &staggered, sizeof(staggered)), 0);
    ASSERT_NO_FATAL_FAILURE(ReloadTuning(session));
    _aec_internal_control* core = instance->core;
    ASSERT_EQ(core->svhdr_ctrl.svhdr_enable, 1u);
    ASSERT_EQ(core->svhdr_ctrl.hdr_exposure_ratio, 16.0f);
    core->dfs.enable = 0;
    // The sensor's staggered limits (the host's sensor information carries none).
    core->svhdr_min_line_count = 1;
    core->svhdr_max_line_count = 30000;
    core->sensor.svhdr_limit_c = 0;

    synthetic_stats::GridShape shape;
    synthetic_stats::ExposureScene scene;
    scene.radiance.assign(16 * 16, 1.0f);
    for (int y = 0; y < 16; ++y) {
      for (int x = 8; x < 16; ++x) scene.radiance[y * 16 + x] = contrast;
    }
    synthetic_stats::ExposureSceneModel model(scene, shape, ClosedLoop::kLineTime, core->history.reflect_delay,
                                              core->gain, core->line_count);
    ASSERT_TRUE(model.valid());
    model.SetStaggeredHdr(true);
    ClosedLoop loop(session, model);
    loop.staggered_histograms = true;
    SceneHost host(loop);
    host.staggered = true;
    const aec_algo_svhdr_ctrl_t& sv = core->svhdr_ctrl;
    const int frames = host.Settle(600, [&] {
      return sv.converging_flag == 0 && std::fabs(sv.hdr_exposure_ratio / contrast - 1.0f) < 0.12f;
    });
    ASSERT_GT(frames, 0) << "ratio " << sv.hdr_exposure_ratio << " coarse " << sv.coarse_exp_ratio << " luma "
                         << core->cur_luma;
    for (int f = 0; f < 10; ++f) ASSERT_NO_FATAL_FAILURE(host.Frame());
    EXPECT_NEAR(sv.hdr_exposure_ratio / contrast, 1.0f, 0.12f);
    EXPECT_NEAR(sv.coarse_exp_ratio / contrast, 1.0f, 0.05f);
    EXPECT_TRUE(host.InTolerance()) << core->cur_luma;
    // The gamma follows the LUT between the entries around the ratio.
    const float low_gamma = contrast > 8.0f ? 0.45f : contrast > 4.0f ? 0.5f : 0.6f;
    const float high_gamma = contrast > 8.0f ? 0.5f : contrast > 4.0f ? 0.6f : 0.8f;
    EXPECT_GE(sv.hdr_gtm_gamma, low_gamma - 0.02f);
    EXPECT_LE(sv.hdr_gtm_gamma, high_gamma + 0.02f);
    // The sensor's pair keeps the ratio, and the short exposure leaves the bright half unclipped.
    const aec_svhdr_output_t& o = instance->core_output.svhdr;
    EXPECT_NEAR(static_cast<double>(o.line_count[1]) / o.line_count[0], sv.hdr_exposure_ratio,
                0.02 * sv.hdr_exposure_ratio + 1.0 / o.line_count[0] * sv.hdr_exposure_ratio);
    EXPECT_NEAR(model.exposure() / model.short_exposure(), sv.hdr_exposure_ratio, 0.05 * sv.hdr_exposure_ratio);
    EXPECT_LT(model.short_exposure() * contrast, 1.0);
    session.Close();
  }
}

}  // namespace

namespace {

// The scene model's LED: its light reaches the statistics `reflect_delay` frames after the host fires
// it, in proportion to the current, falling off with the square of the depth, in its own colour, and
// the main flash gives its flux ratio times the pre-flash's light per unit of current.
TEST(ExposureSceneLed, TheLedLightsThePatchesByCurrentDepthAndColour) {
  synthetic_stats::ExposureScene scene;
  scene.uniform_radiance = 1.0f;  // 0.1 of full scale at 0.1 s
  scene.led.radiance_per_current = 0.001f;
  scene.led.main_flux_ratio = 3.0f;
  scene.led.rg = 0.5f;
  scene.led.bg = 2.0f;
  scene.led.depth.assign(256, 1.0f);
  scene.led.depth[0] = 2.0f;  // the top-left patch, twice as far
  synthetic_stats::ExposureSceneModel model(scene, synthetic_stats::GridShape{}, 1e-5, 2, 1.0f, 10000);
  ASSERT_TRUE(model.valid());
  model.NextFrame();
  model.PublishLed(60, 40, false);
  model.NextFrame();
  EXPECT_EQ(model.led_current(), 0u);
  EXPECT_EQ(model.hdr_luma()[1], 26u);  // 0.1 x 255
  model.NextFrame();
  EXPECT_EQ(model.led_current(), 100u);
  // 100 x 0.001 x 0.1 s = 0.01 more; a quarter of it on the far patch.
  EXPECT_EQ(model.hdr_luma()[1], 28u);
  EXPECT_EQ(model.hdr_luma()[0], 26u);
  double r = 0.0, g = 0.0, b = 0.0;
  model.MeanLevels(&r, &g, &b);
  const double near_share = 1.0 - 12.0 / 3072.0;  // the far patch covers 4 x 3 of the 64 x 48 regions
  EXPECT_NEAR(g, near_share * 0.11 + (1.0 - near_share) * 0.1025, 1e-6);
  EXPECT_NEAR(r / g, (0.1 + 0.01 * 0.5) / 0.11, 1e-3);  // ambient grey, LED light of R/G 0.5
  EXPECT_NEAR(b / g, (0.1 + 0.01 * 2.0) / 0.11, 1e-3);
  // The main flash: three times the light per unit of current.
  model.PublishLed(60, 40, true);
  model.NextFrame();
  model.NextFrame();
  EXPECT_TRUE(model.led_main_flash());
  EXPECT_EQ(model.hdr_luma()[1], 33u);  // 0.13 x 255
  // An LED description that does not fit the scene is refused.
  scene.led.depth.resize(255);
  EXPECT_FALSE(synthetic_stats::ExposureSceneModel(scene, synthetic_stats::GridShape{}, 1e-5, 2, 1.0f, 1).valid());
  scene.led.depth.assign(256, 0.0f);
  EXPECT_FALSE(synthetic_stats::ExposureSceneModel(scene, synthetic_stats::GridShape{}, 1e-5, 2, 1.0f, 1).valid());
  scene.led.depth.clear();
  scene.led.main_flux_ratio = -1.0f;
  EXPECT_FALSE(synthetic_stats::ExposureSceneModel(scene, synthetic_stats::GridShape{}, 1e-5, 2, 1.0f, 1).valid());
}

// The camera host's side of a flash snapshot, closed through the scene model: each preview frame the
// host hands the plug-in the scene model's statistics (with the flash mode and the white-balance gains
// as set requests), publishes the exposure of the first exposure set back to the model and fires the
// LED while the frame control reports the pre-flash (LED state 1), at the pre-flash currents of the
// frame record's dual-LED settings.
struct FlashHost {
  FlashHost(PluginSession& s, synthetic_stats::ExposureSceneModel& m) : session(s), model(m) {}
  void Frame() {
    uint32_t flash_mode = led_mode;
    uint32_t awb[11] = {};
    const float gains[3] = {2.0f, 1.0f, 1.6f};  // R, G, B: the ambient point G/R 0.5, G/B 0.625
    for (int c = 0; c < 3; ++c) std::memcpy(&awb[1 + c], &gains[c], 4);
    awb[4] = 3000;
    ChiAlgoListEntry sets[] = {{&flash_mode, 4, 8}, {awb, sizeof(awb), 11}};
    ChiAlgoList list{sets, 2, 0};
    ASSERT_EQ(session.algo->AECSetParam(session.algo, &list), 0);

    StatsBayerGrid grid = model.NextFrame();
    ChiAlgoListEntry in[] = {{&request, 8, 0}, {&grid, sizeof(grid), 1}, {session.host.Handle(0), 8, 6}};
    ChiAlgoList inputs{in, 3, 0};
    info.assign(kChiAecFrameInfoBytes, 0);
    uint8_t control[kChiAecFrameControlBytes] = {};
    ChiAecExposureSetEntry entries[3] = {};
    ChiAecExposureSets exposures{entries, 3, 32, 0, 0};
    ChiAlgoOutputEntry out[] = {{info.data(), kChiAecFrameInfoBytes, 0, kChiAecOutputFrameInfo, 0},
                                {control, sizeof(control), 0, kChiAecOutputFrameControl, 0},
                                {published_currents, sizeof(published_currents), 0, kChiAecOutputLEDCurrents, 0},
                                {&exposures, sizeof(exposures), 0, kChiAecOutputExposureSets, 0}};
    ChiAlgoOutputList outputs{out, 4, 0};
    ASSERT_EQ(session.algo->AECProcess(session.algo, &inputs, &outputs), 0);
    ++request;
    ASSERT_EQ(exposures.count, 3u);
    exposure_time = static_cast<double>(entries[0].exposureTimeNs) * 1e-9;
    gain = entries[0].linearGain;
    led_state = At<uint32_t>(control, 0);
    led_needed = At<uint32_t>(info.data(), 16);
    model.Publish(gain, static_cast<uint32_t>(std::llround(exposure_time / line_time)));
    if (led_state == 1) {
      model.PublishLed(At<uint32_t>(info.data(), 1144), At<uint32_t>(info.data(), 1148), false);
    } else {
      model.PublishLed(0, 0, false);
    }
  }
  // The host's operation mode (set type 0): 2 prepares the snapshot with an LED estimation, 1 returns
  // to preview and resets the LED estimation after a flash capture.
  void OperationMode(uint32_t mode) {
    ChiAlgoListEntry set{&mode, 4, 0};
    ChiAlgoList list{&set, 1, 0};
    ASSERT_EQ(session.algo->AECSetParam(session.algo, &list), 0);
  }
  // The snapshot get (type 1) of query type `type`: the frame control, exposure sets and LED currents.
  void SnapshotQuery(uint32_t type) {
    ChiAecSnapshotQuery request_record{type, 0, 0};
    ChiAlgoGetInput input{1, 0, &request_record};
    ChiAecExposureSetEntry entries[3] = {};
    ChiAecExposureSets exposures{entries, 3, 32, 0, 0};
    ChiAlgoOutputEntry out[] = {{snap_control, sizeof(snap_control), 0, kChiAecGetOutputFrameControl, 0},
                                {&exposures, sizeof(exposures), 0, kChiAecGetOutputExposureSets, 0},
                                {snap_currents, sizeof(snap_currents), 0, kChiAecGetOutputLEDCurrents, 0}};
    ChiAlgoGetParam query{1, 0, &input, 1, 0, out, 3, 0};
    ASSERT_EQ(session.algo->AECGetParam(session.algo, &query), 0);
    ASSERT_EQ(exposures.count, 3u);
    snap_time = static_cast<double>(entries[0].exposureTimeNs) * 1e-9;
    snap_gain = entries[0].linearGain;
    snap_drc = entries[0].sensitivity > 0.0f ? entries[2].sensitivity / entries[0].sensitivity : 1.0f;
  }
  PluginSession& session;
  synthetic_stats::ExposureSceneModel& model;
  double line_time = 0.0;
  uint32_t led_mode = 1;  // auto
  uint64_t request = 1;
  std::vector<uint8_t> info;
  uint32_t published_currents[2] = {};
  double exposure_time = 0.0;
  float gain = 0.0f;
  uint32_t led_state = 0;
  uint32_t led_needed = 0;
  uint8_t snap_control[kChiAecFrameControlBytes] = {};
  uint32_t snap_currents[2] = {};
  double snap_time = 0.0;
  float snap_gain = 0.0f;
  float snap_drc = 1.0f;
};

// A flash snapshot of a dark scene with the flash on auto: the plug-in reports the LED needed; the host
// prepares the snapshot, fires the pre-flash while the plug-in asks for it, and after the estimation asks
// for the flash snapshot's exposure. Captured with the main-flash LED, the scene model's luma of the
// snapshot meets the estimation's target; the main-flash currents stay within the budget; back in
// preview the exposure of before the pre-flash is restored.
TEST(AecPluginEndToEnd, FlashSnapshotOfADarkSceneWithTheFlashOnAuto) {
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  PluginSession session;
  ASSERT_NO_FATAL_FAILURE(session.Open());
  AECCustomData* instance = session.instance;
  _aec_internal_control* core = instance->core;
  core->dfs.enable = 0;

  // The sensor at a line time that matches its frame length at 30 fps (1000 clocks at 90 MHz, 3000
  // lines), as the snapshot exposure converts preview lines to time by the frame rate.
  constexpr double kLineTime = 1000.0 / 90e6;
  StatsSensorInfo sensor{};
  sensor.fps = sensor.maxFps = 30 * 256;
  sensor.linesPerFrame = sensor.maxLineCount = 3000;
  sensor.maxGain = 16.0f;
  sensor.pixelClock = 90000000;
  sensor.pixelClockPerLine = 1000;
  sensor.binning = 1;
  sensor.previewWidth = 1920;
  sensor.previewHeight = 1080;
  ChiAlgoListEntry sensorSet{&sensor, sizeof(sensor), 17};
  ChiAlgoList sensorList{&sensorSet, 1, 0};
  ASSERT_EQ(session.algo->AECSetParam(session.algo, &sensorList), 0);

  // The generated flash tuning: LED needed from lux index 380 (no longer below 360), the flash following
  // that decision, six power levels of sixteen mixes of two LEDs, fluxes from the mix tables.
  const aec_flash_tuning_adapter& t = core->flash.tuning;
  ASSERT_EQ(t.led_high_lux_idx, 380u);
  ASSERT_EQ(t.dual_led_enable, 1u);
  ASSERT_EQ(t.led_power_size, kAecLedTables);
  ASSERT_EQ(t.use_tuned_flux, 0u);
  ASSERT_EQ(core->flash.max_current, 1000u);

  // A dark room: a subject in the middle, nearer to the LED than the walls around it. The LED gives light
  // in proportion to its current; per unit of current the main flash gives what the tuning's fluxes say
  // of the main-flash setting against the pre-flash one (the main setting lies a third of the way from
  // power level 3 to 4 at the 1000 mA budget).
  auto flux_per_current = [](const LED_mix_adapter& e) {
    return e.flux / static_cast<float>(e.led1_current + e.led2_current);
  };
  const LED_mix_adapter& pre_entry = t.led_match_table[0][0];
  LED_mix_adapter main_entry = t.led_match_table[3][0];
  main_entry.flux = main_entry.flux + (t.led_match_table[4][0].flux - main_entry.flux) / 3.0f;
  main_entry.led1_current = 1000;
  main_entry.led2_current = 0;
  synthetic_stats::GridShape shape;
  synthetic_stats::ExposureScene scene;
  scene.uniform_radiance = 0.05f;
  scene.rg = 0.6f;  // warm ambient light
  scene.bg = 0.4f;
  scene.led.radiance_per_current = 2.0e-4f;
  scene.led.main_flux_ratio = flux_per_current(main_entry) / flux_per_current(pre_entry);
  scene.led.rg = 0.9f;
  scene.led.bg = 0.8f;
  const size_t patches = static_cast<size_t>(scene.horizontal) * scene.vertical;
  scene.led.depth.assign(patches, 1.4f);
  for (int y = 5; y < 11; ++y) {
    for (int x = 5; x < 11; ++x) scene.led.depth[static_cast<size_t>(y) * scene.horizontal + x] = 1.0f;
  }
  synthetic_stats::ExposureSceneModel model(scene, shape, kLineTime, core->history.reflect_delay, core->gain,
                                            core->line_count);
  ASSERT_TRUE(model.valid());
  FlashHost host(session, model);
  host.line_time = kLineTime;
  // The luma of the model's last frame as the core meters a frame of even regions.
  auto model_luma = [&] {
    double r = 0.0, g = 0.0, b = 0.0;
    model.MeanLevels(&r, &g, &b);
    return 255.0 * (core->luma_weights.r * r + core->luma_weights.g * g + core->luma_weights.b * b);
  };

  // Preview with the flash on auto: the exposure converges near the table's end and the LED is needed.
  for (int f = 0; f < 120; ++f) ASSERT_NO_FATAL_FAILURE(host.Frame());
  ASSERT_GE(core->lux_idx, 380.0f);
  EXPECT_EQ(host.led_needed, 1u);
  EXPECT_EQ(At<uint32_t>(host.info.data(), 24), 1u);  // flash needed
  EXPECT_EQ(host.led_state, 0u);
  const double preview_time = host.exposure_time;
  const float preview_gain = host.gain;
  const int32_t preview_index = core->exp_index;

  // Prepare snapshot: the next frame stores the LED-off measurement and starts the pre-flash, which the
  // plug-in asks for until its estimation is stored.
  ASSERT_NO_FATAL_FAILURE(host.OperationMode(2));
  int preflash_frames = 0;
  for (int f = 0; f < 60 && (preflash_frames == 0 || host.led_state == 1); ++f) {
    ASSERT_NO_FATAL_FAILURE(host.Frame());
    if (host.led_state != 1) continue;
    ++preflash_frames;
    // The published currents are the tuning's pre-flash currents, and so is the estimation's pre-flash
    // setting the host fires.
    EXPECT_EQ(host.published_currents[0], pre_entry.led1_current);
    EXPECT_EQ(host.published_currents[1], pre_entry.led2_current);
    EXPECT_EQ(At<uint32_t>(host.info.data(), 1144), pre_entry.led1_current);
    EXPECT_EQ(At<uint32_t>(host.info.data(), 1148), pre_entry.led2_current);
    EXPECT_EQ(At<uint32_t>(host.info.data(), 24), 1u);
  }
  ASSERT_GT(preflash_frames, 0);
  ASSERT_EQ(host.led_state, 0u);
  ASSERT_EQ(core->flash.est_valid, 1u);
  EXPECT_GT(core->flash.luma_on, core->flash.luma_off * 1.2f);  // the estimation saw the pre-flash
  EXPECT_NEAR(core->flash.flux_ratio, scene.led.main_flux_ratio * 1000.0f / 150.0f, 1e-3f);
  EXPECT_LT(core->flash.flash_exp_index, preview_index);

  // The main-flash setting of the frame record: within the 1000 mA budget, above the pre-flash.
  const uint32_t main1 = At<uint32_t>(host.info.data(), 1172);
  const uint32_t main2 = At<uint32_t>(host.info.data(), 1176);
  EXPECT_LE(main1 + main2, core->flash.max_current);
  EXPECT_GT(main1 + main2, 150u);
  EXPECT_LE(main1, core->flash.max_current);
  EXPECT_LE(main2, core->flash.max_current);

  // The flash snapshot's exposure: the frame control asks for the main flash.
  ASSERT_NO_FATAL_FAILURE(host.SnapshotQuery(1));
  EXPECT_EQ(At<uint32_t>(host.snap_control, 0), 2u);
  EXPECT_NEAR(host.snap_gain * host.snap_time,
              core->exp_table[core->flash.flash_exp_index].gain_q8 / 256.0 *
                  core->exp_table[core->flash.flash_exp_index].line_count * kLineTime,
              1e-3 * host.snap_gain * host.snap_time);
  // The capture, with the main flash at the estimation's currents; the host hands its statistics over
  // like a preview frame's: the luma metered of it meets the flash target.
  model.Publish(host.snap_gain * host.snap_drc, static_cast<uint32_t>(std::llround(host.snap_time / kLineTime)));
  model.PublishLed(main1, main2, true);
  for (uint32_t f = 0; f < core->history.reflect_delay; ++f) ASSERT_NO_FATAL_FAILURE(host.Frame());
  ASSERT_EQ(model.led_current(), main1 + main2);
  ASSERT_TRUE(model.led_main_flash());
  EXPECT_NEAR(core->cur_luma, core->flash.final_target, core->tol_pct * core->flash.final_target)
      << "flash target " << core->flash.final_target << ", mean luma " << model_luma();

  // Back in preview: the LED estimation is reset and the exposure of before the pre-flash restored.
  ASSERT_NO_FATAL_FAILURE(host.OperationMode(1));
  EXPECT_EQ(core->flash.est_valid, 0u);
  EXPECT_EQ(core->exp_index, preview_index);
  ASSERT_NO_FATAL_FAILURE(host.Frame());
  EXPECT_EQ(host.led_state, 0u);
  EXPECT_NEAR(host.exposure_time, preview_time, 1e-6);
  EXPECT_EQ(host.gain, preview_gain);
  session.Close();
}

}  // namespace
