// The OEM executor, its engine table and run-time information, and the run context, on the host
// API over the simulated ION and IPU.
#include "ml/netrund/oem_executor.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/hal/clock_control.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "ml/netrund/oem_engine_table.h"
#include "ml/netrund/testing/test_engine.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"

namespace tessarel_nn {
namespace {

using ::host_api_testing::kLogError;
using ::host_api_testing::kLogInfo;
using ::host_api_testing::TakeLogLines;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// The path root of the LPDDR attribute: a temporary folder, set before anything reads it.
const std::string& TestRoot() {
  // The string is never deleted, so the folder remover can still ask for the path while statics
  // are destroyed. The process id in the name keeps test programs running at the same time apart.
  static const std::string* root = [] {
    auto* path = new std::string(std::filesystem::temp_directory_path() /
                                 ("oem_executor_test." + std::to_string(getpid())));
    // Opening a file for writing does not create its parent folders, so WriteAttribute needs this
    // one to exist.
    std::filesystem::create_directories(*path + "/sys/kernel/qrh_freq_cool");
    setenv("VENDOR_PATH_ROOT", path->c_str(), 1);
    return path;
  }();
  return *root;
}
// The initializer calls TestRoot during static initialization, so the environment variable is set
// before any test body runs.
const bool kRootSet = !TestRoot().empty();
// Removes the folder when the test program ends.
struct RootRemover {
  ~RootRemover() {
    // With an error code argument, a failed removal is reported there instead of throwing out of a
    // destructor.
    std::error_code error;
    std::filesystem::remove_all(TestRoot(), error);
  }
} root_remover;

// Gives each test its own simulated IPU under the device path, while the simulated ION is
// installed only if absent and so outlives a single test. The derived fixture calls this SetUp
// first, because its own pools need these devices.
class OemExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    platform::InstallSimulatedIonIfAbsent();
    ipu_ = std::make_shared<platform::SimulatedIpu>();
    platform::RegisterDevice("/dev/tessarel", ipu_);
    // Empties the captured log, so that a test sees only the lines it causes itself.
    base_testing::TakeAndroidLog();
  }
  void TearDown() override {
    // The engine table is shared by the whole process, so test engines left in it would leak into
    // the next test.
    testing::RemoveTestEngines();
    platform::UnregisterDevice("/dev/tessarel");
  }

  // Adds exactly one operation, since the executor ends the process on any other count. Pool i
  // gets the i-th size of the list.
  static std::unique_ptr<Model> ModelOf(int32_t oem_model, std::vector<uint64_t> pools) {
    auto model = std::make_unique<Model>();
    model->add_operations()->set_oemmodel(oem_model);
    for (uint64_t size : pools) model->add_poolsizes(size);
    return model;
  }
  static void FillPools(OemExecutor* executor, int count) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    for (int i = 0; i < count; ++i) ASSERT_NE(executor->GetModelBuffer(i), nullptr);
  }

  std::shared_ptr<platform::SimulatedIpu> ipu_;
};

