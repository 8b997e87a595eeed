// The text-line recognizers on the simulated IPU with program execution, behind the real compiler,
// host API and hardware abstraction, with model directories of the recognizer's geometry whose
// programs show for every line, step and value where it came from
// (ml/ocr/ipu/testing/recognizer_test_model.h): the expected output follows from the lines the test
// wrote and the late-bound values of the two jobs.
#include "ml/ocr/ipu/ocr_recognizer_ipu.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/memory_allocator.h"
#include "ipu/host_api/tester/api_executor_test_fixture.h"
#include "ml/ocr/ipu/testing/detector_test_model.h"
#include "ml/ocr/ipu/testing/operation_test_fixture.h"
#include "ml/ocr/ipu/testing/recognizer_test_model.h"
#include "platform/ipu/ipu_driver_interface.h"

namespace tessarel_nn {
namespace {

using ::api_executor_testing::kLogVerbose1;
using ::api_executor_testing::kServerNode;
using ::host_api_testing::kLogError;
using ::host_api_testing::kLogInfo;
using ::host_api_testing::TakeLogLines;
using ocr_ipu_testing::kGuard;
using ocr_ipu_testing::kGuardBytes;
using ocr_ipu_testing::kInterruptWait;
using ocr_ipu_testing::kSetupDmaChannel;
using ocr_ipu_testing::kSetupLineBuffer;
using ocr_recognizer_testing::ExpectedRecognizerValue;
using ocr_recognizer_testing::WriteRecognizerTestModels;
using ::platform::ipu_driver::kStartStp;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr int kLineBytes = kRecognizerInputBytesPerLine;
constexpr int kStepBytes = 32 * 2;
constexpr int kSteps = 28;

class OcrRecognizerIpuTest : public ocr_ipu_testing::IpuOperationTest {
 protected:
  OcrRecognizerIpuTest()
      : IpuOperationTest("OCR_RECOGNIZER_IPU_TEST_FOLDER", "ocr-recognizer-ipu-XXXXXX",
                         OcrRecognizerIpu::kModelDirVariable) {}
  bool WriteModels(const std::string& model_dir) override { return WriteRecognizerTestModels(model_dir); }

  // A batch of random lines and an output buffer filled with the guard value (its results and the
  // guard bytes after them).
  static Batch MakeBatch(int batch_size, uint32_t seed) {
    return IpuOperationTest::MakeBatch(batch_size, kLineBytes, static_cast<size_t>(batch_size) * kSteps * kStepBytes, seed);
  }

