// The model executor on the simulated IPU behind the real host API: the IPU context it acquires and
// lends, and a two-stage model (a scale, then an add, on 16-bit images, the scaled image passed
// between the launches) prepared, saved as precompiled graphs, preloaded and run.
#include "ipu/host_api/tester/api_executor.h"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/tester/api_frontend.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "ipu/host_api/tester/path_helpers.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/ipu/stencil_execution.h"

namespace {

using ::host_api_testing::kLogError;
using ::host_api_testing::TakeLogLines;
using ::testing::Contains;
using ::testing::HasSubstr;

// Verbose lines of levels 1 and 2 are written at the log's DEBUG and VERBOSE priorities.
constexpr int kLogVerbose1 = 3;
constexpr int kLogVerbose2 = 2;

constexpr char kServerNode[] = "/dev/oskelcomm-server";
constexpr unsigned long kStartStp = 0x40047014;

// The link's server node as the seam shows it: present, never opened here.
class LinkServerNode : public platform::SimulatedDevice {
 public:
  std::unique_ptr<platform::DeviceFile> Open(int) override { return nullptr; }
};

class ObtainContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    platform::InstallSimulatedIonIfAbsent();
    ipu_ = std::make_shared<platform::SimulatedIpu>();
    platform::RegisterDevice("/dev/tessarel", ipu_);
  }
  void TearDown() override { platform::UnregisterDevice("/dev/tessarel"); }

  std::shared_ptr<platform::SimulatedIpu> ipu_;
};

TEST_F(ObtainContextTest, TakesTheFreeIpuAndGivesItBackWhenDestroyed) {
  std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
  ASSERT_NE(context, nullptr);
  ASSERT_NE(context->device(), nullptr);
  // The whole IPU is held: a second holder cannot have any of it.
  UlxDeviceDescription all = {};
  all.resource_description_mode = ULX_ALL_RESOURCES_DESCRIPTION;
  UlxDevice* other = nullptr;
  EXPECT_NE(UlxGetDeviceWithOptionsBlocking(&all, 0, nullptr, 1'000'000, &other), ULX_SUCCESS);
  EXPECT_EQ(other, nullptr);

  context.reset();
  context = ApiExecutor::ObtainContext();
  EXPECT_NE(context, nullptr) << "the destroyed context released the IPU";
}

