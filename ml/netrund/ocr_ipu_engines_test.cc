// The IPU engines' run around their operation: what it lends the operation (the request pools'
// device buffers, the batch, the server's context cell), what it refuses before the operation runs,
// and how it answers the operation's result. The recognizers' common engine is driven here with an
// operation that records its calls; the detector's and the script engines run end to end in
// netrund_ipu_ocr_test.
#include "ml/netrund/ocr_ipu_engines.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ml/netrund/nn_ulx_buffer.h"
#include "ml/netrund/ocr_utils.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"

namespace tessarel_nn {
namespace {

using kernlet_testing::ScopedLogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kRecognizerFailed[] =
    "Some part of OcrRecognizerIpu failed. Check Error Logs for more information";

// What the engine handed the operation.
struct Call {
  UlxDeviceBufferHandle input;
  UlxDeviceBufferHandle output;
  int batch_size;
  IpuContext* context;
};

// Takes the lent context for the call and, unless told otherwise, puts it back.
class RecordingOperation : public OcrOperationIpu {
 public:
  RecordingOperation(std::vector<Call>* calls, UlxError status, bool gives_back)
      : calls_(calls), status_(status), gives_back_(gives_back) {}
  UlxError Run(const UlxDeviceBufferHandle& input, UlxDeviceBufferHandle output, int batch_size,
               std::unique_ptr<IpuContext>* ipu_context) override {
    calls_->push_back({input, output, batch_size, ipu_context->get()});
    std::unique_ptr<IpuContext> taken = std::move(*ipu_context);
    if (gives_back_) *ipu_context = std::move(taken);
    kept_ = std::move(taken);
    return status_;
  }

 private:
  std::vector<Call>* calls_;
  UlxError status_;
  bool gives_back_;
  std::unique_ptr<IpuContext> kept_;
};

class RecognizerEngine : public OcrRecognizerIpuEngine {
 public:
  RecognizerEngine(const Operation& operation, std::unique_ptr<OcrOperationIpu> recognizer)
      : OcrRecognizerIpuEngine(operation, std::move(recognizer)) {}
};

std::vector<std::string> Errors(const ScopedLogCapture& log) {
  std::vector<std::string> errors;
  for (const auto& line : log.lines) {
    if (line.severity == base_logging::ERROR) errors.push_back(line.text);
  }
  return errors;
}

class OcrIpuEnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::InstallSimulatedIonIfAbsent();
    platform::RegisterDevice("/dev/tessarel", std::make_shared<platform::SimulatedIpu>());
    factory_ = NnUlxBufferFactory::Create();
    ASSERT_NE(factory_, nullptr);
  }
  void TearDown() override {
    pools_.clear();
    factory_.reset();
    platform::UnregisterDevice("/dev/tessarel");
  }

  NnUlxBuffer* Pool(uint64_t bytes) {
    pools_.push_back(factory_->Allocate(bytes));
    return pools_.back().get();
  }

  // A recognizer execution of `lines` lines: operands 0 and 1 unread, 2 the lines, 3 the output,
  // each of the last two in its own pool of exactly its bytes.
  std::vector<OperandRunTimeInfo> Lines(uint32_t lines) {
    std::vector<OperandRunTimeInfo> info(4);
    for (OperandRunTimeInfo& entry : info) {
      entry.type = TENSOR_OEM_BYTE;
      entry.lifetime = MODEL_INPUT;
      entry.dimensions = {1};
    }
    info[2].dimensions = {lines, kLineHeight, kLineWidth};
    info[2].buffer = Pool(uint64_t{lines} * kLineHeight * kLineWidth);
    info[3].dimensions = {kLinePositions, lines, kIpuRecognizerClasses};
    info[3].lifetime = MODEL_OUTPUT;
    info[3].buffer = Pool(uint64_t{kLinePositions} * lines * kIpuRecognizerClasses);
    return info;
  }

  static Operation Recognizer(int32_t oem) {
    Operation operation;
    operation.set_oemmodel(oem);
    for (uint32_t i : {0, 1, 2}) operation.add_inputs(i);
    operation.add_outputs(3);
    return operation;
  }

  std::unique_ptr<NnUlxBufferFactory> factory_;
  std::vector<std::unique_ptr<NnUlxBuffer>> pools_;
};

