#include "platform/ipu/simulated_ipu.h"
#include "platform/ipu/ipu_driver_interface.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/device_files.h"

namespace platform {
namespace {

using ::testing::ElementsAre;

constexpr char kPath[] = "/dev/tessarel-test";

struct ResourceRequests {
  IpuResource resource;
  unsigned long allocate;
  unsigned long release;
  uint32_t first_id;  // STPs count from 1
  uint32_t count;     // with the test's capabilities and layout
};

const ResourceRequests kResources[] = {
    {IpuResource::kStp, ipu_driver::kAllocateStp, ipu_driver::kReleaseStp, 1, 4},
    {IpuResource::kLbp, ipu_driver::kAllocateLbp, ipu_driver::kReleaseLbp, 0, 5},
    {IpuResource::kDmaChannel, ipu_driver::kAllocateDmaChannel, ipu_driver::kReleaseDmaChannel, 0, 8},
    {IpuResource::kInterrupt, ipu_driver::kAllocateInterrupt, ipu_driver::kReleaseInterrupt, 0, 32},
    {IpuResource::kMipiInputStream, ipu_driver::kAllocateMipiInput, ipu_driver::kReleaseMipiInput, 0, 12},
    {IpuResource::kMipiOutputStream, ipu_driver::kAllocateMipiOutput, ipu_driver::kReleaseMipiOutput, 0, 8},
    {IpuResource::kPerformanceMonitorBlock, ipu_driver::kPmonAllocate, ipu_driver::kPmonRelease, 0, 5},
};

template <typename T>
void Put(std::vector<uint8_t>& record, size_t offset, T value) {
  memcpy(record.data() + offset, &value, sizeof(value));
}

template <typename T>
T Get(const std::vector<uint8_t>& record, size_t offset) {
  T value;
  memcpy(&value, record.data() + offset, sizeof(value));
  return value;
}

void* ByValue(uint32_t value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }

// The errno of a failed request, 0 on success.
int Errno(int result) { return result < 0 ? errno : 0; }

class SimulatedIpuTest : public ::testing::Test {
 protected:
  SimulatedIpuTest() {
    IpuCapabilities caps;
    caps.hardware_id = 11;
    caps.num_stps = 4;
    caps.num_lbps = 5;
    caps.num_dma_channels = 8;
    caps.num_interrupts = 32;
    clock_ = std::make_shared<ManualDeviceClock>(1000);
    IpuMemoryLayout layout;
    layout.lbp_bytes = 64 * 1024;
    layout.line_buffers_per_pool = 8;
    device_ = std::make_shared<SimulatedIpu>(caps, clock_, layout);
    RegisterDevice(kPath, device_);
  }
  ~SimulatedIpuTest() override {
    for (int fd : fds_) Close(fd);
    UnregisterDevice(kPath);
  }

  int OpenClient() {
    const int fd = Open(kPath, O_RDWR);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }

  int Request(int fd, unsigned long request, uint32_t value) {
    return Errno(Ioctl(fd, request, ByValue(value)));
  }

  // Claims processor 2 for client `fd`, bound to interrupt 9, and loads a placeholder program
  // (which a test's engine decodes into its own).
  void LoadPlaceholderProgram(int fd);
  // Claims DMA channels 0 (in, from the memfd `source` into line buffer 0) and 1 (out, from line
  // buffer `out_line_buffer` to the memfd `destination`) for a 4 x 12 image of 16-bit pixels of
  // `bytes` bytes, bound to interrupts 10 and 11.
  void SetUpCopyChannels(int fd, int source, int destination, size_t bytes, uint32_t out_line_buffer);
  // A 12-row image moved by DMA in through a 5-row line buffer with `readers` consumers, read by
  // band-walking readers of one program (below); each reads its six bands and waits at the top of
  // the next frame.
  void WalkBandsOfOneFrame(uint8_t readers);
  // Starts that program, which the pool-access engine (below) runs, and waits for it to halt.
  void RunPoolAccesses(int fd);

  // An older-form set-up of `channel` for the transfer type with a DRAM part given by a descriptor.
  static std::vector<uint8_t> Setup(uint32_t channel, uint32_t type, int dram_fd, uint64_t length,
                                    uint32_t width, uint32_t height, uint32_t row_stride,
                                    uint8_t bits, bool notify, bool auto_start) {
    std::vector<uint8_t> record(136, 0);
    Put<uint32_t>(record, 0, channel);
    Put<uint32_t>(record, 4, type);
    Put<uint64_t>(record, 8, uint64_t{row_stride} * height);  // plane stride
    Put<uint32_t>(record, 16, width);
    Put<uint32_t>(record, 20, height);
    Put<uint32_t>(record, 32, row_stride);
    record[40] = bits;
    record[41] = 1;  // planes
    record[42] = 1;  // components
    const size_t dram = type == 2 ? 80 : 48;
    const size_t lbp = type == 2 ? 48 : 80;
    Put<uint32_t>(record, dram, 2);
    Put<int32_t>(record, dram + 8, dram_fd);
    Put<uint64_t>(record, dram + 24, length);
    Put<uint32_t>(record, lbp, 1);       // pool
    Put<uint32_t>(record, lbp + 4, 2);   // line buffer
    Put<int32_t>(record, lbp + 12, 4);   // line-buffer offset x
    Put<int32_t>(record, lbp + 16, 0);
    Put<int32_t>(record, 112, 16);
    Put<int32_t>(record, 116, 4);
    Put<int32_t>(record, 120, 4);
    Put<int32_t>(record, 124, 2);
    Put<int32_t>(record, 128, 5);
    record[132] = notify;
    record[133] = auto_start;
    return record;
  }

  struct WaitEntry {
    int32_t id;
    uint8_t flags;  // bit 1 required, bit 0 priority
    uint8_t triggered = 0;
  };

  static std::vector<uint8_t> WaitRecord(int64_t timeout_ns, const std::vector<WaitEntry>& entries) {
    std::vector<uint8_t> record(24 + 24 * entries.size(), 0);
    uint32_t required = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      Put<int32_t>(record, 24 + 24 * i + 16, entries[i].id);
      record[24 + 24 * i + 20] = entries[i].flags;
      record[24 + 24 * i + 21] = entries[i].triggered;
      if (entries[i].flags & 2) ++required;
    }
    Put<uint32_t>(record, 0, static_cast<uint32_t>(entries.size()));
    Put<uint32_t>(record, 4, required);
    Put<int64_t>(record, 8, timeout_ns);
    return record;
  }

  static uint8_t Triggered(const std::vector<uint8_t>& record, size_t entry) {
    return record[24 + 24 * entry + 21];
  }

  static int Memfd(const std::vector<uint8_t>& contents) {
    const int fd = memfd_create("simulated-ipu-test", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    return fd;
  }

  static std::vector<uint8_t> Contents(int fd, size_t size) {
    std::vector<uint8_t> contents(size);
    EXPECT_EQ(pread(fd, contents.data(), size, 0), static_cast<ssize_t>(size));
    return contents;
  }

  // Takes DMA channel `channel` and interrupt 10 + channel and binds the two.
  void BindChannel(int fd, uint32_t channel) {
    ASSERT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, channel), 0);
    ASSERT_EQ(Request(fd, ipu_driver::kAllocateInterrupt, 10 + channel), 0);
    std::vector<uint8_t> bind(8, 0);
    Put<int32_t>(bind, 0, static_cast<int32_t>(channel));
    Put<int32_t>(bind, 4, static_cast<int32_t>(10 + channel));
    ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaBindInterrupt, bind.data()), 0);
  }

  std::shared_ptr<ManualDeviceClock> clock_;
  std::shared_ptr<SimulatedIpu> device_;
  std::vector<int> fds_;
};

TEST_F(SimulatedIpuTest, CapabilitiesRecordCarriesTheSettableValues) {
  const int fd = OpenClient();
  IpuCapabilities caps = device_->capabilities();
  caps.version_major = 2;
  caps.version_minor = 1;
  caps.version_build = 7;
  caps.on_qemu = true;
  device_->SetCapabilities(caps);
  device_->SetHardwareId(13);
  std::vector<uint8_t> record(36, 0xee);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kGetCapabilities, record.data()), 0);
  EXPECT_THAT(record, ElementsAre(2, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 13, 0, 0, 0, 4, 0, 0, 0, 32, 0,
                                  0, 0, 5, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0));
}

TEST_F(SimulatedIpuTest, SingleResourcesBelongToOneClientAtATime) {
  const int a = OpenClient();
  const int b = OpenClient();
  for (const ResourceRequests& kind : kResources) {
    SCOPED_TRACE(static_cast<int>(kind.resource));
    const uint32_t last = kind.first_id + kind.count - 1;
    EXPECT_EQ(Request(a, kind.allocate, last), 0);
    EXPECT_EQ(device_->ResourceOwner(kind.resource, last), 1);
    EXPECT_EQ(Request(a, kind.allocate, last), 0);  // already held by the caller
    EXPECT_EQ(Request(b, kind.allocate, last), EBUSY);
    EXPECT_EQ(Request(b, kind.release, last), EPERM);
    EXPECT_EQ(Request(b, kind.allocate, last + 1), EINVAL);
    EXPECT_EQ(Request(a, kind.release, last), 0);
    EXPECT_EQ(Request(a, kind.release, last), EINVAL);
    EXPECT_EQ(Request(b, kind.allocate, last), 0);
    EXPECT_EQ(device_->ResourceOwner(kind.resource, last), 2);
  }
  EXPECT_EQ(Request(a, ipu_driver::kAllocateStp, 0), EINVAL);  // there is no processor 0
  // Closing a file gives back everything its client held.
  Close(b);
  fds_.pop_back();
  for (const ResourceRequests& kind : kResources) {
    EXPECT_EQ(device_->ResourceOwner(kind.resource, kind.first_id + kind.count - 1), 0);
  }
}

TEST_F(SimulatedIpuTest, BulkAllocationGrantsAllOrWaitsUntilTheTimeOut) {
  const int a = OpenClient();
  const int b = OpenClient();
  std::vector<uint8_t> record(40, 0);
  Put<uint64_t>(record, 0, 0b101);  // processors 1 and 3
  Put<uint64_t>(record, 8, 0b10);
  Put<uint64_t>(record, 16, 0b1000'0001);
  Put<uint64_t>(record, 24, uint64_t{1} << 31);
  Put<uint64_t>(record, 32, 5000);
  ASSERT_EQ(Ioctl(a, ipu_driver::kAllocateBulk, record.data()), 0);
  EXPECT_EQ(device_->ResourceOwner(IpuResource::kStp, 1), 1);
  EXPECT_EQ(device_->ResourceOwner(IpuResource::kStp, 2), 0);
  EXPECT_EQ(device_->ResourceOwner(IpuResource::kStp, 3), 1);
  EXPECT_EQ(device_->ResourceOwner(IpuResource::kLbp, 1), 1);
  EXPECT_EQ(device_->ResourceOwner(IpuResource::kDmaChannel, 7), 1);
  EXPECT_EQ(device_->ResourceOwner(IpuResource::kInterrupt, 31), 1);

  // Held by another client: nothing is granted, and the wait takes the whole time-out.
  Put<uint64_t>(record, 0, 0b010);
  const int64_t start = clock_->NowNs();
  EXPECT_EQ(Errno(Ioctl(b, ipu_driver::kAllocateBulk, record.data())), ETIMEDOUT);
  EXPECT_EQ(clock_->NowNs() - start, 5000);
  EXPECT_EQ(device_->ResourceOwner(IpuResource::kStp, 2), 0);

  // A bit beyond the resources.
  Put<uint64_t>(record, 0, 0b1000);  // processor 4 exists
  Put<uint64_t>(record, 8, 0b100000);  // pool 5 does not
  EXPECT_EQ(Errno(Ioctl(b, ipu_driver::kAllocateBulk, record.data())), EINVAL);

  // Released by the holder while waiting without a time-out: granted.
  std::vector<uint8_t> wait_forever(40, 0);
  Put<uint64_t>(wait_forever, 8, 0b10);
  Put<uint64_t>(wait_forever, 32, UINT64_MAX);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = Errno(Ioctl(b, ipu_driver::kAllocateBulk, wait_forever.data())); });
  while (device_->BlockedRequestCount() == 0) std::this_thread::yield();
  EXPECT_EQ(Ioctl(a, ipu_driver::kReleaseBulk, nullptr), 0);
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(device_->ResourceOwner(IpuResource::kLbp, 1), 2);
  EXPECT_EQ(device_->ResourceOwner(IpuResource::kStp, 1), 0);
}

TEST_F(SimulatedIpuTest, DmaMovesImageBytesThroughALineBufferAndRaisesTheBoundInterrupt) {
  const int fd = OpenClient();
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, 3), 0);  // DMA channel 3
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateInterrupt, 9), 0);   // interrupt 9
  std::vector<uint8_t> bind(8, 0);
  Put<int32_t>(bind, 0, 3);
  Put<int32_t>(bind, 4, 9);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaBindInterrupt, bind.data()), 0);

  // A 6 x 3 image of 8-bit pixels in rows of 8 bytes.
  std::vector<uint8_t> image(24, 0);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0x10 + i);
  const int source = Memfd(image);
  std::vector<uint8_t> in = Setup(3, 0, source, image.size(), 6, 3, 8, 8, true, true);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, in.data()), 0);
  EXPECT_EQ(device_->PendingInterruptCount(9), 1u);

  // Line buffer 2 of pool 1 was laid out from the transfer: 10 pixels per row (offset 4), at 1/8 of
  // the pool, one 16-bit entry per pixel.
  std::vector<uint8_t> row(20);
  ASSERT_TRUE(device_->ReadLbpMemory(1, 2 * 8 * 1024 + 20, row.data(), row.size()));
  EXPECT_THAT(row, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0, 0x18, 0, 0x19, 0, 0x1a, 0, 0x1b, 0, 0x1c, 0,
                               0x1d, 0));

  // Back into a second image whose padding bytes must survive.
  const int destination = Memfd(std::vector<uint8_t>(24, 0xaa));
  std::vector<uint8_t> out = Setup(3, 2, destination, 24, 6, 3, 8, 8, false, false);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, out.data()), 0);
  EXPECT_EQ(device_->GetDmaChannelState(3).completed_transfers, 1u);
  ASSERT_EQ(Request(fd, ipu_driver::kDmaStart, 3), 0);
  EXPECT_EQ(device_->PendingInterruptCount(9), 1u);  // no notification asked
  std::vector<uint8_t> expected = image;
  for (size_t y = 0; y < 3; ++y) expected[8 * y + 6] = expected[8 * y + 7] = 0xaa;
  EXPECT_EQ(Contents(destination, 24), expected);
  close(source);
  close(destination);
}

// With a DMA latency the completion interrupt fires later; a reset of the channel (or of the DMA
// engine) before then drops it, so that a stopped transfer never completes a later wait.
TEST_F(SimulatedIpuTest, AResetChannelDropsItsCompletionStillToCome) {
  const int fd = OpenClient();
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, 3), 0);
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateInterrupt, 9), 0);
  std::vector<uint8_t> bind(8, 0);
  Put<int32_t>(bind, 0, 3);
  Put<int32_t>(bind, 4, 9);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaBindInterrupt, bind.data()), 0);
  const int source = Memfd(std::vector<uint8_t>(24, 1));
  device_->SetDmaLatency(500);
  for (const char* reset : {"none", "channel", "engine"}) {
    SCOPED_TRACE(reset);
    std::vector<uint8_t> in = Setup(3, 0, source, 24, 6, 3, 8, 8, true, true);
    ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, in.data()), 0);
    EXPECT_EQ(device_->PendingInterruptCount(9), 0u);
    if (std::string(reset) == "channel") {
      ASSERT_EQ(Request(fd, ipu_driver::kResetDmaChannel, 3), 0);
    }
    if (std::string(reset) == "engine") {
      ASSERT_EQ(Ioctl(fd, ipu_driver::kResetDma, nullptr), 0);
    }
    const int64_t start = clock_->NowNs();
    std::vector<uint8_t> record = WaitRecord(1000, {{9, 2}});
    if (std::string(reset) == "none") {
      ASSERT_EQ(Ioctl(fd, ipu_driver::kWaitInterrupts, record.data()), 0);
      EXPECT_EQ(clock_->NowNs(), start + 500);
    } else {
      EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, record.data())), ETIMEDOUT);
      EXPECT_EQ(device_->PendingInterruptCount(9), 0u);
    }
  }
  close(source);
}

TEST_F(SimulatedIpuTest, DmaToAnAddressWaitsForTheReadBack) {
  const int fd = OpenClient();
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, 0), 0);
  ASSERT_TRUE(device_->SetLineBufferLayout(0, 0, 0, 4, 1, 2));
  const uint16_t entries[8] = {1, 2, 3, 4, 0x105, 0x106, 0x107, 0x108};
  ASSERT_TRUE(device_->WriteLbpMemory(0, 0, entries, sizeof(entries)));
  std::vector<uint8_t> host(8, 0xcc);
  std::vector<uint8_t> record(152, 0);  // newer form, LBP to DRAM by address
  Put<uint32_t>(record, 4, 2);
  Put<uint64_t>(record, 8, 8);
  Put<uint32_t>(record, 16, 4);
  Put<uint32_t>(record, 20, 2);
  Put<uint32_t>(record, 32, 4);
  record[40] = 8;
  record[41] = 1;
  record[42] = 1;
  Put<uint32_t>(record, 88, 1);
  Put<uint64_t>(record, 96, reinterpret_cast<uintptr_t>(host.data()));
  Put<uint64_t>(record, 112, host.size());
  for (size_t offset : {128, 132, 136, 140, 144}) Put<int32_t>(record, offset, 4);
  record[149] = 1;  // auto start
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupNewer, record.data()), 0);
  EXPECT_EQ(host, std::vector<uint8_t>(8, 0xcc));  // not written in place
  EXPECT_EQ(Ioctl(fd, ipu_driver::kDmaReadBackStatus, ByValue(0)), 1);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kDmaSetupNewer, record.data())), EBUSY);

  std::vector<uint8_t> read_back(24, 0);
  Put<uint32_t>(read_back, 0, 0);
  Put<uint64_t>(read_back, 8, reinterpret_cast<uintptr_t>(host.data()));
  Put<uint64_t>(read_back, 16, host.size());
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaReadBack, read_back.data()), 0);
  EXPECT_THAT(host, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
  EXPECT_EQ(Ioctl(fd, ipu_driver::kDmaReadBackStatus, ByValue(0)), 0);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kDmaReadBack, read_back.data())), ENODATA);
  // A bad host address is refused, as the kernel's user copy refuses it.
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaStart, ByValue(0)), 0);
  Put<uint64_t>(read_back, 8, 8);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kDmaReadBack, read_back.data())), EFAULT);
}

