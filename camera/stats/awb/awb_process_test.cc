// The core's per-frame process: scene runs, refusal before the tuning, the simulator dump, the
// decision-map reduction and the flash steps of the frame.
#include "camera/stats/awb/awb_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "camera/stats/awb/algorithm/awb_bayer_history.h"
#include "camera/stats/awb/awb_frame_test_support.h"
#include "camera/stats/awb/awb_test_root.h"
#include "platform/properties/properties.h"

#include "platform/temp_folder.h"
namespace awb_testing {
namespace {

// The dump goes under the path root, read once per process: point it at a folder of this process
// before anything reads it.
const std::string& TestRoot() {
  // The static local runs MakeTestRoot on the first call only, so all later calls share one
  // folder. If VENDOR_PATH_ROOT was already set, the result is that path and not the folder just
  // made.
  static const std::string root = MakeTestRoot(platform_testing::TempPath("awb_process_test.XXXXXX").c_str());
  return root;
}
// The initialiser runs before any test body, which puts the environment variables in place before
// the code under test can read the path root. SetUp asserts the flag.
const bool kRootSet = !TestRoot().empty();


// Gives each test an emptied dump folder on top of the frame fixture, so that a file found there
// was written during that test.
class ProcessTest : public FrameTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kRootSet);
    FrameTest::SetUp();
    dump_dir_ = TestRoot() + "/data/vendor/camera";
    // The root is shared by the tests of the process, so files of an earlier test have to go
    // before the folder is made again.
    std::filesystem::remove_all(dump_dir_);
    std::filesystem::create_directories(dump_dir_);
    std::filesystem::create_directories(TestRoot() + "/property");
  }
  // The set sorts the names. SaveStatsPropertyDumpsOneFrame relies on this to tell the two files
  // of a dump apart.
  std::set<std::string> DumpFiles() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dump_dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  // A two-entry dual-LED table.
  void OutputTable() {
    // Writes straight into the instance's frame tuning and clears the whole record first, so the
    // 14 entries past entry_count are zero. Entry 0 drives LED 1 alone, entry 1 LED 2 alone.
    awb_dual_led_settings_type& d = awb_->frame_tuning.dual_led;
    d = awb_dual_led_settings_type{};
    d.enable = 1;
    d.current_step = 10.0f;
    d.slope = 1.0f;
    d.entry_count = 2;
    d.entry[0] = awb_led_combination_type{1000, 0, 0.7f, 0.5f, 1.0f, 0.0f, 1.0f, 0.0f};
    d.entry[1] = awb_led_combination_type{0, 1000, 0.5f, 0.7f, 2.0f, 0.0f, 1.0f, 0.0f};
  }
  std::string dump_dir_;
};

