#include "platform/device_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "gtest/gtest.h"

namespace platform {
namespace {

// A device whose files count their requests and map one memfd-backed page.
class CountingDevice : public SimulatedDevice {
 public:
  class File : public DeviceFile {
   public:
    explicit File(CountingDevice* device) : device_(device) { ++device_->open_files; }
    ~File() override { --device_->open_files; }
    int Ioctl(unsigned long request, void* arg) override {
      if (request == 99) {
        errno = ENOTTY;
        return -1;
      }
      *static_cast<unsigned long*>(arg) = request * 2;
      return 7;
    }
    void* Mmap(void* address, size_t length, int protection, int flags, off_t offset) override {
      int memfd = static_cast<int>(syscall(SYS_memfd_create, "counting", 0));
      if (memfd < 0 || ftruncate(memfd, static_cast<off_t>(length + offset)) != 0) return MAP_FAILED;
      void* result = ::mmap(address, length, protection, flags, memfd, offset);
      ::close(memfd);
      return result;
    }

   private:
    CountingDevice* device_;
  };

  std::unique_ptr<DeviceFile> Open(int flags) override {
    if (flags & O_EXCL) {
      errno = EBUSY;
      return nullptr;
    }
    return std::make_unique<File>(this);
  }
  int open_files = 0;
};

TEST(DeviceFilesTest, ClaimedPathsGoToTheDeviceOthersToTheSystem) {
  auto device = std::make_shared<CountingDevice>();
  RegisterDevice("/dev/counting", device);

  struct stat st;
  ASSERT_EQ(Stat("/dev/counting", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(Access("/dev/counting", R_OK | W_OK), 0);

  const int fd = Open("/dev/counting", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(IsSimulatedDescriptor(fd));
  EXPECT_EQ(device->open_files, 1);
  unsigned long value = 0;
  EXPECT_EQ(Ioctl(fd, 21, &value), 7);
  EXPECT_EQ(value, 42u);
  errno = 0;
  EXPECT_EQ(Ioctl(fd, 99, &value), -1);
  EXPECT_EQ(errno, ENOTTY);

  void* page = Mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(page, MAP_FAILED);
  memset(page, 0x5a, 4096);
  EXPECT_EQ(Munmap(page, 4096), 0);

  errno = 0;
  EXPECT_EQ(Open("/dev/counting", O_RDWR | O_EXCL), -1);
  EXPECT_EQ(errno, EBUSY);

  EXPECT_EQ(Close(fd), 0);
  EXPECT_EQ(device->open_files, 0);
  EXPECT_FALSE(IsSimulatedDescriptor(fd));

  UnregisterDevice("/dev/counting");
  errno = 0;
  EXPECT_EQ(Open("/dev/counting", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Access("/dev/counting", F_OK), -1);
}

TEST(DeviceFilesTest, UnclaimedDescriptorsUseTheRealCalls) {
  const int fd = Open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(IsSimulatedDescriptor(fd));
  int value = 0;
  errno = 0;
  EXPECT_EQ(Ioctl(fd, FIONREAD, &value), -1);  // /dev/null answers no queue-size request
  EXPECT_EQ(Close(fd), 0);
  EXPECT_EQ(Close(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(DeviceFilesTest, CloseWhileAnotherThreadUsesTheFile) {
  auto device = std::make_shared<CountingDevice>();
  RegisterDevice("/dev/busy", device);
  const int fd = Open("/dev/busy", O_RDWR);
  ASSERT_GE(fd, 0);
  std::thread user([fd] {
    unsigned long value;
    for (int i = 0; i < 1000; ++i) {
      if (Ioctl(fd, 1, &value) != 7) break;
    }
  });
  Close(fd);
  user.join();
  EXPECT_EQ(device->open_files, 0);
  UnregisterDevice("/dev/busy");
}

}  // namespace
}  // namespace platform
