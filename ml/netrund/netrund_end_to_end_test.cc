// netrund as a child process on the simulated link, ION and IPU, driven by a scripted client over
// the link with the NN server protocol. The test build of the program carries the test engines
// (rows 2 and 10001: out = in + k, k the first byte of model pool 0 or 1); the plain program is
// started once to show it serves with every engine row refused.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/link/comm.h"
#include "ipu/link/hardware_buffer_impl.h"
#include "ml/netrund/protocol.h"
#include "ml/netrund/proto/types.pb.h"
#include "ml/netrund/testing/netrund_child.h"

namespace tessarel_nn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::Client;
using testing::kTimeout;
using testing::Reply;

// A single-operation model: operand 0 the uint8 input [n] in request pool `in_pool`, operand 1 the
// output [n]; `pools` model pools.
Model TestModel(int64_t id, int32_t oem_model, std::vector<uint64_t> pools, uint32_t n = 4) {
  Model model;
  for (OperandLifeTime lifetime : {MODEL_INPUT, MODEL_OUTPUT}) {
    Operand* operand = model.add_operands();
    operand->set_type(TENSOR_QUANT8_ASYMM);
    operand->add_dimensions(n);
    operand->set_lifetime(lifetime);
  }
  Operation* operation = model.add_operations();
  operation->set_oemmodel(oem_model);
  operation->add_inputs(0);
  operation->add_outputs(1);
  model.add_inputindexes(0);
  model.add_outputindexes(1);
  for (uint64_t size : pools) model.add_poolsizes(size);
  model.set_modelid(id);
  return model;
}

// Input operand in pool `in_pool` at `in_offset`, output in pool `out_pool` at `out_offset`.
Request TestRequest(int64_t id, std::vector<uint64_t> pools, std::vector<int32_t> input_pools,
                    std::vector<int32_t> output_pools, uint32_t in_pool, uint32_t in_offset,
                    uint32_t out_pool, uint32_t out_offset) {
  Request request;
  RequestArgument* in = request.add_inputs();
  in->mutable_location()->set_poolindex(in_pool);
  in->mutable_location()->set_offset(in_offset);
  in->mutable_location()->set_length(4);
  RequestArgument* out = request.add_outputs();
  out->mutable_location()->set_poolindex(out_pool);
  out->mutable_location()->set_offset(out_offset);
  out->mutable_location()->set_length(4);
  for (uint64_t size : pools) request.add_poolsizes(size);
  for (int32_t pool : input_pools) request.add_inputpools(pool);
  for (int32_t pool : output_pools) request.add_outputpools(pool);
  request.set_modelid(id);
  return request;
}

template <typename T>
T Decode(const Reply& reply) {
  T message;
  EXPECT_TRUE(testing::Decode(reply, &message)) << reply.channel;
  return message;
}

class NetrundEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = std::make_unique<testing::NetrundChild>();
    ASSERT_TRUE(child_->SetUp());
  }
  void TearDown() override {
    client_.reset();
    child_.reset();
  }

  void Start(const char* program) {
    ASSERT_TRUE(child_->Start(program));
    pid_ = child_->pid();
    client_ = Client::Connect();
    ASSERT_NE(client_, nullptr);
  }

  std::string Log() const { return child_->Log(); }
  // How often the log holds `text`.
  size_t Count(const std::string& text) const {
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  // Waits until the log holds `text`.
  bool WaitForLog(const std::string& text) {
    const absl::Time deadline = absl::Now() + kTimeout;
    while (absl::Now() < deadline) {
      if (absl::StrContains(Log(), text)) return true;
      absl::SleepFor(absl::Milliseconds(10));
    }
    return false;
  }

  PrepareModelResponse Prepare(const Model& model, const std::vector<std::string>& pools) {
    EXPECT_EQ(client_->Send(PREPARE_MODEL, model), 0);
    ModelPoolRequest pool_request;
    pool_request.set_modelid(model.modelid());
    for (size_t i = 0; i < pools.size(); ++i) {
      EXPECT_EQ(client_->Send(PREPARE_MODEL, pool_request, &pools[i], static_cast<int32_t>(i)), 0);
    }
    const Reply reply = client_->Next();
    EXPECT_EQ(reply.channel, PREPARE_MODEL);
    return Decode<PrepareModelResponse>(reply);
  }
  DestroyModelResponse Destroy(int64_t id) {
    DestroyModelRequest request;
    request.set_modelid(id);
    EXPECT_EQ(client_->Send(DESTROY_MODEL, request), 0);
    const Reply reply = client_->Next();
    EXPECT_EQ(reply.channel, DESTROY_MODEL);
    return Decode<DestroyModelResponse>(reply);
  }

  std::unique_ptr<testing::NetrundChild> child_;
  pid_t pid_ = -1;
  std::unique_ptr<Client> client_;
};

