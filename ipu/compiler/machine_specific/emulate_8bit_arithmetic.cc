/*
 * Rewrites 8-bit instructions as 16-bit ones in a single walk over the program. For each 8-bit
 * result the walk records a 16-bit operand and a flag that tells whether its upper byte already
 * extends the low byte; extension is put off until a reader depends on that byte. Later 8-bit
 * instructions pick up these entries as inputs, wider instructions get an extended value, and
 * block instructions have their operands exchanged. Producers therefore have to be visited before
 * their readers. Replaced operands are held until the walk ends, because the entries are looked up
 * by operand id.
 */
#include "ipu/compiler/machine_specific/emulate_8bit_arithmetic.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/machine_specific/lowering_builders.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

using lowering::Const;
using lowering::Op;
using lowering::S16;
using lowering::U16;

namespace {

bool IsMemImm(const Operand* x) {
  return x->Type() == OPERAND_TYPE_CONSTANT && x->SubType() == OPERAND_CONSTANT_MemImm;
}

// The modifiers new 16-bit instructions get for a consumer or an emulated instruction.
InstructionModifiers Width16(bool is_signed) { return is_signed ? S16() : U16(); }

// Gives `modifiers` to the unplaced producer of `op` (and its unplaced producers) and places them
// before `position`.
void PlaceProducer(Instruction* position, Operand* op, const InstructionModifiers& modifiers) {
  Instruction* producer = op->producer();
  // Nothing to place for a register without a producer or one whose producer is already in a
  // program, as happens when an existing operand is passed through unchanged.
  if (producer == nullptr || producer->program() != nullptr) return;
  PropagateModifiers(modifiers, producer);
  InsertBefore(position, producer);
}

}  // namespace

// Returns an operand whose upper byte extends the low byte. For 0x01F0 the signed form shifts to
// 0xF000 and back to 0xFFF0 (-16); the unsigned form masks to 0x00F0 (240). The instructions built
// here are not in the program yet, so the caller has to place them. An entry already flagged as
// extended builds nothing.
ByteEntry ExtendByte(bool is_signed, const ByteEntry& entry) {
  if (entry.second) return entry;
  Operand* x = entry.first;
  if (is_signed) return {Op(OPCODE_shr, {Op(OPCODE_shl, {x, Const(8)}, &S16()), Const(8)}, &S16()), true};
  return {Op(OPCODE_and, {x, Const(255)}, &U16()), true};
}

Emulate8bitArithmetic::Emulate8bitArithmetic(Program* program) : BaseTranslation(program) {}

Emulate8bitArithmetic::~Emulate8bitArithmetic() = default;

void Emulate8bitArithmetic::Record(Operand* key, const ByteEntry& entry) {
  // The first entry for an id stays; later calls for the same operand change nothing.
  if (widened_operands_.count(key->id()) != 0) return;
  widened_operands_[key->id()] = entry;
  for (Operand* op : {key, entry.first}) {
    // Key and replacement can be the same operand, as for a def. The set makes sure each operand
    // is held once, matching the single release at the end of the walk.
    if (held_.insert(op).second) op->Hold();
  }
}

void Emulate8bitArithmetic::Translate() {
  widened_operands_.clear();
  const auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    // The iterator moves on first because Emulate removes the current instruction from the list.
    // New instructions go in before the current one, so the walk does not visit them.
    ++it;
    if (IsBlockInstruction(inst)) {
      WidenBlockOperands(inst);
    } else if (inst->modifiers().width() == 8) {
      Emulate(inst);
    } else if (!inst->Inputs().empty()) {
      ExtendInputs(inst);
    }
  }
  // The keys of removed instructions' outputs and unused constants go now.
  widened_operands_.clear();
  std::vector<Operand*> held(held_.begin(), held_.end());
  held_.clear();
  // All holds are dropped before anything is released, so that ReleaseUnused sees operands kept by
  // real uses only.
  for (Operand* op : held) op->Unhold();
  ReleaseUnused(program_, held);
}

void Emulate8bitArithmetic::ExtendInputs(Instruction* inst) {
  for (size_t i = 0; i < inst->Inputs().size(); ++i) {
    Operand* x = inst->Input(static_cast<int>(i));
    if (x->IsConstant()) continue;
    const Instruction* producer = GetNonBlockProducer(x);
    // A register written by a wider instruction can have an entry too, because an 8-bit reader
    // records it as not extended. A wide reader must still get the full value: without this test
    // 0x1234 would reach it as 0x34.
    if (producer != nullptr && producer->modifiers().width() > 8) continue;
    auto found = widened_operands_.find(x->id());
    if (found == widened_operands_.end()) continue;
    const Instruction* source = GetNonBlockProducer(found->second.first);
    // The instruction that made the value decides how it is extended; the reader's signedness
    // counts only if no such producer is found.
    const bool is_signed = source != nullptr ? source->is_signed() : inst->is_signed();
    // Built per consumer: each 16-bit reader gets its own extension.
    const ByteEntry extended = ExtendByte(is_signed, found->second);
    PlaceProducer(inst, extended.first, Width16(inst->is_signed()));
    if (extended.first != x) ReplaceInput(inst, static_cast<int>(i), extended.first);
  }
}

