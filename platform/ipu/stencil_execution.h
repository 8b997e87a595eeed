// Program execution for the simulated IPU: the words a client loads into a stencil processor's
// instruction memory are decoded with the compiler's disassembler (once per load, for the ISA
// version of the device's hardware configuration) and run on platform::StencilCore.
//
// The core is configured from the device's stencil-processor description (IpuMemoryLayout: array,
// halo, lane groups, memory sizes). Its memories are the processor's own, copied in at every start
// and resume and out at every halt, fault and stop:
//   - the scalar memory is the device's scalar memory followed by its constant memory (the compiler
//     addresses constants after the scalar entries);
//   - the per-lane data memory is the device's vector memory, lane (x, y) of the sheet; sheets are
//     its first entries, as the compiler places them;
//   - shift-register loads and neighbour reads execute on the halo lanes too, as the hardware's do;
//   - the shift registers and then the temp registers are the planes of the device's register file;
//   - scalar stores and loads at the sheet generator's transaction registers (from the hardware
//     configuration's transaction register base, 2048 by default) reach the SheetGenerator registers,
//     16 for each interlock, so the words that machine code stores there set up its transfers.
// Entries are 16 bits: they are read in unsigned and written back as their low 16 bits. The core's
// local memory has no entries (no device memory backs it): a program that uses it stops with the
// core's message.
//
// A program halts at a terminate (or a stall on a missing interlock register) or when its program
// counter reaches the end of the program; a word the decoder refuses, an invalid program, a failed
// assertion or an access outside a memory stop it with the message, which is logged. Interrupt
// instructions raise the processor's bound interrupt with their value as data; the processor then
// waits, stalled, until it is resumed.
#ifndef PLATFORM_IPU_STENCIL_EXECUTION_H_
#define PLATFORM_IPU_STENCIL_EXECUTION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipu/simulated_ipu.h"
#include "platform/ipu_core/stencil_core.h"

namespace platform {

class StencilCoreEngine : public StencilProgramEngine {
 public:
  // `isa_version`: 0 to 3, as the hardware configuration names it; `transaction_register_base`: the
  // scalar address of SheetGenerator register 0.
  explicit StencilCoreEngine(int isa_version, int32_t transaction_register_base = 2048);
  ~StencilCoreEngine() override;

  std::unique_ptr<StencilProgram> Decode(uint32_t stp, const std::vector<uint8_t>& instructions,
                                         const IpuMemoryLayout& layout, std::string* message) override;

  int isa_version() const { return isa_version_; }

 private:
  struct Decoder;
  int isa_version_;
  int32_t transaction_register_base_;
  std::unique_ptr<Decoder> decoder_;
};

// The core that the engine runs processor `stp`'s programs on: the layout's array, halo, lane
// groups and memory sizes, the sheet generator's registers at `transaction_register_base`, sheets
// in the data memory and shift loads in the halo.
StencilCoreConfig ExecutionCoreConfig(uint32_t stp, int isa_version, int32_t transaction_register_base,
                                      const IpuMemoryLayout& layout);

// The ISA version of the built-in hardware configuration of `hardware_id`, or -1 when there is none.
int IsaVersionOfHardware(uint32_t hardware_id);

// Makes `device` execute the programs loaded into its processors, decoded for the ISA version of
// its hardware id. False (and nothing changes) when the id names no configuration or its version is
// not one the decoder knows.
bool EnableStencilExecution(SimulatedIpu& device);

// For a program's start-up: when the system has no "/dev/tessarel", claims the path for a
// SimulatedIpu with the default capabilities and the steady clock, executing the programs loaded
// into its processors (EnableStencilExecution), and returns it; returns null when the real node is
// there (or the device a simulated device has already claimed when that is not a SimulatedIpu; a
// SimulatedIpu claimed before is returned as it is).
std::shared_ptr<SimulatedIpu> InstallSimulatedIpuIfAbsent();

}  // namespace platform

#endif  // PLATFORM_IPU_STENCIL_EXECUTION_H_
