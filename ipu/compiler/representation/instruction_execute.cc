// Lane execution of the instruction families and opcodes.
//
// The functional model executes instructions through these bodies. Until the lane semantics are
// in place, executing an instruction stops the program with the instruction's text, so that no
// caller mistakes an unexecuted instruction for a computed one.
#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/processor.h"

namespace {

[[noreturn]] void NotExecutable(const Instruction* instruction) {
  LOG(FATAL) << "Unimplemented code " << "Cannot execute " << instruction->ToString();
  __builtin_unreachable();
}

}  // namespace

void ArithmeticInstruction::Execute(const ExecutionContext&) { NotExecutable(this); }
void VectorArithmeticInstruction::Execute(const ExecutionContext&) { NotExecutable(this); }
void WideArithmeticInstruction::Execute(const ExecutionContext&) { NotExecutable(this); }
void WideVectorArithmeticInstruction::Execute(const ExecutionContext&) { NotExecutable(this); }
void LoadInstruction::Execute(const ExecutionContext&) { NotExecutable(this); }
void StoreInstruction::Execute(const ExecutionContext&) { NotExecutable(this); }

#define ISA_LANE_BODY_ArithmeticInstruction(mnemonic)                                                   \
  int64_t mnemonic##Instruction::ComputeLane(const ExecutionContext&, int64_t, int64_t, int64_t, int64_t) { \
    NotExecutable(this);                                                                                 \
  }
#define ISA_LANE_BODY_VectorArithmeticInstruction ISA_LANE_BODY_ArithmeticInstruction
#define ISA_LANE_BODY_WideArithmeticInstruction ISA_LANE_BODY_ArithmeticInstruction
#define ISA_LANE_BODY_WideVectorArithmeticInstruction ISA_LANE_BODY_ArithmeticInstruction
#define ISA_LANE_BODY_LoadInstruction(mnemonic)                                                          \
  std::pair<bool, int64_t> mnemonic##Instruction::ComputeLane(const ExecutionContext&,                   \
                                                              const std::vector<int64_t>&) {             \
    NotExecutable(this);                                                                                 \
  }
#define ISA_LANE_BODY_StoreInstruction(mnemonic)                                                          \
  void mnemonic##Instruction::ComputeLane(const ExecutionContext&, const int64_t*, int, int64_t) {        \
    NotExecutable(this);                                                                                 \
  }
#define ISA_LANE_BODY_Instruction(mnemonic) \
  void mnemonic##Instruction::Execute(const ExecutionContext&) { NotExecutable(this); }

#define ISA_OPCODE(mnemonic, Base, Meta) ISA_LANE_BODY_##Base(mnemonic)
#include "ipu/compiler/representation/isa.def"
