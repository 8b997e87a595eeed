// Dual-LED and dual-camera calibration files, and the dual-LED calibration data collection.
#include "camera/stats/awb/awb_calibration_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "camera/stats/awb/algorithm/awb_dual_led_calibration.h"
#include "camera/stats/awb/awb_core_test_support.h"
#include "camera/stats/awb/awb_test_log.h"
#include "camera/stats/awb/awb_test_root.h"
#include "platform/properties/properties.h"

#include "platform/temp_folder.h"
namespace awb_testing {
namespace {

// Checks the calibration files through real files under a temporary root, and the collection of
// dual-LED data through frames fed to an instance. The file tests write bytes or text, call the
// load or save function, then compare the record and the captured log lines. The collection tests
// set grey-world ratios and the LED state, run the collector once a frame and watch the sample
// buffer, the current step and its result. Taking the log also empties it, so each check sees only
// the lines logged since the last take.
const std::string& TestRoot() {
  // The static keeps one root for the whole run, so the file tests share it and SetUp has to clear
  // what an earlier test left.
  static const std::string root = MakeTestRoot(platform_testing::TempPath("awb_calibration_test.XXXXXX").c_str());
  return root;
}
// Initialising this global creates the root along with the file's other globals, ahead of the
// tests; SetUp then asserts that it worked.
const bool kRootSet = !TestRoot().empty();

std::string Under(const char* path) { return TestRoot() + path; }


// The floats are copied in the machine's own byte order, the same way the parser copies them back
// out.
std::vector<uint8_t> FileBytes(const std::vector<float>& values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}
// Drops the last byte, so the final ratio is cut short. The input must not be empty, as pop_back
// on an empty vector is undefined.
std::vector<uint8_t> Torn(std::vector<uint8_t> bytes) {
  bytes.pop_back();
  return bytes;
}

class CalibrationFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kRootSet);
    // Both trees are removed and made again, so a calibration file from one test cannot satisfy
    // the next.
    std::filesystem::remove_all(TestRoot() + "/data");
    std::filesystem::remove_all(TestRoot() + "/persist");
    std::filesystem::create_directories(Under("/data/vendor/camera"));
    std::filesystem::create_directories(Under("/persist/camera"));
    std::filesystem::create_directories(TestRoot() + "/property");
    // The loader takes the feature as off when the property is not set, so the tests have to
    // switch it on.
    property_set("persist.camera.ledcalib.enabled", "true");
    InstallAwbLogCapture();
  }
  // Removing the log function keeps later tests from logging into this test's capture.
  void TearDown() override { g_awbLogFunction = nullptr; }
  void WriteLedFile(const std::vector<uint8_t>& bytes) {
    std::ofstream(Under(kAwbDualLedCalibrationPath), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> ReadLedFile() {
    std::ifstream in(Under(kAwbDualLedCalibrationPath), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // A record whose results hold garbage, so that the clearing shows.
  static awb_dual_led_calibaration Dirty() {
    awb_dual_led_calibaration r{};
    for (auto& p : r.point) p = {1, 9.0f, 9.0f};
    return r;
  }
};

TEST_F(CalibrationFileTest, DualLedLoadTakesTheStepsBeforeTheFirstShortOrRefusedOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Also the index of the step that fails, as loading stops there; 3 means that no step failed.
    int done;              // steps 0 .. done-1 are done
    const char* error;     // the one error line, or null
  };
  // The torn case has 11 bytes: step 0 needs 8 and loads, step 1 needs 16 and stops the load. In
  // the not finite case step 2 holds good values but is still not taken, because step 1 ended the
  // load.
  const std::vector<Case> cases = {
      {"whole", FileBytes({0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f}), 3, nullptr},
      {"16 bytes", FileBytes({0.5f, 0.6f, 0.7f, 0.8f}), 2, "Error reading from the dual LED calibration file!"},
      {"torn step", Torn(FileBytes({0.5f, 0.6f, 0.7f})), 1, "Error reading from the dual LED calibration file!"},
      {"not finite", FileBytes({0.5f, 0.6f, nan, 0.8f, 0.9f, 1.0f}), 1,
       "Invalid value in the dual LED calibration file: step 1 (nan, 0.800000)"},
      {"out of range", FileBytes({0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 100.0f}), 2,
       "Invalid value in the dual LED calibration file: step 2 (0.900000, 100.000000)"},
      {"negative", FileBytes({-0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f}), 0,
       "Invalid value in the dual LED calibration file: step 0 (-0.500000, 0.600000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLedFile(c.bytes);
    awb_dual_led_calibaration r = Dirty();
    awb_interface_load_dual_led_calibration(&r);
    const auto lines = TakeAwbLog();
    EXPECT_TRUE(Logged(lines, "Found dual LED calibration data file. Loading..."));
    // Dirty() marks the three steps valid, so a 0 here proves that the load cleared the flag and
    // did not just skip the step.
    for (int s = 0; s < 3; ++s) EXPECT_EQ(r.point[s].valid, s < c.done ? 1u : 0u) << "step " << s;
    if (c.done > 0) {
      EXPECT_FLOAT_EQ(r.point[0].rg, 0.5f);
    }
    if (c.done > 1) {
      EXPECT_FLOAT_EQ(r.point[1].bg, 0.8f);
    }
    // The parser returns at its first bad step, so even a file with several missing steps logs a
    // single error.
    EXPECT_EQ(ErrorLines(lines), c.error != nullptr ? 1 : 0);
    if (c.error != nullptr) {
      EXPECT_TRUE(Logged(lines, c.error));
    }
  }
}

TEST_F(CalibrationFileTest, DualLedLoadClearsTheResultsWithoutTheFeatureOrTheFile) {
  WriteLedFile(FileBytes({0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f}));
  // A good file is in place, so only the property can keep the results from loading.
  property_set("persist.camera.ledcalib.enabled", "false");
  awb_dual_led_calibaration r = Dirty();
  awb_interface_load_dual_led_calibration(&r);
  auto lines = TakeAwbLog();
  EXPECT_TRUE(Logged(lines, "Dual LED calibration feature is disabled"));
  EXPECT_FALSE(Logged(lines, "Found dual LED calibration data file. Loading..."));
  for (const auto& p : r.point) EXPECT_EQ(p.valid, 0u);
  // The value was 9.0 before the call, so this shows that the ratios are cleared along with the
  // flags.
  EXPECT_EQ(r.point[2].rg, 0.0f);

  property_set("persist.camera.ledcalib.enabled", "true");
  std::filesystem::remove(Under(kAwbDualLedCalibrationPath));
  r = Dirty();
  awb_interface_load_dual_led_calibration(&r);
  lines = TakeAwbLog();
  EXPECT_TRUE(Logged(lines, "Could not find the dual LED calibration data file."));
  for (const auto& p : r.point) EXPECT_EQ(p.valid, 0u);
}

// The checks build on each other: the two refused saves must leave no file, so that the third can
// show that it created one.
TEST_F(CalibrationFileTest, DualLedSaveWritesOnlyACompleteChangedRecordThroughATemporaryFile) {
  awb_dual_led_calibaration r{};
  r.dual_led_calib_mode = 1;
  r.point[0] = {1, 0.5f, 0.6f};
  r.point[1] = {1, 0.7f, 0.8f};
  awb_interface_save_dual_led_calibration(&r);  // two steps done
  EXPECT_FALSE(std::filesystem::exists(Under(kAwbDualLedCalibrationPath)));

  r.point[2] = {1, 0.9f, 1.0f};
  r.dual_led_calib_mode = 0;
  awb_interface_save_dual_led_calibration(&r);  // calibration mode off
  EXPECT_FALSE(std::filesystem::exists(Under(kAwbDualLedCalibrationPath)));

  r.dual_led_calib_mode = 1;
  awb_interface_save_dual_led_calibration(&r);
  EXPECT_EQ(ReadLedFile(), FileBytes({0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f}));
  // The temporary file is renamed onto the final path, so after a good save it no longer exists
  // under its own name.
  EXPECT_FALSE(std::filesystem::exists(Under("/data/vendor/camera/dual_led_calibration.tmp")));
  EXPECT_TRUE(Logged(TakeAwbLog(), "Saving the dual LED calibration data file..."));

  // The same record again: nothing is written.
  awb_interface_save_dual_led_calibration(&r);
  // The save returns after comparing the stored bytes, before its first log line. The log was
  // emptied by the check above, so an empty log means that the write was not started.
  EXPECT_TRUE(TakeAwbLog().empty());
  // A changed one replaces the file, and loads back.
  r.point[1].bg = 0.85f;
  awb_interface_save_dual_led_calibration(&r);
  // This record starts zeroed, so the 0.85 can only have come from the file.
  awb_dual_led_calibaration back{};
  awb_interface_load_dual_led_calibration(&back);
  EXPECT_FLOAT_EQ(back.point[1].bg, 0.85f);
  EXPECT_EQ(back.point[2].valid, 1u);

  // An unwritable place: one error line, nothing left behind.
  std::filesystem::remove_all(Under("/data/vendor/camera"));
  // Empties the log of the save and load above, so that the error count below covers only the
  // failing save.
  TakeAwbLog();
  // With the folder gone the read of the stored file fails, which counts as changed content, and
  // then the temporary file cannot be opened.
  awb_interface_save_dual_led_calibration(&r);
  const auto lines = TakeAwbLog();
  EXPECT_EQ(ErrorLines(lines), 1);
  EXPECT_TRUE(Logged(lines, "Could not open to the dual LED calibration data file to save the data."));
}

// Builds one line for each value, in the order the parser expects. Fewer than twelve values give a
// short file; more than twelve would read past the keys.
std::string DualcamText(const std::vector<std::string>& values) {
  static const char* kKeys[12] = {"wfov 3100K r_g", "wfov 3100K b_g", "wfov 3100K gr_gb", "nfov 3100K r_g",
                                  "nfov 3100K b_g", "nfov 3100K gr_gb", "wfov 5100K r_g", "wfov 5100K b_g",
                                  "wfov 5100K gr_gb", "nfov 5100K r_g", "nfov 5100K b_g", "nfov 5100K gr_gb"};
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) text += std::string(kKeys[i]) + " " + values[i] + "\n";
  return text;
}
// In file order: wide 3100 K, narrow 3100 K, wide 5100 K, narrow 5100 K, each as r_g, b_g, gr_gb.
// The wide r_g pair is thus 0.5 and 0.7, at indexes 0 and 6.
const std::vector<std::string> kGoodValues = {"0.5", "0.4", "1.01", "0.55", "0.45", "1.02",
                                              "0.7", "0.3", "1.03", "0.75", "0.35", "1.04"};

TEST_F(CalibrationFileTest, DualcamFileFillsBothModulesByLightGroup) {
  std::ofstream(Under(kAwbDualcamCalibrationPath)) << DualcamText(kGoodValues);
  _awb_interface_t iface{};
  awb_interface_set_dualcam_calibration_data(&iface);
  ASSERT_EQ(iface.dualcam_calib_valid, 1u);
  const awb_dualcam_calib_type& wide = iface.dualcam_calib[0];
  const awb_dualcam_calib_type& narrow = iface.dualcam_calib[1];
  EXPECT_FLOAT_EQ(wide.rg[3], 0.6f);  // fluorescent: (0.5 + 0.7) / 2
  // Light type 15 is in the averaged group: (0.4 + 0.3) / 2 = 0.35.
  EXPECT_FLOAT_EQ(wide.bg[15], 0.35f);
  EXPECT_FLOAT_EQ(wide.rg[0], 0.7f);  // daylight: 5100 K
  EXPECT_FLOAT_EQ(wide.rg[13], 0.7f);
  EXPECT_FLOAT_EQ(wide.rg[5], 0.5f);  // incandescent and H: 3100 K
  EXPECT_FLOAT_EQ(wide.bg[10], 0.4f);
  // The record keeps the 5100 K gr_gb, 1.03, and not the 1.01 of the 3100 K line.
  EXPECT_FLOAT_EQ(wide.gr_gb, 1.03f);
  EXPECT_FLOAT_EQ(narrow.rg[2], 0.55f);
  EXPECT_FLOAT_EQ(narrow.bg[1], 0.35f);
  EXPECT_FLOAT_EQ(narrow.gr_gb, 1.04f);

  // The record corrects the reference points of the camera's module; a zero golden value leaves one.
  iface.sensor_info.camera_type = 2;
  // Entries other than 0 stay zero, which is what keeps ref_rg[1] at 1.0 below and avoids a
  // division by zero.
  float golden_rg[16] = {};
  float golden_bg[16] = {};
  golden_rg[0] = 0.5f;
  golden_bg[0] = 0.25f;
  iface.ref_rg[0] = 1.0f;
  iface.ref_bg[0] = 1.0f;
  iface.ref_rg[1] = 1.0f;
  awb_interface_apply_dualcam_calibration(&iface, golden_rg, golden_bg);
  EXPECT_FLOAT_EQ(iface.ref_rg[0], 1.5f);  // x 0.75 / 0.5
  EXPECT_FLOAT_EQ(iface.ref_bg[0], 1.4f);  // x 0.35 / 0.25
  EXPECT_FLOAT_EQ(iface.ref_rg[1], 1.0f);
}

TEST_F(CalibrationFileTest, DualcamFileThatDoesNotParseLeavesTheRecordInvalid) {
  struct Case {
    const char* name;
    std::string text;
    int error_lines;
  };
  // Index 6 is the wide 5100 K r_g line, so six good lines are parsed before this one fails.
  std::vector<std::string> seventh = kGoodValues;
  seventh[6] = "abc";
  std::vector<std::string> nan = kGoodValues;
  nan[4] = "nan";
  std::vector<std::string> zero = kGoodValues;
  zero[11] = "0";
  std::string wrong_word = DualcamText(kGoodValues);
  wrong_word.replace(wrong_word.find("nfov 5100K b_g"), 4, "xfov");
  // Text that does not match a format, or ends early, is refused without a log line. "nan" and "0"
  // do convert as floats, so they reach the value check, which logs one error.
  const std::vector<Case> cases = {
      {"seventh value not a number", DualcamText(seventh), 0},
      {"eleven lines", DualcamText(std::vector<std::string>(kGoodValues.begin(), kGoodValues.end() - 1)), 0},
      {"wrong keyword", wrong_word, 0},
      {"not finite", DualcamText(nan), 1},
      {"zero ratio", DualcamText(zero), 1},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(Under(kAwbDualcamCalibrationPath), std::ios::trunc) << c.text;
    _awb_interface_t iface{};
    awb_interface_set_dualcam_calibration_data(&iface);
    EXPECT_EQ(iface.dualcam_calib_valid, 0u);
    // Most of these texts start with good lines, so a zero here shows that values parsed before
    // the failure are not stored.
    EXPECT_EQ(iface.dualcam_calib[0].rg[0], 0.0f);
    EXPECT_EQ(ErrorLines(TakeAwbLog()), c.error_lines);
  }
  // Covers the branch where the file cannot be opened, which reports an error and never calls the
  // parser.
  std::filesystem::remove(Under(kAwbDualcamCalibrationPath));
  _awb_interface_t iface{};
  awb_interface_set_dualcam_calibration_data(&iface);
  EXPECT_TRUE(Logged(TakeAwbLog(), "No dualcam calibration data"));
}

// Collection on an instance in the calibration mode, with a dual-LED settings table.
class DualLedCollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    awb_ = NewInstance();
    ASSERT_NE(awb_, nullptr);
    awb_set_param_info_type info{};
    info.type = AWB_SET_PARAM_DUAL_LED_CALIB_MODE;
    info.u.value = 1;
    ASSERT_EQ(awb_set_param(awb_.get(), &info), 0);
    // Three entries give each of the three steps its own golden colour, entry k for step k.
    Table(3);
    awb_->aec.aec_param_valid = 1;
    // Installed last, so that lines logged while the instance is being set up are not captured.
    InstallAwbLogCapture();
  }
  void TearDown() override { g_awbLogFunction = nullptr; }
  // Entry k has the golden colour (0.5 x 1.5^k, 0.8 / 1.5^k): neighbours lie outside each other's band.
  static float GoldenRg(int k) { return 0.5f * std::pow(1.5f, static_cast<float>(k)); }
  static float GoldenBg(int k) { return 0.8f / std::pow(1.5f, static_cast<float>(k)); }
  void Table(int n) {
    awb_dual_led_settings_type& d = awb_->frame_tuning.dual_led;
    d.entry_count = static_cast<uint16_t>(n);
    for (int k = 0; k < n; ++k) {
      d.entry[k].rg = GoldenRg(k);
      d.entry[k].bg = GoldenBg(k);
    }
  }
  // Plays one frame: the grey-world ratios and the LED state have to be in place before the
  // collector runs, as it reads them from the instance.
  void Frame(float rg, float bg, uint32_t led) {
    awb_->bayer.sgw_rg = rg;
    awb_->bayer.sgw_bg = bg;
    awb_->aec.led_estimation_state = led;
    awb_dual_led_calibration_collect_data(awb_.get());
  }
  // Returns a reference into the instance, so each call shows the current state; a copy is needed
  // to compare with an earlier one.
  const awb_dual_led_calibaration& cal() const { return awb_->dual_led_calib; }
  Instance awb_;
};

