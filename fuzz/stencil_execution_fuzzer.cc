// The simulated IPU's execution of instruction memory written by a client: any bytes either fail to
// decode with a message or run on the stencil core until they halt, stop with a message or use up
// the step budget; nothing aborts the device. The first byte picks the ISA version (low two bits).
// The program's sheet-generator transfers reach the line buffers of pool 1 (32 pixels of one entry
// a row, 32 rows that wrap); every other access is refused with a message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipu/stencil_execution.h"

namespace {

class SmallPool : public platform::LineBufferPoolView {
 public:
  bool Read(int64_t lbp, int64_t line_buffer, int64_t component, int64_t x, int64_t y, uint16_t* value,
            std::string* message) override {
    uint16_t* entry = Entry(lbp, line_buffer, component, x, y, message);
    if (entry != nullptr) *value = *entry;
    return entry != nullptr;
  }
  bool Write(int64_t lbp, int64_t line_buffer, int64_t component, int64_t x, int64_t y, uint16_t value,
             std::string* message) override {
    uint16_t* entry = Entry(lbp, line_buffer, component, x, y, message);
    if (entry != nullptr) *entry = value;
    return entry != nullptr;
  }

 private:
  static constexpr int64_t kBuffers = 16, kWidth = 32, kRows = 32;
  // The entry of a pixel, or null with a message.
  uint16_t* Entry(int64_t lbp, int64_t line_buffer, int64_t component, int64_t x, int64_t y, std::string* message) {
    if (lbp != 1 || line_buffer < 0 || line_buffer >= kBuffers || component != 0 || x < 0 || x >= kWidth || y < 0) {
      *message = "outside the pool";
      return nullptr;
    }
    return &entries_[static_cast<size_t>((line_buffer * kRows + y % kRows) * kWidth + x)];
  }
  std::vector<uint16_t> entries_ = std::vector<uint16_t>(kBuffers * kRows * kWidth, 0);
};

}  // namespace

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
  SmallPool pool;
  const platform::StpMemoryImage image{&constant, &scalar, &vector, &registers, &pool};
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
