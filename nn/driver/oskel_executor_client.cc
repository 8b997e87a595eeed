/*
 * Runs a model server through its manager and carries prepare, execute and destroy calls to it
 * over a message link. Such a call takes mOperationLock, records its work in tables guarded by
 * mStateLock, then sends; the message handlers take mStateLock alone, match the answer to its
 * record and run the completion if one waits. A thread lowers the power state once no answer is
 * awaited. Where both locks are held, mOperationLock is taken first. In startServerLocked,
 * stopServerLocked and resumeLocked the suffix refers to mOperationLock, in the other methods that
 * carry it to mStateLock.
 */
#include "nn/driver/oskel_executor_client.h"

#include <android/log.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <string>

#include "base/logging.h"
#include "ml/netrund/protocol.h"
#include "platform/hidl/trace.h"

namespace android {
namespace nn {
namespace tessarel_driver {
namespace {
constexpr int32_t kNnServerService = 2;
constexpr char kTag[] = "OskelExecutorClient";
void Debug(const char* text) { __android_log_write(ANDROID_LOG_DEBUG, kTag, text); }
}  // namespace

OskelExecutorClient::OskelExecutorClient()
    : OskelExecutorClient([](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }) {}

// The sleeper provides the wait between a wake-up of the power saver and its attempt to switch;
// the default constructor passes a real sleep.
OskelExecutorClient::OskelExecutorClient(Sleeper sleeper) : mSleeper(std::move(sleeper)) {
  ATRACE_NAME("OskelExecutorClient");
  mComm = oskel::Comm::Create(oskel::Comm::CLIENT);
  CHECK(mComm != nullptr);
  mPrepareHandler = std::make_unique<oskel::FunctionHandler>(
      [this](const oskel::Message& message) { prepareModelHandler(message); });
  mExecuteHandler = std::make_unique<oskel::FunctionHandler>(
      [this](const oskel::Message& message) { executeHandler(message); });
  mDestroyHandler = std::make_unique<oskel::FunctionHandler>(
      [this](const oskel::Message& message) { destroyModelHandler(message); });
  // The link gets raw pointers while the members keep ownership, so the handlers must outlive
  // mComm. The destructor keeps to this by resetting mComm in its body, before the handler members
  // are destroyed.
  mComm->RegisterHandler(tessarel_nn::PREPARE_MODEL, mPrepareHandler.get());
  mComm->RegisterHandler(tessarel_nn::EXECUTE, mExecuteHandler.get());
  mComm->RegisterHandler(tessarel_nn::DESTROY_MODEL, mDestroyHandler.get());
  // Started last, because the loop reaches mComm through trySwitchToLowPower.
  mPowerSaverThread = std::thread([this] { powerSaverLoop(); });
}

// Ends the link first, then the thread, then the objects the thread uses. The join can last a
// whole kPowerSaverDelay, since a sleep that has begun is not cut short; the pass after it sees
// mStop and switches nothing.
OskelExecutorClient::~OskelExecutorClient() {
  mComm->Close();
  {
    std::lock_guard<std::mutex> state(mStateLock);
    // Set under mStateLock although the loop also reads it: otherwise the change and its
    // notification could fall between the loop's check of the condition and its wait, and the join
    // would hang.
    mStop = true;
    mWake = true;
  }
  mPowerSaverCondition.notify_all();
  mPowerSaverThread.join();
  // The manager client first: its release waits for a report still running on the callback, and no
  // report reaches the callback or the client after it.
  mManagerClient.reset();
  mManagerCallback.reset();
  mComm.reset();
}

// Needs mStateLock held. It only requests a pass: whether the power state goes down is decided
// after the delay, from the tables as they are then.
void OskelExecutorClient::wakePowerSaverLocked() {
  mWake = true;
  mPowerSaverCondition.notify_all();
}

int OskelExecutorClient::startOskelComm() {
  ATRACE_NAME("startOskelComm");
  const int opened = mComm->Open(tessarel_nn::kNnService);
  if (opened != 0) return opened;
  const int receiving = mComm->StartReceiving();
  Debug("oskelcomm initialized");
  return receiving;
}

// Call it without mStateLock, as the callers here do. The message handlers take that lock, so a
// close that waits for a running handler could not finish while the caller held it.
void OskelExecutorClient::stopOskelComm() {
  ATRACE_NAME("stopOskelComm");
  mComm->Close();
  Debug("oskelcomm joined");
}

// Does nothing unless the state is kOff, so a suspended or standing-by server also yields 0 and
// prepareModel has to call resumeLocked afterwards. Needs mOperationLock held and mStateLock free.
int OskelExecutorClient::startServerLocked() {
  ATRACE_NAME("startServerLocked");
  {
    std::lock_guard<std::mutex> state(mStateLock);
    if (mPowerState != kOff) return 0;
  }
  // stopServerLocked drops the manager client, so a start after it creates a new one. After an end
  // the server reported by itself the old client is still here and is used again.
  if (mManagerClient == nullptr) {
    mManagerClient = ::android::OskelManager::ManagerClient::Create();
    if (mManagerClient == nullptr) return -19;
  }
  Debug("starting netrund");
  // The previous callback is released once the start has replaced it in the manager client, which
  // waits for a report of the previous server still running on it.
  std::unique_ptr<NNManagerCallback> previous = std::move(mManagerCallback);
  mManagerCallback =
      std::make_unique<NNManagerCallback>([this](int32_t code) { serverTerminateHandler(code); });
  const int result = mManagerClient->startService(kNnServerService, mManagerCallback.get());
  previous.reset();
  {
    std::lock_guard<std::mutex> state(mStateLock);
    // Set before the outcome is known, because stopServerLocked returns at once in kOff. The
    // failure paths below would otherwise clean up nothing.
    mPowerState = kRunning;
  }
  if (result != 0) {
    LOG(ERROR) << "startServerLocked" << " failed, error " << result;
    stopServerLocked();
    return result;
  }
  if (!mManagerCallback->WaitStart()) {
    LOG(ERROR) << "Could not start netrund";
    stopServerLocked();
    return -19;
  }
  Debug("netrund started");
  const int comm = startOskelComm();
  if (comm != 0) {
    LOG(ERROR) << "Could not start oskelcomm, error " << comm;
    stopServerLocked();
    return -19;
  }
  return 0;
}

// Brings the server down and drops the manager client and its callback. A refused or timed-out
// stop is only logged: the state still becomes kOff and the next prepareModel starts afresh.
void OskelExecutorClient::stopServerLocked() {
  ATRACE_NAME("stopServerLocked");
  {
    std::lock_guard<std::mutex> state(mStateLock);
    if (mPowerState == kOff) return;
    // A process entry counts models on the server, so a stop with an entry left would pull the
    // server from under its models. That ends the process here.
    CHECK(mProcessWakelockMap.empty());
    // The end this stop causes is the only end with code 15 that counts as normal.
    mStopping = true;
  }
  Debug("stopping netrund");
  CHECK(mManagerCallback != nullptr) << "callback cannot be null";
  // mStateLock must stay free from here until the link is closed: the termination report runs
  // serverTerminateHandler, which takes it, and releasing the manager client waits for that
  // report.
  const int result = mManagerClient->stopService(kNnServerService);
  if (result != 0) {
    LOG(ERROR) << "Could not stop server, error " << result;
  } else if (!mManagerCallback->WaitStop()) {
    LOG(ERROR) << "Could not stop netrund";
  }
  // The manager client first: its release waits for a report still running on the callback.
  mManagerClient.reset();
  mManagerCallback.reset();
  stopOskelComm();
  std::lock_guard<std::mutex> state(mStateLock);
  mStopping = false;
  mPowerState = kOff;
}

// Brings a suspended or standing-by server back and reopens the link that the switch down had
// closed. The state becomes kRunning only after both steps succeed, so code that sees kRunning can
// count on an opened link.
int OskelExecutorClient::resumeLocked() {
  ATRACE_NAME("resumeLocked");
  {
    std::lock_guard<std::mutex> state(mStateLock);
    if (mPowerState == kRunning) return 0;
  }
  const int resumed = mManagerClient == nullptr ? -19 : mManagerClient->resume(kNnServerService);
  if (resumed != 0) {
    LOG(ERROR) << "Could not resume tessarel hardware " << resumed;
    return -19;
  }
  const int comm = startOskelComm();
  std::lock_guard<std::mutex> state(mStateLock);
  if (comm != 0) {
    LOG(ERROR) << "Cannot start oskelcomm, error " << comm;
    wakePowerSaverLocked();
    return -19;
  }
  mPowerState = kRunning;
  return 0;
}

// Picks the lowest state the tables allow: no models gives kOff, models without a held wakelock
// give kSuspended, and one held wakelock among the processes is enough for kStandby. A process
// with two models that holds its wakelock thus leads to kStandby, and to kSuspended after
// releaseWakelock.
void OskelExecutorClient::trySwitchToLowPower() {
  ATRACE_NAME("trySwitchToLowPower");
  std::lock_guard<std::mutex> operation(mOperationLock);
  int32_t target;
  int32_t current;
  {
    std::lock_guard<std::mutex> state(mStateLock);
    // Once the owner's end has begun, the records may be gone without the processes' counts.
    if (mStop || !mDestroyMap.empty() || !mRequests.empty()) return;
    for (const auto& entry : mModels) {
      // A completion still in place marks a prepare without an answer. Giving up here loses
      // nothing, since prepareModelHandler wakes the power saver again when the last one is
      // answered.
      if (entry.second.completion) return;
    }
    if (mModels.empty()) {
      target = kOff;
    } else {
      target = kSuspended;
      for (const auto& entry : mProcessWakelockMap) {
        if (entry.second.wakelockHeld) target = kStandby;
      }
      if (target == kStandby) Debug("Stop suspending, wakelock held. Standing by");
    }
    current = mPowerState;
  }
  // The states are compared by their numeric order, so the order of the enumerators matters. This
  // method only goes down: from kSuspended with target kStandby it leaves the server as it is, and
  // going up is left to resumeLocked.
  if (current <= target) return;
  if (target == kOff) {
    stopServerLocked();
    std::lock_guard<std::mutex> state(mStateLock);
    mPowerState = kOff;
    return;
  }
  const int result = target == kSuspended ? mManagerClient->suspend(kNnServerService)
                                          : mManagerClient->standby(kNnServerService);
  if (result != 0) {
    LOG(ERROR) << "trySwitchToLowPower error " << result << ", target state " << target;
    return;
  }
  // The link is closed only after the manager has accepted the switch. On a refusal it stays open
  // and the state remains kRunning or whatever it was.
  stopOskelComm();
  std::lock_guard<std::mutex> state(mStateLock);
  mPowerState = target;
}

void OskelExecutorClient::powerSaverLoop() {
  while (true) {
    {
      std::unique_lock<std::mutex> state(mStateLock);
      mPowerSaverCondition.wait(state, [this] { return mStop.load() || mWake; });
      // Cleared before the sleep, so a wake-up that arrives during the delay is kept for another
      // pass. Ten wake-ups within one delay cause two passes, not ten.
      mWake = false;
      if (mStop) return;
    }
    // Slept without a lock, so calls and answers go on meanwhile. Work that begins within the
    // delay is seen by the check that follows and prevents the switch.
    mSleeper(kPowerSaverDelay);
    trySwitchToLowPower();
  }
}

// The wakelock is one flag for each process, not a count: two acquires are undone by one release.
// An entry exists only while the process has models counted, so a process without any gets -22.
int OskelExecutorClient::acquireWakelock(int32_t pid) {
  ATRACE_NAME("acquireWakelock");
  std::lock_guard<std::mutex> operation(mOperationLock);
  {
    std::lock_guard<std::mutex> state(mStateLock);
    auto entry = mProcessWakelockMap.find(pid);
    if (entry == mProcessWakelockMap.end()) {
      LOG(ERROR) << "Acquire the wakelock without an actual prepared OEM model?";
      return -22;
    }
    if (entry->second.wakelockHeld) {
      LOG(WARNING) << "Caller process already acquired the wakelock";
      return 0;
    }
    entry->second.wakelockHeld = true;
  }
  const int resumed = resumeLocked();
  std::lock_guard<std::mutex> state(mStateLock);
  if (resumed != 0) {
    LOG(ERROR) << "Resume failed, error " << resumed;
    // The failure reaches the application, so the wakelock is not kept as held. The entry may be
    // gone if the server ended meanwhile.
    auto entry = mProcessWakelockMap.find(pid);
    if (entry != mProcessWakelockMap.end()) entry->second.wakelockHeld = false;
    return resumed;
  }
  // Holding the wakelock does not keep the server in kRunning. Left idle it goes down to kStandby
  // after the delay, and execute resumes it from there.
  wakePowerSaverLocked();
  return 0;
}

// Releasing twice is accepted with a warning and returns 0. The switch to kSuspended does not
// happen here but in the power saver, after its delay.
int OskelExecutorClient::releaseWakelock(int32_t pid) {
  ATRACE_NAME("releaseWakelock");
  std::lock_guard<std::mutex> operation(mOperationLock);
  std::lock_guard<std::mutex> state(mStateLock);
  auto entry = mProcessWakelockMap.find(pid);
  if (entry == mProcessWakelockMap.end()) {
    LOG(ERROR) << "Release the wakelock without an actual prepared OEM model?";
    return -22;
  }
  if (!entry->second.wakelockHeld) LOG(WARNING) << "Caller process already released the wakelock";
  entry->second.wakelockHeld = false;
  wakePowerSaverLocked();
  return 0;
}

// Runs on a report from the manager and must not take mOperationLock: stopServerLocked holds that
// lock while it waits for this report to finish.
void OskelExecutorClient::serverTerminateHandler(int32_t code) {
  ATRACE_NAME("serverTerminateHandler");
  {
    std::lock_guard<std::mutex> state(mStateLock);
    // An expected stop leaves the tables and the state to stopServerLocked. Code 15 without
    // mStopping set is handled like an unexpected end.
    if (code == 15 && mStopping) {
      Debug("netrund stopped normally.");
      return;
    }
    if (code == 0) {
      LOG(INFO) << "netrund terminated with exit 0";
    } else {
      LOG(ERROR) << "netrund terminated with exit " << code << (code == 9 ? " possibly due to OOM!" : "");
    }
    mPowerState = kOff;
    mDestroyMap.clear();
    while (!mRequests.empty()) {
      tessarel_nn::RequestResponse response;
      response.set_error(tessarel_nn::DEVICE_UNAVAILABLE);
      // Completions run with mStateLock held, here and in the message handlers, so a completion
      // must not call back into a method of this client that takes this lock. An abandoned request
      // has none left to run.
      if (mRequests.front().completion) mRequests.front().completion(response);
      mRequests.pop_front();
    }
    for (auto& entry : mModels) {
      // Models already prepared have no completion left and vanish without a report. Their next
      // execute finds kOff or no record and fails.
      if (!entry.second.completion) continue;
      tessarel_nn::PrepareModelResponse response;
      response.set_error(tessarel_nn::DEVICE_UNAVAILABLE);
      response.set_modelid(entry.first);
      entry.second.completion(response);
    }
    mModels.clear();
    mProcessWakelockMap.clear();
    mPowerState = kOff;
  }
  stopOskelComm();
}

int OskelExecutorClient::sendProto(int32_t channel, const google::protobuf::MessageLite& proto,
                                   const oskel::HardwareBuffer* payload) {
  // The link encodes the body into a message of exactly its size; a body past what one message can
  // encode (a model's values from an application) fails to encode.
  if (proto.ByteSizeLong() > static_cast<size_t>(std::numeric_limits<int>::max())) return -22;
  // Open: a failed allocation while encoding stops the process instead of answering -12.
  return mComm->Send(channel, proto, payload, tessarel_nn::kClientSendTimeoutMs);
}

// Takes back what prepareModel entered for the process. With one model and a released wakelock, a
// second prepare makes the count 2 and the flag true; this returns them to 1 and false. A first
// model has no earlier entry to restore, so the entry goes. If the server's end has cleared the
// entry already, only the model is erased.
void OskelExecutorClient::cancelPrepareModelLocked(int64_t modelId, int32_t pid, bool oldFlag) {
  auto entry = mProcessWakelockMap.find(pid);
  if (entry != mProcessWakelockMap.end()) {
    if (entry->second.modelCount > 1) {
      entry->second.modelCount--;
      entry->second.wakelockHeld = oldFlag;
    } else {
      mProcessWakelockMap.erase(entry);
    }
  }
  mModels.erase(modelId);
}

// Counts the model for the process first, then converts, records and sends. A result of 0 means
// only that everything was sent; the outcome comes through the completion. The model must have
// exactly one operation and an id not in mModels, otherwise the process stops.
int OskelExecutorClient::prepareModel(const tessarel_util::V1_0::Model& model, int64_t modelId, int32_t pid,
                                      PrepareCompletion completion) {
  ATRACE_NAME("prepareModel");
  Debug(("prepareModel" + std::to_string(modelId)).c_str());
  CHECK_EQ(model.operations.size(), 1u);
  std::lock_guard<std::mutex> operation(mOperationLock);
  int result = startServerLocked();
  if (result == 0) result = resumeLocked();
  if (result != 0) return result;
  bool oldFlag = false;
  {
    std::lock_guard<std::mutex> state(mStateLock);
    auto entry = mProcessWakelockMap.find(pid);
    if (entry != mProcessWakelockMap.end()) {
      oldFlag = entry->second.wakelockHeld;
      entry->second.modelCount++;
      // Preparing a model also gives the process the wakelock, so it can execute without calling
      // acquireWakelock. The former value is kept in oldFlag for a failed prepare.
      entry->second.wakelockHeld = true;
    } else {
      mProcessWakelockMap[pid] = ProcessWakelockObject{1, true};
    }
  }
  ModelObject record;
  record.completion = std::move(completion);
  record.pools.resize(model.pools.size());
  tessarel_nn::Model message;
  tessarel_util::convertHidlModel(model, modelId, &message);
  for (size_t i = 0; i < model.pools.size(); ++i) {
    if (!tessarel_util::convertPoolToHardwareBuffer(model.pools[i], &record.pools[i])) {
      std::lock_guard<std::mutex> state(mStateLock);
      cancelPrepareModelLocked(modelId, pid, oldFlag);
      return -22;
    }
    record.pools[i].buffer->SetId(static_cast<int32_t>(i));
  }
  std::vector<const oskel::HardwareBuffer*> buffers;
  // The pointers are collected before the record is moved into mModels, because the local record
  // has no pools afterwards.
  for (const auto& pool : record.pools) buffers.push_back(pool.buffer.get());
  {
    std::lock_guard<std::mutex> state(mStateLock);
    CHECK(mModels.find(modelId) == mModels.end());
    // Recorded before the first send, since the answer may arrive on the handler before the send
    // has returned.
    mModels.emplace(modelId, std::move(record));
  }
  // The model goes first, without a payload, and each pool follows in a message of its own that
  // names the model. Three pools make four messages.
  result = sendProto(tessarel_nn::PREPARE_MODEL, message, nullptr);
  if (result != 0) {
    std::lock_guard<std::mutex> state(mStateLock);
    cancelPrepareModelLocked(modelId, pid, oldFlag);
    return result;
  }
  for (const oskel::HardwareBuffer* buffer : buffers) {
    tessarel_nn::ModelPoolRequest pool;
    pool.set_modelid(modelId);
    result = sendProto(tessarel_nn::PREPARE_MODEL, pool, buffer);
    if (result == 0) continue;
    LOG(ERROR) << "Failed to send model pool, return code " << result;
    {
      std::lock_guard<std::mutex> state(mStateLock);
      cancelPrepareModelLocked(modelId, pid, oldFlag);
      // The server holds the model already: it is destroyed there too. The answer is matched by
      // this pending destroy, which counts for no process.
      mDestroyMap[modelId] = DestroyObject{pid, false};
    }
    tessarel_nn::DestroyModelRequest destroy;
    destroy.set_modelid(modelId);
    const int sent = sendProto(tessarel_nn::DESTROY_MODEL, destroy, nullptr);
    if (sent != 0) LOG(ERROR) << "Failed to destroy model, error " << sent;
    return result;
  }
  Debug(("prepareModel DONE " + std::to_string(modelId)).c_str());
  return 0;
}

void OskelExecutorClient::prepareModelHandler(const oskel::Message& message) {
  ATRACE_NAME("prepareModelHandler");
  Debug("prepareModelHandler");
  if (message.GetPayloadSize() > 0) mComm->CancelPayload(message);
  tessarel_nn::PrepareModelResponse response;
  if (!message.ToProto(&response)) {
    // From the peer: dropped, not fatal. No model can be named, so the prepare waits for the end.
    LOG(ERROR) << "prepareModelHandler" << " Invalid message received";
    return;
  }
  std::lock_guard<std::mutex> state(mStateLock);
  auto record = mModels.find(response.modelid());
  if (record == mModels.end() || !record->second.completion) {
    LOG(ERROR) << "model " << response.modelid() << "not prepared";
    return;
  }
  {
    ATRACE_NAME("prepareModelHandler:callback");
    PrepareCompletion completion = std::move(record->second.completion);
    // A moved-from function may still test as set. Emptying it explicitly marks the prepare as
    // answered for trySwitchToLowPower and serverTerminateHandler, and makes a second answer for
    // the same model get dropped.
    record->second.completion = nullptr;
    completion(response);
  }
  bool waiting = false;
  for (const auto& entry : mModels) waiting = waiting || static_cast<bool>(entry.second.completion);
  if (!waiting) wakePowerSaverLocked();
  Debug(("prepareModelHandler DONE " + std::to_string(response.modelid())).c_str());
}

// Sends one request with its input pools; executeHandler later fills the pools the server sends
// back and runs the completion. On a nonzero result the completion is never run, so the caller has
// to report the failure itself.
int OskelExecutorClient::execute(const tessarel_util::V1_0::Request& request, int64_t modelId, int32_t pid,
                                 ExecuteCompletion completion) {
  ATRACE_NAME("execute");
  Debug("execute");
  std::lock_guard<std::mutex> operation(mOperationLock);
  {
    std::lock_guard<std::mutex> state(mStateLock);
    // kStandby passes this check and is resumed below, while kSuspended is refused: it is chosen
    // only when no process holds a wakelock.
    if (mPowerState == kSuspended) {
      LOG(ERROR) << "Oskel suspended, forget to acquire wakelock?";
      return -19;
    }
    if (mPowerState == kOff) {
      LOG(ERROR) << "Oskel not available, please prepare the model again.";
      return -19;
    }
    auto entry = mProcessWakelockMap.find(pid);
    if (entry == mProcessWakelockMap.end() || !entry->second.wakelockHeld) {
      LOG(ERROR) << "Wakelock not acquired before execution!";
      return -19;
    }
    if (mModels.find(modelId) == mModels.end()) {
      LOG(ERROR) << "Model id " << modelId << " not prepared";
      return -22;
    }
    // Abandoned requests still wait in the queue for the server's answer but do not count as
    // outstanding, so a new request may line up behind them.
    if (std::any_of(mRequests.begin(), mRequests.end(), [](const RequestObject& r) { return !r.abandoned; })) {
      LOG(ERROR) << "We only support single request outstanding at a time";
      return -16;
    }
  }
  const int32_t thermal = mManagerClient == nullptr ? 0 : mManagerClient->getThermalCondition();
  if (thermal >= 2) {
    LOG(ERROR) << "Oskel temperature is high, abort execution, thermal condition: " << thermal;
    return -19;
  }
  if (resumeLocked() != 0) {
    LOG(ERROR) << "Failed to switch to resumed mode.";
    return -19;
  }
  tessarel_nn::Request message;
  tessarel_util::convertHidlRequest(request, modelId, &message);
  RequestObject record;
  record.completion = std::move(completion);
  record.pools.resize(request.pools.size());
  {
    ATRACE_NAME("mapping buffer pools");
    for (size_t i = 0; i < request.pools.size(); ++i) {
      // Returning here needs no undo, as the request is not in mRequests yet.
      if (!tessarel_util::convertPoolToHardwareBuffer(request.pools[i], &record.pools[i])) return -22;
      // The id is the pool's index in the request. executeHandler uses the id of an incoming
      // payload as an index into the same pools.
      record.pools[i].buffer->SetId(static_cast<int32_t>(i));
    }
  }
  std::vector<const oskel::HardwareBuffer*> inputs;
  for (int32_t index : message.inputpools()) {
    // The conversion names only pools of the request (validated before).
    CHECK(index >= 0 && static_cast<size_t>(index) < record.pools.size());
    inputs.push_back(record.pools[index].buffer.get());
  }
  const uint64_t serial = ++mRequestSerial;
  record.serial = serial;
  {
    std::lock_guard<std::mutex> state(mStateLock);
    // Queued at the back and before sending. Answers carry no serial and are matched to the front
    // of the queue, so the order here has to be the order of sending.
    mRequests.push_back(std::move(record));
  }
  // A failed send finds the record by its serial: an answer (or the server's end) may have taken it
  // already, with its completion, and then the execution has been reported and the result is 0.
  auto findRecordLocked = [this, serial]() {
    return std::find_if(mRequests.begin(), mRequests.end(), [serial](const RequestObject& r) { return r.serial == serial; });
  };
  auto removeRecord = [&]() -> bool {
    std::lock_guard<std::mutex> state(mStateLock);
    auto found = findRecordLocked();
    if (found == mRequests.end()) return false;
    mRequests.erase(found);
    return true;
  };
  // The server holds the request without all its pools: the record stays to take the failure the
  // server answers, and a message without body or payload tells the server that no further pool
  // comes (it fails the request at once; without it, at the next request).
  auto abandonRecord = [&]() -> bool {
    {
      std::lock_guard<std::mutex> state(mStateLock);
      auto found = findRecordLocked();
      if (found == mRequests.end()) return false;
      found->completion = nullptr;
      // Without pools, a payload that still arrives for this request fails the range check in
      // executeHandler and is cancelled.
      found->pools.clear();
      found->abandoned = true;
    }
    const int ended = mComm->Send(tessarel_nn::EXECUTE, nullptr, tessarel_nn::kClientSendTimeoutMs);
    if (ended != 0) LOG(ERROR) << "Failed to end the request, return code " << ended;
    return true;
  };
  {
    ATRACE_NAME("sending execute request and first pool");
    // The first input pool travels with the request and the others follow as payloads alone. With
    // three inputs there are three messages; with none, the request goes without a payload.
    const int result = sendProto(tessarel_nn::EXECUTE, message, inputs.empty() ? nullptr : inputs[0]);
    if (result != 0) return removeRecord() ? result : 0;
  }
  if (inputs.size() > 1) {
    ATRACE_NAME("sending rest buffer pools");
    for (size_t i = 1; i < inputs.size(); ++i) {
      const int result = mComm->Send(tessarel_nn::EXECUTE, inputs[i], tessarel_nn::kClientSendTimeoutMs);
      if (result == 0) continue;
      LOG(ERROR) << "Failed to send request pool, return code " << result;
      return abandonRecord() ? result : 0;
    }
  }
  Debug("execute DONE");
  return 0;
}

void OskelExecutorClient::executeHandler(const oskel::Message& message) {
  ATRACE_NAME("executeHandler");
  Debug("executeHandler");
  // Held while a payload is received too, so that serverTerminateHandler cannot remove the front
  // request and its buffers during the transfer.
  std::lock_guard<std::mutex> state(mStateLock);
  if (message.GetPayloadSize() > 0) {
    ATRACE_NAME("executeHandler:receive payload");
    const int32_t id = message.GetPayloadId();
    RequestObject* record = mRequests.empty() ? nullptr : &mRequests.front();
    if (record == nullptr || id < 0 || static_cast<size_t>(id) >= record->pools.size()) {
      LOG(ERROR) << "executeHandler: payload " << id << " matches no pool of a waiting request";
      mComm->CancelPayload(message);
    } else if (mComm->ReceivePayload(message, record->pools[id].buffer.get()) != 0) {
      LOG(ERROR) << "Cannot receive payload";
      // The failure is only noted, because the request ends with the message that has a body. That
      // answer is then turned into GENERAL_FAILURE.
      record->ok = false;
    }
  }
  // A message with a payload alone fills a pool and leaves the request waiting. One with a body
  // ends the request, and may bring a last payload that was stored above.
  if (message.GetType() != oskel::Message::TYPE_PAYLOAD_ONLY) {
    ATRACE_NAME("executeHandler:finish");
    if (mRequests.empty()) {
      LOG(ERROR) << "executeHandler: an answer without a waiting request is dropped";
      return;
    }
    tessarel_nn::RequestResponse response;
    if (!message.ToProto(&response)) {
      LOG(ERROR) << "executeHandler" << " Invalid message received";
      // An unreadable answer still ends the request as failed. Left in the queue, it would take
      // the answer meant for the next one.
      mRequests.front().ok = false;
    }
    if (!mRequests.front().ok) response.set_error(tessarel_nn::GENERAL_FAILURE);
    ExecuteCompletion completion = std::move(mRequests.front().completion);
    mRequests.pop_front();
    {
      ATRACE_NAME("executeHandler:callback");
      if (completion) completion(response);
    }
    if (mRequests.empty()) wakePowerSaverLocked();
  }
  Debug("executeHandler DONE");
}

// The model's record goes at once, but the process keeps its count until destroyModelHandler sees
// the answer. The entry in mDestroyMap holds off a power switch until then. An unknown id is
// logged and ignored.
void OskelExecutorClient::destroyModel(int64_t modelId, int32_t pid) {
  ATRACE_NAME("destroyModel");
  Debug(("destroyModel" + std::to_string(modelId)).c_str());
  std::lock_guard<std::mutex> operation(mOperationLock);
  {
    std::lock_guard<std::mutex> state(mStateLock);
    auto record = mModels.find(modelId);
    if (record == mModels.end()) {
      LOG(ERROR) << "Model with id " << modelId << "already destroyed.";
      return;
    }
    mModels.erase(record);
    if (mProcessWakelockMap.find(pid) == mProcessWakelockMap.end()) {
      LOG(ERROR) << "Caller process does not hold any prepared models";
    }
    auto destroy_iter = mDestroyMap.find(modelId);
    // A second destroy for an id whose first is still unanswered stops the process, so an id must
    // not be used again before that answer.
    CHECK(destroy_iter == mDestroyMap.end());
    mDestroyMap[modelId] = DestroyObject{pid, true};
  }
  const int resumed = resumeLocked();
  if (resumed != 0) {
    LOG(ERROR) << "Cannot resume oskel to destroy model, error " << resumed;
    std::lock_guard<std::mutex> state(mStateLock);
    // The server cannot be reached, so no answer will come: the count is settled here instead.
    finishDestroyLocked(modelId);
    return;
  }
  tessarel_nn::DestroyModelRequest request;
  request.set_modelid(modelId);
  const int sent = sendProto(tessarel_nn::DESTROY_MODEL, request, nullptr);
  if (sent != 0) {
    LOG(ERROR) << "Failed to destroy model, error " << sent;
    return;
  }
  Debug(("destroyModel DONE " + std::to_string(modelId)).c_str());
}

// Drops the records with their pools and completions; the completions are not run. The swapped-out
// tables are declared outside the locked block, so their contents are destroyed after mStateLock
// is released.
void OskelExecutorClient::releaseRecords() {
  mComm->Close();
  std::unordered_map<int64_t, ModelObject> models;
  std::deque<RequestObject> requests;
  {
    std::lock_guard<std::mutex> state(mStateLock);
    // The processes keep their counts of the models released here: the power saver, which may be
    // on its way to a switch, must not take the empty tables for a server it may stop.
    mStop = true;
    models.swap(mModels);
    requests.swap(mRequests);
  }
}

// Settles a pending destroy. For a counted one, a process with two models goes down to one and
// keeps its entry; at zero the entry is erased, and a held wakelock with it.
void OskelExecutorClient::finishDestroyLocked(int64_t modelId) {
  auto destroy = mDestroyMap.find(modelId);
  if (destroy == mDestroyMap.end()) return;
  if (destroy->second.counted) {
    auto entry = mProcessWakelockMap.find(destroy->second.pid);
    if (entry == mProcessWakelockMap.end()) {
      LOG(ERROR) << "Caller process does not hold any prepared models in " << "destroyModelHandler";
    } else if (--entry->second.modelCount <= 0) {
      mProcessWakelockMap.erase(entry);
    }
  }
  mDestroyMap.erase(destroy);
}

void OskelExecutorClient::destroyModelHandler(const oskel::Message& message) {
  ATRACE_NAME("destroyModelHandler");
  Debug("destroyModelHandler");
  if (message.GetPayloadSize() > 0) mComm->CancelPayload(message);
  tessarel_nn::DestroyModelResponse response;
  if (!message.ToProto(&response)) {
    LOG(ERROR) << "destroyModelHandler" << ": Invalid message received";
    return;
  }
  std::lock_guard<std::mutex> state(mStateLock);
  if (mDestroyMap.find(response.modelid()) == mDestroyMap.end()) {
    LOG(ERROR) << "Model ID" << response.modelid() << " already destroyed";
    return;
  }
  if (response.error() != tessarel_nn::NONE) {
    LOG(ERROR) << "Could not destroy model, id=" << response.modelid() << " error " << response.error();
  }
  // Done even when the server answered with an error: the record is already gone on this side, and
  // an entry left in mDestroyMap would block every later power switch.
  finishDestroyLocked(response.modelid());
  if (mDestroyMap.empty()) wakePowerSaverLocked();
  Debug(("destroyModelHandler DONE " + std::to_string(response.modelid())).c_str());
}

}  // namespace tessarel_driver
}  // namespace nn
}  // namespace android