TEST_F(DualLedCollectionTest, ThreeFramesWithinOnePercentCompleteTheStep) {
  Frame(0.500f, 0.800f, 1);
  Frame(0.506f, 0.800f, 1);  // 1.2 % from the first
  Frame(0.500f, 0.800f, 1);
  EXPECT_EQ(cal().point[0].valid, 0u);
  // Three samples are held but they do not agree, so the buffer is full while the step is still
  // open.
  EXPECT_EQ(awb_->dual_led_calib_buf.cnt, 3);
  // The ring keeps collecting: the 0.506 sample is overwritten next ... then slot 0 is compared.
  Frame(0.504f, 0.800f, 1);  // slots 0.504, 0.506, 0.500: 0.506 within 1 % of 0.504, 0.500 too
  EXPECT_EQ(cal().point[0].valid, 1u);

  awb_ = NewInstance();
  // SetUp makes a fresh instance with calibration mode on and the table filled, so the samples of
  // the first half cannot count here.
  SetUp();
  Frame(0.500f, 0.800f, 1);
  Frame(0.504f, 0.802f, 1);
  EXPECT_EQ(cal().point[0].valid, 0u);
  // 0.504 and 0.496 lie 0.8 % from 0.500, and 0.802 and 0.798 lie 0.25 % from 0.800, so the third
  // frame completes the step.
  Frame(0.496f, 0.798f, 1);
  ASSERT_EQ(cal().point[0].valid, 1u);
  // 0.5 and 0.8 are the means of the three samples: 1.5 / 3 and 2.4 / 3.
  EXPECT_FLOAT_EQ(cal().point[0].rg, 0.5f);
  EXPECT_FLOAT_EQ(cal().point[0].bg, 0.8f);
  EXPECT_TRUE(Logged(TakeAwbLog(), "awb dual led calibration data is valid"));
}