TEST_F(SimulatedIpuTest, DmaRequestsCheckOwnershipAndRecords) {
  const int a = OpenClient();
  const int b = OpenClient();
  ASSERT_EQ(Request(a, ipu_driver::kAllocateDmaChannel, 1), 0);
  ASSERT_EQ(Request(b, ipu_driver::kAllocateInterrupt, 4), 0);
  const int image = Memfd(std::vector<uint8_t>(16, 1));
  std::vector<uint8_t> setup = Setup(1, 0, image, 16, 4, 4, 4, 8, false, false);
  EXPECT_EQ(Errno(Ioctl(b, ipu_driver::kDmaSetupOlder, setup.data())), EPERM);  // channel held by a
  EXPECT_EQ(Request(a, ipu_driver::kDmaStart, 1), EINVAL);                      // not set up
  std::vector<uint8_t> bad_type = setup;
  Put<uint32_t>(bad_type, 4, 6);
  EXPECT_EQ(Errno(Ioctl(a, ipu_driver::kDmaSetupOlder, bad_type.data())), EINVAL);
  std::vector<uint8_t> too_short = Setup(1, 0, image, 15, 4, 4, 4, 8, false, false);
  ASSERT_EQ(Ioctl(a, ipu_driver::kDmaSetupOlder, too_short.data()), 0);
  EXPECT_EQ(Request(a, ipu_driver::kDmaStart, 1), EINVAL);  // the image does not fit the DRAM length
  std::vector<uint8_t> bind(8, 0);
  Put<int32_t>(bind, 0, 1);
  Put<int32_t>(bind, 4, 4);
  EXPECT_EQ(Errno(Ioctl(a, ipu_driver::kDmaBindInterrupt, bind.data())), EPERM);  // interrupt held by b
  EXPECT_EQ(Request(a, ipu_driver::kDmaUnbindInterrupt, 1), ENOENT);
  EXPECT_EQ(Errno(Ioctl(a, ipu_driver::kWaitInterrupts, nullptr)), EFAULT);
  EXPECT_EQ(Errno(Ioctl(a, 0x7099, nullptr)), ENOTTY);
  close(image);
}

TEST_F(SimulatedIpuTest, MipiTransfersStayArmed) {
  const int fd = OpenClient();
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, 2), 0);
  std::vector<uint8_t> record(136, 0);
  Put<uint32_t>(record, 0, 2);
  Put<uint32_t>(record, 4, 3);  // MIPI to LBP
  for (size_t offset : {112, 116, 120, 124, 128}) Put<int32_t>(record, offset, 4);
  record[133] = 1;
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, record.data()), 0);
  EXPECT_TRUE(device_->GetDmaChannelState(2).armed);
  EXPECT_EQ(Request(fd, ipu_driver::kDmaStart, 2), EBUSY);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kResetDma, nullptr), 0);
  EXPECT_FALSE(device_->GetDmaChannelState(2).armed);
  EXPECT_FALSE(device_->GetDmaChannelState(2).configured);
}

TEST_F(SimulatedIpuTest, WaitCompletesWhenEveryRequiredInterruptFired) {
  const int fd = OpenClient();
  device_->RaiseInterrupt(3, -5, 0x77);
  device_->ScheduleInterrupt(1400, 4);
  std::vector<uint8_t> record = WaitRecord(1000, {{3, 2}, {4, 2}, {5, 0}});
  ASSERT_EQ(Ioctl(fd, ipu_driver::kWaitInterrupts, record.data()), 0);
  EXPECT_EQ(clock_->NowNs(), 1400);  // moved to the scheduled interrupt, not to the deadline
  EXPECT_EQ(Get<int64_t>(record, 8), 600);
  EXPECT_EQ(Get<uint32_t>(record, 16), 0u);
  EXPECT_EQ(Get<int64_t>(record, 24), 1000);
  EXPECT_EQ(Get<int32_t>(record, 32), -5);
  EXPECT_EQ(Get<uint16_t>(record, 36), 0x77);
  EXPECT_EQ(Get<int64_t>(record, 48), 1400);
  EXPECT_EQ(Triggered(record, 0), 1);
  EXPECT_EQ(Triggered(record, 1), 1);
  EXPECT_EQ(Triggered(record, 2), 0);
  EXPECT_EQ(device_->PendingInterruptCount(3), 0u);
}

TEST_F(SimulatedIpuTest, PriorityInterruptEndsTheWaitEarlyAndMarksItResumable) {
  const int fd = OpenClient();
  device_->ScheduleInterrupt(1100, 7, 0, 42);
  device_->ScheduleInterrupt(1500, 3);
  std::vector<uint8_t> record = WaitRecord(1000, {{3, 2}, {7, 1}});
  ASSERT_EQ(Ioctl(fd, ipu_driver::kWaitInterrupts, record.data()), 0);
  EXPECT_EQ(Get<int64_t>(record, 8), 900);
  EXPECT_EQ(Get<uint32_t>(record, 16), 1u);  // resume mark
  EXPECT_EQ(Triggered(record, 0), 0);
  EXPECT_EQ(Triggered(record, 1), 1);

  // Resumed with the record as returned: the priority entry counts as seen, the rest of the time
  // is used.
  device_->RaiseInterrupt(7);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kWaitInterrupts, record.data()), 0);
  EXPECT_EQ(clock_->NowNs(), 1500);
  EXPECT_EQ(Get<int64_t>(record, 8), 500);
  EXPECT_EQ(Get<uint32_t>(record, 16), 0u);
  EXPECT_EQ(Triggered(record, 0), 1);
  EXPECT_EQ(Triggered(record, 1), 0);
  EXPECT_EQ(device_->PendingInterruptCount(7), 1u);

  // Without the resume mark the triggered bytes are stale: the same record waits afresh.
  Put<int64_t>(record, 8, 100);
  Put<uint32_t>(record, 16, 0);
  record[24 + 21] = 1;
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, record.data())), 0);  // interrupt 7 is pending; priority
  EXPECT_EQ(Triggered(record, 1), 1);
}

TEST_F(SimulatedIpuTest, WaitEndsWithTimeOutCancelOrSignal) {
  const int fd = OpenClient();
  std::vector<uint8_t> record = WaitRecord(250, {{1, 2}});
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, record.data())), ETIMEDOUT);
  EXPECT_EQ(clock_->NowNs(), 1250);
  EXPECT_EQ(Get<int64_t>(record, 8), 0);

  record = WaitRecord(1000, {{1, 2}});
  device_->ScheduleCancelWaits(1400);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, record.data())), ECANCELED);
  EXPECT_EQ(Get<int64_t>(record, 8), 850);
  EXPECT_EQ(Get<uint32_t>(record, 16), 0u);

  record = WaitRecord(1000, {{1, 2}, {2, 2}});
  device_->RaiseInterrupt(2);
  device_->ScheduleInterruptWaits(1500);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, record.data())), EINTR);
  EXPECT_EQ(Get<int64_t>(record, 8), 900);
  EXPECT_EQ(Get<uint32_t>(record, 16), 1u);
  EXPECT_EQ(Triggered(record, 1), 1);

  // A wait without time-out blocks until an interrupt arrives from another thread.
  record = WaitRecord(INT64_MAX, {{6, 2}});
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, record.data())); });
  while (device_->BlockedRequestCount() == 0) std::this_thread::yield();
  device_->RaiseInterrupt(6);
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Get<int64_t>(record, 8), INT64_MAX);

  // Malformed records.
  record = WaitRecord(10, {{1, 2}, {1, 2}});
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, record.data())), EINVAL);
  record = WaitRecord(10, {{32, 2}});
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, record.data())), EINVAL);
  record = WaitRecord(10, {{1, 2}});
  Put<uint32_t>(record, 4, 0);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, record.data())), EINVAL);
}

TEST_F(SimulatedIpuTest, ScriptedFailuresAndTheRequestLog) {
  const int fd = OpenClient();
  device_->FailNextRequests(ipu_driver::kResetIpu, EIO, 2);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kResetIpu, nullptr)), EIO);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kResetIpu, nullptr)), EIO);
  EXPECT_EQ(Ioctl(fd, ipu_driver::kResetIpu, nullptr), 0);
  EXPECT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, 5), 0);
  std::vector<uint8_t> bind(8, 0);
  Put<int32_t>(bind, 0, 5);
  Put<int32_t>(bind, 4, 40);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kDmaBindInterrupt, bind.data())), EINVAL);
  const std::vector<SimulatedIpu::Request> requests = device_->TakeRequests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].error, EIO);
  EXPECT_EQ(requests[2].error, 0);
  EXPECT_EQ(requests[3].request, 0x40047002u);
  EXPECT_EQ(requests[3].value, 5u);
  EXPECT_EQ(requests[4].record, bind);
  EXPECT_EQ(requests[4].error, EINVAL);
  EXPECT_EQ(requests[4].client, 1);
  EXPECT_TRUE(device_->TakeRequests().empty());
}

TEST_F(SimulatedIpuTest, ResetOfTheIpuForgetsDmaStateAndPendingInterruptsButKeepsBindings) {
  const int fd = OpenClient();
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, 0), 0);
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateInterrupt, 0), 0);
  std::vector<uint8_t> bind(8, 0);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaBindInterrupt, bind.data()), 0);
  device_->RaiseInterrupt(0);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kResetDma, nullptr), 0);
  EXPECT_EQ(device_->GetDmaChannelState(0).interrupt_id, 0);  // a DMA reset keeps the binding
  ASSERT_EQ(Ioctl(fd, ipu_driver::kResetIpu, nullptr), 0);
  EXPECT_EQ(device_->GetDmaChannelState(0).interrupt_id, 0);  // bindings are the driver's and stay
  EXPECT_EQ(device_->PendingInterruptCount(0), 0u);
  EXPECT_EQ(device_->ResourceOwner(IpuResource::kDmaChannel, 0), 1);  // ownership stays
}

TEST_F(SimulatedIpuTest, DmaIntoStencilProcessorMemory) {
  const int fd = OpenClient();
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, 4), 0);
  // Instruction memory: each 16-byte entry of the image arrives byte-reversed.
  std::vector<uint8_t> image_bytes(32);
  for (size_t i = 0; i < image_bytes.size(); ++i) image_bytes[i] = static_cast<uint8_t>(i);
  const int image = Memfd(image_bytes);
  std::vector<uint8_t> record = Setup(4, 1, image, image_bytes.size(), 8, 1, 16, 16, false, true);
  std::fill(record.begin() + 80, record.begin() + 112, 0);
  Put<uint32_t>(record, 80, 1);      // instruction memory
  Put<uint32_t>(record, 84, 2);      // processor 2
  Put<uint32_t>(record, 88, 0x100);  // address
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, record.data()), 0);
  std::vector<uint8_t> memory(32);
  ASSERT_TRUE(device_->ReadStpMemory(2, StpMemoryKind::kInstruction, 0, 0x100, memory.data(), 32));
  for (size_t i = 0; i < memory.size(); ++i) EXPECT_EQ(memory[i], image_bytes[(i ^ 15)]) << i;
  EXPECT_EQ(device_->GetProcessorState(2).program_end, (0x100 + 32) / 16);
  Put<uint32_t>(record, 84, 5);  // no processor 5
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kDmaSetupOlder, record.data())), EINVAL);
  Put<uint32_t>(record, 84, 2);
  Put<uint64_t>(record, 48 + 24, 20);  // not whole entries
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kDmaSetupOlder, record.data())), EINVAL);
  close(image);

  // Vector memory: planes of 16 x 16 lanes in 4 x 4 tiles land lane by lane, from the plane the
  // address (8-byte units) names.
  const IpuMemoryLayout layout;
  const size_t plane_bytes = layout.stp_array_width * layout.stp_array_height * 2;
  std::vector<uint8_t> vram(2 * plane_bytes);
  auto lane_value = [](uint32_t p, uint32_t x, uint32_t y) { return static_cast<uint16_t>(p * 1000 + y * 16 + x); };
  for (uint32_t p = 0; p < 2; ++p) {
    for (uint32_t y = 0; y < 16; ++y) {
      for (uint32_t x = 0; x < 16; ++x) {
        Put<uint16_t>(vram, p * plane_bytes + (y / 4) * 16 * 8 + (y % 4) * 8 + (x / 4) * 32 + (x % 4) * 2,
                      lane_value(p, x, y));
      }
    }
  }
  const int vector_image = Memfd(vram);
  record = Setup(4, 1, vector_image, vram.size(), 8, 1, 16, 16, false, true);
  std::fill(record.begin() + 80, record.begin() + 112, 0);
  Put<uint32_t>(record, 80, 4);  // vector memory
  Put<uint32_t>(record, 84, 1);
  Put<uint32_t>(record, 88, 3 * plane_bytes / 8);  // plane 3
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, record.data()), 0);
  for (uint32_t p = 0; p < 2; ++p) {
    for (uint32_t y = 0; y < 16; y += 5) {
      for (uint32_t x = 0; x < 16; x += 3) {
        uint16_t value = 0;
        ASSERT_TRUE(device_->ReadStpLane(1, 0, 3 + p, x, y, &value));
        EXPECT_EQ(value, lane_value(p, x, y)) << p << " " << x << " " << y;
      }
    }
  }
  Put<uint32_t>(record, 88, 1);  // inside a plane
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kDmaSetupOlder, record.data())), EINVAL);
  Put<uint32_t>(record, 88, (layout.stp_vector_memory_entries - 1) * plane_bytes / 8);  // past the last entry
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kDmaSetupOlder, record.data())), EINVAL);
  close(vector_image);
}

// --- Stencil processors, line buffers, memories, streams and performance monitors -----------------

// {pc, enabled, stalled} as the program-state request reports them.
std::vector<uint32_t> ProgramState(int fd, uint8_t stp) {
  std::vector<uint8_t> record(8, 0);
  record[4] = stp;
  if (Ioctl(fd, ipu_driver::kGetProgramState, record.data()) != 0) return {};
  return {Get<uint32_t>(record, 0), record[5], record[6]};
}

TEST_F(SimulatedIpuTest, ProcessorsRunForTheRunTimeAndHaltAtTheEndOfTheirProgram) {
  const int a = OpenClient();
  const int b = OpenClient();
  ASSERT_EQ(Request(a, ipu_driver::kAllocateStp, 2), 0);
  ASSERT_EQ(Request(a, ipu_driver::kAllocateInterrupt, 9), 0);
  std::vector<uint8_t> bind(8, 0);
  Put<int32_t>(bind, 0, 2);
  Put<int32_t>(bind, 4, 9);
  ASSERT_EQ(Ioctl(a, ipu_driver::kBindStpInterrupt, bind.data()), 0);
  // A program of 40 bytes ends after instruction entry 2; a later linear write at entry 4 moves
  // the end behind it.
  const std::vector<uint8_t> program(40, 0x5a);
  std::vector<uint8_t> setup(24, 0);
  Put<int32_t>(setup, 0, 2);
  Put<uint64_t>(setup, 8, reinterpret_cast<uintptr_t>(program.data()));
  Put<uint64_t>(setup, 16, program.size());
  EXPECT_EQ(Errno(Ioctl(b, ipu_driver::kSetupStp, setup.data())), EPERM);
  ASSERT_EQ(Ioctl(a, ipu_driver::kSetupStp, setup.data()), 0);
  EXPECT_EQ(device_->GetProcessorState(2).program_end, 3u);
  std::vector<uint8_t> linear(32, 0);
  Put<uint64_t>(linear, 0, reinterpret_cast<uintptr_t>(program.data()));
  Put<uint64_t>(linear, 8, 16);
  Put<int32_t>(linear, 16, 64);
  Put<int32_t>(linear, 20, 2);
  Put<int32_t>(linear, 24, 1);
  linear[28] = 1;
  ASSERT_EQ(Ioctl(a, ipu_driver::kStpLinearWrite, linear.data()), 0);
  EXPECT_EQ(device_->GetProcessorState(2).program_end, 5u);

  // By default a started program halts at once, raising its interrupt.
  EXPECT_EQ(Request(b, ipu_driver::kStartStp, 2), EPERM);
  ASSERT_EQ(Request(a, ipu_driver::kStartStp, 2), 0);
  EXPECT_EQ(ProgramState(b, 2), (std::vector<uint32_t>{5, 0, 0}));  // queries need no ownership
  EXPECT_EQ(Ioctl(b, ipu_driver::kGetStpIdle, ByValue(2)), 1);
  EXPECT_EQ(device_->PendingInterruptCount(9), 1u);

  // With a run time it runs: stop keeps the time left, resume runs it out.
  device_->SetProcessorRunTime(1000);
  ASSERT_EQ(Request(a, ipu_driver::kStartStp, 2), 0);
  EXPECT_EQ(ProgramState(a, 2), (std::vector<uint32_t>{0, 1, 0}));
  EXPECT_EQ(Ioctl(a, ipu_driver::kGetStpIdle, ByValue(2)), 0);
  EXPECT_EQ(Request(a, ipu_driver::kResumeStp, 2), EBUSY);
  clock_->Advance(400);
  ASSERT_EQ(Request(a, ipu_driver::kStopStp, 2), 0);
  clock_->Advance(5000);
  EXPECT_EQ(ProgramState(a, 2), (std::vector<uint32_t>{0, 0, 0}));
  ASSERT_EQ(Request(a, ipu_driver::kResumeStp, 2), 0);
  clock_->Advance(599);
  EXPECT_TRUE(device_->GetProcessorState(2).enabled);
  clock_->Advance(1);
  EXPECT_FALSE(device_->GetProcessorState(2).enabled);
  EXPECT_EQ(device_->GetProcessorState(2).pc, 5u);
  EXPECT_EQ(device_->PendingInterruptCount(9), 2u);

  // Releasing the processor resets and unbinds it.
  device_->SetProcessorRunTime(DeviceClock::kInfinite);
  ASSERT_EQ(Request(a, ipu_driver::kStartStp, 2), 0);
  ASSERT_EQ(Request(a, ipu_driver::kReleaseStp, 2), 0);
  const SimulatedIpu::ProcessorState released = device_->GetProcessorState(2);
  EXPECT_FALSE(released.enabled);
  EXPECT_EQ(released.pc, 0u);
  EXPECT_EQ(released.interrupt_id, -1);
}

