// The kernel's user-level input device ("/dev/uinput") behind the device-file seam.
//
// An open file speaks the legacy set-up: UI_SET_EVBIT and UI_SET_KEYBIT register event types and
// keys, one write of the legacy device description (struct uinput_user_dev) names the device, and
// UI_DEV_CREATE creates it. A file creates one device: a second UI_DEV_CREATE, or a description
// written after it, is refused with EINVAL, and UI_DEV_CREATE before a description with EINVAL, as
// the kernel does. Once created, writes must be whole input events; each one is decoded into the
// record tests read. UI_DEV_DESTROY (or closing the file) removes the device.
#ifndef PLATFORM_UINPUT_SIMULATED_UINPUT_H_
#define PLATFORM_UINPUT_SIMULATED_UINPUT_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/device_files.h"

namespace platform {

inline constexpr char kUinputDevicePath[] = "/dev/uinput";
// The record file's name in a run directory, for processes that read another one's devices.
inline constexpr char kUinputRecordName[] = "uinput_events.txt";

// One decoded input event.
struct UinputEvent {
  int64_t seconds = 0;
  int64_t microseconds = 0;
  uint16_t type = 0;
  uint16_t code = 0;
  int32_t value = 0;
  bool operator==(const UinputEvent& other) const {
    return seconds == other.seconds && microseconds == other.microseconds && type == other.type &&
           code == other.code && value == other.value;
  }
};

// A device as its file set it up.
struct UinputDeviceRecord {
  std::string name;
  uint16_t bus_type = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t version = 0;
  bool description_all_zero_else = true;  // every other byte of the description was zero
  std::set<int> event_types;
  std::vector<int> keys;  // in the order registered
  bool created = false;
  bool destroyed = false;
  std::vector<UinputEvent> events;
};

class SimulatedUinput : public SimulatedDevice {
 public:
  SimulatedUinput();
  ~SimulatedUinput() override;

  std::unique_ptr<DeviceFile> Open(int flags) override;

  // Every device any file set up, in the order the files were opened.
  std::vector<UinputDeviceRecord> Devices() const;
  // Devices created and not yet destroyed.
  int LiveDevices() const;
  int OpenFiles() const;

  // Fault injection: opens fail with `error` (0: succeed); the next ioctl of `request` fails
  // with `error`; writes fail with `error` after `writes_left` more succeed.
  void FailOpen(int error);
  void FailIoctl(unsigned long request, int error);
  void FailWrites(int error, int writes_left = 0);

  // Also appends every device change to the file `path`, one line each, so that other processes
  // read what was sent: "create <name>", "event <name> <type> <code> <value>", "destroy <name>".
  // A file that cannot be written loses the line.
  void RecordTo(const std::string& path);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform

#endif  // PLATFORM_UINPUT_SIMULATED_UINPUT_H_
