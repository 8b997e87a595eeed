// android.hardware.neuralnetworks@1.0 interfaces: the device, a prepared model and the two
// callbacks through which preparation and execution complete. Declared here for the NNAPI driver;
// their proxies and stubs travel over the HIDL transport once the service program registers them.
#ifndef ANDROID_HARDWARE_NEURALNETWORKS_V1_0_IDEVICE_H_
#define ANDROID_HARDWARE_NEURALNETWORKS_V1_0_IDEVICE_H_

#include <android/hardware/neuralnetworks/1.0/types.h>

#include <functional>

#include "platform/hidl/base.h"
#include "platform/hidl/hidl_types.h"
#include "platform/hidl/refbase.h"
#include "platform/hidl/status.h"

namespace android {
namespace hardware {
namespace neuralnetworks {
namespace V1_0 {

struct IExecutionCallback : public ::android::hidl::base::V1_0::IBase {
  static constexpr const char* descriptor = "android.hardware.neuralnetworks@1.0::IExecutionCallback";
  virtual Return<void> notify(ErrorStatus status) = 0;
};

struct IPreparedModel : public ::android::hidl::base::V1_0::IBase {
  static constexpr const char* descriptor = "android.hardware.neuralnetworks@1.0::IPreparedModel";
  virtual Return<ErrorStatus> execute(const Request& request, const sp<IExecutionCallback>& callback) = 0;
};

struct IPreparedModelCallback : public ::android::hidl::base::V1_0::IBase {
  static constexpr const char* descriptor = "android.hardware.neuralnetworks@1.0::IPreparedModelCallback";
  virtual Return<void> notify(ErrorStatus status, const sp<IPreparedModel>& preparedModel) = 0;
};

struct IDevice : public ::android::hidl::base::V1_0::IBase {
  static constexpr const char* descriptor = "android.hardware.neuralnetworks@1.0::IDevice";
  using getCapabilities_cb = std::function<void(ErrorStatus status, const Capabilities& capabilities)>;
  using getSupportedOperations_cb =
      std::function<void(ErrorStatus status, const hidl_vec<bool>& supportedOperations)>;
  virtual Return<void> getCapabilities(getCapabilities_cb hidl_cb) = 0;
  virtual Return<void> getSupportedOperations(const Model& model, getSupportedOperations_cb hidl_cb) = 0;
  virtual Return<ErrorStatus> prepareModel(const Model& model, const sp<IPreparedModelCallback>& callback) = 0;
  virtual Return<DeviceStatus> getStatus() = 0;
};

}  // namespace V1_0
}  // namespace neuralnetworks
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_NEURALNETWORKS_V1_0_IDEVICE_H_
