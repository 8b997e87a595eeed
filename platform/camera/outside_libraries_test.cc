#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/camera/camsensorlink/camsensorlink_api.h"
#include "platform/camera/camsensorlink/camsensorlink_script.h"
#include "platform/camera/dorn/dorn_api.h"
#include "platform/camera/dorn/dorn_script.h"
#include "platform/camera/rivlet/rivlet_api.h"
#include "platform/camera/rivlet/rivlet_script.h"

namespace platform {
namespace camera {
namespace {

TEST(RivletStandInTest, AnswersFromTheScriptAndRecordsEveryCall) {
  rivlet::Reset();
  // Failure is scripted per kind: kind 3 gives null while kind 4 can still be created.
  rivlet::FailCreate(3, true);
  EXPECT_EQ(RivNodeCreate(3), nullptr);
  RivNodeHandle node = RivNodeCreate(4);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(rivlet::LiveNodes(), 1);

  rivlet::RefuseProperty("persist.camera.warping.process", true);
  const uint32_t zero = 0;
  EXPECT_FALSE(RivNodeSetProperty(node, "persist.camera.warping.process", 6, 1, 0, &zero));
  EXPECT_TRUE(RivNodeSetProperty(node, "persist.camera.eis.vcmdelay", 1, 1, 0, &zero));
  EXPECT_FALSE(RivNodeSetProperty(nullptr, "persist.camera.eis.vcmdelay", 1, 1, 0, &zero));

  // A receive writes what is scripted for its id and frame, never more than the caller asked for.
  const float margin = 0.1f;
  // Eight bytes are scripted but one float is asked for, so only the first four may be written;
  // the 0xAB bytes must not reach out[1].
  std::vector<uint8_t> bytes(8, 0xAB);
  std::memcpy(bytes.data(), &margin, 4);
  rivlet::ScriptReceive(33, 0, bytes);
  float out[2] = {-1.0f, -1.0f};
  EXPECT_EQ(ReceiveDataFromRivNode(node, 33, 2, 1, 0, 0, out), 0);
  EXPECT_EQ(out[0], 0.1f);
  EXPECT_EQ(out[1], -1.0f);
  out[0] = -1.0f;
  EXPECT_NE(ReceiveDataFromRivNode(node, 33, 2, 1, 0, 1, out), 0);  // nothing scripted for frame 1
  EXPECT_NE(ReceiveDataFromRivNode(node, 13, 2, 1650, 0, 0, out), 0);
  // Neither failed receive touched the caller's buffer.
  EXPECT_EQ(out[0], -1.0f);

  const int32_t crop[4] = {1, 2, 3, 4};
  SendDataToRivNode(node, 55, 1, 4, 0, 7, crop);
  SendDataToRivNode(node, 55, 9, 4, 0, 7, crop);   // unknown type: recorded without bytes
  SendDataToRivNode(node, 55, 1, -4, 0, 7, crop);  // negative count: recorded without bytes
  RivPortDimension port{"frame_in", 8, 0, 4032, 3024};
  RivNodeHALSetupFrameDimension(node, &port, 1);
  RivNodeDestroy(node);
  EXPECT_EQ(rivlet::LiveNodes(), 0);

  const auto calls = rivlet::Calls();
  // Two creates, three properties, three receives, three sends, one setup and one destroy make 13;
  // refused and failed calls count too.
  ASSERT_EQ(calls.size(), 13u);
  EXPECT_EQ(calls[0].function, "RivNodeCreate");
  // The returned handle is recorded after the argument, here 0 for the null result.
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{3, 0}));
  EXPECT_EQ(calls[2].text, "persist.camera.warping.process");
  EXPECT_EQ(calls[2].data, std::vector<uint8_t>(4, 0));
  const OutsideCall& send = calls[8];
  EXPECT_EQ(send.function, "SendDataToRivNode");
  EXPECT_EQ(send.args[1], 55);
  EXPECT_EQ(send.args[5], 7);
  ASSERT_EQ(send.data.size(), 16u);
  // Byte 4 is the low byte of the second crop value, 2, in little-endian order.
  EXPECT_EQ(send.data[4], 2);
  EXPECT_TRUE(calls[9].data.empty());
  EXPECT_TRUE(calls[10].data.empty());
  EXPECT_EQ(calls[11].text, "frame_in;");
  EXPECT_EQ(calls[11].args, (std::vector<int64_t>{reinterpret_cast<int64_t>(node), 1, 8, 0, 4032, 3024}));
  EXPECT_EQ(calls[12].function, "RivNodeDestroy");
}

// Computing mode: a warping node (kind 3) answers the grid and transform from the gyro samples it was
// sent for a frame, as a stabilisation node does, and the crop region it was sent with the margin off
// each side; a scripted answer still wins, and other kinds compute nothing.
TEST(RivletStandInTest, ComputingWarpingNodeAnswersFromItsGyroSamples) {
  rivlet::Reset();
  // A margin of 0.1 comes off each side, leaving 1 - 2 x 0.1 = 0.8 of the frame.
  rivlet::SetComputing(true, 0.1f);
  RivNodeHandle warping = RivNodeCreate(3);
  RivNodeHandle stabilisation = RivNodeCreate(4);
  RivNodeHandle other = RivNodeCreate(5);
  const float focal = 4.4f, width = 5.6f;
  const int32_t crop[4] = {100, 200, 1000, 500};
  // Frame 0: the reference; frame 1: 0.01 rad about the first axis and 0.02 about the roll axis.
  const int64_t times[2][2] = {{0, 1000000}, {1001000000, 1001000000}};
  // Rates are in rad/s and times in ns. From frame 0's last sample at 1000000 to frame 1 at
  // 1001000000 is one second, so a rate of 0.01 turns by 0.01 rad.
  const float rates[2][3] = {{0.0f, 0.0f, 0.0f}, {0.01f, 0.0f, 0.02f}};
  // All three nodes get identical data, so any difference in their answers comes from the kind
  // alone.
  for (RivNodeHandle node : {warping, stabilisation, other}) {
    SendDataToRivNode(node, 19, 2, 1, 0, 0, &focal);
    SendDataToRivNode(node, 20, 2, 1, 0, 0, &width);
    for (int64_t frame = 0; frame < 2; ++frame) {
      for (int axis = 0; axis < 3; ++axis) {
        const float r[2] = {rates[frame][axis], rates[frame][axis]};
        // Ids 28, 29 and 30 carry one axis each; their two samples pair with the two timestamps
        // sent as id 31.
        SendDataToRivNode(node, 28 + axis, 2, 2, 0, frame, r);
      }
      SendDataToRivNode(node, 31, 3, 2, 0, frame, times[frame]);
      SendDataToRivNode(node, 55, 1, 4, 0, frame, crop);
      // Runs once the frame's data is in, and in frame order, because frame 1 is measured against
      // frame 0.
      RivNodeHALCallProcessFrame(node, frame);
    }
  }
  // 1650 floats are two coordinates for 33 x 25 = 825 vertices, all of the first coordinate before
  // the second.
  std::vector<float> grid(1650), other_grid(1650);
  float transform[9] = {}, other_transform[9] = {}, margin = 0;
  ASSERT_EQ(ReceiveDataFromRivNode(warping, 13, 2, 1650, 0, 1, grid.data()), 0);
  ASSERT_EQ(ReceiveDataFromRivNode(warping, 53, 2, 9, 0, 1, transform), 0);
  ASSERT_EQ(ReceiveDataFromRivNode(warping, 33, 2, 1, 0, 0, &margin), 0);
  EXPECT_EQ(margin, 0.1f);
  ASSERT_EQ(ReceiveDataFromRivNode(stabilisation, 13, 2, 1650, 0, 1, other_grid.data()), 0);
  ASSERT_EQ(ReceiveDataFromRivNode(stabilisation, 53, 2, 9, 0, 1, other_transform), 0);
  EXPECT_EQ(grid, other_grid);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(transform[i], other_transform[i]) << i;
  // Roll of 0.02 rad counter-rotated, the crop 0.8 of the frame, shifted by -f/w x 65536 x 0.01.
  EXPECT_NEAR(transform[0], 0.8 * std::cos(0.02), 1e-5);
  EXPECT_NEAR(transform[1], 0.8 * std::sin(0.02), 1e-5);
  // About -514.9: 4.4 / 5.6 x 65536 x 0.01, negated.
  EXPECT_NEAR(transform[2], -4.4 / 5.6 * 65536 * 0.01, 0.5);
  // The grid's centre vertex sits at the shift.
  EXPECT_NEAR(grid[33 * 12 + 16], transform[2], 0.5);
  // Row 12, column 16 is the middle of 25 rows and 33 columns; adding 825 reaches its second
  // coordinate.
  EXPECT_NEAR(grid[825 + 33 * 12 + 16], transform[5], 0.5);

  int32_t kept[4] = {};
  ASSERT_EQ(ReceiveDataFromRivNode(warping, 55, 1, 4, 0, 1, kept), 0);
  // A tenth of 1000 is 100 and of 500 is 50: the origin moves from (100, 200) to (200, 250) and
  // the size shrinks to 800 x 400.
  EXPECT_EQ(std::vector<int32_t>(kept, kept + 4), (std::vector<int32_t>{200, 250, 800, 400}));
  EXPECT_NE(ReceiveDataFromRivNode(stabilisation, 55, 1, 4, 0, 1, kept), 0);
  EXPECT_NE(ReceiveDataFromRivNode(warping, 55, 1, 4, 0, 2, kept), 0);  // nothing sent for frame 2
  EXPECT_NE(ReceiveDataFromRivNode(other, 13, 2, 1650, 0, 1, grid.data()), 0);

  const float scripted = 0.25f;
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &scripted, 4);
  // Only 4 of the 36 bytes asked for are scripted, yet the receive succeeds and the first element
  // takes the scripted value.
  rivlet::ScriptReceive(53, 1, bytes);
  ASSERT_EQ(ReceiveDataFromRivNode(warping, 53, 2, 9, 0, 1, transform), 0);
  EXPECT_EQ(transform[0], 0.25f);
  // Computing mode is shared state as well, so it is switched off before another test runs.
  rivlet::SetComputing(false);
  rivlet::Reset();
}