TEST_F(NetrundEndToEndTest, PreparesExecutesAndDestroysAcrossTwoSessions) {
  Start(NETRUND_TEST_PROGRAM);
  ASSERT_TRUE(WaitForLog("NN Server "));

  // A model without pools is answered at once; one with a pool once the pool is in.
  PrepareModelResponse prepared = Prepare(TestModel(1, 2, {}), {});
  EXPECT_EQ(prepared.error(), NONE);
  EXPECT_EQ(prepared.modelid(), 1);
  prepared = Prepare(TestModel(2, 10001, {8}), {std::string("\x05......", 8)});
  EXPECT_EQ(prepared.error(), NONE);
  EXPECT_EQ(prepared.modelid(), 2);
  // Refused OEM numbers, and a CPU row with the wrong number of pools.
  for (int32_t oem : {4, 7, 3, 10000}) {
    SCOPED_TRACE(oem);
    prepared = Prepare(TestModel(100 + oem, oem, {}), {});
    EXPECT_EQ(prepared.error(), INVALID_ARGUMENT);
    EXPECT_EQ(prepared.modelid(), 100 + oem);
  }
  prepared = Prepare(TestModel(3, 10001, {8, 8}), {"aaaaaaaa", "bbbbbbbb"});
  EXPECT_EQ(prepared.error(), INVALID_ARGUMENT);

  // Three request pools: 0 and 1 come in (1 only as a payload-only message), 2 is the output.
  // The input is 4 bytes at offset 2 of pool 1; the output at offset 4 of pool 2.
  const Request request = TestRequest(2, {3, 6, 8}, {0, 1}, {0, 2}, 1, 2, 2, 4);
  const std::string pool0 = "xyz", pool1 = std::string("..\x01\x02\x03\x04", 6);
  ASSERT_EQ(client_->Send(EXECUTE, request, &pool0, 0), 0);
  EXPECT_TRUE(client_->Quiet(absl::Milliseconds(200))) << "runs only after its last input pool";
  ASSERT_EQ(client_->SendPayload(EXECUTE, pool1, 1), 0);
  Reply first = client_->Next();
  EXPECT_EQ(first.channel, EXECUTE);
  EXPECT_TRUE(first.body.empty()) << "all outputs but the last are payload-only";
  EXPECT_TRUE(first.has_payload);
  EXPECT_EQ(first.payload_id, 0);
  EXPECT_EQ(first.payload, pool0) << "an input pool listed as output comes back";
  Reply last = client_->Next();
  EXPECT_EQ(last.payload_id, 2);
  EXPECT_EQ(last.payload, std::string("\0\0\0\0\x06\x07\x08\x09", 8))
      << "out = in + 5 (model pool byte), the rest of the pool zero";
  EXPECT_EQ(Decode<RequestResponse>(last).error(), NONE);
  ASSERT_TRUE(WaitForLog("Executor context released"));

  // A request without input pools or output pools on the IPU row; then a failing run.
  Request no_pools = TestRequest(1, {8}, {}, {}, 0, 0, 0, 4);
  ASSERT_EQ(client_->Send(EXECUTE, no_pools), 0);
  Reply reply = client_->Next();
  EXPECT_FALSE(reply.has_payload);
  EXPECT_EQ(Decode<RequestResponse>(reply).error(), NONE);
  const std::string failing = std::string("\xEE\x00\x00\x00\x00\x00\x00\x00", 8);
  ASSERT_EQ(client_->Send(EXECUTE, TestRequest(1, {8}, {0}, {0}, 0, 0, 0, 4), &failing, 0), 0);
  reply = client_->Next();
  EXPECT_FALSE(reply.has_payload);
  EXPECT_EQ(Decode<RequestResponse>(reply).error(), GENERAL_FAILURE);

  // No link message is handled while a request runs: the destroy sent during a slow run is
  // answered after the run's output.
  const std::string slow = std::string("\xDD\x00\x00\x00\x00\x00\x00\x00", 8);
  const size_t runs = Count("OemExecutor::Run()");
  ASSERT_EQ(client_->Send(EXECUTE, TestRequest(1, {8}, {0}, {0}, 0, 0, 0, 4), &slow, 0), 0);
  const absl::Time deadline = absl::Now() + kTimeout;
  while (Count("OemExecutor::Run()") == runs && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(5));
  }
  DestroyModelRequest destroy_unknown;
  destroy_unknown.set_modelid(55);
  ASSERT_EQ(client_->Send(DESTROY_MODEL, destroy_unknown), 0);
  reply = client_->Next();
  EXPECT_EQ(reply.channel, EXECUTE);
  EXPECT_EQ(reply.payload, std::string("\xDD\0\0\0\xDE\x01\x01\x01", 8));
  reply = client_->Next();
  EXPECT_EQ(reply.channel, DESTROY_MODEL);
  EXPECT_EQ(Decode<DestroyModelResponse>(reply).error(), INVALID_ARGUMENT);

  // Destroy: known, then unknown.
  DestroyModelResponse destroyed = Destroy(2);
  EXPECT_EQ(destroyed.error(), NONE);
  EXPECT_EQ(destroyed.modelid(), 2);
  EXPECT_EQ(Destroy(2).error(), INVALID_ARGUMENT);

  // A second session after the first closes: the models survive the reopening.
  client_.reset();
  client_ = Client::Connect();
  ASSERT_NE(client_, nullptr);
  ASSERT_EQ(client_->Send(EXECUTE, no_pools), 0);
  EXPECT_EQ(Decode<RequestResponse>(client_->Next()).error(), NONE);
  for (int64_t id : {1, 104, 107, 103, 10100, 3}) EXPECT_EQ(Destroy(id).error(), NONE) << id;

  const std::string log = Log();
  for (const char* name :
       {"OskelExecutorServer::HandlePrepareModel no payload: ",
        "OskelExecutorServer::HandlePrepareModel with payload: ",
        "OskelExecutorServer::HandleExecute protobuf: ",
        "OskelExecutorServer::Acquire IPU context: ",
        "OskelExecutorServer::HandleExecute with payload: ",
        "OskelExecutorServer::ExecuteRunThread handle one request: ",
        "OskelExecutorServer::ExecuteRunThread send output: ",
        "OskelExecutorServer::HandleDestroyModel: "}) {
    EXPECT_TRUE(absl::StrContains(log, name)) << name;
  }
  EXPECT_TRUE(absl::StrContains(log, "PrepareModel done. model size ")) << "PrepareModel done. model size ";
  EXPECT_TRUE(absl::StrContains(log, "Model buffers mismatch, expect 1, actual 2")) << "Model buffers mismatch, expect 1, actual 2";
  EXPECT_TRUE(absl::StrContains(log, "OemModels for ZH/script not supported. Model #4")) << "OemModels for ZH/script not supported. Model #4";
  EXPECT_TRUE(absl::StrContains(log, "Destroyed model: model ID 2 not prepared")) << "Destroyed model: model ID 2 not prepared";
  EXPECT_TRUE(absl::StrContains(log, "executor.run returned 5")) << "executor.run returned 5";
  EXPECT_TRUE(absl::StrContains(log, "ScopedMemoryLeakChecker: ")) << "ScopedMemoryLeakChecker: ";
}