TEST_F(ObtainContextTest, GivesNoneWhileAnotherHolderKeepsTheIpu) {
  UlxDeviceDescription all = {};
  all.resource_description_mode = ULX_ALL_RESOURCES_DESCRIPTION;
  UlxDevice* holder = nullptr;
  ASSERT_EQ(UlxGetDeviceWithOptionsBlocking(&all, 0, nullptr, 1'000'000'000, &holder), ULX_SUCCESS);
  base_testing::TakeAndroidLog();

  const absl::Time start = absl::Now();
  EXPECT_EQ(ApiExecutor::ObtainContext(), nullptr);
  EXPECT_GE(absl::Now() - start, absl::Nanoseconds(ApiExecutor::kObtainContextTimeoutNs));
  EXPECT_THAT(TakeLogLines(kLogError),
              Contains("Failed to UlxGetDevice after 2 seconds. Returning nullptr."));

  EXPECT_EQ(UlxDeleteDevice(holder), ULX_SUCCESS);
  EXPECT_NE(ApiExecutor::ObtainContext(), nullptr);
}

// A model of one configuration file: the test's executor.
class FileModel : public ApiExecutor {
 public:
  FileModel(const std::string& name, const std::string& cfg, const std::string& folder) : ApiExecutor(name) {
    config_ = ParseFrontendConfig(cfg);
    set_input_base_paths({folder});
    set_output_base_path(folder + "/out");
  }
  UlxError PrepareModelBuffers(const proto::FrontendConfig& config) override {
    ++prepare_model_buffers_calls;
    EXPECT_EQ(&config, config_.get());
    return ULX_SUCCESS;
  }
  const proto::FrontendConfig* GetFrontendConfig() override { return config_.get(); }

  int prepare_model_buffers_calls = 0;

 private:
  std::unique_ptr<proto::FrontendConfig> config_;
};

// A 64 x 32 image of 16-bit pixels, as the host sees a device buffer.
std::vector<uint16_t> ReadImage(UlxDeviceBufferHandle buffer) {
  void* address = nullptr;
  EXPECT_EQ(UlxLockDeviceBuffer(buffer, &address), ULX_SUCCESS);
  std::vector<uint16_t> pixels(64 * 32);
  std::memcpy(pixels.data(), address, pixels.size() * 2);
  EXPECT_EQ(UlxUnlockDeviceBuffer(buffer), ULX_SUCCESS);
  return pixels;
}

std::string Kernels(const std::string& name, const std::string& in, const std::string& constant,
                    const std::string& out, const std::string& op) {
  return "[" + name + "]\n!visa\n.buffer " + in +
         " IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n.buffer " + out +
         " OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n.buffer " + constant +
         " CONST[2].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] 0 1 16\n"
         "input.b16 t1 <- " + in + ", x, 1, 0, 1, y, 1, 0, 1, 0;\nldc.b16 st1 <- " + constant + ", 0;\n" + op +
         ".b16 t2 <- t1, st1;\noutput.b16 " + out + ", x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\nterminate.b16;\n";
}

// The two-stage model "Scaler": stage 0 multiplies __in by the constant __k into __mid, stage 1 adds
// the constant __c to __mid into __out; __mid is one device buffer of both stages.
class ApiExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    platform::InstallSimulatedIonIfAbsent();
    if (platform::FindDevice(kServerNode) == nullptr) {
      platform::RegisterDevice(kServerNode, std::make_shared<LinkServerNode>());
    }
    FLAGS_hwcfg = "";
    FLAGS_trace_dir = "";
    base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, false);
    ipu_ = std::make_shared<platform::SimulatedIpu>();
    if (getenv("NO_EXEC") == nullptr) ASSERT_TRUE(platform::EnableStencilExecution(*ipu_));
    platform::RegisterDevice("/dev/tessarel", ipu_);
    char folder[] = "/tmp/api-executor-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    pcg_base_ = folder_ + "/pcgs";
    setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", pcg_base_.c_str(), 1);
    std::ofstream(folder_ + "/scale.visa") << Kernels("scale", "__in", "__k", "__mid", "mul");
    std::ofstream(folder_ + "/add.visa") << Kernels("add", "__mid", "__c", "__out", "add");
    std::ofstream(folder_ + "/model.cfg") << R"(
      test {
        name: "scale"
        pipeline {
          isa_filename: "scale.visa"
          input_parameter { name: "__in" width: 64 height: 32 }
          input_parameter { name: "__k" width: 1 height: 1 }
          output_parameter { name: "__mid" width: 64 height: 32 connect_between_launches: true }
        }
        input_set {
          input { name: "__in" pattern: XYZ }
          input { name: "__k" value: 3 }
          golden { name: "__mid" filename: "mid.tmp" }
        }
      }
      test {
        name: "add"
        pipeline {
          isa_filename: "add.visa"
          input_parameter { name: "__mid" width: 64 height: 32 connect_between_launches: true }
          input_parameter { name: "__c" width: 1 height: 1 }
          output_parameter { name: "__out" width: 64 height: 32 }
        }
        input_set {
          input { name: "__mid" filename: "mid.tmp" }
          input { name: "__c" value: 5 }
          golden { name: "__out" filename: "out.tmp" }
        }
      })";
    base_testing::TakeAndroidLog();
  }
  void TearDown() override {
    // Prepare raised this thread to real-time round robin: the thread goes back to normal.
    sched_param normal = {};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
    base_logging::FLAGS_v = 0;
    unsetenv("ML_IPU_PRECOMPILED_GRAPH_PATH");
    platform::UnregisterDevice("/dev/tessarel");
    const std::string remove = "rm -rf '" + folder_ + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
  }

  std::unique_ptr<FileModel> Model(const std::string& name = "Scaler") {
    return std::make_unique<FileModel>(name, folder_ + "/model.cfg", folder_);
  }
  // Prepares a model, lends it the IPU and creates its jobs.
  std::unique_ptr<FileModel> RunnableModel() {
    auto model = Model();
    EXPECT_EQ(model->Prepare(), ULX_SUCCESS);
    std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
    EXPECT_NE(context, nullptr);
    model->SetResources(std::move(context));
    EXPECT_EQ(model->CreateJobs(), ULX_SUCCESS);
    EXPECT_EQ(model->FinalizeBuffers(), ULX_SUCCESS);
    return model;
  }
  static UlxDeviceBufferHandle Buffer(FileModel* model, int stage, const std::string& name) {
    ApiExecutionStage& s = model->execution_stage_list().at(stage);
    auto in = s.input_parameters.find(name);
    return in != s.input_parameters.end() ? in->second.device_buffer_ : s.output_parameters.at(name).device_buffer_;
  }
  // Runs both stages with the constants k and c and checks out = in * k + c pixel by pixel.
  void RunAndCheck(FileModel* model, int16_t k, int16_t c) {
    ASSERT_EQ(model->SetLateParameter(0, "__k", &k), ULX_SUCCESS);
    ASSERT_EQ(model->SetLateParameter(1, "__c", &c), ULX_SUCCESS);
    ASSERT_EQ(model->RunJobSync(0), ULX_SUCCESS);
    ASSERT_EQ(model->RunJobSync(1), ULX_SUCCESS);
    const std::vector<uint16_t> in = ReadImage(Buffer(model, 0, "__in"));
    const std::vector<uint16_t> out = ReadImage(Buffer(model, 1, "__out"));
    int wrong = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      const uint16_t expected = static_cast<uint16_t>(in[i] * k + c);
      if (out[i] != expected && wrong++ < 5) ADD_FAILURE() << "pixel " << i << ": " << out[i] << " vs " << expected;
    }
    EXPECT_EQ(wrong, 0);
  }
  void Release(FileModel* model) {
    EXPECT_EQ(model->DeleteJobs(), ULX_SUCCESS);
    model->ReleaseResources();
  }
  // The names in a folder, sorted.
  static std::vector<std::string> List(const std::string& folder) {
    std::vector<std::string> names;
    const std::string command = "ls -1 '" + folder + "' 2>/dev/null > /tmp/api-executor-list.txt";
    if (system(command.c_str()) != 0) return names;
    std::ifstream list("/tmp/api-executor-list.txt");
    for (std::string line; std::getline(list, line);) names.push_back(line);
    return names;
  }

  std::shared_ptr<platform::SimulatedIpu> ipu_;
  std::string folder_;
  std::string pcg_base_;
};