TEST_F(SimulatedIpuTest, TheWaitForIdleProcessorsEndsWhenCancelled) {
  const int fd = OpenClient();
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateStp, 1), 0);
  device_->SetProcessorRunTime(DeviceClock::kInfinite);
  // No deadline: only the cancel ends the wait (the manual clock would reach a deadline at once).
  device_->SetIdleWaitTimeout(DeviceClock::kInfinite);
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 1), 0);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = Errno(Ioctl(fd, ipu_driver::kWaitAllStpsIdle, nullptr)); });
  while (device_->BlockedRequestCount() == 0) std::this_thread::yield();
  device_->CancelWaits();
  waiter.join();
  EXPECT_EQ(result, ECANCELED);
  // Another client's running processor does not hold up this client's wait.
  const int other = OpenClient();
  EXPECT_EQ(Ioctl(other, ipu_driver::kWaitAllStpsIdle, nullptr), 0);
}

// A processor that never goes idle (a run without end) holds the wait for idle processors until
// the device's deadline, which answers ETIMEDOUT: by default the job time-out of the platform the
// capabilities report, or the time a test set. The processor runs on, and once it is stopped the
// wait succeeds at once.
TEST_F(SimulatedIpuTest, TheWaitForIdleProcessorsEndsAtItsDeadline) {
  constexpr int64_t kSecond = 1000000000;
  struct Case {
    const char* name;
    bool on_qemu;
    bool on_fpga;
    int64_t set;  // the test's time-out; -1 for the platform's
    int64_t waited_ns;
  };
  const Case cases[] = {
      {"device", false, false, -1, kSecond},
      {"FPGA", false, true, -1, 100 * kSecond},
      {"emulator", true, false, -1, 300 * kSecond},
      {"set by the test", false, false, 5000, 5000},
      {"none", false, false, 0, 0},
  };
  const int fd = OpenClient();
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateStp, 2), 0);
  device_->SetProcessorRunTime(DeviceClock::kInfinite);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IpuCapabilities caps = device_->capabilities();
    caps.on_qemu = c.on_qemu;
    caps.on_fpga = c.on_fpga;
    device_->SetCapabilities(caps);
    device_->SetIdleWaitTimeout(c.set);
    ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 2), 0);
    const int64_t start = clock_->NowNs();
    EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitAllStpsIdle, nullptr)), ETIMEDOUT);
    EXPECT_EQ(clock_->NowNs() - start, c.waited_ns);
    EXPECT_TRUE(device_->GetProcessorState(2).enabled);
    EXPECT_EQ(device_->BlockedRequestCount(), 0);
    ASSERT_EQ(Request(fd, ipu_driver::kStopStp, 2), 0);
    EXPECT_EQ(Ioctl(fd, ipu_driver::kWaitAllStpsIdle, nullptr), 0);
    EXPECT_EQ(clock_->NowNs(), start + c.waited_ns);
    ASSERT_EQ(Request(fd, ipu_driver::kResetStp, 2), 0);  // reset: nothing left to resume
  }
}

TEST_F(SimulatedIpuTest, MemoryRecordsAreChecked) {
  const int a = OpenClient();
  const int b = OpenClient();
  ASSERT_EQ(Request(a, ipu_driver::kAllocateStp, 1), 0);
  ASSERT_EQ(Request(a, ipu_driver::kAllocateLbp, 0), 0);
  std::vector<uint16_t> lanes(8, 0x1111);
  auto vector = [&](int32_t column, int32_t row, int32_t plane, uint8_t registers,
                    uint64_t length) {
    std::vector<uint8_t> record(40, 0);
    Put<uint64_t>(record, 0, reinterpret_cast<uintptr_t>(lanes.data()));
    Put<uint64_t>(record, 8, length);
    Put<int32_t>(record, 16, column);
    Put<int32_t>(record, 20, row);
    Put<int32_t>(record, 24, plane);
    Put<int32_t>(record, 32, 1);
    record[36] = registers;
    return Errno(Ioctl(a, ipu_driver::kStpVectorWrite, record.data()));
  };
  // Lane groups of 4 x 2 over 20 x 20 lanes, 128 memory planes and 10 register planes.
  EXPECT_EQ(vector(4, 9, 127, 0, 16), 0);
  EXPECT_EQ(vector(4, 9, 9, 1, 16), 0);
  EXPECT_EQ(vector(5, 0, 0, 0, 16), EINVAL);
  EXPECT_EQ(vector(0, 10, 0, 0, 16), EINVAL);
  EXPECT_EQ(vector(0, 0, 10, 1, 16), EINVAL);
  EXPECT_EQ(vector(0, 0, 0, 0, 14), EINVAL);
  uint16_t lane = 0;
  ASSERT_TRUE(device_->ReadStpLane(1, 1, 9, 19, 19, &lane));
  EXPECT_EQ(lane, 0x1111);

  // The register file is the vector kind's second sub-kind for DMA and direct access alike: the
  // second lane group of a row starts 16 bytes in.
  const uint16_t value = 0xabcd;
  ASSERT_TRUE(device_->WriteStpMemory(1, StpMemoryKind::kVector, 1, 16, &value, 2));
  ASSERT_TRUE(device_->ReadStpLane(1, 1, 0, 4, 0, &lane));
  EXPECT_EQ(lane, 0xabcd);

  std::vector<uint8_t> linear(32, 0);
  Put<uint64_t>(linear, 0, reinterpret_cast<uintptr_t>(lanes.data()));
  Put<uint64_t>(linear, 8, 4);
  Put<int32_t>(linear, 20, 1);
  Put<int32_t>(linear, 24, 2);
  EXPECT_EQ(Ioctl(a, ipu_driver::kStpLinearWrite, linear.data()), 0);
  linear[28] = 1;  // the instruction byte on the constant memory
  EXPECT_EQ(Errno(Ioctl(a, ipu_driver::kStpLinearWrite, linear.data())), EINVAL);
  linear[28] = 0;
  Put<int32_t>(linear, 16, 2046);  // beyond the constant memory
  EXPECT_EQ(Errno(Ioctl(a, ipu_driver::kStpLinearWrite, linear.data())), EINVAL);
  Put<int32_t>(linear, 16, 0);
  EXPECT_EQ(Errno(Ioctl(b, ipu_driver::kStpLinearWrite, linear.data())), EPERM);
  Put<int32_t>(linear, 24, 0);  // a line-buffer write names no SRAM kind
  Put<int32_t>(linear, 20, 0);
  EXPECT_EQ(Ioctl(a, ipu_driver::kLbpWrite, linear.data()), 0);
  EXPECT_EQ(Errno(Ioctl(b, ipu_driver::kLbpWrite, linear.data())), EPERM);

  std::vector<uint8_t> broadcast(32, 0);
  Put<uint64_t>(broadcast, 0, reinterpret_cast<uintptr_t>(lanes.data()));
  Put<uint64_t>(broadcast, 8, 3);  // not whole lanes
  Put<int32_t>(broadcast, 24, 1);
  EXPECT_EQ(Errno(Ioctl(a, ipu_driver::kStpBroadcastWrite, broadcast.data())), EINVAL);
  std::vector<uint16_t> table(9);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint16_t>(100 + i);
  Put<uint64_t>(broadcast, 0, reinterpret_cast<uintptr_t>(table.data()));
  Put<uint64_t>(broadcast, 8, 18);
  Put<int32_t>(broadcast, 16, 127);  // nine values need two planes of 8-lane groups from the last one
  EXPECT_EQ(Errno(Ioctl(a, ipu_driver::kStpBroadcastWrite, broadcast.data())), EINVAL);
  Put<uint64_t>(broadcast, 8, 16);  // eight fit in the last plane
  EXPECT_EQ(Ioctl(a, ipu_driver::kStpBroadcastWrite, broadcast.data()), 0);
  EXPECT_EQ(Errno(Ioctl(b, ipu_driver::kStpBroadcastWrite, broadcast.data())), EPERM);

  // Value k lands in lane k mod 8 of every array lane group of plane 5 + k / 8; the rest of the last
  // plane's lanes are cleared and the halo's groups keep what they held.
  ASSERT_TRUE(device_->WriteStpMemory(1, StpMemoryKind::kVector, 0,
                                      static_cast<uint32_t>(6 * 100 * 4 * 2 + 3 * 2), &table[0], 2));
  const uint16_t halo = 0x7777;
  ASSERT_TRUE(device_->WriteStpMemory(1, StpMemoryKind::kVector, 0, static_cast<uint32_t>((5 * 50 + 4) * 16), &halo,
                                      2));
  Put<uint64_t>(broadcast, 8, 18);
  Put<int32_t>(broadcast, 16, 5);
  ASSERT_EQ(Ioctl(a, ipu_driver::kStpBroadcastWrite, broadcast.data()), 0);
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      const uint32_t k = (y % 2) * 4 + x % 4;
      ASSERT_TRUE(device_->ReadStpLane(1, 0, 5, x, y, &lane));
      EXPECT_EQ(lane, 100 + k) << x << " " << y;
      ASSERT_TRUE(device_->ReadStpLane(1, 0, 6, x, y, &lane));
      EXPECT_EQ(lane, k == 0 ? 108 : 0) << x << " " << y;
    }
  }
  ASSERT_TRUE(device_->ReadStpLane(1, 0, 5, 16, 0, &lane));
  EXPECT_EQ(lane, 0x7777);
}

TEST_F(SimulatedIpuTest, LineBufferSetUpMustFitItsPool) {
  const int a = OpenClient();
  const int b = OpenClient();
  ASSERT_EQ(Request(a, ipu_driver::kAllocateLbp, 1), 0);
  std::vector<uint8_t> record(44, 0);
  record[12] = 1;
  record[13] = 7;
  record[16] = 2;                     // components
  Put<uint16_t>(record, 18, 8);       // rows
  Put<uint16_t>(record, 20, 1024);    // width
  Put<uint32_t>(record, 28, 0x8000);  // base: 32 KB of the 64 KB pool are used from here
  ASSERT_EQ(Ioctl(a, ipu_driver::kSetupLineBufferOlder, record.data()), 0);
  EXPECT_EQ(device_->GetLineBufferSetup(1, 7).image_width, 1024u);
  EXPECT_EQ(Errno(Ioctl(b, ipu_driver::kSetupLineBufferOlder, record.data())), EPERM);
  Put<uint32_t>(record, 28, 0x8020);
  EXPECT_EQ(Errno(Ioctl(a, ipu_driver::kSetupLineBufferOlder, record.data())), EINVAL);
  Put<uint32_t>(record, 28, 0);
  Put<uint16_t>(record, 18, 0);
  EXPECT_EQ(Errno(Ioctl(a, ipu_driver::kSetupLineBufferOlder, record.data())), EINVAL);
  record[13] = 8;  // the pool has 8 line buffers
  EXPECT_EQ(Errno(Ioctl(a, ipu_driver::kSetupLineBufferOlder, record.data())), EINVAL);
}

TEST_F(SimulatedIpuTest, MipiAndPerformanceMonitorRecordsAreChecked) {
  const int fd = OpenClient();
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateMipiInput, 1), 0);
  std::vector<uint8_t> configure(56, 0);
  Put<int32_t>(configure, 0, 1);
  Put<int32_t>(configure, 8, 64);  // no such data type
  Put<int32_t>(configure, 16, 32);
  Put<int32_t>(configure, 20, 8);
  Put<int32_t>(configure, 32, 4);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kMipiInputConfigure, configure.data())), EINVAL);
  Put<int32_t>(configure, 8, 0x2b);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kMipiInputConfigure, configure.data()), 0);
  auto enable = [&](uint32_t mask, int32_t count, uint8_t continuous, uint8_t all) {
    std::vector<uint8_t> record(12, 0);
    Put<uint32_t>(record, 0, mask);
    Put<int32_t>(record, 4, count);
    record[8] = continuous;
    record[9] = all;
    return Errno(Ioctl(fd, ipu_driver::kMipiInputEnable, record.data()));
  };
  EXPECT_EQ(enable(2, 0, 0, 0), EINVAL);   // no frames
  EXPECT_EQ(enable(2, -1, 0, 0), EINVAL);  // continuous without its byte
  EXPECT_EQ(enable(2, 1, 0, 1), EINVAL);   // all streams with a mask
  EXPECT_EQ(enable(0, 1, 0, 0), EINVAL);   // no stream
  EXPECT_EQ(enable(4, 1, 0, 0), EPERM);    // stream 2 is not held
  EXPECT_EQ(enable(2, 3, 0, 0), 0);
  EXPECT_EQ(device_->GetMipiStreamState(false, 1).frames, 3);

  ASSERT_EQ(Request(fd, ipu_driver::kPmonAllocate, 4), 0);  // the STP block: one core per processor
  std::vector<uint8_t> config(52, 0);
  Put<uint32_t>(config, 0, 4);
  Put<uint32_t>(config, 4, 3);
  Put<uint32_t>(config, 8, 7);
  Put<uint32_t>(config, 12, 6);
  EXPECT_EQ(Ioctl(fd, ipu_driver::kPmonConfig, config.data()), 0);
  Put<uint32_t>(config, 12, 7);  // no such mode
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kPmonConfig, config.data())), EINVAL);
  Put<uint32_t>(config, 12, 1);
  Put<uint32_t>(config, 8, 8);  // 8 counters per core
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kPmonConfig, config.data())), EINVAL);
  Put<uint32_t>(config, 8, 0);
  Put<uint32_t>(config, 4, 4);  // 4 processors
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kPmonConfig, config.data())), EINVAL);
  std::vector<uint8_t> enable_core(24, 0);
  Put<uint32_t>(enable_core, 0, 0);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kPmonEnable, enable_core.data())), EPERM);  // BIF not held
}

TEST_F(SimulatedIpuTest, ResetOfTheIpuResetsProcessorsStreamsAndMonitors) {
  const int fd = OpenClient();
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateStp, 3), 0);
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateMipiOutput, 0), 0);
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateInterrupt, 5), 0);
  ASSERT_EQ(Request(fd, ipu_driver::kPmonAllocate, 1), 0);
  device_->SetProcessorRunTime(DeviceClock::kInfinite);
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 3), 0);
  std::vector<uint8_t> configure(56, 0);
  Put<int32_t>(configure, 16, 32);
  Put<int32_t>(configure, 20, 8);
  Put<int32_t>(configure, 32, 4);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kMipiOutputConfigure, configure.data()), 0);
  std::vector<uint8_t> bind(8, 0);
  Put<int32_t>(bind, 4, 5);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kMipiOutputBind, bind.data()), 0);
  std::vector<uint8_t> config(52, 0);
  Put<uint32_t>(config, 0, 1);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kPmonConfig, config.data()), 0);

  ASSERT_EQ(Ioctl(fd, ipu_driver::kResetIpu, nullptr), 0);
  EXPECT_FALSE(device_->GetProcessorState(3).enabled);
  EXPECT_FALSE(device_->GetMipiStreamState(true, 0).configured);
  EXPECT_EQ(device_->GetMipiStreamState(true, 0).interrupt_id, 5);  // the binding stays
  EXPECT_FALSE(device_->GetPerformanceMonitorCounter(1, 0, 0).configured);
  EXPECT_EQ(device_->ResourceOwner(IpuResource::kPerformanceMonitorBlock, 1), 1);
  EXPECT_EQ(device_->ResourceOwner(IpuResource::kStp, 3), 1);
}

// What a program reaches through the device's line buffers: one access and its outcome.
struct PoolAccess {
  bool write;
  int64_t lbp, line_buffer, component, x, y;
  uint16_t value;  // written, or what the read found
  bool ok;
  std::string message;
};

// An engine that makes each processor's program with `make`, given the processor's id.
class ProgramEngine : public StencilProgramEngine {
 public:
  using Maker = std::function<std::unique_ptr<StencilProgram>(uint32_t stp)>;
  explicit ProgramEngine(Maker make) : make_(std::move(make)) {}
  std::unique_ptr<StencilProgram> Decode(uint32_t stp, const std::vector<uint8_t>&, const IpuMemoryLayout&,
                                         std::string*) override {
    return make_(stp);
  }

 private:
  Maker make_;
};

// Runs its accesses on its first step through the line buffers the device hands it, then halts.
class PoolAccessProgram : public StencilProgram {
 public:
  explicit PoolAccessProgram(std::vector<PoolAccess>* accesses) : accesses_(accesses) {}
  void Start(const StpMemoryImage& memories, bool) override { view_ = memories.line_buffers; }
  StepResult Step() override {
    if (view_ == nullptr) return StepResult::kFaulted;
    for (PoolAccess& access : *accesses_) {
      access.ok = access.write ? view_->Write(access.lbp, access.line_buffer, access.component, access.x, access.y,
                                              access.value, &access.message)
                               : view_->Read(access.lbp, access.line_buffer, access.component, access.x, access.y,
                                             &access.value, &access.message);
    }
    return StepResult::kHalted;
  }
  uint32_t pc() const override { return 0; }
  std::string fault() const override { return view_ == nullptr ? "no line buffers" : ""; }
  std::vector<int64_t> TakeInterrupts() override { return {}; }
  void CopyOut(const StpMemoryImage&) override {}

 private:
  std::vector<PoolAccess>* accesses_;
  LineBufferPoolView* view_ = nullptr;
};


void SimulatedIpuTest::SetUpCopyChannels(int fd, int source, int destination, size_t bytes,
                                         uint32_t out_line_buffer) {
  for (uint32_t channel = 0; channel < 2; ++channel) {
    ASSERT_NO_FATAL_FAILURE(BindChannel(fd, channel));
    const uint32_t type = channel == 0 ? 0 : 2;
    std::vector<uint8_t> setup =
        Setup(channel, type, channel == 0 ? source : destination, bytes, 4, 12, 8, 16, true, false);
    const size_t lbp = type == 2 ? 48 : 80;
    Put<uint32_t>(setup, lbp + 4, channel == 0 ? 0 : out_line_buffer);
    Put<int32_t>(setup, lbp + 12, 0);  // no line-buffer offset
    ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, setup.data()), 0);
  }
}

void SimulatedIpuTest::LoadPlaceholderProgram(int fd) {
  ASSERT_EQ(Ioctl(fd, ipu_driver::kAllocateStp, ByValue(2)), 0);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kAllocateInterrupt, ByValue(9)), 0);
  std::vector<uint8_t> bind(8, 0);
  Put<int32_t>(bind, 0, 2);
  Put<int32_t>(bind, 4, 9);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kBindStpInterrupt, bind.data()), 0);
  const std::vector<uint8_t> program(16, 0x5a);
  std::vector<uint8_t> setup(24, 0);
  Put<int32_t>(setup, 0, 2);
  Put<uint64_t>(setup, 8, reinterpret_cast<uintptr_t>(program.data()));
  Put<uint64_t>(setup, 16, program.size());
  ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupStp, setup.data()), 0);
}