// Drives each kind of table row, and numbers without a row, through InitializeOperationEngine and
// compares the exact ERROR line. Every case sets the test engines it wants, so the cases do not
// depend on their order.
TEST_F(OemExecutorTest, EngineTableRowsAndRefusals) {
  struct Case {
    int32_t oem_model;
    int pools;
    bool with_test_engines;
    bool made;
    std::string error;  // empty: no ERROR line
  };
  // Numbers just beside existing rows, such as 1, 7, 16, 19 and 10005, show that a lookup needs an
  // exact match. Model 10004 with one pool shows that the count is compared before the engine
  // looks for its model directory.
  const std::vector<Case> cases = {
      {4, 0, true, false, "OemModels for ZH/script not supported. Model #4"},
      {5, 2, true, false, "OemModels for ZH/script not supported. Model #5"},
      {6, 0, true, false, "OemModels for ZH/script not supported. Model #6"},
      {0, 0, true, false, "OemModel #0 not supported"},
      {1, 0, true, false, "OemModel #1 not supported"},
      {7, 0, true, false, "OemModel #7 not supported"},
      {16, 0, true, false, "OemModel #16 not supported"},
      {19, 0, true, false, "OemModel #19 not supported"},
      {10005, 0, true, false, "OemModel #10005 not supported"},
      {-1, 0, true, false, "OemModel #-1 not supported"},
      // The IPU recognizers' rows make their script's recognizer, which needs the model directory
      // (netrund_ipu_ocr_test serves them with one).
      {3, 0, true, false, "OCR_OPERATION_IPU_MODEL_DIR not defined"},
      {17, 2, true, false, "OCR_OPERATION_IPU_MODEL_DIR not defined"},
      {18, 0, true, false, "OCR_OPERATION_IPU_MODEL_DIR not defined"},
      // The CPU rows make their engines; without a model directory the CPU operation is not
      // made (the engines' own test covers them with one).
      {10000, 2, true, false, "OCR_OPERATION_CPU_MODEL_DIR not defined"},
      {10001, 1, false, false, "OCR_OPERATION_CPU_MODEL_DIR not defined"},
      {10002, 2, true, false, "OCR_OPERATION_CPU_MODEL_DIR not defined"},
      {10003, 2, true, false, "OCR_OPERATION_CPU_MODEL_DIR not defined"},
      {10004, 2, true, false, "OCR_OPERATION_CPU_MODEL_DIR not defined"},
      {10004, 1, true, false, "Model buffers mismatch, expect 2, actual 1"},
      // The IPU detector's row: without a model directory the detector is not made.
      {2, 0, false, false, "OCR_OPERATION_IPU_MODEL_DIR not defined"},
      // An IPU row takes any number of model pools; a CPU row exactly its own.
      {2, 0, true, true, ""},
      {2, 3, true, true, ""},
      {10001, 1, true, true, ""},
      {10001, 2, true, false, "Model buffers mismatch, expect 1, actual 2"},
      {10001, 0, true, false, "Model buffers mismatch, expect 1, actual 0"},
  };
  // Without this, directories set in the caller's environment could let the real engines be made
  // and change the expected lines.
  unsetenv("OCR_OPERATION_CPU_MODEL_DIR");
  unsetenv("OCR_OPERATION_IPU_MODEL_DIR");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.oem_model << " with " << c.pools << " pools");
    // With test engines, rows 2 and 10001 make an engine without any model directory; the other
    // rows with makers still fail for want of one. That is why 2 and 10001 appear with both
    // settings.
    if (c.with_test_engines) {
      testing::InstallTestEngines();
    } else {
      testing::RemoveTestEngines();
    }
    // Only the number of pools matters to these cases; each is 64 bytes.
    OemExecutor executor(ModelOf(c.oem_model, std::vector<uint64_t>(c.pools, 64)));
    FillPools(&executor, c.pools);
    // Drops the lines from filling the pools, so the check below sees those of the engine
    // initialization alone.
    base_testing::TakeAndroidLog();
    EXPECT_EQ(executor.InitializeOperationEngine(), c.made);
    EXPECT_EQ(executor.HasEngine(), c.made);
    const std::vector<std::string> errors = TakeLogLines(kLogError);
    if (c.error.empty()) {
      EXPECT_THAT(errors, IsEmpty());
    } else {
      // Requires exactly one ERROR line, so a refusal logged twice would fail too.
      EXPECT_THAT(errors, ElementsAre(c.error));
    }
  }
  const OemEngineRow* row = FindOemEngineRow(10000);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->model_buffers, 2);
  EXPECT_STREQ(row->engine, "tessarel_nn::OcrRecognizerCpuEngine");
}

