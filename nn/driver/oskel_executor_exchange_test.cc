// The link client's prepare, execute and destroy exchanges against a scripted server end on the
// simulated link in this process: what each operation sends, and how the answers reach the records.
#include <android/log.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "ipu/link/testing/log_recorder.h"
#include "ml/netrund/protocol.h"
#include "nn/driver/oskel_executor_client.h"
#include "nn/driver/oskel_executor_request_queue.h"
#include "nn/driver/tessarel_driver.h"
#include "nn/driver/tessarel_prepared_model.h"
#include "platform/hidl/binder.h"
#include "platform/nnapi_common/nnapi_common.h"
#include "platform/nnapi_common/testing/nnapi_models.h"
#include "platform/oskelcomm/simulated_link.h"

namespace android {
namespace nn {
namespace tessarel_driver {
namespace {

namespace V1_0 = ::android::hardware::neuralnetworks::V1_0;
using ::android::hardware::hidl_memory;

// The manager as the exchanges see it: a thermal level; starts, low-power switches and stops
// refused, so the power saver leaves the link open.
class StandInManager : public ::android::OskelManager::ManagerClient {
 public:
  explicit StandInManager(int32_t* thermal) : thermal_(thermal) {}
  int startService(int32_t, ::android::OskelManager::ServiceStatusCallback*) override { return -19; }
  int stopService(int32_t) override { return -1; }
  int suspend(int32_t) override { return -1; }
  int standby(int32_t) override { return -1; }
  int resume(int32_t) override { return 0; }
  int32_t getThermalCondition() override { return *thermal_; }

 private:
  int32_t* thermal_;
};

// Waits (up to 20 s) on `changed` under `mutex` until `done` holds; whether it does.
template <typename Done>
bool WaitUntil(std::mutex* mutex, std::condition_variable* changed, Done done) {
  std::unique_lock<std::mutex> lock(*mutex);
  return changed->wait_for(lock, std::chrono::seconds(20), done);
}

// One message as the server end got it.
struct Got {
  int32_t channel;
  uint32_t type;
  int32_t payload_id;
  std::string body;
  std::string payload;
};

class ScriptedServer {
 public:
  ScriptedServer() : comm_(oskel::Comm::Create(oskel::Comm::SERVER)) {
    for (int32_t channel : {tessarel_nn::PREPARE_MODEL, tessarel_nn::EXECUTE, tessarel_nn::DESTROY_MODEL}) {
      handlers_.push_back(std::make_unique<oskel::FunctionHandler>([this](const oskel::Message& message) {
        Got got{message.GetChannel(), message.GetType(), message.GetPayloadId(),
                std::string(static_cast<const char*>(message.GetBody()), message.GetBodySize()), {}};
        if (message.GetPayloadSize() > 0) {
          got.payload.resize(message.GetPayloadSize());
          auto buffer = oskel::HardwareBuffer::Create(&got.payload[0], got.payload.size(), 0);
          EXPECT_EQ(comm_->ReceivePayload(message, buffer.get()), 0);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        got_.push_back(std::move(got));
        changed_.notify_all();
      }));
      comm_->RegisterHandler(channel, handlers_.back().get());
    }
  }
  ~ScriptedServer() { comm_->Close(); }
  bool Open() { return comm_->Open(tessarel_nn::kNnService, 0) == 0 && comm_->StartReceiving() == 0; }
  // The next message the client sent (waits up to 20 s).
  Got Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return !got_.empty(); });
    if (got_.empty()) return Got{-1, 0, -1, {}, {}};
    Got got = std::move(got_.front());
    got_.pop_front();
    return got;
  }
  size_t Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_.size();
  }
  oskel::Comm* comm() { return comm_.get(); }

 private:
  std::unique_ptr<oskel::Comm> comm_;
  std::vector<std::unique_ptr<oskel::FunctionHandler>> handlers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Got> got_;
};

// The client's link end, passing everything through, except that the send armed by FailSend
// answers `error` without sending.
class FailingComm : public oskel::Comm {
 public:
  explicit FailingComm(std::unique_ptr<oskel::Comm> comm) : comm_(std::move(comm)) {}
  // The `nth` send from now (1 = the next) fails with `error`, after running `before` when given.
  void FailSend(int nth, int error, std::function<void()> before = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    countdown_ = nth;
    error_ = error;
    before_ = std::move(before);
  }
  int Open(int32_t service_id, int64_t timeout_ms) override { return comm_->Open(service_id, timeout_ms); }
  int Open(int32_t service_id) override { return comm_->Open(service_id); }
  int OpenPersistent(int32_t service_id, bool verbose) override { return comm_->OpenPersistent(service_id, verbose); }
  void Close() override {
    comm_->Close();
    std::lock_guard<std::mutex> lock(mutex_);
    ++closes_;
    closed_.notify_all();
  }
  int Closes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }
  // Waits (up to 20 s) until the link has been closed `count` times in all.
  bool WaitCloses(int count) {
    return WaitUntil(&mutex_, &closed_, [&] { return closes_ >= count; });
  }
  bool IsConnected() override { return comm_->IsConnected(); }
  int StartReceiving() override { return comm_->StartReceiving(); }
  void JoinReceiving() override { comm_->JoinReceiving(); }
  int Send(int32_t channel, const oskel::HardwareBuffer* payload, int32_t timeout_ms) override {
    const int error = Fails();
    return error != 0 ? error : comm_->Send(channel, payload, timeout_ms);
  }
  int Send(int32_t channel, const void* data, uint64_t size, const oskel::HardwareBuffer* payload,
           int32_t timeout_ms) override {
    const int error = Fails();
    return error != 0 ? error : comm_->Send(channel, data, size, payload, timeout_ms);
  }
  int Send(int32_t channel, const google::protobuf::MessageLite& proto, const oskel::HardwareBuffer* payload,
           int32_t timeout_ms) override {
    const int error = Fails();
    return error != 0 ? error : comm_->Send(channel, proto, payload, timeout_ms);
  }
  int ReceivePayload(const oskel::Message& message, oskel::HardwareBuffer* buffer) override {
    return comm_->ReceivePayload(message, buffer);
  }
  int CancelPayload(const oskel::Message& message) override { return comm_->CancelPayload(message); }
  void RegisterHandler(int32_t channel, oskel::MessageHandler* handler) override {
    comm_->RegisterHandler(channel, handler);
  }

 private:
  int Fails() {
    std::function<void()> before;
    int error = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (countdown_ > 0 && --countdown_ == 0) {
        error = error_;
        before = std::move(before_);
      }
    }
    if (before) before();
    return error;
  }
  std::unique_ptr<oskel::Comm> comm_;
  std::mutex mutex_;
  std::condition_variable closed_;
  int countdown_ = 0;
  int error_ = 0;
  std::function<void()> before_;
  int closes_ = 0;
};