void SimulatedIpuTest::RunPoolAccesses(int fd) {
  LoadPlaceholderProgram(fd);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kStartStp, ByValue(2)), 0);
  std::vector<uint8_t> wait = WaitRecord(1000000, {{9, 2}});
  ASSERT_EQ(Ioctl(fd, ipu_driver::kWaitInterrupts, wait.data()), 0);
  ASSERT_EQ(device_->GetProcessorState(2).fault, "");
}

// A running program reaches the pixels of the line buffers as their layouts place them in the pool
// memory (rows wrap), and every access outside a layout is refused with a message.
TEST_F(SimulatedIpuTest, ProgramsReachTheLineBuffersThroughTheirLayouts) {
  std::vector<PoolAccess> accesses = {
      {false, 1, 0, 1, 2, 4, 0, false, ""},   // row 4 of 3: row 1
      {true, 1, 1, 0, 3, 5, 77, false, ""},   // row 5 of 2: row 1
      {false, 1, 2, 0, 0, 0, 0, false, ""},
      {false, 1, 0, 0, 4, 0, 0, false, ""},
      {true, 1, 0, 2, 0, 0, 1, false, ""},
      {true, 1, 0, 0, 0, -1, 1, false, ""},
      {false, 7, 0, 0, 0, 0, 0, false, ""},
      {false, 1, 8, 0, 0, 0, 0, false, ""},
  };
  device_->SetStencilProgramEngine(std::make_shared<ProgramEngine>([&accesses](uint32_t) -> std::unique_ptr<StencilProgram> { return std::make_unique<PoolAccessProgram>(&accesses); }));
  ASSERT_TRUE(device_->SetLineBufferLayout(1, 0, 0, 4, 2, 3));
  ASSERT_TRUE(device_->SetLineBufferLayout(1, 1, 1024, 4, 1, 2));
  const uint16_t pixel = 4242;
  ASSERT_TRUE(device_->WriteLbpMemory(1, ((1 * 4 + 2) * 2 + 1) * 2, &pixel, 2));

  RunPoolAccesses(OpenClient());

  EXPECT_TRUE(accesses[0].ok) << accesses[0].message;
  EXPECT_EQ(accesses[0].value, 4242);
  EXPECT_TRUE(accesses[1].ok) << accesses[1].message;
  uint16_t written = 0;
  ASSERT_TRUE(device_->ReadLbpMemory(1, 1024 + (1 * 4 + 3) * 2, &written, 2));
  EXPECT_EQ(written, 77);
  const char* refusals[] = {
      "The line buffer 1:2 has no layout",
      "The line buffer 1:0 has 4 pixels of 2 components a row: pixel (4, 0) component 0 is outside it",
      "The line buffer 1:0 has 4 pixels of 2 components a row: pixel (0, 0) component 2 is outside it",
      "The line buffer 1:0 has 4 pixels of 2 components a row: pixel (0, -1) component 0 is outside it",
      "No line buffer 7:0 on the device",
      "No line buffer 1:8 on the device",
  };
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_FALSE(accesses[2 + i].ok) << i;
    EXPECT_EQ(accesses[2 + i].message, refusals[i]);
  }
}

// A line buffer set up by its record holds the image region from its image offset: programs read
// it at buffer coordinates (negative left of and above the image), and reads outside the region
// take the set-up's padding; writes outside it are dropped.
// Line buffers 0 to 3 of pool 1 hold 8 x 8 pixels from (-4, -4) in 4
// wrapping rows; layout pixel (c, r) of line buffer b holds 1000 b + 8 r + c.
// A line buffer set up by a record is addressed by DMA in its image coordinates, as by the
// processors: a transfer's line-buffer offset is a coordinate. A transfer in keeps the columns of the
// image region and drops the rest (a stripe's input DMA moves whole steps of its traversal); one out
// must lie inside the region. A shared buffer moves the bytes its pixels lie in, also when the
// set-up's length reaches past the buffer's end.
TEST_F(SimulatedIpuTest, DmaAddressesASetUpLineBufferInItsImageCoordinates) {
  const int fd = OpenClient();
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, 3), 0);  // DMA channel 3
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateLbp, 1), 0);         // pool 1
  // Line buffer 2 of pool 1 holds columns 8 to 15 and rows 0 to 3 of the image.
  std::vector<uint8_t> line_buffer(44, 0);
  Put<int32_t>(line_buffer, 0, -8);
  line_buffer[12] = 1;
  line_buffer[13] = 2;
  line_buffer[16] = 1;
  Put<uint16_t>(line_buffer, 18, 4);
  Put<uint16_t>(line_buffer, 20, 8);
  Put<uint16_t>(line_buffer, 22, 4);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, line_buffer.data()), 0);

  // A 16 x 4 image of 16-bit pixels (pixel value 100 y + x) moved in from coordinate 0.
  std::vector<uint8_t> image(16 * 4 * 2);
  for (uint16_t y = 0; y < 4; ++y) {
    for (uint16_t x = 0; x < 16; ++x) Put<uint16_t>(image, 2 * (16 * y + x), static_cast<uint16_t>(100 * y + x));
  }
  const int source = Memfd(image);
  std::vector<uint8_t> in = Setup(3, 0, source, image.size(), 16, 4, 32, 16, false, true);
  Put<int32_t>(in, 80 + 12, 0);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, in.data()), 0);
  for (uint32_t y = 0; y < 4; ++y) {
    std::vector<uint16_t> row(8);
    ASSERT_TRUE(device_->ReadLbpMemory(1, 16 * y, row.data(), 16));
    EXPECT_THAT(row, ElementsAre(100 * y + 8, 100 * y + 9, 100 * y + 10, 100 * y + 11, 100 * y + 12, 100 * y + 13,
                                 100 * y + 14, 100 * y + 15))
        << "row " << y;
  }
  // The pool's next bytes (another line buffer's) were not written.
  uint16_t after = 0xffff;
  ASSERT_TRUE(device_->ReadLbpMemory(1, 64, &after, 2));
  EXPECT_EQ(after, 0);

  // Out from coordinate 8 into an 8 x 4 image whose set-up length passes its end by 16 bytes.
  const int destination = Memfd(std::vector<uint8_t>(8 * 4 * 2, 0));
  std::vector<uint8_t> out = Setup(3, 2, destination, 8 * 4 * 2 + 16, 8, 4, 16, 16, false, true);
  Put<int32_t>(out, 48 + 12, 8);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, out.data()), 0);
  std::vector<uint8_t> expected;
  for (uint32_t y = 0; y < 4; ++y) {
    expected.insert(expected.end(), image.begin() + 2 * (16 * y + 8), image.begin() + 2 * (16 * y + 16));
  }
  EXPECT_EQ(Contents(destination, expected.size()), expected);
  struct stat status;
  ASSERT_EQ(fstat(destination, &status), 0);
  EXPECT_EQ(status.st_size, static_cast<off_t>(expected.size()));

  // Out from coordinate 4 reaches left of the region: refused.
  Put<int32_t>(out, 48 + 12, 4);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kDmaSetupOlder, out.data())), EINVAL);
  // In from coordinate 16: no column of the transfer lies in the region.
  std::vector<uint8_t> narrow = Setup(3, 0, source, image.size(), 8, 4, 32, 16, false, true);
  Put<int32_t>(narrow, 80 + 12, 16);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kDmaSetupOlder, narrow.data())), EINVAL);
  close(source);
  close(destination);
}

// A transfer in keeps the pixels of the line buffer's image region, rows as columns, whether the
// line buffer holds full-width rows or is a sliding window: an input DMA starts at its traversal's
// step, left of or above the region when the first pixel read lies further in. Pixels left of and
// above the region, and past its width and height, are dropped (those past it would wrap onto what
// it holds); a transfer in that reaches none of the region, or one out from above it, is refused.
TEST_F(SimulatedIpuTest, ATransferInKeepsThePixelsOfTheLineBuffersImageRegion) {
  const int fd = OpenClient();
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, 3), 0);  // DMA channel 3
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateLbp, 1), 0);         // pool 1
  // A 16 x 12 image of 16-bit pixels (pixel value 100 y + x), moved in from coordinate (0, 0).
  std::vector<uint8_t> image(16 * 12 * 2);
  for (uint16_t y = 0; y < 12; ++y) {
    for (uint16_t x = 0; x < 16; ++x) Put<uint16_t>(image, 2 * (16 * y + x), static_cast<uint16_t>(100 * y + x));
  }
  const int source = Memfd(image);
  const int destination = Memfd(std::vector<uint8_t>(8 * 8 * 2, 0));
  for (const bool sliding : {false, true}) {
    SCOPED_TRACE(sliding ? "sliding window" : "full-width rows");
    // Line buffer 2 of pool 1 holds columns 4 to 11 and rows 4 to 7 of the image in 4 rows, of 8
    // pixels from pool byte 0 (full width) or of a sliding part 16 pixels wide from byte 512.
    const uint32_t base = sliding ? 512 : 0;
    const uint32_t ring = sliding ? 16 : 8;
    std::vector<uint8_t> line_buffer(44, 0);
    Put<int32_t>(line_buffer, 0, -4);
    Put<int32_t>(line_buffer, 4, -4);
    line_buffer[12] = 1;
    line_buffer[13] = 2;
    line_buffer[16] = 1;
    Put<uint16_t>(line_buffer, 18, sliding ? 0 : 4);
    Put<uint16_t>(line_buffer, 20, 8);
    Put<uint16_t>(line_buffer, 22, 4);
    if (sliding) {
      Put<uint16_t>(line_buffer, 24, 4);
      Put<uint16_t>(line_buffer, 26, static_cast<uint16_t>(ring));
      Put<uint32_t>(line_buffer, 32, base);
    }
    ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, line_buffer.data()), 0);

    std::vector<uint8_t> in = Setup(3, 0, source, image.size(), 16, 12, 32, 16, false, true);
    Put<int32_t>(in, 80 + 12, 0);
    ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, in.data()), 0);
    for (uint32_t y = 0; y < 4; ++y) {
      // The row's pixels, then the sliding part's pixels past the image's width, not written.
      std::vector<uint16_t> row(ring);
      ASSERT_TRUE(device_->ReadLbpMemory(1, base + 2 * ring * y, row.data(), 2 * ring));
      std::vector<uint16_t> expected(ring, 0);
      for (uint16_t x = 0; x < 8; ++x) expected[x] = static_cast<uint16_t>(100 * (y + 4) + 4 + x);
      EXPECT_EQ(row, expected) << "row " << y;
    }

    // In with rows 0 to 3 only, or from coordinate (0, 8) on, or 4 columns from (12, 4): none of
    // the region.
    std::vector<uint8_t> above = Setup(3, 0, source, image.size(), 16, 4, 32, 16, false, true);
    Put<int32_t>(above, 80 + 12, 0);
    EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kDmaSetupOlder, above.data())), EINVAL);
    Put<int32_t>(above, 80 + 16, 8);
    EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kDmaSetupOlder, above.data())), EINVAL);
    std::vector<uint8_t> right = Setup(3, 0, source, image.size(), 4, 4, 32, 16, false, true);
    Put<int32_t>(right, 80 + 12, 12);
    Put<int32_t>(right, 80 + 16, 4);
    EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kDmaSetupOlder, right.data())), EINVAL);
    // Out from coordinate (4, 0) reaches above the region: refused.
    std::vector<uint8_t> out = Setup(3, 2, destination, 8 * 8 * 2, 8, 8, 16, 16, false, true);
    Put<int32_t>(out, 48 + 12, 4);
    EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kDmaSetupOlder, out.data())), EINVAL);
  }
  close(source);
  close(destination);
}

TEST_F(SimulatedIpuTest, SetUpLineBuffersPlaceTheImageRegionAndPadReadsOutsideIt) {
  const int fd = OpenClient();
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateLbp, 1), 0);
  // Repeat image, constant 77, mirror interior, no padding, periodic with periods 3 and 10.
  const uint32_t methods[] = {6, 1, 5, 0, 2, 2};
  const uint16_t values[] = {77, 77, 77, 77, 3, 10};
  for (uint32_t b = 0; b < 6; ++b) {
    std::vector<uint8_t> record(44, 0);
    Put<int32_t>(record, 0, 4);
    Put<int32_t>(record, 4, 4);
    record[12] = 1;
    record[13] = static_cast<uint8_t>(b);
    record[16] = 1;
    Put<uint16_t>(record, 18, 4);
    Put<uint16_t>(record, 20, 8);
    Put<uint16_t>(record, 22, 8);
    Put<uint32_t>(record, 28, 1024 * b);
    Put<uint32_t>(record, 36, methods[b]);
    Put<uint16_t>(record, 40, values[b]);
    ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, record.data()), 0);
    for (uint16_t i = 0; i < 32; ++i) {
      const uint16_t value = static_cast<uint16_t>(1000 * b + i);
      ASSERT_TRUE(device_->WriteLbpMemory(1, 1024 * b + 2 * i, &value, 2));
    }
  }
  struct Case {
    PoolAccess access;
    int expected;  // -1: refused
  };
  std::vector<Case> cases = {
      {{false, 1, 0, 0, -4, -4, 0, false, ""}, 0},     // the region's first pixel
      {{false, 1, 0, 0, 3, 3, 0, false, ""}, 31},      // its last in the 4 rows
      {{false, 1, 0, 0, 1, 5 - 4, 0, false, ""}, 13},  // row 5 wraps to layout row 1
      // Repeat image: the image repeated, c + 8 before it and c - 8 after it.
      {{false, 1, 0, 0, -6, -4, 0, false, ""}, 6},     // column -2 reads 6
      {{false, 1, 0, 0, 5, -6, 0, false, ""}, 17},     // (9, -2) reads (1, 6), layout row 2
      {{false, 1, 0, 0, 0, 4, 0, false, ""}, 4},       // row 8 reads row 0
      {{false, 1, 0, 0, -13, 5, 0, false, ""}, 15},    // (-9, 9) reads (7, 1), two images away
      {{true, 1, 0, 0, -5, 0, 9, false, ""}, 9},       // writes outside are dropped (below)
      {{false, 1, 1, 0, -5, 0, 0, false, ""}, 77},     // constant
      {{false, 1, 1, 0, 0, 4, 0, false, ""}, 77},
      {{false, 1, 1, 0, -4, -3, 0, false, ""}, 1008},  // inside: no padding
      {{false, 1, 2, 0, -5, -4, 0, false, ""}, 2001},  // mirror interior: column -1 reads 1
      {{false, 1, 2, 0, 4, -4, 0, false, ""}, 2006},   // column 8 reads 6
      {{false, 1, 3, 0, -5, 0, 0, false, ""}, -1},     // no padding: refused
      {{false, 1, 3, 0, 0, -4, 0, false, ""}, 3004},
      // A write of a row above or below the region (a stage shifted past the image) is not kept:
      // row -6 would wrap onto layout row 2, which keeps its pixel.
      {{true, 1, 0, 0, 0, -6, 9, false, ""}, 9},
      {{true, 1, 0, 0, 0, 4, 9, false, ""}, 9},
      {{false, 1, 0, 0, 0, -2, 0, false, ""}, 20},
      // Periodic: the region's first or last 3 columns repeat, counted from its edge.
      {{false, 1, 4, 0, -5, -4, 0, false, ""}, 4002},  // column -1 reads 2
      {{false, 1, 4, 0, 4, -4, 0, false, ""}, 4005},   // column 8 reads 5
      // A period of 10, longer than the region's 8 columns: column 12 reads 2, column 8 would
      // read -2, outside the region: refused.
      {{false, 1, 5, 0, 8, -4, 0, false, ""}, 5002},
      {{false, 1, 5, 0, 4, -4, 0, false, ""}, -1},
  };
  std::vector<PoolAccess> accesses;
  for (const Case& c : cases) accesses.push_back(c.access);
  device_->SetStencilProgramEngine(std::make_shared<ProgramEngine>([&accesses](uint32_t) -> std::unique_ptr<StencilProgram> { return std::make_unique<PoolAccessProgram>(&accesses); }));
  RunPoolAccesses(fd);
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].expected < 0) {
      EXPECT_FALSE(accesses[i].ok) << i;
    } else {
      EXPECT_TRUE(accesses[i].ok) << i << ": " << accesses[i].message;
      EXPECT_EQ(accesses[i].value, cases[i].expected) << i;
    }
  }
  EXPECT_EQ(accesses[13].message,
            "The line buffer 1:3 has 8 pixels of 1 components a row: pixel (-5, 0) component 0 is outside it");
  // The write outside the region left the pool memory as it was.
  for (uint16_t i = 0; i < 32; ++i) {
    uint16_t value = 0;
    ASSERT_TRUE(device_->ReadLbpMemory(1, 2 * i, &value, 2));
    EXPECT_EQ(value, i);
  }
}

// Copies line buffer 0 of pool 1 into line buffer 1, two rows of four pixels a step, as a
// compiled stage paces itself: it asks for the rows it reads and writes, stalls while they are not
// ready, and commits what it wrote and consumes what it read after every band.
class BandCopyProgram : public StencilProgram {
 public:
  explicit BandCopyProgram(int rows) : rows_(rows) {}
  void Start(const StpMemoryImage& memories, bool) override { view_ = memories.line_buffers; }
  StepResult Step() override {
    if (row_ >= rows_) return StepResult::kHalted;
    if (!view_->BeginTransfer(1, 0, 2, false, row_, row_ + 1) || !view_->BeginTransfer(1, 1, 0, true, row_, row_ + 1)) {
      return StepResult::kStalled;
    }
    for (int64_t y = row_; y < row_ + 2; ++y) {
      for (int64_t x = 0; x < 4; ++x) {
        uint16_t value = 0;
        if (!view_->Read(1, 0, 0, x, y, &value, &fault_) || !view_->Write(1, 1, 0, x, y, value, &fault_)) {
          return StepResult::kFaulted;
        }
      }
    }
    // Both pointers move to the next band: the rows above it are written and read.
    view_->UpdatePointers(1, 1, 0, true, true, true, false, 0, row_ + 2);
    view_->UpdatePointers(1, 0, 2, false, true, true, false, 0, row_ + 2);
    row_ += 2;
    return row_ >= rows_ ? StepResult::kHalted : StepResult::kRunning;
  }
  uint32_t pc() const override { return static_cast<uint32_t>(row_); }
  std::string fault() const override { return fault_; }
  std::vector<int64_t> TakeInterrupts() override { return {}; }
  void CopyOut(const StpMemoryImage&) override {}
  // Back to the first band (the next frame).
  void Restart() { row_ = 0; }

