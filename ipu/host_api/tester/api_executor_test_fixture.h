// Test support of the model executor's tests: the two-stage model "Scaler" on the simulated IPU (with
// program execution) behind the real host API, its configuration and programs in a folder under /tmp,
// and its precompiled graphs in a folder of that folder.
#ifndef IPU_HOST_API_TESTER_API_EXECUTOR_TEST_FIXTURE_H_
#define IPU_HOST_API_TESTER_API_EXECUTOR_TEST_FIXTURE_H_

#include "ipu/host_api/tester/api_executor.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "ipu/host_api/tester/link_server_node.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "ipu/host_api/pixel_test_util.h"
#include "ipu/host_api/tester/path_helpers.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/ipu/stencil_execution.h"

#include "platform/temp_folder.h"
namespace api_executor_testing {

using ::host_api_testing::kLogError;
using ::host_api_testing::TakeLogLines;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Verbose lines of levels 1 and 2 are written at the log's DEBUG and VERBOSE priorities.
constexpr int kLogVerbose1 = 3;
constexpr int kLogVerbose2 = 2;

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
inline std::vector<uint16_t> ReadImage(UlxDeviceBufferHandle buffer) {
  void* address = nullptr;
  EXPECT_EQ(UlxLockDeviceBuffer(buffer, &address), ULX_SUCCESS);
  std::vector<uint16_t> pixels(64 * 32);
  std::memcpy(pixels.data(), address, pixels.size() * 2);
  EXPECT_EQ(UlxUnlockDeviceBuffer(buffer), ULX_SUCCESS);
  return pixels;
}

// A pointwise kernel that reads `in`, applies `op` ("<opcode> t2 <- t1, <value>") and writes `out`.
inline std::string Pointwise(const std::string& name, const std::string& in, const std::string& out, const std::string& op) {
  return host_api_testing::PointwiseKernel(name, in, out, op + ";\n", "t2", "");
}

// What a model executor's test starts from: the log captured, simulated ION, the link's server node
// present (launches go through the job queue), the host API's flags at their test values, and a new
// simulated IPU executing its programs (null when stencil execution cannot be enabled); the caller
// registers it, or a node wrapping it, as "/dev/tessarel".
inline std::shared_ptr<platform::SimulatedIpu> StartExecutorDevice() {
  base_testing::InstallAndroidLogCapture();
  platform::InstallSimulatedIonIfAbsent();
  if (platform::FindDevice(kServerNode) == nullptr) {
    platform::RegisterDevice(kServerNode, std::make_shared<LinkServerNode>());
  }
  FLAGS_hwcfg = "";
  FLAGS_trace_dir = "";
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, false);
  auto ipu = std::make_shared<platform::SimulatedIpu>();
  if (!platform::EnableStencilExecution(*ipu)) return nullptr;
  return ipu;
}

// The two-stage model "Scaler": stage 0 multiplies __in by 3 into __mid, stage 1 adds 5 to __mid into
// __out; __mid is one device buffer of both stages.
class ApiExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ipu_ = StartExecutorDevice();
    ASSERT_NE(ipu_, nullptr);
    platform::RegisterDevice("/dev/tessarel", ipu_);
    std::string folder_path = platform_testing::TempPath("api-executor-XXXXXX");
    char* folder = folder_path.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    pcg_base_ = folder_ + "/pcgs";
    setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", pcg_base_.c_str(), 1);
    std::ofstream(folder_ + "/scale.visa") << Pointwise("scale", "__in", "__mid", "mul.b16 t2 <- t1, 3");
    std::ofstream(folder_ + "/add.visa") << Pointwise("add", "__mid", "__out", "add.b16 t2 <- t1, 5");
    std::ofstream(folder_ + "/model.cfg") << R"(
      test {
        name: "scale"
        pipeline {
          isa_filename: "scale.visa"
          input_parameter { name: "__in" width: 64 height: 32 }
          output_parameter { name: "__mid" width: 64 height: 32 connect_between_launches: true }
        }
        input_set {
          input { name: "__in" pattern: XYZ }
          golden { name: "__mid" filename: "mid.tmp" }
        }
      }
      test {
        name: "add"
        pipeline {
          isa_filename: "add.visa"
          input_parameter { name: "__mid" width: 64 height: 32 connect_between_launches: true }
          output_parameter { name: "__out" width: 64 height: 32 }
        }
        input_set {
          input { name: "__mid" filename: "mid.tmp" }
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
  // In a child process: models prepare from the saved graphs, and the programs' texts are gone (a
  // compile would stop the process).
  void UsePregeneratedGraphsOnly() {
    base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
    unlink((folder_ + "/scale.visa").c_str());
    unlink((folder_ + "/add.visa").c_str());
  }
  // Whether a program text was loaded (compiled) since the log was last taken.
  static bool LoggedAProgramLoad() {
    bool compiled = false;
    for (const auto& entry : base_testing::TakeAndroidLog()) {
      compiled = compiled || entry.text.find("Loading ISA file") != std::string::npos;
    }
    return compiled;
  }
  static UlxDeviceBufferHandle Buffer(FileModel* model, int stage, const std::string& name) {
    ApiExecutionStage& s = model->execution_stage_list().at(stage);
    auto in = s.input_parameters.find(name);
    return in != s.input_parameters.end() ? in->second.device_buffer_ : s.output_parameters.at(name).device_buffer_;
  }
  // Runs both stages and checks out = in * 3 + 5 pixel by pixel.
  void RunAndCheck(FileModel* model) {
    const int k = 3, c = 5;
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
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const struct dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::shared_ptr<platform::SimulatedIpu> ipu_;
  std::string folder_;
  std::string pcg_base_;
};

}  // namespace api_executor_testing

#endif  // IPU_HOST_API_TESTER_API_EXECUTOR_TEST_FIXTURE_H_
