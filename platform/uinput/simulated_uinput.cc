/*
 * Plays the uinput device in memory and keeps a record of what is sent to it. Each Open() appends
 * one device record to a shared State and returns a file that finds its record by index; ioctls
 * and writes on that file fill the record in, and the query methods read it back. A file moves
 * from description to creation, then events, then destruction, and cannot go back. Injected faults
 * are looked at before the device is touched, so a faulted call leaves its record unchanged. One
 * mutex guards all of it.
 */
#include "platform/uinput/simulated_uinput.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

namespace platform {

// Held by shared_ptr from the simulator and from each open file, so a file can still be written
// and closed after the simulator is gone.
struct SimulatedUinput::State {
  mutable std::mutex mutex;
  std::vector<UinputDeviceRecord> devices;
  int open_files = 0;
  int open_error = 0;
  std::map<unsigned long, int> ioctl_errors;
  int write_error = 0;
  // Counts down only while write_error is non-zero.
  int writes_left = 0;
  std::string record_path;

  // With the mutex held.
  void Record(const std::string& line) const {
    if (record_path.empty()) return;
    // Opened anew for each line, so a new path from RecordTo() counts from the next line on, and
    // O_APPEND puts each line at the file's current end.
    const int fd = ::open(record_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
};

namespace {

class UinputFile : public DeviceFile {
 public:
  UinputFile(std::shared_ptr<SimulatedUinput::State> state, size_t index) : state_(std::move(state)), index_(index) {}
  ~UinputFile() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The index stays valid because records are never removed. The reference is good only under
    // the mutex, as an Open() in another thread may reallocate the vector.
    UinputDeviceRecord& device = state_->devices[index_];
    if (device.created && !device.destroyed) {
      device.destroyed = true;
      state_->Record("destroy " + device.name);
    }
    --state_->open_files;
  }

  int Ioctl(unsigned long request, void* arg) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A fault is used up by the call it fails, so a caller that retries the same request gets the
    // normal handling.
    auto fault = state_->ioctl_errors.find(request);
    if (fault != state_->ioctl_errors.end()) {
      errno = fault->second;
      state_->ioctl_errors.erase(fault);
      return -1;
    }
    UinputDeviceRecord& device = state_->devices[index_];
    const int value = static_cast<int>(reinterpret_cast<uintptr_t>(arg));
    switch (request) {
      case UI_SET_EVBIT:
        if (device.created) return Refuse(EINVAL);
        if (value < 0 || value > EV_MAX) return Refuse(EINVAL);
        device.event_types.insert(value);
        return 0;
      case UI_SET_KEYBIT:
        if (device.created) return Refuse(EINVAL);
        if (value < 0 || value > KEY_MAX) return Refuse(EINVAL);
        device.keys.push_back(value);
        return 0;
      case UI_DEV_CREATE:
        // `created` stays true after a destroy, so a file cannot create its device a second time.
        if (device.created || !described_) return Refuse(EINVAL);
        device.created = true;
        state_->Record("create " + device.name);
        return 0;
      case UI_DEV_DESTROY:
        if (!device.created || device.destroyed) return Refuse(EINVAL);
        device.destroyed = true;
        state_->Record("destroy " + device.name);
        return 0;
      default:
        return Refuse(EINVAL);
    }
  }

  ssize_t Write(const void* buffer, size_t length) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // After FailWrites(EIO, 2) two writes pass, taking writes_left from 2 to 0; the third and
    // later ones fail until the error is set to 0. A write refused below for its length still uses
    // one up.
    if (state_->write_error != 0) {
      if (state_->writes_left == 0) return Refuse(state_->write_error);
      --state_->writes_left;
    }
    UinputDeviceRecord& device = state_->devices[index_];
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    if (!device.created) {
      if (length != sizeof(uinput_user_dev)) return Refuse(EINVAL);
      uinput_user_dev description;
      memcpy(&description, bytes, sizeof(description));
      // The name may fill its whole array without a terminating zero, hence the bounded length.
      device.name.assign(description.name, strnlen(description.name, sizeof(description.name)));
      device.bus_type = description.id.bustype;
      device.vendor = description.id.vendor;
      device.product = description.id.product;
      device.version = description.id.version;
      // Blanks the two parts already recorded, so that one comparison with zero covers all the
      // remaining fields.
      uinput_user_dev rest = description;
      memset(rest.name, 0, sizeof(rest.name));
      rest.id = {};
      const uinput_user_dev zero = {};
      device.description_all_zero_else = memcmp(&rest, &zero, sizeof(rest)) == 0;
      described_ = true;
      return static_cast<ssize_t>(length);
    }
    // Checked before the loop, so a bad length records nothing: with 24-byte events, 48 bytes give
    // two events and 30 bytes none.
    if (device.destroyed || length < sizeof(input_event) || length % sizeof(input_event) != 0) return Refuse(EINVAL);
    for (size_t offset = 0; offset < length; offset += sizeof(input_event)) {
      input_event event;
      memcpy(&event, bytes + offset, sizeof(event));
      device.events.push_back({static_cast<int64_t>(event.input_event_sec), static_cast<int64_t>(event.input_event_usec),
                               event.type, event.code, event.value});
      state_->Record("event " + device.name + " " + std::to_string(event.type) + " " + std::to_string(event.code) +
                     " " + std::to_string(event.value));
    }
    return static_cast<ssize_t>(length);
  }

 private:
  static int Refuse(int error) {
    errno = error;
    return -1;
  }

  std::shared_ptr<SimulatedUinput::State> state_;
  size_t index_;
  bool described_ = false;
};

}  // namespace

SimulatedUinput::SimulatedUinput() : state_(std::make_shared<State>()) {}
SimulatedUinput::~SimulatedUinput() = default;

std::unique_ptr<DeviceFile> SimulatedUinput::Open(int flags) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->open_error != 0) {
    errno = state_->open_error;
    return nullptr;
  }
  if ((flags & O_ACCMODE) == O_RDONLY) {
    errno = EACCES;
    return nullptr;
  }
  // The record exists from the open on, so Devices() also lists files that never created a device.
  state_->devices.emplace_back();
  ++state_->open_files;
  return std::make_unique<UinputFile>(state_, state_->devices.size() - 1);
}

std::vector<UinputDeviceRecord> SimulatedUinput::Devices() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->devices;
}

int SimulatedUinput::LiveDevices() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  int live = 0;
  for (const UinputDeviceRecord& device : state_->devices) live += device.created && !device.destroyed;
  return live;
}

int SimulatedUinput::OpenFiles() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->open_files;
}

void SimulatedUinput::FailOpen(int error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->open_error = error;
}

void SimulatedUinput::FailIoctl(unsigned long request, int error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->ioctl_errors[request] = error;
}

void SimulatedUinput::FailWrites(int error, int writes_left) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->write_error = error;
  state_->writes_left = writes_left;
}

void SimulatedUinput::RecordTo(const std::string& path) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->record_path = path;
}

}  // namespace platform
