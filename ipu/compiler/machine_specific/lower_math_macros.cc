/*
 * Expands compound arithmetic and debug dumps into simpler instructions, in two independent passes
 * that each walk the instruction list once. The arithmetic pass first infers value ranges, then
 * either puts a newly built replacement in an instruction's place or splits a saturating one in
 * two. The dump pass turns each dump into an interrupt followed by a stall, tied by a dependency.
 * Both loops step their iterator before touching the instruction, because it may be removed;
 * instructions inserted next to it are therefore not visited.
 */
#include "ipu/compiler/machine_specific/lower_math_macros.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/machine_specific/lowering_builders.h"
#include "ipu/compiler/representation/bounds.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

using lowering::Build;
using lowering::Const;
using lowering::Op;
using lowering::S16;
using lowering::U16;
using lowering::With;
using lowering::Zero;

namespace {

// The operand's inferred range lies inside `range`; an operand without an entry is unbounded.
bool HasBoundsWithin(const Program* program, const Operand* op, const Bounds& range) {
  const auto& bounds = program->bounds();
  auto found = bounds.find(op->id());
  return found != bounds.end() && found->second.IsSubsetOf(range);
}

// Links `inst`, made in the context of `position` (so already of its program, block and group),
// right before `position`.
void LinkBefore(Instruction* position, Instruction* inst) { position->program()->InsertBefore(position, inst); }

}  // namespace

LowerMathMacros::LowerMathMacros(Program* program, bool support_absadd, bool use_extended_isa)
    : BaseTranslation(program), support_absadd_(support_absadd), use_extended_isa_(use_extended_isa) {}

LowerMathMacros::~LowerMathMacros() = default;

void LowerMathMacros::Translate() {
  // Has to run before the walk: the choice of form for `absd` reads the ranges it leaves in the
  // program.
  BoundsInference bounds(program_);
  bounds.Translate();
  const auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    Instruction* replacement = BuildReplacement(inst);
    if (replacement != nullptr) {
      // After the swap the replacement writes the original output operand, so its readers need no
      // change and its id still finds its bounds entry. The removed instruction is left with the
      // replacement's unused output.
      SwapOutputs(replacement, 0, inst, 0);
      InsertBefore(inst, replacement);
      RemoveInstructionAndRelease(inst);
    } else if (use_extended_isa_ && inst->HasModifier(INSTRUCTION_MODIFIER_sat)) {
      LowerSaturation(inst);
    }
  }
}

Instruction* LowerMathMacros::BuildReplacement(Instruction* inst) {
  const InstructionModifiers& m = inst->modifiers();
  const InstructionModifiers signed_m = With(m, INSTRUCTION_MODIFIER_s);
  switch (inst->Opcode()) {
    // The general form handles full-width values: unsigned 0xFFFF and 1 give 0xFFFF - 1 = 0xFFFE,
    // where a signed subtraction would read -1 - 1 and end at 2.
    case OPCODE_absd: {
      Operand* a = inst->Input(0);
      Operand* b = inst->Input(1);
      // One bit narrower than the type, so the difference of two such values still fits the full
      // width as a signed number: 3 - 200 = -197, whose absolute value is 197.
      const Bounds half = Bounds::ForType(m.width() - 1, true, false);
      if (HasBoundsWithin(program_, a, half) && HasBoundsWithin(program_, b, half)) {
        // The difference cannot overflow, so its absolute value is the distance.
        Operand* d = Op(OPCODE_sub, {a, b}, &signed_m);
        // `absadd` is picked here directly, since an `abs` built at this point would not be
        // visited by the walk.
        return support_absadd_ ? Build(OPCODE_absadd, {d, Zero()}, &m) : Build(OPCODE_abs, {d}, &m);
      }
      // Compared with the instruction's own signedness: an unsigned distance of full-width values
      // needs unsigned bounds.
      return Build(OPCODE_sub, {Op(OPCODE_max, {a, b}, &m), Op(OPCODE_min, {a, b}, &m)}, &m);
    }
    case OPCODE_avg: {
      if (!inst->is_signed() || use_extended_isa_) return nullptr;
      // The unsigned average of the bit patterns, with bit 15 flipped where the signs differ.
      Operand* a = inst->Input(0);
      Operand* b = inst->Input(1);
      Operand* average = Op(OPCODE_avg, {a, b}, &U16());
      // For -2 and 4, the unsigned average of 0xFFFE and 4 is 0x8001; the signs differ, so bit 15
      // is flipped and 1 remains. For -2 and -4 the average 0xFFFD is already -3 and `sign` is 0.
      Operand* sign = Op(OPCODE_and, {Op(OPCODE_xor, {a, b}, &U16()), Const(0x8000)}, &U16());
      return Build(OPCODE_xor, {average, sign}, &S16());
    }
    case OPCODE_abs:
      if (!support_absadd_) return nullptr;
      return Build(OPCODE_absadd, {inst->Input(0), Zero()}, &m);
    default:
      return nullptr;
  }
}

