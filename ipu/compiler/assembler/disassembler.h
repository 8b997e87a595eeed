// The disassembler: turns an assembled program binary back into a pISA program, word by word with
// one lane decoder per lane. The compiler's assemble-disassemble-assemble check runs on it, and
// the simulated IPU decodes its instruction memory with it.
//
// Callers construct it, set the options, call Initialize, then Disassemble any number of binaries.
// A word that cannot be decoded stops the program unless a failure sink is installed; with a sink
// the text of the failure goes to the sink and the call gives up (an empty text, a null program).
#ifndef IPU_COMPILER_ASSEMBLER_DISASSEMBLER_H_
#define IPU_COMPILER_ASSEMBLER_DISASSEMBLER_H_

#include <string>

#include "ipu/compiler/assembler/assembler_encoding.h"
#include "ipu/compiler/assembler/assembler_options.h"
#include "ipu/compiler/assembler/lane_decoder.h"
#include "ipu/compiler/assembler/vliw_format.h"

class Program;

namespace assembler {

class DisassemblerInterface {
 public:
  virtual ~DisassemblerInterface();
  // The program rebuilt from `binary`; the caller owns it.
  virtual Program* Disassemble(const ProgramBinary& binary) = 0;
  virtual void Initialize() = 0;
};

class Disassembler : public DisassemblerInterface {
 public:
  Disassembler();
  ~Disassembler() override;
  Disassembler(const Disassembler&) = delete;
  Disassembler& operator=(const Disassembler&) = delete;

  // Reads `isa_version` and `reverse_bytes`.
  void SetOptions(const AssemblerOptions& options);
  // Fills the tables for the options' ISA version and sets up the three lane decoders.
  void Initialize() override;
  // The binary's text parsed into a program named as the binary (`clone_number` is not read).
  // Without a failure sink, text that does not read as one compute stage stops the program; with
  // one, the reader's error goes to the sink as well, and null is returned for any failure.
  Program* Disassemble(const ProgramBinary& binary) override;

  // The header, then one line per 128-bit word. Empty only when an installed sink took a failure.
  std::string DisassembleToText(const std::string& name, const std::string& bits);
  // "<broadcast> | <scalar> | <math> | <memory>;". Empty only when an installed sink took a failure.
  std::string DisassembleWord(const std::string& word_bits);

  // Where decode failures go from now on; an empty function restores the fatal default. The text
  // of a failure is the fatal check's text.
  void SetFailureSink(DecodeFailureSink sink);

  const AssemblerOptions& options() const { return options_; }

 private:
  void SetUpDecoders();
  std::string DecodeWord(const std::string& word_bits);

  AssemblerOptions options_;
  VliwFormat format_;
  ScalarLaneDecoder scalar_lane_;
  MathLaneDecoder math_lane_;
  MemoryLaneDecoder memory_lane_;
  EncodingTables tables_;
  DecodeFailureSink failure_sink_;
  bool initialized_ = false;
};

// "[" name "]", the "!pisa" line and the seven option properties a disassembled program carries.
std::string PisaHeader(const std::string& name);

}  // namespace assembler

#endif  // IPU_COMPILER_ASSEMBLER_DISASSEMBLER_H_