// The client with the link opened to the scripted server, power state running. The power saver's
// pause counts the wake-ups and then runs `*pause` when one is set (under `mutex`); its switches are
// refused by the stand-in manager.
template <typename Base>
class Harness : public Base {
 public:
  using Base::kRunning;
  using typename Base::ProcessWakelockObject;
  Harness(std::mutex* mutex, std::condition_variable* changed, int* wakes, const std::function<void()>* pause)
      : Base([=](std::chrono::milliseconds) {
          std::function<void()> hold;
          {
            std::lock_guard<std::mutex> lock(*mutex);
            ++*wakes;
            changed->notify_all();
            hold = *pause;
          }
          if (hold) hold();
        }) {
    // Before the link is opened; the handlers registered by the client stay on the wrapped end.
    auto failing = std::make_unique<FailingComm>(std::move(this->mComm));
    failing_ = failing.get();
    this->mComm = std::move(failing);
  }
  FailingComm* link() { return failing_; }
  int Connect(int32_t* thermal) {
    std::lock_guard<std::mutex> operation(this->mOperationLock);
    this->mManagerClient = std::make_unique<StandInManager>(thermal);
    this->mManagerCallback = std::make_unique<NNManagerCallback>(nullptr);
    const int result = this->startOskelComm();
    std::lock_guard<std::mutex> state(this->mStateLock);
    if (result == 0) this->mPowerState = kRunning;
    return result;
  }
  // The manager's report that the server ended.
  void End(int32_t code) { this->serverTerminateHandler(code); }
  void SetState(int32_t state) {
    std::lock_guard<std::mutex> lock(this->mStateLock);
    this->mPowerState = state;
  }
  ProcessWakelockObject Process(int32_t pid) {
    std::lock_guard<std::mutex> state(this->mStateLock);
    auto entry = this->mProcessWakelockMap.find(pid);
    return entry == this->mProcessWakelockMap.end() ? ProcessWakelockObject{-1, false} : entry->second;
  }
  bool HasModel(int64_t id) {
    std::lock_guard<std::mutex> state(this->mStateLock);
    return this->mModels.count(id) != 0;
  }
  size_t Requests() {
    std::lock_guard<std::mutex> state(this->mStateLock);
    return this->mRequests.size();
  }
  size_t PendingDestroys() {
    std::lock_guard<std::mutex> state(this->mStateLock);
    return this->mDestroyMap.size();
  }

 private:
  FailingComm* failing_ = nullptr;
};

using ExchangeClient = Harness<OskelExecutorClient>;
using QueueClient = Harness<OskelExecutorRequestQueue>;

template <typename Proto>
Proto Decode(const Got& got) {
  Proto proto;
  EXPECT_TRUE(proto.ParseFromString(got.body));
  return proto;
}

// Fills `memory` (an "ashmem" pool) with `fill`, and reads it back.
void Fill(const hidl_memory& memory, char fill) {
  void* bytes = mmap(nullptr, memory.size(), PROT_READ | PROT_WRITE, MAP_SHARED, memory.handle()->data[0], 0);
  ASSERT_NE(bytes, MAP_FAILED);
  memset(bytes, fill, memory.size());
  munmap(bytes, memory.size());
}
std::string Read(const hidl_memory& memory) {
  void* bytes = mmap(nullptr, memory.size(), PROT_READ, MAP_SHARED, memory.handle()->data[0], 0);
  if (bytes == MAP_FAILED) return "";
  std::string copy(static_cast<const char*>(bytes), memory.size());
  munmap(bytes, memory.size());
  return copy;
}

template <typename Client>
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/nn-exchange-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // No manager is registered here: a start of the server finds none.
    setenv("VENDOR_HIDL_RUN_DIR", dir_.c_str(), 1);
    platform::oskelcomm::InstallSimulatedLink(dir_);
    server_ = std::make_unique<ScriptedServer>();
    ASSERT_TRUE(server_->Open());
    client_ = std::make_unique<Client>(&mutex_, &changed_, &wakes_, &pause_);
    ASSERT_EQ(client_->Connect(&thermal_), 0);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    platform::oskelcomm::UninstallSimulatedLink();
    unsetenv("VENDOR_HIDL_RUN_DIR");
    ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0);
  }
  int Wakes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wakes_;
  }
  // Waits (up to 20 s) until the power saver has been woken `count` times in all.
  bool WaitWakes(int count) {
    return WaitUntil(&mutex_, &changed_, [&] { return wakes_ >= count; });
  }
  template <typename Proto>
  void Answer(int32_t channel, const Proto& proto, const std::string* payload = nullptr, int32_t id = 0) {
    std::string bytes = payload ? *payload : "";
    auto buffer = payload ? oskel::HardwareBuffer::Create(&bytes[0], bytes.size(), id) : nullptr;
    ASSERT_EQ(server_->comm()->Send(channel, proto, buffer.get(), -1), 0);
  }
  // Prepares the OEM model (two pools) as model `id` of `pid`, answers it with NONE and waits for
  // the power saver's wake-up that follows the answer.
  void Prepare(int64_t id, int32_t pid) {
    const int wakes = Wakes();
    ASSERT_EQ(client_->prepareModel(nnapi_testing::OemModel(), id, pid, [](const tessarel_nn::PrepareModelResponse&) {}), 0);
    AnswerPrepare(id);
    ASSERT_TRUE(WaitWakes(wakes + 1));
  }
  // Takes the three messages of the OEM model's prepare and answers it with NONE.
  void AnswerPrepare(int64_t id) {
    for (int i = 0; i < 3; ++i) server_->Next();
    tessarel_nn::PrepareModelResponse answer;
    answer.set_error(tessarel_nn::NONE);
    answer.set_modelid(id);
    Answer(tessarel_nn::PREPARE_MODEL, answer);
  }

  std::string dir_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int wakes_ = 0;
  std::function<void()> pause_;  // guarded by mutex_
  int32_t thermal_ = 0;
  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<Client> client_;
};
using ExchangeTest = LinkTest<ExchangeClient>;
using QueueTest = LinkTest<QueueClient>;