TEST_F(OcrIpuEnginesTest, RecognizerRunLendsThePoolsAndTheContextCell) {
  std::vector<Call> calls;
  RecognizerEngine engine(Recognizer(17),
                          std::make_unique<RecordingOperation>(&calls, ULX_SUCCESS, true));
  OemContext context;
  ASSERT_NE(context.ipu_context, nullptr);
  IpuContext* const lent = context.ipu_context.get();
  std::vector<OperandRunTimeInfo> info = Lines(9);
  ScopedLogCapture log;
  EXPECT_EQ(engine.Execute(info, &context), kOemSuccess);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input, info[2].buffer->GetDeviceBuffer());
  EXPECT_EQ(calls[0].output, info[3].buffer->GetDeviceBuffer());
  EXPECT_EQ(calls[0].batch_size, 9);
  EXPECT_EQ(calls[0].context, lent);
  EXPECT_EQ(context.ipu_context.get(), lent);
  EXPECT_THAT(Errors(log), IsEmpty());
  // The output is the IPU's [28, N, 64], for every script.
  info[3].dimensions = {kLinePositions, 9, RecognizerClasses(17)};
  EXPECT_EQ(engine.Execute(info, &context), kOemOperandsRefused);
  EXPECT_EQ(calls.size(), 1u);
}

// What the recognizer cannot read in place is refused before it runs.
TEST_F(OcrIpuEnginesTest, RecognizerRunRefusesWhatTheOperationCannotRead) {
  struct Case {
    const char* name;
    std::function<void(std::vector<OperandRunTimeInfo>*)> change;
    std::string error;
  };
  const Case cases[] = {
      {"lines at offset 16", [](auto* info) { (*info)[2].offset = 16; }, "in.offset == 0"},
      {"output at offset 16", [](auto* info) { (*info)[3].offset = 16; }, "out.offset == 0"},
      {"a batch larger than the pools",
       [](auto* info) {
         (*info)[2].dimensions[0] = 10;
         (*info)[3].dimensions[1] = 10;
       },
       "Expected the input operand's bytes to lie inside its pool; offset 0, pool 24192 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Call> calls;
    RecognizerEngine engine(Recognizer(3),
                            std::make_unique<RecordingOperation>(&calls, ULX_SUCCESS, true));
    OemContext context;
    std::vector<OperandRunTimeInfo> info = Lines(9);
    c.change(&info);
    ScopedLogCapture log;
    EXPECT_EQ(engine.Execute(info, &context), kOemOperandsRefused);
    EXPECT_TRUE(calls.empty());
    EXPECT_THAT(Errors(log), ElementsAre(c.error));
  }
}

// A failed run answers 5; without a context to lend nothing runs; a successful run that keeps the
// context breaks the lending and stops the process.
TEST_F(OcrIpuEnginesTest, RecognizerRunAnswersTheOperationsResult) {
  std::vector<Call> calls;
  {
    RecognizerEngine engine(Recognizer(18),
                            std::make_unique<RecordingOperation>(&calls, ULX_FAILURE, true));
    OemContext context;
    ScopedLogCapture log;
    EXPECT_EQ(engine.Execute(Lines(2), &context), kOemOperationFailed);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_THAT(Errors(log), ElementsAre(kRecognizerFailed));
    EXPECT_NE(context.ipu_context, nullptr);
  }
  {
    RecognizerEngine engine(Recognizer(3),
                            std::make_unique<RecordingOperation>(&calls, ULX_SUCCESS, true));
    OemContext context;
    context.ipu_context.reset();
    ScopedLogCapture log;
    EXPECT_EQ(engine.Execute(Lines(2), &context), kOemOperationFailed);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_THAT(Errors(log), ElementsAre("No IPU context to run on", kRecognizerFailed));
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RecognizerEngine engine(Recognizer(3),
                                std::make_unique<RecordingOperation>(&calls, ULX_SUCCESS, false));
        OemContext context;
        engine.Execute(Lines(2), &context);
      },
      "Check failed: context->ipu_context != nullptr ");
}

TEST_F(OcrIpuEnginesTest, RecognizerSizes) {
  RecognizerEngine engine(Recognizer(3), std::make_unique<RecordingOperation>(nullptr, ULX_SUCCESS, true));
  EXPECT_EQ(engine.GetOperandSize(0), kRecognizerMaxInputBytes);
  EXPECT_EQ(engine.GetOperandSize(3), kRecognizerMaxOutputBytes);
  EXPECT_EQ(engine.GetOperandSize(2), 0u);
}

}  // namespace
}  // namespace tessarel_nn
