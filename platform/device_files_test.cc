#include "platform/device_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "gtest/gtest.h"

#include "platform/temp_folder.h"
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

// A text attribute whose files signal a change over an eventfd of their own.
class TextDevice : public SimulatedDevice {
 public:
  class File : public DeviceFile {
   public:
    explicit File(TextDevice* device) : device_(device), event_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~File() override { ::close(event_); }
    int Ioctl(unsigned long, void*) override {
      errno = ENOTTY;
      return -1;
    }
    ssize_t Read(void* buffer, size_t length) override {
      uint64_t drained;
      (void)!::read(event_, &drained, sizeof(drained));
      const size_t n = std::min(length, device_->text.size());
      memcpy(buffer, device_->text.data(), n);
      return static_cast<ssize_t>(n);
    }
    ssize_t Write(const void* buffer, size_t length) override {
      device_->text.assign(static_cast<const char*>(buffer), length);
      return static_cast<ssize_t>(length);
    }
    int EventDescriptor() override { return event_; }
    void Signal() {
      const uint64_t one = 1;
      (void)!::write(event_, &one, sizeof(one));
    }

   private:
    TextDevice* device_;
    int event_;
  };
  std::unique_ptr<DeviceFile> Open(int) override {
    auto file = std::make_unique<File>(this);
    last = file.get();
    return file;
  }
  std::string text = "0";
  File* last = nullptr;
};

TEST(DeviceFilesTest, SimulatedAttributesAreOpenedRelativeToADirectoryReadWrittenAndPolled) {
  std::string folder_path = platform_testing::TempPath("device_files_test.XXXXXX");
  char* folder = folder_path.data();
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string canonical = std::filesystem::canonical(folder).string();
  auto device = std::make_shared<TextDevice>();
  RegisterDevice(canonical + "/level", device);
  const int dir = Open(folder, O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  const int fd = OpenAt(dir, "level", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(IsSimulatedDescriptor(fd));
  EXPECT_EQ(Write(fd, "1", 1), 1);
  char c = 0;
  EXPECT_EQ(Read(fd, &c, 1), 1);
  EXPECT_EQ(c, '1');

  // A real pipe and the attribute in one poll: nothing pending times out, a change reports
  // priority and error events on the attribute only, and pipe input is reported as usual.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct pollfd entries[2] = {{fd, POLLPRI | POLLERR, 0}, {pipe_fds[0], POLLIN, 0}};
  EXPECT_EQ(Poll(entries, 2, 10), 0);
  std::thread signaller([&] { device->last->Signal(); });
  EXPECT_EQ(Poll(entries, 2, 5000), 1);
  signaller.join();
  EXPECT_EQ(entries[0].revents, POLLPRI | POLLERR);
  EXPECT_EQ(entries[0].fd, fd);
  EXPECT_EQ(entries[1].revents, 0);
  EXPECT_EQ(Read(fd, &c, 1), 1);  // the read takes the change
  EXPECT_EQ(Poll(entries, 2, 0), 0);
  ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
  EXPECT_EQ(Poll(entries, 2, 5000), 1);
  EXPECT_EQ(entries[0].revents, 0);
  EXPECT_EQ(entries[1].revents, POLLIN);
  // Asking a simulated file for input is answered at once, as sysfs does.
  struct pollfd readable = {fd, POLLIN, 0};
  EXPECT_EQ(Poll(&readable, 1, -1), 1);
  EXPECT_EQ(readable.revents, POLLIN);

  // Unclaimed names under the directory go to the system.
  const int real = OpenAt(dir, "plain", O_CREAT | O_RDWR, 0600);
  ASSERT_GE(real, 0);
  EXPECT_FALSE(IsSimulatedDescriptor(real));
  EXPECT_EQ(Write(real, "abc", 3), 3);
  Close(real);
  Close(fd);
  Close(dir);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  UnregisterDevice(canonical + "/level");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace platform