// The instruction keeps computing, but writes its wrapped result to a temporary and its overflow
// flag to a predicate; a second instruction picks the final value from the two.
void LowerMathMacros::LowerSaturation(Instruction* inst) {
  const bool add_op = inst->Opcode() == OPCODE_add;
  const bool sub_op = inst->Opcode() == OPCODE_sub;
  CHECK(add_op || sub_op) << "Saturation is not supported for " << inst->ToString();
  inst->RemoveModifier(INSTRUCTION_MODIFIER_sat);
  // Copied after `sat` is removed and before `ov` is added, so the second instruction carries
  // neither.
  const InstructionModifiers m = inst->modifiers();
  const bool scalar = inst->IsScalar();
  Operand* t = CreateTempOrScalarTemp(scalar);
  Operand* p = CreatePredicateOrScalarPredicate(scalar);
  inst->AddModifier(INSTRUCTION_MODIFIER_ov);
  Operand* o = SwapOutput(inst, 0, t);
  inst->AddOutput(p);
  // An unsigned subtraction overflows only below zero, so a select of Zero is enough: 3 - 5 wraps
  // to 0xFFFE and yields 0. The other cases have a nonzero bound, such as 0xFFFF for an unsigned
  // add, and leave it to `satu`.
  Instruction* saturate = (add_op || inst->is_signed()) ? Build(OPCODE_satu, {p, t}, &m, 0)
                                                        : Build(OPCODE_sel, {p, Zero(), t}, &m, 0);
  saturate->AddOutput(o);
  program_->InsertAfter(inst, saturate);
}

LowerDump::LowerDump(Program* program, const StencilProcessorDescription& description)
    : BaseTranslation(program), description_(description) {}

LowerDump::~LowerDump() = default;

void LowerDump::Translate() {
  // Both dump widths share this counter, which advances only on dumps, so numbers follow list
  // order from 1.
  int number = 1;
  const auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    if (inst->Opcode() != OPCODE_dump && inst->Opcode() != OPCODE_dump32) continue;
    Lower(inst, number++);
  }
}

void LowerDump::Lower(Instruction* dump, int number) {
  // Holds one entry per data input in the dump's order; it feeds both the interrupt and the stall.
  std::vector<Operand*> entries;
  for (Operand* x : std::vector<Operand*>(dump->Inputs().begin(), dump->Inputs().end())) {
    // Dependency inputs move to the interrupt as they are.
    if (x->Type() == OPERAND_TYPE_DEPENDENCY) continue;
    if (dynamic_cast<StringOperand*>(x) != nullptr) {
      entries.push_back(x);
    } else if (x->IsConstant() && !x->IsPredicate()) {
      char text[32];
      // At least four digits, so 255 becomes 00ff. Sixteen digits at most and the terminator fit
      // the buffer.
      std::snprintf(text, sizeof(text), "%04llx", static_cast<unsigned long long>(ReadConstant(x)));
      entries.push_back(new StringOperand(std::string(text) + "\\n"));
    } else if (x->IsConstant()) {
      entries.push_back(new StringOperand(x->ToString() + "\\n"));
    } else if (x->IsScalar() && x->IsRegister()) {
      // A scalar register reaches the interrupt through a scalar spill register; a predicate is
      // first turned into 0 or 1, as the move takes a value.
      Operand* value = x;
      if (x->IsPredicate()) {
        Instruction* sel = Build(OPCODE_sel, {x, Const(1), Const(0)}, nullptr, 1, dump);
        LinkBefore(dump, sel);
        value = sel->Output(0);
      }
      Instruction* mmov = CreateInstruction(OPCODE_mmov, dump);
      mmov->AddInput(value);
      mmov->AddOutput(CreateScalarSpillOperand(-1));
      LinkBefore(dump, mmov);
      entries.push_back(mmov->Output(0));
    } else if (x->IsPredicate()) {
      Instruction* sel = Build(OPCODE_sel, {x, Const(1), Const(0)}, nullptr, 1, dump);
      LinkBefore(dump, sel);
      entries.push_back(sel->Output(0));
    } else {
      entries.push_back(x);
    }
  }
  // Input order matters: predicate constant 1, dump number, width text, then the entries from
  // index 3.
  Instruction* interrupt = CreateInstruction(OPCODE_interrupt, dump);
  interrupt->AddInput(CreateConstantOperand(OPERAND_CONSTANT_ScalarPredicateConstant, 1));
  interrupt->AddInput(Const(number));
  interrupt->AddInput(new StringOperand(dump->Opcode() == OPCODE_dump32 ? "32" : "16"));
  for (Operand* entry : entries) interrupt->AddInput(entry);
  Instruction* stall = CreateInstruction(OPCODE_stall, dump);
  stall->AddInput(CreateConstantOperand(OPERAND_CONSTANT_SourceEncoded,
                                        description_.number_of_register_[OPERAND_REGISTER_Interlock]));
  // Strings have nothing to wait for. Dumping t1, 255 and sp0 makes the stall wait on t1 and the
  // spill register only.
  for (Operand* entry : entries) {
    if (entry->IsRegister()) stall->AddInput(entry);
  }
  // Incoming dependencies go to the first instruction of the pair and outgoing ones to the last,
  // so neighbours stay ordered around both.
  MoveNonDataInputs(dump, interrupt);
  MoveNonDataOutputs(dump, stall);
  LinkBefore(dump, interrupt);
  LinkBefore(dump, stall);
  // The stall reads no result of the interrupt, so this dependency is what keeps it behind. The
  // dump goes last because it served as the insertion point.
  InsertDependency(OPERAND_DEPENDENCY_Generic, interrupt, stall);
  RemoveInstructionAndRelease(dump);
}

}  // namespace translation