TEST_F(NetrundEndToEndTest, BadInputIsAnsweredAndTheServerKeepsServing) {
  Start(NETRUND_TEST_PROGRAM);
  ASSERT_EQ(Prepare(TestModel(1, 2, {4}), {"\x01\x01\x01\x01"}).error(), NONE);

  // Prepare: an undecodable body, two operations, a duplicate id, a pool of an unknown model, a
  // pool index outside the model's pools, a pool too large for its buffer.
  ASSERT_EQ(client_->SendRaw(PREPARE_MODEL, "\xff\xff"), 0);
  PrepareModelResponse answer = Decode<PrepareModelResponse>(client_->Next());
  EXPECT_EQ(answer.error(), INVALID_ARGUMENT);
  EXPECT_FALSE(answer.has_modelid());
  Model two = TestModel(5, 2, {});
  two.add_operations()->set_oemmodel(2);
  EXPECT_EQ(Prepare(two, {}).error(), INVALID_ARGUMENT);
  EXPECT_EQ(Prepare(TestModel(1, 2, {}), {}).error(), INVALID_ARGUMENT) << "duplicate id";
  ModelPoolRequest unknown;
  unknown.set_modelid(77);
  const std::string four = "abcd";
  ASSERT_EQ(client_->Send(PREPARE_MODEL, unknown, &four, 0), 0);
  answer = Decode<PrepareModelResponse>(client_->Next());
  EXPECT_EQ(answer.error(), GENERAL_FAILURE);
  EXPECT_EQ(answer.modelid(), 77);
  ASSERT_EQ(client_->Send(PREPARE_MODEL, TestModel(6, 2, {4})), 0);
  EXPECT_TRUE(client_->Quiet(absl::Milliseconds(200))) << "no answer before the pool";
  ModelPoolRequest six;
  six.set_modelid(6);
  const std::string big = "abcdefgh";
  ASSERT_EQ(client_->Send(PREPARE_MODEL, six, &four, 3), 0);
  EXPECT_EQ(Decode<PrepareModelResponse>(client_->Next()).error(), GENERAL_FAILURE);
  ASSERT_EQ(client_->Send(PREPARE_MODEL, six, &big, 0), 0);
  EXPECT_TRUE(client_->Quiet(absl::Milliseconds(200))) << "later pools of a failed model";
  EXPECT_EQ(Prepare(TestModel(8, 2, {4}), {big}).error(), GENERAL_FAILURE);
  // A pool for a model whose engine is set up is discarded.
  ModelPoolRequest one;
  one.set_modelid(1);
  ASSERT_EQ(client_->Send(PREPARE_MODEL, one, &four, 0), 0);
  EXPECT_TRUE(client_->Quiet(absl::Milliseconds(200)));

  // Execute: an undecodable body; a pool index outside poolSizes; a payload of the wrong size; a
  // missing payload; an unknown model; a payload with no request queued; an argument outside its
  // pool.
  ASSERT_EQ(client_->SendRaw(EXECUTE, "\xff\xff", &four, 0), 0);
  EXPECT_EQ(Decode<RequestResponse>(client_->Next()).error(), GENERAL_FAILURE);
  ASSERT_EQ(client_->Send(EXECUTE, TestRequest(1, {4}, {0}, {0}, 0, 0, 0, 0), &four, 1), 0);
  EXPECT_EQ(Decode<RequestResponse>(client_->Next()).error(), INVALID_ARGUMENT);
  ASSERT_EQ(client_->Send(EXECUTE, TestRequest(1, {4}, {3}, {0}, 0, 0, 0, 0), &four, 0), 0);
  EXPECT_EQ(Decode<RequestResponse>(client_->Next()).error(), INVALID_ARGUMENT);
  ASSERT_EQ(client_->Send(EXECUTE, TestRequest(1, {8}, {0}, {0}, 0, 0, 0, 0), &four, 0), 0);
  EXPECT_EQ(Decode<RequestResponse>(client_->Next()).error(), INVALID_ARGUMENT);
  ASSERT_EQ(client_->Send(EXECUTE, TestRequest(1, {4}, {0}, {0}, 0, 0, 0, 0)), 0);
  EXPECT_EQ(Decode<RequestResponse>(client_->Next()).error(), GENERAL_FAILURE);
  ASSERT_EQ(client_->Send(EXECUTE, TestRequest(9, {4}, {0}, {0}, 0, 0, 0, 0), &four, 0), 0);
  EXPECT_EQ(Decode<RequestResponse>(client_->Next()).error(), GENERAL_FAILURE);
  ASSERT_EQ(client_->SendPayload(EXECUTE, four, 0), 0);
  EXPECT_TRUE(client_->Quiet(absl::Milliseconds(200))) << "no request to fail";
  ASSERT_EQ(client_->Send(EXECUTE, TestRequest(1, {4}, {0}, {0}, 0, 0, 0, 2), &four, 0), 0);
  EXPECT_EQ(Decode<RequestResponse>(client_->Next()).error(), GENERAL_FAILURE);

  // Still serving: the model answers right.
  ASSERT_EQ(client_->Send(EXECUTE, TestRequest(1, {4}, {0}, {0}, 0, 0, 0, 0), &four, 0), 0);
  Reply reply = client_->Next();
  EXPECT_EQ(reply.payload, "bcde");
  EXPECT_EQ(Decode<RequestResponse>(reply).error(), NONE);

  const std::string log = Log();
  for (const char* line :
       {"Tessarel NN driver only supports single oem operation.", "index 3out of bound, max 1",
        "Could not allocate model buffer.", "Preallocated model buffer not large enough, expected 8",
        "No payload attached", "Model ID 9 not prepared or fails to prepare.",
        "Empty request message", "Request output 0 lies outside pool 0"}) {
    EXPECT_TRUE(absl::StrContains(log, line)) << line;
  }
  EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "the server is alive";
}

