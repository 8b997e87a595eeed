/*
 * Drives a simulated ION memory allocator through raw ioctl requests and checks its answers in
 * both the legacy and the newer form of the interface. The fixture registers a fresh device at the
 * ION path and opens it, and each fixture test then works through that descriptor, which is one
 * client of the device. Requests go out as hand-written records whose results come back in the
 * same record, while the shared device object is asked directly for its handle and flush counts.
 * The last test uses no fixture, because it checks how the device gets installed in the first
 * place.
 */
#include "platform/ion/simulated_ion.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "platform/device_files.h"

namespace platform {
namespace {

// The kernel's ION records and request numbers, written out here as the user side sees them.
struct LegacyAllocation {
  // Field order and widths are the contract here: the fields add up to 32 bytes, the size that
  // kLegacyAlloc carries.
  uint64_t len;
  uint64_t align;
  uint32_t heap_id_mask;
  uint32_t flags;
  int32_t handle;
  uint32_t padding;
};
struct HandleAndFd {
  int32_t handle;
  int32_t fd;
};
struct Custom {
  uint32_t cmd;
  uint32_t padding;
  uint64_t arg;
};
struct Allocation {
  uint64_t len;
  uint32_t heap_id_mask;
  uint32_t flags;
  uint32_t fd;
  uint32_t unused;
};
struct HeapQuery {
  uint32_t cnt;
  uint32_t reserved0;
  uint64_t heaps;
  uint32_t reserved1;
  uint32_t reserved2;
};
// A record takes 52 bytes; the heap query fills an array of these at the address given in
// HeapQuery.heaps.
struct HeapRecord {
  char name[32];
  uint32_t type;
  uint32_t heap_id;
  uint32_t reserved[3];
};
// Travels inside a Custom record, whose arg holds this record's address.
struct Flush {
  int32_t handle;
  uint32_t zero;
};

// Bits 16 to 29 of a request number hold the record's size, so changing a record means changing
// its number. This one carries 0x20, or 32 bytes, while kAlloc carries 0x18, or 24. The two
// allocation requests differ in nothing else.
constexpr unsigned long kLegacyAlloc = 0xc0204900;
constexpr unsigned long kLegacyFree = 0xc0044901;
constexpr unsigned long kLegacyShare = 0xc0084904;
constexpr unsigned long kLegacyImport = 0xc0084905;
constexpr unsigned long kLegacyCustom = 0xc0104906;
constexpr unsigned long kAlloc = 0xc0184900;
constexpr unsigned long kHeapQuery = 0xc0184908;
constexpr uint32_t kFlushInvalidate = 0x40084505;

// The request's result, or -errno.
int Request(int fd, unsigned long request, void* arg) {
  const int result = Ioctl(fd, request, arg);
  // errno must be read before another call can overwrite it. Folding it into the result lets a
  // test compare one value, such as -EINVAL.
  return result < 0 ? -errno : result;
}

class SimulatedIonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_shared<SimulatedIon>(IonInterface::kLegacy);
    // Registration comes before Open, since the path is what leads Open to the simulated device.
    RegisterDevice(kIonDevicePath, device_);
    fd_ = Open(kIonDevicePath, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // TearDown also runs when SetUp fails, and fd_ is then negative.
    if (fd_ >= 0) Close(fd_);
    UnregisterDevice(kIonDevicePath);
  }

  int Allocate(int fd, uint64_t len, uint32_t mask, int* handle) {
    // Alignment is 0 and flags are 1, the value the buffer information is later expected to
    // report. The handle starts at -1, so a caller must check the result before using it.
    LegacyAllocation data = {len, 0, mask, 1, -1, 0};
    const int result = Request(fd, kLegacyAlloc, &data);
    *handle = data.handle;
    return result;
  }
  int Free(int fd, int handle) {
    int32_t data = handle;
    return Request(fd, kLegacyFree, &data);
  }
  int Share(int fd, int handle, int* buffer_fd) {
    HandleAndFd data = {handle, -1};
    const int result = Request(fd, kLegacyShare, &data);
    *buffer_fd = data.fd;
    return result;
  }
  int Import(int fd, int buffer_fd, int* handle) {
    HandleAndFd data = {0, buffer_fd};
    const int result = Request(fd, kLegacyImport, &data);
    *handle = data.handle;
    return result;
  }

