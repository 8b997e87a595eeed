/*
 * Serves the NNAPI HIDL interface for models made of a single OEM operation. Calls arrive on
 * binder threads; prepareModel() checks the model, gives it an id and wraps it in a prepared
 * model, then either notifies the callback at once or queues the work for the coprocessor. The
 * capability and support queries are answered directly, without the queue.
 */
#include "nn/driver/tessarel_driver.h"

#include <utility>

#include "nn/driver/driver_log.h"
#include "nn/driver/tessarel_util.h"
#include "platform/hidl/binder.h"
#include "platform/hidl/trace.h"
#include "platform/nnapi_common/nnapi_common.h"

namespace android {
namespace nn {
namespace tessarel_driver {

using ::android::hardware::hidl_vec;
using ::android::hardware::Return;

TessarelDriver::TessarelDriver(std::string name, std::unique_ptr<OskelExecutorRequestQueue> queue)
    : mName(std::move(name)), mQueue(std::move(queue)) {}

// Blocks for the life of the service, so it returns only on failure and the result is always 1.
// The thread pool has to be configured before registration, since calls can arrive as soon as the
// service is registered.
int TessarelDriver::run() {
  ATRACE_NAME("TessarelDriver::run");
  ::android::hardware::configureRpcThreadpool(2, true);
  if (registerAsService(mName) != ::android::OK) {
    DRIVER_LOG(ERROR, kDriverTag) << "Could not register service";
    return 1;
  }
  ::android::hardware::joinRpcThreadpool();
  DRIVER_LOG(ERROR, kDriverTag) << "Service exited!";
  return 1;
}

// The return value and the callback are separate answers: a model with two operations returns NONE
// while the callback receives INVALID_ARGUMENT.
Return<V1_0::ErrorStatus> TessarelDriver::prepareModel(const V1_0::Model& model,
                                                       const sp<V1_0::IPreparedModelCallback>& callback) {
  ATRACE_NAME("TessarelDriver::prepareModel");
  if (vLogOn(DRIVER)) {
    DRIVER_LOG(INFO, kDriverTag) << "prepareModel";
    logModelToInfo(model);
  }
  if (callback == nullptr) {
    DRIVER_LOG(ERROR, kDriverTag) << "invalid callback passed to prepareModel";
    return V1_0::ErrorStatus::INVALID_ARGUMENT;
  }
  if (!validateModel(model)) {
    DRIVER_LOG(ERROR, kDriverTag) << "Model validation failed";
    checkHidlIpc(callback->notify(V1_0::ErrorStatus::INVALID_ARGUMENT, nullptr));
    return V1_0::ErrorStatus::INVALID_ARGUMENT;
  }
  if (model.operations.size() != 1) {
    DRIVER_LOG(ERROR, kDriverTag) << "Tessarel NN driver only supports single operation model for now.";
    checkHidlIpc(callback->notify(V1_0::ErrorStatus::INVALID_ARGUMENT, nullptr));
    return V1_0::ErrorStatus::NONE;
  }
  if (model.operations[0].type != V1_0::OperationType::OEM_OPERATION) {
    DRIVER_LOG(ERROR, kDriverTag) << "tessarel NN only support OEM_OPERATION";
    checkHidlIpc(callback->notify(V1_0::ErrorStatus::INVALID_ARGUMENT, nullptr));
    return V1_0::ErrorStatus::NONE;
  }
  // Taken only after all checks, so rejected models use up no id. The increment yields the old
  // value: if the counter stands at 7, this model gets 7 and the next one 8, even with concurrent
  // calls.
  const int64_t modelId = mNextModelId.fetch_add(1);
  // Must be read on the binder thread that is handling the call; the queue's worker has no calling
  // process to ask about.
  const int32_t pid = ::android::hardware::IPCThreadState::self()->getCallingPid();
  // Reading operations[0] relies on the size check above. Codes 0 and 1 are answered immediately
  // and 2 or more are queued; as unsigned, a code of -1 would become 4294967295 and be queued too.
  const uint32_t oemModel = static_cast<uint32_t>(tessarel_util::getOemModel(model, model.operations[0]));
  // The prepared model receives a plain pointer to the queue, so the queue has to outlive it.
  sp<TessarelPreparedModel> prepared = new TessarelPreparedModel(model, modelId, pid, mQueue.get(), oemModel);
  if (oemModel <= 1) {
    // The wakelock pseudo-models never reach the coprocessor.
    checkHidlIpc(callback->notify(V1_0::ErrorStatus::NONE, prepared));
  } else {
    mQueue->pushPrepareModelRequest(prepared->model(), modelId, pid,
                                    TessarelPreparedModel::prepareCompletion(callback, prepared));
  }
  return V1_0::ErrorStatus::NONE;
}

Return<V1_0::DeviceStatus> TessarelDriver::getStatus() {
  if (vLogOn(DRIVER)) DRIVER_LOG(INFO, kDriverTag) << "getStatus()";
  return V1_0::DeviceStatus::AVAILABLE;
}

Return<void> TessarelDriverOem::getCapabilities(getCapabilities_cb cb) {
  ATRACE_NAME("getCapabilities");
  initVLogMask();
  if (vLogOn(DRIVER)) DRIVER_LOG(INFO, kDriverOemTag) << "getCapabilities()";
  V1_0::Capabilities capabilities;
  // The pairs are execution time and power use relative to the CPU, where lower is better; 1.0 for
  // quantized work claims no gain.
  capabilities.float32Performance = {0.4f, 0.5f};
  capabilities.quantized8Performance = {1.0f, 1.0f};
  cb(V1_0::ErrorStatus::NONE, capabilities);
  return {};
}

Return<void> TessarelDriverOem::getSupportedOperations(const V1_0::Model& model, getSupportedOperations_cb cb) {
  ATRACE_NAME("getSupportedOperations");
  if (vLogOn(DRIVER)) DRIVER_LOG(INFO, kDriverOemTag) << "getSupportedOperations()";
  if (!validateModel(model)) {
    cb(V1_0::ErrorStatus::INVALID_ARGUMENT, hidl_vec<bool>());
    return {};
  }
  hidl_vec<bool> supported(model.operations.size());
  for (size_t i = 0; i < model.operations.size(); ++i) {
    const V1_0::Operation& operation = model.operations[i];
    // Each entry must match the operation at the same index. The type test comes first, so
    // getOemModel() is only asked about OEM operations; code 999 is supported and 1000 is not.
    supported[i] = operation.type == V1_0::OperationType::OEM_OPERATION &&
                   static_cast<uint32_t>(tessarel_util::getOemModel(model, operation)) <= 999;
  }
  cb(V1_0::ErrorStatus::NONE, supported);
  return {};
}

}  // namespace tessarel_driver
}  // namespace nn
}  // namespace android