TEST_F(DualLedCollectionTest, SkipsFramesWithoutLightExposureOrGreyWorld) {
  Frame(0.5f, 0.8f, 0);  // LED off
  Frame(0.0f, 0.8f, 1);  // no grey world
  awb_->aec.aec_param_valid = 0;
  Frame(0.5f, 0.8f, 1);
  EXPECT_EQ(awb_->dual_led_calib_buf.cnt, 0);
  awb_->dual_led_calib_mode = 0;
  // Exposure is valid again, so the calibration mode alone has to stop the next frame.
  awb_->aec.aec_param_valid = 1;
  Frame(0.5f, 0.8f, 1);
  EXPECT_EQ(awb_->dual_led_calib_buf.cnt, 0);
}

TEST_F(DualLedCollectionTest, ValidatesEachStepAgainstItsEntryOfTheTable) {
  struct Case {
    int entries;
    int step;
    int entry;
  };
  // The expected entries fit step x (entries - 1) / 2 rounded down: 4 entries at step 1 give 3 / 2
  // = 1, and at step 2 give 3. A single entry serves whatever the step.
  for (const Case& c : {Case{5, 1, 2}, Case{4, 1, 1}, Case{5, 0, 0}, Case{4, 2, 3}, Case{1, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << c.entries << " entries, step " << c.step);
    Table(c.entries);
    awb_->dual_led_calib.dual_led_calib_step = static_cast<uint32_t>(c.step);
    for (int k = 0; k < c.entries; ++k) {
      // 5 % off is well inside the band of the sample's own entry, while the next entry is a
      // factor of 1.5 away, so only the expected entry can match.
      awb_->dual_led_calib.point[c.step].rg = GoldenRg(k) * 1.05f;
      awb_->dual_led_calib.point[c.step].bg = GoldenBg(k) * 0.95f;
      EXPECT_EQ(awb_dual_led_calibration_data_validate(awb_.get()), k == c.entry ? 1 : 0) << "entry " << k;
    }
  }
  // The band is strict and holds for both ratios.
  Table(3);
  awb_->dual_led_calib.dual_led_calib_step = 0;
  // The rg ratio sits exactly on the upper limit, which is already refused; bg equals its golden
  // value, so rg alone decides.
  awb_->dual_led_calib.point[0] = {0, 0.5f * kAwbDualLedCalibBandHigh, 0.8f};
  EXPECT_EQ(awb_dual_led_calibration_data_validate(awb_.get()), 0);
  // Now rg is exact and bg is at 0.79 of golden, just under the lower limit of 0.8.
  awb_->dual_led_calib.point[0] = {0, 0.5f, 0.8f * 0.79f};
  EXPECT_EQ(awb_dual_led_calibration_data_validate(awb_.get()), 0);
  // Step 3 means that the three steps are over, so there is no result left to validate.
  awb_->dual_led_calib.dual_led_calib_step = 3;
  EXPECT_EQ(awb_dual_led_calibration_data_validate(awb_.get()), 0);
}

TEST_F(DualLedCollectionTest, StepsAdvanceOnlyOnAnLedOffFrameAndEndAfterTheThird) {
  for (int i = 0; i < 3; ++i) Frame(0.5f, 0.8f, 1);
  ASSERT_EQ(cal().point[0].valid, 1u);
  // These samples agree with each other but differ from the stored result, so a change to it would
  // show in the 0.5 check below.
  for (int i = 0; i < 4; ++i) Frame(0.6f, 0.7f, 1);  // LED still on: step 0 stays
  EXPECT_EQ(cal().dual_led_calib_step, 0u);
  EXPECT_FLOAT_EQ(cal().point[0].rg, 0.5f);
  Frame(0.6f, 0.7f, 0);
  EXPECT_EQ(cal().dual_led_calib_step, 1u);
  // Moving on empties the buffer, so samples of one LED step are not mixed with those of the next.
  EXPECT_EQ(awb_->dual_led_calib_buf.cnt, 0);
  for (int step = 1; step < 3; ++step) {
    for (int i = 0; i < 3; ++i) Frame(GoldenRg(step), GoldenBg(step), 1);
    EXPECT_EQ(cal().point[step].valid, 1u);
    EXPECT_FLOAT_EQ(cal().point[step].rg, GoldenRg(step));
    // The LED-off frame is what closes the step; without it the next three frames would still
    // belong to the finished one.
    Frame(0.6f, 0.5f, 0);
  }
  EXPECT_EQ(cal().dual_led_calib_step, 3u);
  // Copies the whole record, so the comparison covers the step number and the mode as well as the
  // three results.
  const awb_dual_led_calibaration done = cal();
  Frame(0.9f, 0.9f, 1);
  Frame(0.9f, 0.9f, 0);
  EXPECT_EQ(std::memcmp(&done, &cal(), sizeof(done)), 0);
}

TEST_F(DualLedCollectionTest, FailedValidationClearsTheBufferAndKeepsTheStepOpen) {
  // Three equal frames agree, so they get as far as validation, where 0.9 / 0.5 = 1.8 is above the
  // limit of 1.2.
  for (int i = 0; i < 3; ++i) Frame(0.9f, 0.8f, 1);  // rg far from the golden 0.5
  EXPECT_EQ(cal().point[0].valid, 0u);
  EXPECT_EQ(awb_->dual_led_calib_buf.cnt, 0);
  EXPECT_EQ(awb_->dual_led_calib_buf.rg[0], 0.0f);
  const auto lines = TakeAwbLog();
  // Both messages below are logged, but only one of them counts as an error line.
  EXPECT_EQ(ErrorLines(lines), 1);
  EXPECT_TRUE(Logged(lines, "dual led calibration data validate failed"));
  EXPECT_TRUE(Logged(lines,
                     "awb dual led calibration data (0.900000, 0.800000) out of rangethe valid data range is "
                     "(0.800000 1.200000) of golden data (0.500000, 0.800000)"));
  // An LED-off frame moves on only from a step with a valid result; after the failure there is
  // none, so step 0 can be tried again.
  Frame(0.6f, 0.7f, 0);  // LED off: the open step does not advance
  EXPECT_EQ(cal().dual_led_calib_step, 0u);
  // The buffer was emptied, so three good frames are enough; samples left at 0.9 would not agree
  // with them.
  for (int i = 0; i < 3; ++i) Frame(0.5f, 0.8f, 1);
  EXPECT_EQ(cal().point[0].valid, 1u);
}

}  // namespace
}  // namespace awb_testing