TEST_F(ExchangeTest, PrepareSendsTheModelThenEachPoolAndTheAnswerCompletesOnce) {
  oskel_testing::LogRecorder log;
  V1_0::Model model = nnapi_testing::OemModel();
  model.pools = std::vector<hidl_memory>{nnapi_testing::AshmemMemory(16), nnapi_testing::AshmemMemory(32),
                                         nnapi_testing::AshmemMemory(8)};
  for (size_t i = 0; i < model.pools.size(); ++i) Fill(model.pools[i], static_cast<char>('a' + i));
  std::vector<std::string> done;
  ASSERT_EQ(client_->prepareModel(model, int64_t{1} << 40, 300, [&done](const tessarel_nn::PrepareModelResponse& r) {
    done.push_back(std::to_string(r.modelid()) + " " + std::to_string(r.error()));
  }), 0);
  EXPECT_EQ(client_->Process(300).modelCount, 1);
  EXPECT_TRUE(client_->Process(300).wakelockHeld);

  const Got first = server_->Next();
  EXPECT_EQ(first.channel, tessarel_nn::PREPARE_MODEL);
  EXPECT_TRUE(first.payload.empty());
  const tessarel_nn::Model sent = Decode<tessarel_nn::Model>(first);
  EXPECT_EQ(sent.modelid(), int64_t{1} << 40);  // 64-bit ids end to end
  EXPECT_EQ(sent.poolsizes_size(), 3);
  for (int i = 0; i < 3; ++i) {
    const Got pool = server_->Next();
    SCOPED_TRACE(i);
    EXPECT_EQ(pool.channel, tessarel_nn::PREPARE_MODEL);
    EXPECT_EQ(pool.payload_id, i);
    EXPECT_EQ(Decode<tessarel_nn::ModelPoolRequest>(pool).modelid(), int64_t{1} << 40);
    EXPECT_EQ(pool.payload, Read(model.pools[i]));
  }

  // An answer for a model nobody prepared is dropped; the real one completes, then no more.
  const int wakes = Wakes();
  tessarel_nn::PrepareModelResponse answer;
  answer.set_error(tessarel_nn::NONE);
  answer.set_modelid(99);
  Answer(tessarel_nn::PREPARE_MODEL, answer);
  answer.set_modelid(int64_t{1} << 40);
  Answer(tessarel_nn::PREPARE_MODEL, answer);
  Answer(tessarel_nn::PREPARE_MODEL, answer);
  ASSERT_TRUE(WaitWakes(wakes + 1));  // no model waits any more: the power saver looks again
  const std::string again = "model " + std::to_string(int64_t{1} << 40) + "not prepared";
  for (int i = 0; i < 20000 && !log.Has(base_logging::ERROR, again); ++i) usleep(1000);
  EXPECT_EQ(done, (std::vector<std::string>{std::to_string(int64_t{1} << 40) + " 0"}));
  EXPECT_TRUE(log.Has(base_logging::ERROR, "model 99not prepared"));
  EXPECT_TRUE(client_->HasModel(int64_t{1} << 40));  // kept until destroyed
}

