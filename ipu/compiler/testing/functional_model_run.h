// Test support: the functional model of a compiled pipeline's programs. Each compute stage's program
// binary, decoded with the device's ISA version, runs once over its traversal on a
// platform::StencilCore configured as the simulated IPU configures its processors, stage after stage
// in topological order, over line buffers that keep every pixel written (a pixel never written
// reads 0). Its output is what a run of the same programs on the simulated IPU must give.
#ifndef IPU_COMPILER_TESTING_FUNCTIONAL_MODEL_RUN_H_
#define IPU_COMPILER_TESTING_FUNCTIONAL_MODEL_RUN_H_

#include <cstdint>
#include <map>
#include <string>

#include "ipu/compiler/assembler/assembler_options.h"
#include "ipu/compiler/representation/pipeline.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/ipu_core/pixel_port.h"

namespace compiler_testing {

// Pixels by (x, y).
using Image = platform::PixelPort::Image;

// The functional model's run of a compiled pipeline: `pipeline` after compilation (its programs
// carry their line-buffer records), `stage_processors` the processor of each compute stage by stage
// id, `programs` the program binaries by processor id. `inputs` by the name of the buffer an input
// DMA stage loads; returns every line-buffer-backed buffer's pixels by name. `layout` is the
// processors' description as the device has it, `transaction_register_base` the sheet generator's.
// A stage that faults or does not reach the end of its traversal within `max_steps` ends the run
// with its message in `error` (false), as does a stage without a processor or a program.
bool RunOnFunctionalModel(Pipeline* pipeline, const std::map<int32_t, int32_t>& stage_processors,
                          const std::map<int32_t, assembler::ProgramBinary>& programs, int isa_version,
                          int32_t transaction_register_base, const platform::IpuMemoryLayout& layout,
                          const std::map<std::string, Image>& inputs, std::map<std::string, Image>* outputs,
                          std::string* error, int64_t max_steps = 50000000);

}  // namespace compiler_testing

#endif  // IPU_COMPILER_TESTING_FUNCTIONAL_MODEL_RUN_H_
