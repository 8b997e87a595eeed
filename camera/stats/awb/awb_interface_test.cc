// Interface layer: creation and destruction, the platform-to-light-type map, the state machine, the
// skip counters, the flash restore, the packing of the core input and output, the debug-data blob,
// the operational mode and the matrix query.
#include "camera/stats/awb/awb_interface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera/stats/awb/awb_frame_test_support.h"
#include "platform/camera/camx_utils.h"

namespace awb_testing {
namespace {

class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallAwbLogCapture();
    ASSERT_EQ(awb_interface_init(&handle_), 0);
    iface_ = static_cast<_awb_interface_t*>(handle_);
  }
  void TearDown() override {
    awb_interface_deinit(handle_);
    g_awbLogFunction = nullptr;
  }
  _awb_internal_control* core() { return static_cast<_awb_internal_control*>(iface_->handle); }
  void* handle_ = nullptr;
  _awb_interface_t* iface_ = nullptr;
};

TEST(AwbInterfaceLifecycle, InitDeinitAndFailedAllocations) {
  InstallAwbLogCapture();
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
  awb_interface_deinit(nullptr);
  EXPECT_TRUE(TakeAwbLog().empty());

  // The record itself, then the core's instance, cannot be allocated.
  struct Case {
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
    handle = reinterpret_cast<void*>(1);
    EXPECT_EQ(awb_interface_init(&handle), c.rc);
    CamX::Utils::ClearAllocationFailure();
    EXPECT_EQ(TakeAwbLogTexts(), c.lines);
    if (c.successes == 1) EXPECT_EQ(handle, nullptr);
    const auto counters = CamX::Utils::GetAllocationCounters();
    EXPECT_EQ(counters.allocations, counters.frees);
  }
  g_awbLogFunction = nullptr;
}

TEST(AwbInterfaceMap, PlatformIlluminantToLightType) {
  const struct {
    int platform, light;
  } cases[] = {{0, 1}, {1, 0}, {2, 8}, {3, 6}, {4, 4}, {5, 3}, {6, 2},  {7, 5},
               {8, 7}, {9, 9}, {15, 15}, {16, 16}, {255, 16}, {-1, 16}};
  for (const auto& c : cases) EXPECT_EQ(map_decision_from_q3a_to_interface(c.platform), c.light) << c.platform;
}

