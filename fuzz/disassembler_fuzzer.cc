// The disassembler on machine code from outside (instruction memory, precompiled graphs): with a
// failure sink installed, any bytes either become a program or report a failure; nothing stops.
// The first byte picks the ISA version (low two bits) and the byte order of the words (bit 2).
#include <cstddef>
#include <cstdint>
#include <string>

#include "ipu/compiler/assembler/disassembler.h"
#include "ipu/compiler/representation/program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  assembler::AssemblerOptions options;
  options.isa_version = data[0] & 3;
  options.reverse_bytes = (data[0] & 4) != 0;
  assembler::Disassembler disassembler;
  disassembler.SetOptions(options);
  disassembler.Initialize();
  bool failed = false;
  disassembler.SetFailureSink([&failed](const std::string& text) {
    if (text.empty()) __builtin_trap();
    failed = true;
  });
  assembler::ProgramBinary binary;
  binary.name = "f";
  binary.bytes.assign(data + 1, data + size);
  Program* program = disassembler.Disassemble(binary);
  // A failure gives no program, and no program comes without a failure.
  if ((program == nullptr) != failed) __builtin_trap();
  if (program != nullptr) DeleteProgramAndOperands(program);
  return 0;
}