TEST(ApiExecutorPathTest, BaseFolderFromTheEnvironmentWithATrailingSlash) {
  struct Row {
    const char* value;  // null: not set
    std::string expected;
  };
  const Row rows[] = {
      {"/data/pcg", "/data/pcg/"},
      {"/data/pcg/", "/data/pcg/"},
      {nullptr, "/tmp/ApiExecutorPCGs/"},
  };
  for (const Row& row : rows) {
    if (row.value != nullptr) {
      setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", row.value, 1);
    } else {
      unsetenv("ML_IPU_PRECOMPILED_GRAPH_PATH");
    }
    struct Bare : ApiExecutor {
      Bare() : ApiExecutor("M") {}
      UlxError PrepareModelBuffers(const proto::FrontendConfig&) override { return ULX_SUCCESS; }
      const proto::FrontendConfig* GetFrontendConfig() override { return nullptr; }
    } executor;
    EXPECT_EQ(executor.pcg_base_path(), row.expected) << (row.value ? row.value : "unset");
    EXPECT_FALSE(executor.IsPrepared());
  }
  unsetenv("ML_IPU_PRECOMPILED_GRAPH_PATH");
}

TEST_F(ApiExecutorTest, PreparesOnceSavesEachStageAndRunsTheChainedStages) {
  auto model = Model();
  ASSERT_EQ(model->Prepare(), ULX_SUCCESS);
  EXPECT_EQ(model->prepare_model_buffers_calls, 1);
  ASSERT_EQ(model->execution_stage_list().size(), 2u);
  EXPECT_TRUE(model->IsPrepared());
  EXPECT_EQ(&model->LastExecutionStage(), &model->execution_stage_list().at(1));
  // Nothing of the device stays: no device, compiled graph or graph.
  EXPECT_EQ(model->device(), nullptr);
  EXPECT_EQ(model->graph(), nullptr);
  for (ApiExecutionStage& stage : model->execution_stage_list()) EXPECT_EQ(stage.compiled_graph, nullptr);
  // The saving loop leaves the current index at 0.
  EXPECT_EQ(model->current_stage_index(), 0);
  // One device buffer serves both stages for __mid.
  EXPECT_EQ(Buffer(model.get(), 0, "__mid"), Buffer(model.get(), 1, "__mid"));
  EXPECT_NE(model->precompiled_graphs(), nullptr);

  // The folder layout: <base>/Scaler0/Scaler.pcg, <base>/Scaler1/Scaler.pcg, binaries in bpisa_dir.
  EXPECT_EQ(List(pcg_base_), (std::vector<std::string>{"Scaler0", "Scaler1", "bpisa_dir"}));
  EXPECT_EQ(List(pcg_base_ + "/Scaler0"), std::vector<std::string>{"Scaler.pcg"});
  EXPECT_EQ(List(pcg_base_ + "/Scaler1"), std::vector<std::string>{"Scaler.pcg"});
  EXPECT_EQ(List(pcg_base_ + "/bpisa_dir").size(), 2u);
  struct stat info = {};
  ASSERT_EQ(stat((pcg_base_ + "/Scaler0").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // Prepare raised the thread to real-time round robin where the process may.
  int policy = 0;
  sched_param priority = {};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &priority), 0);
  if (geteuid() == 0) EXPECT_EQ(policy, SCHED_RR);

  // A second Prepare does nothing, logs nothing.
  base_logging::FLAGS_v = 2;
  base_testing::TakeAndroidLog();
  EXPECT_EQ(model->Prepare(), ULX_SUCCESS);
  for (const auto& entry : base_testing::TakeAndroidLog()) EXPECT_EQ(entry.text.find("api_executor.cc"), std::string::npos) << entry.text;
  EXPECT_EQ(model->prepare_model_buffers_calls, 1);

  std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
  ASSERT_NE(context, nullptr);
  UlxDevice* device = context->device();
  EXPECT_EQ(model->SetResources(std::move(context)), ULX_SUCCESS);
  EXPECT_EQ(model->device(), device);
  ASSERT_EQ(model->CreateJobs(), ULX_SUCCESS);
  const std::vector<std::string> info_lines = TakeLogLines(kLogVerbose1, "api_executor.cc");
  EXPECT_THAT(info_lines, Contains("CALLING UlxCreateJob(execution_stage_list_.at(i).compiled_graph, "
                                   "&execution_stage_list_.at(i).job)"));
  EXPECT_THAT(info_lines, Contains("COMPLETED SetupForFinalizeBuffers()"));
  UlxJob* first_job = model->execution_stage_list().at(0).job;
  ASSERT_NE(first_job, nullptr);
  // A second CreateJobs: the message, no second set.
  EXPECT_EQ(model->CreateJobs(), ULX_SUCCESS);
  EXPECT_THAT(TakeLogLines(kLogVerbose2, "api_executor.cc"),
              Contains("ApiExecutor::Prepare was called while already prepared. This is a no-op."));
  EXPECT_EQ(model->execution_stage_list().at(0).job, first_job);
  // Records: inputs with a device buffer and outputs; the constants are parameters.
  EXPECT_EQ(model->execution_stage_list().at(0).finalize_buffer_infos.size(), 2u);
  EXPECT_EQ(model->execution_stage_list().at(0).finalize_buffer_info_by_name.count("__k"), 0u);
  EXPECT_EQ(model->execution_stage_list().at(1).finalize_buffer_info_by_name.at("__out")->buffer_config.buffer,
            Buffer(model.get(), 1, "__out"));
  base_logging::FLAGS_v = 0;

  ASSERT_EQ(model->FinalizeBuffers(), ULX_SUCCESS);
  RunAndCheck(model.get(), 3, 5);
  // Late parameters per job, seen by the programs of the next run.
  RunAndCheck(model.get(), 7, -2);

  // The context goes back and serves a second use of the model.
  Release(model.get());
  EXPECT_EQ(model->device(), nullptr);
  EXPECT_FALSE(model->jobs_created());
  for (ApiExecutionStage& stage : model->execution_stage_list()) {
    EXPECT_EQ(stage.job, nullptr);
    EXPECT_TRUE(stage.finalize_buffer_infos.empty());
  }
  context = ApiExecutor::ObtainContext();
  ASSERT_NE(context, nullptr);
  model->SetResources(std::move(context));
  ASSERT_EQ(model->CreateJobs(), ULX_SUCCESS);
  ASSERT_EQ(model->FinalizeBuffers(), ULX_SUCCESS);
  RunAndCheck(model.get(), 2, 1);
  Release(model.get());
}

