// The NNAPI prepared model of the IPU device: each execute becomes a request on the driver's queue;
// OEM model numbers 0 and 1 are pseudo-models that acquire and release the calling process's wakelock
// on the coprocessor. Also the completions that turn the NN server's answers into NNAPI notifications.
#ifndef NN_DRIVER_TESSAREL_PREPARED_MODEL_H_
#define NN_DRIVER_TESSAREL_PREPARED_MODEL_H_

#include <android/hardware/neuralnetworks/1.0/IDevice.h>

#include <cstdint>

#include "nn/driver/oskel_executor_request_queue.h"

namespace android {
namespace nn {
namespace tessarel_driver {

namespace V1_0 = ::android::hardware::neuralnetworks::V1_0;

// Logs ERROR "HIDL IPC failed, " and the description when a notification did not reach its callback.
void checkHidlIpc(const ::android::hardware::Return<void>& result);

class TessarelPreparedModel : public V1_0::IPreparedModel {
 public:
  TessarelPreparedModel(const V1_0::Model& model, int64_t modelId, int32_t pid, OskelExecutorRequestQueue* queue,
                        uint32_t oemModel);
  ~TessarelPreparedModel() override;

  ::android::hardware::Return<V1_0::ErrorStatus> execute(const V1_0::Request& request,
                                                         const sp<V1_0::IExecutionCallback>& callback) override;

  // The completions; each holds strong references to what it notifies.
  static OskelExecutorClient::PrepareCompletion prepareCompletion(const sp<V1_0::IPreparedModelCallback>& callback,
                                                                  const sp<TessarelPreparedModel>& model);
  static OskelExecutorRequestQueue::WakelockCompletion wakelockCompletion(const sp<V1_0::IExecutionCallback>& callback);
  static OskelExecutorClient::ExecuteCompletion executeCompletion(const sp<V1_0::IExecutionCallback>& callback);

  const V1_0::Model& model() const { return mModel; }
  int64_t modelId() const { return mModelId; }
  int32_t pid() const { return mPid; }
  uint32_t oemModel() const { return mOemModel; }

 private:
  V1_0::Model mModel;
  int64_t mModelId;
  int32_t mPid;
  OskelExecutorRequestQueue* mQueue;
  uint32_t mOemModel;
};

}  // namespace tessarel_driver
}  // namespace nn
}  // namespace android

#endif  // NN_DRIVER_TESSAREL_PREPARED_MODEL_H_
