/*
 * Tests the simulated chip through the path-based Open, Stat, Ioctl and Close calls: which nodes
 * exist in each power state, which capability request the IPU node answers, and that installing
 * twice gives one device. The first two tests build a SimulatedChip on the stack, so its
 * destructor clears the paths for the next test; the installed chip stays for the rest of the
 * process.
 */
#include "platform/ipu/simulated_chip_ipu.h"
#include "platform/ipu/ipu_driver_interface.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "gtest/gtest.h"

namespace platform {
namespace {

bool Exists(const char* path) {
  struct stat status;
  return Stat(path, &status) == 0;
}

TEST(SimulatedChipTest, IpuNodeExistsOnlyWhilePoweredOn) {
  auto ipu = std::make_shared<SimulatedIpu>();
  {
    SimulatedChip chip(ipu, /*powered_on=*/false);
    EXPECT_TRUE(Exists(kChipStateManagerPath));
    EXPECT_FALSE(Exists(kChipIpuDevicePath));
    EXPECT_EQ(Open(kChipIpuDevicePath, O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);

    chip.PowerOn();
    EXPECT_TRUE(chip.powered_on());
    const int fd = Open(kChipIpuDevicePath, O_RDWR);
    ASSERT_GE(fd, 0);
    // Only the path goes away: the open file shares ownership of the device state, so fd keeps
    // working.
    chip.PowerOff();
    EXPECT_FALSE(Exists(kChipIpuDevicePath));
    // A file opened before stays usable.
    uint8_t record[36] = {};
    EXPECT_EQ(Ioctl(fd, ipu_driver::kGetCapabilitiesChip, record), 0);
    EXPECT_EQ(Close(fd), 0);

    const int sm = Open(kChipStateManagerPath, O_RDWR);
    ASSERT_GE(sm, 0);
    EXPECT_EQ(Ioctl(sm, ipu_driver::kGetCapabilitiesChip, record), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(Close(sm), 0);
  }
  // The chip was already off at this point, so this also covers destruction with no IPU node
  // registered.
  EXPECT_FALSE(Exists(kChipStateManagerPath));
  EXPECT_FALSE(Exists(kChipIpuDevicePath));
}

TEST(SimulatedChipTest, IpuNodeAnswersOnlyTheChipCapabilityRequest) {
  IpuCapabilities capabilities;
  capabilities.hardware_id = 19;
  capabilities.num_dma_channels = 24;
  auto ipu = std::make_shared<SimulatedIpu>(capabilities);
  SimulatedChip chip(ipu);
  const int fd = Open(kChipIpuDevicePath, O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t record[36] = {};
  EXPECT_EQ(Ioctl(fd, ipu_driver::kGetCapabilities, record), -1);
  EXPECT_EQ(errno, ENOTTY);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kGetCapabilitiesChip, record), 0);
  uint32_t hardware_id = 0;
  uint32_t dma_channels = 0;
  // With 4-byte fields, offset 12 is the fourth field and offset 28 the eighth; memcpy avoids a
  // misaligned read from the byte array.
  memcpy(&hardware_id, record + 12, 4);
  memcpy(&dma_channels, record + 28, 4);
  EXPECT_EQ(hardware_id, 19u);
  EXPECT_EQ(dma_channels, 24u);
  // The node's requests reach the device, as client 1.
  const std::vector<SimulatedIpu::Request> requests = ipu->TakeRequests();
  // The refused kGetCapabilities is not in the list, because the node's filter answers it before
  // the SimulatedIpu sees it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request, ipu_driver::kGetCapabilitiesChip);
  EXPECT_EQ(requests[0].client, 1);
  EXPECT_EQ(Close(fd), 0);
}

TEST(SimulatedChipTest, InstallsOnceWhenNoNodeIsThere) {
  if (Exists(kIpuDevicePath) || Exists(kChipStateManagerPath)) {
    GTEST_SKIP() << "the system has a real IPU node";
  }
  std::shared_ptr<SimulatedIpu> ipu = InstallSimulatedChipIpuIfAbsent();
  ASSERT_NE(ipu, nullptr);
  EXPECT_EQ(InstallSimulatedChipIpuIfAbsent(), ipu);
  EXPECT_TRUE(Exists(kChipStateManagerPath));
  EXPECT_TRUE(Exists(kChipIpuDevicePath));
  EXPECT_FALSE(Exists(kIpuDevicePath));
}

}  // namespace
}  // namespace platform