TEST_F(ApiExecutorTest, ASecondProcessPreparesFromTheSavedGraphsWithoutCompiling) {
  {
    auto model = Model();
    ASSERT_EQ(model->Prepare(), ULX_SUCCESS);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
        // No program text: a compile would stop the process.
        unlink((folder_ + "/scale.visa").c_str());
        unlink((folder_ + "/add.visa").c_str());
        auto model = RunnableModel();
        RunAndCheck(model.get(), 3, 5);
        bool compiled = false;
        for (const auto& entry : base_testing::TakeAndroidLog()) {
          compiled = compiled || entry.text.find("Loading ISA file") != std::string::npos;
        }
        Release(model.get());
        _exit(::testing::Test::HasFailure() || compiled ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ApiExecutorTest, FinalizeRecordsMoveTheDataBetweenLaunches) {
  auto model = RunnableModel();
  RunAndCheck(model.get(), 1, 0);
  // Stage 1 reads from __in's device buffer now and writes into __mid's.
  ApiExecutionStage& add = model->execution_stage_list().at(1);
  add.finalize_buffer_info_by_name.at("__mid")->buffer_config.buffer = Buffer(model.get(), 0, "__in");
  add.finalize_buffer_info_by_name.at("__out")->buffer_config.buffer = Buffer(model.get(), 0, "__mid");
  ASSERT_EQ(model->FinalizeBuffers(), ULX_SUCCESS);
  const std::vector<uint16_t> in = ReadImage(Buffer(model.get(), 0, "__in"));
  const std::vector<uint16_t> out_before = ReadImage(Buffer(model.get(), 1, "__out"));
  const int16_t c = 9;
  ASSERT_EQ(model->SetLateParameter(1, "__c", &c), ULX_SUCCESS);
  ASSERT_EQ(model->RunJobSync(1), ULX_SUCCESS);
  const std::vector<uint16_t> mid = ReadImage(Buffer(model.get(), 0, "__mid"));
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(mid[i], static_cast<uint16_t>(in[i] + 9)) << i;
  EXPECT_EQ(ReadImage(Buffer(model.get(), 1, "__out")), out_before);
  Release(model.get());
}

TEST_F(ApiExecutorTest, RepeatingJobsOnTheJobQueue) {
  auto model = RunnableModel();
  ASSERT_TRUE(model->asynchronous());
  const int16_t k = 4, c = 0;
  ASSERT_EQ(model->SetLateParameter(0, "__k", &k), ULX_SUCCESS);
  ASSERT_EQ(model->SetLateParameter(1, "__c", &c), ULX_SUCCESS);
  // Refusals answer 1 and change nothing.
  EXPECT_EQ(model->RunRepeatingJobAsync(0), ULX_FAILURE);
  EXPECT_EQ(model->WaitRepeatingJob(0), ULX_FAILURE);
  EXPECT_EQ(model->ClearRepeatingJob(), ULX_FAILURE);
  ASSERT_EQ(model->SetRepeatingJob(0), ULX_SUCCESS);
  EXPECT_EQ(model->SetRepeatingJob(1), ULX_FAILURE);
  EXPECT_EQ(model->WaitRepeatingJob(0), ULX_FAILURE);
  EXPECT_EQ(model->RunRepeatingJobAsync(1), ULX_FAILURE);
  // Two launches outstanding, a third refused, waits in order.
  ASSERT_EQ(model->RunRepeatingJobAsync(0), ULX_SUCCESS);
  ASSERT_EQ(model->RunRepeatingJobAsync(0), ULX_SUCCESS);
  EXPECT_EQ(model->repeating_job_state().jobs_in_flight, 2);
  EXPECT_EQ(model->RunRepeatingJobAsync(0), ULX_FAILURE);
  EXPECT_EQ(model->ClearRepeatingJob(), ULX_FAILURE);
  EXPECT_TRUE(model->repeating_job_state().set);
  EXPECT_EQ(model->WaitRepeatingJob(1), ULX_FAILURE);
  ASSERT_EQ(model->WaitRepeatingJob(0), ULX_SUCCESS);
  EXPECT_EQ(model->repeating_job_state().jobs_in_flight, 1);
  ASSERT_EQ(model->WaitRepeatingJob(0), ULX_SUCCESS);
  EXPECT_EQ(model->WaitRepeatingJob(0), ULX_FAILURE);
  ASSERT_EQ(model->ClearRepeatingJob(), ULX_SUCCESS);
  EXPECT_FALSE(model->repeating_job_state().set);
  // The launches computed __mid = __in * 4.
  const std::vector<uint16_t> in = ReadImage(Buffer(model.get(), 0, "__in"));
  const std::vector<uint16_t> mid = ReadImage(Buffer(model.get(), 0, "__mid"));
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(mid[i], static_cast<uint16_t>(in[i] * 4)) << i;
  Release(model.get());
}

TEST_F(ApiExecutorTest, WithoutTheServerNodeRepeatingJobsRunInTheLaunchCall) {
  // The node test is made once per process: a fresh process without the node.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::UnregisterDevice(kServerNode);
        auto model = RunnableModel();
        bool ok = !model->asynchronous();
        const int16_t k = 2;
        const int16_t c = 1;
        ok = ok && model->SetLateParameter(0, "__k", &k) == ULX_SUCCESS;
        ok = ok && model->SetLateParameter(1, "__c", &c) == ULX_SUCCESS;
        ok = ok && model->SetRepeatingJob(1) == ULX_SUCCESS;
        base_logging::FLAGS_v = 1;
        base_testing::TakeAndroidLog();
        ok = ok && model->RunRepeatingJobAsync(1) == ULX_SUCCESS;
        // The launch ran to completion inside the call.
        const std::vector<std::string> lines = TakeLogLines(kLogVerbose1, "api_executor.cc");
        ok = ok && lines.size() == 4 && lines[0] == "CALLING RunJobSync(job_index)" &&
             lines[3] == "COMPLETED RunJobSync(job_index)";
        ok = ok && model->RunRepeatingJobAsync(1) == ULX_SUCCESS;
        ok = ok && model->RunRepeatingJobAsync(1) == ULX_SUCCESS;
        ok = ok && model->repeating_job_state().jobs_in_flight == 3;
        ok = ok && model->ClearRepeatingJob() == ULX_FAILURE;
        for (int i = 0; i < 3; ++i) ok = ok && model->WaitRepeatingJob(1) == ULX_SUCCESS;
        ok = ok && model->WaitRepeatingJob(1) == ULX_FAILURE;
        ok = ok && model->ClearRepeatingJob() == ULX_SUCCESS;
        Release(model.get());
        _exit(ok && !::testing::Test::HasFailure() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ApiExecutorTest, HostApiFailuresAreLoggedAndReturned) {
  auto model = RunnableModel();
  const int16_t k = 1, c = 0;
  ASSERT_EQ(model->SetLateParameter(0, "__k", &k), ULX_SUCCESS);
  ASSERT_EQ(model->SetLateParameter(1, "__c", &c), ULX_SUCCESS);
  TakeLogLines(kLogError);
  ipu_->FailNextRequests(kStartStp, EIO);
  const UlxError status = model->RunJobSync(1);
  EXPECT_NE(status, ULX_SUCCESS);
  EXPECT_THAT(TakeLogLines(kLogError, "api_executor.cc"),
              Contains("FAILED: UlxExecuteJob(execution_stage_list_.at(job_index).job)with error code: " +
                       std::to_string(status)));
  // On the job queue.
  ASSERT_EQ(model->SetRepeatingJob(0), ULX_SUCCESS);
  ipu_->FailNextRequests(kStartStp, EIO);
  const UlxError enqueued = model->RunRepeatingJobAsync(0);
  EXPECT_NE(enqueued, ULX_SUCCESS);
  EXPECT_EQ(model->repeating_job_state().jobs_in_flight, 0);
  EXPECT_THAT(TakeLogLines(kLogError, "api_executor.cc"),
              Contains("FAILED: UlxEnqueueJob(execution_stage_list_.at(job_index).job)with error code: " +
                       std::to_string(enqueued)));
  ASSERT_EQ(model->ClearRepeatingJob(), ULX_SUCCESS);
  // A late parameter of the wrong size.
  const UlxError late = model->SetLateParameter(0, "__in", &k);
  EXPECT_NE(late, ULX_SUCCESS);
  EXPECT_THAT(TakeLogLines(kLogError, "api_executor.cc"),
              Contains("FAILED: UlxSetLateParameters(stage.job, &ps, 1)with error code: " + std::to_string(late)));
  Release(model.get());
}

TEST_F(ApiExecutorTest, PreloadFailuresAreAnswered) {
  // The graphs were never saved: the preload finds none, and creating the compiled graphs fails.
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
  auto model = Model();
  TakeLogLines(kLogError);
  EXPECT_EQ(model->Prepare(), ULX_FAILURE);
  EXPECT_THAT(TakeLogLines(kLogError, "api_executor.cc"),
              Contains("FAILED: UlxPreloadPrecompiledGraphs(pcg_base_path_.c_str(), pcg_file_name.c_str(), "
                       "bpisa_dir.c_str(), &precompiled_graphs_)with error code: 1"));
}

TEST_F(ApiExecutorTest, ABrokenSavedGraphIsALoadFailure) {
  {
    auto model = Model();
    ASSERT_EQ(model->Prepare(), ULX_SUCCESS);
  }
  // Truncated stage 1.
  const std::string pcg = pcg_base_ + "/Scaler1/Scaler.pcg";
  ASSERT_EQ(truncate(pcg.c_str(), 10), 0);
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
  auto model = Model();
  ASSERT_EQ(model->Prepare(), ULX_SUCCESS);
  model->SetResources(ApiExecutor::ObtainContext());
  TakeLogLines(kLogError);
  const UlxError status = model->CreateJobs();
  EXPECT_NE(status, ULX_SUCCESS);
  EXPECT_THAT(TakeLogLines(kLogError, "api_executor.cc"),
              Contains(HasSubstr("FAILED: UlxCreateCompiledGraph( precompiled_graphs_, absl::StrCat(model_name_, "
                                 "i).c_str(), nodes.data(), node_names.data(), nodes.size(), &cgi, "
                                 "&execution_stage.compiled_graph)with error code: ")));
  EXPECT_FALSE(model->jobs_created());
  Release(model.get());
}

TEST_F(ApiExecutorTest, RefusesPrecompiledGraphsOthersCanWrite) {
  {
    auto model = Model();
    ASSERT_EQ(model->Prepare(), ULX_SUCCESS);
  }
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
  const std::string paths[] = {pcg_base_, pcg_base_ + "/Scaler0", pcg_base_ + "/Scaler1/Scaler.pcg",
                               pcg_base_ + "/bpisa_dir", pcg_base_ + "/bpisa_dir/" + List(pcg_base_ + "/bpisa_dir")[0]};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    struct stat info = {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    for (mode_t extra : {mode_t{S_IWOTH}, mode_t{S_IWGRP}}) {
      ASSERT_EQ(chmod(path.c_str(), (info.st_mode & 07777) | extra), 0);
      auto model = Model();
      TakeLogLines(kLogError);
      EXPECT_EQ(model->Prepare(), ULX_FAILURE);
      EXPECT_THAT(TakeLogLines(kLogError, "api_executor.cc"),
                  Contains(HasSubstr("Refusing precompiled graphs at " + path + ": writable by other users")));
      EXPECT_EQ(model->precompiled_graphs(), nullptr);
    }
    ASSERT_EQ(chmod(path.c_str(), info.st_mode & 07777), 0);
  }
  // Another user's file.
  const std::string pcg = pcg_base_ + "/Scaler0/Scaler.pcg";
  ASSERT_EQ(chown(pcg.c_str(), 4242, 4242), 0);
  auto model = Model();
  TakeLogLines(kLogError);
  EXPECT_EQ(model->Prepare(), ULX_FAILURE);
  EXPECT_THAT(TakeLogLines(kLogError, "api_executor.cc"),
              Contains(HasSubstr("Refusing precompiled graphs at " + pcg + ": owned by user 4242")));
  ASSERT_EQ(chown(pcg.c_str(), geteuid(), getegid()), 0);
  auto trusted = Model();
  EXPECT_EQ(trusted->Prepare(), ULX_SUCCESS);
}

TEST_F(ApiExecutorTest, MisuseStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto model = Model();
  EXPECT_DEATH(model->SetResources(nullptr), "Check failed: context SetResources was called with a nullptr");
  EXPECT_DEATH(model->ReleaseResources(),
               "Check failed: device\\(\\) ReleaseResources should not be called while no device is owned.");
  EXPECT_DEATH(model->CreateJobs(),
               "Check failed: IsPrepared\\(\\) Prepare needs to be called before Run can be called");
  ASSERT_EQ(model->Prepare(), ULX_SUCCESS);
  EXPECT_DEATH(model->CreateJobs(),
               "Check failed: device\\(\\) CreateJobs was called before ObtainContext was called.");
  std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
  ASSERT_NE(context, nullptr);
  model->SetResources(std::move(context));
  EXPECT_DEATH(model->SetResources(nullptr),
               "Check failed: !device\\(\\) SetResources should not be called while another device is owned.");
  EXPECT_DEATH(model->RunJobSync(2), "Check failed: index >= 0");
  EXPECT_DEATH(model->SetLateParameter(0, "__nothing", nullptr), "Check failed: entry != stage.input_parameters.end");
  model->ReleaseResources();
}

TEST_F(ApiExecutorTest, ConfigurationErrorsStopPrepare) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Empty : ApiExecutor {
    Empty() : ApiExecutor("E") {}
    UlxError PrepareModelBuffers(const proto::FrontendConfig&) override { return ULX_SUCCESS; }
    const proto::FrontendConfig* GetFrontendConfig() override { return nullptr; }
  };
  EXPECT_DEATH(Empty().Prepare(), "Unable to obtain the Job's FrontendConfig proto description.");
  std::string cfg;
  {
    std::ifstream file(folder_ + "/model.cfg");
    cfg.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  const std::string two_sets = cfg.substr(0, cfg.find("golden { name: \"__mid\"")) + "}\n input_set {" +
                               cfg.substr(cfg.find("golden { name: \"__mid\""));
  std::ofstream(folder_ + "/model.cfg") << two_sets;
  EXPECT_DEATH(Model()->Prepare(), "test_config.input_set_size\\(\\) == 1.*Only single inputs per launch are supported.");
  // Every input must be named in the input set.
  std::string missing = cfg;
  const std::string c_input = "input { name: \"__c\" value: 5 }";
  missing.replace(missing.find(c_input), c_input.size(), "");
  std::ofstream(folder_ + "/model.cfg") << missing;
  EXPECT_DEATH(Model()->Prepare(), "No Input input_file found for buffer name: __c");
}

}  // namespace