 private:
  int rows_;
  int64_t row_ = 0;
  std::string fault_;
  LineBufferPoolView* view_ = nullptr;
};


// A 4 x 12 image flows through two line buffers of 4 rows each: DMA in writes rows only as the
// stage consumes them, the stage stalls on rows DMA has not written and on rows DMA out has not
// read, DMA out reads rows as the stage commits them, and each interrupt fires after its last row.
TEST_F(SimulatedIpuTest, DmaAndProcessorsPaceEachOtherThroughLineBuffersByRows) {
  const int fd = OpenClient();
  // Line buffers are paced when they are set up on a device whose processors execute.
  device_->SetStencilProgramEngine(std::make_shared<ProgramEngine>([](uint32_t) -> std::unique_ptr<StencilProgram> { return std::make_unique<BandCopyProgram>(12); }));
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateLbp, 1), 0);
  for (uint32_t b = 0; b < 2; ++b) {
    std::vector<uint8_t> record(44, 0);
    record[12] = 1;
    record[13] = static_cast<uint8_t>(b);
    record[14] = 1;  // one consumer
    record[16] = 1;
    Put<uint16_t>(record, 18, 4);
    Put<uint16_t>(record, 20, 4);
    Put<uint16_t>(record, 22, 12);
    Put<uint32_t>(record, 28, 1024 * b);
    ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, record.data()), 0);
  }
  std::vector<uint8_t> image(4 * 12 * 2);
  for (size_t i = 0; i < image.size(); i += 2) Put<uint16_t>(image, i, static_cast<uint16_t>(1000 + i));
  const int source = Memfd(image);
  const int destination = Memfd(std::vector<uint8_t>(image.size(), 0));
  ASSERT_NO_FATAL_FAILURE(SetUpCopyChannels(fd, source, destination, image.size(), 1));  // line buffer 0 in, 1 out
  LoadPlaceholderProgram(fd);
  const auto wait = [&](int32_t id) {
    std::vector<uint8_t> record = WaitRecord(100000, {{id, 2}});
    return Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, record.data()));
  };

  // Before DMA in starts, the stage waits for its first rows.
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 2), 0);
  EXPECT_EQ(wait(9), ETIMEDOUT);
  EXPECT_EQ(ProgramState(fd, 2), (std::vector<uint32_t>{0, 1, 1}));
  // DMA in fills the four rows, the stage copies them and then waits for DMA out to read its
  // output rows; DMA in has written only the rows its reader freed.
  ASSERT_EQ(Request(fd, ipu_driver::kDmaStart, 0), 0);
  EXPECT_EQ(wait(9), ETIMEDOUT);
  EXPECT_EQ(ProgramState(fd, 2), (std::vector<uint32_t>{4, 1, 1}));
  EXPECT_EQ(device_->PendingInterruptCount(10), 0u);
  // DMA out lets everything flow to the end.
  ASSERT_EQ(Request(fd, ipu_driver::kDmaStart, 1), 0);
  EXPECT_EQ(wait(9), 0);
  EXPECT_EQ(wait(11), 0);
  EXPECT_EQ(device_->GetDmaChannelState(0).completed_transfers, 1u);
  EXPECT_EQ(device_->GetDmaChannelState(1).completed_transfers, 1u);
  EXPECT_EQ(device_->GetProcessorState(2).fault, "");
  EXPECT_EQ(Contents(destination, image.size()), image);
  close(source);
  close(destination);
}

// A 4 x 12 image flows from DMA in to DMA out through one line buffer of 4 rows, with no processor
// between them: each transfer's rows let the other move (DMA in's rows are DMA out's to read, DMA
// out's reads free rows for DMA in), whichever starts first, and both complete.
TEST_F(SimulatedIpuTest, DmaInAndDmaOutPaceEachOtherThroughOneLineBuffer) {
  for (const bool out_first : {false, true}) {
    SCOPED_TRACE(out_first ? "DMA out starts first" : "DMA in starts first");
    const int fd = OpenClient();
    device_->SetStencilProgramEngine(std::make_shared<ProgramEngine>(
        [](uint32_t) -> std::unique_ptr<StencilProgram> { return std::make_unique<BandCopyProgram>(12); }));
    ASSERT_EQ(Request(fd, ipu_driver::kAllocateLbp, 1), 0);
    std::vector<uint8_t> record(44, 0);
    record[12] = 1;
    record[13] = 0;
    record[14] = 1;  // one consumer
    record[16] = 1;
    Put<uint16_t>(record, 18, 4);
    Put<uint16_t>(record, 20, 4);
    Put<uint16_t>(record, 22, 12);
    ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, record.data()), 0);
    std::vector<uint8_t> image(4 * 12 * 2);
    for (size_t i = 0; i < image.size(); i += 2) Put<uint16_t>(image, i, static_cast<uint16_t>(3000 + i));
    const int source = Memfd(image);
    const int destination = Memfd(std::vector<uint8_t>(image.size(), 0));
    ASSERT_NO_FATAL_FAILURE(SetUpCopyChannels(fd, source, destination, image.size(), 0));  // both on line buffer 0
    const auto wait = [&](int32_t id) {
      std::vector<uint8_t> record = WaitRecord(100000, {{id, 2}});
      return Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, record.data()));
    };
    const uint32_t first = out_first ? 1 : 0;
    ASSERT_EQ(Request(fd, ipu_driver::kDmaStart, first), 0);
    // Alone, the first transfer cannot finish: DMA in holds the line buffer's rows only, DMA out
    // has nothing to read.
    EXPECT_EQ(wait(10 + static_cast<int32_t>(first)), ETIMEDOUT);
    ASSERT_EQ(Request(fd, ipu_driver::kDmaStart, 1 - first), 0);
    EXPECT_EQ(wait(10), 0);
    EXPECT_EQ(wait(11), 0);
    // One transfer a round on the same device.
    const uint64_t transfers = out_first ? 2u : 1u;
    EXPECT_EQ(device_->GetDmaChannelState(0).completed_transfers, transfers);
    EXPECT_EQ(device_->GetDmaChannelState(1).completed_transfers, transfers);
    EXPECT_EQ(Contents(destination, image.size()), image);
    close(source);
    close(destination);
    Close(fd);  // gives its resources back for the next round's client
    fds_.pop_back();
  }
}

// Reads line buffer 0 of pool 1, four pixels a row: first `bands` bands of two rows from row 0 on,
// consuming each, then rows [first, last] once that transfer is ready (the values of those rows).
class PaddingReadProgram : public StencilProgram {
 public:
  PaddingReadProgram(int bands, int64_t first, int64_t last, std::vector<uint16_t>* values)
      : bands_(bands), first_(first), last_(last), values_(values) {}
  void Start(const StpMemoryImage& memories, bool) override { view_ = memories.line_buffers; }
  StepResult Step() override {
    if (band_ < bands_) {
      if (!view_->BeginTransfer(1, 0, 0, false, 2 * band_, 2 * band_ + 1)) return StepResult::kStalled;
      ++band_;
      view_->UpdatePointers(1, 0, 0, false, true, true, false, 0, 2 * band_);
      return StepResult::kRunning;
    }
    if (!view_->BeginTransfer(1, 0, 0, false, first_, last_)) return StepResult::kStalled;
    for (int64_t y = first_; y <= last_; ++y) {
      for (int64_t x = 0; x < 4; ++x) {
        uint16_t value = 0;
        if (!view_->Read(1, 0, 0, x, y, &value, &fault_)) return StepResult::kFaulted;
        values_->push_back(value);
      }
    }
    return StepResult::kHalted;
  }
  uint32_t pc() const override { return static_cast<uint32_t>(band_); }
  std::string fault() const override { return fault_; }
  std::vector<int64_t> TakeInterrupts() override { return {}; }
  void CopyOut(const StpMemoryImage&) override {}

 private:
  int bands_;
  int64_t first_, last_;
  std::vector<uint16_t>* values_;
  int band_ = 0;
  std::string fault_;
  LineBufferPoolView* view_ = nullptr;
};

// Periodic padding of a paced line buffer's 12-row image reads rows of the image, which its
// reader waits for like the rows of the image it reads. Above the image (rows -2..1, read first)
// with period 8 rows -2 and -1 are rows 6 and 7: a buffer of 12 rows takes them once DMA in has
// moved them; one of 4 rows never holds them beside rows 0 and 1, and the reader waits (the
// compiler sizes such buffers to hold them) instead of reading the rows that take their places.
// Period 2 repeats rows 0 and 1, which 4 rows hold. Below it (rows 12..13, after the six bands of
// the image) with period 8 rows 12 and 13 are rows 4 and 5: 12 rows still hold them, while in 4
// rows rows 8 and 9 have taken their places and the read faults.
TEST_F(SimulatedIpuTest, PeriodicPaddingRowsWaitForTheRowsTheyRepeat) {
  struct Case {
    uint16_t fb_rows, period;
    int bands;
    int64_t first, last;
    std::vector<int> rows;  // the image rows read; empty: the reader waits, or faults
    std::string fault;
  };
  const Case cases[] = {
      {12, 8, 0, -2, 1, {6, 7, 0, 1}, ""},
      {4, 2, 0, -2, 1, {0, 1, 0, 1}, ""},
      {4, 8, 0, -2, 1, {}, ""},
      {12, 8, 6, 12, 13, {4, 5}, ""},
      {4, 8, 6, 12, 13, {}, "The line buffer 1:0 pads row 12 from layout row 4, which its 4 rows no longer hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fb_rows) + " rows, period " + std::to_string(c.period) + ", rows " +
                 std::to_string(c.first) + ".." + std::to_string(c.last));
    // Each case on its own client: closing it gives the device's resources back.
    const int fd = Open(kPath, O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint16_t> values;
    device_->SetStencilProgramEngine(
        std::make_shared<ProgramEngine>([&values, &c](uint32_t) -> std::unique_ptr<StencilProgram> {
          return std::make_unique<PaddingReadProgram>(c.bands, c.first, c.last, &values);
        }));
    ASSERT_EQ(Request(fd, ipu_driver::kAllocateLbp, 1), 0);
    std::vector<uint8_t> record(44, 0);
    record[12] = 1;
    record[14] = 1;  // one consumer
    record[16] = 1;
    Put<uint16_t>(record, 18, c.fb_rows);
    Put<uint16_t>(record, 20, 4);
    Put<uint16_t>(record, 22, 12);
    Put<uint32_t>(record, 36, 2);  // periodic
    Put<uint16_t>(record, 40, c.period);
    ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, record.data()), 0);
    std::vector<uint8_t> image(4 * 12 * 2);
    for (size_t i = 0; i < image.size(); i += 2) Put<uint16_t>(image, i, static_cast<uint16_t>(1000 + i / 2));
    const int source = Memfd(image);
    ASSERT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, 0), 0);
    ASSERT_EQ(Request(fd, ipu_driver::kAllocateInterrupt, 10), 0);
    std::vector<uint8_t> bind(8, 0);
    Put<int32_t>(bind, 4, 10);
    ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaBindInterrupt, bind.data()), 0);
    std::vector<uint8_t> setup = Setup(0, 0, source, image.size(), 4, 12, 8, 16, true, false);
    Put<uint32_t>(setup, 80 + 4, 0);  // line buffer 0
    Put<int32_t>(setup, 80 + 12, 0);  // no line-buffer offset
    ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, setup.data()), 0);
    LoadPlaceholderProgram(fd);
    const auto wait = [&](int32_t id) {
      std::vector<uint8_t> wait_record = WaitRecord(100000, {{id, 2}});
      return Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, wait_record.data()));
    };
    // The reader starts before DMA in: it waits for the rows it reads.
    ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 2), 0);
    EXPECT_EQ(wait(9), ETIMEDOUT);
    ASSERT_EQ(Request(fd, ipu_driver::kDmaStart, 0), 0);
    if (!c.fault.empty()) {
      wait(9);
      EXPECT_EQ(device_->GetProcessorState(2).fault, c.fault);
      EXPECT_TRUE(values.empty());
    } else if (c.rows.empty()) {
      EXPECT_EQ(wait(9), ETIMEDOUT);
      EXPECT_TRUE(values.empty());
    } else {
      EXPECT_EQ(wait(9), 0);
      std::vector<uint16_t> expected;
      for (int row : c.rows) {
        for (int x = 0; x < 4; ++x) expected.push_back(static_cast<uint16_t>(1000 + 4 * row + x));
      }
      EXPECT_EQ(values, expected);
    }
    if (c.fault.empty()) {
      EXPECT_EQ(device_->GetProcessorState(2).fault, "");
    }
    close(source);
    Close(fd);
  }
}

// The band copy frame after frame: after the last band of a frame both its pointers end the
// frame and it goes back to the top; it halts after `frames` frames.
class FrameLoopProgram : public StencilProgram {
 public:
  FrameLoopProgram(int rows, int frames) : copy_(rows), frames_(frames) {}
  void Start(const StpMemoryImage& memories, bool resumed) override {
    view_ = memories.line_buffers;
    copy_.Start(memories, resumed);
  }
  StepResult Step() override {
    if (frame_ >= frames_) return StepResult::kHalted;
    const StepResult result = copy_.Step();
    if (result != StepResult::kHalted) return result;
    view_->UpdatePointers(1, 1, 0, true, false, false, true, 0, 0);
    view_->UpdatePointers(1, 0, 2, false, false, false, true, 0, 0);
    copy_.Restart();
    return ++frame_ >= frames_ ? StepResult::kHalted : StepResult::kRunning;
  }
  uint32_t pc() const override { return static_cast<uint32_t>(frame_); }
  std::string fault() const override { return copy_.fault(); }
  std::vector<int64_t> TakeInterrupts() override { return {}; }
  void CopyOut(const StpMemoryImage&) override {}

 private:
  BandCopyProgram copy_;
  int frames_;
  int frame_ = 0;
  LineBufferPoolView* view_ = nullptr;
};


// Line buffers 0 (in) and 1 (out) of 4 rows of a 4 x 12 image behind programs that copy frames from
// one to the other, and each frame's image with a memfd of its pixels and a zeroed one for its copy.
class FrameQueueTest : public SimulatedIpuTest {
 protected:
  ~FrameQueueTest() override {
    for (int fd : sources_) close(fd);
    for (int fd : destinations_) close(fd);
  }
  void SetUpFrames(int fd, int frames) {
    device_->SetStencilProgramEngine(std::make_shared<ProgramEngine>(
        [frames](uint32_t) -> std::unique_ptr<StencilProgram> { return std::make_unique<FrameLoopProgram>(12, frames); }));
    ASSERT_EQ(Request(fd, ipu_driver::kAllocateLbp, 1), 0);
    for (uint32_t b = 0; b < 2; ++b) {
      std::vector<uint8_t> record(44, 0);
      record[12] = 1;
      record[13] = static_cast<uint8_t>(b);
      record[14] = 1;  // one consumer
      record[16] = 1;
      Put<uint16_t>(record, 18, 4);
      Put<uint16_t>(record, 20, 4);
      Put<uint16_t>(record, 22, 12);
      Put<uint32_t>(record, 28, 1024 * b);
      ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, record.data()), 0);
    }
    images_.assign(static_cast<size_t>(frames), std::vector<uint8_t>(4 * 12 * 2));
    for (size_t f = 0; f < images_.size(); ++f) {
      for (size_t i = 0; i < images_[f].size(); i += 2) {
        Put<uint16_t>(images_[f], i, static_cast<uint16_t>(1000 * (f + 1) + i));
      }
      sources_.push_back(Memfd(images_[f]));
      destinations_.push_back(Memfd(std::vector<uint8_t>(images_[f].size(), 0)));
    }
  }
  std::vector<std::vector<uint8_t>> images_;
  std::vector<int> sources_;
  std::vector<int> destinations_;
};

// Four launches of one job, the later three set up while the first moves: each channel's
// auto-started set-ups queue behind its transfer in progress (one without auto start is refused)
// and start one after the other, each on the line buffer's next frame. A channel takes
// kDmaQueueDepth set-ups behind its transfer and refuses the next; a reset empties its queue.
TEST_F(FrameQueueTest, AutoStartedSetUpsQueueBehindTheTransferInProgress) {
  static constexpr int kFrames = 4;
  const int fd = OpenClient();
  ASSERT_NO_FATAL_FAILURE(SetUpFrames(fd, kFrames));
  const std::vector<std::vector<uint8_t>>& images = images_;
  const std::vector<int>& sources = sources_;
  const std::vector<int>& destinations = destinations_;
  const auto setup = [&](uint32_t channel, int frame, bool auto_start) {
    const uint32_t type = channel == 0 ? 0 : 2;
    std::vector<uint8_t> record = Setup(channel, type, channel == 0 ? sources[frame] : destinations[frame],
                                        images[0].size(), 4, 12, 8, 16, true, auto_start);
    const size_t lbp = type == 2 ? 48 : 80;
    Put<uint32_t>(record, lbp + 4, channel);  // line buffer 0 in, 1 out
    Put<int32_t>(record, lbp + 12, 0);
    return Errno(Ioctl(fd, ipu_driver::kDmaSetupOlder, record.data()));
  };
  for (uint32_t channel = 0; channel < 2; ++channel) {
    ASSERT_NO_FATAL_FAILURE(BindChannel(fd, channel));
    ASSERT_EQ(setup(channel, 0, true), 0);
    EXPECT_EQ(setup(channel, 1, false), EBUSY);
    for (int frame = 1; frame < kFrames; ++frame) ASSERT_EQ(setup(channel, frame, true), 0) << frame;
    EXPECT_EQ(device_->GetDmaChannelState(channel).queued_setups, size_t{kFrames - 1});
  }
  LoadPlaceholderProgram(fd);
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 2), 0);
  std::vector<uint8_t> wait = WaitRecord(1000000, {{9, 2}});
  ASSERT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, wait.data())), 0);
  EXPECT_EQ(device_->GetProcessorState(2).fault, "");
  for (uint32_t channel = 0; channel < 2; ++channel) {
    EXPECT_EQ(device_->GetDmaChannelState(channel).completed_transfers, uint32_t{kFrames});
    EXPECT_EQ(device_->GetDmaChannelState(channel).queued_setups, 0u);
  }
  EXPECT_EQ(device_->PendingInterruptCount(11), size_t{kFrames});
  for (int f = 0; f < kFrames; ++f) EXPECT_EQ(Contents(destinations[f], images[f].size()), images[f]) << f;

  // The output channel's next transfer waits for a frame the halted program never writes.
  ASSERT_EQ(setup(1, 0, true), 0);
  for (size_t queued = 0; queued < SimulatedIpu::kDmaQueueDepth; ++queued) ASSERT_EQ(setup(1, 1, true), 0) << queued;
  EXPECT_EQ(setup(1, 1, true), EBUSY);
  EXPECT_EQ(device_->GetDmaChannelState(1).queued_setups, SimulatedIpu::kDmaQueueDepth);
  ASSERT_EQ(Request(fd, ipu_driver::kResetDmaChannel, 1), 0);
  EXPECT_EQ(device_->GetDmaChannelState(1).queued_setups, 0u);
  EXPECT_EQ(setup(1, 1, true), 0);
}

