/*
 * Runs the compute stages one at a time, each on a core of its own, over one pixel port that they
 * all share. Buffer names are first tied to line-buffer addresses and the inputs written there;
 * then each stage's binary is decoded and stepped, and finally the port is read back by name.
 * Pixels pass from stage to stage through the port alone, so a producer has to finish before its
 * consumer starts, which the topological order gives. On failure `outputs` is left untouched.
 */
#include "ipu/compiler/testing/functional_model_run.h"

#include <memory>

#include "ipu/compiler/assembler/disassembler.h"
#include "ipu/compiler/representation/program.h"
#include "platform/ipu/stencil_execution.h"
#include "platform/ipu_core/stencil_core.h"

namespace compiler_testing {
namespace {

struct ProgramDeleter {
  void operator()(Program* program) const { DeleteProgramAndOperands(program); }
};

}  // namespace

bool RunOnFunctionalModel(Pipeline* pipeline, const std::map<int32_t, int32_t>& stage_processors,
                          const std::map<int32_t, assembler::ProgramBinary>& programs, int isa_version,
                          int32_t transaction_register_base, const platform::IpuMemoryLayout& layout,
                          const std::map<std::string, Image>& inputs, std::map<std::string, Image>* outputs,
                          std::string* error, int64_t max_steps) {
  // The line buffer of every buffer, from the records of the stages that read or write it.
  std::map<std::string, platform::PixelPort::Address> line_buffers;
  for (PipelineStage* stage : pipeline->compute_stages()) {
    for (const InputOutputBuffer& record : stage->program()->io_buffers()) {
      if (!record.HasLineBufferAddress()) continue;
      const LinebufferAccess& access = record.GetLineBufferAddress();
      // A buffer is recorded by its writer and by its readers; emplace keeps the address met
      // first.
      line_buffers.emplace(record.name_, platform::PixelPort::Address{access.pool_id, access.lb_id});
    }
  }
  platform::PixelPort port;
  for (const auto& [name, image] : inputs) {
    const auto it = line_buffers.find(name);
    if (it == line_buffers.end()) {
      *error = "No line buffer holds " + name;
      return false;
    }
    port.Fill(it->second, image);
  }
  assembler::Disassembler disassembler;
  assembler::AssemblerOptions options;
  options.isa_version = isa_version;
  disassembler.SetOptions(options);
  disassembler.Initialize();
  for (PipelineStage* stage : pipeline->topological_order()) {
    if (stage->IsDmaStage()) continue;
    const auto processor = stage_processors.find(stage->stage_id());
    // A stage without a processor also gets programs.end(), so the one test below covers both
    // cases.
    const auto binary = processor == stage_processors.end() ? programs.end() : programs.find(processor->second);
    if (binary == programs.end()) {
      *error = stage->name() + " has no processor or no program";
      return false;
    }
    // Declared before the core, which is given the raw pointer: the core is destroyed first, and
    // early returns free the program too.
    std::unique_ptr<Program, ProgramDeleter> program(disassembler.Disassemble(binary->second));
    if (program == nullptr) {
      *error = stage->name() + "'s program does not decode";
      return false;
    }
    platform::StencilCore core(platform::ExecutionCoreConfig(static_cast<uint32_t>(processor->second), isa_version,
                                                             transaction_register_base, layout));
    core.set_report_fatal_checks(true);
    core.set_line_buffer_port(&port);
    core.Start(program.get());
    // One pass over the traversal: up to the word that branches back to the start.
    const int64_t restart = static_cast<int64_t>(program->instructions().size()) - 2;
    int64_t step = 0;
    // The PC is tested before each step, so the branch back is not executed: with 10 instructions
    // the loop stops on reaching word 8.
    for (; step < max_steps && core.GetPc() != restart; ++step) {
      if (core.Step() || core.invalid_program()) break;
    }
    // The PC decides, not how the loop ended: a run that gets there on its last permitted step
    // still succeeds.
    if (core.GetPc() != restart) {
      *error = stage->name() + " did not reach the end of its traversal: " + core.invalid_program_message();
      return false;
    }
  }
  for (const auto& [name, address] : line_buffers) (*outputs)[name] = port.Get(address);
  return true;
}

}  // namespace compiler_testing