TEST_F(ExchangeTest, ExecuteRefusalsInTheirOrder) {
  oskel_testing::LogRecorder log;
  V1_0::Request request;
  struct Case {
    const char* name;
    std::function<void()> setup;
    int64_t model;
    int32_t pid;
    int result;
    std::string line;
  };
  Prepare(5, 400);
  const std::vector<Case> cases = {
      {"suspended", [&] { client_->SetState(OskelExecutorClient::kSuspended); }, 5, 400, -19,
       "Oskel suspended, forget to acquire wakelock?"},
      {"off", [&] { client_->SetState(OskelExecutorClient::kOff); }, 5, 400, -19,
       "Oskel not available, please prepare the model again."},
      {"process without models", [&] { client_->SetState(OskelExecutorClient::kRunning); }, 5, 401, -19,
       "Wakelock not acquired before execution!"},
      {"wakelock released", [&] { ASSERT_EQ(client_->releaseWakelock(400), 0); }, 5, 400, -19,
       "Wakelock not acquired before execution!"},
      {"unknown model", [&] { ASSERT_EQ(client_->acquireWakelock(400), 0); }, 6, 400, -22, "Model id 6 not prepared"},
      {"thermal level 2", [&] { thermal_ = 2; }, 5, 400, -19,
       "Oskel temperature is high, abort execution, thermal condition: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    EXPECT_EQ(client_->execute(request, c.model, c.pid, nullptr), c.result);
    EXPECT_TRUE(log.Has(base_logging::ERROR, c.line));
    EXPECT_EQ(client_->Requests(), 0u);
  }
  thermal_ = 1;
  EXPECT_EQ(client_->execute(request, 5, 400, nullptr), 0);
  EXPECT_EQ(client_->execute(request, 5, 400, nullptr), -16);
  EXPECT_TRUE(log.Has(base_logging::ERROR, "We only support single request outstanding at a time"));
}

TEST_F(ExchangeTest, ExecuteSendsItsInputPoolsAndReceivesOutputsIntoTheirPools) {
  Prepare(7, 500);
  V1_0::Request request;
  request.inputs = std::vector<V1_0::RequestArgument>{{false, {0, 0, 8}, {}}, {false, {2, 0, 4}, {}}};
  request.outputs = std::vector<V1_0::RequestArgument>{{false, {1, 0, 6}, {}}, {false, {3, 0, 5}, {}}};
  request.pools = std::vector<hidl_memory>{nnapi_testing::AshmemMemory(8), nnapi_testing::AshmemMemory(6),
                                           nnapi_testing::AshmemMemory(4), nnapi_testing::AshmemMemory(5)};
  Fill(request.pools[0], 'i');
  Fill(request.pools[2], 'j');
  std::vector<int> done;
  ASSERT_EQ(client_->execute(request, 7, 500, [&done](const tessarel_nn::RequestResponse& r) {
    done.push_back(r.error());
  }), 0);
  const Got body = server_->Next();
  EXPECT_EQ(body.channel, tessarel_nn::EXECUTE);
  EXPECT_EQ(Decode<tessarel_nn::Request>(body).modelid(), 7);
  EXPECT_EQ(body.payload_id, 0);
  EXPECT_EQ(body.payload, std::string(8, 'i'));
  const Got rest = server_->Next();
  EXPECT_EQ(rest.type, oskel::Message::TYPE_PAYLOAD_ONLY);
  EXPECT_EQ(rest.payload_id, 2);
  EXPECT_EQ(rest.payload, std::string(4, 'j'));

  // Outputs by payload id, the last with the answer; a payload naming no pool is dropped.
  const int wakes = Wakes();
  const std::string stray = "xx", first = "oooooo", last = "ppppp";
  auto stray_buffer = oskel::HardwareBuffer::Create(const_cast<char*>(stray.data()), stray.size(), 9);
  ASSERT_EQ(server_->comm()->Send(tessarel_nn::EXECUTE, stray_buffer.get(), -1), 0);
  auto first_buffer = oskel::HardwareBuffer::Create(const_cast<char*>(first.data()), first.size(), 1);
  ASSERT_EQ(server_->comm()->Send(tessarel_nn::EXECUTE, first_buffer.get(), -1), 0);
  tessarel_nn::RequestResponse answer;
  answer.set_error(tessarel_nn::NONE);
  Answer(tessarel_nn::EXECUTE, answer, &last, 3);
  ASSERT_TRUE(WaitWakes(wakes + 1));
  EXPECT_EQ(done, (std::vector<int>{tessarel_nn::NONE}));
  EXPECT_EQ(Read(request.pools[1]), first);
  EXPECT_EQ(Read(request.pools[3]), last);
  EXPECT_EQ(client_->Requests(), 0u);

  // An answer that does not decode completes the next request with GENERAL_FAILURE.
  ASSERT_EQ(client_->execute(request, 7, 500, [&done](const tessarel_nn::RequestResponse& r) {
    done.push_back(r.error());
  }), 0);
  server_->Next();
  server_->Next();
  const std::string garbage = "\xff\xff\xff";
  ASSERT_EQ(server_->comm()->Send(tessarel_nn::EXECUTE, garbage.data(), garbage.size(), nullptr, -1), 0);
  ASSERT_TRUE(WaitWakes(wakes + 2));
  EXPECT_EQ(done, (std::vector<int>{tessarel_nn::NONE, tessarel_nn::GENERAL_FAILURE}));
}

TEST_F(ExchangeTest, ARequestPoolThatFailsToSendFailsItsExecutionAndTheNextAnswerFindsTheNextRequest) {
  oskel_testing::LogRecorder log;
  Prepare(8, 510);
  V1_0::Request request;
  request.inputs = std::vector<V1_0::RequestArgument>{{false, {0, 0, 8}, {}}, {false, {2, 0, 4}, {}}};
  request.outputs = std::vector<V1_0::RequestArgument>{{false, {1, 0, 6}, {}}};
  request.pools = std::vector<hidl_memory>{nnapi_testing::AshmemMemory(8), nnapi_testing::AshmemMemory(6),
                                           nnapi_testing::AshmemMemory(4)};
  std::vector<std::string> done;
  auto completion = [&done](const char* name) {
    return [&done, name](const tessarel_nn::RequestResponse& r) { done.push_back(name + std::to_string(r.error())); };
  };
  client_->link()->FailSend(2, -110);  // the request and pool 0 go; pool 2 fails
  EXPECT_EQ(client_->execute(request, 8, 510, completion("lost ")), -110);
  EXPECT_TRUE(log.Has(base_logging::ERROR, "Failed to send request pool, return code -110"));
  EXPECT_EQ(server_->Next().payload_id, 0);
  const Got end = server_->Next();  // no further pool comes
  EXPECT_EQ(end.channel, tessarel_nn::EXECUTE);
  EXPECT_EQ(end.type, oskel::Message::TYPE_PAYLOAD_ONLY);
  EXPECT_TRUE(end.body.empty());
  EXPECT_TRUE(end.payload.empty());

  // The next execution goes before the server's answer to the lost one, which it does not take.
  Fill(request.pools[2], 'k');
  ASSERT_EQ(client_->execute(request, 8, 510, completion("next ")), 0);
  EXPECT_EQ(Decode<tessarel_nn::Request>(server_->Next()).modelid(), 8);
  EXPECT_EQ(server_->Next().payload, std::string(4, 'k'));
  const int wakes = Wakes();
  tessarel_nn::RequestResponse failed;
  failed.set_error(tessarel_nn::GENERAL_FAILURE);
  Answer(tessarel_nn::EXECUTE, failed);
  tessarel_nn::RequestResponse answer;
  answer.set_error(tessarel_nn::NONE);
  const std::string output = "oooooo";
  Answer(tessarel_nn::EXECUTE, answer, &output, 1);
  ASSERT_TRUE(WaitWakes(wakes + 1));
  EXPECT_EQ(done, (std::vector<std::string>{"next 0"}));
  EXPECT_EQ(Read(request.pools[1]), output);
  EXPECT_EQ(client_->Requests(), 0u);

  // The server answers (a failure of its own) before the pool's send fails: the answer has completed
  // the execution, and execute reports nothing more (0), so the completion runs once.
  done.clear();
  client_->link()->FailSend(2, -110, [&] {
    EXPECT_EQ(server_->Next().payload_id, 0);
    Answer(tessarel_nn::EXECUTE, failed);
    for (int i = 0; i < 20000 && client_->Requests() != 0; ++i) usleep(1000);
  });
  EXPECT_EQ(client_->execute(request, 8, 510, completion("answered ")), 0);
  EXPECT_EQ(done, (std::vector<std::string>{"answered " + std::to_string(tessarel_nn::GENERAL_FAILURE)}));
  EXPECT_EQ(client_->Requests(), 0u);
  EXPECT_EQ(server_->Pending(), 0u) << "no end message for a request already answered";
}

TEST_F(ExchangeTest, DestroySendsOnceAndItsAnswerGivesBackTheProcessCount) {
  oskel_testing::LogRecorder log;
  Prepare(11, 600);
  Prepare(12, 600);
  EXPECT_EQ(client_->Process(600).modelCount, 2);
  client_->destroyModel(11, 600);
  EXPECT_FALSE(client_->HasModel(11));
  const Got sent = server_->Next();
  EXPECT_EQ(sent.channel, tessarel_nn::DESTROY_MODEL);
  EXPECT_EQ(Decode<tessarel_nn::DestroyModelRequest>(sent).modelid(), 11);
  client_->destroyModel(11, 600);
  EXPECT_TRUE(log.Has(base_logging::ERROR, "Model with id 11already destroyed."));
  EXPECT_EQ(client_->PendingDestroys(), 1u);

  const int wakes = Wakes();
  tessarel_nn::DestroyModelResponse answer;
  answer.set_error(tessarel_nn::GENERAL_FAILURE);  // done all the same
  answer.set_modelid(11);
  Answer(tessarel_nn::DESTROY_MODEL, answer);
  ASSERT_TRUE(WaitWakes(wakes + 1));
  EXPECT_TRUE(log.Has(base_logging::ERROR, "Could not destroy model, id=11 error 2"));
  EXPECT_EQ(client_->PendingDestroys(), 0u);
  EXPECT_EQ(client_->Process(600).modelCount, 1);
  Answer(tessarel_nn::DESTROY_MODEL, answer);  // nothing pending any more
  for (int i = 0; i < 20000 && !log.Has(base_logging::ERROR, "Model ID11 already destroyed"); ++i) usleep(1000);
  EXPECT_TRUE(log.Has(base_logging::ERROR, "Model ID11 already destroyed"));
  EXPECT_EQ(server_->Pending(), 0u);  // the second destroy sent nothing
}

TEST_F(ExchangeTest, APoolSendFailingMidwayCancelsThePrepareAndDestroysTheModelOnTheServer) {
  oskel_testing::LogRecorder log;
  Prepare(13, 650);
  // The release wakes the power saver; that wake-up is counted before the destroy's below.
  const int released = Wakes();
  ASSERT_EQ(client_->releaseWakelock(650), 0);
  ASSERT_TRUE(WaitWakes(released + 1));
  V1_0::Model model = nnapi_testing::OemModel();
  model.pools = std::vector<hidl_memory>{nnapi_testing::AshmemMemory(16), nnapi_testing::AshmemMemory(32),
                                         nnapi_testing::AshmemMemory(8)};
  int completions = 0;
  client_->link()->FailSend(3, -110);  // the Model message and pool 0 go; pool 1 fails
  EXPECT_EQ(client_->prepareModel(model, 14, 650, [&completions](const tessarel_nn::PrepareModelResponse&) {
    ++completions;
  }), -110);
  EXPECT_TRUE(log.Has(base_logging::ERROR, "Failed to send model pool, return code -110"));
  EXPECT_FALSE(client_->HasModel(14));
  EXPECT_EQ(client_->Process(650).modelCount, 1);  // count and wakelock flag as before
  EXPECT_FALSE(client_->Process(650).wakelockHeld);

  EXPECT_EQ(Decode<tessarel_nn::Model>(server_->Next()).modelid(), 14);
  const Got pool = server_->Next();
  EXPECT_EQ(pool.payload_id, 0);
  EXPECT_EQ(Decode<tessarel_nn::ModelPoolRequest>(pool).modelid(), 14);
  const Got destroy = server_->Next();  // the server's entry is freed
  EXPECT_EQ(destroy.channel, tessarel_nn::DESTROY_MODEL);
  EXPECT_EQ(Decode<tessarel_nn::DestroyModelRequest>(destroy).modelid(), 14);
  EXPECT_EQ(client_->PendingDestroys(), 1u);

  // The server's answer ends that destroy without taking from the process's count.
  const int wakes = Wakes();
  tessarel_nn::DestroyModelResponse answer;
  answer.set_error(tessarel_nn::NONE);
  answer.set_modelid(14);
  Answer(tessarel_nn::DESTROY_MODEL, answer);
  ASSERT_TRUE(WaitWakes(wakes + 1));
  EXPECT_EQ(client_->PendingDestroys(), 0u);
  EXPECT_EQ(client_->Process(650).modelCount, 1);
  EXPECT_TRUE(client_->HasModel(13));
  EXPECT_EQ(completions, 0);
  EXPECT_EQ(server_->Pending(), 0u);

  // A first process whose only prepare fails at its first pool is gone from the table again.
  client_->link()->FailSend(2, -32);
  EXPECT_EQ(client_->prepareModel(model, 15, 651, nullptr), -32);
  EXPECT_EQ(client_->Process(651).modelCount, -1);
  EXPECT_EQ(Decode<tessarel_nn::Model>(server_->Next()).modelid(), 15);
  EXPECT_EQ(Decode<tessarel_nn::DestroyModelRequest>(server_->Next()).modelid(), 15);
}


TEST(RequestQueueStatusTest, AnExecuteRefusalMapsToItsStatus) {
  const std::vector<std::pair<int, tessarel_nn::ErrorStatus>> cases = {
      {-16, tessarel_nn::DEVICE_UNAVAILABLE}, {-19, tessarel_nn::GENERAL_FAILURE}, {-22, tessarel_nn::GENERAL_FAILURE},
      {-12, tessarel_nn::GENERAL_FAILURE},    {-110, tessarel_nn::GENERAL_FAILURE}, {-1, tessarel_nn::GENERAL_FAILURE}};
  for (const auto& c : cases) EXPECT_EQ(OskelExecutorRequestQueue::executeRefusal(c.first), c.second) << c.first;
}

// Completions as they arrive, from whichever thread runs them.
class Completions {
 public:
  void Add(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.push_back(std::move(text));
    changed_.notify_all();
  }
  // Completions that add "prepare <model id> <status>" and "execute <status>".
  std::function<void(const tessarel_nn::PrepareModelResponse&)> Prepared() {
    return [this](const tessarel_nn::PrepareModelResponse& r) {
      Add("prepare " + std::to_string(r.modelid()) + " " + std::to_string(r.error()));
    };
  }
  std::function<void(const tessarel_nn::RequestResponse&)> Executed() {
    return [this](const tessarel_nn::RequestResponse& r) { Add("execute " + std::to_string(r.error())); };
  }
  // Waits (up to 20 s) for `count` completions and returns them all.
  std::vector<std::string> Wait(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done_.size() >= count; });
    return done_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> done_;
};

