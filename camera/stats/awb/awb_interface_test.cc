// Interface layer: creation and destruction, the platform-to-light-type map, the state machine, the
// skip counters, the flash restore, the packing of the core input and output, the debug-data blob,
// the operational mode and the matrix query.
#include "camera/stats/awb/awb_interface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "camera/stats/awb/awb_frame_test_support.h"
#include "platform/camera/camx_utils.h"
#include "tools/camera_tuning_gen/camera_tuning_gen.h"

namespace awb_testing {
namespace {

// Each test gets a real interface with a real core behind it, not a mock. The fixtures derived
// from this one call its SetUp first, because iface_ and core() are usable only after
// awb_interface_init has filled handle_.
class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallAwbLogCapture();
    ASSERT_EQ(awb_interface_init(&handle_), 0);
    iface_ = static_cast<_awb_interface_t*>(handle_);
  }
  void TearDown() override {
    // Deinit runs while the log capture is still installed; the global log function is cleared
    // afterwards because it outlives the fixture.
    awb_interface_deinit(handle_);
    g_awbLogFunction = nullptr;
  }
  // The pointer is read from iface_->handle at each call, so the result follows a test that swaps
  // that handle.
  _awb_internal_control* core() { return static_cast<_awb_internal_control*>(iface_->handle); }
  void* handle_ = nullptr;
  _awb_interface_t* iface_ = nullptr;
};

