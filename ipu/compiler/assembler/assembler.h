// The assembler: turns a finished pISA program, in which every instruction is a VLIW word of four
// slot instructions (the broadcast slot, then the scalar, math and memory lanes), into machine code
// of one 128-bit word per VLIW instruction.
//
// Callers construct it, set the options, call Initialize, then Assemble any number of programs.
// Everything it cannot encode stops the program with a fatal check: its input is the compiler's own
// output. An ISA version that comes from a device or a file is checked where it is read
// (IsKnownIsaVersion) before an assembler is built for it.
#ifndef IPU_COMPILER_ASSEMBLER_ASSEMBLER_H_
#define IPU_COMPILER_ASSEMBLER_ASSEMBLER_H_

#include <string>

#include "ipu/compiler/assembler/assembler_encoding.h"
#include "ipu/compiler/assembler/assembler_options.h"
#include "ipu/compiler/assembler/lane_encoder.h"
#include "ipu/compiler/assembler/vliw_format.h"

class Instruction;
class Program;

namespace assembler {

class AssemblerInterface {
 public:
  virtual ~AssemblerInterface();
  virtual ProgramBinary Assemble(Program* program) = 0;
  virtual void SetOptions(const AssemblerOptions& options) = 0;
  virtual void Initialize() = 0;
};

class Assembler : public AssemblerInterface {
 public:
  // Tables filled for ISA version 0 until Initialize; `isa_version` is kept in the options.
  explicit Assembler(int isa_version);
  ~Assembler() override;

  // The program's words packed into bytes. Rewrites the program in place: pseudo slot
  // instructions become nops, and with replace_mov_with_xor every mov becomes an xor with zero.
  // Only the instructions before the first code overlay are assembled (with a warning naming what
  // the overlays hold).
  ProgramBinary Assemble(Program* program) override;
  void SetOptions(const AssemblerOptions& options) override;
  // Fills the tables for the options' ISA version and sets up the three lane encoders.
  void Initialize() override;

  const AssemblerOptions& options() const { return options_; }
  const VliwFormat& format() const { return format_; }

 private:
  // The bit string of one word (with the comment and line end when the options ask for them).
  std::string AssembleWord(Instruction* vliw);
  // A mov slot (or member of a fused or bundled slot) replaced by an xor with zero.
  void ReplaceMovWithXor(Instruction* parent);
  // A generated broadcast of the math or memory lane's immediate, for a word whose slot 0 is a nop.
  void EncodeImplicitBroadcast(Instruction* vliw);
  // The word's immediate field, reconciled between the lanes.
  std::string ImmediateField(Instruction* vliw) const;
  std::string MemoryImmediateField(Instruction* vliw) const;

  AssemblerOptions options_;
  Program* program_ = nullptr;
  VliwFormat format_;
  Instruction* current_vliw_ = nullptr;
  ScalarLaneEncoder scalar_encoder_;
  MathLaneEncoder math_encoder_;
  MemoryLaneEncoder memory_encoder_;
  EncodingTables tables_;
};

// Instructions that carry no encoding: terminate, assert, block_start, block_end, dump, dumpc.
bool IsPseudoInstruction(const Instruction* inst);

}  // namespace assembler

#endif  // IPU_COMPILER_ASSEMBLER_ASSEMBLER_H_
