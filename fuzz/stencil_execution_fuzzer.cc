// The simulated IPU's execution of instruction memory written by a client: any bytes either fail to
// decode with a message or run on the stencil core until they halt, stop with a message or use up
// the step budget; nothing aborts the device. The first byte picks the ISA version (low two bits).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipu/stencil_execution.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  platform::StencilCoreEngine engine(data[0] & 3);
  platform::IpuMemoryLayout layout;
  const std::vector<uint8_t> instructions(data + 1, data + size);
  std::string message;
  std::unique_ptr<platform::StencilProgram> program = engine.Decode(1, instructions, layout, &message);
  if (program == nullptr) {
    if (message.empty()) __builtin_trap();
    return 0;
  }
  std::vector<uint8_t> constant(layout.stp_constant_bytes), scalar(layout.stp_scalar_bytes);
  std::vector<uint8_t> vector(platform::StpLaneOffset(layout, layout.stp_vector_memory_entries, 0, 0));
  std::vector<uint8_t> registers(platform::StpLaneOffset(layout, layout.stp_vector_registers, 0, 0));
  const platform::StpMemoryImage image{&constant, &scalar, &vector, &registers};
  program->Start(image, false);
  for (int step = 0; step < 2000; ++step) {
    const platform::StencilProgram::StepResult result = program->Step();
    program->TakeInterrupts();
    if (result == platform::StencilProgram::StepResult::kFaulted) {
      if (program->fault().empty()) __builtin_trap();
      break;
    }
    if (result == platform::StencilProgram::StepResult::kHalted) break;
  }
  program->CopyOut(image);
  return 0;
}
