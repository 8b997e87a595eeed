// What the assembler and the disassembler are configured with, and the assembled program.
#ifndef IPU_COMPILER_ASSEMBLER_ASSEMBLER_OPTIONS_H_
#define IPU_COMPILER_ASSEMBLER_ASSEMBLER_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace assembler {

struct AssemblerOptions {
  // A value of the hardware description's IsaVersion (0 to 3): selects the encoding tables and the
  // ISA-dependent encoding rules.
  int isa_version = 0;
  // Appends " // " and the word's text to each word string (the bytes are then meaningless).
  bool add_comments = false;
  // Appends a line end to each word string (the bytes are then meaningless).
  bool add_newlines = false;
  // Rewrites every mov slot instruction into an xor with zero before encoding.
  bool replace_mov_with_xor = false;
  // Encodes a symbol without value as 0 instead of stopping; only for the assemble-disassemble
  // round trip, never for code that runs.
  bool allow_undefined_symbols = false;
  // Reverses the byte order of each word.
  bool reverse_bytes = false;
};

// One program's machine code: 16 bytes per word, the first bit of a word in bit 7 of its first byte.
struct ProgramBinary {
  std::string name;
  int clone_number = 0;
  std::vector<uint8_t> bytes;
};

}  // namespace assembler

#endif  // IPU_COMPILER_ASSEMBLER_ASSEMBLER_OPTIONS_H_
