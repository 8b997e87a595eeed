/*
 * Routes file calls either to simulated devices or to the real system calls. Open looks the path
 * up among the claimed ones and, on a match, stores the device's file object under a real
 * descriptor number. Later calls look that number up and fall through to the kernel when it has no
 * entry. Both tables sit in one registry behind one mutex, which is not held while a device opens,
 * reads, writes, maps or handles an ioctl.
 */
#include "platform/device_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SimulatedDevice>> devices;
  // Open files of simulated devices, by the descriptor handed out. Shared so that an operation in
  // flight keeps its file alive while another thread closes the descriptor.
  std::map<int, std::shared_ptr<DeviceFile>> files;
};

// Allocated once and never deleted, so calls made during static destruction still find a live
// registry.
Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Hands back a shared reference taken under the lock, so the caller can run a slow operation on
// the file without blocking other descriptors.
std::shared_ptr<DeviceFile> FindFile(int fd) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.files.find(fd);
  return it == registry.files.end() ? nullptr : it->second;
}

}  // namespace

DeviceFile::~DeviceFile() = default;

void* DeviceFile::Mmap(void*, size_t, int, int, off_t) {
  errno = ENODEV;
  return MAP_FAILED;
}

ssize_t DeviceFile::Read(void*, size_t) {
  errno = EINVAL;
  return -1;
}

ssize_t DeviceFile::Write(const void*, size_t) {
  errno = EINVAL;
  return -1;
}

SimulatedDevice::~SimulatedDevice() = default;

void RegisterDevice(const std::string& path, std::shared_ptr<SimulatedDevice> device) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.devices[path] = std::move(device);
}

void UnregisterDevice(const std::string& path) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.devices.erase(path);
}

std::shared_ptr<SimulatedDevice> FindDevice(const std::string& path) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.devices.find(path);
  return it == registry.devices.end() ? nullptr : it->second;
}

int Open(const char* path, int flags, mode_t mode) {
  std::shared_ptr<SimulatedDevice> device = FindDevice(path);
  if (device == nullptr) return ::open(path, flags, mode);
  std::unique_ptr<DeviceFile> file = device->Open(flags);
  if (file == nullptr) {
    // Fills in a reason when the refusal left errno at zero, so that -1 does not come with a
    // success code.
    if (errno == 0) errno = ENODEV;
    return -1;
  }
  int fd = file->TakeDescriptor();
  // The placeholder reserves a number in the kernel's own table, so no real open can be given the
  // same one while it stays open.
  if (fd < 0) fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.files[fd] = std::move(file);
  return fd;
}

int OpenAt(int dirfd, const char* path, int flags, mode_t mode) {
  if (path == nullptr || path[0] == '/' || dirfd == AT_FDCWD) return Open(path, flags, mode);
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", dirfd);
  char directory[PATH_MAX];
  // readlink adds no terminator, hence the explicit length below. With dirfd open on /sys/class
  // and path "a/b", the lookup key is "/sys/class/a/b"; the match is textual, so ".." in path is
  // not resolved.
  const ssize_t n = readlink(link, directory, sizeof(directory) - 1);
  if (n > 0) {
    const std::string full = std::string(directory, static_cast<size_t>(n)) + "/" + path;
    if (FindDevice(full) != nullptr) return Open(full.c_str(), flags, mode);
  }
  return ::openat(dirfd, path, flags, mode);
}

ssize_t Read(int fd, void* buffer, size_t length) {
  std::shared_ptr<DeviceFile> file = FindFile(fd);
  if (file == nullptr) return ::read(fd, buffer, length);
  return file->Read(buffer, length);
}

ssize_t Write(int fd, const void* buffer, size_t length) {
  std::shared_ptr<DeviceFile> file = FindFile(fd);
  if (file == nullptr) return ::write(fd, buffer, length);
  return file->Write(buffer, length);
}

int Poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  // Simulated entries are polled through their event descriptors; the files are held until the
  // poll is over so that a close on another thread cannot free an event descriptor in use.
  constexpr short kAlwaysReady = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
  std::vector<struct pollfd> real(fds, fds + count);
  std::vector<std::shared_ptr<DeviceFile>> files(count);
  bool ready_now = false;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].fd < 0) continue;
    files[i] = FindFile(fds[i].fd);
    if (files[i] == nullptr) continue;
    // Asking for POLLIN, say, is met at once, so the timeout drops to 0 and the real poll only
    // samples the other entries. An entry asking for POLLPRI alone leaves the caller's timeout in
    // force.
    if ((fds[i].events & kAlwaysReady) != 0) ready_now = true;
    // An event descriptor of -1 is ignored by poll, so such a file never ends the wait.
    real[i].fd = files[i]->EventDescriptor();
    real[i].events = POLLIN;
  }
  const int result = ::poll(real.data(), count, ready_now ? 0 : timeout_ms);
  if (result < 0) return result;
  // Counted afresh, because poll's own result misses simulated entries that are ready without a
  // change to report.
  int ready = 0;
  for (nfds_t i = 0; i < count; ++i) {
    if (files[i] == nullptr) {
      fds[i].revents = real[i].revents;
    } else {
      fds[i].revents = fds[i].events & kAlwaysReady;
      if ((real[i].revents & POLLIN) != 0) fds[i].revents |= POLLPRI | POLLERR;
    }
    if (fds[i].revents != 0) ++ready;
  }
  return ready;
}

int Close(int fd) {
  std::shared_ptr<DeviceFile> file;
  {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.files.find(fd);
    if (it != registry.files.end()) {
      file = std::move(it->second);
      // The entry must go before the descriptor is closed: afterwards another thread's Open could
      // receive the same number, and its new entry would be erased instead.
      registry.files.erase(it);
    }
  }
  // The device's file goes (once no operation holds it) before the number can be reused.
  file.reset();
  return ::close(fd);
}

int Ioctl(int fd, unsigned long request, void* arg) {
  std::shared_ptr<DeviceFile> file = FindFile(fd);
  if (file == nullptr) return ::ioctl(fd, request, arg);
  return file->Ioctl(request, arg);
}

void* Mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  // An anonymous mapping ignores fd, so it must not be routed to a device.
  std::shared_ptr<DeviceFile> file = (flags & MAP_ANONYMOUS) ? nullptr : FindFile(fd);
  if (file == nullptr) return ::mmap(address, length, protection, flags, fd, offset);
  return file->Mmap(address, length, protection, flags, offset);
}

// Goes straight to the kernel, so a device's Mmap has to return a mapping that munmap accepts.
int Munmap(void* address, size_t length) { return ::munmap(address, length); }

int Access(const char* path, int mode) {
  // A claimed path passes for every mode, whatever permission bits the device's Mode reports.
  if (FindDevice(path) != nullptr) return 0;
  return ::access(path, mode);
}

int Stat(const char* path, struct stat* result) {
  std::shared_ptr<SimulatedDevice> device = FindDevice(path);
  if (device == nullptr) return ::stat(path, result);
  *result = {};
  // Fields not set here, such as size and device number, read as zero.
  result->st_mode = device->Mode();
  result->st_nlink = 1;
  return 0;
}

bool IsSimulatedDescriptor(int fd) { return FindFile(fd) != nullptr; }

}  // namespace platform
