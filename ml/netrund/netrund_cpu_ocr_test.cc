// The real netrund as a child process on the simulated link serving the CPU OCR models 10000 to
// 10004: a scripted client prepares them with weights pools and the generated settings, executes
// batches and compares the outputs with the same networks run in this process.
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ml/netrund/testing/netrund_child.h"
#include "ml/ocr/cpu/ocr_operation_cpu.h"
#include "ml/ocr/cpu/testing/ocr_settings_files.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace tessarel_nn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Client;
using testing::Reply;
using Type = OcrOperationCpu::OcrOperationType;

std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class NetrundCpuOcrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(kOcrCpuModelDirVariable, OCR_CPU_MODEL_DIR, 1);
    child_ = std::make_unique<testing::NetrundChild>();
    ASSERT_TRUE(child_->SetUp());
    ASSERT_TRUE(child_->Start(NETRUND_PROGRAM, {{kOcrCpuModelDirVariable, OCR_CPU_MODEL_DIR}}));
    client_ = Client::Connect();
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    client_.reset();
    child_.reset();
    unsetenv(kOcrCpuModelDirVariable);
  }

  // The weights pools of `oem`.
  static std::vector<std::vector<uint8_t>> Weights(int32_t oem, uint32_t seed) {
    if (oem == 10001) return {kernlet_testing::MakeRandomBlobFor(kOcrDetectorNetwork, seed)};
    const Type type = oem == 10002   ? Type::JA_RECOGNIZER
                      : oem == 10003 ? Type::ZH_RECOGNIZER
                      : oem == 10004 ? Type::SCRIPT_DETECTOR
                                     : Type::LATIN_RECOGNIZER;
    return {kernlet_testing::MakeRandomBlobFor(OcrConvNetwork(type), seed),
            kernlet_testing::MakeRandomBlobFor(OcrLstmNetwork(type), seed + 1)};
  }

  ErrorStatus Prepare(const Model& model, const std::vector<std::vector<uint8_t>>& pools) {
    return testing::PrepareWithPools(client_.get(), model, pools);
  }
  // Executes with `input` at offset 8 of pool 0; the output pool.
  std::string Execute(const Model&, const Request& request, const std::string& input,
                      ErrorStatus* status) {
    return testing::ExecuteWithPool(client_.get(), request, std::string(8, '\0') + input, status);
  }

  // Prepares every CPU model, executes one batch on each against the networks run here, and
  // destroys them all.
  void RunEveryCpuModelOnce() {
    struct Case {
      int32_t oem;
      uint32_t n;
    } cases[] = {{10001, 8}, {10001, 1}, {10000, 16}, {10000, 1},
                 {10002, 2}, {10003, 2}, {10004, 3}};
    int64_t id = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.oem << " batch " << c.n);
      const std::vector<std::vector<uint8_t>> weights = Weights(c.oem, 40 + id);
      std::vector<uint64_t> sizes;
      for (const auto& w : weights) sizes.push_back(w.size());
      const Model model = testing::OcrModel(id++, c.oem, c.n, sizes);
      ASSERT_EQ(Prepare(model, weights), NONE);
      const Request request = testing::OcrRequest(model);
      const std::vector<uint8_t> input =
          kernlet_testing::RandomBytes(testing::OcrInputPoolBytes(model) - 8, 7 * id);
      ErrorStatus status;
      const std::string output = Execute(model, request, AsString(input), &status);
      ASSERT_EQ(status, NONE);

      // The same networks in this process.
      std::vector<ModelData> data;
      for (const auto& w : weights) data.push_back({w.data(), w.size()});
      const bool detector = c.oem == 10001;
      const Type type = detector         ? Type::DETECTOR
                        : c.oem == 10002 ? Type::JA_RECOGNIZER
                        : c.oem == 10003 ? Type::ZH_RECOGNIZER
                        : c.oem == 10004 ? Type::SCRIPT_DETECTOR
                                         : Type::LATIN_RECOGNIZER;
      std::unique_ptr<OcrOperationCpu> direct = OcrOperationCpu::Create(type, data);
      ASSERT_NE(direct, nullptr);
      const Operand& in = model.operands(model.inputindexes(model.inputindexes_size() - 1));
      const Operand& out = model.operands(model.outputindexes(0));
      std::vector<uint8_t> expected(testing::OcrOutputPoolBytes(model));
      ASSERT_EQ(direct->Run({in.dimensions().begin(), in.dimensions().end()}, input.data(),
                            {out.dimensions().begin(), out.dimensions().end()}, expected.data()),
                0);
      EXPECT_TRUE(output == AsString(expected));
    }
    for (int64_t i = 1; i < id; ++i) {
      DestroyModelRequest destroy;
      destroy.set_modelid(i);
      ASSERT_EQ(client_->Send(DESTROY_MODEL, destroy), 0);
      DestroyModelResponse response;
      ASSERT_TRUE(testing::Decode(client_->Next(), &response));
      EXPECT_EQ(response.error(), NONE);
    }
  }

  std::unique_ptr<testing::NetrundChild> child_;
  std::unique_ptr<Client> client_;
};