TEST_F(InterfaceTest, StateMachineStepsFromTheLastState) {
  struct Case {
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
    EXPECT_EQ(iface_->awb_last_state, c.state);
    const auto lines = TakeAwbLogTexts();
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
  awb_interface_update_state(iface_);
  EXPECT_EQ(iface_->awb_state, 2u);
  EXPECT_EQ(iface_->awb_last_state, 1u);
  awb_interface_update_state(iface_);
  EXPECT_EQ(iface_->awb_state, 2u);
  EXPECT_EQ(iface_->awb_last_state, 2u);
}

TEST_F(InterfaceTest, ManualAndFlashSkipCountersRunDownTogether) {
  iface_->manual_to_auto_skip_cnt = 3;
  iface_->gains[0] = 9.0f;
  iface_->saved_gains[0] = 1.5f;
  iface_->saved_cct = 4800;
  iface_->snapshot_flash = 1;
  awb_interface_reset_flash_info(iface_);
  EXPECT_EQ(iface_->snapshot_flash, 0u);
  EXPECT_EQ(iface_->flash_skip_cnt, 4);
  EXPECT_EQ(iface_->gains[0], 1.5f);
  EXPECT_EQ(iface_->cct, 4800u);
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
  iface_->saved_ccm.ccm_flag = 0;
  struct Case {
    uint32_t wb, lock, override_ccm;
    bool restored, matrix;
  } cases[] = {{0, 0, 1, true, true}, {0, 0, 0, true, false}, {0, 1, 1, false, false}, {5, 0, 1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wb << " " << c.lock << " " << c.override_ccm);
    iface_->current_wb = c.wb;
    iface_->awb_lock = c.lock;
    iface_->ccm_override = c.override_ccm;
    iface_->gains[2] = 7.0f;
    iface_->saved_gains[2] = 1.75f;
    iface_->core_output.ccm = awb_ccm_type{};
    iface_->core_output.ccm_snapshot = awb_ccm_type{};
    iface_->snapshot_flash = 1;
    awb_interface_reset_flash_info(iface_);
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
  awb_interface_prepare_for_zsl(iface_);
  EXPECT_EQ(iface_->op_mode, 3u);
  EXPECT_EQ(core()->core_op_mode, 2u);
  iface_->op_mode = 4;
  ASSERT_EQ(awb_interface_set_operational_mode(iface_), 0);
  EXPECT_EQ(core()->core_op_mode, 1u);
  iface_->snapshot_flash = 1;
  awb_interface_post_zsl(iface_);
  EXPECT_EQ(iface_->op_mode, 2u);
  EXPECT_EQ(core()->core_op_mode, 0u);
  EXPECT_EQ(iface_->flash_skip_cnt, 4);
  EXPECT_EQ(awb_interface_is_longshot_flash(iface_), 0);
  iface_->longshot = 1;
  iface_->snapshot_flash = 1;
  EXPECT_EQ(awb_interface_is_longshot_flash(iface_), 1);
}

TEST_F(InterfaceTest, DebugBlobCarriesItsHeader) {
  auto* blob = static_cast<uint32_t*>(awb_interface_getEXIF_debug_data(handle_));
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob, awb_core_get_EXIF_debug_data(iface_->handle));
  EXPECT_EQ(blob[0], 0xA3BF9009u);
  EXPECT_EQ(blob[1], 0x18000001u);
  EXPECT_EQ(blob[2], 26560u);
  void* core_handle = iface_->handle;
  iface_->handle = nullptr;
  EXPECT_EQ(awb_interface_getEXIF_debug_data(handle_), nullptr);
  EXPECT_EQ(awb_interface_getEXIF_debug_data(nullptr), nullptr);
  EXPECT_EQ(TakeAwbLogTexts(), (std::vector<std::string>{"awb_interface->handle NULL", "awb_interface->handle NULL"}));
  iface_->handle = core_handle;
}

// The core input's statistics description from the grid, and the interface's view of a real frame's
// output.
class InterfaceFrameTest : public FrameTest {};

TEST_F(InterfaceFrameTest, PacksTheCoreInputAndReadsTheCoreOutput) {
  auto iface = std::make_unique<_awb_interface_t>();
  std::memset(iface.get(), 0, sizeof(*iface));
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
  iface->core_input = input_;
  awb_interface_pack_process_input(iface.get(), &stats);
  const q3a_core_bg_stats_type& d = iface->core_input.bg_stats;
  EXPECT_EQ(d.frame_id, 77u);
  EXPECT_EQ(d.num_h_regions, 64u);
  EXPECT_EQ(d.num_v_regions, 48u);
  EXPECT_EQ(d.total_regions, 64u * 48u);
  EXPECT_EQ(d.region_width, grid_->grid().regionWidth);
  EXPECT_EQ(d.region_height, grid_->grid().regionHeight);
  EXPECT_EQ(d.bit_depth, 14);

  Scene(AWB_A);
  SetExposure(Indoor());
  iface->core_input.exp_index = input_.exp_index;
  iface->core_input.lux_idx = input_.lux_idx;
  ASSERT_EQ(awb_process(awb_.get(), &iface->core_input, &iface->core_output), 0);
  awb_interface_pack_process_output(iface.get());
  EXPECT_EQ(iface->gains[0], iface->core_output.final_gains[0]);
  EXPECT_EQ(iface->cct, iface->core_output.color_temp);
  EXPECT_EQ(static_cast<int>(iface->decision), map_decision_from_q3a_to_interface(iface->core_output.decision));
  EXPECT_EQ(iface->decision, static_cast<uint32_t>(awb_->decision));  // the map returns the light type
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(iface->decision_map[i], map_decision_from_q3a_to_interface(iface->core_output.illuminant_map[i]));
  }
  EXPECT_EQ(iface->smoothed_gains[1], iface->core_output.last_wb[1]);
  EXPECT_EQ(iface->gray_world[0], iface->core_output.sgw_rg);
  float ref_bg0;
  std::memcpy(&ref_bg0, iface->ref_points_out + 64, sizeof(ref_bg0));
  EXPECT_EQ(ref_bg0, bayer().ref_bg[0]);

  // The matrix query asks the core at the colour temperature and the input's lux index.
  awb_ccm_type ccm{};
  ASSERT_EQ(awb_interface_estimate_ccm(iface.get(), 4100.9f, &ccm, 0), 0);
  EXPECT_EQ(ccm.ccm_flag, 1u);
  EXPECT_EQ(std::memcmp(ccm.c, awb_->ccm, sizeof(ccm.c)), 0);
}

}  // namespace
}  // namespace awb_testing