TEST_F(OemExecutorTest, PoolsAreStoredByIndexAndReadyOnlyWhenAllAreIn) {
  OemExecutor executor(ModelOf(2, {100, 300}));
  EXPECT_FALSE(executor.Ready());
  // With two pools, 2 is the first index past the end; -1 covers the sign test. Neither call may
  // change a slot.
  EXPECT_EQ(executor.GetModelBuffer(2), nullptr);
  EXPECT_EQ(executor.GetModelBuffer(-1), nullptr);
  EXPECT_THAT(TakeLogLines(kLogError),
              ElementsAre("index 2out of bound, max 2", "index -1out of bound, max 2"));
  // Pool 1 is filled before pool 0, so the sizes prove that the index picks the slot, not the
  // order of calls.
  NnUlxBuffer* second = executor.GetModelBuffer(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetSizeBytes(), 300u);
  EXPECT_FALSE(executor.Ready());
  NnUlxBuffer* first = executor.GetModelBuffer(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetSizeBytes(), 100u);
  EXPECT_TRUE(executor.Ready());
  EXPECT_TRUE(OemExecutor(ModelOf(2, {})).Ready()) << "a model without pools is ready";
}

// A model of every operand lifetime, and a request that places its arguments in one pool.
class RunTimeInfoTest : public OemExecutorTest {
 protected:
  // Builds six operands over a 16-byte model pool and an 8-byte request pool. The arguments split
  // the request pool: bytes 0 to 3 are the input, bytes 4 to 7 the output.
  void SetUp() override {
    OemExecutorTest::SetUp();
    auto model = ModelOf(2, {16});
    auto add = [&](OperandType type, OperandLifeTime lifetime, std::vector<uint32_t> dims,
                   uint32_t pool, uint32_t offset, uint32_t length) {
      Operand* operand = model->add_operands();
      operand->set_type(type);
      operand->set_lifetime(lifetime);
      for (uint32_t d : dims) operand->add_dimensions(d);
      operand->mutable_location()->set_poolindex(pool);
      operand->mutable_location()->set_offset(offset);
      operand->mutable_location()->set_length(length);
      return operand;
    };
    add(TENSOR_QUANT8_ASYMM, MODEL_INPUT, {4}, 0, 0, 0);        // 0
    add(INT32, CONSTANT_COPY, {}, 0, 1, 2);                     // 1
    // Covers bytes 8 to 11 of the 16-byte model pool.
    add(TENSOR_OEM_BYTE, CONSTANT_REFERENCE, {4}, 0, 8, 4);     // 2
    add(TENSOR_QUANT8_ASYMM, MODEL_OUTPUT, {2, 2}, 0, 0, 0);    // 3
    add(INT32, MODEL_INPUT, {1}, 0, 0, 0);                      // 4
    add(INT32, TEMPORARY_VARIABLE, {}, 0, 0, 0);                // 5
    model->set_operandvalues("abcd");
    // The input operands are 0 and 4, not neighbours, so an argument placed by its own position
    // instead of through this list would land on the wrong operand.
    model->add_inputindexes(0);
    model->add_inputindexes(4);
    model->add_outputindexes(3);
    model->mutable_operations(0)->add_inputs(0);
    model->mutable_operations(0)->add_outputs(3);
    executor_ = std::make_unique<OemExecutor>(std::move(model));
    FillPools(executor_.get(), 1);
    pool_ = executor_->buffer_factory()->Allocate(8);
    ASSERT_NE(pool_, nullptr);
    auto set = [](RequestArgument* argument, uint32_t offset, uint32_t length) {
      argument->mutable_location()->set_poolindex(0);
      argument->mutable_location()->set_offset(offset);
      argument->mutable_location()->set_length(length);
    };
    RequestArgument* in = request_.add_inputs();
    set(in, 0, 4);
    // Gives operand 0 the shape 1 by 4 where the model says just 4, to show that the argument's
    // dimensions replace the model's.
    in->add_dimensions(1);
    in->add_dimensions(4);
    // The second input argument has no value and belongs to operand 4.
    request_.add_inputs()->set_hasnovalue(true);
    set(request_.add_outputs(), 4, 4);
    // The executor works from the buffers passed beside the request and does not read these three
    // pool fields.
    request_.add_poolsizes(8);
    request_.add_inputpools(0);
    request_.add_outputpools(0);
  }

