// Device-file seam: the one place through which the link, ION, the IPU hardware abstraction, the
// memory clock, the memory checker and the fingerprint service reach their device nodes and sysfs
// attributes.
//
// A simulated device claims a path; opening that path then gives a real file descriptor number
// (so descriptors stay unique and can be closed, polled or passed as usual) whose operations go to
// the device. Every path no device has claimed, and every descriptor no device gave out, goes
// straight to the real system calls. The functions have the system calls' conventions: -1 with
// errno set on failure (MAP_FAILED for Mmap).
//
// A simulated file can also be read, written and polled. Its change notification (a sysfs
// attribute's priority and error events) travels over an internal descriptor of the file's own (an
// eventfd), so one Poll call waits on simulated files and real descriptors together.
#ifndef PLATFORM_DEVICE_FILES_H_
#define PLATFORM_DEVICE_FILES_H_

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace platform {

// One open file of a simulated device.
class DeviceFile {
 public:
  virtual ~DeviceFile();
  // Returns the request's result (>= 0) or -1 with errno set.
  virtual int Ioctl(unsigned long request, void* arg) = 0;
  // Maps `length` bytes at `offset`; the default refuses with ENODEV.
  virtual void* Mmap(void* address, size_t length, int protection, int flags, off_t offset);
  // Read and write at the file's own position; the defaults refuse with EINVAL.
  virtual ssize_t Read(void* buffer, size_t length);
  virtual ssize_t Write(const void* buffer, size_t length);
  // A descriptor (owned by the file) that is readable while the file has a change to report; Poll
  // then reports POLLPRI and POLLERR for the file. -1: the file never reports a change.
  virtual int EventDescriptor() { return -1; }
  // A descriptor of the device's own to hand out for this open file (the seam then owns and closes
  // it), or -1 to let the seam make a placeholder descriptor.
  virtual int TakeDescriptor() { return -1; }
};

// A simulated device node.
class SimulatedDevice {
 public:
  virtual ~SimulatedDevice();
  // Opens the node; returns null with errno set when the open is refused.
  virtual std::unique_ptr<DeviceFile> Open(int flags) = 0;
  // What stat reports for the node: a character device by default.
  virtual mode_t Mode() const { return S_IFCHR | 0666; }
};

// Claims `path` for `device` (replacing an earlier claim). Opens made before stay with their device.
void RegisterDevice(const std::string& path, std::shared_ptr<SimulatedDevice> device);
void UnregisterDevice(const std::string& path);
// The device that has claimed `path`, or null.
std::shared_ptr<SimulatedDevice> FindDevice(const std::string& path);

int Open(const char* path, int flags, mode_t mode = 0);
// Opens `path` relative to the directory descriptor `dirfd` (or AT_FDCWD); the path it names goes
// to the device that has claimed it (as the canonical path of the directory plus `path`).
int OpenAt(int dirfd, const char* path, int flags, mode_t mode = 0);
ssize_t Read(int fd, void* buffer, size_t length);
ssize_t Write(int fd, const void* buffer, size_t length);
// poll(2) over real and simulated descriptors. A simulated file reports POLLIN and POLLOUT (when
// asked) at once, as sysfs does, and POLLPRI and POLLERR while its event descriptor is readable.
int Poll(struct pollfd* fds, nfds_t count, int timeout_ms);
int Close(int fd);
int Ioctl(int fd, unsigned long request, void* arg);
void* Mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
int Munmap(void* address, size_t length);
int Access(const char* path, int mode);
int Stat(const char* path, struct stat* result);
// True when `fd` was given out by a simulated device and is still open.
bool IsSimulatedDescriptor(int fd);

}  // namespace platform

#endif  // PLATFORM_DEVICE_FILES_H_
