// Test support: netrund as a child process on the simulated link, ION and IPU, and the client end
// of its service that a test or a benchmark drives with the NN server protocol.
#ifndef ML_NETRUND_TESTING_NETRUND_CHILD_H_
#define ML_NETRUND_TESTING_NETRUND_CHILD_H_

#include <sys/types.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "ipu/link/comm.h"
#include "ipu/link/hardware_buffer_impl.h"
#include "ml/netrund/protocol.h"
#include "ml/netrund/proto/types.pb.h"

namespace tessarel_nn {
namespace testing {

constexpr absl::Duration kTimeout = absl::Seconds(20);

struct Reply {
  int32_t channel = 0;
  std::string body;
  bool has_payload = false;
  int32_t payload_id = -1;
  std::string payload;
};

// The client end of service 5: sends bodies and payloads, queues every message that comes back
// with its payload received.
class Client : public oskel::MessageHandler {
 public:
  static std::unique_ptr<Client> Connect() {
    auto client = std::unique_ptr<Client>(new Client(oskel::Comm::Create(oskel::Comm::CLIENT)));
    const absl::Time deadline = absl::Now() + kTimeout;
    while (client->comm_->Open(kNnService, 100) != 0) {
      if (absl::Now() > deadline) return nullptr;
      absl::SleepFor(absl::Milliseconds(10));
    }
    for (int32_t channel : {PREPARE_MODEL, EXECUTE, DESTROY_MODEL}) {
      client->comm_->RegisterHandler(channel, client.get());
    }
    if (client->comm_->StartReceiving() != 0) return nullptr;
    return client;
  }
  ~Client() override { comm_->Close(); }

  int Send(int32_t channel, const google::protobuf::MessageLite& body,
           const std::string* payload = nullptr, int32_t id = 0) {
    std::unique_ptr<oskel::HardwareBufferImpl> buffer = Buffer(payload, id);
    return comm_->Send(channel, body, buffer.get(), kClientSendTimeoutMs);
  }
  int SendRaw(int32_t channel, const std::string& body, const std::string* payload = nullptr,
              int32_t id = 0) {
    std::unique_ptr<oskel::HardwareBufferImpl> buffer = Buffer(payload, id);
    return comm_->Send(channel, body.data(), body.size(), buffer.get(), kClientSendTimeoutMs);
  }
  int SendPayload(int32_t channel, const std::string& payload, int32_t id) {
    std::unique_ptr<oskel::HardwareBufferImpl> buffer = Buffer(&payload, id);
    return comm_->Send(channel, buffer.get(), kClientSendTimeoutMs);
  }

  // A message with neither body nor payload.
  int SendEnd(int32_t channel) { return comm_->Send(channel, nullptr, kClientSendTimeoutMs); }

  // The next message back; a reply on channel 0 when none came within `timeout`.
  Reply Next(absl::Duration timeout = kTimeout) {
    absl::MutexLock lock(&mutex_);
    auto has = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return !replies_.empty(); };
    if (!mutex_.AwaitWithTimeout(absl::Condition(&has), timeout)) return Reply();
    Reply reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }
  // True when nothing comes back within `wait`.
  bool Quiet(absl::Duration wait) {
    absl::MutexLock lock(&mutex_);
    auto has = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return !replies_.empty(); };
    return !mutex_.AwaitWithTimeout(absl::Condition(&has), wait);
  }

  void OnReceive(std::unique_ptr<oskel::Message> message, oskel::Comm* comm) override {
    Reply reply;
    reply.channel = message->GetChannel();
    if (message->GetBodySize() > 0) {
      reply.body.assign(static_cast<const char*>(message->GetBody()), message->GetBodySize());
    }
    if (message->GetPayloadSize() > 0) {
      oskel::HardwareBufferImpl buffer(message->GetPayloadSize(), 0);
      if (comm->ReceivePayload(*message, &buffer) == 0) {
        reply.has_payload = true;
        reply.payload_id = message->GetPayloadId();
        reply.payload.assign(static_cast<const char*>(buffer.GetBuffer()), buffer.GetSize());
      }
    }
    absl::MutexLock lock(&mutex_);
    replies_.push_back(std::move(reply));
  }

