// Snapshot estimate, dual-LED settings, calibration currents, output packing and the tuning-tool
// record.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "camera/stats/awb/algorithm/awb_set.h"
#include "camera/stats/awb/awb_frame_test_support.h"
#include "camera/stats/awb/awb_process.h"

namespace awb_testing {
namespace {

// Exercises the output functions by setting fields directly in the fixture's control structure,
// calling one function and comparing the results with values worked out by hand. The fixture's LED
// table is linear, so every expected current, ratio and colour point follows from its position.
// Log capture is installed just before a call and taken just after it, which lets a test count the
// messages of that call alone. Fields that must stay untouched are given recognizable values
// beforehand.
int CountLines(const std::vector<AwbLogLine>& lines, const std::string& prefix) {
  int n = 0;
  for (const AwbLogLine& l : lines) n += l.text.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Each test starts with a five-entry table; tests that need another size or that damage the table
// build it again.
class OutputTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    awb_->frame_tuning.gain_adjust_mode = 4;
    Table(5);
  }
  // A table of n entries from LED1 only (rg 0.7, bg 0.5) to LED2 only (rg 0.5, bg 0.7); the LED
  // line has slope -1 and the ambient line slope 1.
  void Table(int n) {
    awb_dual_led_settings_type& d = awb_->frame_tuning.dual_led;
    // Clearing the whole structure first keeps entries of an earlier, longer table from surviving
    // behind a shorter one.
    d = awb_dual_led_settings_type{};
    d.enable = 1;
    d.current_step = 12.5f;
    d.slope = 1.0f;
    d.gain_adj_first[0] = 1.1f;
    d.gain_adj_first[1] = 0.9f;
    d.gain_adj_last[0] = 0.9f;
    d.gain_adj_last[1] = 1.1f;
    d.entry_count = static_cast<uint16_t>(n);
    for (int i = 0; i < n; ++i) {
      // A table of one entry would divide zero by zero, so its position is fixed at 0.
      const float f = n > 1 ? static_cast<float>(i) / static_cast<float>(n - 1) : 0.0f;
      awb_led_combination_type& e = d.entry[i];
      // Five entries give LED1 currents of 1000, 750, 500, 250 and 0, with LED2 running the
      // opposite way.
      e.led1_current = static_cast<uint16_t>(1000 - 1000 * f);
      e.led2_current = static_cast<uint16_t>(1000 * f);
      // The two ratios add up to 1.2 at every entry, which is how the tests check that a point
      // lies on the LED line.
      e.rg = 0.7f - 0.2f * f;
      e.bg = 0.5f + 0.2f * f;
      // With c fixed at 2, the flux ratios of five entries are 0.5, 1.0, 1.5, 2.0 and 2.5.
      e.a = 1.0f + static_cast<float>(i);
      e.c = 2.0f;
    }
  }
  // The ambient point whose line of slope 1 meets the LED line at rg = x.
  void EstimateAt(float x) { awb_estimate_dual_led_settings(awb_.get(), x, 1.2f - x); }
  // Only the first and last values form the ratio k; the middle one merely has to be non-zero for
  // the mixed path.
  void Sensitivities(float off, float low, float high) {
    awb_->flash_sensitivity_off = off;
    awb_->flash_sensitivity_low = low;
    awb_->flash_sensitivity_high = high;
  }
  // The colour temperature is passed through from the caller, so a test can see whether the call
  // wrote it at all.
  std::array<float, 3> Snapshot(int* cct) {
    chromatix_manual_white_balance_adapter g{0.0f, 0.0f, 0.0f};
    awb_process_snapshot(awb_.get(), &g, cct);
    return {g.r_gain, g.g_gain, g.b_gain};
  }
};

TEST_F(OutputTest, DualLedEstimateTakesEndsSegmentsOrTheForcedEntry) {
  struct Case {
    const char* name;
    float x;
    int forced;
    int led1, led2;
    float ratio, point_rg;
  };
  // The rg values fall in steps of 0.05 from 0.7 to 0.5. The point 0.625 is halfway between
  // entries 1 and 2, giving currents 625 and 375 and a ratio of (1.0 + 1.5) / 2 = 1.25. Forced
  // entries ignore x, which is why both use a point outside the table.
  const Case cases[] = {
      {"beyond the first entry", 0.75f, -1, 1000, 0, 0.5f, 0.7f},
      {"beyond the last entry", 0.45f, -1, 0, 1000, 2.5f, 0.5f},
      {"on an entry", 0.6f, -1, 500, 500, 1.5f, 0.6f},
      {"between entries", 0.625f, -1, 625, 375, 1.25f, 0.625f},
      {"forced entry", 0.75f, 1, 750, 250, 1.0f, 0.65f},
      {"forced past the table", 0.75f, 7, 0, 1000, 2.5f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    awb_->dual_led_forced_idx = static_cast<int8_t>(c.forced);
    InstallAwbLogCapture();
    EstimateAt(c.x);
    const auto lines = TakeAwbLog();
    EXPECT_EQ(CountLines(lines, "Forces Dual led index 7 is greater than table 5"), c.forced == 7 ? 1 : 0);
    // Interpolated currents are converted from float to integer, so rounding error may cost one
    // unit.
    EXPECT_NEAR(awb_->led1_current, c.led1, 1);
    EXPECT_NEAR(awb_->led2_current, c.led2, 1);
    EXPECT_NEAR(awb_->dual_led_ratio, c.ratio, 1e-4f);
    EXPECT_NEAR(awb_->led_ref_rg, c.point_rg, 1e-5f);
    EXPECT_NEAR(awb_->led_ref_rg + awb_->led_ref_bg, 1.2f, 1e-5f);  // on the LED line
    // The code and the adjustment are checked against the current actually produced, so the
    // tolerance of one unit above does not carry over into them.
    EXPECT_EQ(awb_->led1_code, static_cast<int>((awb_->led1_current + 6.25f) / 12.5f));
    const float u = (1000.0f - static_cast<float>(awb_->led1_current)) / 1000.0f;
    EXPECT_NEAR(awb_->led_adj_r, (1.0f - u) * 1.1f + u * 0.9f, 1e-5f);
  }
}

TEST_F(OutputTest, UnusableDualLedTableDisablesTheEstimate) {
  struct Case {
    const char* name;
    int entries;
    float step, c0;
    bool equal_ends;
  };
  // Each case breaks a single condition of a usable table: the entry count, the current step, a
  // flux divisor or the difference between the ends.
  const Case cases[] = {
      {"empty", 0, 12.5f, 2.0f, false},     {"one entry", 1, 12.5f, 2.0f, false},
      {"zero step", 5, 0.0f, 2.0f, false},  {"zero flux divisor", 5, 12.5f, 0.0f, false},
      {"equal ends", 5, 12.5f, 2.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case has changed the table and cleared its enable switch, so both are set up
    // afresh.
    Table(c.entries);
    awb_dual_led_settings_type& d = awb_->frame_tuning.dual_led;
    d.current_step = c.step;
    d.entry[0].c = c.c0;
    // Entry 4 is the last of five, so the LED line loses its extent in rg while its currents still
    // differ.
    if (c.equal_ends) d.entry[4].rg = d.entry[0].rg;
    // Values the estimate would not produce for this point; finding them unchanged afterwards
    // shows that it returned before writing anything.
    awb_->led1_current = 77;
    awb_->led_ref_rg = 0.33f;
    InstallAwbLogCapture();
    EstimateAt(0.6f);
    EXPECT_EQ(CountLines(TakeAwbLog(), "dual LED settings unusable"), 1);
    EXPECT_EQ(d.enable, 0u);
    EXPECT_EQ(awb_->led1_current, 77);
    EXPECT_EQ(awb_->led_ref_rg, 0.33f);
  }
}

TEST_F(OutputTest, CalibrationCurrentsByStep) {
  struct Case {
    int entries;
    uint32_t step;
    int entry;  // -1: the record's own currents
  };
  // Four and five entries together pin down the middle choice: index 1 of four and index 2 of
  // five. Step 3 matches no branch.
  const Case cases[] = {{5, 0, 0}, {4, 1, 1}, {5, 1, 2}, {5, 2, 4}, {4, 2, 3}, {5, 3, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.entries << " entries, step " << c.step);
    Table(c.entries);
    awb_dual_led_data_type data{};
    data.calibration.dual_led_calib_mode = 1;
    data.calibration.dual_led_calib_step = c.step;
    // Currents that no table entry holds. With a step of 12.5, 30 gives 2.4 + 0.5, so code 2, and
    // 40 gives 3.2 + 0.5, so code 3.
    data.led1_current = 30;
    data.led2_current = 40;
    awb_dual_led_calibration_apply_currents(awb_.get(), &data);
    const auto& e = awb_->frame_tuning.dual_led.entry;
    const int led1 = c.entry < 0 ? 30 : e[c.entry].led1_current;
    const int led2 = c.entry < 0 ? 40 : e[c.entry].led2_current;
    EXPECT_EQ(data.led1_current, led1);
    EXPECT_EQ(data.led2_current, led2);
    EXPECT_EQ(data.led1_code, static_cast<int>(static_cast<float>(led1) / 12.5f + 0.5f));
    EXPECT_EQ(data.led2_code, static_cast<int>(static_cast<float>(led2) / 12.5f + 0.5f));
  }
  // A zeroed record has calibration mode 0, so the call is refused although the table itself is
  // usable.
  awb_dual_led_data_type off{};
  InstallAwbLogCapture();
  awb_dual_led_calibration_apply_currents(awb_.get(), &off);
  EXPECT_EQ(CountLines(TakeAwbLog(), "Error! invalid arguments"), 1);
}

TEST_F(OutputTest, SnapshotWithTheLedFlash) {
  awb_->snapshot_flash = 1;
  // Ambient and LED points lie well apart, so a result shows which of them was used or how they
  // were mixed.
  awb_->ambient_rg = 0.5f;
  awb_->ambient_bg = 0.8f;
  awb_->led_ref_rg = 0.7f;
  awb_->led_ref_bg = 0.5f;
  // With LED factors of 1, the LED side of the adjustment does not shift the gains, and the
  // expected values need only the colour point.
  awb_->led_adj_r = 1.0f;
  awb_->led_adj_b = 1.0f;
  // Scales the gains so that the smallest is 1. The points used here have rg and bg below 1, so
  // green is the smallest and stays at 1.
  auto normalized = [](float r, float b) {
    const float m = std::min({r, 1.0f, b});
    return std::array<float, 3>{r / m, 1.0f / m, b / m};
  };
  struct Case {
    const char* name;
    float off, low, high;
    float rg, bg;  // the expected colour point
    const char* error;
  };
  // Just under the limit of 25, where the ambient light still counts. The mix gives rg = (0.5 +
  // 23.9 * 0.7) / 24.9, about 0.692, instead of the pure LED value 0.7.
  const float k249 = 24.9f;
  const Case cases[] = {
      {"k 25: the LED point", 25.0f, 2.0f, 1.0f, 0.7f, 0.5f, nullptr},
      {"k 24.9: mixed", k249, 2.0f, 1.0f, (0.5f + (k249 - 1.0f) * 0.7f) / k249,
       (0.8f + (k249 - 1.0f) * 0.5f) / k249, nullptr},
      {"k below 1 counts as 1", 0.5f, 2.0f, 1.0f, 0.5f, 0.8f, "prepare for snapshot: k ratio is less than 1"},
      {"zero sensitivity: the ambient point", 25.0f, 0.0f, 1.0f, 0.5f, 0.8f,
       "prepare for snapshot: AEC sesnsitivity data invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sensitivities(c.off, c.low, c.high);
    // A value no estimate should give, so the path that leaves the colour temperature alone can be
    // told from the others.
    int cct = -1;
    InstallAwbLogCapture();
    const std::array<float, 3> g = Snapshot(&cct);
    const auto lines = TakeAwbLog();
    // Every error is counted, not just the expected one, so a case that should be quiet fails on
    // any error message.
    int errors = 0;
    for (const AwbLogLine& l : lines) errors += l.level == kAwbLogLevelError ? 1 : 0;
    EXPECT_EQ(errors, c.error != nullptr ? 1 : 0);
    if (c.error != nullptr) {
      EXPECT_EQ(CountLines(lines, c.error), 1);
    }
    const std::array<float, 3> expected = normalized(1.0f / c.rg, 1.0f / c.bg);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(g[k], expected[k], 1e-4f * expected[k]) << k;
    // The call must leave the same gains in the control structure as it returned.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(awb_->final_gains[k], g[k]);
    if (c.low == 0.0f) {
      EXPECT_EQ(cct, -1);  // no colour temperature on this path
    } else {
      EXPECT_GT(cct, 0);
    }
  }
  // Single-LED mode takes the single-LED point.
  awb_->frame_tuning.single_led_mode = 1;
  awb_->single_led_ref_rg = 0.55f;
  awb_->single_led_ref_bg = 0.65f;
  // A ratio of 30 is over the limit of 25, so the result depends on the LED point alone.
  Sensitivities(30.0f, 2.0f, 1.0f);
  int cct = 0;
  const std::array<float, 3> g = Snapshot(&cct);
  // Red over blue is (1 / 0.55) / (1 / 0.65), which is 0.65 / 0.55; a common scale factor cancels
  // out.
  EXPECT_NEAR(g[0] / g[2], 0.65f / 0.55f, 1e-4f);
}

TEST_F(OutputTest, SnapshotWithoutAnAmbientPointKeepsTheGains) {
  awb_->snapshot_flash = 1;
  Sensitivities(10.0f, 2.0f, 1.0f);
  // The smallest gain is already 1, so the scaling that follows leaves the three values as they
  // are.
  awb_->final_gains[0] = 1.8f;
  awb_->final_gains[1] = 1.0f;
  awb_->final_gains[2] = 1.4f;
  InstallAwbLogCapture();
  int cct = 0;
  const std::array<float, 3> g = Snapshot(&cct);
  EXPECT_EQ(CountLines(TakeAwbLog(), "prepare for snapshot: no ambient colour point"), 1);
  EXPECT_FLOAT_EQ(g[0], 1.8f);
  EXPECT_FLOAT_EQ(g[2], 1.4f);
  // Null arguments.
  InstallAwbLogCapture();
  // Null gains must end the call with one message.
  awb_process_snapshot(awb_.get(), nullptr, &cct);
  EXPECT_EQ(CountLines(TakeAwbLog(), "NULL input!"), 1);
}

TEST_F(OutputTest, PackingLeavesWhatItsSwitchesExclude) {
  Scene(AWB_D65);
  ASSERT_EQ(Frame(), 0);
  awb_output_params_type before;
  // A byte pattern rather than zeros, since a zero written by mistake would look the same as a
  // field left alone.
  std::memset(&before, 0x5A, sizeof(before));
  awb_output_eztune_data_type ez;
  std::memset(&ez, 0x5A, sizeof(ez));
  const uint32_t marker = ez.word[171];
  // Single LED, no matrices.
  awb_->frame_tuning.single_led_mode = 1;
  awb_->frame_tuning.ccm_enable = 0;
  awb_output_params_type out = before;
  awb_process_pack_output(awb_.get(), &out);
  awb_process_pack_eztune_output(awb_.get(), &ez);
  // The whole sub-records are compared byte by byte, which also catches a single field written
  // inside them.
  EXPECT_EQ(std::memcmp(&out.dual_led, &before.dual_led, sizeof(out.dual_led)), 0);
  EXPECT_EQ(std::memcmp(&out.ccm, &before.ccm, sizeof(out.ccm)), 0);
  EXPECT_EQ(std::memcmp(&out.ccm_snapshot, &before.ccm_snapshot, sizeof(out.ccm_snapshot)), 0);
  EXPECT_EQ(ez.word[171], marker);
  EXPECT_EQ(ez.word[3], static_cast<uint32_t>(awb_->exp_index));
  EXPECT_EQ(ez.word[104], awb_->color_temp);
  // Float words hold bit patterns, so they are copied back into a float before the comparison.
  float f;
  std::memcpy(&f, &ez.word[98], sizeof(f));
  EXPECT_EQ(f, awb_->final_gains[0]);
  EXPECT_EQ(ez.word[50], marker);  // not a word of the record
  EXPECT_EQ(out.converged, awb_->converged);
  EXPECT_EQ(out.sgw_unused, 0u);
  // The pattern is gone and a zero is there, so this field is written even with the convergence
  // speed switched off.
  EXPECT_EQ(out.conv_speed, 0.0f);
  // Both switches on.
  awb_->frame_tuning.single_led_mode = 0;
  awb_->frame_tuning.ccm_enable = 1;
  // Negative values check that the sign survives both the 32-bit word of the tuning record and the
  // widening of the matrix offsets to float.
  awb_->dual_led_forced_idx = -3;
  awb_->led1_current = 250;
  awb_->ccm_offset[1] = -7;
  out = before;
  awb_process_pack_output(awb_.get(), &out);
  awb_process_pack_eztune_output(awb_.get(), &ez);
  EXPECT_EQ(out.dual_led.led1_current, 250);
  EXPECT_EQ(out.ccm.k[1], -7.0f);
  EXPECT_EQ(out.ccm_snapshot.ccm_flag, 1u);
  // The snapshot matrix starts as a copy of the live one, and nothing in this scene replaces it.
  EXPECT_EQ(std::memcmp(out.ccm_snapshot.c, out.ccm.c, sizeof(out.ccm.c)), 0);
  EXPECT_EQ(static_cast<int32_t>(ez.word[171]), -3);
}

// The packing logs its two summary lines at the debug level and their awb_packout forms at the
// info level; bits 1 and 0 of the debug property raise each pair to level 1.
TEST_F(OutputTest, PackingLogsItsSummaryAtTheDebugAndInfoLevels) {
  Scene(AWB_D65);
  ASSERT_EQ(Frame(), 0);
  // Both factors are exact in binary and in three decimals, so the text searched for below does
  // not depend on rounding.
  awb_->adjusted_gain_r = 0.875f;
  awb_->adjusted_gain_b = 1.125f;
  // Three different states, so a swapped argument in the log call would show in the text.
  awb_->main_flash = 0;
  awb_->torch_flash_on = 1;
  awb_->external_flash_mode = 2;
  struct Case {
    int debug;
    uint32_t debug_level, info_level;
  } cases[] = {{0, 32, 4}, {2, 1, 4}, {1, 32, 1}, {3, 1, 1}};
  // The debug setting is global and is put back at the end for the tests that follow.
  const int saved = g_awbDebug;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    g_awbDebug = c.debug;
    InstallAwbLogCapture();
    awb_output_params_type out{};
    awb_process_pack_output(awb_.get(), &out);
    std::vector<AwbLogLine> summary;
    for (const AwbLogLine& l : TakeAwbLog()) {
      // The functions called during packing may log too, so only the lines of the packing function
      // itself are kept.
      if (l.function == "awb_process_pack_output") summary.push_back(l);
    }
    // The checks below index the four lines, so the test has to stop here if there are fewer.
    ASSERT_EQ(summary.size(), 4u);
    EXPECT_EQ(summary[0].text.rfind("StatID=", 0), 0u);
    EXPECT_EQ(summary[1].text.rfind("StatID=", 0), 0u);
    EXPECT_EQ(summary[0].level, c.debug_level);
    EXPECT_EQ(summary[1].level, c.debug_level);
    EXPECT_EQ(summary[2].level, c.info_level);
    EXPECT_EQ(summary[3].level, c.info_level);
    EXPECT_EQ(summary[2].text.rfind("awb_packout1:StatID=", 0), 0u);
    EXPECT_NE(summary[2].text.find("Gain_adj=(0.875,1.125) color_temp="), std::string::npos);
    EXPECT_EQ(summary[3].text.rfind("awb_packout2:StatID=", 0), 0u);
    EXPECT_NE(summary[3].text.find(",(M_Flash,M_torch_F_torch)=(0,1,2),Sensi="), std::string::npos);
    EXPECT_NE(summary[1].text.find(",Flash=0,Sensi="), std::string::npos);
    // Apart from their prefixes and those fields, each pair says the same.
    EXPECT_EQ(summary[3].text.substr(summary[3].text.find("light_src_idx=")),
              summary[1].text.substr(summary[1].text.find("light_src_idx=")));
  }
  g_awbDebug = saved;
}

TEST_F(OutputTest, StoredStateIsWrittenWithoutMainFlashAndMarkedValid) {
  awb_stored_state_type stored{};
  stored.in_use = 1;
  stored.invalid = 1;
  awb_->stored_awb_state = &stored;
  // Under main flash the stored record must keep its invalid mark and its zero temperature.
  awb_->main_flash = 1;
  awb_->final_gains[0] = 2.0f;
  awb_->color_temp = 5100;
  awb_output_params_type out{};
  awb_process_pack_output(awb_.get(), &out);
  EXPECT_EQ(stored.invalid, 1u);
  EXPECT_EQ(stored.color_temp, 0u);
  awb_->main_flash = 0;
  // Without a snapshot flash the gains come from the live ones, so the stored values follow
  // directly from the fields set here.
  awb_->snapshot_flash = 0;
  awb_->ccm[4] = 1.25f;
  awb_->ccm_offset[2] = 3;
  awb_process_pack_output(awb_.get(), &out);
  EXPECT_EQ(stored.invalid, 0u);
  EXPECT_EQ(stored.color_temp, 5100u);
  EXPECT_EQ(stored.gains[0], awb_->final_gains[0]);
  // The stored coefficients were copied as bytes and are read back the same way.
  float c4;
  std::memcpy(&c4, &stored.values[4], sizeof(c4));
  EXPECT_EQ(c4, 1.25f);
  EXPECT_EQ(stored.offsets[2], 3.0f);
  // A record not in use stays as it is.
  stored = awb_stored_state_type{};
  awb_process_pack_output(awb_.get(), &out);
  EXPECT_EQ(stored.color_temp, 0u);
  // The record is a local variable, so the pointer is cleared before it goes out of scope and the
  // fixture is torn down.
  awb_->stored_awb_state = nullptr;
}

}  // namespace
}  // namespace awb_testing