  std::shared_ptr<SimulatedIon> device_;
  int fd_ = -1;
};

TEST_F(SimulatedIonTest, LegacyHandlesShareImportAndFree) {
  int handle = 0;
  // The mask has one bit per heap id, so 1u << 2 asks for heap 2. The 5000 bytes need two
  // 4096-byte pages, hence the 8192 expected below.
  ASSERT_EQ(Allocate(fd_, 5000, 1u << 2, &handle), 0);
  EXPECT_GT(handle, 0);
  EXPECT_EQ(device_->HandleCount(), 1);

  int buffer = -1;
  ASSERT_EQ(Share(fd_, handle, &buffer), 0);
  ASSERT_GE(buffer, 0);
  EXPECT_NE(fcntl(buffer, F_GETFD) & FD_CLOEXEC, 0);
  IonBufferInfo info;
  ASSERT_TRUE(GetSimulatedIonBufferInfo(buffer, &info));
  EXPECT_EQ(info.size, 8192u);  // whole pages
  EXPECT_EQ(info.heap_id, 2u);
  EXPECT_EQ(info.flags, 1u);
  // The buffer cannot be resized under its users.
  EXPECT_NE(ftruncate(buffer, 4096), 0);

  // Importing into the same client gives the same handle, with one more reference.
  int same = 0;
  ASSERT_EQ(Import(fd_, buffer, &same), 0);
  EXPECT_EQ(same, handle);
  EXPECT_EQ(device_->HandleCount(), 1);
  // The allocation and the import each hold a reference, so the first free leaves the handle alive
  // and the second removes it.
  EXPECT_EQ(Free(fd_, handle), 0);
  EXPECT_EQ(device_->HandleCount(), 1);
  EXPECT_EQ(Free(fd_, handle), 0);
  EXPECT_EQ(device_->HandleCount(), 0);
  EXPECT_EQ(Free(fd_, handle), -EINVAL);
  EXPECT_EQ(Free(fd_, 0), -EINVAL);

  // The descriptor keeps the buffer: another client imports it, and both see the same memory.
  auto* bytes = static_cast<char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, buffer, 0));
  ASSERT_NE(bytes, MAP_FAILED);
  // Offset 4100 lies in the second page. By now no handle is left, only the descriptor and this
  // mapping.
  strcpy(bytes + 4100, "kept");
  const int other = Open(kIonDevicePath, O_RDONLY);
  int imported = 0;
  ASSERT_EQ(Import(other, buffer, &imported), 0);
  int again = -1;
  ASSERT_EQ(Share(other, imported, &again), 0);
  auto* view = static_cast<char*>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, again, 0));
  ASSERT_NE(view, MAP_FAILED);
  EXPECT_STREQ(view + 4100, "kept");
  // Handles belong to their client: closing it releases them.
  EXPECT_EQ(Free(fd_, imported), -EINVAL);
  // The count covers the whole device: the one handle left belongs to the other client.
  EXPECT_EQ(device_->HandleCount(), 1);
  Close(other);
  EXPECT_EQ(device_->HandleCount(), 0);
  EXPECT_STREQ(view + 4100, "kept");
  munmap(bytes, 8192);
  munmap(view, 8192);
  close(buffer);
  close(again);
}

TEST_F(SimulatedIonTest, LegacyRefusals) {
  int handle = 0;
  EXPECT_EQ(Allocate(fd_, 0, 1, &handle), -EINVAL);
  EXPECT_EQ(Allocate(fd_, 4096, 0, &handle), -ENODEV);
  EXPECT_EQ(Allocate(fd_, 4096, 1u << 9, &handle), -ENODEV);
  // Only the alignment is wrong here: 3 is no power of two, while the 0 sent by Allocate is
  // accepted.
  LegacyAllocation odd_alignment = {4096, 3, 1, 0, 0, 0};
  EXPECT_EQ(Request(fd_, kLegacyAlloc, &odd_alignment), -EINVAL);

  int buffer = -1;
  // No allocation has succeeded yet, so 42 names no handle.
  EXPECT_EQ(Share(fd_, 42, &buffer), -EINVAL);
  // Only buffers of the driver can be imported.
  const int memfd = static_cast<int>(syscall(SYS_memfd_create, "not-ion", MFD_CLOEXEC));
  EXPECT_EQ(Import(fd_, memfd, &handle), -EINVAL);
  close(memfd);
  EXPECT_EQ(Import(fd_, -1, &handle), -EINVAL);

  Custom unknown = {0x1234, 0, 0};
  EXPECT_EQ(Request(fd_, kLegacyCustom, &unknown), -ENOTTY);
  Flush flush = {77, 0};
  Custom flush_command = {kFlushInvalidate, 0, reinterpret_cast<uintptr_t>(&flush)};
  EXPECT_EQ(Request(fd_, kLegacyCustom, &flush_command), -EINVAL);
  ASSERT_EQ(Allocate(fd_, 4096, 1, &handle), 0);
  // flush_command holds the address of flush, so changing the handle here is enough to send the
  // same command again with a live one.
  flush.handle = handle;
  EXPECT_EQ(Request(fd_, kLegacyCustom, &flush_command), 0);
  // The refused flush of handle 77 is not counted.
  EXPECT_EQ(device_->FlushCount(), 1);

  // The newer interface's allocation is unknown here; the heap query is answered on both.
  Allocation allocation = {4096, 1, 0, 0, 0};
  EXPECT_EQ(Request(fd_, kAlloc, &allocation), -ENOTTY);
  HeapQuery query = {};
  EXPECT_EQ(Request(fd_, kHeapQuery, &query), 0);
  EXPECT_EQ(query.cnt, 4u);
}

