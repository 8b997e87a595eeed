// All coprocessor work of the NNAPI side in one first-in, first-out queue, run one item at a time on
// the queue's own worker: the HIDL threads never wait for the link or the manager, the link client is
// entered from one thread only, and every completion runs exactly once, also when the client refuses.
#ifndef NN_DRIVER_OSKEL_EXECUTOR_REQUEST_QUEUE_H_
#define NN_DRIVER_OSKEL_EXECUTOR_REQUEST_QUEUE_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "nn/driver/oskel_executor_client.h"

namespace android {
namespace nn {
namespace tessarel_driver {

class OskelExecutorRequestQueue : public OskelExecutorClient {
 public:
  using WakelockCompletion = std::function<void(int)>;

  class OskelExecutorRequest {
   public:
    virtual ~OskelExecutorRequest() = default;
    virtual void execute(OskelExecutorClient* client) = 0;
  };

  OskelExecutorRequestQueue();
  explicit OskelExecutorRequestQueue(Sleeper sleeper);
  ~OskelExecutorRequestQueue() override;

  // Each copies what it is given, appends the request and wakes the worker. Model ids stay 64-bit.
  void pushPrepareModelRequest(const tessarel_util::V1_0::Model& model, int64_t modelId, int32_t pid,
                               PrepareCompletion completion);
  void pushExecuteRequest(const tessarel_util::V1_0::Request& request, int64_t modelId, int32_t pid,
                          ExecuteCompletion completion);
  void pushDestroyModelRequest(int64_t modelId, int32_t pid);
  void pushAcquireWakelockRequest(int32_t pid, WakelockCompletion completion);
  void pushReleaseWakelockRequest(int32_t pid, WakelockCompletion completion);

  // The answer an execute refused with `result` (not 0) reports: -16 (one already in flight) is
  // DEVICE_UNAVAILABLE, everything else GENERAL_FAILURE.
  static tessarel_nn::ErrorStatus executeRefusal(int result);

 private:
  class PrepareModelRequest;
  class ExecuteRequest;
  class DestroyModelRequest;
  class WakelockRequest;
  class AcquireWakelockRequest;
  class ReleaseWakelockRequest;

  void push(std::unique_ptr<OskelExecutorRequest> request);
  void workerLoop();

  std::deque<std::unique_ptr<OskelExecutorRequest>> mQueue;
  std::mutex mQueueLock;
  std::condition_variable mQueueCondition;
  bool mQueueStop = false;
  std::thread mWorker;
};

}  // namespace tessarel_driver
}  // namespace nn
}  // namespace android

#endif  // NN_DRIVER_OSKEL_EXECUTOR_REQUEST_QUEUE_H_
