#include "platform/fingerprint_sensor/simulated_fingerprint_sensor.h"

#include <errno.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "platform/device_files.h"
#include "platform/path_root.h"

namespace platform {

struct SimulatedFingerprintSensor::State {
  mutable std::mutex mutex;
  std::string modalias = kFingerprintModalias;
  int level = 0;
  uint32_t print = 0;
  uint32_t gesture = 0;
  int rearms = 0;
  int irq_reads = 0;
  std::vector<std::string> wakeup_writes;
  int wakeup_error = 0;
  std::set<int> irq_events;  // event descriptors of the open "irq" files
};

namespace {

using State = SimulatedFingerprintSensor::State;

void Notify(int event) {
  const uint64_t one = 1;
  (void)!::write(event, &one, sizeof(one));
}

// One open attribute: reads go from the file's own position through the text of the moment.
class AttributeFile : public DeviceFile {
 public:
  enum class Kind { kModalias, kIrq, kWakeup };
  AttributeFile(std::shared_ptr<State> state, Kind kind) : state_(std::move(state)), kind_(kind) {
    if (kind_ == Kind::kIrq) {
      event_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->irq_events.insert(event_);
    }
  }
  ~AttributeFile() override {
    if (event_ >= 0) {
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->irq_events.erase(event_);
      }
      ::close(event_);
    }
  }
  bool ok() const { return kind_ != Kind::kIrq || event_ >= 0; }

  int Ioctl(unsigned long, void*) override {
    errno = ENOTTY;
    return -1;
  }

  ssize_t Read(void* buffer, size_t length) override {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      switch (kind_) {
        case Kind::kModalias:
          text = state_->modalias;
          break;
        case Kind::kIrq:
          text = state_->level ? "1\n" : "0\n";
          if (position_ == 0) {  // reading the attribute takes its pending change
            ++state_->irq_reads;
            uint64_t drained;
            (void)!::read(event_, &drained, sizeof(drained));
          }
          break;
        case Kind::kWakeup:
          text = state_->wakeup_writes.empty() ? "disable\n" : state_->wakeup_writes.back();
          break;
      }
    }
    if (position_ >= text.size()) return 0;
    const size_t n = std::min(length, text.size() - position_);
    memcpy(buffer, text.data() + position_, n);
    position_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t Write(const void* buffer, size_t length) override {
    const std::string text(static_cast<const char*>(buffer), length);
    std::lock_guard<std::mutex> lock(state_->mutex);
    switch (kind_) {
      case Kind::kModalias:
        errno = EACCES;
        return -1;
      case Kind::kIrq:
        if (text != "1" && text != "1\n") {
          errno = EINVAL;
          return -1;
        }
        ++state_->rearms;
        return static_cast<ssize_t>(length);
      case Kind::kWakeup:
        if (state_->wakeup_error != 0) {
          errno = state_->wakeup_error;
          return -1;
        }
        state_->wakeup_writes.push_back(text);
        return static_cast<ssize_t>(length);
    }
    return -1;
  }

  int EventDescriptor() override { return event_; }

 private:
  std::shared_ptr<State> state_;
  Kind kind_;
  int event_ = -1;
  size_t position_ = 0;
};

class Attribute : public SimulatedDevice {
 public:
  Attribute(std::shared_ptr<State> state, AttributeFile::Kind kind) : state_(std::move(state)), kind_(kind) {}
  std::unique_ptr<DeviceFile> Open(int) override {
    auto file = std::make_unique<AttributeFile>(state_, kind_);
    if (!file->ok()) return nullptr;
    return file;
  }
  mode_t Mode() const override { return S_IFREG | 0644; }

 private:
  std::shared_ptr<State> state_;
  AttributeFile::Kind kind_;
};

}  // namespace

SimulatedFingerprintSensor::SimulatedFingerprintSensor() : state_(std::make_shared<State>()) {
  const std::string directory = PathUnderRoot(kFingerprintDeviceDirectory);
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  directories_.push_back(directory);
  const std::string canonical = std::filesystem::weakly_canonical(directory, error).string();
  if (!error && canonical != directory) directories_.push_back(canonical);
  for (const char* attribute : {"modalias", "irq", "wakeup_enable"}) Claim(attribute, true);
}

SimulatedFingerprintSensor::~SimulatedFingerprintSensor() {
  for (const char* attribute : {"modalias", "irq", "wakeup_enable"}) Claim(attribute, false);
}

void SimulatedFingerprintSensor::Claim(const std::string& attribute, bool claim) {
  AttributeFile::Kind kind = AttributeFile::Kind::kModalias;
  if (attribute == "irq") kind = AttributeFile::Kind::kIrq;
  if (attribute == "wakeup_enable") kind = AttributeFile::Kind::kWakeup;
  for (const std::string& directory : directories_) {
    const std::string path = directory + "/" + attribute;
    if (claim) {
      RegisterDevice(path, std::make_shared<Attribute>(state_, kind));
    } else {
      UnregisterDevice(path);
    }
  }
}

std::string SimulatedFingerprintSensor::Directory() const { return directories_.front(); }

void SimulatedFingerprintSensor::SetModalias(const std::string& text) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->modalias = text;
}

void SimulatedFingerprintSensor::SetModaliasPresent(bool present) { Claim("modalias", present); }

void SimulatedFingerprintSensor::SetLevel(int level) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  level = level != 0;
  if (level == state_->level) return;
  state_->level = level;
  for (int event : state_->irq_events) Notify(event);
}

void SimulatedFingerprintSensor::PlaceFinger(uint32_t print) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->print = print;
  }
  SetLevel(1);
}

void SimulatedFingerprintSensor::Swipe(uint32_t gesture) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->gesture = gesture;
  }
  SetLevel(1);
}

uint32_t SimulatedFingerprintSensor::TakeGesture() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return std::exchange(state_->gesture, 0u);
}

uint32_t SimulatedFingerprintSensor::Print() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->print;
}

int SimulatedFingerprintSensor::Level() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->level;
}

int SimulatedFingerprintSensor::IrqReads() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->irq_reads;
}

int SimulatedFingerprintSensor::RearmCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->rearms;
}

int SimulatedFingerprintSensor::OpenIrqFiles() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<int>(state_->irq_events.size());
}

std::vector<std::string> SimulatedFingerprintSensor::WakeupWrites() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->wakeup_writes;
}

void SimulatedFingerprintSensor::FailWakeupWrites(int error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->wakeup_error = error;
}

}  // namespace platform
