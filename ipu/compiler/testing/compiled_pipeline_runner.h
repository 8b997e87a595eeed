// Test support: what the host API does for a compiled pipeline, done through the real hardware
// abstraction (HalInterface over the IPU device) and nothing else, so that the compiler's output
// can be run on the (simulated) IPU before the host API's job execution does it. It is no second
// hardware abstraction and runs no reference kernel.
//
// A run allocates the mapped stencil processors, line-buffer pools, DMA channels and their
// interrupts; sets every mapped line buffer up from the mapping (ComputeLinebufferConfig); loads
// each processor's program binary (SetupStencilProcessor) and writes each data blob of the compiled
// application at its memory locations (WriteBlobToMemory); sets up and binds the DMA transfer of
// every buffer a DMA stage loads (host memory to its line buffer) or stores (its line buffer to host
// memory); starts the processors and the transfers; waits for every transfer's interrupt (a
// processor's interrupt, which it raises when it halts or faults, ends the wait); stops the
// processors and gives every resource back. The HAL reads the stored images back into the callers'
// host memory after the wait.
//
// Only whole-image DMA stages of one channel per buffer are handled (no striping, gathering or
// MIPI). Compiled kernels do not halt (their last word branches back to the first), so the host
// waits for the output DMA and stops them; the programs must commit the rows they write and consume
// the rows they read (traversal code with pointer updates, as PointerUpdateOptions gives and presets
// 1 to 6 do): without them a paced line buffer never hands rows on and the run ends at its time-out.
//
// Also the functional model of the same compiled programs: each compute stage's program binary,
// decoded with the device's ISA version, run once over its traversal on a platform::StencilCore
// configured as the simulated IPU configures its processors, stage after stage in topological
// order, over line buffers that keep every pixel written.
#ifndef IPU_COMPILER_TESTING_COMPILED_PIPELINE_RUNNER_H_
#define IPU_COMPILER_TESTING_COMPILED_PIPELINE_RUNNER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "ipu/compiler/assembler/assembler_options.h"
#include "ipu/compiler/mapping/compiled_application.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/buffer_description.h"
#include "ipu/hal/hal.h"
#include "ipu/hal/hardware_setup.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/ipu_core/pixel_port.h"

namespace compiler_testing {

// A pipeline compiled, mapped onto `target` and finalised, with its program binaries by processor
// id and its compiled application.
struct CompiledPipeline {
  Pipeline* pipeline = nullptr;
  mapping::IpuTarget* target = nullptr;
  const mapping::CompiledApplication* application = nullptr;
  std::map<int32_t, assembler::ProgramBinary> programs;
  // The DMA sheet of transfers that set none (the translator options' DMA transfer region width in
  // words and sheet height in rows).
  std::pair<int32_t, int32_t> default_dma_sheet{16, 4};
};

// The program binary of every processor a compute stage is mapped onto, assembled for `isa_version`.
std::map<int32_t, assembler::ProgramBinary> AssembleMappedPrograms(const mapping::IpuTarget& target, int isa_version);

// A pipeline of vISA kernels (pipeline text) with whole-image DMA stages of 16-bit images, compiled
// in graph compilation's calling order by the compiler driver for `description` (all its processors
// and pools, DMA channels 0 to 3): options, initialisation, transformation, translation,
// post-processing and mapping, region symbols, finalisation, DMA channels, the compiled application
// and the program binaries. `ok()` is false (with `error()`) when the text does not read or the
// target cannot be made.
class PipelineCompilation {
 public:
  struct Transfer {
    std::string buffer;
    bool is_input = true;
    int64_t width = 0;
    int64_t height = 0;
  };
  PipelineCompilation(const std::string& pipeline_text, const std::vector<Transfer>& transfers,
                      const IpuDescription& description, const translation::TranslatorOptions& options);
  ~PipelineCompilation();
  PipelineCompilation(const PipelineCompilation&) = delete;
  PipelineCompilation& operator=(const PipelineCompilation&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  Pipeline& pipeline() { return *pipeline_; }
  const CompiledPipeline& compiled() const { return compiled_; }
  CompiledPipeline& compiled() { return compiled_; }

 private:
  struct Parsed;
  std::unique_ptr<Parsed> parsed_;
  Pipeline* pipeline_ = nullptr;
  IpuDescription description_;
  std::vector<std::unique_ptr<DmaOperation>> operations_;
  std::unique_ptr<mapping::IpuTarget> target_;
  std::unique_ptr<mapping::CompiledApplication> application_;
  CompiledPipeline compiled_;
  std::string error_;
};

// Options that give compiled programs traversal code and pointer updates (commits and consumes),
// over full-width line buffers (the simulated IPU does not lay out sliding buffers), without the
// presets' loop pipelining and sheet reuse.
translation::TranslatorOptions PointerUpdateOptions(bool affinity_mapper = true);

// Option preset `preset` (1 to 6: traversal code, pointer updates, loop pipelining, sheet reuse and
// forwarding...), over full-width line buffers as above and without a dump folder.
translation::TranslatorOptions PresetOptions(int preset);

// Kernels: a 3x3 box sum of `in` into `out` (16-bit), and the pointwise (in >> 3) + 5.
std::string BoxSumKernel(const std::string& name, const std::string& in, const std::string& out);
std::string ScaleKernel(const std::string& name, const std::string& in, const std::string& out);

class CompiledPipelineRunner {
 public:
  // `hal` initialised over the device; `ipu_desc` its description. Both must outlive the runner.
  CompiledPipelineRunner(HalInterface* hal, const IpuDescription* ipu_desc);

