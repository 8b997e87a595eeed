// Test support of the pipeline tests: programs with buffer records, owned by the fixture.
#ifndef IPU_COMPILER_REPRESENTATION_PIPELINE_TEST_UTIL_H_
#define IPU_COMPILER_REPRESENTATION_PIPELINE_TEST_UTIL_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/pipeline.h"

namespace pipeline_testing {

inline InputOutputBuffer MakeRecord(const std::string& name, int32_t type, int64_t scale_y = 1, int64_t divisor_y = 1,
                                    int64_t max_z = 0) {
  InstructionModifiers modifiers;
  modifiers.Set(INSTRUCTION_MODIFIER_b16);
  modifiers.Update();
  return InputOutputBuffer(name, type, modifiers, 0, 1, scale_y, 1, divisor_y, 0, 0, 0, max_z);
}

// Owns the programs and DMA operations that a test's pipeline points to.
class PipelineFixture : public ir_testing::FatalTextTest {
 protected:
  // A vISA program named `name` with one record per (buffer name, type).
  Program* MakeProgram(const std::string& name, const std::vector<std::pair<std::string, int32_t>>& buffers,
                       int32_t type = PROGRAM_VISA) {
    programs_.push_back(std::make_unique<Program>(name));
    Program* program = programs_.back().get();
    program->set_type(type);
    for (const auto& buffer : buffers) program->AddIOBuffer(MakeRecord(buffer.first, buffer.second));
    return program;
  }
  PipelineStage* AddProgram(const std::string& name, const std::vector<std::pair<std::string, int32_t>>& buffers,
                            int32_t type = PROGRAM_VISA) {
    return pipeline_.CreateComputeStage(MakeProgram(name, buffers, type));
  }
  DmaOperation* MakeDma(const std::string& name, const std::string& input_name, const std::string& output_name) {
    operations_.push_back(CreateDmaOperation(name));
    DmaOperation* operation = operations_.back().get();
    operation->input_name = input_name;
    operation->output_name = output_name;
    return operation;
  }
  // An input DMA writing `buffer` (output_name set) or an output DMA reading it.
  PipelineStage* AddDma(const std::string& name, const std::string& buffer, bool is_input) {
    return pipeline_.CreateDmaStage(MakeDma(name, is_input ? "" : buffer, is_input ? buffer : ""));
  }

  // Declared first so that the pipeline, which points to them, goes first.
  std::vector<std::unique_ptr<Program>> programs_;
  std::vector<std::unique_ptr<DmaOperation>> operations_;
  Pipeline pipeline_;
};

// The standard-error text of a node.
inline std::string Labels(const std::vector<PipelineStage*>& stages) {
  std::string text;
  for (const PipelineStage* stage : stages) text += (text.empty() ? "" : " ") + stage->label();
  return text;
}

}  // namespace pipeline_testing

#endif  // IPU_COMPILER_REPRESENTATION_PIPELINE_TEST_UTIL_H_
