// Test support: the functional model's run of a compiled graph's programs (the program binaries
// UlxCompileGraph assembled, decoded again, over the graph's compiled pipeline), for comparing a
// job's output pixels with it.
#ifndef IPU_HOST_API_FUNCTIONAL_MODEL_TEST_UTIL_H_
#define IPU_HOST_API_FUNCTIONAL_MODEL_TEST_UTIL_H_

#include <map>
#include <string>

#include "ipu/compiler/testing/functional_model_run.h"
#include "ipu/host_api/compiled_graph.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/pixel_test_util.h"

namespace host_api_testing {

// The pixels of buffer `output_name` when the compiled programs run on the functional model over
// `input` in buffer `input_name` (the buffers of the graph's DRAM input and output nodes). False
// with the reason in `error` when the model stops or leaves a pixel of the output unwritten.
inline bool RunCompiledGraphOnFunctionalModel(UlxCompiledGraph* compiled, const std::string& input_name,
                                              const Image& input, const std::string& output_name, Image* output,
                                              std::string* error) {
  const IpuDescription& description = compiled->device->ipu_desc();
  std::map<std::string, compiler_testing::Image> images;
  if (!compiler_testing::RunOnFunctionalModel(
          compiled->pipeline(), compiled->mapping_info_.pipeline_mapping.compute_stage_mappings(),
          compiled->program_binaries, description.isa_version, description.stp_desc.transaction_register_base_,
          platform::IpuMemoryLayout(), {{input_name, ToModelImage(input)}}, &images, error)) {
    return false;
  }
  const auto it = images.find(output_name);
  if (it == images.end() || !FromModelImage(it->second, input.width, input.height, output)) {
    *error = "The functional model left pixels of " + output_name + " unwritten";
    return false;
  }
  return true;
}

}  // namespace host_api_testing

#endif  // IPU_HOST_API_FUNCTIONAL_MODEL_TEST_UTIL_H_
