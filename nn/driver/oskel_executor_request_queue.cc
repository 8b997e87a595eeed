/*
 * Serializes calls into the client base class. A push wraps one call in a request object holding
 * its own copy of the arguments and appends it under mQueueLock; the single worker thread takes
 * requests from the front and runs them against this same object. A prepare or execute hands its
 * completion to the client and answers it here only on refusal, while a wakelock request always
 * answers here. The destructor must stop and join the worker before it releases the records and
 * drops what is still queued.
 */
#include "nn/driver/oskel_executor_request_queue.h"

#include <utility>

namespace android {
namespace nn {
namespace tessarel_driver {

class OskelExecutorRequestQueue::PrepareModelRequest : public OskelExecutorRequest {
 public:
  PrepareModelRequest(const tessarel_util::V1_0::Model& model, int64_t modelId, int32_t pid,
                      PrepareCompletion completion)
      : mModel(model), mModelId(modelId), mPid(pid), mCompletion(std::move(completion)) {}
  void execute(OskelExecutorClient* client) override {
    // Zero means the client accepted the work and now owes the answer, so calling the completion
    // here too would answer twice. Any other value is a refusal, and the response carries the
    // model id so the receiver can tell which prepare failed.
    if (client->prepareModel(mModel, mModelId, mPid, mCompletion) == 0) return;
    tessarel_nn::PrepareModelResponse response;
    response.set_error(tessarel_nn::GENERAL_FAILURE);
    response.set_modelid(mModelId);
    if (mCompletion) mCompletion(response);
  }

 private:
  tessarel_util::V1_0::Model mModel;
  int64_t mModelId;
  int32_t mPid;
  PrepareCompletion mCompletion;
};

class OskelExecutorRequestQueue::ExecuteRequest : public OskelExecutorRequest {
 public:
  ExecuteRequest(const tessarel_util::V1_0::Request& request, int64_t modelId, int32_t pid,
                 ExecuteCompletion completion)
      : mRequest(request), mModelId(modelId), mPid(pid), mCompletion(std::move(completion)) {}
  void execute(OskelExecutorClient* client) override {
    // The completion is passed without std::move because the refusal path below may still have to
    // call it.
    const int result = client->execute(mRequest, mModelId, mPid, mCompletion);
    if (result == 0) return;
    tessarel_nn::RequestResponse response;
    response.set_error(executeRefusal(result));
    if (mCompletion) mCompletion(response);
  }

 private:
  tessarel_util::V1_0::Request mRequest;
  int64_t mModelId;
  int32_t mPid;
  ExecuteCompletion mCompletion;
};

// Has no completion, so nobody learns how the destroy went. Queue order matters here: a prepare or
// execute pushed earlier for the same id reaches the client first.
class OskelExecutorRequestQueue::DestroyModelRequest : public OskelExecutorRequest {
 public:
  DestroyModelRequest(int64_t modelId, int32_t pid) : mModelId(modelId), mPid(pid) {}
  void execute(OskelExecutorClient* client) override { client->destroyModel(mModelId, mPid); }

 private:
  int64_t mModelId;
  int32_t mPid;
};

// Acquire or release: the completion gets the client's result.
class OskelExecutorRequestQueue::WakelockRequest : public OskelExecutorRequest {
 public:
  WakelockRequest(bool acquire, int32_t pid, WakelockCompletion completion)
      : mAcquire(acquire), mPid(pid), mCompletion(std::move(completion)) {}
  void execute(OskelExecutorClient* client) override {
    // Both calls return their result directly, so the completion runs before this request ends, on
    // success and on failure alike.
    const int result = mAcquire ? client->acquireWakelock(mPid) : client->releaseWakelock(mPid);
    if (mCompletion) mCompletion(result);
  }