// Predicates and MemImm constants pass through as they are. Other constants are cut to a byte and
// extended at once: 200 becomes -56 if signed, and -1 becomes 255 if unsigned. A register seen for
// the first time stands for itself, with nothing assumed about its upper byte.
ByteEntry Emulate8bitArithmetic::InputEntry(Operand* x) {
  if (x->IsPredicate() || IsMemImm(x)) return {x, true};
  auto found = widened_operands_.find(x->id());
  if (found != widened_operands_.end()) return found->second;
  ByteEntry entry{x, false};
  if (x->IsConstant()) {
    const int64_t value = ReadConstant(x);
    entry = {Const(IsSignedOperand(x) ? static_cast<int8_t>(value & 0xFF) : (value & 0xFF)), true};
  }
  Record(x, entry);
  return entry;
}

void Emulate8bitArithmetic::Emulate(Instruction* inst) {
  std::vector<ByteEntry> inputs;
  for (Operand* x : inst->Inputs()) {
    if (x->Type() == OPERAND_TYPE_DEPENDENCY) {
      if (IsDebugOutputOn()) printf("Dropped non-data input: %s\n", x->ToString().c_str());
      continue;
    }
    inputs.push_back(InputEntry(x));
  }
  ByteEntry result{nullptr, false};
  const InstructionModifiers modifiers = Width16(inst->is_signed());
  // A def computes nothing, so it stays in place with its width changed and its outputs serve as
  // their own entries. It has to return here, before the check for inputs.
  if (inst->Opcode() == OPCODE_def) {
    InstructionModifiers widened = inst->modifiers();
    widened.SetWidth(16);
    inst->set_modifiers(widened);
    CHECK(inst->modifiers().width() == 16);
    for (Operand* output : inst->Outputs()) Record(output, {output, true});
    return;
  }
  CHECK(!inputs.empty()) << "An 8-bit instruction without inputs cannot be emulated: " << inst->ToString();
  if (inst->Opcode() == OPCODE_sel) {
    CHECK(inputs.size() == 3) << inst->ToString();
    Operand* p = inst->Input(0);
    const ByteEntry& e1 = inputs[1];
    const ByteEntry& e2 = inputs[2];
    // Without a predicate the first input acts as a bit mask: 0xF0 with 0xAB and 0xCD gives 0xA0 |
    // 0x0D = 0xAD.
    Operand* r = p->IsPredicate()
                     ? Op(OPCODE_sel, {p, e1.first, e2.first})
                     : Op(OPCODE_or, {Op(OPCODE_and, {p, e1.first}), Op(OPCODE_and, {Op(OPCODE_not, {p}), e2.first})});
    result = {r, e1.second && e2.second};
  } else {
    CHECK(inputs.size() <= 3) << inst->ToString();
    // Missing inputs become null entries, which the builder skips, so one signature serves
    // instructions with one to three inputs.
    inputs.resize(3, ByteEntry{nullptr, true});
    result = EmulateInstruction(inst, inputs[0], inputs[1], inputs[2]);
  }
  PlaceProducer(inst, result.first, modifiers);
  if (IsDebugOutputOn()) printf("Emulated %s\n", inst->ToString().c_str());
  if (!inst->Outputs().empty()) {
    Operand* output = inst->Output(0);
    // A predicate has no byte to extend, so it takes the output's place everywhere at once. Other
    // results are only recorded, and readers are switched when the walk reaches them.
    if (result.first->IsPredicate()) {
      ReplaceOperand(output, result.first);
    } else {
      Record(output, result);
    }
  }
  // Removal comes last: the replacement was placed relative to this instruction, and recording has
  // put a hold on its output.
  RemoveInstructionAndRelease(inst, true);
}

