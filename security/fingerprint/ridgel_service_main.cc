// fingerprint_service: opens the fingerprint HAL core, registers IBiometricsFingerprint 2.2 as "default"
// and serves it on one HIDL thread, the main thread. On a machine without the fingerprint hardware it
// first puts the simulated devices in place: the user-level input device, ION with the trusted
// application's heap (id 27) and the fingerprint sensor, whose control socket in the trusted
// application's run directory lets other processes place and lift fingers.
#include <android/log.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/device_files.h"
#include "platform/fingerprint_sensor/sensor_control.h"
#include "platform/fingerprint_sensor/simulated_fingerprint_sensor.h"
#include "platform/hidl/binder.h"
#include "platform/hidl/refbase.h"
#include "platform/ion/simulated_ion.h"
#include "platform/path_root.h"
#include "platform/trusted_app/secure_world.h"
#include "platform/uinput/simulated_uinput.h"
#include "security/fingerprint/ridgel_hidl.h"
#include "security/fingerprint/ridgel_log.h"

namespace {

constexpr uint32_t kQseecomHeapId = 27;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The simulated sensor, when one was needed, belongs to the caller (the device-file claims stay until
// the process ends).
std::unique_ptr<platform::SimulatedFingerprintSensor> InstallSimulatedDevicesIfAbsent() {
  if (!Exists(platform::kUinputDevicePath)) {
    // What the virtual input device sends is recorded in the run directory for other processes.
    auto uinput = std::make_shared<platform::SimulatedUinput>();
    uinput->RecordTo(platform::trusted_app::TrustedAppRunDir() + "/" + platform::kUinputRecordName);
    platform::RegisterDevice(platform::kUinputDevicePath, uinput);
  }
  if (!Exists(platform::kIonDevicePath)) {
    std::vector<platform::IonHeap> heaps = platform::DefaultIonHeaps();
    heaps.push_back({"qsecom", platform::kIonHeapTypeDma, kQseecomHeapId});
    platform::RegisterDevice(platform::kIonDevicePath,
                             std::make_shared<platform::SimulatedIon>(platform::IonInterface::kLegacy, heaps));
  }
  if (Exists(platform::PathUnderRoot(platform::kFingerprintDeviceDirectory))) return nullptr;
  return std::make_unique<platform::SimulatedFingerprintSensor>();
}

}  // namespace

int main() {
  __android_log_print(ANDROID_LOG_DEBUG, RIDGEL_HIDL_TAG, "ridgel fingerprint hwbinder service starting");
  // Declared before the service, so that the service (and the HAL core) goes first.
  const std::unique_ptr<platform::SimulatedFingerprintSensor> sensor = InstallSimulatedDevicesIfAbsent();
  std::unique_ptr<platform::SensorControlServer> control;
  if (sensor != nullptr) {
    control = std::make_unique<platform::SensorControlServer>(sensor.get());
    const std::string run_dir = platform::trusted_app::TrustedAppRunDir();
    if (!control->Start(run_dir)) {
      __android_log_print(ANDROID_LOG_WARN, RIDGEL_HIDL_TAG, "simulated sensor has no control socket in %s",
                          run_dir.c_str());
    }
  }
  android::sp<ridgel_hidl> service = new ridgel_hidl;
  if (service->init() != 0) return -1;
  android::hardware::configureRpcThreadpool(1, /*caller_will_join=*/true);
  if (service->registerAsService("default") != android::OK) {
    __android_log_print(ANDROID_LOG_ERROR, RIDGEL_HIDL_TAG, "Could not register service.");
    return -1;
  }
  ridgel_hidl_publish(service.get());
  ridgel_hidl_install_signal_handlers();
  android::hardware::joinRpcThreadpool();
  ridgel_hidl_publish(nullptr);
  return 0;
}