  // Runs the pipeline once: Load, Execute and Release. `images` holds, by pipeline buffer name, the
  // host image of every buffer a DMA stage loads (read) or stores (written once the run is done).
  // Returns 0, or a negative errno with the reason in `error`: a HAL operation that failed, a
  // processor that stopped (its interrupt's error; the device keeps and logs its message), or
  // -ETIMEDOUT when the transfers did not finish within `timeout`. Resources are given back in
  // every case.
  int Run(const CompiledPipeline& compiled, const std::map<std::string, BufferDescription>& images,
          absl::Duration timeout, std::string* error);

  // The steps of Run, for callers that run a loaded pipeline more than once: Load allocates the
  // processors and pools, loads the programs (decoded once, at the first start) and writes the data
  // blobs; Execute sets the line buffers up afresh, runs the DMA transfers with the processors
  // started from their first word, waits and stops the processors; Release gives everything back.
  int Load(const CompiledPipeline& compiled, std::string* error);
  int Execute(const CompiledPipeline& compiled, const std::map<std::string, BufferDescription>& images,
              absl::Duration timeout, std::string* error);
  void Release();

 private:
  int ExecuteHeld(const CompiledPipeline& compiled, const std::map<std::string, BufferDescription>& images,
                  absl::Duration timeout, std::string* error);
  void ReleaseChannels();

  HalInterface* hal_;
  const IpuDescription* ipu_desc_;
  std::vector<int32_t> stps_, lbps_, channels_, interrupts_;
};

// A simulated IPU with the counts of built-in hardware configuration `hardware_id`, executing the
// programs loaded into it, claimed at `path` on `clock`, and the real hardware abstraction over it.
class SimulatedIpuWithHal {
 public:
  SimulatedIpuWithHal() = default;
  ~SimulatedIpuWithHal();
  SimulatedIpuWithHal(const SimulatedIpuWithHal&) = delete;
  SimulatedIpuWithHal& operator=(const SimulatedIpuWithHal&) = delete;

  // False with the reason in `error` when the id has no configuration or the HAL does not start.
  bool Open(const std::string& path, int hardware_id, std::shared_ptr<platform::DeviceClock> clock,
            std::string* error);

  platform::SimulatedIpu& device() { return *device_; }
  HalInterface* hal() { return hal_.get(); }
  const IpuDescription& description() const { return *setup_->GetIpuDescription(); }
  // The scalar address of the sheet generator's first transaction register.
  int32_t transaction_register_base() const { return transaction_register_base_; }

 private:
  std::string path_;
  std::shared_ptr<platform::SimulatedIpu> device_;
  std::unique_ptr<HardwareSetup> setup_;
  std::unique_ptr<HalInterface> hal_;
  int32_t transaction_register_base_ = 0;
};

// Pixels by (x, y).
using Image = platform::PixelPort::Image;

// The functional model's run of the compiled programs: `inputs` by the name of the buffer an input
// DMA stage loads; returns every line-buffer-backed buffer's pixels by name. `layout` is the
// processors' description as the device has it, `transaction_register_base` the sheet generator's.
// A stage that faults or does not reach the end of its traversal within `max_steps` ends the run
// with its message in `error` (false).
bool RunOnFunctionalModel(const CompiledPipeline& compiled, int isa_version, int32_t transaction_register_base,
                          const platform::IpuMemoryLayout& layout, const std::map<std::string, Image>& inputs,
                          std::map<std::string, Image>* outputs, std::string* error, int64_t max_steps = 50000000);

}  // namespace compiler_testing

#endif  // IPU_COMPILER_TESTING_COMPILED_PIPELINE_RUNNER_H_
