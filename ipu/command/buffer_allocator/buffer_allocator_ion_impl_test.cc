// The ION buffer allocator on the simulated ION device: one descriptor per buffer, buffers that
// outlive the allocator, and failures that leave no descriptor open.
//
// The ION library probes the kernel interface once per process, so each interface has its own
// test binary built from this file (ION_TEST_LEGACY).
#include "ipu/command/buffer_allocator/buffer_allocator_ion_impl.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"
#include "gmock/gmock.h"
#include "base/testing/sanitizers.h"
#include "gtest/gtest.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"

namespace oskel {
namespace {

constexpr platform::IonInterface kInterface =
    ION_TEST_LEGACY ? platform::IonInterface::kLegacy : platform::IonInterface::kNewer;

// Counts the process's open descriptors, or gives -1 when the folder cannot be read. The tests
// compare counts from before and after a step, so a leak shows as a difference.
int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the folder's own descriptor
}

// F_GETFD changes nothing and fails for a number that is not open. A closed number can be handed
// out again, so the answer means something only while nothing else has been opened since.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Collects ERROR messages.
class ErrorLog : public base_logging::LogListener {
 public:
  // Collecting starts here and ends in the destructor, so a test must create the log before the
  // step whose message it expects.
  ErrorLog() { base_logging::AddLogListener(this); }
  ~ErrorLog() override { base_logging::RemoveLogListener(this); }
  void Deliver(const base_logging::LogRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (record.severity == base_logging::ERROR) {
      lines_.push_back(std::string(record.base_name) + ": " + std::string(record.text));
    }
  }
  // Deliver stores the line before it returns, so there is never anything left to wait for.
  void WaitUntilDelivered() override {}
  std::vector<std::string> lines() {
    // Returns a copy made under the lock, so the caller can look through it while Deliver adds
    // more.
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class BufferAllocatorIonTest : public ::testing::Test {
 protected:
  void SetUp() override { Install(platform::DefaultIonHeaps()); }
  void TearDown() override { platform::UnregisterDevice(platform::kIonDevicePath); }

  // Registers a fresh simulated device. A test may call it again to swap the heaps, but an
  // allocator made earlier still holds a descriptor of the former device.
  void Install(std::vector<platform::IonHeap> heaps) {
    platform::RegisterDevice(platform::kIonDevicePath,
                             std::make_shared<platform::SimulatedIon>(kInterface, std::move(heaps)));
  }
};

TEST_F(BufferAllocatorIonTest, EachBufferHoldsOneDescriptorItsTag) {
  std::unique_ptr<BufferAllocatorIon> allocator = BufferAllocatorIon::Create();
  ASSERT_NE(allocator, nullptr);
  // Counted after Create, so the allocator's own descriptor is part of the base and the
  // differences below come from buffers alone.
  const int before = OpenDescriptorCount();

  std::unique_ptr<Buffer> buffer = allocator->Allocate(10000, 4096);
  ASSERT_NE(buffer, nullptr);
  // Allocate briefly holds two descriptors, ION's and the hardware buffer's duplicate; one more
  // than before shows that the first was closed.
  EXPECT_EQ(OpenDescriptorCount(), before + 1);
  HardwareBuffer* hardware = buffer->GetHardwareBuffer();
  ASSERT_NE(hardware, nullptr);
  EXPECT_TRUE(hardware->IsIonBuffer());
  EXPECT_EQ(buffer->GetId(), hardware->GetIonFd());
  EXPECT_EQ(hardware->GetSize(), 10000u);
  EXPECT_EQ(hardware->GetOffset(), 0u);

  platform::IonBufferInfo info;
  ASSERT_TRUE(platform::GetSimulatedIonBufferInfo(hardware->GetIonFd(), &info));
  // The mask 1 << 2 has only bit 2 set, so the memory can come from no heap but id 2.
  EXPECT_EQ(info.heap_id, 2u);
  EXPECT_EQ(info.flags, BufferAllocatorIon::kFlags);
  // ION may round the size up, for instance to whole pages, while the hardware buffer above
  // reports the 10000 bytes asked for.
  EXPECT_GE(info.size, 10000u);

  std::unique_ptr<Buffer> second = allocator->Allocate(4096, 4096);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(OpenDescriptorCount(), before + 2);
  EXPECT_NE(second->GetId(), buffer->GetId());

  // The number is kept because the buffer that knows it is gone when it is checked.
  const int fd = buffer->GetId();
  buffer.reset();
  EXPECT_FALSE(IsOpen(fd));
  second.reset();
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(BufferAllocatorIonTest, BuffersStayUsableAfterTheAllocatorIsGone) {
  // Counted before Create this time, so the final comparison covers the allocator's descriptor as
  // well as the buffer's.
  const int before = OpenDescriptorCount();
  std::unique_ptr<BufferAllocatorIon> allocator = BufferAllocatorIon::Create();
  ASSERT_NE(allocator, nullptr);
  std::unique_ptr<Buffer> buffer = allocator->Allocate(8192, 4096);
  ASSERT_NE(buffer, nullptr);
  const int ion_fd = allocator->ion_fd();
  allocator.reset();
  EXPECT_FALSE(IsOpen(ion_fd));

  const int fd = buffer->GetId();
  ASSERT_TRUE(IsOpen(fd));
  void* memory = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(memory, MAP_FAILED);
  memset(memory, 0x5a, 8192);
  // A second mapping of the same descriptor sees the same memory.
  void* again = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(again, MAP_FAILED);
  // The last byte written through the first mapping is read through the second, so the full 8192
  // bytes are shared memory.
  EXPECT_EQ(static_cast<unsigned char*>(again)[8191], 0x5a);
  munmap(again, 8192);
  munmap(memory, 8192);

  buffer.reset();
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(BufferAllocatorIonTest, RefusedAllocationLeavesNoDescriptor) {
  ErrorLog log;
  {
    // A size ION cannot serve.
    std::unique_ptr<BufferAllocatorIon> allocator = BufferAllocatorIon::Create();
    ASSERT_NE(allocator, nullptr);
    const int before = OpenDescriptorCount();
    EXPECT_EQ(allocator->Allocate(0, 4096), nullptr);
    EXPECT_THAT(log.lines(), ::testing::Contains(
                                 "buffer_allocator_ion_impl.cc: AllocateBuffer failed: "
                                 "ion_alloc_fd failed: Invalid argument"));
    EXPECT_EQ(OpenDescriptorCount(), before);
  }

  // A kernel without heap 2.
  std::vector<platform::IonHeap> heaps = platform::DefaultIonHeaps();
  // Erases by position, so this relies on the default list having heap id 2 at index 2. The
  // allocator still asks for that heap alone, and ION answers ENODEV.
  heaps.erase(heaps.begin() + 2);
  Install(heaps);
  // A new allocator is needed, because opening the node again is what reaches the device just
  // installed.
  std::unique_ptr<BufferAllocatorIon> allocator = BufferAllocatorIon::Create();
  ASSERT_NE(allocator, nullptr);
  const int before = OpenDescriptorCount();
  EXPECT_EQ(allocator->Allocate(4096, 4096), nullptr);
  EXPECT_THAT(log.lines(), ::testing::Contains(
                               "buffer_allocator_ion_impl.cc: AllocateBuffer failed: ion_alloc_fd "
                               "failed: No such device"));
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// The lowest descriptor number that is free.
int LowestFreeDescriptor() {
  // The kernel hands out the lowest free number first, so this is the one the next open will get.
  for (int fd = 0;; ++fd) {
    if (!IsOpen(fd)) return fd;
  }
}

TEST_F(BufferAllocatorIonTest, FailedWrappingClosesTheAllocatedDescriptor) {
  if (ION_TEST_LEGACY) {
    GTEST_SKIP() << "the legacy interface frees a descriptor before the wrapping needs one";
  }
  SKIP_UNDER_ADDRESS_SANITIZER("its runtime needs free descriptors for its own checks");
  std::unique_ptr<BufferAllocatorIon> allocator = BufferAllocatorIon::Create();
  ASSERT_NE(allocator, nullptr);
  const int before = OpenDescriptorCount();
  ErrorLog log;
  // Room for exactly one more descriptor: the allocation gets it, the hardware buffer's duplicate
  // does not.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  // The limit is one above the highest number allowed. If 7 is the lowest free number, a limit of
  // 8 admits descriptor 7 and then nothing, since all numbers below it are in use.
  tight.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor() + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::unique_ptr<Buffer> buffer = allocator->Allocate(4096, 4096);
  // Restored before the results are checked, because OpenDescriptorCount itself needs a free
  // descriptor to read its folder.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_THAT(log.lines(),
              ::testing::Contains("buffer_allocator_ion_impl.cc: AllocateBuffer failed: "
                                  "HardwareBuffer::Create() failed"));
  // The allocation had succeeded, so an equal count shows that its descriptor was closed on the
  // failure path.
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// A node that refuses every open.
class RefusingDevice : public platform::SimulatedDevice {
 public:
  std::unique_ptr<platform::DeviceFile> Open(int) override {
    // The ION library reports the negated errno, which is where the -13 in the expected message
    // comes from.
    errno = EACCES;
    return nullptr;
  }
};

TEST_F(BufferAllocatorIonTest, NoAllocatorWithoutTheDevice) {
  platform::RegisterDevice(platform::kIonDevicePath, std::make_shared<RefusingDevice>());
  ErrorLog log;
  EXPECT_EQ(BufferAllocatorIon::Create(), nullptr);
  EXPECT_THAT(log.lines(), ::testing::Contains("ion.cc: open /dev/ion failed; error = -13"));
}

TEST_F(BufferAllocatorIonTest, FailedCloseIsLoggedByTheDestructor) {
  std::unique_ptr<BufferAllocatorIon> allocator = BufferAllocatorIon::Create();
  ASSERT_NE(allocator, nullptr);
  // The allocator keeps the stale number, and closing it again fails with EBADF. Nothing may open
  // a descriptor between here and the reset, or it could receive that number and be closed
  // instead.
  ASSERT_EQ(platform::Close(allocator->ion_fd()), 0);  // closed behind the allocator's back
  ErrorLog log;
  allocator.reset();
  EXPECT_THAT(log.lines(), ::testing::Contains(
                               "buffer_allocator_ion_impl.cc: BufferAllocatorIon destructor "
                               "failed: ion_close failed: Bad file descriptor"));
}

}  // namespace
}  // namespace oskel