// Set-ups queued on one channel of which only the last notifies (the writers of their own rows of
// one output, a set-up each): the channel raises one interrupt, when the last one ends. A queued
// set-up that cannot start ends at once, the ones behind it still run, and its error comes with
// that interrupt, so that the launch's wait sees it.
TEST_F(FrameQueueTest, OnlyTheLastOfAChannelsQueuedSetUpsNotifiesAndCarriesTheQueuesError) {
  static constexpr int kFrames = 2;
  const int fd = OpenClient();
  ASSERT_NO_FATAL_FAILURE(SetUpFrames(fd, kFrames));
  const std::vector<std::vector<uint8_t>>& images = images_;
  const std::vector<int>& sources = sources_;
  const std::vector<int>& destinations = destinations_;
  // Frame `frame` in (channel 0) or out (channel 1); `x` is the line-buffer column it starts at.
  const auto setup = [&](uint32_t channel, int frame, bool notify, int32_t x) {
    const uint32_t type = channel == 0 ? 0 : 2;
    std::vector<uint8_t> record = Setup(channel, type, channel == 0 ? sources[frame] : destinations[frame],
                                        images[0].size(), 4, 12, 8, 16, notify, true);
    const size_t lbp = type == 2 ? 48 : 80;
    Put<uint32_t>(record, lbp + 4, channel);  // line buffer 0 in, 1 out
    Put<int32_t>(record, lbp + 12, x);
    return Errno(Ioctl(fd, ipu_driver::kDmaSetupOlder, record.data()));
  };
  for (uint32_t channel = 0; channel < 2; ++channel) {
    ASSERT_NO_FATAL_FAILURE(BindChannel(fd, channel));
  }
  for (int frame = 0; frame < kFrames; ++frame) ASSERT_EQ(setup(0, frame, true, 0), 0) << frame;
  // Out: frame 0 without notifying, a set-up past the line buffer's columns, then frame 1 notifying.
  ASSERT_EQ(setup(1, 0, false, 0), 0);
  ASSERT_EQ(setup(1, 1, false, 100), 0);
  ASSERT_EQ(setup(1, 1, true, 0), 0);
  EXPECT_EQ(device_->GetDmaChannelState(1).queued_setups, 2u);
  LoadPlaceholderProgram(fd);
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 2), 0);
  std::vector<uint8_t> wait = WaitRecord(1000000, {{11, 2}});
  ASSERT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, wait.data())), 0);
  EXPECT_EQ(Get<int32_t>(wait, 24 + 8), EINVAL);  // the entry's error
  EXPECT_EQ(device_->GetProcessorState(2).fault, "");
  EXPECT_EQ(device_->GetDmaChannelState(1).completed_transfers, 3u);
  EXPECT_EQ(device_->GetDmaChannelState(1).queued_setups, 0u);
  EXPECT_EQ(device_->PendingInterruptCount(11), 0u);
  for (int f = 0; f < kFrames; ++f) EXPECT_EQ(Contents(destinations[f], images[f].size()), images[f]) << f;

}

// The next job's set-up of the line buffers does not hand a program waiting for its next frame
// the rows of the new set-up: the frame loop, at the top of its second frame after the first,
// stays where it is (writing nothing into the output line buffer) while both line buffers are set
// up afresh, the input's image now all padding, until the host resumes it; then it copies the
// padding out under the new set-up.
TEST_F(SimulatedIpuTest, ANewLineBufferSetUpHoldsAProgramWaitingForItsNextFrame) {
  const int fd = OpenClient();
  device_->SetStencilProgramEngine(std::make_shared<ProgramEngine>([](uint32_t) -> std::unique_ptr<StencilProgram> { return std::make_unique<FrameLoopProgram>(12, 3); }));
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateLbp, 1), 0);
  // Line buffer 0 in and 1 out, 4 rows of a 4 x 12 image; the input's image region from row
  // `offset_y`, reads outside it padded with 7.
  const auto set_up = [&](uint32_t b, int32_t offset_y) {
    std::vector<uint8_t> record(44, 0);
    Put<int32_t>(record, 4, offset_y);
    record[12] = 1;
    record[13] = static_cast<uint8_t>(b);
    record[14] = 1;  // one consumer
    record[16] = 1;
    Put<uint16_t>(record, 18, 4);
    Put<uint16_t>(record, 20, 4);
    Put<uint16_t>(record, 22, 12);
    Put<uint32_t>(record, 28, 1024 * b);
    Put<uint32_t>(record, 36, 1);  // constant padding
    Put<uint16_t>(record, 40, 7);
    return Errno(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, record.data()));
  };
  ASSERT_EQ(set_up(0, 0), 0);
  ASSERT_EQ(set_up(1, 0), 0);
  std::vector<uint8_t> image(4 * 12 * 2);
  for (size_t i = 0; i < image.size(); i += 2) Put<uint16_t>(image, i, static_cast<uint16_t>(1000 + i));
  const int source = Memfd(image);
  const int destinations[2] = {Memfd(std::vector<uint8_t>(image.size(), 0)), Memfd(std::vector<uint8_t>(image.size(), 0))};
  const auto transfer = [&](uint32_t channel, int dram_fd) {
    const uint32_t type = channel == 0 ? 0 : 2;
    std::vector<uint8_t> record = Setup(channel, type, dram_fd, image.size(), 4, 12, 8, 16, true, true);
    const size_t lbp = type == 2 ? 48 : 80;
    Put<uint32_t>(record, lbp + 4, channel);
    Put<int32_t>(record, lbp + 12, 0);
    return Errno(Ioctl(fd, ipu_driver::kDmaSetupOlder, record.data()));
  };
  for (uint32_t channel = 0; channel < 2; ++channel) {
    ASSERT_NO_FATAL_FAILURE(BindChannel(fd, channel));
  }
  LoadPlaceholderProgram(fd);
  const auto wait = [&](int32_t id) {
    std::vector<uint8_t> record = WaitRecord(100000, {{id, 2}});
    return Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, record.data()));
  };
  ASSERT_EQ(transfer(0, source), 0);
  ASSERT_EQ(transfer(1, destinations[0]), 0);
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 2), 0);
  ASSERT_EQ(wait(11), 0);
  ASSERT_EQ(Contents(destinations[0], image.size()), image);
  EXPECT_EQ(ProgramState(fd, 2), (std::vector<uint32_t>{1, 1, 1}));  // the second frame, waiting

  std::vector<uint8_t> before(4 * 4 * 2), after(before.size());
  ASSERT_TRUE(device_->ReadLbpMemory(1, 1024, before.data(), before.size()));
  ASSERT_EQ(set_up(0, -12), 0);
  ASSERT_EQ(set_up(1, 0), 0);
  EXPECT_EQ(wait(9), ETIMEDOUT);
  ASSERT_TRUE(device_->ReadLbpMemory(1, 1024, after.data(), after.size()));
  EXPECT_EQ(after, before);
  EXPECT_EQ(ProgramState(fd, 2), (std::vector<uint32_t>{1, 1, 1}));
  EXPECT_EQ(Ioctl(fd, ipu_driver::kGetStpIdle, ByValue(2)), 1);  // held, it is idle

  // Resumed, it reads the padding of the new set-up, and DMA out moves it.
  ASSERT_EQ(Request(fd, ipu_driver::kResumeStp, 2), 0);
  ASSERT_EQ(transfer(1, destinations[1]), 0);
  ASSERT_EQ(wait(11), 0);
  std::vector<uint8_t> padding(image.size());
  for (size_t i = 0; i < padding.size(); i += 2) Put<uint16_t>(padding, i, 7);
  EXPECT_EQ(Contents(destinations[1], image.size()), padding);
  EXPECT_EQ(ProgramState(fd, 2), (std::vector<uint32_t>{2, 1, 1}));
  EXPECT_EQ(device_->GetProcessorState(2).fault, "");
  for (int fd_to_close : {source, destinations[0], destinations[1]}) close(fd_to_close);
}

// Two stages through a sliding window (line buffer 0 of pool 1: no full-width rows, 4 rows of 8
// columns over an image 16 wide): a writer puts 4 x 4 blocks of value 100 r + c along the strips and
// commits past each, a reader copies each block into line buffer 1 (full width) once written, the
// window sliding with its reads. Each step either moves one block or stalls; the reader reads what
// the writer wrote although the window holds only two blocks.
class SlidingWindowProgram : public StencilProgram {
 public:
  explicit SlidingWindowProgram(bool writer) : writer_(writer) {}
  void Start(const StpMemoryImage& memories, bool) override { view_ = memories.line_buffers; }
  StepResult Step() override {
    if (block_ >= 8) return StepResult::kHalted;
    const int64_t x = (block_ % 4) * 4;
    const int64_t y = (block_ / 4) * 4;
    if (!view_->BeginBlockTransfer(1, 0, 0, writer_, x, x + 3, y, y + 3)) return StepResult::kStalled;
    for (int64_t j = 0; j < 4; ++j) {
      for (int64_t i = 0; i < 4; ++i) {
        uint16_t value = static_cast<uint16_t>(100 * (y + j) + x + i);
        const bool ok = writer_ ? view_->Write(1, 0, 0, x + i, y + j, value, &fault_)
                                : view_->Read(1, 0, 0, x + i, y + j, &value, &fault_) &&
                                      view_->Write(1, 1, 0, x + i, y + j, value, &fault_);
        if (!ok) return StepResult::kFaulted;
      }
    }
    if (writer_) view_->UpdatePointers(1, 0, 0, true, true, false, false, x + 4, y);
    ++block_;
    return block_ >= 8 ? StepResult::kHalted : StepResult::kRunning;
  }
  uint32_t pc() const override { return static_cast<uint32_t>(block_); }
  std::string fault() const override { return fault_; }
  std::vector<int64_t> TakeInterrupts() override { return {}; }
  void CopyOut(const StpMemoryImage&) override {}

 private:
  bool writer_;
  int64_t block_ = 0;
  std::string fault_;
  LineBufferPoolView* view_ = nullptr;
};


TEST_F(SimulatedIpuTest, ASlidingWindowPacesItsWriterAndReaderAlongTheStrips) {
  const int fd = OpenClient();
  device_->SetStencilProgramEngine(std::make_shared<ProgramEngine>([](uint32_t stp) -> std::unique_ptr<StencilProgram> { return std::make_unique<SlidingWindowProgram>(stp == 1); }));
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateLbp, 1), 0);
  for (uint32_t b = 0; b < 2; ++b) {
    std::vector<uint8_t> record(44, 0);
    record[12] = 1;
    record[13] = static_cast<uint8_t>(b);
    record[14] = 1;  // one consumer
    record[16] = 1;
    Put<uint16_t>(record, 18, b == 0 ? 0 : 8);  // full-width rows
    Put<uint16_t>(record, 20, 16);
    Put<uint16_t>(record, 22, 8);
    if (b == 0) {
      Put<uint16_t>(record, 24, 4);     // sliding rows
      Put<uint16_t>(record, 26, 8);     // sliding columns
      Put<uint32_t>(record, 32, 2048);  // sliding base
    } else {
      Put<uint32_t>(record, 28, 4096);
    }
    ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, record.data()), 0);
  }
  // A set-up with neither full-width rows nor a sliding part is refused.
  std::vector<uint8_t> empty(44, 0);
  empty[12] = 1;
  empty[13] = 2;
  empty[16] = 1;
  Put<uint16_t>(empty, 20, 16);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, empty.data())), EINVAL);
  const std::vector<uint8_t> program(16, 0x5a);
  for (int32_t stp : {1, 2}) {
    ASSERT_EQ(Ioctl(fd, ipu_driver::kAllocateStp, ByValue(static_cast<uint64_t>(stp))), 0);
    std::vector<uint8_t> setup(24, 0);
    Put<int32_t>(setup, 0, stp);
    Put<uint64_t>(setup, 8, reinterpret_cast<uintptr_t>(program.data()));
    Put<uint64_t>(setup, 16, program.size());
    ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupStp, setup.data()), 0);
  }
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 2), 0);  // the reader first: it waits for the writer
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 1), 0);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kWaitAllStpsIdle, ByValue(0)), 0);  // until both halt
  EXPECT_EQ(device_->GetProcessorState(1).fault, "");
  EXPECT_EQ(device_->GetProcessorState(2).fault, "");
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      uint16_t value = 0;
      ASSERT_TRUE(device_->ReadLbpMemory(1, 4096 + 2 * (y * 16 + x), &value, 2));
      EXPECT_EQ(value, 100 * y + x) << x << "," << y;
    }
  }
}

// A frame through a sliding window (line buffer 0 of pool 1: one strip of 4 rows, 8 columns over an
// image 8 x 4) in two 4 x 4 blocks: the writer puts 10 y + x + 1, commits past each block, ends its
// frame and halts; the reader copies each block into line buffer 1 (full width), ends its frame
// after the second and goes back to the first, frame after frame. pc counts the reader's blocks.
class WindowFrameProgram : public StencilProgram {
 public:
  explicit WindowFrameProgram(bool writer) : writer_(writer) {}
  void Start(const StpMemoryImage& memories, bool) override { view_ = memories.line_buffers; }
  StepResult Step() override {
    const int64_t x = (blocks_ % 2) * 4;
    if (!view_->BeginBlockTransfer(1, 0, 0, writer_, x, x + 3, 0, 3)) return StepResult::kStalled;
    for (int64_t y = 0; y < 4; ++y) {
      for (int64_t i = 0; i < 4; ++i) {
        uint16_t value = static_cast<uint16_t>(10 * y + x + i + 1);
        const bool ok = writer_ ? view_->Write(1, 0, 0, x + i, y, value, &fault_)
                                : view_->Read(1, 0, 0, x + i, y, &value, &fault_) &&
                                      view_->Write(1, 1, 0, x + i, y, value, &fault_);
        if (!ok) return StepResult::kFaulted;
      }
    }
    if (writer_) view_->UpdatePointers(1, 0, 0, true, true, false, false, x + 4, 0);
    if (++blocks_ % 2 != 0) return StepResult::kRunning;
    view_->UpdatePointers(1, 0, 0, writer_, false, false, true, 0, 0);
    return writer_ ? StepResult::kHalted : StepResult::kRunning;
  }
  uint32_t pc() const override { return static_cast<uint32_t>(blocks_); }
  std::string fault() const override { return fault_; }
  std::vector<int64_t> TakeInterrupts() override { return {}; }
  void CopyOut(const StpMemoryImage&) override {}

 private:
  bool writer_;
  int64_t blocks_ = 0;
  std::string fault_;
  LineBufferPoolView* view_ = nullptr;
};

// The next stripe of a job sets its line buffers up while the last stripe's reader waits, idle, for
// its next frame. The set-up moves the window to other columns, where the reader's blocks are
// padding that never waits: the reader does not go on into it (it would copy padding over its
// output) but stays idle until it is reset, and a start after the reset runs against the new set-up.
TEST_F(SimulatedIpuTest, AnIdleProcessorStaysIdleThroughANewSetUpOfItsLineBuffers) {
  const auto window = [](int32_t offset_x) {
    std::vector<uint8_t> r(44, 0);
    Put<int32_t>(r, 0, offset_x);
    r[12] = 1;
    r[14] = 1;  // one consumer
    r[16] = 1;
    Put<uint16_t>(r, 20, 8);
    Put<uint16_t>(r, 22, 4);
    Put<uint16_t>(r, 24, 4);     // sliding rows
    Put<uint16_t>(r, 26, 8);     // sliding columns
    Put<uint32_t>(r, 32, 2048);  // sliding base
    Put<uint32_t>(r, 36, 1);     // constant padding
    Put<uint16_t>(r, 40, 7);
    return r;
  };
  const auto output = [this](uint32_t x, uint32_t y) {
    uint16_t value = 0;
    EXPECT_TRUE(device_->ReadLbpMemory(1, 4096 + 2 * (y * 8 + x), &value, 2));
    return value;
  };
  const int fd = OpenClient();
  device_->SetIdleWaitTimeout(100000);  // a reader that runs on is not idle within it
  device_->SetStencilProgramEngine(std::make_shared<ProgramEngine>(
      [](uint32_t stp) -> std::unique_ptr<StencilProgram> { return std::make_unique<WindowFrameProgram>(stp == 1); }));
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateLbp, 1), 0);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, window(0).data()), 0);
  std::vector<uint8_t> full(44, 0);
  full[12] = 1;
  full[13] = 1;
  full[16] = 1;
  Put<uint16_t>(full, 18, 4);
  Put<uint16_t>(full, 20, 8);
  Put<uint16_t>(full, 22, 4);
  Put<uint32_t>(full, 28, 4096);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, full.data()), 0);
  const std::vector<uint8_t> program(16, 0x5a);
  for (int32_t stp : {1, 2}) {
    ASSERT_EQ(Ioctl(fd, ipu_driver::kAllocateStp, ByValue(static_cast<uint64_t>(stp))), 0);
    std::vector<uint8_t> setup(24, 0);
    Put<int32_t>(setup, 0, stp);
    Put<uint64_t>(setup, 8, reinterpret_cast<uintptr_t>(program.data()));
    Put<uint64_t>(setup, 16, program.size());
    ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupStp, setup.data()), 0);
  }
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 2), 0);
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 1), 0);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kWaitAllStpsIdle, ByValue(0)), 0);
  EXPECT_EQ(ProgramState(fd, 2), (std::vector<uint32_t>{2, 1, 1}));  // at its next frame
  EXPECT_EQ(output(5, 3), 36);

  ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, window(-8).data()), 0);
  clock_->Advance(10000);
  EXPECT_EQ(ProgramState(fd, 2), (std::vector<uint32_t>{2, 1, 1}));
  EXPECT_EQ(Ioctl(fd, ipu_driver::kGetStpIdle, ByValue(2)), 1);
  EXPECT_EQ(Ioctl(fd, ipu_driver::kWaitAllStpsIdle, ByValue(0)), 0);
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(output(x, y), 10 * y + x + 1) << x << "," << y;
  }

  ASSERT_EQ(Request(fd, ipu_driver::kResetAllStps, 0), 0);
  EXPECT_EQ(ProgramState(fd, 2), (std::vector<uint32_t>{0, 0, 0}));
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 2), 0);
  clock_->Advance(10000);
  EXPECT_GT(ProgramState(fd, 2)[0], 2u);
  EXPECT_EQ(output(5, 3), 7);
}

