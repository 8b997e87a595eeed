/*
 * Exercises creating and destroying a core, then whole frames through aec_process. The lifecycle
 * tests compare allocation and free counts and log text, and those that check logs install and
 * remove the global log hook themselves. The frame tests share a fixture whose core, input and
 * output persist between Process calls within a test, so a later step starts from the state the
 * earlier one left.
 */
#include "camera/stats/aec/core/aec_core.h"

#include <gtest/gtest.h>

#include <memory>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "platform/camera/camx_utils.h"

namespace {

using aec_testing::CoreTest;
using aec_testing::InputList;
using CamX::Utils::GetAllocationCounters;

TEST(AecCoreLifecycle, InitAllocatesTheStateItsTableAndCustomDataAndDeinitFreesThem) {
  CamX::Utils::ResetAllocationCounters();
  _aec_internal_control* aec = nullptr;
  ASSERT_EQ(aec_init(&aec), 0);
  ASSERT_NE(aec, nullptr);
  // The three blocks are the core, the custom data and the exposure table, taken in that order.
  EXPECT_EQ(GetAllocationCounters().allocations, 3u);
  EXPECT_NE(aec->exp_table, nullptr);
  ASSERT_NE(aec->custom_data, nullptr);
  EXPECT_EQ(*aec->custom_data, 0u);
  EXPECT_EQ(aec->exp_index, -1);
  EXPECT_EQ(aec->subsampling_factor, 1);
  EXPECT_EQ(aec_get_object_size(aec), sizeof(_aec_internal_control));
  EXPECT_EQ(aec_core_find_peer(aec->self_ref), aec);
  const uint64_t handle = aec->self_ref;
  EXPECT_EQ(aec_deinit(aec), 0);
  EXPECT_EQ(GetAllocationCounters().frees, 3u);
  EXPECT_EQ(aec_core_find_peer(handle), nullptr);
  EXPECT_EQ(aec_deinit(nullptr), 0);
  EXPECT_EQ(aec_get_object_size(nullptr), 0u);
  EXPECT_EQ(aec_init(nullptr), 2);
}

TEST(AecCoreLifecycle, EachFailedAllocationReleasesWhatWasTakenAndReportsTwo) {
  camera_host::CameraHost host;
  g_core_log = &camera_host::CameraHost::LogCallback;
  const struct {
    // Number of allocations that succeed before one fails: 0 fails the core, 1 the custom data and
    // 2 the exposure table. The first and last share one message.
    uint64_t successes;
    const char* message;
  } cases[] = {
      {0, "Dymanic memory allocation FAILED!!!"},
      {1, "Dymanic memory allocation failed for aec custom data"},
      {2, "Dymanic memory allocation FAILED!!!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.successes);
    host.logs().clear();
    CamX::Utils::ResetAllocationCounters();
    CamX::Utils::FailAllocationsAfter(c.successes);
    _aec_internal_control* aec = nullptr;
    EXPECT_EQ(aec_init(&aec), 2);
    // Lifted before the checks so that the forced failure does not reach later allocations.
    CamX::Utils::ClearAllocationFailure();
    EXPECT_EQ(aec, nullptr);
    // Equal counts show that blocks taken before the failure were released, for example two of
    // each when the table fails.
    EXPECT_EQ(GetAllocationCounters().allocations, GetAllocationCounters().frees);
    ASSERT_EQ(host.logs().size(), 1u);
    EXPECT_EQ(host.logs()[0].text, c.message);
    EXPECT_EQ(host.logs()[0].file, "aec_core");
    EXPECT_EQ(host.logs()[0].group, 2u);
    EXPECT_EQ(host.logs()[0].level, 2u);
  }
  // The host is local to this test, so the hook must not outlive it.
  g_core_log = nullptr;
}

TEST(AecCoreLifecycle, ASizeDisagreementLogsBothSizesAndFails) {
  camera_host::CameraHost host;
  g_core_log = &camera_host::CameraHost::LogCallback;
  CamX::Utils::ResetAllocationCounters();
  const uint32_t real = sizeof(_aec_internal_control);
  aec_core_testing::ReportObjectSize(real - 8);
  _aec_internal_control* aec = nullptr;
  EXPECT_EQ(aec_init(&aec), 2);
  // Restored at once, since the override is global and would make aec_init fail in later tests.
  aec_core_testing::ReportObjectSize(0);
  EXPECT_EQ(aec, nullptr);
  EXPECT_EQ(GetAllocationCounters().allocations, GetAllocationCounters().frees);
  ASSERT_EQ(host.logs().size(), 2u);
  EXPECT_EQ(host.logs()[0].text, "ERROR: AEC control structure size mismatch.");
  EXPECT_EQ(host.logs()[1].text, "ERROR: Newly allocated size=" + std::to_string(real) +
                                     ", precompiled mm-camera-lib size=" + std::to_string(real - 8));
  g_core_log = nullptr;
}

// Process rebuilds just the info list, so statistics set directly on the input stay in place for
// later frames.
class AecProcessTest : public CoreTest {
 protected:
  int Process(const InputList& list) {
    list.Build(&input_->info);
    return aec_process(aec_, input_.get(), output_.get());
  }
  std::unique_ptr<aec_core_input_type> input_ = std::make_unique<aec_core_input_type>();
  std::unique_ptr<aec_core_output_type> output_ = std::make_unique<aec_core_output_type>();
};

TEST_F(AecProcessTest, ADisabledCoreParsesNoInput) {
  aec_->op_mode = 2;
  aec_->aec_disabled = 1;
  aec_->exp_index = 77;
  // A stale value that packing must overwrite, which shows that the disabled path still writes the
  // output.
  output_->led_state = 9;
  InputList list;
  list.Word(AEC_INPUT_PARAM_LED_MODE, 2);
  EXPECT_EQ(Process(list), 0);
  EXPECT_EQ(aec_->flash.led_mode, 0u);
  EXPECT_EQ(aec_->proc_frame_count, 0u);
  // The op_mode trace follows the parse, so its absence shows that the early return was taken.
  EXPECT_FALSE(Logged("op_mode =2"));
  // The output is still packed: the held exposure, every other field cleared.
  EXPECT_EQ(output_->exp_index, 77u);
  EXPECT_EQ(output_->led_state, 0u);
  aec_->aec_disabled = 0;
  EXPECT_EQ(Process(list), 0);
  EXPECT_EQ(aec_->flash.led_mode, 2u);
  EXPECT_EQ(aec_->proc_frame_count, 1u);
}

TEST_F(AecProcessTest, AFrameRunsByOperationModeAndCopiesTheStatistics) {
  input_->stats.frame_id = 41;
  input_->stats.num_regions = 256;
  const struct {
    uint32_t op_mode;
    int result;
    bool failed_line;
  } cases[] = {{2, 0, false}, {4, 0, false}, {3, 0, false}, {0, 1, true}, {7, 1, true}};
  // Modes 2 and 4 run the preview steps, 3 the snapshot step, and 0 and 7 reach the default branch
  // and fail. The statistics are copied before the switch, so frame_id goes from 0 to 41 even in
  // the failing modes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op_mode);
    aec_->op_mode = c.op_mode;
    aec_->stats.frame_id = 0;
    EXPECT_EQ(Process(InputList()), c.result);
    EXPECT_EQ(aec_->stats.frame_id, 41u);
    EXPECT_TRUE(Logged("op_mode =" + std::to_string(c.op_mode)));
    EXPECT_EQ(Logged("aec process failed"), c.failed_line);
    Logs();
  }
}

TEST_F(AecProcessTest, ARefusedInputEntryAbandonsTheFrame) {
  aec_->op_mode = 2;
  InputList list;
  // Metering mode 7 is refused by the parser, which ends the frame before the statistics are
  // copied.
  list.Word(AEC_INPUT_PARAM_METERING_MODE, 7);
  input_->stats.frame_id = 9;
  EXPECT_EQ(Process(list), 1);
  EXPECT_TRUE(Logged("aec input info process failed"));
  EXPECT_EQ(aec_->stats.frame_id, 0u);  // nothing after the parse ran
  EXPECT_EQ(aec_->proc_frame_count, 0u);
  EXPECT_EQ(aec_process(nullptr, input_.get(), output_.get()), 1);
  EXPECT_EQ(aec_process(aec_, nullptr, output_.get()), 1);
}

TEST_F(AecProcessTest, APendingPrepareSnapshotWaitsWhileTheResetHoldCounts) {
  aec_->op_mode = 2;
  aec_->flash.prepare_snapshot_req = 1;
  aec_->flash.reset_hold_count = 2;
  EXPECT_EQ(Process(InputList()), 0);
  EXPECT_TRUE(Logged("call prepare snapshot"));
  EXPECT_TRUE(Logged("Hold new prepare snapshot to settle previous exposure settings"));
  EXPECT_EQ(aec_->flash.prepare_snapshot_req, 1u);
  EXPECT_EQ(aec_->flash.prep_no_led, 0u);
  // Drops the lines collected so far; otherwise the first frame's hold message would break the
  // check below.
  Logs();

  aec_->flash.reset_hold_count = 0;
  // With the hold at 0 and the LED needed, the request still pending from the first frame starts
  // the estimation: led_state becomes 1 and the request is cleared.
  aec_->flash.snapshot_led_needed = 1;
  EXPECT_EQ(Process(InputList()), 0);
  EXPECT_FALSE(Logged("Hold new prepare snapshot to settle previous exposure settings"));
  EXPECT_TRUE(Logged("Start estimation for snapshot"));
  EXPECT_EQ(aec_->flash.prepare_snapshot_req, 0u);
  EXPECT_EQ(aec_->flash.led_state, 1u);
  EXPECT_EQ(aec_->proc_frame_count, 0u);  // the estimation restarts the frame count
}

TEST_F(AecProcessTest, APrepareSnapshotUnderTheUserLockKeepsTheHalLockAndFiresNoLed) {
  aec_->op_mode = 4;
  aec_->flash.prepare_snapshot_req = 1;
  // With this set the user lock is handed over before the preparation, so the LED starts although
  // lock.user was 1.
  aec_->keep_hal_lock_enable = 1;
  aec_->lock.user = 1;
  aec_->flash.snapshot_led_needed = 1;
  EXPECT_EQ(Process(InputList()), 0);
  EXPECT_TRUE(Logged("hal_lock = 0 keep_hal_lock = 1\n"));
  EXPECT_EQ(aec_->keep_hal_lock, 1u);
  EXPECT_EQ(aec_->lock.user, 0u);
  EXPECT_EQ(aec_->flash.led_state, 1u);
  EXPECT_EQ(aec_->flash.prepare_snapshot_req, 0u);

  // With the user lock kept, the LED is not started.
  aec_->flash.led_state = 0;
  // Without the handover, lock.user is still 1 when the preparation runs.
  aec_->keep_hal_lock_enable = 0;
  aec_->lock.user = 1;
  aec_->flash.prepare_snapshot_req = 1;
  EXPECT_EQ(Process(InputList()), 0);
  EXPECT_TRUE(Logged("Prepare snapshot called with AEC lock, hence LED is not set "));
  EXPECT_EQ(aec_->flash.led_state, 0u);
  // Reported once as done without LED; the one-shot flag is cleared by the packing.
  EXPECT_EQ(output_->prep_snapshot_done, 1u);
  EXPECT_EQ(aec_->flash.prep_no_led, 0u);
}

TEST_F(AecProcessTest, TheLowLightStatusFollowsTheSnapshotLedNeedOutsideAnEstimation) {
  aec_->op_mode = 2;
  aec_->exp_index = 123;
  aec_->flash.tuning.led_high_lux_idx = 1000;  // the lux never asks for the LED
  aec_->flash.led_mode = 2;                    // the LED need of the frame: on
  // An led_mode of 2 gives snapshot_led_needed 1 and so status 5; led_mode 0 later brings it back
  // to 0. The saved index is 123 because it is taken before the exposure is adjusted.
  EXPECT_EQ(Process(InputList()), 0);
  EXPECT_EQ(aec_->flash.snapshot_led_needed, 1u);
  EXPECT_EQ(aec_->lls.alls_status, 5u);
  EXPECT_EQ(aec_->exp_index_saved, 123);
  aec_->flash.led_mode = 0;
  EXPECT_EQ(Process(InputList()), 0);
  EXPECT_EQ(aec_->lls.alls_status, 0u);
  // During an LED estimation the status stays.
  aec_->lls.alls_status = 4;
  // A nonzero led_state closes the branch that writes alls_status, so the 4 survives although
  // led_mode 0 would otherwise give 0.
  aec_->flash.led_state = 1;
  EXPECT_EQ(Process(InputList()), 0);
  EXPECT_EQ(aec_->lls.alls_status, 4u);
}

}  // namespace
