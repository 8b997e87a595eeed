#include "platform/device_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SimulatedDevice>> devices;
  // Open files of simulated devices, by the descriptor handed out. Shared so that an operation in
  // flight keeps its file alive while another thread closes the descriptor.
  std::map<int, std::shared_ptr<DeviceFile>> files;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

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
    if (errno == 0) errno = ENODEV;
    return -1;
  }
  int fd = file->TakeDescriptor();
  if (fd < 0) fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.files[fd] = std::move(file);
  return fd;
}

int Close(int fd) {
  std::shared_ptr<DeviceFile> file;
  {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.files.find(fd);
    if (it != registry.files.end()) {
      file = std::move(it->second);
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
  std::shared_ptr<DeviceFile> file = (flags & MAP_ANONYMOUS) ? nullptr : FindFile(fd);
  if (file == nullptr) return ::mmap(address, length, protection, flags, fd, offset);
  return file->Mmap(address, length, protection, flags, offset);
}

int Munmap(void* address, size_t length) { return ::munmap(address, length); }

int Access(const char* path, int mode) {
  if (FindDevice(path) != nullptr) return 0;
  return ::access(path, mode);
}

int Stat(const char* path, struct stat* result) {
  std::shared_ptr<SimulatedDevice> device = FindDevice(path);
  if (device == nullptr) return ::stat(path, result);
  *result = {};
  result->st_mode = device->Mode();
  result->st_nlink = 1;
  return 0;
}

bool IsSimulatedDescriptor(int fd) { return FindFile(fd) != nullptr; }

}  // namespace platform
