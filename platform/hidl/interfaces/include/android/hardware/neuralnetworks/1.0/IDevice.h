// android.hardware.neuralnetworks@1.0 interfaces: the device, a prepared model and the two
// callbacks through which preparation and execution complete, with their proxies and stubs.
//
// Parcel layouts (after the interface token), all in the value stream except the pools' handles:
// - Model: operands (count; each type, dimensions as count + values, numberOfConsumers, scale,
//   zeroPoint, lifetime, location as poolIndex/offset/length), operations (count; each type, inputs,
//   outputs), inputIndexes, outputIndexes, operandValues (64-bit length, then one buffer object when not
//   empty), pools.
// - Request: inputs and outputs (count; each hasNoValue, location, dimensions), pools.
// - Pools: count; each a native handle (its descriptors travel to the peer), the 64-bit size and the
//   name.
// Counts are read against the bytes left in the parcel, so a bad count is an error, never a huge
// allocation.
#ifndef ANDROID_HARDWARE_NEURALNETWORKS_V1_0_IDEVICE_H_
#define ANDROID_HARDWARE_NEURALNETWORKS_V1_0_IDEVICE_H_

#include <android/hardware/neuralnetworks/1.0/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/hidl/base.h"
#include "platform/hidl/hidl_support.h"
#include "platform/hidl/hidl_types.h"
#include "platform/hidl/interface_support.h"
#include "platform/hidl/parcel.h"
#include "platform/hidl/refbase.h"
#include "platform/hidl/status.h"

namespace android {
namespace hardware {
namespace neuralnetworks {
namespace V1_0 {

struct BpHwExecutionCallback;
struct BpHwPreparedModel;
struct BpHwPreparedModelCallback;
struct BpHwDevice;

struct IExecutionCallback : public details::HidlInterface<IExecutionCallback, BpHwExecutionCallback> {
  static const char* descriptor;  // "android.hardware.neuralnetworks@1.0::IExecutionCallback"
  // SHA-256 of platform/hidl/interfaces/neuralnetworks/hal/IExecutionCallback.hal.
  static const hidl_array<uint8_t, 32> kHash;
  enum : uint32_t { kNotify = 1 };
  virtual Return<void> notify(ErrorStatus status) = 0;
};

struct IPreparedModel : public details::HidlInterface<IPreparedModel, BpHwPreparedModel> {
  static const char* descriptor;  // "android.hardware.neuralnetworks@1.0::IPreparedModel"
  static const hidl_array<uint8_t, 32> kHash;
  enum : uint32_t { kExecute = 1 };
  virtual Return<ErrorStatus> execute(const Request& request, const sp<IExecutionCallback>& callback) = 0;
};

struct IPreparedModelCallback : public details::HidlInterface<IPreparedModelCallback, BpHwPreparedModelCallback> {
  static const char* descriptor;  // "android.hardware.neuralnetworks@1.0::IPreparedModelCallback"
  static const hidl_array<uint8_t, 32> kHash;
  enum : uint32_t { kNotify = 1 };
  virtual Return<void> notify(ErrorStatus status, const sp<IPreparedModel>& preparedModel) = 0;
};

struct IDevice : public details::HidlInterface<IDevice, BpHwDevice> {
  static const char* descriptor;  // "android.hardware.neuralnetworks@1.0::IDevice"
  static const hidl_array<uint8_t, 32> kHash;
  enum : uint32_t { kGetCapabilities = 1, kGetSupportedOperations = 2, kPrepareModel = 3, kGetStatus = 4 };
  using getCapabilities_cb = std::function<void(ErrorStatus status, const Capabilities& capabilities)>;
  using getSupportedOperations_cb =
      std::function<void(ErrorStatus status, const hidl_vec<bool>& supportedOperations)>;
  virtual Return<void> getCapabilities(getCapabilities_cb hidl_cb) = 0;
  virtual Return<void> getSupportedOperations(const Model& model, getSupportedOperations_cb hidl_cb) = 0;
  virtual Return<ErrorStatus> prepareModel(const Model& model, const sp<IPreparedModelCallback>& callback) = 0;
  virtual Return<DeviceStatus> getStatus() = 0;
};

// Parcel forms of the values (layouts above). A read fills `*out` with owned copies (the pools' handles
// are cloned); BAD_VALUE or the parcel's error for anything that does not fit.
status_t writeToParcel(const Model& model, Parcel* parcel);
status_t readFromParcel(Model* out, const Parcel& parcel);
status_t writeToParcel(const Request& request, Parcel* parcel);
status_t readFromParcel(Request* out, const Parcel& parcel);

// Proxies.
struct BpHwExecutionCallback : public ::android::hidl::base::V1_0::BpHwInterface<IExecutionCallback> {
  typedef IExecutionCallback Pure;
  explicit BpHwExecutionCallback(const sp<IBinder>& _hidl_impl);
  Return<void> notify(ErrorStatus status) override;
};
struct BpHwPreparedModel : public ::android::hidl::base::V1_0::BpHwInterface<IPreparedModel> {
  typedef IPreparedModel Pure;
  explicit BpHwPreparedModel(const sp<IBinder>& _hidl_impl);
  Return<ErrorStatus> execute(const Request& request, const sp<IExecutionCallback>& callback) override;
};
struct BpHwPreparedModelCallback : public ::android::hidl::base::V1_0::BpHwInterface<IPreparedModelCallback> {
  typedef IPreparedModelCallback Pure;
  explicit BpHwPreparedModelCallback(const sp<IBinder>& _hidl_impl);
  Return<void> notify(ErrorStatus status, const sp<IPreparedModel>& preparedModel) override;
};
struct BpHwDevice : public ::android::hidl::base::V1_0::BpHwInterface<IDevice> {
  typedef IDevice Pure;
  explicit BpHwDevice(const sp<IBinder>& _hidl_impl);
  Return<void> getCapabilities(getCapabilities_cb hidl_cb) override;
  Return<void> getSupportedOperations(const Model& model, getSupportedOperations_cb hidl_cb) override;
  Return<ErrorStatus> prepareModel(const Model& model, const sp<IPreparedModelCallback>& callback) override;
  Return<DeviceStatus> getStatus() override;
};

// Stubs: a wrong token answers BAD_TYPE, arguments that cannot be read the read's error.
#define NEURALNETWORKS_V1_0_STUB(Name, I)                                                                       \
  struct Name : public details::BnHwInterface<I> {                                                             \
    explicit Name(const sp<I>& _hidl_impl);                                                                    \
    status_t onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply, uint32_t _hidl_flags, \
                        TransactCallback _hidl_cb) override;                                                   \
  }
NEURALNETWORKS_V1_0_STUB(BnHwExecutionCallback, IExecutionCallback);
NEURALNETWORKS_V1_0_STUB(BnHwPreparedModel, IPreparedModel);
NEURALNETWORKS_V1_0_STUB(BnHwPreparedModelCallback, IPreparedModelCallback);
NEURALNETWORKS_V1_0_STUB(BnHwDevice, IDevice);
#undef NEURALNETWORKS_V1_0_STUB

}  // namespace V1_0
}  // namespace neuralnetworks
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_NEURALNETWORKS_V1_0_IDEVICE_H_
