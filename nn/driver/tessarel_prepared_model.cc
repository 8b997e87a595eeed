/*
 * Answers an execute by checking it and handing one request to the queue; the result comes later
 * through the callback. The checks run in a fixed order, callback first, then the request against
 * the stored model, then the calling process, so that the later failures have a callback to
 * notify. The static builders wrap a callback in a lambda that runs when the answer arrives. The
 * OEM model number picks the kind of request and also decides whether destruction has something to
 * release on the coprocessor.
 */
#include "nn/driver/tessarel_prepared_model.h"

#include "nn/driver/driver_log.h"
#include "nn/driver/tessarel_util.h"
#include "platform/hidl/binder.h"
#include "platform/hidl/trace.h"
#include "platform/nnapi_common/nnapi_common.h"

namespace android {
namespace nn {
namespace tessarel_driver {

using ::android::hardware::Return;

void checkHidlIpc(const Return<void>& result) {
  if (!result.isOk()) DRIVER_LOG(ERROR, kDriverTag) << "HIDL IPC failed, " << result.description();
}

// The queue is borrowed: the destructor still pushes to it, so it must outlive the model. The HIDL
// model is copied, because later requests are validated against it.
TessarelPreparedModel::TessarelPreparedModel(const V1_0::Model& model, int64_t modelId, int32_t pid,
                                             OskelExecutorRequestQueue* queue, uint32_t oemModel)
    : mModel(model), mModelId(modelId), mPid(pid), mQueue(queue), mOemModel(oemModel) {}

TessarelPreparedModel::~TessarelPreparedModel() {
  // Pseudo-models never reached the coprocessor. The id stays 64-bit.
  if (mOemModel > 1) mQueue->pushDestroyModelRequest(mModelId, mPid);
}

Return<V1_0::ErrorStatus> TessarelPreparedModel::execute(const V1_0::Request& request,
                                                         const sp<V1_0::IExecutionCallback>& callback) {
  ATRACE_NAME("TessarelPreparedModel::execute");
  if (vLogOn(DRIVER)) DRIVER_LOG(INFO, kDriverTag) << "execute(" << V1_0::toString(request) << ")";
  if (callback == nullptr) {
    DRIVER_LOG(ERROR, kDriverTag) << "invalid callback passed to execute";
    return V1_0::ErrorStatus::INVALID_ARGUMENT;
  }
  if (!validateRequest(request, mModel)) {
    DRIVER_LOG(ERROR, kDriverTag) << "Request validation failed";
    checkHidlIpc(callback->notify(V1_0::ErrorStatus::INVALID_ARGUMENT));
    return V1_0::ErrorStatus::INVALID_ARGUMENT;
  }
  // Binder knows the caller only on the thread that serves the call, so this check belongs here
  // and not in a completion. The failure reaches the client through the callback, while the call
  // itself returns NONE.
  if (::android::hardware::IPCThreadState::self()->getCallingPid() != mPid) {
    DRIVER_LOG(ERROR, kDriverTag) << "Execute request with a different process than the original process who prepares the model.";
    checkHidlIpc(callback->notify(V1_0::ErrorStatus::GENERAL_FAILURE));
    return V1_0::ErrorStatus::NONE;
  }
  if (mOemModel == 0) {
    mQueue->pushAcquireWakelockRequest(mPid, wakelockCompletion(callback));
  } else if (mOemModel == 1) {
    mQueue->pushReleaseWakelockRequest(mPid, wakelockCompletion(callback));
  } else {
    mQueue->pushExecuteRequest(request, mModelId, mPid, executeCompletion(callback));
  }
  // NONE says only that the request was handed over; the outcome is what the completion notifies.
  return V1_0::ErrorStatus::NONE;
}

OskelExecutorClient::PrepareCompletion TessarelPreparedModel::prepareCompletion(
    const sp<V1_0::IPreparedModelCallback>& callback, const sp<TessarelPreparedModel>& model) {
  // The lambda keeps the model alive until it is itself destroyed. On an error the client gets
  // null, and when the last reference goes, the destructor still queues a destroy request for a
  // model number above 1.
  return [callback, model](const tessarel_nn::PrepareModelResponse& response) {
    const V1_0::ErrorStatus status = tessarel_util::convertProtoError(response.error());
    checkHidlIpc(callback->notify(status, status == V1_0::ErrorStatus::NONE ? model : nullptr));
  };
}

OskelExecutorRequestQueue::WakelockCompletion TessarelPreparedModel::wakelockCompletion(
    const sp<V1_0::IExecutionCallback>& callback) {
  return [callback](int result) {
    checkHidlIpc(callback->notify(result == 0 ? V1_0::ErrorStatus::NONE : V1_0::ErrorStatus::GENERAL_FAILURE));
  };
}

OskelExecutorClient::ExecuteCompletion TessarelPreparedModel::executeCompletion(
    const sp<V1_0::IExecutionCallback>& callback) {
  return [callback](const tessarel_nn::RequestResponse& response) {
    checkHidlIpc(callback->notify(tessarel_util::convertProtoError(response.error())));
  };
}

}  // namespace tessarel_driver
}  // namespace nn
}  // namespace android
