/*
 * Drives a NodeHost against a plug-in loaded from TEST_NODE_LIBRARY and compares each request's
 * report with the host's own records. The fixture loads the plug-in, hands over the interface,
 * registers its tags and creates one node, in that order. The request tests then choose how the
 * plug-in signals its fence, publish or withhold the timestamp it depends on, and run the request.
 * The remaining tests cover tag lookup, a failed create, entry tables and image buffers.
 */
#include "platform/camera/node_host.h"

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace camera {
namespace {

std::vector<uint8_t> U64(uint64_t v) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

class NodeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(nodes_.Load(TEST_NODE_LIBRARY, &error)) << error;
    // RTLD_NOLOAD yields a handle only when the library is already loaded, so the delay set here
    // reaches the same copy the host calls.
    void* self = dlopen(TEST_NODE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(self, nullptr);
    set_delay_ = reinterpret_cast<void (*)(int)>(dlsym(self, "TestNodeSetSignalDelay"));
    // Gives back only the reference just taken; the host's own load keeps set_delay_ pointing at
    // mapped code.
    dlclose(self);
    ASSERT_NE(set_delay_, nullptr);
    set_delay_(0);
    nodes_.SetNodeInterface();
    ASSERT_EQ(nodes_.QueryVendorTags(), 0);
    ASSERT_EQ(nodes_.Create(&session_, 0, &node_), 0);
    ASSERT_NE(node_, nullptr);
    ASSERT_TRUE(nodes_.TagId("org.quic.camera.qtimer", "timestamp", &timestamp_tag_));
  }
  void TearDown() override {
    if (node_ != nullptr) {
      EXPECT_EQ(nodes_.Destroy(node_), 0);
    }
    EXPECT_EQ(nodes_.liveFences(), 0);
  }

  camera_host::CameraHost host_;
  // Keeps a reference to host_, so it is declared after it: built later, destroyed first.
  NodeHost nodes_{host_};
  int session_ = 0;
  CHIHANDLE node_ = nullptr;
  uint32_t timestamp_tag_ = 0;
  void (*set_delay_)(int) = nullptr;
};

TEST_F(NodeHostTest, CallsFollowTheSequenceNumbersAndWaitForALateDependencyAndALateFence) {
  set_delay_(40);
  // The request id must equal the frame number passed below. 40 ms lies well inside the default
  // limit of 1000 ms, so call 1 is delayed rather than given up.
  std::thread upstream([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    nodes_.PublishUpstream(timestamp_tag_, 7, U64(1000));
  });
  NodeRequestReport report;
  const int rc = nodes_.ProcessRequest(node_, 7, {}, {}, &report);
  // Joined before any ASSERT can return early, since destroying a joinable thread ends the
  // process.
  upstream.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(report.sequences, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_TRUE(report.missingTags.empty());
  EXPECT_TRUE(report.unsignalledFences.empty());
  EXPECT_EQ(report.doneWord, 1u);
  // Call 1 read the timestamp (it fails without it), call 2 came after the fence was signalled.
  const auto publishes = nodes_.publishes();
  ASSERT_EQ(publishes.size(), 1u);
  uint32_t ready = 0;
  ASSERT_TRUE(nodes_.TagId("com.test.node", "Ready", &ready));
  EXPECT_EQ(publishes[0].tag, ready);
  EXPECT_EQ(publishes[0].requestId, 7u);
  EXPECT_EQ(publishes[0].count, 8u);
  // The node publishes the timestamp plus one, 1000 giving 1001, so this value shows that it read
  // the late publish.
  EXPECT_EQ(publishes[0].bytes, U64(1001));
  ASSERT_EQ(nodes_.fencesCreated().size(), 1u);
  EXPECT_EQ(nodes_.fencesSignalled(), nodes_.fencesCreated());
  EXPECT_EQ(nodes_.fencesReleased(), nodes_.fencesCreated());
  const auto calls = nodes_.processCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].sequence, 2u);
  EXPECT_EQ(calls[2].frameNum, 7u);
}