  std::unique_ptr<OemExecutor> executor_;
  // Declared after executor_, so it is released first, while the factory that allocated it still
  // exists.
  std::unique_ptr<NnUlxBuffer> pool_;
  Request request_;
};

// Checks every operand of the model above after a single successful call, including the entries
// that must stay without a place.
TEST_F(RunTimeInfoTest, EveryLifetimeIsPlaced) {
  std::vector<OperandRunTimeInfo> info;
  ASSERT_TRUE(executor_->InitializeRunTimeInfo(request_, {pool_.get()}, &info));
  ASSERT_EQ(info.size(), 6u);
  // An input in the request pool, its dimensions from the argument.
  EXPECT_EQ(info[0].buffer, pool_.get());
  EXPECT_EQ(info[0].offset, 0u);
  EXPECT_THAT(info[0].dimensions, ElementsAre(1, 4));
  EXPECT_EQ(info[0].lifetime, MODEL_INPUT);
  // A constant copy points into the model's operand values.
  EXPECT_EQ(info[1].buffer, nullptr);
  ASSERT_NE(info[1].vaddr, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(info[1].vaddr), 2), "bc");
  EXPECT_EQ(info[1].length, 2u);
  // A constant reference in the model pool.
  EXPECT_EQ(info[2].offset, 8u);
  EXPECT_EQ(info[2].length, 4u);
  EXPECT_NE(info[2].buffer, nullptr);
  // Set, yet different from the request pool, so it must be the model's own pool.
  EXPECT_NE(info[2].buffer, pool_.get());
  EXPECT_EQ(info[2].vaddr, nullptr);
  // The output shares the input's pool at its own offset and keeps the model's dimensions.
  EXPECT_EQ(info[3].buffer, pool_.get());
  EXPECT_EQ(info[3].offset, 4u);
  EXPECT_THAT(info[3].dimensions, ElementsAre(2, 2));
  // An argument without value.
  EXPECT_EQ(info[4].lifetime, NO_VALUE);
  EXPECT_EQ(info[4].buffer, nullptr);
  EXPECT_EQ(info[5].lifetime, TEMPORARY_VARIABLE);
  EXPECT_EQ(info[5].buffer, nullptr);
  EXPECT_EQ(info[5].vaddr, nullptr);
  EXPECT_EQ(info[0].type, TENSOR_QUANT8_ASYMM);
  EXPECT_EQ(info[2].type, TENSOR_OEM_BYTE);
}

