// Builds the precompiled graphs of a model: prepares an ApiExecutor model named on the command line
// from its front-end configuration (".cfg") with use_pregenerated_pcgs off, so that every stage is
// compiled on the in-process simulated IPU and saved, in the model executor's folder layout, into
// the output folder (<folder>/<model><i>/<model>.pcg, binaries in <folder>/bpisa_dir/).
//
//   make_pcgs [flags] <model name> <config.cfg> <output folder> [input base path]
//
// The input base path (default: the configuration's folder) is where the programs and input files
// the configuration names are looked for.
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "base/commandlineflags.h"
#include "ipu/host_api/tester/api_executor.h"
#include "ipu/host_api/tester/path_helpers.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/stencil_execution.h"

namespace {

// A model whose buffers are the configuration's own.
class ConfigModel : public ApiExecutor {
 public:
  ConfigModel(const std::string& name, std::unique_ptr<proto::FrontendConfig> config)
      : ApiExecutor(name), config_(std::move(config)) {}
  UlxError PrepareModelBuffers(const proto::FrontendConfig&) override { return ULX_SUCCESS; }
  const proto::FrontendConfig* GetFrontendConfig() override { return config_.get(); }

 private:
  std::unique_ptr<proto::FrontendConfig> config_;
};

}  // namespace

int main(int argc, char** argv) {
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, false);
  const int first = base_flags::ParseFlags(&argc, &argv, true);
  if (argc - first < 3 || argc - first > 4) {
    fprintf(stderr, "usage: make_pcgs [flags] <model name> <config.cfg> <output folder> [input base path]\n");
    return 2;
  }
  const std::string model_name = argv[first];
  const std::string config_path = argv[first + 1];
  const std::string output_folder = argv[first + 2];
  const std::string input_base_path = argc - first > 3 ? argv[first + 3] : Dirname(config_path);
  // The executor takes its folder from the environment, as it does in the NN server.
  setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", output_folder.c_str(), 1);

  platform::InstallSimulatedIonIfAbsent();
  platform::InstallSimulatedIpuIfAbsent();
  std::unique_ptr<proto::FrontendConfig> config = Frontend::ParseFrontendConfig(config_path);
  if (config->test_size() == 0) {
    fprintf(stderr, "make_pcgs: %s holds no test\n", config_path.c_str());
    return 1;
  }
  const int stages = config->test_size();
  ConfigModel model(model_name, std::move(config));
  model.set_input_base_paths({input_base_path});
  model.set_output_base_path(output_folder);
  const UlxError status = model.Prepare();
  if (status != ULX_SUCCESS) {
    fprintf(stderr, "make_pcgs: preparing %s failed with status %d\n", model_name.c_str(), status);
    return 1;
  }
  printf("Saved %d precompiled graphs of %s in %s\n", stages, model_name.c_str(),
         model.pcg_base_path().c_str());
  return 0;
}