// Runs the dump once with a one-set and once with a two-set grid, then compares the files with the
// grid they came from.
TEST_F(ProcessTest, SaveStatsPropertyDumpsOneFrame) {
  for (const bool two_sets : {false, true}) {
    SCOPED_TRACE(two_sets);
    std::filesystem::remove_all(dump_dir_);
    std::filesystem::create_directories(dump_dir_);
    synthetic_stats::GridShape shape;
    shape.two_sets = two_sets;
    grid_ = std::make_unique<synthetic_stats::SyntheticBayerGrid>(shape);
    // input_ holds a plain pointer into the grid. The assignment above destroyed the previous
    // grid, so the pointer must be renewed before the next Frame().
    input_.stats_grid = &grid_->grid();
    Scene(AWB_D65);
    ASSERT_EQ(property_set(kAwbSaveStatsProperty, "1"), 0);
    ASSERT_EQ(Frame(), 0);
    char value[PROPERTY_VALUE_MAX];
    // The frame uses the request up: the property no longer reads "1" afterwards, so the second
    // Frame() of this pass finds nothing to do.
    EXPECT_EQ(property_get(kAwbSaveStatsProperty, value, "unset"), 0);
    const std::set<std::string> files = DumpFiles();
    ASSERT_EQ(files.size(), 2u);
    // Both names share a stem and '.a' sorts before '.b', so the first name is the .ais record and
    // the last the .bgStats file.
    const std::string ais = *files.begin();
    const std::string stats = *files.rbegin();
    // Needed before the substr calls: with a shorter name, size() - 4 would wrap round to a huge
    // position.
    ASSERT_GT(ais.size(), 4u);
    EXPECT_EQ(ais.substr(ais.size() - 4), ".ais");
    EXPECT_EQ(stats, ais.substr(0, ais.size() - 4) + ".bgStats");  // one time stamp
    EXPECT_EQ(ais.rfind("IMG_", 0), 0u);
    EXPECT_EQ(std::filesystem::file_size(dump_dir_ + "/" + ais), sizeof(awb_simulator_data_backup_t));
    // Sixteen arrays of 3,072 words: red, first green, blue, second green; sums, counts, then the
    // second set's sums and counts.
    std::ifstream in(dump_dir_ + "/" + stats, std::ios::binary);
    // 16 arrays of 3,072 words are 49,152 words or 196,608 bytes. The full count and the end of
    // file right after it pin the file size.
    std::vector<uint32_t> words(16 * 3072);
    in.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    ASSERT_EQ(in.gcount(), 16 * 3072 * 4);
    EXPECT_EQ(in.peek(), std::ifstream::traits_type::eof());
    // The grid stores red, blue, first green, second green, while the file puts first green before
    // blue; block 1 of the file therefore reads channel 2.
    const int channel_of_block[4] = {0, 2, 1, 3};  // red, first green, blue, second green
    for (int block = 0; block < 4; ++block) {
      for (int part = 0; part < 4; ++part) {
        // Block 2, part 1 (the blue counts of the first set) is array 9 and starts at word 27,648.
        const uint32_t* a = &words[static_cast<size_t>(block * 4 + part) * 3072];
        for (int i : {0, 1000, 3071}) {
          const auto* record = static_cast<const uint8_t*>(grid_->grid().GetChannelData(i));
          const StatsBayerGridChannelSet* sets = reinterpret_cast<const StatsBayerGridChannelSet*>(record);
          // Parts 0 and 1 are the sums and counts of set 0, parts 2 and 3 those of set 1.
          const int set = part / 2;
          const int c = channel_of_block[block];
          uint32_t expected = 0;
          // On a one-set grid the second set's arrays must be zero. The condition also keeps
          // sets[1] from being read there, as the record has no second set.
          if (set == 0 || two_sets) expected = part % 2 == 0 ? sets[set].sum[c] : sets[set].count[c];
          EXPECT_EQ(a[i], expected) << block << " " << part << " " << i;
        }
      }
    }
    // The backup record carries the frame's input and history.
    awb_simulator_data_backup_t backup;
    std::ifstream ais_in(dump_dir_ + "/" + ais, std::ios::binary);
    ais_in.read(reinterpret_cast<char*>(&backup), sizeof(backup));
    EXPECT_EQ(backup.frame_id, input_.bg_stats.frame_id);
    EXPECT_EQ(backup.input.exp_index, input_.exp_index);
    EXPECT_EQ(backup.awb_history_buffer_size, awb_->awb_history_buffer_size);
    // The next frame dumps nothing.
    std::filesystem::remove_all(dump_dir_);
    std::filesystem::create_directories(dump_dir_);
    ASSERT_EQ(Frame(), 0);
    EXPECT_TRUE(DumpFiles().empty());
  }
}

// Feeds 4,000 regions, more than the dump holds: the copy must stop at kAwbDumpRegions and log one
// error.
TEST_F(ProcessTest, GridCopyClampsAtTheDumpCapacity) {
  std::vector<uint8_t> data(4000 * sizeof(StatsBayerGridChannelSet), 0);
  for (size_t i = 0; i < 4000; ++i) {
    // The red sum is the region number and the other seven values are distinct constants, so a
    // value found in the copy names both its region and its channel.
    StatsBayerGridChannelSet set{{static_cast<uint32_t>(i), 1, 2, 3}, {4, 5, 6, 7}};
    std::memcpy(&data[i * sizeof(set)], &set, sizeof(set));
  }
  StatsBayerGrid big{};
  big.horizontalRegions = 80;
  big.verticalRegions = 50;
  big.totalRegions = 4000;
  big.regionWidth = 10;
  big.regionHeight = 10;
  big.bitDepth = 10;
  big.regionData = data.data();
  // The instance only borrows the grid. Both big and data are locals, so the pointer is cleared at
  // the end of the test, before they go away.
  awb_->current_stats = &big;
  auto stats = std::make_unique<q3a_bg_stats_t>();
  InstallAwbLogCapture();
  awb_process_copy_bg_stats(awb_.get(), stats.get());
  EXPECT_EQ(ErrorLines(TakeAwbLog()), 1);
  EXPECT_EQ(stats->region_count, kAwbDumpRegions);
  EXPECT_EQ(stats->array[0][3887], 3887u);
  // In memory the first set fills arrays 0 to 7, unlike the file's order by colour: array 7 holds
  // the second green count, 7. Array 8 begins the second set, which this grid lacks.
  EXPECT_EQ(stats->array[7][3887], 7u);
  EXPECT_EQ(stats->array[8][3887], 0u);
  awb_->current_stats = nullptr;
}

