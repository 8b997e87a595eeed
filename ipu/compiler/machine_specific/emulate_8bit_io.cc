/*
 * Widens 8-bit memory and I/O instructions to 16 bits in one walk over the program, leaving other
 * opcodes at their width. A loaded value gets a conversion only if some reader is not 8 bits wide,
 * a stored one only if its producer is not. Both cases share one routine that builds the
 * conversion, redirects readers and places it.
 */
#include "ipu/compiler/machine_specific/emulate_8bit_io.h"

#include <iterator>
#include <set>

#include "base/logging.h"
#include "ipu/compiler/machine_specific/lowering_builders.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

using lowering::Const;
using lowering::Op;
using lowering::S16;
using lowering::U16;

namespace {

// Spill, scalar spill, scalar constant and sheet registers: values that are moved with `mmov`.
constexpr int kMemoryOperandMeta = 64;

void Widen(Instruction* inst) {
  InstructionModifiers m = inst->modifiers();
  m.SetWidth(16);
  inst->set_modifiers(m);
  CHECK(inst->modifiers().width() == 16);
}

bool HasWiderConsumer(const Operand* x) {
  for (const Instruction* consumer : x->consumers()) {
    if (consumer->modifiers().width() != 8) return true;
  }
  return false;
}

// The index of the stored value, or -1 for an instruction that stores nothing.
int StoredValueIndex(const Instruction* inst) {
  if (inst->Opcode() == OPCODE_store) return 2;
  if (inst->Opcode() == OPCODE_output) return 10;
  return -1;
}

}  // namespace

Emulate8bitIO::Emulate8bitIO(Program* program, bool mov_unsigned_loads)
    : BaseTranslation(program), mov_unsigned_loads_(mov_unsigned_loads) {}

Emulate8bitIO::~Emulate8bitIO() = default;

void Emulate8bitIO::Translate() {
  const auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    // Advancing first makes the conversion of a load land before the next instruction to visit, so
    // the walk does not revisit it.
    ++it;
    if (inst->modifiers().width() != 8) continue;
    switch (inst->Opcode()) {
      case OPCODE_load:
      case OPCODE_ldc:
      case OPCODE_lut:
      case OPCODE_input: {
        Widen(inst);
        Operand* value = inst->Output(0);
        if (!HasWiderConsumer(value)) break;
        CHECK(it != list.end()) << "A load read by a later instruction is last: " << inst->ToString();
        InsertOperandConversion(*it, inst->is_signed(), mov_unsigned_loads_ && !inst->is_signed(), value);
        break;
      }
      case OPCODE_store:
      case OPCODE_output: {
        Widen(inst);
        const int index = StoredValueIndex(inst);
        if (index >= static_cast<int>(inst->Inputs().size())) break;
        Operand* value = inst->Input(index);
        const Instruction* producer = GetNonBlockProducer(value);
        // A load widened earlier in this walk counts as 16 bits here, so a loaded byte that is
        // stored again is converted too. Signedness comes from the producer, not from the store.
        if (producer != nullptr && producer->modifiers().width() != 8) {
          InsertOperandConversion(inst, producer->is_signed(), false, value);
        }
        break;
      }
      case OPCODE_vlddm:
      case OPCODE_vldpm:
      case OPCODE_vstpm:
        Widen(inst);
        break;
      default:
        break;
    }
  }
}

void Emulate8bitIO::InsertOperandConversion(Instruction* position, bool is_signed, bool plain, Operand* x) {
  const InstructionModifiers* m = is_signed ? &S16() : &U16();
  Operand* y = (x->Meta() & kMemoryOperandMeta) != 0 ? Op(OPCODE_mmov, {x}, m) : x;
  Operand* c = nullptr;
  if (plain) {
    c = Op(OPCODE_mov, {y}, m);
  } else if (is_signed) {
    // For 0x12F0 the left shift gives 0xF000 and the arithmetic right shift 0xFFF0, or -16; the
    // mask below would give 0x00F0, or 240.
    c = Op(OPCODE_shr, {Op(OPCODE_shl, {y, Const(8)}, m), Const(8)}, m);
  } else {
    c = Op(OPCODE_and, {y, Const(255)}, m);
  }
  // A load's conversion also takes this branch when the next instruction stores the loaded value;
  // no reader lies between the two, so none is missed.
  const int stored = StoredValueIndex(position);
  if (stored >= 0 && stored < static_cast<int>(position->Inputs().size()) && position->Input(stored) == x) {
    // Before a store: the store and the readers after it that are not 8 bits wide.
    std::set<const Instruction*> after;
    const auto& list = program_->instructions();
    bool seen = false;
    for (const Instruction* inst : list) {
      if (inst == position) seen = true;
      else if (seen) after.insert(inst);
    }
    ReplaceInput(position, stored, c);
    ReplaceOperandIf(x, c, [&after](const Instruction* consumer) {
      return after.count(consumer) != 0 && consumer->modifiers().width() != 8;
    });
  } else {
    // After a load: every placed reader that is not 8 bits wide (the new instructions read x).
    ReplaceOperandIf(x, c, [](const Instruction* consumer) {
      return consumer->program() != nullptr && consumer->modifiers().width() != 8;
    });
  }
  // Placement comes last: the load branch skips unplaced readers, and a conversion already in the
  // program would have its own input replaced by its result.
  InsertBefore(position, c->producer());
}

}  // namespace translation