TEST(AwbInterfaceLifecycle, InitDeinitAndFailedAllocations) {
  InstallAwbLogCapture();
  // The counters are process-wide, so they start from zero here and the counts below cover just
  // this one init and deinit.
  CamX::Utils::ResetAllocationCounters();
  void* handle = nullptr;
  ASSERT_EQ(awb_interface_init(&handle), 0);
  auto* iface = static_cast<_awb_interface_t*>(handle);
  EXPECT_EQ(iface->first_init, 1u);
  EXPECT_EQ(iface->awb_enabled, 1);
  EXPECT_EQ(iface->control_mode, 1);
  EXPECT_EQ(iface->op_mode, 2u);
  EXPECT_EQ(iface->core_input.bg_stats.num_h_regions, 64u);
  EXPECT_EQ(iface->core_input.bg_stats.num_v_regions, 48u);
  ASSERT_NE(iface->handle, nullptr);
  EXPECT_EQ(CamX::Utils::GetAllocationCounters().allocations, 3u);  // record, instance, extension
  awb_interface_deinit(handle);
  EXPECT_EQ(CamX::Utils::GetAllocationCounters().frees, 3u);
  // A null handle is accepted and logs nothing, so a caller may deinit after an init that gave it
  // no handle.
  awb_interface_deinit(nullptr);
  EXPECT_TRUE(TakeAwbLog().empty());

  // The record itself, then the core's instance, cannot be allocated.
  struct Case {
    // Number of allocations that still succeed before one fails: 0 fails the record itself, 1 lets
    // the record through and fails the core's instance.
    uint64_t successes;
    int rc;
    std::vector<std::string> lines;
  } cases[] = {
      {0, 2, {"malloc failed"}},
      {1, 2, {"memory alloc failed", "awb core init failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.successes);
    CamX::Utils::ResetAllocationCounters();
    CamX::Utils::FailAllocationsAfter(c.successes);
    // A non-null marker, so that the null expected after a failed core init can only have been
    // written by awb_interface_init.
    handle = reinterpret_cast<void*>(1);
    EXPECT_EQ(awb_interface_init(&handle), c.rc);
    // The injected failure is switched off at once, so it hits the init under test and nothing
    // after it.
    CamX::Utils::ClearAllocationFailure();
    EXPECT_EQ(TakeAwbLogTexts(), c.lines);
    if (c.successes == 1) { EXPECT_EQ(handle, nullptr); }
    const auto counters = CamX::Utils::GetAllocationCounters();
    // No deinit follows a failed init, so balanced counters mean that init itself released what it
    // had already taken, such as the record when the core's instance fails.
    EXPECT_EQ(counters.allocations, counters.frees);
  }
  g_awbLogFunction = nullptr;
}

TEST(AwbInterfaceMap, PlatformIlluminantToLightType) {
  // The map is no identity: 0 and 1 change places and 2 becomes 8. 9 and 15 keep their number, and
  // values outside the table (16, 255, -1) fall back to 16, so a negative input must not be used
  // as an index.
  const struct {
    int platform, light;
  } cases[] = {{0, 1}, {1, 0}, {2, 8}, {3, 6}, {4, 4}, {5, 3}, {6, 2},  {7, 5},
               {8, 7}, {9, 9}, {15, 15}, {16, 16}, {255, 16}, {-1, 16}};
  for (const auto& c : cases) EXPECT_EQ(map_decision_from_q3a_to_interface(c.platform), c.light) << c.platform;
}

TEST_F(InterfaceTest, StateMachineStepsFromTheLastState) {
  struct Case {
    // last picks the branch and state is the value before the step. The lock wins over convergence
    // (2, 2, locked and converged gives 3). From 1, 2 or 3 an unlocked step gives 2 when converged
    // and 1 when not. From 0 the search starts with white balance 0, while 9 and 10 stay at 0.
    uint32_t last, state;
    bool locked, converged;
    uint32_t wb;
    uint32_t state_out;
  } cases[] = {
      {0, 0, true, false, 0, 3},  {0, 0, false, false, 0, 1}, {0, 0, false, false, 9, 0},
      {0, 0, false, false, 10, 0}, {1, 1, true, false, 0, 3}, {1, 1, false, true, 0, 2},
      {1, 1, false, false, 0, 1}, {2, 2, true, true, 0, 3},  {2, 2, false, false, 0, 1},
      {2, 2, false, true, 0, 2},  {3, 3, true, false, 0, 3}, {3, 3, false, true, 0, 2},
      {3, 3, false, false, 0, 1}, {7, 1, false, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "last " << c.last << " locked " << c.locked << " converged "
                                    << c.converged << " wb " << c.wb);
    iface_->awb_last_state = c.last;
    iface_->awb_state = c.state;
    iface_->awb_lock = c.locked ? 1 : 0;
    iface_->converged = c.converged ? 1 : 0;
    iface_->current_wb = c.wb;
    awb_interface_update_state(iface_);
    EXPECT_EQ(iface_->awb_state, c.state_out);
    // The last state takes the state from before the call, not the new one, and it does so even
    // when the last state was unknown.
    EXPECT_EQ(iface_->awb_last_state, c.state);
    const auto lines = TakeAwbLogTexts();
    // Only the unknown last state 7 logs a line; there the state itself is left at 1 although the
    // frame is converged.
    EXPECT_EQ(lines.size(), c.last == 7 ? 1u : 0u);
    if (c.last == 7) {
      EXPECT_EQ(lines[0], "Error, AWB last state is unknown: 7");
    }
  }
  // The last state follows one step behind: searching, then two converged frames.
  iface_->awb_lock = 0;
  iface_->awb_last_state = 1;
  iface_->awb_state = 1;
  iface_->converged = 1;
  // Traced: last 1 and state 1 with convergence give state 2 and last 1. The second call still
  // branches on last 1, gives 2 again, and only then moves the last state to 2.
  awb_interface_update_state(iface_);
  EXPECT_EQ(iface_->awb_state, 2u);
  EXPECT_EQ(iface_->awb_last_state, 1u);
  awb_interface_update_state(iface_);
  EXPECT_EQ(iface_->awb_state, 2u);
  EXPECT_EQ(iface_->awb_last_state, 2u);
}

TEST_F(InterfaceTest, ManualAndFlashSkipCountersRunDownTogether) {
  // The manual count of 3 and the flash count of 4 are both counted down on the same frame, so
  // four frames are skipped and not seven. The fourth skip comes from the flash counter alone and
  // logs no line.
  iface_->manual_to_auto_skip_cnt = 3;
  iface_->gains[0] = 9.0f;
  iface_->saved_gains[0] = 1.5f;
  iface_->saved_cct = 4800;
  // The flash reset acts only when this flag is set, and clears it, so a second reset without a
  // new flash capture does nothing.
  iface_->snapshot_flash = 1;
  awb_interface_reset_flash_info(iface_);
  EXPECT_EQ(iface_->snapshot_flash, 0u);
  EXPECT_EQ(iface_->flash_skip_cnt, 4);
  EXPECT_EQ(iface_->gains[0], 1.5f);
  EXPECT_EQ(iface_->cct, 4800u);
  // Drops whatever the flash reset logged, so the comparison below sees the lines of the skip
  // checks alone.
  TakeAwbLog();
  std::vector<int> skipped;
  for (int frame = 0; frame < 6; ++frame) skipped.push_back(awb_interface_check_skip_needed(iface_));
  EXPECT_EQ(skipped, (std::vector<int>{1, 1, 1, 1, 0, 0}));
  EXPECT_EQ(TakeAwbLogTexts(), (std::vector<std::string>{"Manual to Auto switch skip for this frame, cnt 2",
                                                 "Manual to Auto switch skip for this frame, cnt 1",
                                                 "Manual to Auto switch skip for this frame, cnt 0"}));
  // A still capture, or a capture intent still counting, skips the statistics.
  EXPECT_EQ(awb_interface_stats_skip_check(iface_), 0);
  iface_->intent_skip_cnt = 2;
  EXPECT_EQ(awb_interface_stats_skip_check(iface_), 1);
  EXPECT_EQ(TakeAwbLogTexts(), (std::vector<std::string>{"In still capture mode, skip stats"}));
}

TEST_F(InterfaceTest, FlashRestoreOnlyInAutoUnlockedAndWithTheMatrixOverride) {
  iface_->saved_ccm.c[0] = 1.25f;
  // The saved flag is 0 on purpose: a flag of 1 in the output then shows that the restore sets it
  // and does not just copy the saved record.
  iface_->saved_ccm.ccm_flag = 0;
  struct Case {
    // Gains come back only with white balance 0 and no lock. The matrix needs the same two
    // conditions and the override as well, so the second row restores gains but no matrix.
    uint32_t wb, lock, override_ccm;
    bool restored, matrix;
  } cases[] = {{0, 0, 1, true, true}, {0, 0, 0, true, false}, {0, 1, 1, false, false}, {5, 0, 1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wb << " " << c.lock << " " << c.override_ccm);
    iface_->current_wb = c.wb;
    iface_->awb_lock = c.lock;
    iface_->ccm_override = c.override_ccm;
    // The current gain of 7 and the saved gain of 1.75 differ, so the check tells a restore from
    // an untouched value. Both are written again for each row because a restore overwrites the
    // current one.
    iface_->gains[2] = 7.0f;
    iface_->saved_gains[2] = 1.75f;
    iface_->core_output.ccm = awb_ccm_type{};
    iface_->core_output.ccm_snapshot = awb_ccm_type{};
    iface_->snapshot_flash = 1;
    awb_interface_reset_flash_info(iface_);
    // The skip count is armed in each row, even where nothing is restored: statistics taken around
    // the flash are to be skipped whatever the mode.
    EXPECT_EQ(iface_->flash_skip_cnt, 4);
    EXPECT_EQ(iface_->gains[2], c.restored ? 1.75f : 7.0f);
    EXPECT_EQ(iface_->core_output.ccm.c[0], c.matrix ? 1.25f : 0.0f);
    EXPECT_EQ(iface_->core_output.ccm.ccm_flag, c.matrix ? 1u : 0u);
    EXPECT_EQ(iface_->core_output.ccm_snapshot.c[0], c.matrix ? 1.25f : 0.0f);
  }
  // Without a flash capture nothing happens.
  iface_->flash_skip_cnt = 0;
  awb_interface_reset_flash_info(iface_);
  EXPECT_EQ(iface_->flash_skip_cnt, 0);
}

TEST_F(InterfaceTest, ZslSwitchesTheCoresOperationalMode) {
  // The interface and the core number their modes differently: interface mode 3 is core mode 2, 4
  // is 1 and 2 is 0.
  awb_interface_prepare_for_zsl(iface_);
  EXPECT_EQ(iface_->op_mode, 3u);
  EXPECT_EQ(core()->core_op_mode, 2u);
  // Writing the field alone does not reach the core; awb_interface_set_operational_mode translates
  // it and passes it on.
  iface_->op_mode = 4;
  ASSERT_EQ(awb_interface_set_operational_mode(iface_), 0);
  EXPECT_EQ(core()->core_op_mode, 1u);
  // Leaving the mode also performs the flash reset, which is why the skip count is 4 afterwards.
  iface_->snapshot_flash = 1;
  awb_interface_post_zsl(iface_);
  EXPECT_EQ(iface_->op_mode, 2u);
  EXPECT_EQ(core()->core_op_mode, 0u);
  EXPECT_EQ(iface_->flash_skip_cnt, 4);
  EXPECT_EQ(awb_interface_is_longshot_flash(iface_), 0);
  iface_->longshot = 1;
  // Set again because the flash reset consumed the flag; with longshot and snapshot_flash both set
  // the query answers 1.
  iface_->snapshot_flash = 1;
  EXPECT_EQ(awb_interface_is_longshot_flash(iface_), 1);
}

TEST_F(InterfaceTest, DebugBlobCarriesItsHeader) {
  auto* blob = static_cast<uint32_t*>(awb_interface_getEXIF_debug_data(handle_));
  ASSERT_NE(blob, nullptr);
  // The interface returns the core's own buffer and makes no copy, so the pointer must not be used
  // after the core is destroyed.
  EXPECT_EQ(blob, awb_core_get_EXIF_debug_data(iface_->handle));
  EXPECT_EQ(blob[0], 0xA3BF9009u);
  EXPECT_EQ(blob[1], 0x18000001u);
  EXPECT_EQ(blob[2], 26560u);
  // The core handle is kept and put back at the end of the test; otherwise TearDown would deinit
  // an interface that no longer knows its core.
  void* core_handle = iface_->handle;
  iface_->handle = nullptr;
  EXPECT_EQ(awb_interface_getEXIF_debug_data(handle_), nullptr);
  // A null interface and an interface without a core answer alike, with null and the same log
  // line.
  EXPECT_EQ(awb_interface_getEXIF_debug_data(nullptr), nullptr);
  EXPECT_EQ(TakeAwbLogTexts(), (std::vector<std::string>{"awb_interface->handle NULL", "awb_interface->handle NULL"}));
  iface_->handle = core_handle;
}

// The core input's statistics description from the grid, and the interface's view of a real frame's
// output.
class InterfaceFrameTest : public FrameTest {};

TEST_F(InterfaceFrameTest, PacksTheCoreInputAndReadsTheCoreOutput) {
  // This interface is built by hand, without awb_interface_init, so that it can sit on the core
  // the frame fixture has already set up.
  auto iface = std::make_unique<_awb_interface_t>();
  std::memset(iface.get(), 0, sizeof(*iface));
  // The core is borrowed from the fixture, which keeps ownership; this interface must not be given
  // to awb_interface_deinit.
  iface->handle = awb_.get();
  InstallAwbLogCapture();
  stats_t stats{};
  stats.frame_id = 77;
  iface->stats_bit_depth = 14;
  // Statistics without the grid bit, then without a grid, change nothing.
  awb_interface_pack_process_input(iface.get(), &stats);
  stats.stats_type_mask = kAwbStatsTypeBayerGrid;
  awb_interface_pack_process_input(iface.get(), &stats);
  EXPECT_EQ(TakeAwbLogTexts(), (std::vector<std::string>{"stats type is not valid", "BG stats buffer error: (nil)"}));
  EXPECT_EQ(iface->core_input.bg_stats.frame_id, 0u);
  // Copying the fixture's input brings in the grid pointer that the previous call lacked, so the
  // third call, with the type bit still set, gets through.
  iface->core_input = input_;
  awb_interface_pack_process_input(iface.get(), &stats);
  const q3a_core_bg_stats_type& d = iface->core_input.bg_stats;
  EXPECT_EQ(d.frame_id, 77u);
  EXPECT_EQ(d.num_h_regions, 64u);
  EXPECT_EQ(d.num_v_regions, 48u);
  // The total is the product of the two region counts, 64 times 48 or 3072.
  EXPECT_EQ(d.total_regions, 64u * 48u);
  EXPECT_EQ(d.region_width, grid_->grid().regionWidth);
  EXPECT_EQ(d.region_height, grid_->grid().regionHeight);
  // The bit depth is taken from the interface's own stats_bit_depth, set to 14 above, and not from
  // the grid.
  EXPECT_EQ(d.bit_depth, 14);

  Scene(AWB_A);
  SetExposure(Indoor());
  // core_input was copied before the exposure was set, so the two exposure values have to be
  // carried over by hand. The grid needs no such step, since it is shared by pointer.
  iface->core_input.exp_index = input_.exp_index;
  iface->core_input.lux_idx = input_.lux_idx;
  ASSERT_EQ(awb_process(awb_.get(), &iface->core_input, &iface->core_output), 0);
  awb_interface_pack_process_output(iface.get());
  EXPECT_EQ(iface->gains[0], iface->core_output.final_gains[0]);
  EXPECT_EQ(iface->cct, iface->core_output.color_temp);
  // The core reports its decision in the platform's numbering; the interface's copy is translated
  // by the map, as are the 64 entries of the decision map below.
  EXPECT_EQ(static_cast<int>(iface->decision), map_decision_from_q3a_to_interface(iface->core_output.decision));
  EXPECT_EQ(iface->decision, static_cast<uint32_t>(awb_->decision));  // the map returns the light type
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(iface->decision_map[i], map_decision_from_q3a_to_interface(iface->core_output.illuminant_map[i]));
  }
  EXPECT_EQ(iface->smoothed_gains[1], iface->core_output.last_wb[1]);
  EXPECT_EQ(iface->gray_world[0], iface->core_output.sgw_rg);
  float ref_bg0;
  // The blue references start 64 elements into ref_points_out. memcpy reads the float without
  // assuming that the buffer is aligned for it.
  std::memcpy(&ref_bg0, iface->ref_points_out + 64, sizeof(ref_bg0));
  EXPECT_EQ(ref_bg0, bayer().ref_bg[0]);

  // The matrix query asks the core at the colour temperature and the input's lux index.
  awb_ccm_type ccm{};
  ASSERT_EQ(awb_interface_estimate_ccm(iface.get(), 4100.9f, &ccm, 0), 0);
  EXPECT_EQ(ccm.ccm_flag, 1u);
  // Compared byte by byte, as the query must return exactly the matrix the core holds after this
  // frame, with the flag set to mark it as usable.
  EXPECT_EQ(std::memcmp(ccm.c, awb_->ccm, sizeof(ccm.c)), 0);
}

// The frame path through the interface: an interface whose core holds a generated tuning (frame
// skip and correlation skip off), frames of a synthetic grid, the host output of each.
class InterfacePathTest : public InterfaceTest {
 protected:
  void SetUp() override {
    InterfaceTest::SetUp();
    adapter_ = GeneratedAdapter(0);
    // With either skip on, a frame could return without fresh results, and the tests that compare
    // each frame's output would depend on which frames were skipped.
    adapter_->frame_skip_enable = 0;
    adapter_->cfs_enable = 0;
    ASSERT_EQ(LoadTuning(core(), adapter_.get()), 0);
    grid_ = std::make_unique<synthetic_stats::SyntheticBayerGrid>(synthetic_stats::GridShape{});
    ASSERT_TRUE(grid_->valid());
    awb_input_params_type& in = iface_->core_input;
    in.max_exp_index = 400;
    // Luma equal to its target presents the exposure as settled.
    in.aec_luma = 50;
    in.aec_target_luma = 50;
    in.stats_gain = 1.0f;
    // Ten below the tuning's outdoor index, so the frames stay under that limit whatever value the
    // tuning has. This is read from the core, so the tuning must be loaded first.
    in.exp_index = static_cast<uint16_t>(core()->bayer.outdoor_exp_index - 10);
    in.lux_idx = in.exp_index;
    // Borrowed pointer: grid_ is a fixture member and so lives until after TearDown has destroyed
    // the interface.
    in.stats_grid = &grid_->grid();
    iface_->stats_bit_depth = 10;
    stats_.stats_type_mask = kAwbStatsTypeBayerGrid;
    out_ = std::make_unique<_awb_output_data>();
    TakeAwbLog();
  }
  void Scene(int light) {
    synthetic_stats::Scene scene;
    // Both patches are neutral, so the colour ratios in the grid come from the light alone and
    // land on its reference point.
    scene.palette = {{1.0f, 1.0f, 1.0f}, {0.6f, 0.6f, 0.6f}};
    scene.illuminant_rg = core()->bayer.ref_rg[light];
    scene.illuminant_bg = core()->bayer.ref_bg[light];
    grid_->Fill(scene);
  }
  int Frame() {
    // The id is raised before processing, so that each frame is distinct and stats_.frame_id still
    // names the processed frame when the test compares it.
    ++stats_.frame_id;
    const int rc = awb_interface_process(&stats_, handle_, out_.get(), 1);
    // Packing comes second because it reads the results that processing left in the interface. It
    // runs even after a failure, and the code returned is that of the processing.
    awb_interface_pack_output(iface_, out_.get());
    return rc;
  }
  std::unique_ptr<awb_algo_tuning_adapter> adapter_;
  std::unique_ptr<synthetic_stats::SyntheticBayerGrid> grid_;
  stats_t stats_{};
  std::unique_ptr<_awb_output_data> out_;
};

TEST_F(InterfacePathTest, FramesCarryTheCoresResultsAndThePendingConfiguration) {
  Scene(AWB_D65);
  iface_->ccm_override = 1;
  iface_->sensor_info = {4032, 3024, {8, 16}, 0, 1, 0, nullptr};
  iface_->stats_config_pending = 1;
  // The state machine branches on the last state, which trails by one step, so a single frame is
  // not enough for the output to report the converged state 2.
  for (int frame = 0; frame < 4; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(Frame(), 0);
    const _awb_output_data& o = *out_;
    const awb_output_params_type& c = iface_->core_output;
    EXPECT_EQ(o.output_valid, 1u);
    EXPECT_EQ(o.stats_frame_id, stats_.frame_id);
    EXPECT_EQ(o.gains[0], c.final_gains[0]);
    EXPECT_EQ(o.gains[2], c.final_gains[2]);
    EXPECT_EQ(o.cct, c.color_temp);
    EXPECT_EQ(o.decision, static_cast<uint32_t>(core()->decision));
    EXPECT_EQ(o.converged, c.converged);
    EXPECT_EQ(std::memcmp(&o.ccm, &c.ccm, sizeof(o.ccm)), 0);
    EXPECT_EQ(o.ccm_override, 1u);
    // The configuration goes out once: with the first frame, then not while the region stays.
    EXPECT_EQ(o.stats_config_flag, frame == 0 ? 1u : 0u);
    if (frame == 0) {
      // The sensor's offset pair {8, 16} goes out in the opposite order: the second value, 16,
      // becomes roi[0] and the first, 8, becomes roi[1].
      EXPECT_EQ(o.stats_config.roi[0], 16u);
      EXPECT_EQ(o.stats_config.roi[1], 8u);
      EXPECT_EQ(o.stats_config.saturation[3], 956u);
    }
  }
  EXPECT_EQ(out_->awb_state, 2u);  // converged after the state machine's one-step lag
  // On a neutral scene the red gain should cancel the light's red ratio, so it is near the
  // reciprocal of the reference: a reference of 0.5 would give about 2. The tolerance is a tenth
  // of the gain itself.
  EXPECT_NEAR(out_->gains[0], 1.0f / core()->bayer.ref_rg[AWB_D65] / 1.0f, 0.1f * out_->gains[0]);
  // A pending configuration goes out again with an unchanged region.
  iface_->stats_config_pending = 1;
  ASSERT_EQ(Frame(), 0);
  EXPECT_EQ(out_->stats_config_flag, 1u);
  // In still capture the output takes the snapshot's gains and colour temperature.
  iface_->op_mode = kAwbOpModeStill;
  ASSERT_EQ(Frame(), 0);
  EXPECT_EQ(out_->cct, out_->snapshot_cct);
  EXPECT_EQ(out_->gains[1], out_->snapshot_gains[1]);
}

TEST_F(InterfacePathTest, ProcessFailureRows) {
  Scene(AWB_D65);
  // The core's frame counter is the witness here: if it does not move, the interface stopped
  // before calling the core.
  const int frames_before = core()->frame_cnt;
  // Each row spoils one condition. A skipped or disabled frame is no error and answers 0, as does
  // an unknown mode. Only a wrong number of outputs and a mode of 0 answer 3.
  struct Case {
    const char* name;
    void (*arrange)(_awb_interface_t*);
    unsigned char outputs;
    int rc;
    std::vector<std::string> lines;
  } cases[] = {
      {"two outputs", [](_awb_interface_t*) {}, 2, 3, {"Error: invalid number of outputs requested: 2"}},
      {"disabled", [](_awb_interface_t* i) { i->awb_enabled = 0; }, 1, 0, {}},
      {"slave in sync", [](_awb_interface_t* i) { i->dual_sync = 1; }, 1, 0, {}},
      {"still capture skip", [](_awb_interface_t* i) { i->still_capture_skip = 1; }, 1, 0,
       {"In still capture mode, skip stats", "skip stats required"}},
      {"not configured", [](_awb_interface_t* i) { i->op_mode = 0; }, 1, 3, {"In- correct state to process stats"}},
      {"unknown mode", [](_awb_interface_t* i) { i->op_mode = 7; }, 1, 0, {"invalid awb op_mode: 7"}},
      {"manual to auto", [](_awb_interface_t* i) { i->manual_to_auto_skip_cnt = 1; }, 1, 0,
       {"Manual to Auto switch skip for this frame, cnt 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what earlier rows changed. The manual-to-auto count is not among the resets because
    // only the last row sets it, and it runs down to 0 by itself.
    iface_->awb_enabled = 1;
    iface_->dual_sync = 0;
    iface_->still_capture_skip = 0;
    iface_->op_mode = kAwbOpModePreview;
    c.arrange(iface_);
    EXPECT_EQ(awb_interface_process(&stats_, handle_, out_.get(), c.outputs), c.rc);
    EXPECT_EQ(TakeAwbLogTexts(), c.lines);
    EXPECT_EQ(core()->frame_cnt, frames_before);  // the core did not run
  }
  // A core that refuses the frame: its code and the failure line.
  iface_->op_mode = kAwbOpModePreview;
  // Without a grid and without a loaded tuning the core cannot accept the frame. Earlier steps may
  // log lines of their own, so only the last line is compared.
  iface_->core_input.stats_grid = nullptr;
  core()->tuning_loaded = 0;
  EXPECT_EQ(awb_interface_process(&stats_, handle_, out_.get(), 1), 1);
  const auto lines = TakeAwbLogTexts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "awb_process_failed");
}

TEST_F(InterfacePathTest, LockedKeepsItsGainsAndRefreshesTheMatrixOnlyWithoutFlash) {
  Scene(AWB_A);
  iface_->awb_lock = 1;
  // A value that the scene would not be expected to produce, so finding it unchanged shows that a
  // locked frame does not recompute the gains.
  iface_->gains[0] = 3.0f;
  iface_->cct = 2850;
  // Clears the flag as well, so a flag of 1 after the call can only come from a fresh matrix.
  iface_->core_output.ccm = awb_ccm_type{};
  ASSERT_EQ(awb_interface_process(&stats_, handle_, out_.get(), 1), 0);
  EXPECT_EQ(iface_->gains[0], 3.0f);
  EXPECT_EQ(iface_->core_output.ccm.ccm_flag, 1u);
  EXPECT_EQ(std::memcmp(iface_->core_output.ccm.c, core()->ccm, sizeof(core()->ccm)), 0);
  EXPECT_EQ(std::memcmp(&iface_->core_output.ccm_snapshot, &iface_->core_output.ccm, sizeof(awb_ccm_type)), 0);
  // The matrix was refreshed by the separate matrix query; the core's frame path did not run, as
  // its counter shows.
  EXPECT_EQ(core()->frame_cnt, 0);
  // While the flash fires the matrix stays.
  iface_->flash_in_use = 1;
  // Cleared a second time so that a refresh during the flash would be visible.
  iface_->core_output.ccm = awb_ccm_type{};
  ASSERT_EQ(awb_interface_process(&stats_, handle_, out_.get(), 1), 0);
  EXPECT_EQ(iface_->core_output.ccm.ccm_flag, 0u);
}

TEST_F(InterfacePathTest, StatisticsThresholdsByBitDepth) {
  // The 8-bit threshold of 239 is scaled by two to the power of the extra bits: 239 * 4 = 956 at
  // 10 bits, 239 * 16 = 3824 at 12 and 239 * 64 = 15296 at 14. Below 8 bits it is not scaled down,
  // so depth 6 keeps 239.
  const struct {
    uint32_t depth, threshold;
  } cases[] = {{8, 239}, {6, 239}, {10, 956}, {12, 3824}, {14, 15296}};
  for (const auto& c : cases) {
    iface_->stats_bit_depth = c.depth;
    // Has to be set in each round, because packing the configuration clears it and an unchanged
    // region would then send nothing.
    iface_->stats_config_pending = 1;
    awb_interface_pack_stats_config(iface_, out_.get());
    EXPECT_EQ(out_->stats_config_flag, 1u);
    EXPECT_EQ(out_->stats_config.saturation[0], c.threshold) << c.depth;
    EXPECT_EQ(out_->stats_config.num_h_regions, 64u);
    EXPECT_EQ(iface_->stats_config_pending, 0u);
  }
}

TEST_F(InterfacePathTest, GetRequests) {
  Scene(AWB_D65);
  // One real frame first, so that the current gains and the record of the last frame without flash
  // hold values to compare with.
  ASSERT_EQ(Frame(), 0);
  auto param = std::make_unique<_awb_get_parameter>();
  // Current gains.
  param->type = AWB_INTERFACE_GET_CURRENT_GAINS;
  ASSERT_EQ(awb_interface_get_params(param.get(), handle_), 0);
  EXPECT_EQ(param->u.gains.gains[0], iface_->gains[0]);
  EXPECT_EQ(param->u.gains.cct, iface_->cct);
  // Capture gains in preview: the last frame without flash, not the current gains.
  iface_->flash_in_use = 1;
  // Makes the current gain differ from the stored one. out_ has not been packed since the frame,
  // so it still holds the gains expected from the capture request.
  iface_->gains[0] = 9.0f;
  *param = _awb_get_parameter{};
  param->type = AWB_INTERFACE_GET_CAPTURE_GAINS;
  ASSERT_EQ(awb_interface_get_params(param.get(), handle_), 0);
  EXPECT_EQ(param->u.gains.gains[0], out_->gains[0]);
  EXPECT_EQ(param->u.gains.cct, out_->cct);
  // Multi-frame gains of a flash capture: flash frames get the snapshot matrix, the others the
  // current matrix and the ambient point.
  iface_->flash_in_use = 0;
  iface_->snapshot_flash = 1;
  iface_->flash_sensitivity[0] = iface_->flash_sensitivity[1] = iface_->flash_sensitivity[2] = 1.0f;
  core()->frame_tuning.ccm_enable = 1;
  // The current matrix, the snapshot matrix and the ambient temperature get values that differ
  // from each other, so each entry shows which source it was filled from.
  core()->ccm[0] = 1.5f;
  core()->ccm_snapshot[0] = 2.5f;
  core()->led_off_cct = 4321;
  *param = _awb_get_parameter{};
  param->type = AWB_INTERFACE_GET_MULTI_FRAME_GAINS;
  param->u.multi_frame.frame_count = 3;
  // Only the middle of the three entries is a flash frame, so both kinds are covered and the
  // ambient values must appear on either side of it.
  param->u.multi_frame.entry[1].flash_frame = 1;
  ASSERT_EQ(awb_interface_get_params(param.get(), handle_), 0);
  EXPECT_EQ(param->u.multi_frame.entry[0].cct, 4321u);
  EXPECT_EQ(param->u.multi_frame.entry[2].ccm.c[0], 1.5f);
  EXPECT_EQ(param->u.multi_frame.entry[1].ccm.ccm_flag, 1u);
  // The flash entry is only required not to carry the current matrix's 1.5; its exact value is not
  // fixed here.
  EXPECT_NE(param->u.multi_frame.entry[1].ccm.c[0], 1.5f);
  // A host count past the record is held to its entries.
  param->u.multi_frame.frame_count = 500;
  EXPECT_EQ(awb_interface_get_params(param.get(), handle_), 0);
  // Statistics requirements: the host offers the grid and asks this plug-in to configure it.
  *param = _awb_get_parameter{};
  param->type = AWB_INTERFACE_GET_REQUIRED_STATS;
  param->u.stats.host_flags[0] = 0x80;
  param->u.stats.host_flags[1] = 0x40;
  param->u.stats.further_flags = 0x80;
  core()->core_value = 6;
  ASSERT_EQ(awb_interface_get_params(param.get(), handle_), 0);
  EXPECT_EQ(param->u.stats.required_stats, 0x80u);
  EXPECT_EQ(param->u.stats.skip_pattern, 6u);
  // This get request is not read-only: being asked to configure the grid also marks the statistics
  // configuration as pending, so the next output will carry it.
  EXPECT_EQ(iface_->stats_config_pending, 1u);
  // Unknown types and null arguments.
  param->type = 6;
  // An unknown type answers 1, while a null argument answers 3 and logs a line.
  EXPECT_EQ(awb_interface_get_params(param.get(), handle_), 1);
  TakeAwbLog();
  EXPECT_EQ(awb_interface_get_params(nullptr, handle_), 3);
  EXPECT_EQ(TakeAwbLogTexts(), (std::vector<std::string>{"error: invalid parameters"}));
}

TEST_F(InterfacePathTest, MetadataOnlyOutsideTheDebugMetadataMode) {
  Scene(AWB_D65);
  // The mask and level are globals that are read again at each frame, and from there reach the
  // interface and the core.
  g_awbDebugMetadataMask = 0x20000;
  g_awbDebugMetadataLevel = 1;
  ASSERT_EQ(Frame(), 0);
  EXPECT_EQ(iface_->debug_data_enable, 1u);
  EXPECT_EQ(iface_->debug_data_level, 1u);
  EXPECT_EQ(core()->metadata_level, 1u);
  EXPECT_EQ(out_->metadata_size, 1358u);
  // The globals stay on, so a metadata size of 0 in the next frame is due to this mode alone.
  iface_->debug_meta_mode = 1;
  ASSERT_EQ(Frame(), 0);
  EXPECT_EQ(out_->metadata_size, 0u);
  // Switching the globals off is the third case and also the clean-up, since they would otherwise
  // carry over into later tests.
  g_awbDebugMetadataMask = 0;
  g_awbDebugMetadataLevel = 0;
  // The mode is cleared too, so that the empty metadata below can only come from the mask and
  // level.
  iface_->debug_meta_mode = 0;
  ASSERT_EQ(Frame(), 0);
  EXPECT_EQ(iface_->debug_data_enable, 0u);
  EXPECT_EQ(out_->metadata_size, 0u);
}

// Set requests, driven as the shell drives them: a fixture whose interface loaded a generated blob
// through request 1.
class InterfaceSetTest : public InterfaceTest {
 protected:
  void SetUp() override {
    InterfaceTest::SetUp();
    blob_ = camera_tuning_gen::generate_chromatix_blob(camera_tuning_gen::chromatix_blob_specs()[0]);
    // Frame skip and correlation skip off, so that every frame is processed.
    auto* section = reinterpret_cast<awb_algo_struct_type*>(blob_.data() + kAwbSectionOffset);
    section->frame_skip_enable = 0;
    section->cfs_enable = 0.0f;
    param_ = std::make_unique<_awb_set_parameter>();
    out_ = std::make_unique<_awb_output_data>();
    ASSERT_EQ(SetPointer(1, 8, blob_.data()), 0);
    TakeAwbLog();
  }
  // Sends one 32-bit value in an otherwise cleared record, so nothing is left over from the
  // request before. A float is passed as its bit pattern.
  int Set(uint32_t type, uint32_t value, size_t offset = 0) {
    *param_ = _awb_set_parameter{};
    param_->type = type;
    std::memcpy(param_->payload + offset, &value, sizeof(value));
    return awb_interface_set_params(param_.get(), out_.get(), 1, handle_);
  }
  int SetPointer(uint32_t type, size_t offset, const void* pointer) {
    *param_ = _awb_set_parameter{};
    param_->type = type;
    // Copies the pointer's own bytes, not what it points to; the target must therefore still exist
    // when the interface reads it.
    std::memcpy(param_->payload + offset, &pointer, sizeof(pointer));
    return awb_interface_set_params(param_.get(), out_.get(), 1, handle_);
  }
  std::vector<uint8_t> blob_;
  std::unique_ptr<_awb_set_parameter> param_;
  std::unique_ptr<_awb_output_data> out_;
};

TEST_F(InterfaceSetTest, FramePathDrivenByRequests) {
  // The tuning load took the blob's manual gains and the start-up estimate.
  const auto* section = reinterpret_cast<const awb_algo_struct_type*>(blob_.data() + kAwbSectionOffset);
  // Init leaves first_init at 1; loading a tuning is what clears it.
  EXPECT_EQ(iface_->first_init, 0u);
  EXPECT_EQ(iface_->wb_gains_daylight[0], section->manual_gains[1].r);
  EXPECT_EQ(iface_->ref_rg[6], section->reference_points[6].rg);
  EXPECT_EQ(core()->tuning_loaded, 1u);
  // No exposure request has been sent yet, so this lux index was set by the load itself for the
  // start-up estimate.
  EXPECT_EQ(iface_->core_input.lux_idx, 300.0f);
  EXPECT_GT(iface_->gains[0], 0.0f);
  EXPECT_EQ(iface_->stats_config_pending, 1u);

  synthetic_stats::SyntheticBayerGrid grid(synthetic_stats::GridShape{});
  ASSERT_TRUE(grid.valid());
  synthetic_stats::Scene scene;
  scene.palette = {{1.0f, 1.0f, 1.0f}, {0.6f, 0.6f, 0.6f}};
  scene.illuminant_rg = core()->bayer.ref_rg[AWB_D65];
  scene.illuminant_bg = core()->bayer.ref_bg[AWB_D65];
  grid.Fill(scene);
  // Four little-endian 32-bit values come first: 0x0fc0 is 4032, 0x0bd0 is 3024, then the offsets
  // 8 and 16.
  const uint8_t sensor[40] = {0xc0, 0x0f, 0, 0, 0xd0, 0x0b, 0, 0, 8, 0, 0, 0, 16, 0, 0, 0};
  *param_ = _awb_set_parameter{};
  param_->type = 2;
  std::memcpy(param_->payload + 16, sensor, sizeof(sensor));
  // This request fills no output, so a null output record is accepted; request 21 refuses one.
  ASSERT_EQ(awb_interface_set_params(param_.get(), nullptr, 1, handle_), 0);
  EXPECT_EQ(iface_->sensor_info.width, 4032u);
  ASSERT_EQ(Set(28, 10), 0);
  ASSERT_EQ(SetPointer(50, 0, &grid.grid()), 0);
  // Exposure parameters (request 12): a bright scene, settled exposure, no flash.
  *param_ = _awb_set_parameter{};
  param_->type = 12;
  const uint32_t exp_index = static_cast<uint32_t>(core()->bayer.outdoor_exp_index - 10);
  const float lux = static_cast<float>(exp_index);
  const uint32_t valid = 1, luma = 50, max_index = 400;
  const float stats_gain = 1.0f;
  std::memcpy(param_->payload + 0, &exp_index, 4);
  std::memcpy(param_->payload + 4, &lux, 4);
  std::memcpy(param_->payload + 8, &valid, 4);
  // Offset 12 takes the target luma and offset 16 the measured luma. The same value in both is
  // what makes the exposure settled.
  std::memcpy(param_->payload + 12, &luma, 4);
  std::memcpy(param_->payload + 16, &luma, 4);
  std::memcpy(param_->payload + 24, &stats_gain, 4);
  std::memcpy(param_->payload + 60, &max_index, 4);
  ASSERT_EQ(awb_interface_set_params(param_.get(), out_.get(), 1, handle_), 0);
  stats_t stats{};
  stats.stats_type_mask = kAwbStatsTypeBayerGrid;
  for (int frame = 0; frame < 4; ++frame) {
    SCOPED_TRACE(frame);
    stats.frame_id = 100 + frame;
    ASSERT_EQ(awb_interface_process(&stats, handle_, out_.get(), 1), 0);
    // Request 21 packs the output and stores its value as the request id. It has to follow the
    // processing of the frame it is to report.
    ASSERT_EQ(Set(21, 500 + frame), 0);
    EXPECT_EQ(out_->request_id, 500u + frame);
    EXPECT_EQ(out_->stats_frame_id, 100u + frame);
    EXPECT_EQ(out_->gains[0], iface_->core_output.final_gains[0]);
    EXPECT_EQ(out_->cct, iface_->core_output.color_temp);
    EXPECT_EQ(out_->decision, static_cast<uint32_t>(core()->decision));
    EXPECT_EQ(std::memcmp(&out_->ccm, &iface_->core_output.ccm, sizeof(out_->ccm)), 0);
    EXPECT_EQ(out_->stats_config_flag, frame == 0 ? 1u : 0u);
    // Once the configuration has gone out, later outputs carry a cleared one, so the width reads 0
    // and not the old 4032.
    EXPECT_EQ(out_->stats_config.roi[2], frame == 0 ? 4032u : 0u);
  }
  EXPECT_EQ(out_->awb_state, 2u);
}

TEST_F(InterfaceSetTest, WhiteBalanceAndSceneModes) {
  // Factors of 1 for light type 6, the one the daylight preset reports as its decision, keep the
  // preset gains unscaled and so directly comparable.
  iface_->light_gain_factor[6] = {1.0f, 1.0f};
  // Auto while in auto recomputes nothing.
  iface_->gains[0] = 5.0f;
  ASSERT_EQ(Set(4, 0), 0);
  EXPECT_EQ(iface_->gains[0], 5.0f);
  // Daylight takes the preset gains, decision and colour temperature.
  ASSERT_EQ(Set(4, 5), 0);
  EXPECT_EQ(iface_->gains[0], iface_->wb_gains_daylight[0]);
  EXPECT_EQ(iface_->cct, 5000u);
  EXPECT_EQ(iface_->decision, 6u);
  // Off twice with a B-gain factor applies it once.
  iface_->b_factor = 0.5f;
  iface_->gains[2] = 2.0f;
  ASSERT_EQ(Set(4, 10), 0);
  EXPECT_EQ(iface_->gains[2], 1.0f);
  ASSERT_EQ(Set(4, 10), 0);
  EXPECT_EQ(iface_->gains[2], 1.0f);
  EXPECT_EQ(iface_->auto_mode, 0u);
  EXPECT_EQ(iface_->awb_enabled, 0);
  // Manual and unknown modes.
  TakeAwbLog();
  EXPECT_EQ(Set(4, 1), 1);
  EXPECT_EQ(TakeAwbLogTexts().back(), "DEFAULT no effect");
  ASSERT_EQ(Set(4, 0), 0);
  // This is the factor that scene 4 has to save and that returning to scene 0 has to bring back.
  iface_->b_factor = 1.0f;

  // Scene 4 then 0 restores the B-gain factor saved before 4.
  iface_->bestshot_b_factor[1] = 0.75f;
  ASSERT_EQ(Set(7, 4), 0);
  EXPECT_EQ(iface_->b_factor, 0.75f);
  EXPECT_EQ(iface_->bestshot_mode, 4u);
  // A white-balance request during a scene mode only updates the saved mode.
  ASSERT_EQ(Set(4, 5), 0);
  EXPECT_EQ(iface_->current_wb, 0u);
  EXPECT_EQ(iface_->saved_wb_mode, 5u);
  // Scene 22 is invalid: it becomes 0, which restores the saved mode and factor.
  TakeAwbLog();
  ASSERT_EQ(Set(7, 22), 0);
  EXPECT_EQ(TakeAwbLogTexts().front(), "Invalid bestshot mode, setting it to default");
  EXPECT_EQ(iface_->bestshot_mode, 0u);
  EXPECT_EQ(iface_->b_factor, 1.0f);
  // The restored mode is 5, the one requested while the scene was active, and not the 0 that was
  // in force when the scene began.
  EXPECT_EQ(iface_->current_wb, 5u);
}

TEST_F(InterfaceSetTest, RequestsThatChangeOnlyTheirField) {
  // Refused codes answer 3 and change nothing; more than one output is refused with its line.
  const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(iface_),
                                    reinterpret_cast<uint8_t*>(iface_) + sizeof(*iface_));
  for (uint32_t code : {5u, 8u, 9u, 11u, 19u, 23u, 29u, 34u, 51u, 0u}) {
    EXPECT_EQ(Set(code, 1), 3) << code;
  }
  EXPECT_EQ(std::memcmp(before.data(), iface_, sizeof(*iface_)), 0);
  // A valid code, so the refusal can only be due to the two outputs.
  param_->type = 6;
  EXPECT_EQ(awb_interface_set_params(param_.get(), out_.get(), 2, handle_), 3);
  EXPECT_EQ(TakeAwbLogTexts(), (std::vector<std::string>{"Invalid params, outputs: 2"}));
  EXPECT_EQ(awb_interface_set_params(nullptr, out_.get(), 1, handle_), 3);
  TakeAwbLog();

  ASSERT_EQ(Set(6, 1), 0);
  EXPECT_EQ(iface_->awb_lock, 1u);
  // The sense is inverted: a request value of 0 turns the bypass on.
  ASSERT_EQ(Set(17, 0), 0);
  EXPECT_EQ(iface_->awb_bypass, 1u);
  ASSERT_EQ(Set(18, 1), 0);
  EXPECT_EQ(iface_->eztune_enable, 1u);
  ASSERT_EQ(Set(16, 1), 0);
  EXPECT_EQ(g_awbDebugMetadataMask, 0x20000u);
  EXPECT_EQ(iface_->debug_meta_mode, 1u);
  // Also puts the global mask back, which would otherwise stay set for the tests that follow.
  ASSERT_EQ(Set(16, 0), 0);
  EXPECT_EQ(g_awbDebugMetadataMask, 0u);
  ASSERT_EQ(Set(24, 2), 0);
  EXPECT_EQ(iface_->intent_start, 1u);
  EXPECT_EQ(iface_->still_capture_skip, 1u);
  ASSERT_EQ(Set(24, 1), 0);
  EXPECT_EQ(iface_->still_capture_skip, 0u);
  // Returning to auto arms the skip count, so the next three frames are skipped before automatic
  // results are used again.
  ASSERT_EQ(Set(25, 0), 0);
  EXPECT_EQ(iface_->manual_to_auto_skip_cnt, 3);
  // A burst capture with flash keeps the operational mode at still capture.
  iface_->longshot = 1;
  iface_->snapshot_flash = 1;
  // The requested mode sits at payload offset 56. Mode 4 is asked for, but while a burst with
  // flash runs the interface answers 0 and uses 3.
  ASSERT_EQ(Set(13, 4, 56), 0);
  EXPECT_EQ(iface_->op_mode, 3u);
  EXPECT_EQ(core()->core_op_mode, 2u);
  iface_->longshot = 0;
  ASSERT_EQ(Set(13, 4, 56), 0);
  EXPECT_EQ(iface_->op_mode, 4u);
  EXPECT_EQ(iface_->last_op_mode, 3u);
  // The region request marks the configuration pending only when the region changes.
  iface_->stats_config_pending = 0;
  ASSERT_EQ(Set(26, 0), 0);
  EXPECT_EQ(iface_->stats_config_pending, 0u);
  // The value holds two 16-bit halves. The upper one, 0x0010, is 16 and lands in stats_roi[1]; the
  // lower one is 8.
  ASSERT_EQ(Set(26, 0x00100008), 0);
  EXPECT_EQ(iface_->stats_config_pending, 1u);
  EXPECT_EQ(iface_->stats_roi[1], 16);
  // The convergence speed goes to the core only while the algorithm is off with manual gains.
  core()->conv_speed.enable = 0;
  ASSERT_EQ(Set(42, 0x3f000000), 0);  // 0.5
  // The request still answers 0 when the speed is not passed on, so the return code does not tell
  // the host whether it took effect.
  EXPECT_EQ(core()->conv_speed.enable, 0u);
  iface_->awb_enabled = 0;
  iface_->manual_wb_set = 1;
  ASSERT_EQ(Set(42, 0x3f000000), 0);
  EXPECT_EQ(core()->conv_speed.enable, 1u);
  EXPECT_EQ(core()->conv_speed.conv_speed, 0.5f);
}

TEST_F(InterfaceSetTest, OutputWhileTheAlgorithmIsOffAndTheStillCaptureIntent) {
  iface_->control_mode = 0;
  ASSERT_EQ(Set(22, 0), 0);
  EXPECT_EQ(iface_->awb_enabled, 0);
  // A state the output must not show: while the algorithm is off it reports state 0 and mode 10
  // whatever the interface holds.
  iface_->awb_state = 2;
  ASSERT_EQ(Set(21, 1), 0);
  EXPECT_EQ(out_->wb_mode, 10u);
  EXPECT_EQ(out_->awb_state, 0u);
  EXPECT_EQ(iface_->current_wb, 10u);
  // The output request needs an output record.
  TakeAwbLog();
  // param_ still holds request 21 from the call above; only the output pointer is different.
  EXPECT_EQ(awb_interface_set_params(param_.get(), nullptr, 1, handle_), 3);
  EXPECT_EQ(TakeAwbLogTexts(),
            (std::vector<std::string>{"Error: param: AWB_SET_PARAM_PACK_OUTPUT, output provided is null"}));

  // Back on: a still-capture intent hands out the snapshot values for two frames.
  ASSERT_EQ(Set(22, 2), 0);
  EXPECT_EQ(iface_->awb_enabled, 1);
  // Packing while off left the mode at 10, so it is set back to auto before the still capture is
  // tried.
  iface_->current_wb = 0;
  iface_->snapshot_gains[0] = 3.25f;
  iface_->snapshot_cct = 3100;
  iface_->gains[0] = 1.5f;
  ASSERT_EQ(Set(24, 2), 0);
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    // The output requests themselves count the intent down, with no frame processed in between:
    // the first two give 3.25 and 3100, the third the current 1.5.
    ASSERT_EQ(Set(21, 7), 0);
    EXPECT_EQ(out_->gains[0], frame < 2 ? 3.25f : 1.5f);
    EXPECT_EQ(out_->cct, frame < 2 ? 3100u : iface_->cct);
  }
}