TEST_F(QueueTest, RequestsFromTwoThreadsRunInPushOrderAndEachCompletesOnce) {
  Completions completions;
  std::mutex order_mutex;
  std::vector<std::string> pushed;
  auto producer = [&](int32_t first_pid) {
    for (int i = 0; i < 40; ++i) {
      const int32_t pid = first_pid + i;
      std::lock_guard<std::mutex> lock(order_mutex);  // the push and its place in the order together
      const std::string name = std::to_string(pid);
      if (i % 2 == 0) {
        client_->pushAcquireWakelockRequest(pid, [&completions, name](int r) { completions.Add(name + " " + std::to_string(r)); });
      } else {
        client_->pushReleaseWakelockRequest(pid, [&completions, name](int r) { completions.Add(name + " " + std::to_string(r)); });
      }
      client_->pushDestroyModelRequest(pid, pid);  // reports nothing
      pushed.push_back(name + " -22");  // no process entry: both wakelock calls refuse
    }
  };
  std::thread one(producer, 1000);
  std::thread two(producer, 2000);
  one.join();
  two.join();
  EXPECT_EQ(completions.Wait(pushed.size()), pushed);
}

TEST_F(QueueTest, RefusedPrepareAndExecuteReportTheirStatusOnceAndAcceptedOnesWaitForTheAnswer) {
  oskel_testing::LogRecorder log;
  Completions completions;
  const auto prepared = completions.Prepared();
  const auto executed = completions.Executed();
  // Accepted prepare: answered by the server.
  client_->pushPrepareModelRequest(nnapi_testing::OemModel(), 3, 700, prepared);
  AnswerPrepare(3);
  EXPECT_EQ(completions.Wait(1), (std::vector<std::string>{"prepare 3 0"}));

  // Two executes back to back: the first is sent, the second finds it in flight.
  V1_0::Request request;
  client_->pushExecuteRequest(request, 3, 700, executed);
  client_->pushExecuteRequest(request, 3, 700, executed);
  EXPECT_EQ(completions.Wait(2).back(), "execute 1");  // DEVICE_UNAVAILABLE
  EXPECT_EQ(server_->Next().channel, tessarel_nn::EXECUTE);
  tessarel_nn::RequestResponse done;
  done.set_error(tessarel_nn::NONE);
  Answer(tessarel_nn::EXECUTE, done);
  EXPECT_EQ(completions.Wait(3).back(), "execute 0");

  // An execute of an unknown model and an acquire without models: GENERAL_FAILURE and -22.
  client_->pushExecuteRequest(request, 4, 700, executed);
  client_->pushAcquireWakelockRequest(701, [&completions](int r) { completions.Add("acquire " + std::to_string(r)); });
  EXPECT_EQ(completions.Wait(5), (std::vector<std::string>{"prepare 3 0", "execute 1", "execute 0", "execute 2",
                                                           "acquire -22"}));

  // The server ended and cannot be started again: the next prepare reports GENERAL_FAILURE.
  client_->End(9);
  client_->pushPrepareModelRequest(nnapi_testing::OemModel(), 8, 700, prepared);
  EXPECT_EQ(completions.Wait(6).back(), "prepare 8 2");
  EXPECT_FALSE(client_->HasModel(8));
}