ByteEntry Emulate8bitArithmetic::EmulateInstruction(Instruction* inst, const ByteEntry& e0, const ByteEntry& e1,
                                                    const ByteEntry& e2) {
  const int opcode = inst->Opcode();
  const bool is_signed = inst->is_signed();
  // Repeats the opcode on the widened inputs. The result is scalar only if all the inputs present
  // are, and a predicate if the opcode yields one.
  auto build = [opcode](std::initializer_list<const ByteEntry*> entries) {
    Instruction* built = CreateInstruction(opcode);
    bool scalar = true;
    for (const ByteEntry* e : entries) {
      if (e->first == nullptr) continue;
      built->AddInput(e->first);
      scalar = scalar && e->first->IsScalar();
    }
    const bool predicate = (OpcodeMeta(opcode) & META_PREDICATE_OUTPUT) != 0;
    built->AddOutput(predicate ? CreatePredicateOrScalarPredicate(scalar) : CreateTempOrScalarTemp(scalar));
    return built->Output(0);
  };
  // A copy moves all 16 bits, so the flag of its source stays valid; the register type is that of
  // the original output.
  auto copy = [inst](int copy_opcode, const ByteEntry& e) {
    Instruction* built = CreateInstruction(copy_opcode);
    built->AddInput(e.first);
    built->AddOutput(CreateRegisterOperand(inst->Output(0)->RegisterType(), -1));
    return ByteEntry{built->Output(0), e.second};
  };
  switch (opcode) {
    case OPCODE_mov:
    case OPCODE_set:
    case OPCODE_copy:
      return copy(OPCODE_copy, e0);
    case OPCODE_mmov:
      return copy(OPCODE_mmov, e0);
    // For example, 0x01F0 shifted right by 4 gives the low byte 0x1F, while the byte 0xF0 must
    // give 0x0F.
    case OPCODE_div:
    case OPCODE_rem:
    case OPCODE_seq:
    case OPCODE_sne:
    case OPCODE_slt:
    case OPCODE_sle:
    case OPCODE_max:
    case OPCODE_min:
    case OPCODE_shr:
    case OPCODE_avg:
    case OPCODE_dump: {
      // The result depends on the upper byte: extend first.
      const ByteEntry x0 = e0.first != nullptr ? ExtendByte(is_signed, e0) : e0;
      const ByteEntry x1 = e1.first != nullptr ? ExtendByte(is_signed, e1) : e1;
      // -128 / -1 gives 128, which the byte holds as -128: that quotient needs a new extension.
      const bool overflows = opcode == OPCODE_div && is_signed;
      return {build({&x0, &x1}), !overflows};
    }
    case OPCODE_abs: {
      // The absolute value of the signed byte whatever the signedness; 128 (from -128) is a valid
      // unsigned extension but not a signed one.
      const ByteEntry x0 = ExtendByte(true, e0);
      return {build({&x0}), !is_signed};
    }
    case OPCODE_shl: {
      // The amount is the low byte only.
      const ByteEntry x1 = e1.first != nullptr ? ExtendByte(false, e1) : e1;
      // The shifted value needs no extension: bits only move upwards, so nothing above bit 7 can
      // reach the low byte. The result's own upper byte is left open.
      return {build({&e0, &x1}), false};
    }
    case OPCODE_add:
    case OPCODE_sub:
    case OPCODE_mul:
    case OPCODE_and:
    case OPCODE_or:
    case OPCODE_xor:
    case OPCODE_not:
    case OPCODE_rdnx:
    case OPCODE_rdny:
      // In sums and products the low byte depends on the low bytes alone: 0x01F0 + 0x0120 = 0x0310
      // ends in 0x10, just as 0xF0 + 0x20 does. Carries can spoil the upper byte, hence the false
      // flag.
      return {build({&e0, &e1}), false};
    case OPCODE_mad:
    case OPCODE_msub:
    case OPCODE_shift:
    case OPCODE_rdnxyi:
      return {build({&e0, &e1, &e2}), false};
    default:
      LOG(FATAL) << "Unimplemented code " << "Unable to emulate " << inst->ToString();
      return {nullptr, false};
  }
}

// Input i and output i of a block instruction belong together, so both switch to the widened
// register kind. No extension is built here; the flag travels on with the new output.
void Emulate8bitArithmetic::WidenBlockOperands(Instruction* block) {
  for (size_t i = 0; i < block->Inputs().size(); ++i) {
    Operand* x = block->Input(static_cast<int>(i));
    if (x->IsConstant()) continue;
    auto found = widened_operands_.find(x->id());
    if (found == widened_operands_.end()) continue;
    const ByteEntry entry = found->second;
    ReplaceInput(block, static_cast<int>(i), entry.first);
    if (i < block->Outputs().size() && block->Output(static_cast<int>(i))->IsRegister()) {
      Operand* fresh = CreateRegisterOperand(entry.first->RegisterType(), -1);
      // The entry is filed under the old output, which later readers still name, and has to be
      // made before that output is replaced on the block.
      Record(block->Output(static_cast<int>(i)), {fresh, entry.second});
      SetOutput(block, static_cast<int>(i), fresh);
    }
  }
}

}  // namespace translation