TEST_F(NetrundCpuOcrTest, ServesEveryCpuModelByteIdenticalToTheNetworks) {
  // Two rounds of prepare, execute, destroy all: the second must leave no ION memory behind once
  // its last model is destroyed. (System memory is counted in resident pages, which move with the
  // allocator's retained heap; leaks of the heap are the sanitizer build's to find.)
  size_t log_after_first_round = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RunEveryCpuModelOnce();
    if (round == 0) log_after_first_round = child_->Log().size();
  }
  EXPECT_THAT(child_->Log().substr(log_after_first_round), Not(HasSubstr("ion memory potentially")));
}

TEST_F(NetrundCpuOcrTest, RefusalsAreAnsweredAndTheServerKeepsServing) {
  const std::vector<std::vector<uint8_t>> weights = Weights(10001, 3);
  const Model model = testing::OcrModel(1, 10001, 2, {weights[0].size()});
  ASSERT_EQ(Prepare(model, weights), NONE);
  // Weights the network refuses, and a recognizer given one pool.
  std::vector<uint8_t> bad = weights[0];
  bad[0] ^= 1;
  EXPECT_EQ(Prepare(testing::OcrModel(2, 10001, 2, {bad.size()}), {bad}), INVALID_ARGUMENT);
  EXPECT_EQ(Prepare(testing::OcrModel(3, 10000, 2, {weights[0].size()}), weights),
            INVALID_ARGUMENT);

  const std::string input(2 * 65536, '\x40');
  ErrorStatus status;
  // An output pool smaller than the grids: refused before any byte is written.
  Request request = testing::OcrRequest(model);
  request.set_poolsizes(1, 100);
  request.mutable_outputs(0)->mutable_location()->set_length(100);
  Execute(model, request, input, &status);
  EXPECT_EQ(status, GENERAL_FAILURE);
  EXPECT_TRUE(absl::StrContains(
      child_->Log(), "Expected the output operand's bytes to lie inside its pool; offset 0, pool 100"));
  EXPECT_TRUE(absl::StrContains(child_->Log(), "Operands verification fails."));
  // Grids of the wrong depth through the argument's dimensions.
  request = testing::OcrRequest(model);
  for (uint32_t d : {2, 16, 16, 8}) request.mutable_outputs(0)->add_dimensions(d);
  Execute(model, request, input, &status);
  EXPECT_EQ(status, GENERAL_FAILURE);
  EXPECT_TRUE(absl::StrContains(child_->Log(),
                                "output dimensions are invalid at position 3; expected 7 was 8"));
  // Batch 0 through the argument dimensions.
  request = testing::OcrRequest(model);
  for (auto* arg : {request.mutable_inputs(1), request.mutable_outputs(0)}) arg->add_dimensions(0);
  request.mutable_inputs(1)->add_dimensions(256);
  request.mutable_inputs(1)->add_dimensions(256);
  for (uint32_t d : {16, 16, 7}) request.mutable_outputs(0)->add_dimensions(d);
  Execute(model, request, input, &status);
  EXPECT_EQ(status, GENERAL_FAILURE);
  EXPECT_TRUE(absl::StrContains(child_->Log(), "Expected a batch of at least 1 image; was 0"));
  // Still serving.
  const std::string output = Execute(model, testing::OcrRequest(model), input, &status);
  EXPECT_EQ(status, NONE);
  EXPECT_EQ(output.size(), 2u * 1792);
}

}  // namespace
}  // namespace tessarel_nn
