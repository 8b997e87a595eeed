// Utilities of the I/O instructions: which instructions access line buffers or local memory, which
// buffer records an access touches, I/O instructions made together with the stall that waits for
// them, and access to groups of spill or sheet registers by index.
#ifndef IPU_COMPILER_TRANSLATION_IO_INSTRUCTION_UTIL_H_
#define IPU_COMPILER_TRANSLATION_IO_INSTRUCTION_UTIL_H_

#include <array>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"

// The meta of accumulating accesses, or input and output.
bool IsHighLevelLineBufferAccess(const Instruction* inst);
// The line-buffer trait: ldvec, stvec, ldsheet, stsheet, consume, commit, startio, startioi.
bool IsLowLevelLineBufferAccess(const Instruction* inst);
// load, store, ldc and lut.
bool IsLocalRAMAccess(const Instruction* inst);
// ldvec, stvec, ldsheet, stsheet, consume and commit.
bool IsSheetTransfer(const Instruction* inst);
// A sheet transfer whose flag inputs 5, 6, 7 are: set, 0, 0 (100) or set, set, 0 (110).
bool IsSheetTransferFlags100(const Instruction* inst);
bool IsSheetTransferFlags110(const Instruction* inst);
// For a line-buffer access: false only when the flag inputs 5, 6 and 7 are all constant 0.
bool HasLineBufferFlags(const Instruction* inst);
// Inputs 8 to 11 as constants, with 0, 0, `default10`, `default11` where they are not constant. A
// stall stands for the access it waits for.
std::array<int32_t, 4> GetLineBufferAccessOffsets(const Instruction* inst, int32_t default10, int32_t default11);
// The buffer index that input 0 holds, read in the program's constant context.
int64_t GetBufferIndex(const Instruction* inst);
InputOutputBuffer* GetInputOutputBuffer(const Instruction* inst);
// Whether input 0 is chosen at run time by a sel.
bool HasDynamicBufferId(const Instruction* inst);
// The buffer indices an access may touch.
std::vector<int64_t> GetAccessedBuffers(const Instruction* inst);
// Why `program` cannot be compiled for an access whose buffer is not one the program names: a
// buffer operand other than a buffer's name or a sel among names (a value computed at run time, a
// name that is no buffer of the program). Empty when every access names its buffers.
std::string UnnamedBufferAccessRefusal(const Program* program);
std::vector<InputOutputBuffer*> GetAccessedBufferRecords(const Instruction* inst);
// The one record an access (or the stall that waits for it) touches.
InputOutputBuffer* GetAccessedBuffer(const Instruction* inst);
Instruction* GetFirstInputProducer(const Instruction* inst);
Instruction* GetFirstOutputConsumer(const Instruction* inst);
// The stall that waits for `inst` (its first consumer, through blocks).
Instruction* GetConsumingStall(const Instruction* inst);

// The operands of a new I/O instruction: entries 0 to 13 (null where a default applies), extra
// operands, and the number and register kind of its data outputs.
struct IoOperands {
  std::array<Operand*, 14> operands{};
  std::vector<Operand*> extra_operands;
  int32_t output_count = 0;
  int32_t output_register_type = OPERAND_REGISTER_Temp;
};

// The I/O instruction and its stall, both inserted before `anchor`.
std::pair<Instruction*, Instruction*> CreateIOInstructionWithStall(Instruction* anchor, int opcode,
                                                                  const InstructionModifiers& modifiers,
                                                                  const IoOperands& operands);
// A new stall (not inserted) that waits for `inst` through a new interlock output of `inst`.
Instruction* AppendStall(Instruction* inst);
// `count` instructions of `opcode` over one operand, partition by partition, chained through their
// outputs; all but the last are inserted before `anchor`, the last is returned. Null for count < 1.
Instruction* CreatePartitionChain(int32_t count, Instruction* anchor, int opcode, Operand* op,
                                  const std::vector<Operand*>& extra_operands);
// The chain over the lane groups of a memory bank: `description.lanes_per_sram_bank_` instructions
// of `opcode`, instruction i reading (the previous one's output or Constant 0, Constant 1 << i,
// `address`, `extra_operands`) with the modifiers of `position`; all but the last get a fresh
// register of the address's kind and are inserted before `position`; the last is returned
// unplaced and without output. A template over the description, so the IR needs no link to the
// hardware set-up.
template <typename Description>
Instruction* CreateLaneGroupChain(const Description& description, Instruction* position, int opcode,
                                  Operand* address, const std::vector<Operand*>& extra_operands) {
  return CreatePartitionChain(description.lanes_per_sram_bank_, position, opcode, address, extra_operands);
}

// Registers of one type addressed by an index.
class OperandGroup {
 public:
  explicit OperandGroup(int32_t element_stride = 1) : element_stride_(element_stride) {}

  void Add(Operand* operand);
  // Every entry becomes a new register of the group's type.
  void Renew();
  // Reads the entry the index selects: an mmov for a constant index, else a vldpm over the group.
  Instruction* Load(Instruction* anchor, const InstructionModifiers& modifiers, Operand* base, int64_t imm,
                    Operand* index);
  Instruction* LoadFromZero(Instruction* anchor, const InstructionModifiers& modifiers, Operand* index);
  // A vstpm writing `target` (as many entries as this group) from this group's entries.
  Instruction* Store(Instruction* anchor, const InstructionModifiers& modifiers, OperandGroup& target,
                     Operand* address, Operand* value);
  Instruction* StoreInPlace(Instruction* anchor, const InstructionModifiers& modifiers, Operand* address,
                            Operand* value);

  std::vector<Operand*> operands_;
  int register_type_ = 0;
  int32_t element_stride_;
};

#endif  // IPU_COMPILER_TRANSLATION_IO_INSTRUCTION_UTIL_H_