TEST_F(QueueTest, WhenTheServerEndsEveryWaitingAndQueuedCompletionRunsOnce) {
  Completions completions;
  const auto prepared = completions.Prepared();
  const auto executed = completions.Executed();
  // Answered: its completion is spent.
  client_->pushPrepareModelRequest(nnapi_testing::OemModel(), 3, 710, prepared);
  AnswerPrepare(3);
  EXPECT_EQ(completions.Wait(1), (std::vector<std::string>{"prepare 3 0"}));

  // Waiting on the server: a prepare without its answer and an execute in flight.
  client_->pushPrepareModelRequest(nnapi_testing::OemModel(), 4, 710, prepared);
  for (int i = 0; i < 3; ++i) server_->Next();
  V1_0::Request request;
  client_->pushExecuteRequest(request, 3, 710, executed);
  EXPECT_EQ(server_->Next().channel, tessarel_nn::EXECUTE);

  // Held in the queue: the worker sits in a wakelock completion while an execute and a prepare wait.
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool entered = false, open = false;
  client_->pushAcquireWakelockRequest(711, [&](int r) {
    std::unique_lock<std::mutex> lock(gate_mutex);
    entered = true;
    gate_changed.notify_all();
    gate_changed.wait(lock, [&] { return open; });
    completions.Add("acquire " + std::to_string(r));
  });
  client_->pushExecuteRequest(request, 3, 710, executed);
  client_->pushPrepareModelRequest(nnapi_testing::OemModel(), 5, 710, prepared);
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    ASSERT_TRUE(gate_changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }

  client_->End(9);
  // The waiting ones: DEVICE_UNAVAILABLE, once each, at the end report.
  EXPECT_EQ(completions.Wait(3), (std::vector<std::string>{"prepare 3 0", "execute 1", "prepare 4 1"}));
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    open = true;
  }
  gate_changed.notify_all();
  // The queued ones run afterwards against a server that is off and cannot be started again.
  client_->pushReleaseWakelockRequest(712, [&completions](int r) { completions.Add("release " + std::to_string(r)); });
  EXPECT_EQ(completions.Wait(7), (std::vector<std::string>{"prepare 3 0", "execute 1", "prepare 4 1", "acquire -22",
                                                           "execute 2", "prepare 5 2", "release -22"}));
  EXPECT_FALSE(client_->HasModel(3));
  EXPECT_FALSE(client_->HasModel(5));
  EXPECT_EQ(client_->Requests(), 0u);
}


// Notifications as the NNAPI callbacks get them.
class Notified : public V1_0::IExecutionCallback, public V1_0::IPreparedModelCallback {
 public:
  ::android::hardware::Return<void> notify(V1_0::ErrorStatus status) override {
    completions.Add(std::to_string(static_cast<int>(status)));
    return {};
  }
  ::android::hardware::Return<void> notify(V1_0::ErrorStatus status, const sp<V1_0::IPreparedModel>& model) override {
    prepared = model;
    completions.Add(std::to_string(static_cast<int>(status)) + (model != nullptr ? " model" : " none"));
    return {};
  }
  Completions completions;
  sp<V1_0::IPreparedModel> prepared;
};

TEST_F(QueueTest, PreparedModelsRouteExecutionsPseudoModelsAndDestroys) {
  const int32_t self = getpid();
  sp<Notified> notified = new Notified();
  const sp<V1_0::IExecutionCallback> execution = notified;
  V1_0::Request request;  // valid for the OEM test model
  request.inputs = std::vector<V1_0::RequestArgument>{{false, {0, 0, 16}, {}}};
  request.outputs = std::vector<V1_0::RequestArgument>{{false, {1, 0, 8}, std::vector<uint32_t>{8}}};
  request.pools = std::vector<hidl_memory>{nnapi_testing::AshmemMemory(16), nnapi_testing::AshmemMemory(8)};

  // Pseudo-model 0 from a process without a real model: GENERAL_FAILURE through the callback.
  sp<TessarelPreparedModel> acquire = new TessarelPreparedModel(nnapi_testing::OemModel(), 20, self, client_.get(), 0);
  EXPECT_EQ(static_cast<V1_0::ErrorStatus>(acquire->execute(request, execution)), V1_0::ErrorStatus::NONE);
  EXPECT_EQ(notified->completions.Wait(1).back(), "2");  // GENERAL_FAILURE

  // A real model, prepared through the queue with its completion.
  sp<TessarelPreparedModel> real = new TessarelPreparedModel(nnapi_testing::OemModel(), 21, self, client_.get(), 10001);
  client_->pushPrepareModelRequest(real->model(), 21, self,
                                   TessarelPreparedModel::prepareCompletion(notified, real));
  for (int i = 0; i < 3; ++i) server_->Next();
  tessarel_nn::PrepareModelResponse answer;
  answer.set_error(tessarel_nn::NONE);
  answer.set_modelid(21);
  Answer(tessarel_nn::PREPARE_MODEL, answer);
  EXPECT_EQ(notified->completions.Wait(2).back(), "0 model");
  EXPECT_EQ(notified->prepared, sp<V1_0::IPreparedModel>(real));

  // Pseudo-model 1 twice: both release (the second only warns).
  sp<TessarelPreparedModel> release = new TessarelPreparedModel(nnapi_testing::OemModel(), 22, self, client_.get(), 1);
  release->execute(request, execution);
  release->execute(request, execution);
  EXPECT_EQ(notified->completions.Wait(4), (std::vector<std::string>{"2", "0 model", "0", "0"}));

  // Refusals at the door: no callback, a request that fails validation, another process.
  EXPECT_EQ(static_cast<V1_0::ErrorStatus>(real->execute(request, nullptr)), V1_0::ErrorStatus::INVALID_ARGUMENT);
  V1_0::Request bad;
  bad.inputs = std::vector<V1_0::RequestArgument>{{false, {5, 0, 4}, {}}};  // no such pool
  EXPECT_EQ(static_cast<V1_0::ErrorStatus>(real->execute(bad, execution)), V1_0::ErrorStatus::INVALID_ARGUMENT);
  {
    ::android::hardware::CallerIdentity other;
    other.pid = self + 1;
    ::android::hardware::IPCThreadState::ScopedCaller caller(other);
    EXPECT_EQ(static_cast<V1_0::ErrorStatus>(real->execute(request, execution)), V1_0::ErrorStatus::NONE);
  }
  EXPECT_EQ(notified->completions.Wait(6), (std::vector<std::string>{"2", "0 model", "0", "0", "4", "2"}));

  // Releasing the objects: only the real model is destroyed on the server.
  acquire.clear();
  release.clear();
  notified->prepared.clear();
  real.clear();
  const Got destroy = server_->Next();
  EXPECT_EQ(destroy.channel, tessarel_nn::DESTROY_MODEL);
  EXPECT_EQ(Decode<tessarel_nn::DestroyModelRequest>(destroy).modelid(), 21);
  EXPECT_EQ(server_->Pending(), 0u);
}

