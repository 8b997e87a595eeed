// The disassembler on machine code from outside (instruction memory, precompiled graphs): with a
// failure sink installed, any bytes either decode into text or report a failure; nothing stops.
// The first byte picks the ISA version (low two bits) and the byte order of the words (bit 2).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipu/compiler/assembler/bit_string.h"
#include "ipu/compiler/assembler/disassembler.h"
#include "ipu/compiler/representation/parser_test_util.h"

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
  const std::vector<uint8_t> bytes(data + 1, data + size);
  const std::string text = disassembler.DisassembleToText("f", assembler::BytesToBitString(bytes));
  // A failure gives no text, and no text comes without a failure.
  if (text.empty() != failed) __builtin_trap();
  // What decoded is read like any program text; the reader answers with an error where it must.
  if (!text.empty()) parser_testing::ParsedPipeline parsed(text);
  return 0;
}
