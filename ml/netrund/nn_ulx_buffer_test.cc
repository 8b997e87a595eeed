// The NN server's device buffers on the host API's ION allocator over the simulated ION device.
#include "ml/netrund/nn_ulx_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"

namespace tessarel_nn {
namespace {

using ::host_api_testing::kLogError;
using ::host_api_testing::TakeLogLines;
using ::testing::Contains;
using ::testing::StartsWith;

class NnUlxBufferTest : public ::testing::Test {
 protected:
  // The device must be registered before a factory is created, since the factory's allocator works
  // on whatever is found at that path. Each test gets a fresh device, so handle counts start anew.
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    ion_ = std::make_shared<platform::SimulatedIon>();
    platform::RegisterDevice(platform::kIonDevicePath, ion_);
  }
  void TearDown() override { platform::UnregisterDevice(platform::kIonDevicePath); }

  // The fixture keeps its own reference so that a test can still count handles after its buffers
  // are gone.
  std::shared_ptr<platform::SimulatedIon> ion_;
};

TEST_F(NnUlxBufferTest, AllocatedBufferLocksWritesAndSharesTheSameBytes) {
  std::unique_ptr<NnUlxBufferFactory> factory = NnUlxBufferFactory::Create();
  ASSERT_NE(factory, nullptr);
  // A size that is not a multiple of the alignment or a page: the buffer keeps the asked size.
  std::unique_ptr<NnUlxBuffer> buffer = factory->Allocate(100);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->GetSizeBytes(), 100u);
  EXPECT_NE(buffer->GetDeviceBuffer(), nullptr);

  auto* bytes = static_cast<uint8_t*>(buffer->Lock());
  ASSERT_NE(bytes, nullptr);
  // Values wrap at 256: byte 85 holds 255, byte 86 holds 258 - 256 = 2, and byte 99 holds 297 -
  // 256 = 41.
  for (int i = 0; i < 100; ++i) bytes[i] = static_cast<uint8_t>(i * 3);
  EXPECT_TRUE(buffer->Unlock());

  const int32_t fd = buffer->GetIonFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(buffer->GetIonFd(), fd) << "the buffer keeps one descriptor";
  // A second, shared mapping made from the descriptor alone shows that the fd and Lock reach the
  // same memory.
  void* mapped = mmap(nullptr, 100, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  EXPECT_EQ(std::memcmp(mapped, bytes, 100), 0);
  EXPECT_EQ(static_cast<const uint8_t*>(mapped)[99], static_cast<uint8_t>(99 * 3));
  munmap(mapped, 100);

  // Locked again, the same bytes.
  auto* again = static_cast<uint8_t*>(buffer->Lock());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[7], 21);
  EXPECT_TRUE(buffer->Unlock());

  buffer.reset();
  // F_GETFD answers -1 for a closed descriptor, so this tells whether destroying the buffer closed
  // it.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the shared descriptor goes with the buffer";
  EXPECT_EQ(ion_->HandleCount(), 0);
}

TEST_F(NnUlxBufferTest, FailedAllocationAnswersNoneAndLeavesNothing) {
  // An ION device without heaps: allocations fail in the driver.
  platform::UnregisterDevice(platform::kIonDevicePath);
  auto empty = std::make_shared<platform::SimulatedIon>(platform::IonInterface::kLegacy,
                                                        std::vector<platform::IonHeap>{});
  platform::RegisterDevice(platform::kIonDevicePath, empty);
  std::unique_ptr<NnUlxBufferFactory> factory = NnUlxBufferFactory::Create();
  // An allocator can be had without any heap, so the factory succeeds and the failure comes from
  // Allocate.
  ASSERT_NE(factory, nullptr);
  base_testing::TakeAndroidLog();
  EXPECT_EQ(factory->Allocate(4096), nullptr);
  EXPECT_THAT(TakeLogLines(kLogError), Contains(StartsWith("Could not allocate buffer, error ")));
  // The failing path must not leave a driver handle behind.
  EXPECT_EQ(empty->HandleCount(), 0);
}

}  // namespace
}  // namespace tessarel_nn