TEST_F(NetrundEndToEndTest, ARequestRunsOnlyWithAllItsPoolsAndEachIsAnsweredOnceInOrder) {
  Start(NETRUND_TEST_PROGRAM);
  ASSERT_EQ(Prepare(TestModel(2, 10001, {8}), {std::string("\x05......", 8)}).error(), NONE);
  // Input pools 0 and 1 (the input read from pool 0), the output in pool 2.
  const Request request = TestRequest(2, {4, 4, 4}, {0, 1}, {2}, 0, 0, 2, 0);
  const std::string a = "\x01\x01\x01\x01", b = "\x10\x20\x30\x40", pool1 = "....";
  // How request A ends after its first pool, and its answer.
  struct Case {
    const char* name;
    std::function<void()> end;
    ErrorStatus status;
  };
  const std::vector<Case> cases = {
      {"its last pool never comes", [] {}, GENERAL_FAILURE},
      {"a message without body or payload", [&] { ASSERT_EQ(client_->SendEnd(EXECUTE), 0); }, GENERAL_FAILURE},
      {"its first pool again", [&] { ASSERT_EQ(client_->SendPayload(EXECUTE, a, 0), 0); }, INVALID_ARGUMENT},
      {"its last pool short of its size", [&] { ASSERT_EQ(client_->SendPayload(EXECUTE, "..", 1), 0); },
       INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(client_->Send(EXECUTE, request, &a, 0), 0);
    c.end();
    ASSERT_EQ(client_->Send(EXECUTE, request, &b, 0), 0);
    ASSERT_EQ(client_->SendPayload(EXECUTE, pool1, 1), 0);
    const Reply first = client_->Next();
    EXPECT_EQ(first.channel, EXECUTE);
    EXPECT_FALSE(first.has_payload) << "a failed request sends no output";
    EXPECT_EQ(Decode<RequestResponse>(first).error(), c.status);
    const Reply second = client_->Next();
    EXPECT_EQ(second.payload_id, 2);
    EXPECT_EQ(second.payload, "\x15\x25\x35\x45") << "B's own output";
    EXPECT_EQ(Decode<RequestResponse>(second).error(), NONE);
    EXPECT_TRUE(client_->Quiet(absl::Milliseconds(100))) << "one answer per request";
  }
  EXPECT_THAT(Log(), HasSubstr("Request for model id 2 incomplete, 1 of 2 input pools received"));
  EXPECT_THAT(Log(), HasSubstr("Request pool 0 out of order, expected pool 1"));
  EXPECT_EQ(Destroy(2).error(), NONE);
  EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "the server is alive";
}

TEST_F(NetrundEndToEndTest, ThePlainProgramRefusesTheIpuRowsAndUnusableCpuModels) {
  unsetenv("OCR_OPERATION_IPU_MODEL_DIR");
  Start(NETRUND_PROGRAM);
  for (int32_t oem : {2, 10001}) {
    EXPECT_EQ(Prepare(TestModel(oem, oem, oem == 2 ? std::vector<uint64_t>{}
                                                   : std::vector<uint64_t>{4}),
                      oem == 2 ? std::vector<std::string>{} : std::vector<std::string>{"abcd"})
                  .error(),
              INVALID_ARGUMENT);
  }
  // The detector's engine needs its model directory, which this server is not given.
  EXPECT_THAT(Log(), HasSubstr("OCR_OPERATION_IPU_MODEL_DIR not defined"));
  EXPECT_EQ(Destroy(2).error(), NONE);
}

}  // namespace
}  // namespace tessarel_nn