// (Values outside the schema's enum never decode as such; convertProtoError's own table covers them.)
TEST(PreparedModelCompletionTest, OnlyASuccessfulPrepareHandsOutTheModelAndStatusesPassThrough) {
  sp<Notified> notified = new Notified();
  struct Case {
    int32_t error;
    std::string prepared;
    std::string executed;
  };
  const std::vector<Case> cases = {{0, "0 model", "0"}, {1, "1 none", "1"}, {2, "2 none", "2"}, {3, "3 none", "3"},
                                   {4, "4 none", "4"}};
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    tessarel_nn::PrepareModelResponse prepare;
    prepare.set_error(static_cast<tessarel_nn::ErrorStatus>(c.error));
    // No queue is needed: a pseudo-model destroys nothing.
    sp<TessarelPreparedModel> model = new TessarelPreparedModel(nnapi_testing::OemModel(), 1, 1, nullptr, 0);
    TessarelPreparedModel::prepareCompletion(notified, model)(prepare);
    tessarel_nn::RequestResponse execute;
    execute.set_error(static_cast<tessarel_nn::ErrorStatus>(c.error));
    TessarelPreparedModel::executeCompletion(notified)(execute);
    count += 2;
    const auto done = notified->completions.Wait(count);
    EXPECT_EQ(done[count - 2], c.prepared);
    EXPECT_EQ(done[count - 1], c.executed);
    notified->prepared.clear();
  }
}


// The OEM test model with its OEM number (INT32 constant at operandValues offset 8) set to `number`.
V1_0::Model OemModelNumber(int32_t number) {
  V1_0::Model model = nnapi_testing::OemModel();
  std::vector<uint8_t> values(model.operandValues.begin(), model.operandValues.end());
  std::memcpy(values.data() + 8, &number, 4);
  model.operandValues = values;
  return model;
}

// The device's lines go to the Android log under the driver's own tag.
TEST(TessarelDriverTest, RefusalsAreLoggedUnderTheDriverTag) {
  base_testing::InstallAndroidLogCapture();
  base_testing::TakeAndroidLog();
  sp<TessarelDriverOem> device = new TessarelDriverOem("tessarel", std::make_unique<OskelExecutorRequestQueue>());
  EXPECT_EQ(static_cast<V1_0::ErrorStatus>(device->prepareModel(nnapi_testing::OemModel(), nullptr)),
            V1_0::ErrorStatus::INVALID_ARGUMENT);
  const base_testing::AndroidLogEntry expected{ANDROID_LOG_ERROR, "TessarelDriver",
                                               "invalid callback passed to prepareModel"};
  const std::vector<base_testing::AndroidLogEntry> log = base_testing::TakeAndroidLog();
  EXPECT_NE(std::find(log.begin(), log.end(), expected), log.end());
}

// With verbose driver logging, execute first writes the request's text form, also for a call it
// then refuses; without it, nothing.
TEST(TessarelPreparedModelTest, VerboseExecuteLineShowsTheRequest) {
  base_testing::InstallAndroidLogCapture();
  V1_0::Request request;
  request.inputs = std::vector<V1_0::RequestArgument>{{false, {0, 0, 16}, {}}};
  request.outputs = std::vector<V1_0::RequestArgument>{{true, {0, 0, 0}, std::vector<uint32_t>{8}}};
  // A pseudo-model without a queue: the null callback is refused before anything is queued.
  sp<TessarelPreparedModel> model = new TessarelPreparedModel(nnapi_testing::OemModel(), 1, getpid(), nullptr, 0);
  const base_testing::AndroidLogEntry line{
      ANDROID_LOG_INFO, "TessarelDriver",
      "execute({.inputs = [1]{{.hasNoValue = false, .location = {.poolIndex = 0, .offset = 0, .length = 16}, "
      ".dimensions = [0]{}}}, .outputs = [1]{{.hasNoValue = true, .location = {.poolIndex = 0, .offset = 0, "
      ".length = 0}, .dimensions = [1]{8}}}, .pools = [0]{}})"};
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    const uint32_t saved = vLogMask;
    vLogMask = verbose ? 1u << DRIVER : ~(1u << DRIVER);
    base_testing::TakeAndroidLog();
    EXPECT_EQ(static_cast<V1_0::ErrorStatus>(model->execute(request, nullptr)), V1_0::ErrorStatus::INVALID_ARGUMENT);
    const std::vector<base_testing::AndroidLogEntry> log = base_testing::TakeAndroidLog();
    vLogMask = saved;
    EXPECT_EQ(std::find(log.begin(), log.end(), line) != log.end(), verbose);
    EXPECT_EQ(log.size(), verbose ? 2u : 1u);
  }
}

