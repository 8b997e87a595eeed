/*
 * Removes register moves whose readers can take the source operand directly. A single forward walk
 * tests each instruction: CanRemove only decides, from opcode, register kinds, modifiers and block
 * boundaries, and Remove then rewires the program. Because readers are rewired at once, a later
 * move in a chain is judged against its new source: with b <- a and c <- b, removing the first
 * leaves c <- a to be tested when the walk gets there.
 */
#include "ipu/compiler/translation/move_elimination.h"

#include <iterator>

#include "base/logging.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// Keeps bits 0 to 26, so instructions that differ only in higher modifier bits still count as
// alike.
constexpr uint32_t kComparedModifierBits = (1u << 27) - 1;

bool SameModifierBits(const Instruction* a, const Instruction* b) {
  return (a->modifiers().bits() & kComparedModifierBits) == (b->modifiers().bits() & kComparedModifierBits);
}

bool IsTempOrShift(const Operand* op) {
  return op->RegisterType() == OPERAND_REGISTER_Temp || op->RegisterType() == OPERAND_REGISTER_Shift;
}

bool IsMemoryResident(const Operand* op) { return (op->Meta() & OPERAND_SRAM) != 0; }

bool IsConsumedByBlock(const Operand* op) {
  for (const Instruction* consumer : op->consumers()) {
    if (consumer->IsBlockStart() || consumer->IsBlockEnd()) return true;
  }
  return false;
}

}  // namespace

MoveElimination::MoveElimination(Program* program, bool same_register_type, bool identical_only,
                                 bool strict_modifiers, bool protect_block_imports)
    : BaseTranslation(program),
      same_register_type_(same_register_type),
      identical_only_(identical_only),
      strict_modifiers_(strict_modifiers),
      protect_block_imports_(protect_block_imports) {}

bool MoveElimination::CanRemove(const Instruction* move) const {
  const int opcode = move->Opcode();
  if (opcode == OPCODE_mmov) {
    if (IsMemoryResident(move->Input(0)) || IsMemoryResident(move->Output(0))) return false;
  } else if (opcode != OPCODE_mov && opcode != OPCODE_copy) {
    return false;
  }
  Operand* out = move->Output(0);
  Operand* in = move->Input(0);
  // Remove hands the move's non-data inputs to the first consumer, so a result without one is not
  // accepted here.
  if (out->consumers().empty()) return false;
  if (identical_only_ && (out->RegisterType() != in->RegisterType() || out->Index() != in->Index())) return false;

  // Register kinds.
  const bool same_type = out->RegisterType() == in->RegisterType();
  if (!same_type) {
    if (same_register_type_) return false;
    if (IsTempOrShift(out) && !in->IsConstant() && !in->IsScalar()) {
      if (!IsTempOrShift(in) || HasShiftWritingConsumer(out)) return false;
    }
  }

  // Modifiers.
  const Instruction* in_producer = in->producer();
  // An empty branch means the modifiers are no obstacle, and the block checks below still apply.
  // Order matters: matching modifiers and predicate-to-predicate moves pass before
  // strict_modifiers_ can refuse.
  if (in_producer != nullptr && SameModifierBits(in_producer, move)) {
  } else if (in->IsPredicate() && out->IsPredicate()) {
  } else if (strict_modifiers_) {
    return false;
  } else if (in->IsConstant()) {
  } else if (in_producer == nullptr) {
    return false;
  } else if (move->modifiers().width() != in_producer->modifiers().width()) {
    if (move->is_signed()) return false;
  } else {
    // Widths agree but other compared bits differ, so each reader must also work at the move's
    // width.
    for (const Instruction* consumer : out->consumers()) {
      if (consumer->modifiers().width() != move->modifiers().width()) return false;
    }
  }

  // Block boundaries.
  if (!same_type && (HasNonNullBlockStartUse(out) || HasNonNullBlockEndUse(out))) return false;
  // Such a move goes only if its source is itself made by a copy that can take its place: same
  // modifiers, same register kind, and a single reader to rewire.
  if ((!in->IsRegister() && IsConsumedByBlock(out)) || (protect_block_imports_ && HasNonNullBlockStartUse(out))) {
    return in_producer != nullptr && IsCopyInstruction(in_producer) && out->consumers().size() == 1 &&
           SameModifierBits(in_producer, move) && same_type;
  }
  return true;
}

void MoveElimination::Remove(Instruction* move) {
  Operand* output = move->Output(0);
  Operand* in = move->Input(0);
  if (in->producer() != nullptr) {
    // Non-data outputs pass to the source's producer; without a producer they have nowhere to go,
    // hence the fatal check below.
    MoveNonDataOutputs(move, in->producer());
  } else {
    for (const Operand* op : move->Outputs()) {
      if (!op->IsData()) LOG(FATAL) << "Check failed: !inst->HasNonDataOutput() ";
    }
  }
  CHECK(!output->consumers_.empty());
  // Must come before ReplaceOperand, while the output still lists its own consumers.
  MoveNonDataInputs(move, output->consumers().front());
  ReplaceOperand(output, in);
  RemoveInstructionAndRelease(move, true);
}

void MoveElimination::Translate() {
  const Program::InstructionList& instructions = program_->instructions();
  for (auto it = instructions.begin(); it != instructions.end();) {
    Instruction* move = *it;
    // Step past the move first, since Remove takes it out of the list being walked.
    ++it;
    if (CanRemove(move)) Remove(move);
  }
}

}  // namespace translation
