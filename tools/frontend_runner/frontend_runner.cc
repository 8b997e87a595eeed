// A small front-end runner: reads a front-end configuration (".cfg"), and for each of its tests
// acquires a device of the in-process simulated IPU through the real host API, builds the test's
// stage, compiles its pipeline (saving it as a precompiled graph with --save_pcg) and loads its
// input data. Running the compiled graphs and writing their outputs waits for job execution.
//
//   frontend_runner [flags] <config.cfg> [input base path [output base path]]
#include <cstdio>
#include <memory>
#include <string>

#include "base/commandlineflags.h"
#include "ipu/host_api/tester/frontend.h"
#include "ipu/host_api/tester/path_helpers.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"

namespace {

// One test on its own front end (a front end holds one stage). False when no device was acquired.
bool CompileTest(const proto::FrontendConfig& config, const proto::TestConfig& test,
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
  DeleteStageObjects(&frontend.execution_stage());
  frontend.DeleteGraph();
  frontend.DeleteDevice();
  frontend.DeleteBufferAllocator();
  return true;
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
  platform::RegisterDevice("/dev/tessarel", std::make_shared<platform::SimulatedIpu>());
  const std::unique_ptr<proto::FrontendConfig> config = Frontend::ParseFrontendConfig(config_path);
  if (config->test_size() == 0) {
    fprintf(stderr, "frontend_runner: %s holds no test\n", config_path.c_str());
    return 1;
  }
  int status = 0;
  for (const proto::TestConfig& test : config->test()) {
    if (!CompileTest(*config, test, input_base_path, output_base_path)) status = 1;
  }
  platform::UnregisterDevice("/dev/tessarel");
  return status;
}