 private:
  explicit Client(std::unique_ptr<oskel::Comm> comm) : comm_(std::move(comm)) {}
  static std::unique_ptr<oskel::HardwareBufferImpl> Buffer(const std::string* payload, int32_t id) {
    if (payload == nullptr) return nullptr;
    auto buffer = std::make_unique<oskel::HardwareBufferImpl>(payload->size(), id);
    std::copy(payload->begin(), payload->end(), static_cast<char*>(buffer->GetBufferMutable()));
    return buffer;
  }

  std::unique_ptr<oskel::Comm> comm_;
  absl::Mutex mutex_;
  std::deque<Reply> replies_ ABSL_GUARDED_BY(mutex_);
};

template <typename T>
bool Decode(const Reply& reply, T* message) {
  return message->ParseFromString(reply.body);
}

// The program as a child process: a private run folder holds the simulated link and the program's
// path root; the child's standard error goes to a file there. Destruction kills the child and
// removes the folder (drop every client first).
class NetrundChild {
 public:
  NetrundChild() = default;
  NetrundChild(const NetrundChild&) = delete;
  NetrundChild& operator=(const NetrundChild&) = delete;
  ~NetrundChild();

  // Makes the run folder and installs the simulated link in this process; false on failure.
  bool SetUp();
  // Starts `program` with `env` added to its environment; false when it cannot be started.
  bool Start(const char* program,
             const std::vector<std::pair<std::string, std::string>>& env = {});
  // What the child has written to its standard error so far.
  std::string Log() const;

  const std::string& run_dir() const { return run_dir_; }
  pid_t pid() const { return pid_; }

 private:
  std::string run_dir_;
  std::string log_path_;
  pid_t pid_ = -1;
  bool link_installed_ = false;
};

// The environment of netrund's test build (`netrund_with_test_ipu`) serving the installed IPU model
// data: its simulated IPU reported as an emulation, so that the host API waits minutes for a launch
// of the real networks; the IPU model directory and precompiled graphs, the CPU settings directory.
inline std::vector<std::pair<std::string, std::string>> InstalledOcrModelsEnvironment(const std::string& ipu_model_dir,
                                                                                     const std::string& pcg_dir,
                                                                                     const std::string& cpu_model_dir) {
  return {{"NETRUND_TEST_IPU_EMULATION", "1"},
          {"OCR_OPERATION_IPU_MODEL_DIR", ipu_model_dir},
          {"ML_IPU_PRECOMPILED_GRAPH_PATH", pcg_dir},
          {"OCR_OPERATION_CPU_MODEL_DIR", cpu_model_dir}};
}

// An OCR model of `oem` (10001 or 2: detector; else a recognizer) for a batch of `n` with the
// given model pool sizes: inputs 0 and 1 (and 2 for a recognizer) with the images or lines last,
// output 0 last (for the IPU recognizers 3, 17 and 18 the IPU's [28, n, 64]).
Model OcrModel(int64_t id, int32_t oem, uint32_t n, const std::vector<uint64_t>& pools);
// A request for such a model: request pool 0 holds the unread inputs at offset 0 and the images
// or lines at offset 8; pool 1 is the output.
Request OcrRequest(const Model& model);
// Sends `model` and its pools; the answer's status (GENERAL_FAILURE when no answer decodes).
ErrorStatus PrepareWithPools(Client* client, const Model& model,
                             const std::vector<std::vector<uint8_t>>& pools);
// Sends `request` with `pool0` as its one input pool; the output pool that comes back, and the
// answer's status in `status` (GENERAL_FAILURE when no answer came within `timeout`).
std::string ExecuteWithPool(Client* client, const Request& request, const std::string& pool0,
                            ErrorStatus* status, absl::Duration timeout = kTimeout);
// The request pools' sizes of OcrRequest.
uint64_t OcrInputPoolBytes(const Model& model);
uint64_t OcrOutputPoolBytes(const Model& model);

}  // namespace testing
}  // namespace tessarel_nn

#endif  // ML_NETRUND_TESTING_NETRUND_CHILD_H_