// Uses a bare instance without a LoadTuning call; exposure and statistics are filled in, which
// leaves the tuning as the missing part.
TEST(AwbProcessRefusal, FrameBeforeTheTuningLoadIsRefused) {
  Instance awb = NewInstance();
  ASSERT_NE(awb, nullptr);
  synthetic_stats::SyntheticBayerGrid grid;
  awb_input_params_type input{};
  input.exp_index = 100;
  input.max_exp_index = 400;
  input.stats_grid = &grid.grid();
  awb_output_params_type output{};
  InstallAwbLogCapture();
  EXPECT_EQ(awb_process(awb.get(), &input, &output), 1);
  EXPECT_EQ(ErrorLines(TakeAwbLog()), 1);
  // TakeAwbLog empties the capture, so each count of 1 belongs to one call. The core entry has to
  // refuse by itself, not only through awb_process.
  EXPECT_EQ(awb_core_process(awb.get(), &input, &output), 1);
  EXPECT_EQ(ErrorLines(TakeAwbLog()), 1);
  // A refused frame must leave no entry in the exposure history.
  EXPECT_EQ(awb->bayer.aec_history_count, 0);
  // A plain TEST has no fixture to remove the log callback.
  g_awbLogFunction = nullptr;
}

TEST_F(ProcessTest, MainFlashSkipsTheDualLedEstimate) {
  OutputTable();
  Scene(AWB_D65);
  input_.main_flash = 1;
  awb_->ambient_rg = 0.6f;
  awb_->ambient_bg = 0.6f;
  // 5 is a marker: it survives the flash frame only if the estimate leaves the current alone. The
  // second frame, with the flash off, shows that the same set-up does overwrite it.
  awb_->led1_current = 5;
  ASSERT_EQ(Frame(), 0);
  EXPECT_EQ(awb_->led1_current, 5);
  input_.main_flash = 0;
  ASSERT_EQ(Frame(), 0);
  EXPECT_NE(awb_->led1_current, 5);
}

TEST_F(ProcessTest, PreflashHandlingOnlyWhileTheEstimationRuns) {
  struct Case {
    uint32_t plain, enhance, state;
    bool runs;
  };
  // The handling is expected when at least one switch is on and the state is exactly 1. States 0
  // and 2 stop it even with a switch on, and state 1 alone is not enough.
  const Case cases[] = {{1, 0, 1, true}, {1, 0, 2, false}, {0, 1, 1, true},
                        {0, 1, 0, false}, {0, 0, 1, false}, {1, 1, 0, false}};
  Scene(AWB_D65);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.plain << c.enhance << c.state);
    awb_->frame_tuning.preflash_handling_enable = c.plain;
    awb_->frame_tuning.preflash_enhance_enable = c.enhance;
    awb_->aec.led_estimation_state = c.state;
    InstallAwbLogCapture();
    ASSERT_EQ(Frame(), 0);
    // Logged compares the whole text, so rewording this message in the core makes the expected
    // runs fail.
    EXPECT_EQ(Logged(TakeAwbLog(), "AWB: awb_process_preflash_settings start !"), c.runs);
  }
}