TEST_F(InterfaceSetTest, LedCalibrationIsTakenOnlyAsTwoPositiveRatios) {
  // Zero would be a division by zero in the reciprocal, and NaN compares false with everything, so
  // a test for being positive rejects both.
  const float cases[][2] = {{0.5f, 0.8f}, {0.0f, 0.8f}, {NAN, 0.8f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    *param_ = _awb_set_parameter{};
    param_->type = 47;
    const uint32_t valid = 1;
    std::memcpy(param_->payload + 1420, &valid, 4);
    std::memcpy(param_->payload + 1424, &c[0], 4);
    std::memcpy(param_->payload + 1428, &c[1], 4);
    ASSERT_EQ(awb_interface_set_params(param_.get(), out_.get(), 1, handle_), 0);
    TakeAwbLog();
    // The request only stores the calibration. It is checked and applied when a tuning is loaded,
    // so the blob is sent again, and an invalid pair is reported at this point.
    ASSERT_EQ(SetPointer(1, 8, blob_.data()), 0);
    const auto lines = TakeAwbLogTexts();
    if (c[0] > 0.0f) {
      // The gain is the reciprocal of the ratio: 0.5 gives 2 and 0.8 gives 1.25.
      EXPECT_EQ(core()->tuning.manual_gains[5].r, 1.0f / 0.5f);
      EXPECT_EQ(core()->tuning.manual_gains[5].b, 1.0f / 0.8f);
    } else {
      // The blob's own LED gains stay.
      const auto* section = reinterpret_cast<const awb_algo_struct_type*>(blob_.data() + kAwbSectionOffset);
      EXPECT_EQ(core()->tuning.manual_gains[5].r, section->manual_gains[5].r);
      ASSERT_FALSE(lines.empty());
      // A search that starts and must match at position 0 is a prefix test; the rest of the line
      // is not compared.
      EXPECT_EQ(lines.front().rfind("invalid LED calibration", 0), 0u);
    }
  }
}

// The pre-flash handling's calibration ratios: (1, 1) without calibration; the module's daylight pair
// over the golden one and the LED calibration over the tuning's golden LED once the tuning is
// loaded with them.
TEST_F(InterfaceSetTest, TheCalibrationGivesThePreflashRatios) {
  // The fixture loaded its blob without calibration, so the neutral ratios are what a load alone
  // gives.
  EXPECT_EQ(core()->cal_line_ratio.rg, 1.0f);
  EXPECT_EQ(core()->cal_line_ratio.bg, 1.0f);
  EXPECT_EQ(core()->cal_led_ratio.rg, 1.0f);
  EXPECT_EQ(core()->cal_led_ratio.bg, 1.0f);
  auto* section = reinterpret_cast<awb_algo_struct_type*>(blob_.data() + kAwbSectionOffset);
  // Switched on in the blob, so it has no effect until the blob is loaded again at the end of the
  // set-up steps.
  section->calibration.enable = 1;
  const float golden_rg = section->calibration.golden_rg[6];
  const float golden_bg = section->calibration.golden_bg[6];
  // The golden values are divisors in the expected ratios, so a zero would make the checks
  // meaningless.
  ASSERT_GT(golden_rg, 0.0f);
  ASSERT_GT(golden_bg, 0.0f);
  awb_preflash_tuning preflash;
  std::memcpy(&preflash, reinterpret_cast<const uint8_t*>(&section->flash) + kAwbPreflashTuningByte,
              sizeof(preflash));
  ASSERT_GT(preflash.led_golden_point.rg, 0.0f);

  *param_ = _awb_set_parameter{};
  param_->type = 44;
  const uint32_t valid = 1;
  std::memcpy(param_->payload + 1380, &valid, 4);
  // The two channels are moved in opposite directions, giving ratios of about 1.1 and 0.9, so
  // swapped channels or an inverted division would be noticed.
  const float daylight[2] = {golden_rg * 1.1f, golden_bg * 0.9f};
  std::memcpy(param_->payload + 1384, &daylight[0], 4);  // rg, daylight first
  std::memcpy(param_->payload + 1396, &daylight[1], 4);  // bg
  ASSERT_EQ(awb_interface_set_params(param_.get(), out_.get(), 1, handle_), 0);
  *param_ = _awb_set_parameter{};
  param_->type = 47;
  const float led[2] = {0.5f, 0.8f};
  std::memcpy(param_->payload + 1420, &valid, 4);
  std::memcpy(param_->payload + 1424, &led[0], 4);
  std::memcpy(param_->payload + 1428, &led[1], 4);
  ASSERT_EQ(awb_interface_set_params(param_.get(), out_.get(), 1, handle_), 0);
  // The load comes last because that is when the ratios are worked out from the stored calibration
  // and the blob's golden points.
  ASSERT_EQ(SetPointer(1, 8, blob_.data()), 0);
  EXPECT_FLOAT_EQ(core()->cal_line_ratio.rg, daylight[0] / golden_rg);
  EXPECT_FLOAT_EQ(core()->cal_line_ratio.bg, daylight[1] / golden_bg);
  EXPECT_FLOAT_EQ(core()->cal_led_ratio.rg, 0.5f / preflash.led_golden_point.rg);
  EXPECT_FLOAT_EQ(core()->cal_led_ratio.bg, 0.8f / preflash.led_golden_point.bg);
}

TEST_F(InterfaceSetTest, ExposureManualAndCalibrationRequests) {
  // Exposure parameters: the core input, the interface's flash fields and the core's record.
  *param_ = _awb_set_parameter{};
  param_->type = 12;
  // The number of bytes written follows the argument's type, which is why the calls spell out
  // uint32_t and use float literals: a plain 1.0 would write eight bytes and run into the next
  // field.
  auto put = [&](size_t offset, auto value) { std::memcpy(param_->payload + offset, &value, sizeof(value)); };
  // 70123 - 65536 = 4587 is what remains in the 16-bit exposure index.
  put(0, uint32_t{70123});  // cut to 16 bits
  put(4, 123.5f);
  put(8, uint32_t{1});
  put(12, uint32_t{55});
  put(16, uint32_t{48});
  put(24, 1.25f);
  put(28, 10.0f);
  put(32, 20.0f);
  put(36, 40.0f);
  put(40, uint32_t{3});
  put(44, uint32_t{1});
  put(48, uint32_t{1});
  put(56, uint32_t{1});
  put(60, uint32_t{480});
  put(336, int32_t{-2});
  ASSERT_EQ(awb_interface_set_params(param_.get(), out_.get(), 1, handle_), 0);
  const awb_input_params_type& in = iface_->core_input;
  EXPECT_EQ(in.exp_index, 70123 & 0xffff);
  EXPECT_EQ(in.max_exp_index, 480);
  EXPECT_EQ(in.lux_idx, 123.5f);
  EXPECT_EQ(in.aec_luma, 48);
  EXPECT_EQ(in.aec_target_luma, 55);
  EXPECT_EQ(in.torch_flash_on, 1u);
  EXPECT_EQ(in.face_luma_factor, -2);
  EXPECT_EQ(in.flash_sensitivity_high, 40.0f);
  EXPECT_EQ(iface_->flash_in_use, 1u);
  EXPECT_EQ(iface_->snapshot_flash, 1u);
  // The same request also reaches the core's own records, so both copies have to agree after it.
  EXPECT_EQ(core()->aec.led_estimation_state, 1u);
  EXPECT_EQ(core()->main_flash, 1u);

  // Manual white balance by gains and by colour temperature, reported while the algorithm is off.
  *param_ = _awb_set_parameter{};
  param_->type = 27;
  put(0, uint32_t{0});
  // With type 0 the payload holds a colour temperature, from which the gains are worked out. With
  // type 1, further down, it holds gains and the temperature is worked out from them.
  put(4, uint32_t{3000});
  ASSERT_EQ(awb_interface_set_params(param_.get(), out_.get(), 1, handle_), 0);
  EXPECT_EQ(iface_->manual_cct, 3000u);
  EXPECT_GT(iface_->manual_gains[2], iface_->manual_gains[0]);  // warm light: blue gain above red
  // Kept because the next request overwrites the manual gains; the later comparison shows that 2.0
  // is not simply left over from this one.
  const float by_cct_r = iface_->manual_gains[0];
  *param_ = _awb_set_parameter{};
  param_->type = 27;
  put(0, uint32_t{1});
  put(4, 2.0f);
  put(8, 1.0f);
  put(12, 1.5f);
  ASSERT_EQ(awb_interface_set_params(param_.get(), out_.get(), 1, handle_), 0);
  EXPECT_EQ(iface_->manual_wb_type, 1u);
  EXPECT_EQ(iface_->manual_gains[2], 1.5f);
  EXPECT_GT(iface_->manual_cct, 0u);
  EXPECT_NE(by_cct_r, 2.0f);
  ASSERT_EQ(Set(22, 0), 0);  // control mode off
  ASSERT_EQ(Set(21, 3), 0);
  EXPECT_EQ(out_->gains[0], 2.0f);
  EXPECT_EQ(out_->cct, iface_->manual_cct);
  EXPECT_EQ(out_->wb_mode, 10u);
  // Handing out manual values arms the skip count, so the first frames after a return to auto are
  // not used.
  EXPECT_EQ(iface_->manual_to_auto_skip_cnt, 3);

  // Module calibration: the three light pairs spread over the light types.
  *param_ = _awb_set_parameter{};
  param_->type = 44;
  put(1380, uint32_t{1});
  // The three red ratios come first and then the three blue ones, so bg_ratio[11] gets the last
  // value, 1.0.
  const float pairs[6] = {0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f};
  std::memcpy(param_->payload + 1384, pairs, sizeof(pairs));
  ASSERT_EQ(awb_interface_set_params(param_.get(), out_.get(), 1, handle_), 0);
  EXPECT_EQ(iface_->wb_calibration_valid, 1u);
  EXPECT_EQ(iface_->wb_calibration.rg_ratio[13], 0.5f);
  EXPECT_EQ(iface_->wb_calibration.rg_ratio[14], 0.6f);
  EXPECT_EQ(iface_->wb_calibration.bg_ratio[11], 1.0f);

  // Dual-LED calibration mode: sent when it changes.
  ASSERT_EQ(Set(37, 1), 0);
  EXPECT_EQ(core()->dual_led_calib_mode, 1u);
  // The log serves as the evidence: a repeated value logs nothing, so it was not sent to the core
  // a second time.
  TakeAwbLog();
  ASSERT_EQ(Set(37, 1), 0);
  EXPECT_TRUE(TakeAwbLog().empty());
  // Rear-camera face assistance only in scene mode 19.
  ASSERT_EQ(Set(46, 1), 0);
  EXPECT_EQ(iface_->core_input.rear_face_enable, 0u);
  iface_->bestshot_mode = 19;
  ASSERT_EQ(Set(46, 1), 0);
  EXPECT_EQ(iface_->core_input.rear_face_enable, 1u);
}

TEST_F(InterfaceSetTest, FaceRegionsInGridCells) {
  synthetic_stats::SyntheticBayerGrid grid(synthetic_stats::GridShape{});  // 64 x 48
  ASSERT_TRUE(grid.valid());
  iface_->core_input.stats_grid = &grid.grid();
  _awb_roi_info roi{};
  roi.num_roi = 3;
  roi.frame_x = 0;
  roi.frame_y = 0;
  roi.frame_width = 640;   // cells of 10 x 10 pixels
  roi.frame_height = 480;
  // In cells this box is 10, 5, 4 and 3, followed by its weight in the fifth place.
  roi.roi[0] = {100, 50, 40, 30};
  // 620 + 40 = 660 lies beyond 640, so the box is dropped. The next box moves up into slot 1 and
  // takes its own weight of 9 with it.
  roi.roi[1] = {620, 50, 40, 30};  // past the frame's right edge
  roi.roi[2] = {200, 100, 20, 20};
  roi.weight[0] = 7;
  roi.weight[2] = 9;
  // roi is captured by reference and copied into the payload at each call, so changes made to it
  // between calls are sent.
  auto send = [&]() {
    *param_ = _awb_set_parameter{};
    param_->type = 20;
    std::memcpy(param_->payload, &roi, sizeof(roi));
    return awb_interface_set_params(param_.get(), out_.get(), 1, handle_);
  };
  ASSERT_EQ(send(), 0);
  const awb_input_params_type& in = iface_->core_input;
  EXPECT_EQ(in.num_roi, 2);
  EXPECT_EQ(in.face_roi[0][0], 10.0f);
  EXPECT_EQ(in.face_roi[0][3], 3.0f);
  EXPECT_EQ(in.face_roi[0][4], 7.0f);
  EXPECT_EQ(in.face_roi[1][0], 20.0f);
  EXPECT_EQ(in.face_roi[1][4], 9.0f);
  EXPECT_EQ(in.wb_frm_width, 640);
  // A host count past the ten boxes reads only those.
  roi.num_roi = 40;
  ASSERT_EQ(send(), 0);
  EXPECT_EQ(in.num_roi, 2);
  // A frame without size, or a grid without regions, gives no faces.
  roi.frame_width = 0;
  TakeAwbLog();
  EXPECT_EQ(send(), 1);
  // The count is reset on failure, so the faces of the previous request are not used any longer.
  EXPECT_EQ(in.num_roi, 0);
  EXPECT_EQ(TakeAwbLogTexts()[1], "awb_set_fd_roi: invalid wb_frm width and height (0, 480)!");
  iface_->core_input.stats_grid = nullptr;
  EXPECT_EQ(send(), 1);
  // Only the running auto mode takes faces.
  roi.frame_width = 640;
  iface_->core_input.stats_grid = &grid.grid();
  iface_->awb_lock = 1;
  // With the lock on, the request is no error but gives no faces.
  EXPECT_EQ(send(), 0);
  EXPECT_EQ(in.num_roi, 0);
}

TEST_F(InterfaceSetTest, LeaderAndFollowerShareOneResult) {
  // The leader: request 43 as master in overlap-colour synchronisation, then frames.
  awb_role_info_type role{};
  role.sync_mode = 2;
  auto send_role = [&](void* handle, uint32_t is_master, const awb_role_info_type& own,
                       const awb_role_info_type& peer) {
    *param_ = _awb_set_parameter{};
    param_->type = 43;
    // The master flag lies at offset 80, the own record at 84 and the peer's at 732, so the own
    // record has to fit in the 648 bytes between them or the peer's copy would overwrite its end.
    std::memcpy(param_->payload + 80, &is_master, 4);
    std::memcpy(param_->payload + 84, &own, sizeof(own));
    std::memcpy(param_->payload + 732, &peer, sizeof(peer));
    return awb_interface_set_params(param_.get(), out_.get(), 1, handle);
  };
  ASSERT_EQ(send_role(handle_, 1, role, role), 0);
  EXPECT_EQ(iface_->is_master, 1u);
  EXPECT_EQ(iface_->dual_sync, 2u);
  // The record sent was empty here, so the interface has filled in the reference points from its
  // own tuning.
  EXPECT_EQ(iface_->own_role_info.ref_rg[6], iface_->ref_rg[6]);
  // These results are set by hand, with no frame processed, so that what the record shows can be
  // traced to the output request.
  iface_->decision = 6;
  iface_->awb_state = 1;
  iface_->gray_world[0] = 0.75f;
  // Packing the output is also the step that publishes the leader's result in its own role record;
  // the follower must be given the record after it.
  ASSERT_EQ(Set(21, 1), 0);
  const awb_role_info_type& own = iface_->own_role_info;
  EXPECT_EQ(own.decision, out_->decision);
  EXPECT_EQ(own.gains[0], out_->gains[0]);
  EXPECT_EQ(own.gray_world[0], 0.75f);
  EXPECT_EQ(own.awb_state, out_->awb_state);
  EXPECT_EQ(own.sync_mode, 2u);
  // Get request 5 hands the record out.
  auto get = std::make_unique<_awb_get_parameter>();
  get->type = AWB_INTERFACE_GET_ROLE_INFO;
  ASSERT_EQ(awb_interface_get_params(get.get(), handle_), 0);
  EXPECT_EQ(std::memcmp(get->u.role_info, &own, sizeof(own)), 0);

  // The follower: its own interface and tuning; it takes the leader's record by request 48.
  void* follower_handle = nullptr;
  // TearDown destroys only handle_, so this second interface has to be destroyed by the test
  // itself.
  ASSERT_EQ(awb_interface_init(&follower_handle), 0);
  auto* follower = static_cast<_awb_interface_t*>(follower_handle);
  *param_ = _awb_set_parameter{};
  // Set and SetPointer always send to handle_, so the follower's requests are built by hand.
  param_->type = 1;
  const uint8_t* blob = blob_.data();
  std::memcpy(param_->payload + 8, &blob, sizeof(blob));
  ASSERT_EQ(awb_interface_set_params(param_.get(), out_.get(), 1, follower_handle), 0);
  ASSERT_EQ(send_role(follower_handle, 0, role, role), 0);
  *param_ = _awb_set_parameter{};
  param_->type = 48;
  // The leader's own record goes into the peer's place, as seen from the follower.
  std::memcpy(param_->payload + 732, &own, sizeof(own));
  ASSERT_EQ(awb_interface_set_params(param_.get(), out_.get(), 1, follower_handle), 0);
  // Its output is the leader's result mapped onto it by the overlap-colour mapping.
  *param_ = _awb_set_parameter{};
  param_->type = 21;
  ASSERT_EQ(awb_interface_set_params(param_.get(), out_.get(), 1, follower_handle), 0);
  EXPECT_EQ(out_->decision, own.decision);
  EXPECT_EQ(out_->awb_state, own.awb_state);
  EXPECT_EQ(std::memcmp(out_->decision_map, own.decision_map, sizeof(own.decision_map)), 0);
  _awb_interpolation_gain_params_t request;
  // The mapping's input is the leading part of the peer record, so this copy relies on the two
  // types starting with the same layout.
  std::memcpy(&request, &follower->peer_role_info, sizeof(request));
  _awb_interpolation_gain_params_t mapped{};
  // This function answers 1 on success, unlike the interface calls, which answer 0.
  ASSERT_EQ(awb_util_calculate_gain_by_overlap_color_mapping(&request, &mapped), 1);
  EXPECT_EQ(out_->gains[0], mapped.interpolated_gains[0]);
  // The follower adds its own reference points to the peer record, which gives the mapping both
  // sensors' references.
  EXPECT_EQ(follower->peer_role_info.other_ref_rg[3], follower->ref_rg[3]);
  // With the fixed-gain mapping the follower's frames do not run its core (the overlap mapping
  // needs the follower's own grey world, so there its core runs).
  follower->dual_sync = 1;
  stats_t stats{};
  stats.stats_type_mask = kAwbStatsTypeBayerGrid;
  auto* follower_core = static_cast<_awb_internal_control*>(follower->handle);
  const int frames = follower_core->frame_cnt;
  // The frame is accepted with 0 although the core stays idle, so the unchanged counter is the
  // only sign of it.
  ASSERT_EQ(awb_interface_process(&stats, follower_handle, out_.get(), 1), 0);
  EXPECT_EQ(follower_core->frame_cnt, frames);
  awb_interface_deinit(follower_handle);
}

}  // namespace
}  // namespace awb_testing
