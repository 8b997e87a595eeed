// A small front-end runner: reads a front-end configuration (".cfg"), and for each of its tests
// acquires a device of the in-process simulated IPU (executing the programs loaded into its
// processors) through the real host API, builds the test's stage, compiles its pipeline (saving it
// as a precompiled graph with --save_pcg, loading one with --load_pcg), loads its input data, runs
// the job and writes each output as a ".tmp" image into "<output base path>/<test name>/", named
// after the golden image of the test's first input set that names it (else "<output name>.tmp").
// With --run_jobs=false the tests are only compiled (and saved) and their inputs loaded.
//
//   frontend_runner [flags] <config.cfg> [input base path [output base path]]
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "ipu/host_api/job.h"
#include "ipu/host_api/tester/frontend.h"
#include "ipu/host_api/tester/path_helpers.h"
#include "ipu/host_api/ulx_api.h"
#include "ipu/simulator/utils/image_file.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/ipu/stencil_execution.h"

DEFINE_bool(run_jobs, true, "Run each compiled test and write its outputs; false: compile (and save) only.");

namespace {

// The file an output is written to: the base name of the golden image of the first input set that
// names it, with the extension ".tmp".
std::string OutputFileName(const proto::TestConfig& test, const std::string& output_name) {
  if (test.input_set_size() > 0) {
    for (const proto::ImageData& golden : test.input_set(0).golden()) {
      if (golden.name() == output_name && golden.has_filename()) {
        return StripExtension(Basename(golden.filename())) + ".tmp";
      }
    }
  }
  return output_name + ".tmp";
}

// Runs the stage's compiled graph once: every transfer node gets its device buffer (MIPI streams
// their marker), inputs without a node are passed as late parameters, and each output is written
// as a ".tmp" image. False (with the failing call on the standard error stream) when the job does
// not run.
bool RunStage(Frontend* frontend, const proto::TestConfig& test, const std::string& output_folder) {
  ExecutionStage& stage = frontend->execution_stage();
  UlxJob* job = nullptr;
  if (UlxCreateJob(stage.compiled_graph, &job) != ULX_SUCCESS) {
    fprintf(stderr, "frontend_runner: %s: UlxCreateJob failed\n", test.name().c_str());
    return false;
  }
  std::vector<UlxFinalizeBufferInfo> buffers;
  for (const auto* parameters : {&stage.input_parameters, &stage.output_parameters}) {
    for (const auto& [name, api_buffer] : *parameters) {
      if (api_buffer.node_ == nullptr) continue;
      UlxFinalizeBufferInfo info = {};
      info.node = api_buffer.node_;
      info.buffer_config.buffer_type = api_buffer.is_mipi_ == 1 ? ULX_MIPI_BUFFER : ULX_DEVICE_BUFFER;
      info.buffer_config.buffer = api_buffer.device_buffer_;
      buffers.push_back(info);
    }
  }
  bool ok = UlxFinalizeBuffers(job, buffers.data(), static_cast<int32_t>(buffers.size())) == ULX_SUCCESS;
  if (!ok) fprintf(stderr, "frontend_runner: %s: UlxFinalizeBuffers failed\n", test.name().c_str());
  if (ok && !stage.late_bound_parameters.empty()) {
    ok = UlxSetLateParameters(job, stage.late_bound_parameters.data(),
                              static_cast<int32_t>(stage.late_bound_parameters.size())) == ULX_SUCCESS;
    if (!ok) fprintf(stderr, "frontend_runner: %s: UlxSetLateParameters failed\n", test.name().c_str());
  }
  if (ok) {
    const UlxError status = UlxExecuteJob(job);
    ok = status == ULX_SUCCESS;
    if (!ok) fprintf(stderr, "frontend_runner: %s: UlxExecuteJob failed: %d\n", test.name().c_str(), status);
  }
  UlxDeleteJob(job);
  if (!ok) return false;
  for (auto& [name, api_buffer] : stage.output_parameters) {
    if (api_buffer.is_mipi_ == 1) continue;
    const std::string path = JoinPathUnlessAbsolute(output_folder, OutputFileName(test, name));
    frontend->LockBuffer(&api_buffer);
    const bool saved = SaveTmpImage(path, api_buffer.semantic_desc_);
    frontend->UnlockBuffer(&api_buffer);
    if (!saved) return false;
    printf("Wrote %s\n", path.c_str());
  }
  return true;
}

// One test on its own front end (a front end holds one stage). False when no device was acquired
// or the job did not run.
bool RunTest(const proto::FrontendConfig& config, const proto::TestConfig& test,
                 const std::string& input_base_path, const std::string& output_base_path) {
  Frontend frontend;
  if (!input_base_path.empty()) frontend.set_input_base_paths({input_base_path});
  frontend.set_output_base_path(output_base_path);
  frontend.SelectHardwareConfiguration(config);
  frontend.CreateBufferAllocator(3);
  frontend.CreateDevice(test);
  if (frontend.device() == nullptr) {
    fprintf(stderr, "frontend_runner: no device for test %s\n", test.name().c_str());
    frontend.DeleteBufferAllocator();
    return false;
  }
  frontend.SetupPipeline(test);
  const std::string dump_folder = JoinPathUnlessAbsolute(output_base_path, test.name());
  if (test.input_set_size() > 0) {
    for (const proto::ImageData& input : test.input_set(0).input()) {
      frontend.LoadInputData(input, dump_folder);
    }
  }
  printf("Compiled %s\n", test.name().c_str());
  const bool ran = !FLAGS_run_jobs || RunStage(&frontend, test, dump_folder);
  DeleteStageObjects(&frontend.execution_stage());
  frontend.DeleteGraph();
  frontend.DeleteDevice();
  frontend.DeleteBufferAllocator();
  return ran;
}

}  // namespace

int main(int argc, char** argv) {
  const int first = base_flags::ParseFlags(&argc, &argv, true);
  if (argc - first < 1 || argc - first > 3) {
    fprintf(stderr, "usage: frontend_runner [flags] <config.cfg> [input base path [output base path]]\n");
    return 2;
  }
  const std::string config_path = argv[first];
  const std::string input_base_path = argc - first > 1 ? argv[first + 1] : "";
  const std::string output_base_path = argc - first > 2 ? argv[first + 2] : ".";

  platform::InstallSimulatedIonIfAbsent();
  auto ipu = std::make_shared<platform::SimulatedIpu>();
  if (!platform::EnableStencilExecution(*ipu)) {
    fprintf(stderr, "frontend_runner: the simulated IPU cannot execute programs of its hardware\n");
    return 1;
  }
  platform::RegisterDevice("/dev/tessarel", ipu);
  const std::unique_ptr<proto::FrontendConfig> config = Frontend::ParseFrontendConfig(config_path);
  if (config->test_size() == 0) {
    fprintf(stderr, "frontend_runner: %s holds no test\n", config_path.c_str());
    return 1;
  }
  int status = 0;
  for (const proto::TestConfig& test : config->test()) {
    if (!RunTest(*config, test, input_base_path, output_base_path)) status = 1;
  }
  platform::UnregisterDevice("/dev/tessarel");
  return status;
}