// Two readers of line buffer 0 of pool 1, a sliding window, in one program: each reads the 16 x 8
// image in blocks of 4 x 4 along its two strips, checks every pixel (100 y + x), ends its frame
// after the last block and goes back to the first. Read pointer 0 takes its next block whenever
// the flow lets it, read pointer 1 only when pointer 0 waits.
class TwoWindowReadersProgram : public StencilProgram {
 public:
  explicit TwoWindowReadersProgram(std::vector<std::string>* errors) : errors_(errors) {}
  void Start(const StpMemoryImage& memories, bool) override { view_ = memories.line_buffers; }
  StepResult Step() override {
    const StepResult result = ReadBlock(0);
    return result == StepResult::kStalled ? ReadBlock(1) : result;
  }
  // The blocks both readers have read.
  uint32_t pc() const override { return static_cast<uint32_t>(blocks_[0] + blocks_[1]); }
  std::string fault() const override { return fault_; }
  std::vector<int64_t> TakeInterrupts() override { return {}; }
  void CopyOut(const StpMemoryImage&) override {}

 private:
  StepResult ReadBlock(int64_t pointer) {
    const int64_t block = blocks_[pointer] % 8;
    const int64_t x = (block % 4) * 4;
    const int64_t y = (block / 4) * 4;
    if (!view_->BeginBlockTransfer(1, 0, pointer, false, x, x + 3, y, y + 3)) return StepResult::kStalled;
    for (int64_t j = 0; j < 4; ++j) {
      for (int64_t i = 0; i < 4; ++i) {
        uint16_t value = 0;
        if (!view_->Read(1, 0, 0, x + i, y + j, &value, &fault_)) return StepResult::kFaulted;
        if (value != 100 * (y + j) + x + i) {
          errors_->push_back(std::to_string(pointer) + ": " + std::to_string(x + i) + "," + std::to_string(y + j));
        }
      }
    }
    if (block == 7) view_->UpdatePointers(1, 0, pointer, false, false, false, true, 0, 0);
    ++blocks_[pointer];
    return StepResult::kRunning;
  }

  std::vector<std::string>* errors_;
  int64_t blocks_[2] = {0, 0};
  std::string fault_;
  LineBufferPoolView* view_ = nullptr;
};


// DMA in moves the image through a window of 4 rows by 8 columns that two readers read: it moves
// only what both have freed, and the first reader to end the frame waits at the top for the other
// instead of reading the window's last columns as its next frame's first.
TEST_F(SimulatedIpuTest, TwoReadersOfASlidingWindowEachReadTheFrameOnce) {
  const int fd = OpenClient();
  std::vector<std::string> errors;
  device_->SetStencilProgramEngine(std::make_shared<ProgramEngine>([&errors](uint32_t) -> std::unique_ptr<StencilProgram> { return std::make_unique<TwoWindowReadersProgram>(&errors); }));
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateLbp, 1), 0);
  std::vector<uint8_t> record(44, 0);
  record[12] = 1;
  record[14] = 2;  // two consumers
  record[16] = 1;
  Put<uint16_t>(record, 20, 16);
  Put<uint16_t>(record, 22, 8);
  Put<uint16_t>(record, 24, 4);  // sliding rows
  Put<uint16_t>(record, 26, 8);  // sliding columns
  ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, record.data()), 0);
  std::vector<uint8_t> image(16 * 8 * 2);
  for (int64_t y = 0; y < 8; ++y) {
    for (int64_t x = 0; x < 16; ++x) Put<uint16_t>(image, 2 * (16 * y + x), static_cast<uint16_t>(100 * y + x));
  }
  const int source = Memfd(image);
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, 0), 0);
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateInterrupt, 10), 0);
  std::vector<uint8_t> bind(8, 0);
  Put<int32_t>(bind, 4, 10);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaBindInterrupt, bind.data()), 0);
  std::vector<uint8_t> in = Setup(0, 0, source, image.size(), 16, 8, 32, 16, true, false);
  Put<uint32_t>(in, 80 + 4, 0);
  Put<int32_t>(in, 80 + 12, 0);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, in.data()), 0);
  LoadPlaceholderProgram(fd);
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 2), 0);
  ASSERT_EQ(Request(fd, ipu_driver::kDmaStart, 0), 0);
  std::vector<uint8_t> wait = WaitRecord(1000000, {{10, 2}});
  ASSERT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, wait.data())), 0);
  EXPECT_EQ(Get<int32_t>(wait, 24 + 8), 0);
  // Eight blocks each, then both stalled at the top of the next frame.
  std::vector<uint8_t> idle = WaitRecord(100000, {{9, 2}});
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, idle.data())), ETIMEDOUT);
  EXPECT_EQ(ProgramState(fd, 2), (std::vector<uint32_t>{16, 1, 1}));
  EXPECT_EQ(device_->GetProcessorState(2).fault, "");
  EXPECT_EQ(errors, std::vector<std::string>());
  close(source);
}

// Writes an image 16 x 12 (value 100 y + x) into line buffer 0 of pool 1, a sliding window of 8
// rows by 8 columns whose strips start at its fb_offset, -4 (a stage shifted 4 rows above the
// image): strips of rows -4 to 3 and 4 to 11, in blocks of 4 columns, committing past each block
// at its first row.
class ShiftedWindowWriter : public StencilProgram {
 public:
  void Start(const StpMemoryImage& memories, bool) override { view_ = memories.line_buffers; }
  StepResult Step() override {
    if (block_ >= 8) return StepResult::kHalted;
    const int64_t x = (block_ % 4) * 4;
    const int64_t top = (block_ / 4) * 8 - 4;
    if (!view_->BeginBlockTransfer(1, 0, 0, true, x, x + 3, top, top + 7)) return StepResult::kStalled;
    for (int64_t y = top; y < top + 8; ++y) {
      for (int64_t i = 0; i < 4; ++i) {
        if (!view_->Write(1, 0, 0, x + i, y, static_cast<uint16_t>(100 * y + x + i), &fault_)) {
          return StepResult::kFaulted;
        }
      }
    }
    view_->UpdatePointers(1, 0, 0, true, true, false, false, x + 4, top);
    ++block_;
    return block_ >= 8 ? StepResult::kHalted : StepResult::kRunning;
  }
  uint32_t pc() const override { return static_cast<uint32_t>(block_); }
  std::string fault() const override { return fault_; }
  std::vector<int64_t> TakeInterrupts() override { return {}; }
  void CopyOut(const StpMemoryImage&) override {}

 private:
  int64_t block_ = 0;
  std::string fault_;
  LineBufferPoolView* view_ = nullptr;
};


// DMA out of that window follows the writer's strips (rows 0 to 3, then 4 to 11) and hands the
// whole image over although the window holds a strip's rows for half the image's width.
TEST_F(SimulatedIpuTest, ASlidingWindowsStripsStartAtItsFbOffset) {
  const int fd = OpenClient();
  device_->SetStencilProgramEngine(std::make_shared<ProgramEngine>([](uint32_t) -> std::unique_ptr<StencilProgram> { return std::make_unique<ShiftedWindowWriter>(); }));
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateLbp, 1), 0);
  std::vector<uint8_t> record(44, 0);
  record[12] = 1;
  record[14] = 1;  // one consumer
  record[16] = 1;
  Put<int32_t>(record, 8, -4);  // fb_offset
  Put<uint16_t>(record, 20, 16);
  Put<uint16_t>(record, 22, 12);
  Put<uint16_t>(record, 24, 8);  // sliding rows
  Put<uint16_t>(record, 26, 8);  // sliding columns
  ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, record.data()), 0);
  const int destination = Memfd(std::vector<uint8_t>(16 * 12 * 2, 0));
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, 1), 0);
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateInterrupt, 11), 0);
  std::vector<uint8_t> bind(8, 0);
  Put<int32_t>(bind, 0, 1);
  Put<int32_t>(bind, 4, 11);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaBindInterrupt, bind.data()), 0);
  std::vector<uint8_t> setup = Setup(1, 2, destination, 16 * 12 * 2, 16, 12, 32, 16, true, false);
  Put<uint32_t>(setup, 48 + 4, 0);  // line buffer 0
  Put<int32_t>(setup, 48 + 12, 0);  // no line-buffer offset
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, setup.data()), 0);
  ASSERT_EQ(Request(fd, ipu_driver::kDmaStart, 1), 0);
  LoadPlaceholderProgram(fd);
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 2), 0);
  std::vector<uint8_t> wait = WaitRecord(100000, {{11, 2}});
  ASSERT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, wait.data())), 0);
  EXPECT_EQ(device_->GetProcessorState(2).fault, "");
  const std::vector<uint8_t> output = Contents(destination, 16 * 12 * 2);
  for (int64_t y = 0; y < 12; ++y) {
    for (int64_t x = 0; x < 16; ++x) EXPECT_EQ(Get<uint16_t>(output, 2 * (16 * y + x)), 100 * y + x) << x << "," << y;
  }
  close(destination);
}

// Reads bands of four rows of line buffer 0 of pool 1 (4 rows, 2 of them reuse rows) that overlap
// by two: band b reads rows 2b to 2b + 3, writes in(x, y) + in(x, y + 2) for its rows 2b and 2b + 1
// into line buffer 1, then consumes to the row past what it read, as a compiled strip closes.
class ReuseRowsProgram : public StencilProgram {
 public:
  void Start(const StpMemoryImage& memories, bool) override { view_ = memories.line_buffers; }
  StepResult Step() override {
    if (band_ >= 5) return StepResult::kHalted;
    const int64_t top = 2 * band_;
    if (!view_->BeginTransfer(1, 0, 0, false, top, top + 3)) return StepResult::kStalled;
    for (int64_t y = top; y < top + 2; ++y) {
      for (int64_t x = 0; x < 4; ++x) {
        uint16_t here = 0;
        uint16_t below = 0;
        if (!view_->Read(1, 0, 0, x, y, &here, &fault_) || !view_->Read(1, 0, 0, x, y + 2, &below, &fault_) ||
            !view_->Write(1, 1, 0, x, y, static_cast<uint16_t>(here + below), &fault_)) {
          return StepResult::kFaulted;
        }
      }
    }
    view_->UpdatePointers(1, 0, 0, false, true, true, false, 0, top + 4);
    ++band_;
    return band_ >= 5 ? StepResult::kHalted : StepResult::kRunning;
  }
  uint32_t pc() const override { return static_cast<uint32_t>(band_); }
  std::string fault() const override { return fault_; }
  std::vector<int64_t> TakeInterrupts() override { return {}; }
  void CopyOut(const StpMemoryImage&) override {}

 private:
  int64_t band_ = 0;
  std::string fault_;
  LineBufferPoolView* view_ = nullptr;
};


// A consume frees the rows above its position less the set-up's reuse rows: DMA in (a 4 x 12 image)
// does not overwrite the two rows of each band that the next band reads again.
TEST_F(SimulatedIpuTest, AConsumeKeepsTheReuseRowsAboveItsPosition) {
  const int fd = OpenClient();
  device_->SetStencilProgramEngine(std::make_shared<ProgramEngine>([](uint32_t) -> std::unique_ptr<StencilProgram> { return std::make_unique<ReuseRowsProgram>(); }));
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateLbp, 1), 0);
  for (uint32_t b = 0; b < 2; ++b) {
    std::vector<uint8_t> record(44, 0);
    record[12] = 1;
    record[13] = static_cast<uint8_t>(b);
    record[14] = b == 0 ? 1 : 0;  // the input has one consumer, the output is not paced
    record[15] = b == 0 ? 2 : 0;  // reuse rows
    record[16] = 1;
    Put<uint16_t>(record, 18, b == 0 ? 4 : 12);
    Put<uint16_t>(record, 20, 4);
    Put<uint16_t>(record, 22, 12);
    Put<uint32_t>(record, 28, 1024 * b);
    ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, record.data()), 0);
  }
  std::vector<uint8_t> image(4 * 12 * 2);
  const auto pixel = [](int64_t x, int64_t y) { return static_cast<uint16_t>(100 * y + x); };
  for (int64_t y = 0; y < 12; ++y) {
    for (int64_t x = 0; x < 4; ++x) Put<uint16_t>(image, 2 * (4 * y + x), pixel(x, y));
  }
  const int source = Memfd(image);
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, 0), 0);
  std::vector<uint8_t> setup = Setup(0, 0, source, image.size(), 4, 12, 8, 16, false, false);
  Put<uint32_t>(setup, 80 + 4, 0);  // line buffer 0
  Put<int32_t>(setup, 80 + 12, 0);  // no line-buffer offset
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, setup.data()), 0);
  LoadPlaceholderProgram(fd);
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 2), 0);
  ASSERT_EQ(Request(fd, ipu_driver::kDmaStart, 0), 0);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kWaitAllStpsIdle, ByValue(0)), 0);
  EXPECT_EQ(device_->GetProcessorState(2).fault, "");
  EXPECT_EQ(ProgramState(fd, 2)[0], 5u);
  EXPECT_EQ(device_->GetDmaChannelState(0).completed_transfers, 1u);
  for (int64_t y = 0; y < 10; ++y) {
    for (int64_t x = 0; x < 4; ++x) {
      uint16_t value = 0;
      ASSERT_TRUE(device_->ReadLbpMemory(1, static_cast<uint32_t>(1024 + 2 * (4 * y + x)), &value, 2));
      EXPECT_EQ(value, pixel(x, y) + pixel(x, y + 2)) << x << "," << y;
    }
  }
  close(source);
}

// A line buffer with both parts (line buffer 0 of pool 1, an image 20 x 24: strips of 8 rows from
// row fb_offset + 4, each 4 sliding rows of 8 columns then 4 full-width rows) between a writer
// (STP 1, or DMA in) that puts strip after strip in blocks of 4 columns (value 100 + 20 y + x) and
// a reader (STP 2) that, for each block of its strip's 8 rows, reads them with the 4 full-width rows
// above (as a compiled stage does, in two transfers split where the full-width rows of its strip
// begin) and writes in(x, y) + in(x, y - 4) into line buffer 1 (full width, not paced). Rows
// outside the image read the padding value 7. Both sides step one block or stall. A reader of the
// image's sheets (8 rows from the image's top on, each the full-width rows of one strip and the
// sliding rows of the next, as a compiled stage reads a buffer whose writer starts above it) copies
// them in one transfer instead.
constexpr int64_t kTwoPartWidth = 20;
constexpr int64_t kTwoPartHeight = 24;
uint16_t TwoPartInput(int64_t x, int64_t y) { return static_cast<uint16_t>(100 + kTwoPartWidth * y + x); }

class TwoPartProgram : public StencilProgram {
 public:
  // `first_top`: the first row of the first strip that holds image rows.
  TwoPartProgram(bool writer, int64_t first_top, bool image_sheets)
      : writer_(writer), first_top_(writer || !image_sheets ? first_top : 0), image_sheets_(image_sheets) {}
  static constexpr int64_t kBlocks = kTwoPartWidth / 4;
  int64_t Strips() const { return (kTwoPartHeight - first_top_ + 7) / 8; }
  void Start(const StpMemoryImage& memories, bool) override { view_ = memories.line_buffers; }
  StepResult Step() override {
    if (block_ >= Strips() * kBlocks) return StepResult::kHalted;
    const int64_t x = (block_ % kBlocks) * 4;
    const int64_t y = first_top_ + (block_ / kBlocks) * 8;
    if (writer_) {
      if (!view_->BeginBlockTransfer(1, 0, 0, true, x, x + 3, y, y + 7)) return StepResult::kStalled;
      for (int64_t j = 0; j < 8; ++j) {
        for (int64_t i = 0; i < 4; ++i) {
          if (!view_->Write(1, 0, 0, x + i, y + j, TwoPartInput(x + i, y + j), &fault_)) return StepResult::kFaulted;
        }
      }
      view_->UpdatePointers(1, 0, 0, true, true, false, false, x + 4, y);
    } else if (image_sheets_) {
      if (!view_->BeginBlockTransfer(1, 0, 0, false, x, x + 3, y, y + 7)) return StepResult::kStalled;
      for (int64_t j = 0; j < 8; ++j) {
        for (int64_t i = 0; i < 4; ++i) {
          uint16_t here = 0;
          if (!view_->Read(1, 0, 0, x + i, y + j, &here, &fault_) || !view_->Write(1, 1, 0, x + i, y + j, here, &fault_)) {
            return StepResult::kFaulted;
          }
        }
      }
      view_->UpdatePointers(1, 0, 0, false, true, false, false, x, y + 4);
    } else {
      if (!view_->BeginBlockTransfer(1, 0, 0, false, x, x + 3, y - 4, y + 3) ||
          !view_->BeginBlockTransfer(1, 0, 0, false, x, x + 3, y + 4, y + 7)) {
        return StepResult::kStalled;
      }
      for (int64_t j = 0; j < 8; ++j) {
        for (int64_t i = 0; i < 4; ++i) {
          uint16_t here = 0;
          uint16_t above = 0;
          if (!view_->Read(1, 0, 0, x + i, y + j, &here, &fault_) ||
              !view_->Read(1, 0, 0, x + i, y + j - 4, &above, &fault_) ||
              !view_->Write(1, 1, 0, x + i, y + j, static_cast<uint16_t>(here + above), &fault_)) {
            return StepResult::kFaulted;
          }
        }
      }
      view_->UpdatePointers(1, 0, 0, false, true, false, false, x, y + 4);
    }
    ++block_;
    return block_ >= Strips() * kBlocks ? StepResult::kHalted : StepResult::kRunning;
  }
  uint32_t pc() const override { return static_cast<uint32_t>(block_); }
  std::string fault() const override { return fault_; }
  std::vector<int64_t> TakeInterrupts() override { return {}; }
  void CopyOut(const StpMemoryImage&) override {}

 private:
  bool writer_;
  int64_t first_top_;
  bool image_sheets_;
  int64_t block_ = 0;
  std::string fault_;
  LineBufferPoolView* view_ = nullptr;
};