TEST(TessarelDriverOemTest, CapabilitiesAndSupportedOperations) {
  sp<TessarelDriverOem> device = new TessarelDriverOem("tessarel", std::make_unique<OskelExecutorRequestQueue>());
  V1_0::Capabilities capabilities{};
  V1_0::ErrorStatus status = V1_0::ErrorStatus::GENERAL_FAILURE;
  device->getCapabilities([&](V1_0::ErrorStatus s, const V1_0::Capabilities& c) {
    status = s;
    capabilities = c;
  });
  EXPECT_EQ(status, V1_0::ErrorStatus::NONE);
  EXPECT_FLOAT_EQ(capabilities.float32Performance.execTime, 0.4f);
  EXPECT_FLOAT_EQ(capabilities.float32Performance.powerUsage, 0.5f);
  EXPECT_FLOAT_EQ(capabilities.quantized8Performance.execTime, 1.0f);
  EXPECT_FLOAT_EQ(capabilities.quantized8Performance.powerUsage, 1.0f);
  EXPECT_EQ(static_cast<V1_0::DeviceStatus>(device->getStatus()), V1_0::DeviceStatus::AVAILABLE);

  struct Case {
    const char* name;
    V1_0::Model model;
    V1_0::ErrorStatus status;
    std::vector<bool> supported;
  };
  V1_0::Model not_int32 = nnapi_testing::OemModel();
  not_int32.operands[0].type = V1_0::OperandType::FLOAT32;  // OEM number -1
  V1_0::Model invalid = nnapi_testing::OemModel();
  invalid.operations[0].inputs = std::vector<uint32_t>{0, 1, 9};
  const std::vector<Case> cases = {
      {"OEM 999", OemModelNumber(999), V1_0::ErrorStatus::NONE, {true}},
      {"OEM 1000", OemModelNumber(1000), V1_0::ErrorStatus::NONE, {false}},
      {"OEM 0", OemModelNumber(0), V1_0::ErrorStatus::NONE, {true}},
      {"OEM -1", not_int32, V1_0::ErrorStatus::NONE, {false}},
      {"invalid model", invalid, V1_0::ErrorStatus::INVALID_ARGUMENT, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> supported = {true, true, true};
    device->getSupportedOperations(c.model, [&](V1_0::ErrorStatus s, const ::android::hardware::hidl_vec<bool>& list) {
      status = s;
      supported.assign(list.begin(), list.end());
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(supported, c.supported);
  }
}

TEST_F(QueueTest, DevicePreparesOnlySingleOemOperationsAndCountsModelIds) {
  // The device owns the queue from here on.
  QueueClient* queue = client_.get();
  sp<TessarelDriverOem> device = new TessarelDriverOem("tessarel", std::move(client_));
  sp<Notified> notified = new Notified();
  const sp<V1_0::IPreparedModelCallback> callback = notified;

  EXPECT_EQ(static_cast<V1_0::ErrorStatus>(device->prepareModel(nnapi_testing::OemModel(), nullptr)),
            V1_0::ErrorStatus::INVALID_ARGUMENT);
  V1_0::Model invalid = nnapi_testing::OemModel();
  invalid.inputIndexes = std::vector<uint32_t>{7};
  EXPECT_EQ(static_cast<V1_0::ErrorStatus>(device->prepareModel(invalid, callback)), V1_0::ErrorStatus::INVALID_ARGUMENT);
  V1_0::Model two = nnapi_testing::OemModel();
  two.operations = std::vector<V1_0::Operation>{two.operations[0], nnapi_testing::OemOperation({0, 1, 2}, {4})};
  two.operands[4] = nnapi_testing::MakeOperand(V1_0::OperandType::TENSOR_OEM_BYTE, {0}, V1_0::OperandLifeTime::MODEL_OUTPUT);
  two.outputIndexes = std::vector<uint32_t>{3, 4};
  EXPECT_EQ(static_cast<V1_0::ErrorStatus>(device->prepareModel(two, callback)), V1_0::ErrorStatus::NONE);
  V1_0::Model add = nnapi_testing::OemModel();
  add.operations[0].type = V1_0::OperationType::ADD;
  EXPECT_EQ(static_cast<V1_0::ErrorStatus>(device->prepareModel(add, callback)), V1_0::ErrorStatus::NONE);
  EXPECT_EQ(notified->completions.Wait(3), (std::vector<std::string>{"4 none", "4 none", "4 none"}));

  // Pseudo-models are handed out at once and still take ids 1 and 2; the real one gets 3.
  EXPECT_EQ(static_cast<V1_0::ErrorStatus>(device->prepareModel(OemModelNumber(0), callback)), V1_0::ErrorStatus::NONE);
  EXPECT_EQ(static_cast<V1_0::ErrorStatus>(device->prepareModel(OemModelNumber(1), callback)), V1_0::ErrorStatus::NONE);
  EXPECT_EQ(notified->completions.Wait(5).back(), "0 model");
  EXPECT_EQ(server_->Pending(), 0u);
  EXPECT_EQ(static_cast<V1_0::ErrorStatus>(device->prepareModel(nnapi_testing::OemModel(), callback)),
            V1_0::ErrorStatus::NONE);
  const Got model = server_->Next();
  EXPECT_EQ(Decode<tessarel_nn::Model>(model).modelid(), 3);
  for (int i = 0; i < 2; ++i) server_->Next();
  tessarel_nn::PrepareModelResponse answer;
  answer.set_error(tessarel_nn::NONE);
  answer.set_modelid(3);
  Answer(tessarel_nn::PREPARE_MODEL, answer);
  EXPECT_EQ(notified->completions.Wait(6).back(), "0 model");
  EXPECT_TRUE(queue->HasModel(3));

  // An OEM number of -1 is above 1 as unsigned: it goes to the server as model 4.
  V1_0::Model not_int32 = nnapi_testing::OemModel();
  not_int32.operands[0].type = V1_0::OperandType::FLOAT32;
  EXPECT_EQ(static_cast<V1_0::ErrorStatus>(device->prepareModel(not_int32, callback)), V1_0::ErrorStatus::NONE);
  EXPECT_EQ(Decode<tessarel_nn::Model>(server_->Next()).modelid(), 4);
  for (int i = 0; i < 2; ++i) server_->Next();
  notified->prepared.clear();
  device.clear();
}

// The queue's end while the power saver is between its wake-up and its switch, with a prepared
// model whose destroy never ran (one still queued is dropped at the end): the records go without
// their process's count, and the power saver switches nothing from the tables left (it once stopped
// the server there, and the stop found the process still counted).
TEST_F(QueueTest, PowerSaverWokenBeforeTheEndSwitchesNothingOnceTheRecordsAreGone) {
  FailingComm* link = client_->link();
  const int closes = link->Closes();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The end closes the link when it releases the records, and again in the client's end.
    pause_ = [link, closes] { EXPECT_TRUE(link->WaitCloses(closes + 2)); };
  }
  Prepare(1, 300);
  EXPECT_TRUE(client_->HasModel(1));
  EXPECT_EQ(client_->Process(300).modelCount, 1);
  client_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  pause_ = nullptr;
}

}  // namespace
}  // namespace tessarel_driver
}  // namespace nn
}  // namespace android
