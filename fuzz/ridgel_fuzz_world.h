// What the fingerprint service's fuzz targets share: a private path root and property store, the
// simulated sensor with the finger down, ION with the application's heap, and the secure world in
// this process with an open command layer and sensor layer.
#ifndef FUZZ_RIDGEL_FUZZ_WORLD_H_
#define FUZZ_RIDGEL_FUZZ_WORLD_H_

#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/device_files.h"
#include "platform/fingerprint_sensor/simulated_fingerprint_sensor.h"
#include "platform/ion/simulated_ion.h"
#include "platform/path_root.h"
#include "platform/properties/properties.h"
#include "platform/trusted_app/secure_world.h"
#include "platform/trusted_app/simulated_fingerprint.h"
#include "security/fingerprint/ridgel_sensor.h"
#include "security/fingerprint/ridgel_tac.h"

namespace fuzz_support {

struct RidgelWorld {
  std::string folder;
  std::unique_ptr<platform::SimulatedFingerprintSensor> sensor;
  std::shared_ptr<platform::trusted_app::SecureWorld> secure;
  ridgel_tee* tee = nullptr;
  ridgel_sensor* sensor_layer = nullptr;
};

// A command of the application a fuzz input can script an answer for.
struct RidgelCommand {
  uint32_t group;
  uint32_t command;
};

// Sets the world up once per process (aborts when it cannot).
inline RidgelWorld MakeRidgelWorld(const std::string& name) {
  RidgelWorld w;
  w.folder = MakeTempFolder(name);
  setenv(platform::kPathRootVariable, w.folder.c_str(), 1);
  setenv(platform::kPropertyRootVariable, (w.folder + "/properties").c_str(), 1);
  w.sensor = std::make_unique<platform::SimulatedFingerprintSensor>();
  w.sensor->PlaceFinger();
  auto heaps = platform::DefaultIonHeaps();
  heaps.push_back({"qsecom", platform::kIonHeapTypeDma, 27});
  platform::RegisterDevice(platform::kIonDevicePath,
                           std::make_shared<platform::SimulatedIon>(platform::IonInterface::kLegacy, heaps));
  w.secure = std::make_shared<platform::trusted_app::SecureWorld>();
  platform::trusted_app::InstallInProcessSecureWorld(w.secure);
  w.tee = ridgel_tee_init();
  w.sensor_layer = ridgel_tee_sensor_init(w.tee);
  if (w.tee == nullptr || w.sensor_layer == nullptr) abort();
  return w;
}

}  // namespace fuzz_support

#endif  // FUZZ_RIDGEL_FUZZ_WORLD_H_