TEST_F(SimulatedIpuTest, ALineBufferWithFullWidthRowsAndASlidingPartKeepsTheRowsTheNextStripReads) {
  // The full-width rows take 4 rows of 20 + 8 columns from byte 0, the sliding part 4 rows of 8
  // columns right behind them.
  constexpr uint32_t kSlidingBase = 4 * 28 * 2;
  constexpr uint32_t kEnd = kSlidingBase + 4 * 8 * 2;
  const auto record = [](uint32_t fb_base, uint32_t sb_base, int32_t fb_offset = -4) {
    std::vector<uint8_t> r(44, 0);
    r[12] = 1;
    r[14] = 1;  // one consumer
    r[16] = 1;
    Put<int32_t>(r, 8, fb_offset);  // the strips start at row fb_offset + 4
    Put<uint16_t>(r, 18, 4);
    Put<uint16_t>(r, 20, kTwoPartWidth);
    Put<uint16_t>(r, 22, kTwoPartHeight);
    Put<uint16_t>(r, 24, 4);
    Put<uint16_t>(r, 26, 8);
    Put<uint32_t>(r, 28, fb_base);
    Put<uint32_t>(r, 32, sb_base);
    Put<uint32_t>(r, 36, 1);  // constant padding
    Put<uint16_t>(r, 40, 7);
    return r;
  };
  int64_t first_top = 0;
  bool image_sheets = false;
  const int fd = OpenClient();
  device_->SetStencilProgramEngine(std::make_shared<ProgramEngine>([&first_top, &image_sheets](uint32_t stp) -> std::unique_ptr<StencilProgram> {
    return std::make_unique<TwoPartProgram>(stp == 1, first_top, image_sheets);
  }));
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateLbp, 1), 0);
  for (int32_t stp : {1, 2}) ASSERT_EQ(Ioctl(fd, ipu_driver::kAllocateStp, ByValue(static_cast<uint64_t>(stp))), 0);
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, 0), 0);
  // Parts that overlap, or full-width rows past the pool's end, are refused.
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, record(0, kSlidingBase - 32).data())), EINVAL);
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, record(64 * 1024 - 64, 0).data())), EINVAL);
  // The writer's strips from the image's top row (fb_offset -4), or from 4 rows above it, their
  // full-width rows the image's first (fb_offset 0): read strip by strip, or by the image's sheets,
  // which need the first strip's sliding rows before the writer can go round the sliding part
  // (the full-width rows above them take none of its columns).
  struct Case {
    bool dma_writer;
    int32_t fb_offset;
    bool image_sheets;
  };
  for (const Case& c : {Case{false, -4, false}, Case{true, -4, false}, Case{false, 0, false}, Case{true, 0, false},
                        Case{false, 0, true}, Case{true, 0, true}}) {
    const bool dma_writer = c.dma_writer;
    const int32_t fb_offset = c.fb_offset;
    SCOPED_TRACE(std::string(dma_writer ? "DMA in writes" : "a processor writes") + ", fb_offset " +
                 std::to_string(fb_offset) + (c.image_sheets ? ", read by the image's sheets" : ""));
    first_top = fb_offset == 0 ? -4 : 0;
    image_sheets = c.image_sheets;
    const uint32_t completed = device_->GetDmaChannelState(0).completed_transfers;
    const std::vector<uint16_t> marks(2048, 0xbeef);
    ASSERT_TRUE(device_->WriteLbpMemory(1, 0, marks.data(), marks.size() * 2));
    ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, record(0, kSlidingBase, fb_offset).data()), 0);
    std::vector<uint8_t> output(44, 0);
    output[12] = 1;
    output[13] = 1;
    output[16] = 1;
    Put<uint16_t>(output, 18, kTwoPartHeight);
    Put<uint16_t>(output, 20, kTwoPartWidth);
    Put<uint16_t>(output, 22, kTwoPartHeight);
    Put<uint32_t>(output, 28, 4096);
    ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, output.data()), 0);
    const std::vector<uint8_t> program(16, 0x5a);
    for (int32_t stp : {1, 2}) {
      std::vector<uint8_t> setup(24, 0);
      Put<int32_t>(setup, 0, stp);
      Put<uint64_t>(setup, 8, reinterpret_cast<uintptr_t>(program.data()));
      Put<uint64_t>(setup, 16, program.size());
      ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupStp, setup.data()), 0);
    }
    int source = -1;
    ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 2), 0);  // the reader first: it waits for the writer
    if (dma_writer) {
      std::vector<uint8_t> image(kTwoPartWidth * kTwoPartHeight * 2);
      for (int64_t y = 0; y < kTwoPartHeight; ++y) {
        for (int64_t x = 0; x < kTwoPartWidth; ++x) Put<uint16_t>(image, 2 * (y * kTwoPartWidth + x), TwoPartInput(x, y));
      }
      source = Memfd(image);
      std::vector<uint8_t> setup = Setup(0, 0, source, image.size(), kTwoPartWidth, kTwoPartHeight,
                                         kTwoPartWidth * 2, 16, false, false);
      Put<uint32_t>(setup, 80 + 4, 0);  // line buffer 0
      Put<int32_t>(setup, 80 + 12, 0);  // no line-buffer offset
      ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, setup.data()), 0);
      ASSERT_EQ(Request(fd, ipu_driver::kDmaStart, 0), 0);
    } else {
      ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 1), 0);
    }
    ASSERT_EQ(Ioctl(fd, ipu_driver::kWaitAllStpsIdle, ByValue(0)), 0);  // until the processors halt
    EXPECT_EQ(device_->GetProcessorState(1).fault, "");
    EXPECT_EQ(device_->GetProcessorState(2).fault, "");
    EXPECT_EQ(ProgramState(fd, 2)[0], fb_offset == 0 && !c.image_sheets ? 20u : 15u);  // the reader's last block
    if (dma_writer) {
      EXPECT_EQ(device_->GetDmaChannelState(0).completed_transfers, completed + 1);
    }
    int wrong = 0;
    for (int64_t y = 0; y < kTwoPartHeight; ++y) {
      for (int64_t x = 0; x < kTwoPartWidth; ++x) {
        uint16_t value = 0;
        ASSERT_TRUE(device_->ReadLbpMemory(1, static_cast<uint32_t>(4096 + 2 * (y * kTwoPartWidth + x)), &value, 2));
        const uint16_t above = c.image_sheets ? 0 : y < 4 ? 7 : TwoPartInput(x, y - 4);
        if (value != TwoPartInput(x, y) + above && ++wrong <= 4) ADD_FAILURE() << x << "," << y << ": " << value;
      }
    }
    EXPECT_EQ(wrong, 0);
    // Nothing past the two parts was touched.
    std::vector<uint16_t> rest(2048 - kEnd / 2);
    ASSERT_TRUE(device_->ReadLbpMemory(1, kEnd, rest.data(), rest.size() * 2));
    EXPECT_EQ(std::count(rest.begin(), rest.end(), 0xbeef), static_cast<std::ptrdiff_t>(rest.size()));
    if (source >= 0) close(source);
  }
}

// Raises its interrupt with data word 77 at its second step and halts at its fourth.
class InterruptingProgram : public StencilProgram {
 public:
  void Start(const StpMemoryImage&, bool) override {}
  StepResult Step() override {
    ++steps_;
    if (steps_ == 2) raised_ = {77};
    return steps_ >= 4 ? StepResult::kHalted : StepResult::kRunning;
  }
  uint32_t pc() const override { return static_cast<uint32_t>(steps_); }
  std::string fault() const override { return ""; }
  std::vector<int64_t> TakeInterrupts() override { return std::move(raised_); }
  // The steps taken so far, as the first scalar-memory entry.
  void CopyOut(const StpMemoryImage& memories) override {
    const uint16_t steps = static_cast<uint16_t>(steps_);
    memcpy(memories.scalar->data(), &steps, sizeof(steps));
  }

 private:
  int steps_ = 0;
  std::vector<int64_t> raised_;
};


// A program's interrupt reaches the host with its data word while the processor waits, stalled, at
// it, its memories holding what the program left there; a resume lets it run on to its halt.
TEST_F(SimulatedIpuTest, AnInterruptStallsTheProgramUntilItIsResumed) {
  const int fd = OpenClient();
  device_->SetStencilProgramEngine(std::make_shared<ProgramEngine>([](uint32_t) -> std::unique_ptr<StencilProgram> { return std::make_unique<InterruptingProgram>(); }));
  LoadPlaceholderProgram(fd);
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 2), 0);
  std::vector<uint8_t> wait = WaitRecord(1000000, {{9, 2}});
  ASSERT_EQ(Ioctl(fd, ipu_driver::kWaitInterrupts, wait.data()), 0);
  EXPECT_EQ(Get<uint16_t>(wait, 24 + 12), 77);
  // Stalled at the interrupt, enabled, and not going on by itself.
  EXPECT_EQ(ProgramState(fd, 2), (std::vector<uint32_t>{2, 1, 1}));
  uint16_t steps = 0;
  ASSERT_TRUE(device_->ReadStpMemory(2, StpMemoryKind::kScalar, 0, 0, &steps, sizeof(steps)));
  EXPECT_EQ(steps, 2);
  wait = WaitRecord(1000000, {{9, 2}});
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, wait.data())), ETIMEDOUT);
  EXPECT_EQ(ProgramState(fd, 2), (std::vector<uint32_t>{2, 1, 1}));
  ASSERT_EQ(Request(fd, ipu_driver::kResumeStp, 2), 0);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kWaitAllStpsIdle, ByValue(0)), 0);
  EXPECT_EQ(ProgramState(fd, 2)[0], 4u);
  EXPECT_FALSE(device_->GetProcessorState(2).enabled);
  // A halted processor has no run to resume.
  EXPECT_EQ(Request(fd, ipu_driver::kResumeStp, 2), EINVAL);
}

// Commits line buffer 0 of pool 1 once and halts.
class CommitProgram : public StencilProgram {
 public:
  void Start(const StpMemoryImage& memories, bool) override { view_ = memories.line_buffers; }
  StepResult Step() override {
    view_->UpdatePointers(1, 0, 0, true, true, true, false, 0, 0);
    return StepResult::kHalted;
  }
  uint32_t pc() const override { return 0; }
  std::string fault() const override { return ""; }
  std::vector<int64_t> TakeInterrupts() override { return {}; }
  void CopyOut(const StpMemoryImage&) override {}

 private:
  LineBufferPoolView* view_ = nullptr;
};


// A set-up that lays a line buffer out anew under a DMA transfer still moving rows into it, its
// image region holding none of the transfer's columns, ends the transfer with EINVAL at its next
// row instead of writing past the new layout.
TEST_F(SimulatedIpuTest, AStreamingTransferEndsWhenItsLineBufferNoLongerFitsIt) {
  const int fd = OpenClient();
  device_->SetStencilProgramEngine(std::make_shared<ProgramEngine>([](uint32_t) -> std::unique_ptr<StencilProgram> { return std::make_unique<CommitProgram>(); }));
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateLbp, 1), 0);
  std::vector<uint8_t> record(44, 0);
  record[12] = 1;
  record[14] = 1;  // one consumer
  record[16] = 1;
  Put<uint16_t>(record, 18, 4);
  Put<uint16_t>(record, 20, 4);
  Put<uint16_t>(record, 22, 8);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, record.data()), 0);
  const int source = Memfd(std::vector<uint8_t>(4 * 8 * 2, 7));
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, 0), 0);
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateInterrupt, 10), 0);
  std::vector<uint8_t> bind(8, 0);
  Put<int32_t>(bind, 4, 10);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaBindInterrupt, bind.data()), 0);
  std::vector<uint8_t> in = Setup(0, 0, source, 4 * 8 * 2, 4, 8, 8, 16, true, true);
  Put<uint32_t>(in, 80 + 4, 0);
  Put<int32_t>(in, 80 + 12, 0);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, in.data()), 0);
  EXPECT_EQ(device_->PendingInterruptCount(10), 0u);  // four of eight rows moved

  Put<int32_t>(record, 0, -4);  // columns 4 to 7
  ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, record.data()), 0);
  LoadPlaceholderProgram(fd);
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 2), 0);
  std::vector<uint8_t> wait = WaitRecord(1000000, {{10, 2}});
  ASSERT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, wait.data())), 0);
  EXPECT_EQ(Get<int32_t>(wait, 24 + 8), EINVAL);
  EXPECT_EQ(device_->GetDmaChannelState(0).completed_transfers, 1u);
  close(source);
}

// Walks line buffer 0 of pool 1 as a 3x3 stencil's sheets do: bands of two rows with a row of halo
// above and below (clipped to the image), consuming after each band, and checks every pixel it
// reads against the image; after the last band it starts the next frame at the top.
// (`pointer` is its read pointer.)
class BandWalkProgram : public StencilProgram {
 public:
  BandWalkProgram(int rows, std::vector<std::string>* errors, int64_t pointer = 0)
      : rows_(rows), errors_(errors), pointer_(pointer) {}
  void Start(const StpMemoryImage& memories, bool) override { view_ = memories.line_buffers; }
  StepResult Step() override {
    const int64_t top = band_ >= rows_ / 2 ? 0 : 2 * band_;  // the next frame starts at the top
    const int64_t first = std::max<int64_t>(top - 1, 0), last = std::min<int64_t>(top + 2, rows_ - 1);
    if (!view_->BeginTransfer(1, 0, pointer_, false, first, last)) return StepResult::kStalled;
    for (int64_t y = first; y <= last; ++y) {
      for (int64_t x = 0; x < 4; ++x) {
        uint16_t value = 0;
        std::string message;
        if (!view_->Read(1, 0, 0, x, y, &value, &message)) return StepResult::kFaulted;
        if (value != 1000 + 2 * (4 * y + x)) {
          errors_->push_back(std::to_string(pointer_) + ": " + std::to_string(x) + "," + std::to_string(y));
        }
      }
    }
    // A consume at the next band's first row frees the rows above it; the last band ends the frame.
    const bool frame_end = band_ == rows_ / 2 - 1;
    view_->UpdatePointers(1, 0, pointer_, false, !frame_end, !frame_end, frame_end, 0, 2 * (band_ + 1) - 1);
    ++band_;
    return StepResult::kRunning;
  }
  uint32_t pc() const override { return static_cast<uint32_t>(band_); }
  std::string fault() const override { return ""; }
  std::vector<int64_t> TakeInterrupts() override { return {}; }
  void CopyOut(const StpMemoryImage&) override {}

 private:
  int rows_;
  std::vector<std::string>* errors_;
  int64_t pointer_;
  int64_t band_ = 0;
  LineBufferPoolView* view_ = nullptr;
};

// Two readers of one line buffer in one program: read pointer 0 walks its bands as far as the flow
// lets it, and read pointer 1 takes a band only when pointer 0 waits, so pointer 0 is always ahead.
class TwoReaderWalkProgram : public StencilProgram {
 public:
  TwoReaderWalkProgram(int rows, std::vector<std::string>* errors) : ahead_(rows, errors, 0), behind_(rows, errors, 1) {}
  void Start(const StpMemoryImage& memories, bool resumed) override {
    ahead_.Start(memories, resumed);
    behind_.Start(memories, resumed);
  }
  StepResult Step() override {
    const StepResult result = ahead_.Step();
    return result == StepResult::kStalled ? behind_.Step() : result;
  }
  // The bands both readers have read.
  uint32_t pc() const override { return ahead_.pc() + behind_.pc(); }
  std::string fault() const override { return ""; }
  std::vector<int64_t> TakeInterrupts() override { return {}; }
  void CopyOut(const StpMemoryImage&) override {}

 private:
  BandWalkProgram ahead_;
  BandWalkProgram behind_;
};


void SimulatedIpuTest::WalkBandsOfOneFrame(uint8_t readers) {
  const int fd = OpenClient();
  std::vector<std::string> errors;
  device_->SetStencilProgramEngine(std::make_shared<ProgramEngine>([&errors, readers](uint32_t) -> std::unique_ptr<StencilProgram> {
    if (readers == 2) return std::make_unique<TwoReaderWalkProgram>(12, &errors);
    return std::make_unique<BandWalkProgram>(12, &errors);
  }));
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateLbp, 1), 0);
  std::vector<uint8_t> record(44, 0);
  record[12] = 1;
  record[14] = readers;  // consumers
  record[16] = 1;
  Put<uint16_t>(record, 18, 5);
  Put<uint16_t>(record, 20, 4);
  Put<uint16_t>(record, 22, 12);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kSetupLineBufferOlder, record.data()), 0);
  std::vector<uint8_t> image(4 * 12 * 2);
  for (size_t i = 0; i < image.size(); i += 2) Put<uint16_t>(image, i, static_cast<uint16_t>(1000 + i));
  const int source = Memfd(image);
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateDmaChannel, 0), 0);
  ASSERT_EQ(Request(fd, ipu_driver::kAllocateInterrupt, 10), 0);
  std::vector<uint8_t> bind(8, 0);
  Put<int32_t>(bind, 4, 10);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaBindInterrupt, bind.data()), 0);
  std::vector<uint8_t> in = Setup(0, 0, source, image.size(), 4, 12, 8, 16, true, false);
  Put<uint32_t>(in, 80 + 4, 0);
  Put<int32_t>(in, 80 + 12, 0);
  ASSERT_EQ(Ioctl(fd, ipu_driver::kDmaSetupOlder, in.data()), 0);
  LoadPlaceholderProgram(fd);
  ASSERT_EQ(Request(fd, ipu_driver::kStartStp, 2), 0);
  ASSERT_EQ(Request(fd, ipu_driver::kDmaStart, 0), 0);
  std::vector<uint8_t> wait = WaitRecord(1000000, {{10, 2}});
  ASSERT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, wait.data())), 0);
  EXPECT_EQ(Get<int32_t>(wait, 24 + 8), 0);
  // The six bands of each reader read, then stalled at the top of the next frame.
  std::vector<uint8_t> idle = WaitRecord(100000, {{9, 2}});
  EXPECT_EQ(Errno(Ioctl(fd, ipu_driver::kWaitInterrupts, idle.data())), ETIMEDOUT);
  EXPECT_EQ(ProgramState(fd, 2), (std::vector<uint32_t>{6u * readers, 1, 1}));
  EXPECT_EQ(errors, std::vector<std::string>());
  close(source);
}

// A reader's next band overlaps the band it consumed: its consume moves its pointer to the next
// band's first row, so DMA in moves a 12-row image through 5 rows. After its last band it ends the
// frame; back at the top (its next frame) it waits for the next frame's rows instead of reading rows
// that DMA in has since overwritten.
TEST_F(SimulatedIpuTest, ReadersFreeRowsAsTheyMoveAndWaitForTheNextFrame) { WalkBandsOfOneFrame(1); }

// With two readers (the second a few bands behind the first), DMA in writes only what both freed,
// and the first to end the frame waits at the top until the other has ended it too: it neither
// reads the ended frame's rows as the next frame's nor frees rows the other still reads.
TEST_F(SimulatedIpuTest, TheFirstOfTwoReadersToEndTheFrameWaitsForTheOther) { WalkBandsOfOneFrame(2); }

}  // namespace
}  // namespace platform