TEST_F(NodeHostTest, WhatNeverComesIsReportedAfterTheHostLimit) {
  nodes_.set_wait_limit_ms(30);
  NodeRequestReport report;
  // No timestamp for request 3: the request stops after call 0.
  EXPECT_EQ(nodes_.ProcessRequest(node_, 3, {}, {}, &report), 0);
  EXPECT_EQ(report.sequences, (std::vector<uint32_t>{0}));
  EXPECT_EQ(report.missingTags, (std::vector<uint32_t>{timestamp_tag_}));

  // A fence never signalled: reported after call 1, and the host releases it.
  set_delay_(-1);
  nodes_.PublishUpstream(timestamp_tag_, 4, U64(5));
  EXPECT_EQ(nodes_.ProcessRequest(node_, 4, {}, {}, &report), 0);
  // The report still held request 3's result, so {0, 1} also shows that each request starts its
  // list afresh.
  EXPECT_EQ(report.sequences, (std::vector<uint32_t>{0, 1}));
  ASSERT_EQ(report.unsignalledFences.size(), 1u);
  EXPECT_EQ(report.unsignalledFences, nodes_.fencesCreated());
  EXPECT_TRUE(nodes_.fencesSignalled().empty());
  EXPECT_EQ(report.doneWord, 0u);
  EXPECT_TRUE(nodes_.publishes().empty());
}

TEST_F(NodeHostTest, NodeSectionsResolveBesideTheHostsOwnAndCreateFailuresComeBack) {
  uint32_t id = 0;
  EXPECT_TRUE(nodes_.TagId("com.test.node", "Ready", &id));
  EXPECT_TRUE(nodes_.TagId("org.quic.camera2.ipeicaconfigs", "ICAInGridTransformLookAhead", &id));
  EXPECT_TRUE(nodes_.TagId("com.vellor.orbel.experimental2018", "faceLandmark.count", &id));
  EXPECT_TRUE(nodes_.TagId("com.vellor.orbel.experimental2018", "requestBgStat", &id));  // kept
  EXPECT_FALSE(nodes_.TagId("com.test.node", "Missing", &id));
  uint32_t caps = 0;
  EXPECT_EQ(nodes_.QueryCaps(&caps), 0);
  EXPECT_EQ(caps, 7u);
  // Starts non-null so that the null below shows a failed create clearing the handle.
  CHIHANDLE other = &caps;
  EXPECT_EQ(nodes_.Create(&session_, 99, &other), 8);
  EXPECT_EQ(other, nullptr);
}

TEST_F(NodeHostTest, AnEntryTableOfTheWrongSizeKeepsTheHostsBytes) {
  for (uint32_t size : {111u, 113u}) {
    const std::vector<uint8_t> table = nodes_.CallEntry(size);
    uint32_t word = 0;
    std::memcpy(&word, table.data(), 4);
    EXPECT_EQ(word, size);
    // Bytes 0 to 3 hold the size word; everything after them must still be the marker.
    for (size_t i = 4; i < table.size(); ++i) ASSERT_EQ(table[i], NodeHost::kTableMarker) << i;
  }
}

TEST(ImageBufferTest, Nv12ImagesDescribeTheirPlanesInAMemfdBuffer) {
  auto image = ImageBuffer::Nv12(100, 50, kChiFormatFDYUV420NV12);
  ASSERT_NE(image, nullptr);
  const ChiImageList* l = image->list();
  EXPECT_EQ(l->format, kChiFormatFDYUV420NV12);
  EXPECT_EQ(l->planes[0].planeStride, 128u);
  EXPECT_EQ(l->planes[1].height, 25u);
  EXPECT_EQ(l->planeSize[0] + l->planeSize[1], image->size());
  // A width of 100 rounds up to a stride of 128, so chroma begins 128 x 50 = 6400 bytes in.
  EXPECT_EQ(l->images[0].pAddr[1], image->data() + 128 * 50);
  image->data()[image->size() - 1] = 9;  // the whole buffer is mapped
  EXPECT_GE(l->images[0].fd[0], 0);
  EXPECT_EQ(ImageBuffer::Nv12(0, 50, 21), nullptr);
  EXPECT_EQ(ImageBuffer::Nv12(101, 50, 21), nullptr);
  EXPECT_EQ(ImageBuffer::Nv12(100000, 50, 21), nullptr);
}

}  // namespace
}  // namespace camera
}  // namespace platform