// On the generated tunings alone (their screening, frame-path and temporal tuning and their
// sample step), with frame skip and correlation skip off.
TEST_F(FrameTest, DaylightThenTungstenSceneConverges) {
  for (int blob : {0, 1}) {
    SCOPED_TRACE(blob);
    adapter_ = GeneratedAdapter(blob);
    // Both switches are cleared before LoadTuning reads the adapter. A skipped frame would upset
    // the frame counts checked below.
    adapter_->frame_skip_enable = 0;
    adapter_->cfs_enable = 0;
    ASSERT_EQ(LoadTuning(awb_.get(), adapter_.get(), 1), 0);
    ASSERT_EQ(awb_->sample_step, adapter_->scale_count);
    struct Phase {
      const char* name;
      int light;
      int exposure;
      unsigned cct_lo, cct_hi;
    };
    // The phases share one instance, so tungsten starts on the history daylight left behind, and
    // its first two frames must again report no convergence.
    const Phase phases[] = {
        {"daylight", AWB_D65, Outdoor(), 5000, 7500},
        {"tungsten", AWB_A, Indoor(), 2300, 3400},
    };
    for (const Phase& phase : phases) {
      SCOPED_TRACE(phase.name);
      SetExposure(phase.exposure);
      std::array<float, 3> previous{};
      for (int frame = 0; frame < 30; ++frame) {
        SCOPED_TRACE(frame);
        Scene(phase.light, 1 + frame);
        ASSERT_EQ(Frame(), 0);
        // The decision settles on the first frame of the scene; two further frames within the
        // threshold report convergence.
        EXPECT_EQ(output_.converged, frame >= 2 ? 1u : 0u);
        if (frame >= 20) {
          for (int c = 0; c < 3; ++c) {
            // From frame 20 on a gain may move by 0.5 percent per frame: 0.01 for a gain of 2.0.
            EXPECT_NEAR(output_.final_gains[c], previous[c], 0.005f * previous[c]);
          }
        }
        std::copy(output_.final_gains, output_.final_gains + 3, previous.begin());
      }
      const std::array<float, 3> neutral = NeutralGains(phase.light);
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(output_.final_gains[c], neutral[c], 0.04f * neutral[c]) << c;
      }
      // Compares temporal groups, so a neighbouring point of the right group also passes.
      EXPECT_EQ(awb_temporal_group_of(awb_->decision), awb_temporal_group_of(phase.light));
      EXPECT_EQ(output_.decision, map_decision_from_core_to_q3a(awb_->decision));
      EXPECT_GE(output_.color_temp, phase.cct_lo);
      EXPECT_LE(output_.color_temp, phase.cct_hi);
    }
  }
}

TEST(AwbDecisionMap, ReductionAndIlluminantNumbers) {
  // Indexed by the core's point: core 2 becomes 6, and from 9 on the numbers agree.
  const int platform[16] = {1, 0, 6, 5, 4, 7, 3, 8, 2, 9, 10, 11, 12, 13, 14, 15};
  for (int d = 0; d < 16; ++d) EXPECT_EQ(map_decision_from_core_to_q3a(d), platform[d]);
  for (int d : {16, 21, 99, -1}) EXPECT_EQ(map_decision_from_core_to_q3a(d), 255);

  Instance awb = NewInstance();
  ASSERT_NE(awb, nullptr);
  awb->sample_step = 1;
  std::vector<int> map(3072, -1);
  // Region number of place p (0 to 47) in cell c: a cell is 8 regions wide and 6 rows high, and
  // 384 is six rows of 64. Cell 10, place 5 gives 16 + 384 + 5 = 405.
  auto cell_region = [](int c, int p) { return (c % 8) * 8 + (c / 8) * 384 + (p % 8) + (p / 8) * 64; };
  // Cell 0: all unusable. Cell 1: a tie of 24 D75 and 24 A regions. Cell 2: 30 regions of 16, 18 of
  // D65. Cell 9: every region F1. Cell 10: one region of 22 (unusable), one of D50.
  for (int p = 0; p < 48; ++p) {
    // A fills the first half, so D75 winning the tie cannot come from being met first.
    map[cell_region(1, p)] = p < 24 ? AWB_A : AWB_D75;
    map[cell_region(2, p)] = p < 30 ? 16 : AWB_D65;
    map[cell_region(9, p)] = AWB_F1;
  }
  map[cell_region(10, 5)] = 22;
  map[cell_region(10, 6)] = AWB_D50;
  std::array<int, 64> out;
  out.fill(-7);
  awb_map_64x48_decision_to_8x8_decision(awb.get(), map.data(), out.data());
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[1], platform[AWB_D75]);  // the lower point wins a tie
  EXPECT_EQ(out[2], 255);                // point 16 wins and maps to none
  EXPECT_EQ(out[9], platform[AWB_F1]);
  EXPECT_EQ(out[10], platform[AWB_D50]);
  // A stride of 8 reads the first region of each row of a cell: rows 0, 3 and 4 of cell 1 become H.
  awb->sample_step = 8;
  // The six samples of cell 1 are now three H, two A and one D75, so H wins.
  for (int p : {0, 24, 32}) map[cell_region(1, p)] = AWB_H;
  awb_map_64x48_decision_to_8x8_decision(awb.get(), map.data(), out.data());
  EXPECT_EQ(out[1], platform[AWB_H]);
  // A stride of 0 reads region 0 everywhere.
  awb->sample_step = 0;
  // Region 0 was unusable until now. With it set, even cell 0, which holds no other usable region,
  // reports D65.
  map[0] = AWB_D65;
  awb_map_64x48_decision_to_8x8_decision(awb.get(), map.data(), out.data());
  for (int c = 0; c < 64; ++c) EXPECT_EQ(out[c], platform[AWB_D65]) << c;
}

}  // namespace
}  // namespace awb_testing