TEST(CamsensorlinkStandInTest, ServesTheTimelineByWindowInTimeOrderUpToTheMaximum) {
  using camsensorlink::Source;
  camsensorlink::Reset();
  // Added out of time order on purpose, to show that reads sort them. Each sample is its time,
  // three axis values and its arrival time.
  camsensorlink::AddSamples(Source::kGyroPoll, {{300, 3, 0, 0, 301}, {100, 1, 0, 0, 101}, {200, 2, 0, 0, 201},
                                                {400, 4, 0, 0, 401}});
  camsensorlink::FailCreate(Source::kGyroDirect, true);
  EXPECT_EQ(VlorGyroDirectCreate(5000), nullptr);
  VlorGyroPollHandle poll = VlorGyroPollCreate(5000);
  ASSERT_NE(poll, nullptr);
  EXPECT_EQ(VlorGyroPollEnable(poll), 0);

  int64_t ts[20] = {};
  float az[20] = {}, pitch[20] = {}, roll[20] = {};
  int64_t arrival[20] = {};
  // A value no read here could return, so the count below must have been written by the call.
  uint64_t count = 99;
  // Start excluded, end included, oldest first, at most the maximum.
  VlorGyroPollGetData(poll, 100, 400, 2, ts, az, pitch, roll, arrival, &count);
  // The window holds 200, 300 and 400; the maximum of 2 keeps the oldest two.
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ts[0], 200);
  EXPECT_EQ(ts[1], 300);
  EXPECT_EQ(az[1], 3.0f);
  EXPECT_EQ(arrival[0], 201);
  // Starting at the last time received continues without repeating a sample: 300 is excluded and
  // only 400 is left.
  VlorGyroPollGetData(poll, 300, 1000, 20, ts, az, pitch, roll, arrival, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ts[0], 400);
  VlorGyroPollGetData(poll, 400, 1000, 20, ts, az, pitch, roll, arrival, &count);
  EXPECT_EQ(count, 0u);
  // A null output array yields a count of 0 even though the window holds four samples.
  VlorGyroPollGetData(poll, 0, 1000, 20, nullptr, az, pitch, roll, arrival, &count);
  EXPECT_EQ(count, 0u);

  camsensorlink::SetEnableResult(Source::kSensorSync, -22);
  camsensorlink::SetSyncMap(2.0, 100);
  VlorSensorSyncHandle sync = VlorSensorSyncCreate(1);
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(VlorSensorSyncEnable(sync), -22);
  // 1000000 x 2.0 + 100 = 2000100, converted even though the enable call reported failure.
  EXPECT_EQ(VlorSensorSyncSyncTimestamp(sync, 1000000), 2000100);
  // Doubling this would overflow, so the result stays at the largest value.
  EXPECT_EQ(VlorSensorSyncSyncTimestamp(sync, INT64_MAX), INT64_MAX);
  // The poll and sync handles; the failed direct create added none.
  EXPECT_EQ(camsensorlink::LiveHandles(), 2);
  VlorGyroPollDestroy(poll);
  VlorSensorSyncDestroy(sync);
  EXPECT_EQ(camsensorlink::LiveHandles(), 0);

  const auto calls = camsensorlink::Calls();
  EXPECT_EQ(calls[0].function, "VlorGyroDirectCreate");
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{5000, 0}));
  EXPECT_EQ(calls[3].function, "VlorGyroPollGetData");
  // The handle, window start, end and maximum, followed by the count the call returned.
  EXPECT_EQ(calls[3].args, (std::vector<int64_t>{reinterpret_cast<int64_t>(poll), 100, 400, 2, 2}));
}

TEST(DornStandInTest, RecordsImportsAndAnswersTheScriptedResult) {
  dorn::Reset();
  EXPECT_EQ(DornImportView(0x1000, 7, 1500000), 0);
  // Applies to later imports; the one above got the 0 that holds after a reset.
  dorn::SetImportResult(-12);
  EXPECT_EQ(DornImportView(0x2000, 8, 16), -12);
  const auto calls = dorn::Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{0x1000, 7, 1500000}));
  EXPECT_EQ(calls[1].function, "DornImportView");
}

}  // namespace
}  // namespace camera
}  // namespace platform