  // Every value of every step of every line in the caller's step-major layout as the programs
  // compute it with the late-bound values of the two jobs, and every guard byte untouched.
  static void ExpectResults(const Batch& batch, int cnn_late, int lstm_late) {
    const std::vector<uint8_t> out = batch.output->Read();
    int wrong = 0;
    for (int t = 0; t < kSteps; ++t) {
      for (int n = 0; n < batch.size; ++n) {
        for (int c = 0; c < 32; ++c) {
          const size_t at = (static_cast<size_t>(t) * batch.size + n) * 32 + c;
          const uint16_t got = static_cast<uint16_t>(out[2 * at] | (out[2 * at + 1] << 8));
          const uint16_t expected =
              ExpectedRecognizerValue(&batch.items[static_cast<size_t>(n) * kLineBytes], t, c, cnn_late, lstm_late);
          if (got != expected && ++wrong <= 8) {
            ADD_FAILURE() << "line " << n << " step " << t << " value " << c << ": " << got << ", expected "
                          << expected;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0) << "of " << batch.size * kSteps * 32;
    for (int i = 0; i < kGuardBytes; ++i) {
      ASSERT_EQ(out[static_cast<size_t>(batch.size) * kSteps * kStepBytes + i], kGuard) << "guard byte " << i;
    }
  }

  static void ExpectIdle(const OcrRecognizerIpu& recognizer) {
    EXPECT_EQ(recognizer.device(), nullptr);
    EXPECT_FALSE(recognizer.jobs_created());
    EXPECT_FALSE(recognizer.repeating_job_state().set);
    EXPECT_EQ(recognizer.cnn_input_buffer(), nullptr);
    EXPECT_EQ(recognizer.cnn_to_lstm_buffer(), nullptr);
    EXPECT_EQ(recognizer.lstm_output_buffer(0), nullptr);
    EXPECT_EQ(recognizer.lstm_output_buffer(1), nullptr);
  }

  // Runs a batch and checks the results, the context's return and the buffers' release.
  static void RunAndCheck(OcrRecognizerIpu* recognizer, int batch_size, int cnn_late, int lstm_late, uint32_t seed) {
    SCOPED_TRACE(recognizer->model_name() + " batch size " + std::to_string(batch_size));
    Batch batch = MakeBatch(batch_size, seed);
    std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(recognizer->Run(batch.input->handle, batch.output->handle, batch_size, &context), ULX_SUCCESS);
    EXPECT_NE(context, nullptr);
    ExpectIdle(*recognizer);
    ExpectResults(batch, cnn_late, lstm_late);
  }

};

// Where the finalize-buffer records of the loaded job point while a launch sets up its transfers,
// one entry per launch: "C <input>+<offset> feat+<offset>" for the CNN, "L" and, per replica,
// " feat+<input offset>><output buffer>+<output offset>" for the LSTM. The buffers: "in" the caller's
// input, "own" the CNN's input buffer, "feat" the CNN-to-LSTM buffer, "out0" and "out1" the LSTM
// outputs.
class LaunchRecorder {
 public:
  LaunchRecorder(OcrRecognizerIpu* recognizer, UlxDeviceBufferHandle input)
      : recognizer_(recognizer), input_(input) {}

  void Observe(unsigned long request, bool before) {
    if (!before || request != kSetupDmaChannel || !recognizer_->jobs_created()) return;
    if (!recognizer_->repeating_job_state().set) return;
    const int32_t job = recognizer_->repeating_job_state().repeating_job_index;
    ApiExecutionStage& stage = recognizer_->execution_stage_list().at(job);
    if (stage.finalize_buffer_info_by_name.empty()) return;
    std::string entry;
    if (job == OcrRecognizerIpu::kCnnJobIndex) {
      entry = "C " + Place(OcrRecognizerIpu::kCnnInputBufferName, stage) + " " +
              Place(OcrRecognizerIpu::kCnnOutputBufferName, stage);
    } else {
      entry = "L";
      const std::vector<std::string> inputs = recognizer_->LstmInputBufferNames();
      const std::vector<std::string> outputs = recognizer_->LstmOutputBufferNames();
      for (size_t r = 0; r < inputs.size(); ++r) {
        entry += " " + Place(inputs[r], stage) + ">" + Place(outputs[r], stage);
      }
    }
    // Loading a job sees the records before the run points them anywhere.
    if (entry.find('?') != std::string::npos) return;
    if (launches_.empty() || launches_.back() != entry) launches_.push_back(entry);
  }
  const std::vector<std::string>& launches() const { return launches_; }

 private:
  std::string Place(const std::string& name, ApiExecutionStage& stage) const {
    const UlxBufferConfig& config = stage.finalize_buffer_info_by_name.at(name)->buffer_config;
    std::string buffer = "?";
    if (config.buffer == input_) buffer = "in";
    if (config.buffer == recognizer_->cnn_input_buffer()) buffer = "own";
    if (config.buffer == recognizer_->cnn_to_lstm_buffer()) buffer = "feat";
    if (config.buffer == recognizer_->lstm_output_buffer(0)) buffer = "out0";
    if (config.buffer == recognizer_->lstm_output_buffer(1)) buffer = "out1";
    return buffer + "+" + std::to_string(config.offset);
  }

  OcrRecognizerIpu* recognizer_;
  UlxDeviceBufferHandle input_;
  std::vector<std::string> launches_;
};

// The edge cases of the batch size on the job queue (the link's server node exists), where the
// late-bound value of each job is its number of launches. Sizes: a set of 16 lines is 43008 bytes,
// a CNN output 28672, a replica's input and output 14336.
TEST_F(OcrRecognizerIpuTest, RunsTheBatchEdgeCasesOnTheJobQueue) {
  struct Case {
    const char* script;
    int batch_size;
    std::vector<std::string> launches;
  };
  const Case cases[] = {
      // One line: copied into the CNN's own input; one replica writes chunk 0 into the first
      // output, the others compute chunk 0 into the second.
      {"Latin", 1, {"C own+0 feat+0", "L feat+0>out0+0 feat+0>out1+0 feat+0>out1+0 feat+0>out1+0"}},
      // A complete set is read in place; the CNN's own input is never read.
      {"Latin", 16, {"C in+0 feat+0", "L feat+0>out0+0 feat+14336>out0+14336 feat+0>out1+0 feat+0>out1+0"}},
      {"Latin", 17,
       {"C in+0 feat+0", "C own+0 feat+28672",
        "L feat+0>out0+0 feat+14336>out0+14336 feat+28672>out0+28672 feat+0>out1+0"}},
      // Two LSTM launches: the second (one replica) into the other buffer; the replicas it leaves
      // out recompute their chunks of the first launch.
      {"Latin", 40,
       {"C in+0 feat+0", "C in+43008 feat+28672", "C own+0 feat+57344",
        "L feat+0>out0+0 feat+14336>out0+14336 feat+28672>out0+28672 feat+43008>out0+43008",
        "L feat+57344>out1+57344 feat+14336>out0+14336 feat+28672>out0+28672 feat+43008>out0+43008"}},
      {"Ja", 40,
       {"C in+0 feat+0", "C in+43008 feat+28672", "C own+0 feat+57344", "L feat+0>out0+0 feat+14336>out0+14336",
        "L feat+28672>out1+28672 feat+43008>out1+43008", "L feat+57344>out0+57344 feat+43008>out1+43008"}},
      {"Zh", 1, {"C own+0 feat+0", "L feat+0>out0+0 feat+0>out1+0"}},
  };
  std::unique_ptr<OcrRecognizerIpu> latin = OcrRecognizerIpu::Create<OcrRecognizerIpuLatin>();
  std::unique_ptr<OcrRecognizerIpu> ja = OcrRecognizerIpu::Create<OcrRecognizerIpuJa>();
  std::unique_ptr<OcrRecognizerIpu> zh = OcrRecognizerIpu::Create<OcrRecognizerIpuZh>();
  ASSERT_TRUE(latin != nullptr && ja != nullptr && zh != nullptr);
  ASSERT_TRUE(latin->asynchronous());
  uint32_t seed = 1;
  for (const Case& c : cases) {
    const std::string script = c.script;
    OcrRecognizerIpu* recognizer = script == "Latin" ? latin.get() : script == "Ja" ? ja.get() : zh.get();
    SCOPED_TRACE(script + " batch size " + std::to_string(c.batch_size));
    Batch batch = MakeBatch(c.batch_size, seed++);
    LaunchRecorder recorder(recognizer, batch.input->handle);
    observer_ = [&](unsigned long request, bool before) { recorder.Observe(request, before); };
    std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
    ASSERT_NE(context, nullptr);
    base_logging::FLAGS_v = 1;
    base_testing::TakeAndroidLog();
    ASSERT_EQ(recognizer->Run(batch.input->handle, batch.output->handle, c.batch_size, &context), ULX_SUCCESS);
    observer_ = nullptr;
    EXPECT_NE(context, nullptr);
    ExpectIdle(*recognizer);
    EXPECT_THAT(recorder.launches(), ElementsAreArray(c.launches));
    const int cnn_launches = (c.batch_size + 15) / 16;
    const int max_lines = recognizer->MaxLstmBatchesPerRun();
    const int lstm_launches = (c.batch_size + max_lines - 1) / max_lines;
    ExpectResults(batch, cnn_launches, lstm_launches);

    // Launch k is enqueued before the wait for launch k - 1, whose results are copied out while
    // launch k runs; the last launch's after the job is cleared. One job is loaded at a time.
    std::vector<std::string> order;
    bool language_line = false;
    for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
      language_line = language_line || (entry.priority == kLogInfo &&
                                        entry.text.find("Running OCR recognizer language: \"OcrRecognizerIpu" +
                                                        script + "\"") != std::string::npos);
      if (entry.priority != kLogVerbose1) continue;
      for (const char* call :
           {"UlxLoadDeviceConfig", "UlxUnloadDeviceConfig", "UlxEnqueueJob", "UlxWaitForCompletion",
            "CopyAndReformatOutput(last_batch_offset", "CopyAndReformatOutput( final_batch_offset"}) {
        if (entry.text.find(std::string("CALLING ") + call) != std::string::npos) order.push_back(call);
      }
    }
    EXPECT_TRUE(language_line);
    std::vector<std::string> expected_order = {"UlxLoadDeviceConfig"};
    for (int i = 0; i < cnn_launches; ++i) {
      expected_order.push_back("UlxEnqueueJob");
      if (i > 0) expected_order.push_back("UlxWaitForCompletion");
    }
    for (const char* call : {"UlxWaitForCompletion", "UlxUnloadDeviceConfig", "UlxLoadDeviceConfig"}) {
      expected_order.push_back(call);
    }
    for (int k = 0; k < lstm_launches; ++k) {
      expected_order.push_back("UlxEnqueueJob");
      if (k > 0) {
        expected_order.push_back("UlxWaitForCompletion");
        expected_order.push_back("CopyAndReformatOutput(last_batch_offset");
      }
    }
    for (const char* call :
         {"UlxWaitForCompletion", "UlxUnloadDeviceConfig", "CopyAndReformatOutput( final_batch_offset"}) {
      expected_order.push_back(call);
    }
    EXPECT_THAT(order, ElementsAreArray(expected_order));
  }
}

// Without the link's server node (a fresh process: the node is looked at once per process) every
// launch runs inside its launch call, and both late-bound values are 1.
TEST_F(OcrRecognizerIpuTest, RunsInTheLaunchCallWithoutTheServerNode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::UnregisterDevice(kServerNode);
        std::unique_ptr<OcrRecognizerIpu> latin = OcrRecognizerIpu::Create<OcrRecognizerIpuLatin>();
        std::unique_ptr<OcrRecognizerIpu> ja = OcrRecognizerIpu::Create<OcrRecognizerIpuJa>();
        ASSERT_TRUE(latin != nullptr && ja != nullptr);
        ASSERT_FALSE(latin->asynchronous());
        base_logging::FLAGS_v = 1;
        uint32_t seed = 11;
        for (int batch_size : {1, 16, 17, 40}) RunAndCheck(latin.get(), batch_size, 1, 1, seed++);
        RunAndCheck(ja.get(), 40, 1, 1, seed++);
        const std::vector<std::string> lines = TakeLogLines(kLogVerbose1);
        bool single_frame = true;
        for (OcrRecognizerStep step : {OcrRecognizerStep::kSetLateParameterCnnSingleFrame,
                                       OcrRecognizerStep::kSetLateParameterLstmSingleFrame}) {
          const std::string calling = std::string("CALLING ") + OcrRecognizerStepText(step);
          single_frame = single_frame && std::find(lines.begin(), lines.end(), calling) != lines.end();
        }
        // A failed launch is given back here too, and the next run is whole.
        Batch batch = MakeBatch(17, 30);
        std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
        faults_->FailNth(kStartStp, 2, EIO);
        const bool failed = latin->Run(batch.input->handle, batch.output->handle, 17, &context) != ULX_SUCCESS &&
                            context != nullptr && latin->device() == nullptr && latin->cnn_input_buffer() == nullptr;
        context.reset();
        RunAndCheck(latin.get(), 17, 1, 1, 31);
        _exit(::testing::Test::HasFailure() || !single_frame || !failed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A batch size below 1 comes from a client: refused with an error before anything is taken; the
// context stays with the caller and the recognizer runs on.
TEST_F(OcrRecognizerIpuTest, RefusesBatchSizesBelowOne) {
  std::unique_ptr<OcrRecognizerIpuJa> recognizer = OcrRecognizerIpu::Create<OcrRecognizerIpuJa>();
  ASSERT_NE(recognizer, nullptr);
  Batch batch = MakeBatch(8, 7);
  for (int batch_size : {0, -1}) {
    SCOPED_TRACE(batch_size);
    std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
    IpuContext* const lent = context.get();
    TakeLogLines(kLogError);
    TakeLogLines(kLogInfo);
    EXPECT_NE(recognizer->Run(batch.input->handle, batch.output->handle, batch_size, &context), ULX_SUCCESS);
    EXPECT_EQ(context.get(), lent);
    ExpectIdle(*recognizer);
    EXPECT_THAT(TakeLogLines(kLogError),
                ElementsAre("OcrRecognizerIpu::Run: batch_size " + std::to_string(batch_size) + " below 1"));
    EXPECT_THAT(TakeLogLines(kLogInfo), ::testing::IsEmpty());
    EXPECT_EQ(batch.output->Read(), std::vector<uint8_t>(batch.output->size, kGuard));
  }
  RunAndCheck(recognizer.get(), 8, 1, 1, 8);
}

TEST_F(OcrRecognizerIpuTest, CreateNeedsTheModelDirectoryAndItsGraphs) {
  {
    std::unique_ptr<OcrRecognizerIpuZh> recognizer = OcrRecognizerIpu::Create<OcrRecognizerIpuZh>();
    ASSERT_NE(recognizer, nullptr);
    EXPECT_TRUE(recognizer->IsPrepared());
    EXPECT_EQ(recognizer->model_name(), "OcrRecognizerIpuZh");
    EXPECT_EQ(recognizer->config_path(), model_dir_ + "/text_recognizer_zh_pisa_oskel.cfg");
    EXPECT_EQ(recognizer->input_base_paths(), std::vector<std::string>{model_dir_});
    EXPECT_EQ(recognizer->execution_stage_list().size(), 2u);
  }
  unsetenv(OcrRecognizerIpu::kModelDirVariable);
  TakeLogLines(kLogError);
  EXPECT_EQ(OcrRecognizerIpu::Create<OcrRecognizerIpuLatin>(), nullptr);
  EXPECT_THAT(TakeLogLines(kLogError), ElementsAre("OCR_OPERATION_IPU_MODEL_DIR not defined"));
  setenv(OcrRecognizerIpu::kModelDirVariable, model_dir_.c_str(), 1);

  // From the saved graphs only. Without the LSTM's graph the recognizer is prepared from the CNN's
  // alone, and its run fails at creating the jobs, with everything given back; without any graph
  // it is not prepared.
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
  const std::string remove_lstm = "rm -rf '" + pcg_base_ + "/OcrRecognizerIpuZh1'";
  ASSERT_EQ(system(remove_lstm.c_str()), 0);
  {
    std::unique_ptr<OcrRecognizerIpuZh> recognizer = OcrRecognizerIpu::Create<OcrRecognizerIpuZh>();
    ASSERT_NE(recognizer, nullptr);
    Batch batch = MakeBatch(1, 3);
    std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
    TakeLogLines(kLogError);
    const UlxError status = recognizer->Run(batch.input->handle, batch.output->handle, 1, &context);
    EXPECT_NE(status, ULX_SUCCESS);
    EXPECT_THAT(TakeLogLines(kLogError),
                Contains("FAILED: CreateJobs()with error code: " + std::to_string(status)));
    EXPECT_NE(context, nullptr);
    ExpectIdle(*recognizer);
  }
  const std::string remove_all = "rm -rf '" + pcg_base_ + "'";
  ASSERT_EQ(system(remove_all.c_str()), 0);
  TakeLogLines(kLogError);
  EXPECT_EQ(OcrRecognizerIpu::Create<OcrRecognizerIpuZh>(), nullptr);
  EXPECT_THAT(TakeLogLines(kLogError), Contains("Failed to prepare OcrRecognizerIpu."));
}

// A step of `Run` that fails on the device logs its text and returns its status, after giving back
// what the run had taken: the next run is whole and the recognizer's destruction holds. The batch
// of 40 Latin lines has three CNN launches and two LSTM launches.
TEST_F(OcrRecognizerIpuTest, FailedStepsGiveEverythingBack) {
  struct Case {
    const char* name;
    unsigned long request;  // the device request that fails
    int nth;                // which of those from the start of the run
    OcrRecognizerStep step;
  };
  const Case cases[] = {
      {"loading the CNN job", kSetupLineBuffer, 1, OcrRecognizerStep::kSetRepeatingJobCnn},
      {"enqueueing the first CNN launch", kStartStp, 1, OcrRecognizerStep::kRunRepeatingJobAsyncCnn},
      {"enqueueing the second CNN launch, the first in flight", kSetupDmaChannel, 4,
       OcrRecognizerStep::kRunRepeatingJobAsyncCnn},
      {"waiting for the first CNN launch, the second in flight", kInterruptWait, 2,
       OcrRecognizerStep::kWaitRepeatingJobCnn},
      {"loading the LSTM job", kSetupLineBuffer, 3, OcrRecognizerStep::kSetRepeatingJobLstm},
      {"enqueueing the first LSTM launch", kStartStp, 2, OcrRecognizerStep::kRunRepeatingJobAsyncLstm},
      {"enqueueing the second LSTM launch, the first in flight", kSetupDmaChannel, 17,
       OcrRecognizerStep::kRunRepeatingJobAsyncLstm},
      {"waiting for the first LSTM launch, the second in flight", kInterruptWait, 6,
       OcrRecognizerStep::kWaitRepeatingJobLstm},
      {"waiting for the last LSTM launch", kInterruptWait, 7, OcrRecognizerStep::kWaitRepeatingJobLstm},
  };
  std::unique_ptr<OcrRecognizerIpuLatin> recognizer = OcrRecognizerIpu::Create<OcrRecognizerIpuLatin>();
  ASSERT_NE(recognizer, nullptr);
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch batch = MakeBatch(40, seed++);
    std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
    ASSERT_NE(context, nullptr);
    faults_->FailNth(c.request, c.nth, EIO);
    TakeLogLines(kLogError);
    const UlxError status = recognizer->Run(batch.input->handle, batch.output->handle, 40, &context);
    faults_->FailNth(0, 0, 0);
    EXPECT_NE(status, ULX_SUCCESS);
    EXPECT_THAT(TakeLogLines(kLogError), Contains(std::string("FAILED: ") + OcrRecognizerStepText(c.step) +
                                                  "with error code: " + std::to_string(status)));
    EXPECT_NE(context, nullptr);
    ExpectIdle(*recognizer);
    context.reset();
    RunAndCheck(recognizer.get(), 40, 3, 2, seed++);
  }
}

// What the recognizer relies on in the installed configuration stops the process with its text:
// the CNN reads complete sets of 16 lines in place, and the replicas read the CNN's output in
// halves.
TEST_F(OcrRecognizerIpuTest, ConfigurationInvariantsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::string parameter;    // every parameter of the configuration with this text
    std::string replacement;  // becomes this
    const char* death;
  };
  const Case cases[] = {
      {"a CNN input of other than 16 lines", "name: \"__INOUT0\" width: 32 height: 42 components: 16",
       "name: \"__INOUT0\" width: 32 height: 40 components: 16",
       "Check failed: InputSizeBytes\\(kCnnJobIndex, kCnnInputBufferName\\) == kLinesPerCnnLaunch \\* "
       "kRecognizerInputBytesPerLine "},
      {"replica inputs of other than half a CNN output", "width: 32 height: 28 components: 8",
       "width: 32 height: 14 components: 8", "Check failed: cnn_output_size == 2 \\* lstm_input_size "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = ocr_recognizer_testing::RecognizerTestConfig(
        "text_recognizer_ja_pisa_oskel", {"__INOUT0", "__INOUT10"}, {"__INOUT30", "__INOUT40"});
    for (size_t at = config.find(c.parameter); at != std::string::npos; at = config.find(c.parameter, at + 1)) {
      config.replace(at, c.parameter.size(), c.replacement);
    }
    std::ofstream(model_dir_ + "/" + OcrRecognizerIpuJa::ConfigFileName()) << config;
    EXPECT_DEATH(
        {
          std::unique_ptr<OcrRecognizerIpuJa> recognizer = OcrRecognizerIpu::Create<OcrRecognizerIpuJa>();
          if (recognizer == nullptr) _exit(3);
          Batch batch = MakeBatch(1, 1);
          std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
          recognizer->Run(batch.input->handle, batch.output->handle, 1, &context);
        },
        c.death);
  }
}

// A script class whose LSTM launch takes more lines than its replicas hold.
class OcrRecognizerIpuTooFewReplicas : public OcrRecognizerIpu {
 public:
  explicit OcrRecognizerIpuTooFewReplicas(const std::string& config_path) : OcrRecognizerIpu("Ja", config_path) {}
  static std::string ConfigFileName() { return OcrRecognizerIpuJa::ConfigFileName(); }
  int MaxLstmBatchesPerRun() const override { return 24; }
  int NumLstmReplicas() const override { return 2; }
  std::vector<std::string> LstmInputBufferNames() const override { return {"__INOUT0", "__INOUT10"}; }
  std::vector<std::string> LstmOutputBufferNames() const override { return {"__INOUT30", "__INOUT40"}; }
};

TEST_F(OcrRecognizerIpuTest, ALaunchBeyondTheReplicasStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::unique_ptr<OcrRecognizerIpuTooFewReplicas> recognizer =
            OcrRecognizerIpu::Create<OcrRecognizerIpuTooFewReplicas>();
        if (recognizer == nullptr) _exit(3);
        Batch batch = MakeBatch(17, 1);
        std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
        recognizer->Run(batch.input->handle, batch.output->handle, 17, &context);
      },
      "Check failed: num_replicas <= NumLstmReplicas\\(\\) ");
}

// The step texts and timers are the recognizer's log vocabulary, and the classes' script tables.
TEST(OcrRecognizerIpuTextsTest, StepTextsTimersAndScriptTables) {
  EXPECT_STREQ(OcrRecognizerStepText(OcrRecognizerStep::kSetLateParameterLstmIters),
               "SetLateParameter( kLstmJobIndex, \"__brenmoor_preload_buffer0\", &total_lstm_iters)");
  EXPECT_STREQ(OcrRecognizerStepText(OcrRecognizerStep::kCopyAndReformatOutputFinal),
               "CopyAndReformatOutput( final_batch_offset, batch_size, output, &lstm_output_buffer_desc_copy)");
  EXPECT_STREQ(OcrRecognizerStepText(OcrRecognizerStep::kCreateLstmOutputBuffer1),
               "UlxCreateDeviceBufferManaged( allocator_handle_, kLstmOutputBufferSizeBytes, "
               "kUlxDefaultDeviceBufferAlignment, kUlxDefaultDeviceBufferHeap, kBufferAllocationFlags, "
               "&lstm_output_buffers_[1])");
  EXPECT_STREQ(OcrRecognizerStepText(OcrRecognizerStep::kDeleteDefaultLstmInputData),
               "DeleteDefaultBufferData(kLstmJobIndex, LstmInputBufferNames()[i])");
  EXPECT_STREQ(OcrRecognizerTimerOf(OcrRecognizerTimer::kRun).name, "OcrRecognizerIpu::Run");
  EXPECT_EQ(OcrRecognizerTimerOf(OcrRecognizerTimer::kRun).threshold_seconds, 0);
  EXPECT_STREQ(OcrRecognizerTimerOf(OcrRecognizerTimer::kCreateJobs).name, "OcrRecognizerIpu::CreateJobs");
  EXPECT_EQ(OcrRecognizerTimerOf(OcrRecognizerTimer::kDeleteJobs).threshold_seconds, 0.001);
  EXPECT_EQ(OcrRecognizerIpuLatin::ConfigFileName(), "text_recognizer_latin_pisa_oskel.cfg");
  EXPECT_EQ(OcrRecognizerIpuJa::ConfigFileName(), "text_recognizer_ja_pisa_oskel.cfg");
  EXPECT_EQ(OcrRecognizerIpuZh::ConfigFileName(), "text_recognizer_zh_pisa_oskel.cfg");
}

}  // namespace
}  // namespace tessarel_nn