TEST_F(SimulatedIonTest, NewerInterfaceAllocatesDescriptorsAndListsHeaps) {
  device_->SetInterface(IonInterface::kNewer);
  EXPECT_EQ(device_->interface(), IonInterface::kNewer);
  int32_t probe = 0;
  // Handle 0 gives -EINVAL on the legacy interface; -ENOTTY shows that the request itself is now
  // unknown.
  EXPECT_EQ(Request(fd_, kLegacyFree, &probe), -ENOTTY);
  int handle = 0;
  EXPECT_EQ(Allocate(fd_, 4096, 1, &handle), -ENOTTY);

  Allocation allocation = {100, 1u << 3, 0, 0, 0};
  ASSERT_EQ(Request(fd_, kAlloc, &allocation), 0);
  const int buffer = static_cast<int>(allocation.fd);
  IonBufferInfo info;
  ASSERT_TRUE(GetSimulatedIonBufferInfo(buffer, &info));
  EXPECT_EQ(info.size, 4096u);
  EXPECT_EQ(info.heap_id, 3u);
  EXPECT_EQ(info.flags, 0u);
  // The newer allocation returns a descriptor directly and creates no handle.
  EXPECT_EQ(device_->HandleCount(), 0);
  close(buffer);
  allocation.unused = 1;
  EXPECT_EQ(Request(fd_, kAlloc, &allocation), -EINVAL);

  // The query takes two steps: with no array address it reports the number of heaps, and with one
  // it fills up to cnt records. The cnt from the first call serves as the capacity of the second.
  HeapQuery query = {};
  ASSERT_EQ(Request(fd_, kHeapQuery, &query), 0);
  ASSERT_EQ(query.cnt, 4u);
  HeapRecord heaps[4];
  // The 0xAB fill proves that the driver writes the reserved words and ends the names itself.
  memset(heaps, 0xAB, sizeof(heaps));
  query.heaps = reinterpret_cast<uintptr_t>(heaps);
  ASSERT_EQ(Request(fd_, kHeapQuery, &query), 0);
  const char* names[] = {"system", "system_contig", "carveout", "dma"};
  // Types are not heap ids: the last heap has id 3 but type 4.
  const uint32_t types[] = {0, 1, 2, 4};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(heaps[i].name, names[i]);
    EXPECT_EQ(heaps[i].type, types[i]);
    EXPECT_EQ(heaps[i].heap_id, static_cast<uint32_t>(i));
    EXPECT_EQ(heaps[i].reserved[0] | heaps[i].reserved[1] | heaps[i].reserved[2], 0u);
  }
  // A shorter array gets only as many records.
  memset(heaps, 0, sizeof(heaps));
  query.cnt = 2;
  ASSERT_EQ(Request(fd_, kHeapQuery, &query), 0);
  EXPECT_EQ(query.cnt, 2u);
  EXPECT_STREQ(heaps[1].name, "system_contig");
  EXPECT_STREQ(heaps[2].name, "");
  query.reserved1 = 5;
  EXPECT_EQ(Request(fd_, kHeapQuery, &query), -EINVAL);
}

TEST_F(SimulatedIonTest, SwitchingKeepsTheHandles) {
  int handle = 0;
  ASSERT_EQ(Allocate(fd_, 4096, 1, &handle), 0);
  device_->SetInterface(IonInterface::kNewer);
  // The refused free must leave the reference untouched, or the free after switching back would
  // fail.
  EXPECT_EQ(Free(fd_, handle), -ENOTTY);
  EXPECT_EQ(device_->HandleCount(), 1);
  device_->SetInterface(IonInterface::kLegacy);
  EXPECT_EQ(Free(fd_, handle), 0);
  EXPECT_EQ(device_->HandleCount(), 0);
}

TEST(SimulatedIonInstallTest, InstallsWhenTheNodeIsAbsent) {
  if (access(kIonDevicePath, F_OK) == 0) GTEST_SKIP() << "this system has " << kIonDevicePath;
  // With the variable unset, the legacy default is what gets tested.
  unsetenv(kIonInterfaceVariable);
  std::shared_ptr<SimulatedIon> device = InstallSimulatedIonIfAbsent();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->interface(), IonInterface::kLegacy);
  EXPECT_EQ(FindDevice(kIonDevicePath), device);
  EXPECT_EQ(InstallSimulatedIonIfAbsent(), device);  // already installed
  UnregisterDevice(kIonDevicePath);

  // The path was unregistered just above, so the next call creates a new device and reads the
  // variable again instead of returning the existing one.
  setenv(kIonInterfaceVariable, "newer", 1);
  device = InstallSimulatedIonIfAbsent();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->interface(), IonInterface::kNewer);
  UnregisterDevice(kIonDevicePath);
  unsetenv(kIonInterfaceVariable);

  // A path claimed by another kind of device is left alone.
  class Other : public SimulatedDevice {
   public:
    // This device is never opened here; only its being something other than a SimulatedIon
    // matters.
    std::unique_ptr<DeviceFile> Open(int) override { return nullptr; }
  };
  RegisterDevice(kIonDevicePath, std::make_shared<Other>());
  EXPECT_EQ(InstallSimulatedIonIfAbsent(), nullptr);
  // Registrations outlive a test, so the path is released for whichever test runs next.
  UnregisterDevice(kIonDevicePath);
}

}  // namespace
}  // namespace platform
