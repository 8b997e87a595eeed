// The fingerprint device's lookup reads the "modalias" attribute, whose bytes are the driver's: any
// bytes from the simulated driver's attribute or from a plain file in a device folder. The device is
// found exactly when the alias text (its first 31 bytes, up to a NUL) names the sensor, and then the
// path is the device folder; the interrupt handle opens only on a found device.
// Input: one byte choosing the simulated driver or a plain file, then the attribute's bytes.
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/android_log_sink.h"
#include "fuzz/fuzz_support.h"
#include "platform/fingerprint_sensor/simulated_fingerprint_sensor.h"
#include "platform/path_root.h"
#include "security/fingerprint/ridgel_sysfs.h"

namespace {

constexpr char kPlainDevice[] = "/sys/bus/platform/devices/plain_device";

struct World {
  std::string root;
  std::unique_ptr<platform::SimulatedFingerprintSensor> sensor;
};

World& TheWorld() {
  static World* world = [] {
    fuzz_support::DropAndroidLog();
    auto* w = new World;
    w->root = fuzz_support::MakeTempFolder("ridgel_sysfs_fuzzer");
    setenv(platform::kPathRootVariable, w->root.c_str(), 1);
    w->sensor = std::make_unique<platform::SimulatedFingerprintSensor>();
    std::filesystem::create_directories(w->root + kPlainDevice);
    return w;
  }();
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  if (size < 1) return 0;
  const bool plain = data[0] & 1;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* directory = kRidgelSysfsDevice;
  if (plain) {
    directory = kPlainDevice;
    FILE* file = fopen((w.root + kPlainDevice + "/modalias").c_str(), "wb");
    if (file == nullptr || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || fclose(file) != 0) {
      abort();
    }
  } else {
    w.sensor->SetModalias(bytes);
  }

  const std::string alias = bytes.substr(0, 31).c_str();
  const bool names_sensor = alias.find(kRidgelModaliasPattern) != std::string::npos;
  char path[kRidgelSysfsPathMax];
  memset(path, 0x7f, sizeof(path));
  const int found = ridgel_sysfs_path_by_attr(kRidgelModaliasAttr, kRidgelModaliasPattern, directory, path,
                                              sizeof(path));
  if (found != (names_sensor ? 1 : 0)) __builtin_trap();
  if (found && std::string(path) != w.root + directory + "/") __builtin_trap();

  if (!plain) {
    ridgel_irq* irq = ridgel_irq_init();
    if ((irq != nullptr) != names_sensor) __builtin_trap();
    ridgel_irq_release(irq);
  }
  return 0;
}