// Each case makes one change to the valid model or request, so the refusal can be traced to that
// change alone.
TEST_F(RunTimeInfoTest, OutOfRangeModelsAndRequestsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Model*, Request*)> change;
  };
  // The limits are missed narrowly: offset 3 plus length 2 is 5 of 4 bytes, offset 8 plus 9 is 17
  // of 16, offset 5 plus 4 is 9 of 8, and index 6 follows six operands. The last case sends the
  // argument without value to operand 2, which already has a place in the model pool.
  const std::vector<Case> cases = {
      {"constant copy past the operand values",
       [](Model* m, Request*) { m->mutable_operands(1)->mutable_location()->set_offset(3); }},
      {"constant copy whose offset plus length wraps",
       [](Model* m, Request*) {
         // In 32 bits this offset plus the length 2 would wrap to 1 and seem to lie inside the 4
         // bytes.
         m->mutable_operands(1)->mutable_location()->set_offset(0xFFFFFFFFu);
       }},
      {"constant reference to a missing pool",
       [](Model* m, Request*) { m->mutable_operands(2)->mutable_location()->set_poolindex(1); }},
      {"constant reference past its pool",
       [](Model* m, Request*) { m->mutable_operands(2)->mutable_location()->set_length(9); }},
      {"model input index past the operands", [](Model* m, Request*) { m->set_inputindexes(1, 6); }},
      {"fewer input arguments than model inputs",
       [](Model*, Request* r) { r->mutable_inputs()->RemoveLast(); }},
      {"argument in a missing pool",
       [](Model*, Request* r) { r->mutable_outputs(0)->mutable_location()->set_poolindex(1); }},
      {"argument past its pool",
       [](Model*, Request* r) { r->mutable_outputs(0)->mutable_location()->set_offset(5); }},
      {"argument without value for a constant operand",
       [](Model* m, Request*) { m->set_inputindexes(1, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Works on copies, because the executor takes over its model and the next case has to start
    // from the unchanged one.
    auto model = std::make_unique<Model>(executor_->model());
    Request request = request_;
    c.change(model.get(), &request);
    OemExecutor executor(std::move(model));
    // With an empty slot, operand 2 would be refused in every case and hide the change under test.
    FillPools(&executor, 1);
    std::vector<OperandRunTimeInfo> info;
    base_testing::TakeAndroidLog();
    EXPECT_FALSE(executor.InitializeRunTimeInfo(request, {pool_.get()}, &info));
    EXPECT_THAT(TakeLogLines(kLogError), Not(IsEmpty()));
  }
  // A lifetime number outside the enum does not decode into the field.
  Operand operand;
  ASSERT_TRUE(operand.ParseFromString(std::string("\x30\x07", 2)));
  EXPECT_FALSE(operand.has_lifetime());
}

// Runs the whole path from pool to engine and back, then one failing run and two kinds of refusal.
TEST_F(RunTimeInfoTest, RunExecutesTheEngineOnThePools) {
  testing::InstallTestEngines();
  ASSERT_TRUE(executor_->InitializeOperationEngine());
  // Frees the buffer whose pointer the first engine was made with, which is why the engine is made
  // again below, after the new byte is written.
  NnUlxBuffer* model_pool = executor_->GetModelBuffer(0);  // refilled: k comes from it
  ASSERT_NE(model_pool, nullptr);
  static_cast<uint8_t*>(model_pool->Lock())[0] = 10;
  model_pool->Unlock();
  ASSERT_TRUE(executor_->InitializeOperationEngine());
  auto* bytes = static_cast<uint8_t*>(pool_->Lock());
  // The pool holds 0 to 7. The run should leave the input bytes 0 to 3 alone and overwrite bytes 4
  // to 7 with each input plus 10, the byte from the model pool: 10, 11, 12, 13.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(i);
  pool_->Unlock();

  OemContext context;
  ASSERT_NE(context.ipu_context, nullptr);
  base_testing::TakeAndroidLog();
  EXPECT_EQ(executor_->Run(request_, {pool_.get()}, &context), 0);
  bytes = static_cast<uint8_t*>(pool_->Lock());
  EXPECT_EQ(std::vector<int>(bytes, bytes + 8), (std::vector<int>{0, 1, 2, 3, 10, 11, 12, 13}));
  // Prepares the next run: the first input byte now makes the test engine fail.
  bytes[0] = testing::kFailingInputByte;
  pool_->Unlock();
  // Taking the lines also empties the log, so the later check for a missing completion line looks
  // at the failing run alone.
  const std::vector<std::string> info = TakeLogLines(kLogInfo);
  EXPECT_THAT(info, Contains("OemExecutor::Run()"));
  EXPECT_THAT(info, Contains("Completed run normally"));

  EXPECT_EQ(executor_->Run(request_, {pool_.get()}, &context), kOemOperationFailed);
  EXPECT_THAT(TakeLogLines(kLogInfo), Not(Contains("Completed run normally")));
  // Operands the engine refuses, and a request that does not fit the model.
  Request refused = request_;
  // The shape becomes 1, 4, 100. The executor copies dimensions without judging them, so it is the
  // engine that refuses.
  refused.mutable_inputs(0)->add_dimensions(100);
  EXPECT_EQ(executor_->Run(refused, {pool_.get()}, &context), kOemOperandsRefused);
  EXPECT_THAT(TakeLogLines(kLogError), Contains("Operands verification fails."));
  // With no buffers, pool 0 is already out of range, so the table cannot be built and the engine
  // is not called. The status is the same as for the engine's refusal.
  EXPECT_EQ(executor_->Run(request_, {}, &context), kOemOperandsRefused);
}

// Returns the whole content of the file, or an empty string if it cannot be opened.
std::string ReadAttribute() {
  std::ifstream in(TestRoot() + kLpddrFrequencyAttribute);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
void WriteAttribute(const std::string& text) {
  // Opening this way replaces the old content, and the temporary stream closes at the end of the
  // statement, so the text is in the file before a context reads it.
  std::ofstream(TestRoot() + kLpddrFrequencyAttribute) << text;
}

// Follows the clock attribute through the life of a context for three starting values. Each inner
// scope ends the context, so the checks after it see what its destructor did.
TEST_F(OemExecutorTest, ContextMovesTheMemoryClockOnlyFromSetPoint3AndRestoresIt) {
  WriteAttribute("FSP3");
  {
    OemContext context;
    ASSERT_NE(context.ipu_context, nullptr);
    EXPECT_EQ(context.saved_lpddr_fsp, 3);
    // The test writes the state as "FSP3", while the context writes a bare digit. The two forms
    // show whether the file was touched.
    EXPECT_EQ(ReadAttribute(), "2");
    EXPECT_THAT(TakeLogLines(kLogInfo), Contains("Set LPDDR frequency to FSP2"));
  }
  // A bare "3" instead of "FSP3" proves that the destructor wrote the value back and the file was
  // not merely left alone.
  EXPECT_EQ(ReadAttribute(), "3");
  EXPECT_THAT(TakeLogLines(kLogInfo), Contains("Restore LPDDR frequency to FSP3"));

  WriteAttribute("FSP1");
  {
    OemContext context;
    EXPECT_EQ(context.saved_lpddr_fsp, 1);
    EXPECT_EQ(ReadAttribute(), "FSP1") << "nothing is set below set point 3";
    EXPECT_THAT(TakeLogLines(kLogInfo), Not(Contains("Set LPDDR frequency to FSP2")));
  }
  // The saved set point is written back even though this context had not moved the clock, hence
  // "1" and not "FSP1".
  EXPECT_EQ(ReadAttribute(), "1");
  EXPECT_THAT(TakeLogLines(kLogInfo), Contains("Restore LPDDR frequency to FSP1"));

  // Unreadable: nothing is set, nothing restored, the IPU is held all the same.
  WriteAttribute("busy");
  {
    OemContext context;
    EXPECT_NE(context.ipu_context, nullptr);
    // The value -1 marks that no set point was read, and the destructor then leaves the file as it
    // is.
    EXPECT_EQ(context.saved_lpddr_fsp, -1);
  }
  EXPECT_EQ(ReadAttribute(), "busy");
}

TEST_F(OemExecutorTest, ContextWithoutIpuTouchesNoClock) {
  WriteAttribute("FSP3");
  UlxDeviceDescription all = {};
  // Asks for all the device's resources, so that the context below cannot get an IPU of its own.
  all.resource_description_mode = ULX_ALL_RESOURCES_DESCRIPTION;
  UlxDevice* holder = nullptr;
  ASSERT_EQ(UlxGetDeviceWithOptionsBlocking(&all, 0, nullptr, 1'000'000'000, &holder), ULX_SUCCESS);
  {
    OemContext context;
    EXPECT_EQ(context.ipu_context, nullptr);
    EXPECT_EQ(context.saved_lpddr_fsp, -1);
    // The file still has its original form while the context lives, so without an IPU the clock is
    // not lowered at all; the check after the scope shows that nothing is restored either.
    EXPECT_EQ(ReadAttribute(), "FSP3");
  }
  EXPECT_EQ(ReadAttribute(), "FSP3");
  // The holder must be given back before TearDown takes the device away.
  EXPECT_EQ(UlxDeleteDevice(holder), ULX_SUCCESS);
}

}  // namespace
}  // namespace tessarel_nn
