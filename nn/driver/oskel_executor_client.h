// The driver's single connection to the coprocessor's NN server: the client end of the link, the
// tables of models, requests, destroys and processes, and the power control of the server through the
// NN manager (start, stop, suspend, standby, resume) with its power-saver thread.
#ifndef NN_DRIVER_OSKEL_EXECUTOR_CLIENT_H_
#define NN_DRIVER_OSKEL_EXECUTOR_CLIENT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ipu/link/comm.h"
#include "ml/netrund/proto/types.pb.h"
#include "nn/driver/nn_manager_callback.h"
#include "nn/driver/tessarel_util.h"
#include "platform/nn_manager/manager_client.h"

namespace android {
namespace nn {
namespace tessarel_driver {

class OskelExecutorClient {
 public:
  // What the client last made of the coprocessor's NN service.
  enum PowerState : int32_t { kOff = 0, kSuspended = 1, kStandby = 2, kRunning = 3 };

  struct ModelObject {
    // Empty once the prepare answer has been delivered.
    std::function<void(const tessarel_nn::PrepareModelResponse&)> completion;
    std::vector<tessarel_util::HardwareBufferPool> pools;
  };
  struct RequestObject {
    std::function<void(const tessarel_nn::RequestResponse&)> completion;
    std::vector<tessarel_util::HardwareBufferPool> pools;
    bool ok = true;
    // A request that reached the server but not all its pools did: its caller has had the failure
    // already, and the record, without completion or pools, only takes the server's answer to it,
    // so that the next request's answer finds its own record.
    bool abandoned = false;
    // Numbers the client's executions, so that a failed send finds its own record.
    uint64_t serial = 0;
  };
  struct DestroyObject {
    int32_t pid = 0;
    // False for the destroy of a prepare that was cancelled after its model reached the server: the
    // process's count was already given back.
    bool counted = true;
  };
  struct ProcessWakelockObject {
    int32_t modelCount = 0;
    bool wakelockHeld = false;
  };

  // The pause of the power saver between a wake-up and its switch; tests replace it.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  static constexpr std::chrono::milliseconds kPowerSaverDelay{10};

  OskelExecutorClient();
  explicit OskelExecutorClient(Sleeper sleeper);
  virtual ~OskelExecutorClient();
  OskelExecutorClient(const OskelExecutorClient&) = delete;
  OskelExecutorClient& operator=(const OskelExecutorClient&) = delete;

  using PrepareCompletion = std::function<void(const tessarel_nn::PrepareModelResponse&)>;
  using ExecuteCompletion = std::function<void(const tessarel_nn::RequestResponse&)>;

  // The exchanges with the NN server, each under the operation lock; they return once everything is
  // sent and the answer reaches the completion on the link's receive thread, under the state lock
  // (a completion must not call back into the client). 0 or a negative errno.
  int prepareModel(const tessarel_util::V1_0::Model& model, int64_t modelId, int32_t pid,
                   PrepareCompletion completion);
  int execute(const tessarel_util::V1_0::Request& request, int64_t modelId, int32_t pid,
              ExecuteCompletion completion);
  void destroyModel(int64_t modelId, int32_t pid);

  // Under the operation lock. -22 for a process without models; the resume's error otherwise.
  int acquireWakelock(int32_t pid);
  int releaseWakelock(int32_t pid);

 protected:
  int startOskelComm();
  void stopOskelComm();
  // The caller holds the operation lock.
  int startServerLocked();
  void stopServerLocked();
  int resumeLocked();
  // Called by the power-saver thread: the lowest state the tables allow, only downwards.
  void trySwitchToLowPower();
  // The manager's end report (exit code or signal number; -1 for an error report).
  void serverTerminateHandler(int32_t code);
  // Sets the wake flag and wakes the power saver; the caller holds the state lock.
  void wakePowerSaverLocked();
  // Undoes a prepare's table changes (the caller holds the state lock): the process's count and
  // wakelock flag as before, the model record dropped without its completion.
  void cancelPrepareModelLocked(int64_t modelId, int32_t pid, bool oldFlag);
  // Closes the link and releases every record without calling its completion (for the owner's
  // destruction, before what the completions reach is gone); the power saver switches nothing
  // after it.
  void releaseRecords();
  // Ends a pending destroy (the caller holds the state lock): the process's count given back.
  void finishDestroyLocked(int64_t modelId);
  // Sends `proto` as a message body with the client's time-out.
  int sendProto(int32_t channel, const google::protobuf::MessageLite& proto, const oskel::HardwareBuffer* payload);

  // Channel handlers (answers of prepare, execute, destroy), on the link's receive thread.
  virtual void prepareModelHandler(const oskel::Message& message);
  virtual void executeHandler(const oskel::Message& message);
  virtual void destroyModelHandler(const oskel::Message& message);

  std::unique_ptr<oskel::Comm> mComm;
  std::unique_ptr<::android::OskelManager::ManagerClient> mManagerClient;
  std::unique_ptr<NNManagerCallback> mManagerCallback;
  std::mutex mOperationLock;
  std::mutex mStateLock;
  std::unordered_map<int64_t, ModelObject> mModels;
  std::deque<RequestObject> mRequests;
  std::unordered_map<int64_t, DestroyObject> mDestroyMap;
  std::unordered_map<int32_t, ProcessWakelockObject> mProcessWakelockMap;
  int32_t mPowerState = kOff;
  // Set while stopServerLocked waits for the server's end, so only that end counts as normal.
  bool mStopping = false;
  // The serial of the last execution (under the operation lock).
  uint64_t mRequestSerial = 0;

 private:
  void powerSaverLoop();

  std::unique_ptr<oskel::FunctionHandler> mPrepareHandler;
  std::unique_ptr<oskel::FunctionHandler> mExecuteHandler;
  std::unique_ptr<oskel::FunctionHandler> mDestroyHandler;
  Sleeper mSleeper;
  std::atomic<bool> mStop{false};
  std::condition_variable mPowerSaverCondition;
  bool mWake = false;
  std::thread mPowerSaverThread;
};

}  // namespace tessarel_driver
}  // namespace nn
}  // namespace android

#endif  // NN_DRIVER_OSKEL_EXECUTOR_CLIENT_H_
