// The NNAPI 1.0 device of the IPU ("tessarel"): it accepts models of one OEM operation and runs them
// on the coprocessor's NN server through the request queue. TessarelDriverOem answers the device's
// capabilities and which operations it supports.
#ifndef NN_DRIVER_TESSAREL_DRIVER_H_
#define NN_DRIVER_TESSAREL_DRIVER_H_

#include <android/hardware/neuralnetworks/1.0/IDevice.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "nn/driver/oskel_executor_request_queue.h"
#include "nn/driver/tessarel_prepared_model.h"

namespace android {
namespace nn {
namespace tessarel_driver {

class TessarelDriver : public V1_0::IDevice {
 public:
  // The device owns its queue (and through it the link client) for its whole life.
  TessarelDriver(std::string name, std::unique_ptr<OskelExecutorRequestQueue> queue);
  ~TessarelDriver() override = default;

  ::android::hardware::Return<V1_0::ErrorStatus> prepareModel(
      const V1_0::Model& model, const sp<V1_0::IPreparedModelCallback>& callback) override;
  ::android::hardware::Return<V1_0::DeviceStatus> getStatus() override;

  // Serves the device: a two-thread RPC pool that the calling thread joins, the device registered as
  // the IDevice service under its name. 1 when the registration fails or the pool ever returns.
  int run();

  const std::string& name() const { return mName; }

 protected:
  std::string mName;
  std::unique_ptr<OskelExecutorRequestQueue> mQueue;
  std::atomic<int64_t> mNextModelId{1};
};

class TessarelDriverOem : public TessarelDriver {
 public:
  using TessarelDriver::TessarelDriver;

  ::android::hardware::Return<void> getCapabilities(getCapabilities_cb cb) override;
  ::android::hardware::Return<void> getSupportedOperations(const V1_0::Model& model,
                                                           getSupportedOperations_cb cb) override;
};

}  // namespace tessarel_driver
}  // namespace nn
}  // namespace android

#endif  // NN_DRIVER_TESSAREL_DRIVER_H_