 private:
  bool mAcquire;
  int32_t mPid;
  WakelockCompletion mCompletion;
};

class OskelExecutorRequestQueue::AcquireWakelockRequest : public WakelockRequest {
 public:
  AcquireWakelockRequest(int32_t pid, WakelockCompletion completion) : WakelockRequest(true, pid, std::move(completion)) {}
};

class OskelExecutorRequestQueue::ReleaseWakelockRequest : public WakelockRequest {
 public:
  ReleaseWakelockRequest(int32_t pid, WakelockCompletion completion) : WakelockRequest(false, pid, std::move(completion)) {}
};

OskelExecutorRequestQueue::OskelExecutorRequestQueue() : OskelExecutorClient() {
  // The thread starts in the constructor body, when the base class and the queue members are
  // already built; workerLoop() may use them at once.
  mWorker = std::thread([this] { workerLoop(); });
}

OskelExecutorRequestQueue::OskelExecutorRequestQueue(Sleeper sleeper) : OskelExecutorClient(std::move(sleeper)) {
  mWorker = std::thread([this] { workerLoop(); });
}

// Must not run on the worker thread, because a thread cannot join itself.
OskelExecutorRequestQueue::~OskelExecutorRequestQueue() {
  {
    std::lock_guard<std::mutex> lock(mQueueLock);
    // Set under the lock so the worker cannot test its wait condition, miss the change and then
    // sleep through the notification.
    mQueueStop = true;
  }
  mQueueCondition.notify_all();
  // Waits for a request that is already executing to finish. After this no other thread runs
  // client code for this object, and the std::thread may be destroyed.
  mWorker.join();
  // The records' completions hold prepared models, whose release pushes a destroy: they go while the
  // queue still exists (such pushes are dropped now), not with the client's tables later.
  releaseRecords();
  // What still waits is dropped without running; its completions are not called.
  std::deque<std::unique_ptr<OskelExecutorRequest>> waiting;
  {
    std::lock_guard<std::mutex> lock(mQueueLock);
    // Swapped out so the requests are destroyed after the lock is released. Their completions can
    // hold prepared models whose release calls push(), which would deadlock on the non-recursive
    // mQueueLock.
    waiting.swap(mQueue);
  }
}

tessarel_nn::ErrorStatus OskelExecutorRequestQueue::executeRefusal(int result) {
  return result == -16 ? tessarel_nn::DEVICE_UNAVAILABLE : tessarel_nn::GENERAL_FAILURE;
}

void OskelExecutorRequestQueue::push(std::unique_ptr<OskelExecutorRequest> request) {
  {
    std::lock_guard<std::mutex> lock(mQueueLock);
    // Once stopping, nothing runs any more; the request is released outside the lock.
    if (!mQueueStop) mQueue.push_back(std::move(request));
  }
  mQueueCondition.notify_one();
}

void OskelExecutorRequestQueue::pushPrepareModelRequest(const tessarel_util::V1_0::Model& model, int64_t modelId,
                                                        int32_t pid, PrepareCompletion completion) {
  push(std::make_unique<PrepareModelRequest>(model, modelId, pid, std::move(completion)));
}

void OskelExecutorRequestQueue::pushExecuteRequest(const tessarel_util::V1_0::Request& request, int64_t modelId,
                                                   int32_t pid, ExecuteCompletion completion) {
  push(std::make_unique<ExecuteRequest>(request, modelId, pid, std::move(completion)));
}

void OskelExecutorRequestQueue::pushDestroyModelRequest(int64_t modelId, int32_t pid) {
  push(std::make_unique<DestroyModelRequest>(modelId, pid));
}

void OskelExecutorRequestQueue::pushAcquireWakelockRequest(int32_t pid, WakelockCompletion completion) {
  push(std::make_unique<AcquireWakelockRequest>(pid, std::move(completion)));
}

void OskelExecutorRequestQueue::pushReleaseWakelockRequest(int32_t pid, WakelockCompletion completion) {
  push(std::make_unique<ReleaseWakelockRequest>(pid, std::move(completion)));
}

void OskelExecutorRequestQueue::workerLoop() {
  for (;;) {
    // Declared inside the loop so that each request, with everything its completion holds, is
    // released before the next wait and without the lock held.
    std::unique_ptr<OskelExecutorRequest> request;
    {
      std::unique_lock<std::mutex> lock(mQueueLock);
      mQueueCondition.wait(lock, [this] { return mQueueStop || !mQueue.empty(); });
      // Stop is tested before the queue is touched: with three requests waiting, the worker leaves
      // all three for the destructor. Past this line the queue is known not to be empty, so
      // front() is valid.
      if (mQueueStop) return;
      request = std::move(mQueue.front());
      mQueue.pop_front();
    }
    // The queue lock is not held while the work runs.
    request->execute(this);
  }
}

}  // namespace tessarel_driver
}  // namespace nn
}  // namespace android
