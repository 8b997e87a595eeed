#include "nn/driver/oskel_executor_client.h"

#include <android/log.h>

#include <sstream>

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
  mComm->RegisterHandler(tessarel_nn::PREPARE_MODEL, mPrepareHandler.get());
  mComm->RegisterHandler(tessarel_nn::EXECUTE, mExecuteHandler.get());
  mComm->RegisterHandler(tessarel_nn::DESTROY_MODEL, mDestroyHandler.get());
  mPowerSaverThread = std::thread([this] { powerSaverLoop(); });
}

OskelExecutorClient::~OskelExecutorClient() {
  mComm->Close();
  {
    std::lock_guard<std::mutex> state(mStateLock);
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

void OskelExecutorClient::stopOskelComm() {
  ATRACE_NAME("stopOskelComm");
  mComm->Close();
  Debug("oskelcomm joined");
}

int OskelExecutorClient::startServerLocked() {
  ATRACE_NAME("startServerLocked");
  {
    std::lock_guard<std::mutex> state(mStateLock);
    if (mPowerState != kOff) return 0;
  }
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

void OskelExecutorClient::stopServerLocked() {
  ATRACE_NAME("stopServerLocked");
  {
    std::lock_guard<std::mutex> state(mStateLock);
    if (mPowerState == kOff) return;
    CHECK(mProcessWakelockMap.empty());
    // The end this stop causes is the only end with code 15 that counts as normal.
    mStopping = true;
  }
  Debug("stopping netrund");
  CHECK(mManagerCallback != nullptr) << "callback cannot be null";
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

void OskelExecutorClient::trySwitchToLowPower() {
  ATRACE_NAME("trySwitchToLowPower");
  std::lock_guard<std::mutex> operation(mOperationLock);
  int32_t target;
  int32_t current;
  {
    std::lock_guard<std::mutex> state(mStateLock);
    if (!mPendingDestroys.empty() || !mRequests.empty()) return;
    for (const auto& entry : mModels) {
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
  stopOskelComm();
  std::lock_guard<std::mutex> state(mStateLock);
  mPowerState = target;
}

void OskelExecutorClient::powerSaverLoop() {
  while (true) {
    {
      std::unique_lock<std::mutex> state(mStateLock);
      mPowerSaverCondition.wait(state, [this] { return mStop.load() || mWake; });
      mWake = false;
      if (mStop) return;
    }
    mSleeper(kPowerSaverDelay);
    trySwitchToLowPower();
  }
}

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
  wakePowerSaverLocked();
  return 0;
}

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

void OskelExecutorClient::serverTerminateHandler(int32_t code) {
  ATRACE_NAME("serverTerminateHandler");
  {
    std::lock_guard<std::mutex> state(mStateLock);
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
    mPendingDestroys.clear();
    while (!mRequests.empty()) {
      tessarel_nn::RequestResponse response;
      response.set_error(tessarel_nn::DEVICE_UNAVAILABLE);
      if (mRequests.front().completion) mRequests.front().completion(response);
      mRequests.pop_front();
    }
    for (auto& entry : mModels) {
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

// The answers' bodies come with the prepare, execute and destroy exchanges; until then an answer
// finds no waiting record and is dropped.
void OskelExecutorClient::prepareModelHandler(const oskel::Message&) {
  LOG(ERROR) << "prepareModelHandler: no prepare exchange in this build";
}
void OskelExecutorClient::executeHandler(const oskel::Message&) {
  LOG(ERROR) << "executeHandler: no execute exchange in this build";
}
void OskelExecutorClient::destroyModelHandler(const oskel::Message&) {
  LOG(ERROR) << "destroyModelHandler: no destroy exchange in this build";
}

}  // namespace tessarel_driver
}  // namespace nn
}  // namespace android
