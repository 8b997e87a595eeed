#include <cstring>

#include <gtest/gtest.h>

#include "camera/nodes/common/camsensorlink_api.h"
#include "camera/nodes/common/dorn_api.h"
#include "camera/nodes/common/rivlet_api.h"
#include "platform/camera/camsensorlink/camsensorlink_script.h"
#include "platform/camera/dorn/dorn_script.h"
#include "platform/camera/rivlet/rivlet_script.h"

namespace platform {
namespace camera {
namespace {

TEST(RivletStandInTest, AnswersFromTheScriptAndRecordsEveryCall) {
  rivlet::Reset();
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
  ASSERT_EQ(calls.size(), 13u);
  EXPECT_EQ(calls[0].function, "RivNodeCreate");
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{3, 0}));
  EXPECT_EQ(calls[2].text, "persist.camera.warping.process");
  EXPECT_EQ(calls[2].data, std::vector<uint8_t>(4, 0));
  const OutsideCall& send = calls[8];
  EXPECT_EQ(send.function, "SendDataToRivNode");
  EXPECT_EQ(send.args[1], 55);
  EXPECT_EQ(send.args[5], 7);
  ASSERT_EQ(send.data.size(), 16u);
  EXPECT_EQ(send.data[4], 2);
  EXPECT_TRUE(calls[9].data.empty());
  EXPECT_TRUE(calls[10].data.empty());
  EXPECT_EQ(calls[11].text, "frame_in;");
  EXPECT_EQ(calls[11].args, (std::vector<int64_t>{reinterpret_cast<int64_t>(node), 1, 8, 0, 4032, 3024}));
  EXPECT_EQ(calls[12].function, "RivNodeDestroy");
}

TEST(CamsensorlinkStandInTest, ServesTheTimelineByWindowInTimeOrderUpToTheMaximum) {
  using camsensorlink::Source;
  camsensorlink::Reset();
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
  uint64_t count = 99;
  // Start excluded, end included, oldest first, at most the maximum.
  VlorGyroPollGetData(poll, 100, 400, 2, ts, az, pitch, roll, arrival, &count);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ts[0], 200);
  EXPECT_EQ(ts[1], 300);
  EXPECT_EQ(az[1], 3.0f);
  EXPECT_EQ(arrival[0], 201);
  VlorGyroPollGetData(poll, 300, 1000, 20, ts, az, pitch, roll, arrival, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ts[0], 400);
  VlorGyroPollGetData(poll, 400, 1000, 20, ts, az, pitch, roll, arrival, &count);
  EXPECT_EQ(count, 0u);
  VlorGyroPollGetData(poll, 0, 1000, 20, nullptr, az, pitch, roll, arrival, &count);
  EXPECT_EQ(count, 0u);

  camsensorlink::SetEnableResult(Source::kSensorSync, -22);
  camsensorlink::SetSyncMap(2.0, 100);
  VlorSensorSyncHandle sync = VlorSensorSyncCreate(1);
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(VlorSensorSyncEnable(sync), -22);
  EXPECT_EQ(VlorSensorSyncSyncTimestamp(sync, 1000000), 2000100);
  EXPECT_EQ(VlorSensorSyncSyncTimestamp(sync, INT64_MAX), INT64_MAX);
  EXPECT_EQ(camsensorlink::LiveHandles(), 2);
  VlorGyroPollDestroy(poll);
  VlorSensorSyncDestroy(sync);
  EXPECT_EQ(camsensorlink::LiveHandles(), 0);

  const auto calls = camsensorlink::Calls();
  EXPECT_EQ(calls[0].function, "VlorGyroDirectCreate");
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{5000, 0}));
  EXPECT_EQ(calls[3].function, "VlorGyroPollGetData");
  EXPECT_EQ(calls[3].args, (std::vector<int64_t>{reinterpret_cast<int64_t>(poll), 100, 400, 2, 2}));
}

TEST(DornStandInTest, RecordsImportsAndAnswersTheScriptedResult) {
  dorn::Reset();
  EXPECT_EQ(DornImportView(0x1000, 7, 1500000), 0);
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
